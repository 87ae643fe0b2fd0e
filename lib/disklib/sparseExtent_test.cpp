/*
 * sparseExtent_test.cpp --
 *
 *    Tests of sparse extent files: the bytes of a new file of either
 *    header form, open and close (the in-use mark, the footer of a marker
 *    file, information-only opens of damaged files) and the refusal of
 *    damaged or crafted headers with their error kinds.
 */
#include "disklib/sparseExtent.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/sparseCheck.h"
#include "disklib/testHelpers/sparseCrash.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Copies the bytes instead of casting the pointer, because the format does not align its fields.
// The value is taken in host byte order, so the expected numbers hold on a little-endian machine.
// There is no bounds check: at + 4 must lie within the file, which is why the tests assert the
// size first.
uint32_t
Word(const std::string &file, size_t at)
{
   uint32_t v = 0;
   memcpy(&v, file.data() + at, 4);
   return v;
}

// Eight-byte counterpart of Word, with the same precondition on the length. The header keeps
// 64-bit fields at offsets such as 12, 20 and 28, which are not multiples of 8.
uint64_t
Quad(const std::string &file, size_t at)
{
   uint64_t v = 0;
   memcpy(&v, file.data() + at, 8);
   return v;
}

// Holds the path of the extent under test, so that Current, Spec and the raw file reads all refer
// to the same file. Calling Current again moves the fixture on to another file.
class SparseExtentTest : public ::testing::Test {
protected:
   // A fatal failure here makes the test framework skip the test body, so no test runs on a
   // library that did not initialise.
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   // Capacity and grain size count 512-byte sectors, so the default is 32 MiB in 64 KiB grains.
   // Fields not set here stay zero: no markers, no compression, tables preallocated. The returned
   // path pointer refers to path_, so the parameters must be used before the next call to Current
   // and while the fixture lives.
   SparseCreateParams Current(const std::string &path, uint64_t capacity = 65536)
   {
      path_ = path;
      SparseCreateParams p = {};
      p.path = path_.c_str();
      p.capacity = capacity;
      p.grainSize = 128;
      p.descriptorSize = 20;
      p.form = SPARSE_CREATE_CURRENT;
      return p;
   }
   // The open call takes a quoted name, unlike creation, which takes the bare path.
   std::string Spec() const { return "\"" + path_ + "\""; }

   TempRoot root_;
   std::string path_;
};

TEST_F(SparseExtentTest, NewCurrentExtentLayout)
{
   /* 65536 sectors, grain 128, 512 entries a table: 1 table of 4 sectors, directory 1 sector. */
   SparseCreateParams p = Current(root_.path("layout-sparse.pqdk"));
   ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
   std::string f = TestSupport_ReadFile(path_);
   /* overhead = roundup(1 + 20 + 2 * 5, 128) = 128 */
   ASSERT_EQ(f.size(), 128u * 512);
   EXPECT_EQ(f.substr(0, 4), "KDMV");
   EXPECT_EQ(Word(f, 4), 1u);
   EXPECT_EQ(Word(f, 8), 0x3u);
   EXPECT_EQ(Quad(f, 12), 65536u);
   EXPECT_EQ(Quad(f, 20), 128u);
   // The descriptor starts in sector 1 and fills 20 sectors, so the redundant directory follows at
   // 21. That directory takes one sector and its table four, which puts the main directory at 26
   // and its table at 27.
   EXPECT_EQ(Quad(f, 28), 1u);
   EXPECT_EQ(Quad(f, 36), 20u);
   EXPECT_EQ(Word(f, 44), 512u);
   EXPECT_EQ(Quad(f, 48), 21u);
   EXPECT_EQ(Quad(f, 56), 26u);
   EXPECT_EQ(Quad(f, 64), 128u);
   EXPECT_EQ((uint8_t)f[72], 0);
   EXPECT_EQ(f.substr(73, 4), std::string("\x0A\x20\x0D\x0A", 4));
   EXPECT_EQ(Word(f, 21 * 512), 22u) << "redundant directory points at its own table";
   EXPECT_EQ(Word(f, 26 * 512), 27u);
   // The search starts after the last header byte checked above. Finding nothing before sector 21
   // proves that the rest of the header sector and the whole descriptor area are zero.
   EXPECT_EQ(f.find_first_not_of('\0', 77), 21u * 512);
}

TEST_F(SparseExtentTest, NewLegacyExtentWithAndWithoutTables)
{
   // Four header sectors and one directory sector are present in both cases. The preallocated
   // table adds four more, giving 4608 bytes against 2560.
   struct Case {
      bool noTables;
      size_t size;
   } cases[] = {{false, (4 + 1 + 4) * 512}, {true, (4 + 1) * 512}};
   for (const Case &c : cases) {
      SparseLegacyParams lp = {};
      lp.isRoot = true;
      lp.adapterHint = "scsi";
      lp.generation = 7;
      lp.capacity = 65536;
      lp.cylinders = 64;
      lp.heads = 16;
      lp.sectorsPerTrack = 64;
      SparseCreateParams p = Current(root_.path(c.noTables ? "bare-sparse.pqdk" : "old-sparse.pqdk"));
      p.form = SPARSE_CREATE_LEGACY;
      p.descriptorSize = 0;
      // Only the address of lp is stored, so lp has to outlive the create call; both live in the
      // same loop pass.
      p.legacy = &lp;
      p.noPreallocatedTables = c.noTables;
      ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      std::string f = TestSupport_ReadFile(path_);
      ASSERT_EQ(f.size(), c.size);
      EXPECT_EQ(f.substr(0, 4), "COWD");
      EXPECT_EQ(Word(f, 4), 3u);
      EXPECT_EQ(Word(f, 8), 0x1Bu);
      EXPECT_EQ(Word(f, 20), 4u);
      EXPECT_EQ(Word(f, 24), 1u);
      // This field holds the file length in sectors, 9 with the table and 5 without, so it changes
      // with the case.
      EXPECT_EQ(Word(f, 28), c.size / 512);
      EXPECT_EQ(Word(f, 32), 65536u);
      // The generation is stored in two places in the legacy header, and both must carry the value
      // given at creation.
      EXPECT_EQ(Word(f, 1060), 7u);
      EXPECT_EQ(Word(f, 1636), 7u);
      EXPECT_EQ(f.substr(1640, 5), std::string("scsi\0", 5));
      EXPECT_EQ(Word(f, 1676), 4192256u);
      EXPECT_EQ(Word(f, 1680), 2u);
      // Byte 2048 is sector 4, the first directory entry. It names sector 5, right behind the
      // directory, or is zero when no table was allocated.
      EXPECT_EQ(Word(f, 2048), c.noTables ? 0u : 5u);

      SparseExtent *e = nullptr;
      ASSERT_EQ(SparseExtent_Open(0, Spec().c_str(), "", 0, &e), DISKLIBERR_SUCCESS);
      EXPECT_EQ(SparseExtent_Capacity(e), 65536u);
      ASSERT_NE(e->tables, nullptr);
      EXPECT_EQ(e->tables->gd.count, 1u);
      EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      // This open is writable, yet the legacy file must come back byte for byte the same,
      // including the variant whose directory entry is still zero.
      EXPECT_EQ(TestSupport_ReadFile(path_), f) << "a clean open and close changes nothing";
   }
}

TEST_F(SparseExtentTest, OpenMarksInUseAndCloseClearsIt)
{
   SparseCreateParams p = Current(root_.path("inuse-sparse.pqdk"));
   ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
   SparseExtent *e = nullptr;
   ASSERT_EQ(SparseExtent_Open(0, Spec().c_str(), "", 0, &e), DISKLIBERR_SUCCESS);
   // The file is read back while the extent is still open, so the mark must already have reached
   // the file. A mark written as late as close would tell nothing after a crash.
   EXPECT_EQ(TestSupport_ReadFile(path_)[72], 1);
   EXPECT_EQ(e->tables->gd.count, 1u);
   // Entry 27 shows that the main directory was loaded; the redundant one would give 22.
   EXPECT_EQ(e->tables->gd.entries[0], 27u);
   EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path_)[72], 0);

   /* A relative name resolves against the directory. */
   std::string rel = "\"inuse-sparse.pqdk\"";
   ASSERT_EQ(SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, rel.c_str(), root_.path("").c_str(), 0, &e),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path_)[72], 0) << "a read-only open writes nothing";
   EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
}

TEST_F(SparseExtentTest, MarkerFileFooter)
{
   SparseCreateParams p = Current(root_.path("stream-sparse.pqdk"));
   p.markers = true;
   p.compressionAlgorithm = 1;
   ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
   std::string f = TestSupport_ReadFile(path_);
   ASSERT_EQ(f.size(), 129u * 512) << "one end-of-stream sector at the first grain boundary";
   EXPECT_EQ(Word(f, 4), 3u);
   // Compared with the plain layout, bit 1 is clear and bits 16 and 17 are set. No redundant
   // directory is written, so its offset is zero and the main directory moves up to sector 21,
   // straight after the descriptor.
   EXPECT_EQ(Word(f, 8), 0x30001u);
   EXPECT_EQ(Quad(f, 48), 0u);
   EXPECT_EQ(Quad(f, 56), 21u);
   /* Move the directory to a footer: header says all ones, footer copy before the marker. */
   std::string footer = f.substr(0, 512);
   std::string marker(512, '\0');
   std::string moved = f;
   uint64_t ones = ~0ull;
   memcpy(&moved[56], &ones, 8);
   // Cutting at sector 128 drops the old end-of-stream sector. The footer then becomes sector 128
   // and the marker sector 129, for a file of 130 sectors.
   moved = moved.substr(0, 128 * 512) + footer + marker;
   ASSERT_TRUE(TestSupport_WriteFile(path_, moved));
   SparseExtent *e = nullptr;
   ASSERT_EQ(SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, Spec().c_str(), "", 0, &e),
             DISKLIBERR_SUCCESS);
   // The header on disk holds all ones here, so 21 can only have come from the footer. The
   // allocation end of 129 is the sector number of the marker.
   EXPECT_EQ(e->header->directoryOffset, 21u);
   EXPECT_EQ(e->allocationEnd, 129u);
   EXPECT_NE(e->compressor, nullptr);
   EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);

   /* A footer that also says all ones is not a sparse extent. */
   memcpy(&moved[128 * 512 + 56], &ones, 8);
   ASSERT_TRUE(TestSupport_WriteFile(path_, moved));
   EXPECT_EQ(SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, Spec().c_str(), "", 0, &e),
             DISKLIBERR_INVALID_VALUE);
}

TEST_F(SparseExtentTest, DamagedHeadersAreRefused)
{
   // Each row overwrites width bytes at offset at with the low bytes of value. An 8-byte write at
   // offset 4 covers two fields: 3 | 0x40003 << 32 puts version 3 at offset 4 and flags 0x40003 at
   // offset 8. The rows that differ in open flags alone show that an information-only open still
   // checks the table geometry but accepts a directory beyond the end of the file. The enlarged
   // capacity of 262144 needs four directory entries; entries 1 to 3 are zeros in the existing
   // directory sector, meaning no table yet.
   struct Case {
      const char *what;
      size_t at;
      int width;
      uint64_t value;
      uint32_t openFlags;
      uint32_t kind;
   } cases[] = {
      {"version 4", 4, 4, 4, 0, DISKLIBERR_UNSUPPORTED_VERSION},
      {"version 3 with flag bit 18", 4, 8, 3 | 0x40003ull << 32, 0, DISKLIBERR_UNSUPPORTED_OP},
      {"version 2 with compression flag opens", 4, 8, 2 | 0x10003ull << 32, 0, DISKLIBERR_SUCCESS},
      {"grain of 4 sectors", 20, 8, 4, 0, DISKLIBERR_UNSUPPORTED_FORM},
      {"grain of 24 sectors", 20, 8, 24, DISKLIB_OPEN_INFO_ONLY, DISKLIBERR_UNSUPPORTED_FORM},
      {"no table entries", 44, 4, 0, DISKLIB_OPEN_READ_ONLY, DISKLIBERR_UNSUPPORTED_FORM},
      {"no table entries, information only", 44, 4, 0, DISKLIB_OPEN_INFO_ONLY,
       DISKLIBERR_UNSUPPORTED_FORM},
      {"directory past the end", 56, 8, 1000000, DISKLIB_OPEN_READ_ONLY,
       DISKLIBERR_UNSUPPORTED_FORM},
      {"directory past the end, information only", 56, 8, 1000000, DISKLIB_OPEN_INFO_ONLY,
       DISKLIBERR_SUCCESS},
      {"table past the end", 26 * 512, 4, 5000, DISKLIB_OPEN_READ_ONLY,
       DISKLIBERR_UNSUPPORTED_FORM},
      {"capacity past the file is normal", 12, 8, 262144, DISKLIB_OPEN_READ_ONLY,
       DISKLIBERR_SUCCESS},
      {"bad magic", 0, 4, 0x12345678, DISKLIB_OPEN_INFO_ONLY, DISKLIBERR_INVALID_VALUE},
   };
   SparseCreateParams p = Current(root_.path("damaged-sparse.pqdk"));
   ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
   std::string good = TestSupport_ReadFile(path_);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Every case starts from the undamaged bytes, so damage never adds up from row to row.
      std::string f = good;
      memcpy(&f[c.at], &c.value, c.width);
      ASSERT_TRUE(TestSupport_WriteFile(path_, f));
      SparseExtent *e = nullptr;
      DiskLibError err = SparseExtent_Open(c.openFlags, Spec().c_str(), "", 0, &e);
      // The kind is compared rather than the raw error.
      EXPECT_EQ(DiskLib_ErrorKind(err), c.kind);
      if (DiskLib_IsSuccess(err)) {
         EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      } else {
         // A refused open must leave the handle null, so a caller has nothing to close.
         EXPECT_EQ(e, nullptr);
      }
   }
}

TEST_F(SparseExtentTest, SpecAndCreateRecordErrors)
{
   LogCapture log;
   SparseExtent *e = nullptr;
   EXPECT_EQ(SparseExtent_Open(0, "\"no-closing-quote.pqdk", "", 0, &e), DISKLIBERR_INVALID_VALUE);
   EXPECT_NE(log.Text().find("parse"), std::string::npos);
   std::string missing = "\"" + root_.path("missing-sparse.pqdk") + "\"";
   EXPECT_EQ(DiskLib_ErrorKind(SparseExtent_Open(0, missing.c_str(), "", 0, &e)),
             DISKLIBERR_NOT_FOUND);

   // All refused requests share this one path, so a single look at the file at the end covers
   // every one of them.
   SparseCreateParams p = Current(root_.path("refused-sparse.pqdk"));
   // Each row makes one change to otherwise valid parameters, so a refusal can be put down to that
   // change. In the last row 0xFFFFFFF0 sectors still fit in 32 bits, but rounded up to whole
   // grains of 128 they come to 0x100000000, which does not.
   struct Case {
      const char *what;
      void (*change)(SparseCreateParams *);
   } cases[] = {
      {"grain 24", [](SparseCreateParams *q) { q->grainSize = 24; }},
      {"grain 4", [](SparseCreateParams *q) { q->grainSize = 4; }},
      {"form 3", [](SparseCreateParams *q) { q->form = 3; }},
      {"legacy without parameters", [](SparseCreateParams *q) { q->form = SPARSE_CREATE_LEGACY; }},
      {"no tables in current form", [](SparseCreateParams *q) { q->noPreallocatedTables = true; }},
      {"too large", [](SparseCreateParams *q) { q->capacity = 0xFFFFFFF0ull; }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SparseCreateParams q = p;
      c.change(&q);
      EXPECT_EQ(SparseExtent_Create(&q), DISKLIBERR_FAILED);
   }
   SparseCreateParams q = p;
   q.compressionAlgorithm = 2;
   EXPECT_EQ(DiskLib_ErrorKind(SparseExtent_Create(&q)), 48u);
   EXPECT_EQ(TestSupport_ReadFile(path_), "") << "nothing was created";
}

/* The parent of the copy-on-write tests: sector n holds bytes (n & 0xFF) ^ 0x5A. */
DiskLibError
PatternParent(void *data, uint64_t sector, uint64_t count, void *buffer)
{
   // The caller passes a counter as data, which lets a test see whether and how often the parent
   // was consulted.
   int *calls = static_cast<int *>(data);
   (*calls)++;
   for (uint64_t i = 0; i < count; i++) {
      memset(static_cast<uint8_t *>(buffer) + i * 512, (int)(((sector + i) & 0xFF) ^ 0x5A), 512);
   }
   return DISKLIBERR_SUCCESS;
}

// Fills each sector with one byte derived from its number: sector 3 with salt 1 gives 3 * 7 + 1 =
// 22. Neighbouring sectors differ, so data landing one sector off is noticed; the pattern repeats
// after 256 sectors.
std::string
Sectors(uint64_t first, uint64_t count, uint8_t salt)
{
   std::string s(count * 512, '\0');
   for (uint64_t i = 0; i < count; i++) {
      memset(&s[i * 512], (int)(((first + i) * 7 + salt) & 0xFF), 512);
   }
   return s;
}

/* Pieces inside a grain, across grains, across tables (65536 sectors a table). */
struct Piece {
   uint64_t sector, count;
};
// The second piece covers sectors 250 to 269 and crosses the grain boundary at 256. The third
// crosses the table boundary at 65536. The last is one grain long but starts 64 sectors into a
// grain, so it touches two. An extent needs a capacity of at least 200128 sectors to take them
// all.
const Piece PIECES[] = {{3, 1}, {250, 20}, {65530, 300}, {200000, 128}};

/* Opens the extent for writing, writes every piece (Sectors salt 1) and closes it. */
void
WritePieces(const std::string &spec)
{
   SparseExtent *e = nullptr;
   // A failed assertion leaves this helper but not the calling test, which goes on to its own
   // checks.
   ASSERT_EQ(SparseExtent_Open(0, spec.c_str(), "", 0, &e), DISKLIBERR_SUCCESS);
   for (const Piece &w : PIECES) {
      std::string data = Sectors(w.sector, w.count, 1);
      // No parent callback is given, so the untouched part of a newly allocated grain must become
      // zeros.
      ASSERT_EQ(SparseExtent_Write(e, w.sector, w.count, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
   }
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
}

TEST_F(SparseExtentTest, WritesReadBackAcrossReopenInEveryForm)
{
   struct Case {
      const char *what;
      uint32_t form;
      bool noTables;
      bool compressed;
   } cases[] = {
      {"current", SPARSE_CREATE_CURRENT, false, false},
      {"legacy", SPARSE_CREATE_LEGACY, false, false},
      {"legacy without tables", SPARSE_CREATE_LEGACY, true, false},
      {"compressed", SPARSE_CREATE_CURRENT, false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SparseLegacyParams lp = {};
      lp.isRoot = true;
      lp.capacity = 262144;
      SparseCreateParams p = Current(root_.path(std::string("rw-") + c.what + "-sparse.pqdk"),
                                     262144);
      p.form = c.form;
      p.noPreallocatedTables = c.noTables;
      p.compressionAlgorithm = c.compressed ? 1 : 0;
      if (c.form == SPARSE_CREATE_LEGACY) {
         p.legacy = &lp;
         p.descriptorSize = 0;
      }
      ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      // The pieces go through one handle that is closed before the read-only open below, so the
      // data checked comes from the file and not from state kept in the writing handle.
      WritePieces(Spec());
      SparseExtent *e = nullptr;
      ASSERT_EQ(SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, Spec().c_str(), "", 0, &e),
                DISKLIBERR_SUCCESS);
      for (const Piece &w : PIECES) {
         // The buffer starts with a filler byte so that a read which reports success without
         // storing anything fails the comparison.
         std::string got(w.count * 512, 'x');
         ASSERT_EQ(SparseExtent_Read(e, w.sector, w.count, &got[0], nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         EXPECT_TRUE(got == Sectors(w.sector, w.count, 1)) << w.sector;
      }
      /* The rest of a written grain and an untouched grain read zeros. */
      std::string got(512 * 4, 'x');
      // Sectors 0 to 2 share grain 0 with the piece at sector 3, while sector 1000 lies in grain
      // 7, which no piece touches. The two reads thus cover an allocated grain and an unallocated
      // one.
      ASSERT_EQ(SparseExtent_Read(e, 0, 3, &got[0], nullptr, nullptr), DISKLIBERR_SUCCESS);
      ASSERT_EQ(SparseExtent_Read(e, 1000, 1, &got[3 * 512], nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(got, std::string(512 * 4, '\0'));
      EXPECT_EQ(SparseExtent_Write(e, 0, 1, got.data(), nullptr, nullptr), DISKLIBERR_READ_ONLY);
      // The first sector of this request is the last valid one and the second lies past the end.
      // The request must be refused rather than shortened.
      EXPECT_EQ(SparseExtent_Read(e, 262143, 2, &got[0], nullptr, nullptr),
                DISKLIBERR_OUT_OF_RANGE);
      EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   }
}

TEST_F(SparseExtentTest, CopyOnWriteFromTheParent)
{
   SparseCreateParams p = Current(root_.path("child-sparse.pqdk"));
   ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
   uint64_t before = TestSupport_ReadFile(path_).size();
   SparseExtent *e = nullptr;
   ASSERT_EQ(SparseExtent_Open(0, Spec().c_str(), "", 0, &e), DISKLIBERR_SUCCESS);
   int calls = 0;
   std::string one = Sectors(130, 1, 9);
   // Sector 130 lies in the grain of sectors 128 to 255, with parent data needed on both sides of
   // it. One call to the parent has to supply them.
   ASSERT_EQ(SparseExtent_Write(e, 130, 1, one.data(), PatternParent, &calls),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(calls, 1);
   /* A second write into the same grain is in place, without the parent. */
   ASSERT_EQ(SparseExtent_Write(e, 131, 1, one.data(), PatternParent, &calls),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(calls, 1);
   std::string grain(128 * 512, 'x');
   ASSERT_EQ(SparseExtent_Read(e, 128, 128, &grain[0], PatternParent, &calls),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(calls, 1) << "an allocated grain is read from this file";
   for (uint64_t s = 128; s < 256; s++) {
      // Both written sectors came from the same buffer and hold the same byte, (130 * 7 + 9) &
      // 0xFF = 0x97. The parent would give 0xD8 and 0xD9 there, so the two sources cannot be
      // confused.
      uint8_t want = (s == 130 || s == 131) ? (uint8_t)one[0] : (uint8_t)((s & 0xFF) ^ 0x5A);
      EXPECT_EQ((uint8_t)grain[(s - 128) * 512 + 17], want) << s;
   }
   std::string other(512, 'x');
   // Sector 5000 is in a grain this file does not hold, so the parent supplies it: 0x88 ^ 0x5A =
   // 0xD2.
   ASSERT_EQ(SparseExtent_Read(e, 5000, 1, &other[0], PatternParent, &calls), DISKLIBERR_SUCCESS);
   EXPECT_EQ((uint8_t)other[0], (5000 & 0xFF) ^ 0x5A);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   // The size also shows that reading sector 5000 through the parent allocated nothing in the
   // child.
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), before + 128 * 512) << "one grain appended";
}

/*
 * The exchange with the format reader beside this module (testTools/
 * sparseFormat.py), which runs this test with PQ_SPARSE_EXCHANGE naming a
 * directory: the test writes "written-sparse.pqdk" for the reader and reads
 * back the "foreign-sparse.pqdk" the reader wrote. Both carry the same
 * pieces, each sector s filled with (7 s + 1) & 0xFF.
 */
TEST_F(SparseExtentTest, ExchangeWithTheFormatReader)
{
   const char *dir = getenv("PQ_SPARSE_EXCHANGE");
   if (dir == nullptr) {
      GTEST_SKIP() << "run by sparseFormat.py";
   }
   // The file goes into the exchange directory instead of the temporary root, since the reader
   // needs it after this test ends.
   SparseCreateParams p = Current(std::string(dir) + "/written-sparse.pqdk", 262144);
   ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
   WritePieces(Spec());
   SparseExtent *e = nullptr;

   std::string foreign = "\"" + std::string(dir) + "/foreign-sparse.pqdk\"";
   ASSERT_EQ(SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, foreign.c_str(), "", 0, &e),
             DISKLIBERR_SUCCESS);
   ASSERT_EQ(SparseExtent_Capacity(e), 262144u);
   std::string all(262144ull * 512, 'x');
   // One request covers the whole 128 MiB, crossing four tables and mixing stored grains with
   // holes.
   ASSERT_EQ(SparseExtent_Read(e, 0, 262144, &all[0], nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Starting from zeros means that stray data between the pieces fails the comparison too.
   std::string want(262144ull * 512, '\0');
   for (const Piece &w : PIECES) {
      want.replace(w.sector * 512, w.count * 512, Sectors(w.sector, w.count, 1));
   }
   EXPECT_TRUE(all == want);
   EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
}

/* Starts the helper writing the extent; its stdout, and its pid. */
bool
StartWriter(const std::string &path, uint32_t seed, pid_t *pid, FILE **out)
{
   int fds[2];
   if (pipe(fds) != 0) {
      return false;
   }
   *pid = fork();
   if (*pid == 0) {
      // Descriptor 1 stays open as a copy of the pipe's write end, so both original descriptors
      // can be closed before the helper starts.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string s = std::to_string(seed);
      execl(SPARSE_WRITE_HELPER, SPARSE_WRITE_HELPER, path.c_str(), s.c_str(), (char *)nullptr);
      // Reached when the exec failed. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers inherited from the test process.
      _exit(127);
   }
   // The parent must give up its own write end; otherwise reading would never reach end of file
   // after the writer dies.
   close(fds[1]);
   *out = fdopen(fds[0], "r");
   // On success the caller has to close the stream and wait for the process.
   return *pid > 0 && *out != nullptr;
}

TEST_F(SparseExtentTest, KilledWriterLeavesOldOrNewDataOfEachGrain)
{
   /* (seed, the acknowledged write after which the writer is killed) */
   struct Case {
      uint32_t seed;
      uint32_t killAfter;
   } cases[] = {{1, 1}, {2, 17}, {3, 60}, {4, 150}, {5, 333}, {6, 5}, {7, 91}, {8, 240}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.seed);
      SparseCreateParams p = Current(root_.path("crash-" + std::to_string(c.seed) + "-sparse.pqdk"),
                                     SPARSE_CRASH_CAPACITY);
      p.grainSize = SPARSE_CRASH_GRAIN;
      ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      pid_t pid = 0;
      FILE *out = nullptr;
      ASSERT_TRUE(StartWriter(path_, c.seed, &pid, &out));
      char line[64];
      uint32_t acked = 0;
      // Lines that are not acknowledgements are skipped. End of file stops the loop if the writer
      // exits before reaching the wanted count.
      while (acked < c.killAfter && fgets(line, sizeof line, out) != nullptr) {
         unsigned n = 0;
         if (sscanf(line, "done %u", &n) == 1) {
            acked = n;
         }
      }
      kill(pid, SIGKILL);
      int status = 0;
      // Waiting ensures the writer is gone before the file is opened again, so nothing changes it
      // during the check. The assertion on the count comes after this cleanup, so a failure leaves
      // neither a process nor a stream behind.
      waitpid(pid, &status, 0);
      fclose(out);
      ASSERT_EQ(acked, c.killAfter) << "the writer stopped early";

      /* The in-use mark makes the open check the file; what it finds is repaired. */
      SparseExtent *e = nullptr;
      DiskLibError err = SparseExtent_Open(0, Spec().c_str(), "", 0, &e);
      if (err == DISKLIBERR_NEEDS_REPAIR) {
         // The normal open gave no usable handle, so an information-only open supplies the one
         // that check and repair work on.
         ASSERT_EQ(SparseExtent_Open(DISKLIB_OPEN_INFO_ONLY, Spec().c_str(), "", 0, &e),
                   DISKLIBERR_SUCCESS);
         SparseCheckReport *report = nullptr;
         ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
         ASSERT_NE(report, nullptr);
         EXPECT_FALSE(report->unusable);
         EXPECT_FALSE(report->dataAffected) << "a killed writer leaves no table pointing at "
                                               "unwritten space";
         EXPECT_EQ(SparseExtentRepair(e, report), DISKLIBERR_SUCCESS);
         SparseFreeReport(report);
         // The check runs a second time on the same handle. A null report stands for no findings,
         // and it replaces the pointer freed just before.
         ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
         EXPECT_EQ(report, nullptr) << "the repaired file checks clean";
         SparseFreeReport(report);
         ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
         // The repaired file must now pass the ordinary writable open that refused it earlier; its
         // result is asserted below for both paths.
         err = SparseExtent_Open(0, Spec().c_str(), "", 0, &e);
      }
      ASSERT_EQ(err, DISKLIBERR_SUCCESS);
      std::string all(SPARSE_CRASH_CAPACITY * 512, 'x');
      ASSERT_EQ(SparseExtent_Read(e, 0, SPARSE_CRASH_CAPACITY, &all[0], nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      /* The writer may have gone on past the write the kill followed. */
      EXPECT_EQ(SparseCrash_Verify(c.seed, acked, UINT32_MAX,
                                   reinterpret_cast<const uint8_t *>(all.data()),
                                   SPARSE_CRASH_CAPACITY),
                "");
   }
}

}  // namespace
