/*
 * sparseExtentOps_test.cpp --
 *
 *    Tests of the sparse back end as extent type 0: opened by a text
 *    descriptor through the registry and driven through its table
 *    (transfers, information, the descriptor line), legacy parameter
 *    records, the redundant tables following the option, the legacy
 *    check marks, the check and repair of damaged files, table write
 *    policies, encrypted and compressed grains.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/flatExtent.h"
#include "disklib/sparseCheck.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "unicode/unicode.h"

namespace {

// Sixteen sectors make a grain of 8 KiB. With the 32 entries per table that Make sets, one table
// covers 32 x 16 = 512 sectors, so sector s lies in table s / 512, entry (s % 512) / 16. The
// expected tables and entries below follow from this.
constexpr uint64_t GRAIN = 16;

// Takes four bytes at a byte offset in host byte order. memcpy is used because the offset need not
// be aligned. Nothing checks the range, so at + 4 must not pass the end of the file image.
uint32_t
Word(const std::string &file, size_t at)
{
   uint32_t v = 0;
   memcpy(&v, file.data() + at, 4);
   return v;
}

// Overwrites four bytes of the image in place and never lengthens it, so the offset must already
// exist. The change reaches the disk only when the test writes the whole image back with the
// extent closed.
void
PutWord(std::string *file, size_t at, uint32_t v)
{
   memcpy(&(*file)[at], &v, 4);
}

// Collects what a completion callback delivers. The count matters as much as the result: tests
// expect exactly 1, which catches a completion that is lost as well as one that runs twice.
struct Done {
   int calls = 0;
   DiskLibError result = DISKLIBERR_SUCCESS;
};

void
RecordDone(void *data, DiskLibError result)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->result = result;
}

/* The sector pattern of grain-sized test data: every byte says its sector and a tag. */
std::vector<uint8_t>
Pattern(uint64_t sector, uint64_t count, uint8_t tag)
{
   return DiskLibTest_SectorPattern(sector, count, tag);
}

// Declared here because the fixture's ChildOverFlat calls it, while the definition stands further
// down in a reopened part of the same unnamed namespace.
std::string ChainDescriptor(uint32_t cid, uint32_t parentCid, const char *type,
                            const std::string &extent, const char *hint);

// The fixture works on one current extent file: Make and MakeLegacy store its path in path_, and
// Spec and Open use whatever path was stored last. A test that creates a file some other way has
// to set path_ itself before it calls Open.
class SparseOpsTest : public ::testing::Test {
protected:
   // The initializer runs while gtest constructs the fixture, so TestLog_Path is called before
   // SetUp reaches DiskLib_Init.
   bool logReady_ = !TestLog_Path().empty();

   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      // The options are process-wide and most tests change them, so a copy is taken after the
      // initialisation and put back in TearDown. Without that, a setting such as a write policy
      // would leak into the next test.
      saved_ = *DiskLib_Options();
   }
   void TearDown() override
   {
      *DiskLib_Options() = saved_;
      DiskLib_Exit();
   }

   /* A new current-form extent of 2048 sectors (four tables of 32 grains). */
   std::string Make(const std::string &name, uint64_t capacity = 2048, bool markers = false,
                    uint16_t compression = 0)
   {
      // Has to be set before the create call, which lays the tables out by it. 32 entries of 4
      // bytes fit in one sector, so 2048 sectors need four tables of one sector each; every fixed
      // offset used in the tests depends on that.
      DiskLib_Options()->defaultGTEsPerGT = 32;
      path_ = root_.path(name);
      SparseCreateParams p = {};
      p.path = path_.c_str();
      p.capacity = capacity;
      p.grainSize = GRAIN;
      p.form = SPARSE_CREATE_CURRENT;
      p.markers = markers;
      p.compressionAlgorithm = compression;
      // EXPECT and not ASSERT, since gtest's fatal assertions can only be used in functions
      // returning void. A failed creation is recorded and the test runs on with the path.
      EXPECT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      return path_;
   }

   // Creates a legacy-form file with known parameter values that the tests later look for at fixed
   // header offsets. The parent fields are filled for a root as well, but the tests read them back
   // only for a child. noTables leaves the grain tables to be made on demand.
   std::string MakeLegacy(const std::string &name, bool root, bool noTables = false)
   {
      path_ = root_.path(name);
      SparseLegacyParams lp = {};
      lp.isRoot = root;
      lp.adapterHint = "ide";
      lp.hwVersion = 4;
      lp.toolsVersion = 9;
      lp.generation = 11;
      // 2 x 16 x 64 = 2048, the same as the capacity. The parameter test relies on this when it
      // multiplies the geometry it reads back from a root.
      lp.cylinders = 2;
      lp.heads = 16;
      lp.sectorsPerTrack = 64;
      lp.parentGeneration = 5;
      lp.parentFileName = "base-sparse.pqdk";
      lp.extentCount = 1;
      lp.capacity = 2048;
      SparseCreateParams p = {};
      p.path = path_.c_str();
      p.capacity = 2048;
      p.grainSize = GRAIN;
      p.form = SPARSE_CREATE_LEGACY;
      // The record holds a pointer to the local lp, so lp has to stay alive until
      // SparseExtent_Create returns.
      p.legacy = &lp;
      p.noPreallocatedTables = noTables;
      EXPECT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      return path_;
   }

   // The path in double quotes, as an extent line of a descriptor writes it. The open functions
   // take this form, and more words may follow the closing quote, as the cluster test does with a
   // type name.
   std::string Spec() const { return "\"" + path_ + "\""; }

   /*
    * A chain of a new sparse child (prefix-s.pqdk) over a flat base that
    * holds parentData, both of its size.
    */
   DiskChain *ChildOverFlat(const std::string &prefix, const std::string &parentData)
   {
      FlatExtent_Install();
      // The data must be a whole number of 512-byte sectors, because the division drops any
      // remainder and both disks take their size from this count.
      std::string sectors = std::to_string(parentData.size() / 512);
      EXPECT_TRUE(TestSupport_WriteFile(root_.path(prefix + "-flat.pqdk"), parentData));
      EXPECT_TRUE(TestSupport_WriteFile(
         root_.path(prefix + ".pqdk"),
         ChainDescriptor(0x1000, 0xFFFFFFFF, "monolithicFlat",
                         "RW " + sectors + " FLAT \"" + prefix + "-flat.pqdk\" 0", nullptr)));
      // Make leaves path_ pointing at the child's sparse extent, not at a descriptor. After the
      // chain is closed, a plain Open therefore reads the child alone, without its parent.
      Make(prefix + "-s.pqdk", parentData.size() / 512);
      std::string child = root_.path(prefix + "-child.pqdk");
      // The child names 0x1000 as its parent's content id, which is the id the base descriptor
      // above carries. The two must agree for the link between the files to match.
      EXPECT_TRUE(TestSupport_WriteFile(
         child, ChainDescriptor(0x2000, 0x1000, "splitSparse",
                                "RW " + sectors + " SPARSE \"" + prefix + "-s.pqdk\"",
                                (prefix + ".pqdk").c_str())));
      DiskChain *chain = nullptr;
      EXPECT_EQ(DiskChain_Ops.Open(child.c_str(),
                                   DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_KEEP_CONTENT_ID,
                                   0, nullptr, &chain),
                DISKLIBERR_SUCCESS);
      return chain;
   }

   // A failure is recorded but does not stop the caller, and e then may still be null. Tests that
   // expect trouble therefore follow with ASSERT_NE before they use the result. Flags of 0 open
   // for writing, which also runs the consistency check.
   SparseExtent *Open(uint32_t flags = 0, DiskLibKey *key = nullptr)
   {
      SparseExtent *e = nullptr;
      EXPECT_EQ(SparseExtent_OpenKeyed(flags, Spec().c_str(), "", 0, 0, key, &e),
                DISKLIBERR_SUCCESS);
      return e;
   }

   void Write(SparseExtent *e, uint64_t sector, uint64_t count, uint8_t tag)
   {
      std::vector<uint8_t> b = Pattern(sector, count, tag);
      // A fatal assertion in a helper leaves only the helper. The test itself goes on after a
      // failed write and shows the damage at its next comparison.
      ASSERT_EQ(SparseExtent_Write(e, sector, count, b.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
   }

   // False means either a failed read or wrong bytes. A test that expects false, as for a lost
   // grain, therefore does not tell the two apart.
   bool Holds(SparseExtent *e, uint64_t sector, uint64_t count, uint8_t tag)
   {
      std::vector<uint8_t> b(count * 512);
      return SparseExtent_Read(e, sector, count, b.data(), nullptr, nullptr) ==
                DISKLIBERR_SUCCESS &&
             b == Pattern(sector, count, tag);
   }

   bool IsZero(SparseExtent *e, uint64_t sector, uint64_t count)
   {
      // The buffer starts as 0xEE so that a read which reports success without filling it cannot
      // pass for zeros.
      std::vector<uint8_t> b(count * 512, 0xEE);
      return SparseExtent_Read(e, sector, count, b.data(), nullptr, nullptr) ==
                DISKLIBERR_SUCCESS &&
             b == std::vector<uint8_t>(count * 512, 0);
   }

   /* One piece through the table's DoIO; the completion's result. */
   DiskLibError Transfer(DiskExtent *x, bool isWrite, uint64_t start, std::vector<uint8_t> *buf)
   {
      // The table is taken from the object and not named directly, so the transfer runs through
      // the slots that the open itself attached.
      const DiskExtentOps *ops =
         static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(x)->ops);
      return DiskLibTest_ExtentTransfer(ops->DoIO, x, isWrite, start, buf);
   }

   TempRoot root_;
   std::string path_;
   DiskLibOptions saved_;
};

TEST_F(SparseOpsTest, DescriptorOpensASparseExtentThroughTheRegistry)
{
   Make("reg-sparse.pqdk");
   std::string desc = root_.path("reg.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(desc, "version=1\nRW 2048 SPARSE \"reg-sparse.pqdk\"\n"));
   // The registry must hand out this very table, not an equal copy; the opened extent is compared
   // with the same address below.
   ASSERT_EQ(DiskLib_GetDiskTypeDesc(DISKEXTENT_SPARSE), &SparseExtent_Ops);
   DiskDescriptor *d = nullptr;
   DiskExtent *x = nullptr;
   ASSERT_EQ(DiskDescriptor_Open(desc.c_str(), &d, 0, nullptr, nullptr, &x, nullptr),
             DISKLIBERR_SUCCESS);
   ASSERT_NE(x, nullptr);
   const DiskExtentOps *ops = &SparseExtent_Ops;
   EXPECT_EQ(reinterpret_cast<DiskObject *>(x)->ops, ops);

   /* A write across a grain boundary and into a second table, read back in one piece. */
   std::vector<uint8_t> data = Pattern(500, 40, 3);
   EXPECT_EQ(Transfer(x, true, 500, &data), DISKLIBERR_SUCCESS);
   // Reads 495 to 544, five sectors more on either side. Sectors 496-499 and 540-543 are the
   // unwritten parts of stored grains, while 495 and 544 lie in grains that were never stored;
   // both kinds have to come back as zeros.
   std::vector<uint8_t> back(50 * 512, 0xEE);
   EXPECT_EQ(Transfer(x, false, 495, &back), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 5 * 512),
             std::vector<uint8_t>(5 * 512, 0));
   EXPECT_EQ(std::vector<uint8_t>(back.begin() + 5 * 512, back.begin() + 45 * 512), data);
   EXPECT_EQ(std::vector<uint8_t>(back.begin() + 45 * 512, back.end()),
             std::vector<uint8_t>(5 * 512, 0));
   /* Refused before any byte moves: the caller accounts the piece. */
   std::vector<uint8_t> past(512);
   AioMgrRequest *piece = AioMgr_AllocRequest(1);
   // Sector 2048 is the first one past a capacity of 2048, the smallest start that must be
   // refused.
   AioMgr_InitSingleRequest(piece, false, 2048, 1, 512, past.data());
   DiskLibCompletion completion;
   DiskLibCompletion_Init(&completion, 512, nullptr, nullptr, false);
   EXPECT_EQ(ops->DoIO(x, nullptr, piece, &completion), DISKLIBERR_OUT_OF_RANGE);
   // After the refusal the piece still belongs to the caller, so the test frees it.
   AioMgr_FreeRequest(piece);

   DiskExtentInfo *info = nullptr;
   ASSERT_EQ(ops->GetInfo(x, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(info->fileName), path_);
   EXPECT_EQ(info->sectors, 2048u);
   EXPECT_EQ(info->extentType, DISKEXTENT_SPARSE);
   EXPECT_EQ(info->grainSize, GRAIN);
   // The size reported is that of the file as it is stored, which for a sparse extent is far less
   // than its capacity.
   EXPECT_EQ(info->bytes, (uint64_t)TestSupport_ReadFile(path_).size());
   DiskExtentInfo_Free(info);
   char *line = ops->GetDescriptorLine(x);
   // The extent lies in the directory of its descriptor, so the line holds the bare file name. The
   // caller owns the string and frees it.
   EXPECT_STREQ(line, "\"reg-sparse.pqdk\"");
   free(line);
   EXPECT_EQ(ops->Close(x), DISKLIBERR_SUCCESS);
   DiskDescriptor_Free(d);

   /* Elsewhere than its directory the line names the whole path. */
   SparseExtent *e = nullptr;
   std::string other = root_.path("other");
   // The base directory passed here does not contain the file, which makes the same call return
   // the full path. The read-only open also shows that the transferred data survived the close.
   ASSERT_EQ(SparseExtent_OpenKeyed(DISKLIB_OPEN_READ_ONLY, Spec().c_str(), other.c_str(), 0, 0,
                                    nullptr, &e),
             DISKLIBERR_SUCCESS);
   line = ops->GetDescriptorLine(reinterpret_cast<DiskExtent *>(e));
   EXPECT_EQ(std::string(line), Spec());
   free(line);
   EXPECT_TRUE(Holds(e, 500, 40, 3));
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, LegacyParameterRecordsAndTheirRewrite)
{
   // Each case writes one adapter number and names the hint text the header must hold afterwards.
   // 1 is stored as ide, 2 and 3 both as scsi. 7 has no text, so the whole call fails and the hint
   // set at creation stays.
   struct Case {
      bool root;
      uint32_t adapter;
      DiskLibError result;
      const char *hint;
   } cases[] = {
      {true, 2, DISKLIBERR_SUCCESS, "scsi"},
      {false, 1, DISKLIBERR_SUCCESS, "ide"},
      {false, 3, DISKLIBERR_SUCCESS, "scsi"},
      {true, 7, DISKLIBERR_FAILED, "ide"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.adapter);
      MakeLegacy(c.root ? "root-sparse.pqdk" : "child-sparse.pqdk", c.root);
      SparseExtent *e = Open();
      ASSERT_NE(e, nullptr);
      DiskExtent *x = reinterpret_cast<DiskExtent *>(e);
      DiskExtentParams p;
      ASSERT_EQ(SparseExtent_Ops.GetParams(x, &p), DISKLIBERR_SUCCESS);
      EXPECT_EQ(p.capacity, 2048u);
      EXPECT_EQ(p.maxExtentSectors, 4192256u);
      EXPECT_EQ(p.contentId, 11u);
      EXPECT_EQ(p.toolsVersion, 9u);
      EXPECT_EQ(p.hwVersion, 4u);
      // The file was made with the text hint ide, so this checks the reading direction of the
      // mapping: text to number 1.
      EXPECT_EQ(p.adapterType, 1u);
      EXPECT_EQ(p.hasParent, c.root ? 0 : 1);
      if (c.root) {
         EXPECT_EQ(p.cylinders * p.heads * p.sectorsPerTrack, 2048u);
      } else {
         EXPECT_EQ(p.parentContentId, 5u);
         EXPECT_STREQ(p.parentFileName, "base-sparse.pqdk");
         // The record owns its parent name as malloc memory. The old string is freed before strdup
         // supplies the new one, and DiskExtentParams_Clear gets the record with the replacement.
         free(p.parentFileName);
         p.parentFileName = strdup("new-base-sparse.pqdk");
         p.parentContentId = 6;
      }
      p.contentId = 12;
      p.adapterType = c.adapter;
      p.toolsVersion = 10;
      EXPECT_EQ(SparseExtent_Ops.SetParams(x, &p), c.result);
      DiskExtentParams_Clear(&p);
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);

      std::string f = TestSupport_ReadFile(path_);
      // A refused call must change nothing at all. With adapter 7 the new generation 12 and tools
      // version 10 are valid by themselves, yet the file has to keep 11 and 9.
      bool changed = c.result == DISKLIBERR_SUCCESS;
      EXPECT_EQ(Word(f, 1060), changed ? 12u : 11u) << "generation";
      EXPECT_EQ(Word(f, 1636), changed ? 12u : 11u) << "checked generation follows";
      EXPECT_EQ(Word(f, 1684), changed ? 10u : 9u);
      // One byte more than the text is compared, so that the terminating zero is checked too.
      // Otherwise a remainder of a longer hint after a shorter one would go unnoticed.
      EXPECT_EQ(std::string(f.data() + 1640, strlen(c.hint) + 1), std::string(c.hint) + '\0');
      if (!c.root && changed) {
         EXPECT_EQ(std::string(f.data() + 32), "new-base-sparse.pqdk");
         EXPECT_EQ(Word(f, 1056), 6u);
      }
   }
}

TEST_F(SparseOpsTest, RedundantTablesFollowTheOption)
{
   Make("red-sparse.pqdk");
   /* Header 1, redundant copy at 1 (directory 1 + 4 tables of 1), primary at 6. */
   const size_t rTable0 = 2 * 512, pTable0 = 7 * 512;
   // Follows one file through three states of the option: on, off, and on again. The redundant bit
   // 0x2 in the flags word at byte 8 and the second set of tables must change together, but only
   // at opens that may write.
   SparseExtent *e = Open();
   Write(e, 0, GRAIN, 1);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   std::string f = TestSupport_ReadFile(path_);
   ASSERT_NE(Word(f, pTable0), 0u);
   // The same file position stands in both copies, so either table alone can find the grain.
   EXPECT_EQ(Word(f, rTable0), Word(f, pTable0));
   EXPECT_EQ(Word(f, 8) & 0x2, 0x2u);

   DiskLib_Options()->redundantGrainMetadata = false;
   e = Open(DISKLIB_OPEN_READ_ONLY);
   SparseExtent_Close(e);
   EXPECT_EQ(Word(TestSupport_ReadFile(path_), 8) & 0x2, 0x2u) << "a read-only open changes nothing";
   // A writable open takes the option over: it clears the flag and zeroes all four redundant
   // tables. The write then appears in the primary table only, at entry 1, four bytes into table
   // 0.
   e = Open();
   Write(e, GRAIN, GRAIN, 2);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   f = TestSupport_ReadFile(path_);
   EXPECT_EQ(Word(f, 8) & 0x2, 0u);
   EXPECT_EQ(f.substr(rTable0, 4 * 512), std::string(4 * 512, '\0'));
   EXPECT_NE(Word(f, pTable0 + 4), 0u);

   DiskLib_Options()->redundantGrainMetadata = true;
   // No write is made here. Opening and closing alone must set the flag again and fill the
   // redundant tables from the primary ones, including the entry written while they were out of
   // use.
   e = Open();
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   f = TestSupport_ReadFile(path_);
   EXPECT_EQ(Word(f, 8) & 0x2, 0x2u);
   EXPECT_EQ(f.substr(rTable0, 4 * 512), f.substr(pTable0, 4 * 512));
   e = Open(DISKLIB_OPEN_READ_ONLY);
   EXPECT_TRUE(Holds(e, 0, GRAIN, 1));
   EXPECT_TRUE(Holds(e, GRAIN, GRAIN, 2));
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, MarkerFilesKeepTheirFlagsAcrossAnOpen)
{
   Make("stream-sparse.pqdk", 2048, true);
   std::string f = TestSupport_ReadFile(path_);
   EXPECT_EQ(Word(f, 4), 3u) << "flags from bit 16 on make version 3";
   // The bit 0x2 is missing from this value, so a file made with markers does not use redundant
   // tables, unlike the ones Make creates by default.
   EXPECT_EQ(Word(f, 8), 0x20001u);
   LogCapture log;
   SparseExtent *e = Open(DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->header->flags & SPARSE_FLAG_MARKERS, SPARSE_FLAG_MARKERS);
   // Flags an open does not know would be logged as ignored; the silence shows that the marker
   // flag counts as known.
   EXPECT_FALSE(log.Has("ignored"));
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, LegacyCheckMarksTheHeader)
{
   MakeLegacy("dirty-sparse.pqdk", true);
   SparseExtent *e = Open();
   Write(e, 0, GRAIN, 1);
   Write(e, 5 * GRAIN, GRAIN, 2);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   /* The second grain's entry now points past the end of the file. */
   std::string f = TestSupport_ReadFile(path_);
   // The legacy header takes four sectors, so byte 2048 is the first directory entry: the sector
   // at which table 0 starts.
   uint32_t table = Word(f, 2048);
   // Sector numbers count from 0, so the file's length in sectors is the first number outside it.
   // Entry 5 is 20 bytes into the table, and the legacy form has no second copy to recover it
   // from.
   PutWord(&f, table * 512 + 5 * 4, (uint32_t)(f.size() / 512));
   ASSERT_TRUE(TestSupport_WriteFile(path_, f));

   SparseExtent *bad = nullptr;
   // The refused open still writes to the file: it sets the dirty mark and raises the checked
   // generation to 12 against a generation of 11. Both are read back from the header below.
   EXPECT_EQ(SparseExtent_Open(0, Spec().c_str(), "", 0, &bad), DISKLIBERR_NEEDS_REPAIR);
   f = TestSupport_ReadFile(path_);
   EXPECT_EQ(Word(f, 8) & SPARSE_LEGACY_DIRTY, SPARSE_LEGACY_DIRTY);
   EXPECT_EQ(Word(f, 1636), 12u) << "checked one generation ahead";

   // This mode opens the file that the plain open has just refused, which is what lets the check
   // and the repair work on it.
   e = Open(DISKLIB_OPEN_INFO_ONLY);
   SparseCheckReport *report = nullptr;
   ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
   ASSERT_NE(report, nullptr);
   EXPECT_EQ(report->badGrains.size(), 1u);
   EXPECT_EQ(SparseExtentRepair(e, report), DISKLIBERR_SUCCESS);
   SparseFreeReport(report);
   SparseExtent_Close(e);

   e = Open();
   ASSERT_NE(e, nullptr);
   EXPECT_TRUE(Holds(e, 0, GRAIN, 1));
   // The repair can only drop the bad entry, so the grain reads as zeros and its data is gone. The
   // other grain is not touched.
   EXPECT_TRUE(IsZero(e, 5 * GRAIN, GRAIN));
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   f = TestSupport_ReadFile(path_);
   EXPECT_EQ(Word(f, 8) & SPARSE_LEGACY_DIRTY, 0u);
   // A clean close brings the checked generation back in line with the generation, 11 again after
   // the 12 of the failed check.
   EXPECT_EQ(Word(f, 1636), 11u);
   EXPECT_EQ(Word(f, 28), f.size() / 512) << "the next free sector is the file's end";
}

/* ---- Damaged current extents ---- */

struct Damage {
   const char *name;
   // Edits the file image in memory; the test writes the result back while the extent is closed.
   void (*apply)(std::string *file);
   // True for damage the repair refuses. The open then answers with an unsupported form and not
   // with the error that offers a repair.
   bool unusable;
   bool grain1Survives;   /* grain 1's data (the one damaged where an entry is) */
};

/* Layout of Make(): redundant directory at 1, its tables at 2..5; primary at 6, 7..10; data at 16. */
const size_t R_TABLE = 2 * 512, P_TABLE = 7 * 512;

// Where one copy of an entry is still good, the data survives. A primary entry past the end is
// answered from the redundant table. The moved directory entry should be 8, the sector of primary
// table 1, which follows from the fixed layout. Bytes appended at the end belong to no entry and
// can be cut off.
const Damage damages[] = {
   {"primary entry past the end",
    [](std::string *f) { PutWord(f, P_TABLE + 4, (uint32_t)(f->size() / 512 + 64)); }, false,
    true},
   {"both entries misplaced",
    [](std::string *f) {
       // Grains start at multiples of 16 sectors from sector 16 on, so 17 is inside the file but
       // can never be the start of one. With both copies wrong in the same way, nothing tells
       // where grain 1 was.
       PutWord(f, P_TABLE + 4, 17);
       PutWord(f, R_TABLE + 4, 17);
    },
    false, false},
   {"two entries share a grain",
    [](std::string *f) {
       // Entry 1 now claims the grain of entry 0 in both copies. Entry 0 keeps it; entry 1 is
       // emptied, since its own position is recorded nowhere any more.
       PutWord(f, P_TABLE + 4, Word(*f, P_TABLE));
       PutWord(f, R_TABLE + 4, Word(*f, R_TABLE));
    },
    false, false},
   {"directory entry moved",
    [](std::string *f) { PutWord(f, 6 * 512 + 4, 99); }, false, true},
   {"partial grain at the end", [](std::string *f) { f->append(700, 'z'); }, false, true},
   {"grain after the last one referenced", [](std::string *f) { f->append(GRAIN * 512, 'q'); },
    false, true},
   {"line-end bytes", [](std::string *f) { (*f)[74] = 'x'; }, true, true},
};

TEST_F(SparseOpsTest, DamagedExtentsAreRepairedAndKeepWhatSurvived)
{
   for (const Damage &dmg : damages) {
      SCOPED_TRACE(dmg.name);
      Make("damaged-sparse.pqdk");
      SparseExtent *e = Open();
      Write(e, 0, GRAIN, 1);
      Write(e, GRAIN, GRAIN, 2);
      // Grain 40 is entry 8 of table 1 and is also the last grain in the file. It shows that
      // neither a repair in table 0 nor a cut at the end reaches too far.
      Write(e, 40 * GRAIN, GRAIN, 3);
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      std::string f = TestSupport_ReadFile(path_);
      dmg.apply(&f);
      ASSERT_TRUE(TestSupport_WriteFile(path_, f));

      SparseExtent *bad = nullptr;
      DiskLibError refused = SparseExtent_Open(0, Spec().c_str(), "", 0, &bad);
      EXPECT_EQ(refused, dmg.unusable ? DISKLIBERR_UNSUPPORTED_FORM : DISKLIBERR_NEEDS_REPAIR);
      // The text shown to a user must agree with the outcome: a repair is mentioned exactly when
      // one is possible.
      EXPECT_EQ(strstr(DiskLib_ErrorText(refused), "needs repair") != nullptr, !dmg.unusable)
         << DiskLib_ErrorText(refused);
      e = Open(DISKLIB_OPEN_INFO_ONLY);
      ASSERT_NE(e, nullptr);
      SparseCheckReport *report = nullptr;
      ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
      ASSERT_NE(report, nullptr);
      EXPECT_EQ(report->unusable, dmg.unusable);
      // Check results travel through the generic table as an opaque type, so the sparse report is
      // cast on the way to the Repair slot. It has to be freed after the repair, which takes its
      // findings as input.
      DiskLibCheckResult *result = reinterpret_cast<DiskLibCheckResult *>(report);
      DiskExtent *x = reinterpret_cast<DiskExtent *>(e);
      EXPECT_EQ(DiskLib_IsSuccess(SparseExtent_Ops.Repair(x, result)), !dmg.unusable);
      SparseExtent_Ops.FreeCheckResult(result);
      SparseExtent_Close(e);
      if (dmg.unusable) {
         continue;
      }
      e = Open();
      ASSERT_NE(e, nullptr) << "the repaired extent opens for writing";
      EXPECT_TRUE(Holds(e, 0, GRAIN, 1));
      EXPECT_EQ(Holds(e, GRAIN, GRAIN, 2), dmg.grain1Survives);
      EXPECT_TRUE(Holds(e, 40 * GRAIN, GRAIN, 3));
      // A new grain must go to free space. If the repair had left a wrong end of allocation, this
      // write could land on a stored grain, which the second look at grain 0 would show.
      Write(e, 2 * GRAIN, GRAIN, 4);
      EXPECT_TRUE(Holds(e, 2 * GRAIN, GRAIN, 4));
      EXPECT_TRUE(Holds(e, 0, GRAIN, 1));
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      // The metadata fills sectors 0 to 15, exactly one grain long, so a file of whole grains is a
      // multiple of 8192 bytes. The appended 700 bytes must be gone.
      uint64_t size = TestSupport_ReadFile(path_).size();
      EXPECT_EQ(size % (GRAIN * 512), 0u);
   }
}

/*
 * Every pair code of one entry (table 1, entry 3) over a file whose table
 * 0 holds grains in entries 0..3 and two grains no entry references: the
 * check names the code, the code's rule is the one below, and the repair
 * leaves both copies of the entry at the expected value while entries 0
 * and 1 keep the grains the entry claims a second time.
 */
TEST_F(SparseOpsTest, EachPairCodeIsAnsweredByItsRule)
{
   // The value serves as an index into the actions array below, so both must list the rules in the
   // same order.
   enum Want : uint32_t { NONE, FROM_R, FROM_P, ZERO, DUP, LOST };
   // A code is 6 x the class of the redundant value + the class of the primary value. Each row of
   // the table is one redundant class; within it the primary class runs from 0 to 5.
   const Want want[SPARSE_PAIR_CODES] = {
      NONE,   FROM_R, FROM_R, FROM_R, FROM_R, FROM_R,   /*  0..5  */
      FROM_P, NONE,   FROM_R, DUP,    FROM_R, FROM_R,   /*  6..11 */
      FROM_P, FROM_P, ZERO,   DUP,    LOST,   LOST,     /* 12..17 */
      FROM_P, DUP,    DUP,    DUP,    DUP,    DUP,      /* 18..23 */
      FROM_P, FROM_P, LOST,   DUP,    LOST,   LOST,     /* 24..29 */
   };
   // Ranks the claims on a grain that several entries name; the lower number wins. Only the codes
   // with the duplicate rule are compared, so the zeros elsewhere carry no meaning.
   const uint32_t priority[SPARSE_PAIR_CODES] = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 3, 0, 2, 4, 0, 0, 0, 2, 0, 0};
   const SparsePairAction actions[] = {SPARSE_PAIR_NONE, SPARSE_PAIR_FROM_REDUNDANT,
                                       SPARSE_PAIR_FROM_PRIMARY, SPARSE_PAIR_ZERO,
                                       SPARSE_PAIR_DUPLICATE, SPARSE_PAIR_BEYOND_REPAIR};
   // 512 + 12 = 524 bytes from the start of either set of tables. The entry stands for grain 35,
   // which the test never writes, so it can take any value without hurting known data.
   const size_t at = 512 + 3 * 4;   /* table 1, entry 3, from the start of the tables */
   for (uint32_t code = 0; code < SPARSE_PAIR_CODES; code++) {
      SCOPED_TRACE(code);
      EXPECT_EQ(SparseCheck_PairRule(code).action, actions[want[code]]);
      if (want[code] == DUP) {
         EXPECT_EQ(SparseCheck_PairRule(code).priority, priority[code]);
      }
      if (code == 11) {
         continue;   /* the primary has no class 5 */
      }
      Make("pair-sparse.pqdk");
      SparseExtent *e = Open();
      for (uint8_t i = 0; i < 6; i++) {
         Write(e, i * GRAIN, GRAIN, (uint8_t)(i + 1));
      }
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      std::string f = TestSupport_ReadFile(path_);
      uint32_t grain[6];
      for (int i = 0; i < 6; i++) {
         grain[i] = Word(f, P_TABLE + 4 * i);
      }
      // Entries 4 and 5 are emptied in both copies, but their grains stay in the file. That yields
      // two positions which are well placed and claimed by nobody, the values of class 0.
      for (int i = 4; i < 6; i++) {
         PutWord(&f, P_TABLE + 4 * i, 0);
         PutWord(&f, R_TABLE + 4 * i, 0);
      }
      // Rounded to whole grains, so that only the position is wrong and not the alignment. A file
      // of 112 sectors gives (7 + 4) x 16 = 176.
      uint32_t past = (uint32_t)(f.size() / 512 / GRAIN + 4) * GRAIN;
      /* [class][first or second value] */
      const uint32_t values[5][2] = {{grain[4], grain[5]}, {0, 1}, {past, past + (uint32_t)GRAIN},
                                     {grain[0], grain[1]}, {17, 18}};
      uint32_t cp = code % 6;
      uint32_t cr = code / 6;
      // Primary class 5 stands for the same class as the redundant value but another number. Code
      // 17 gives redundant class 2, so the primary gets 176 and the redundant copy 192: both past
      // the end, and different. Code 8 is the plain case, primary 176 and redundant 0.
      bool differ = cp == 5;
      if (differ) {
         cp = cr;
      }
      uint32_t p = values[cp][0];
      uint32_t r = values[cr][differ ? 1 : 0];
      PutWord(&f, P_TABLE + at, p);
      PutWord(&f, R_TABLE + at, r);
      ASSERT_TRUE(TestSupport_WriteFile(path_, f));

      e = Open(DISKLIB_OPEN_INFO_ONLY);
      ASSERT_NE(e, nullptr);
      SparseCheckReport *report = nullptr;
      ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
      ASSERT_NE(report, nullptr) << "two grains at the end are referenced by nothing";
      // Starts at a number that no code can have. Codes 0 and 7 hold equal, acceptable copies,
      // produce no finding for this entry and must leave it there.
      uint32_t found = SPARSE_PAIR_CODES;
      for (const SparseCheckFinding &x : report->findings) {
         if (x.table == 1 && x.entry == 3) {
            found = x.code;
         }
      }
      EXPECT_EQ(found, want[code] == NONE ? (uint32_t)SPARSE_PAIR_CODES : code);
      EXPECT_EQ(report->beyondRepair.size(), want[code] == LOST ? 1u : 0u);
      // Data counts as affected when an entry is emptied, and also for code 5: there the copies
      // name two different usable grains, and the repair has to settle for the redundant one.
      EXPECT_EQ(report->dataAffected, want[code] == ZERO || want[code] == DUP ||
                                         want[code] == LOST || code == 5);
      EXPECT_FALSE(report->unusable);
      EXPECT_EQ(SparseExtentRepair(e, report), DISKLIBERR_SUCCESS);
      SparseFreeReport(report);
      SparseExtent_Close(e);

      // The rules for zeroing, for a losing duplicate and for damage beyond repair all end in 0.
      // With code 5 the result is grain[5], the redundant value; with code 6 it is the primary
      // one.
      uint32_t expected = want[code] == FROM_R ? r : want[code] == FROM_P ? p
                          : want[code] == NONE ? p : 0;
      e = Open();
      ASSERT_NE(e, nullptr) << "the repaired extent checks clean";
      // The values of class 3 point at the grains of entries 0 and 1. Those entries must come
      // through with their data, whichever copy made the second claim.
      for (uint8_t i = 0; i < 4; i++) {
         EXPECT_TRUE(Holds(e, i * GRAIN, GRAIN, (uint8_t)(i + 1))) << "grain " << (int)i;
      }
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      f = TestSupport_ReadFile(path_);
      EXPECT_EQ(Word(f, P_TABLE + at), expected);
      EXPECT_EQ(Word(f, R_TABLE + at), expected);
      EXPECT_EQ(Word(f, P_TABLE), grain[0]);
      EXPECT_EQ(Word(f, P_TABLE + 4), grain[1]);
   }
}

/* A grain claimed by the entry that holds it in both copies stays with it, not with the first finder. */
TEST_F(SparseOpsTest, ADuplicateOfLowerPriorityLosesToTheStrongerClaim)
{
   Make("claims-sparse.pqdk");
   SparseExtent *e = Open();
   Write(e, 0, GRAIN, 1);
   Write(e, GRAIN, GRAIN, 2);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   std::string f = TestSupport_ReadFile(path_);
   uint32_t g1 = Word(f, P_TABLE + 4);
   /* Entry 0 holds grain 1 in its redundant copy only (pair code 1, found first), entry 1 in both. */
   PutWord(&f, P_TABLE, 0);
   // The position of grain 0 is now in no table, and grain 1 is claimed by two entries. The scan
   // meets the weaker claim first, so a rule of first come, first served would give the grain to
   // entry 0.
   PutWord(&f, R_TABLE, g1);
   ASSERT_TRUE(TestSupport_WriteFile(path_, f));
   e = Open(DISKLIB_OPEN_INFO_ONLY);
   ASSERT_NE(e, nullptr);
   SparseCheckReport *report = nullptr;
   ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
   ASSERT_NE(report, nullptr);
   ASSERT_EQ(report->findings.size(), 2u);
   EXPECT_EQ(report->findings[0].code, 1u);
   // When entry 1 is reached, its grain is already taken, so both copies fall into class 3: 3 x 6
   // + 3 = 21. That code has priority 0, the strongest, and takes the grain back from entry 0.
   EXPECT_EQ(report->findings[1].code, 21u);
   EXPECT_EQ(SparseExtentRepair(e, report), DISKLIBERR_SUCCESS);
   SparseFreeReport(report);
   SparseExtent_Close(e);
   e = Open();
   ASSERT_NE(e, nullptr);
   EXPECT_TRUE(IsZero(e, 0, GRAIN));
   EXPECT_TRUE(Holds(e, GRAIN, GRAIN, 2));
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, RepairClearsTheRedundantAreaOfAFileWithoutRedundantTables)
{
   // Set before Make, so the file is created without the redundant flag although its layout still
   // reserves the area.
   DiskLib_Options()->redundantGrainMetadata = false;
   Make("stale-sparse.pqdk");
   SparseExtent *e = Open();
   Write(e, 0, GRAIN, 1);
   Write(e, GRAIN, GRAIN, 2);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   std::string f = TestSupport_ReadFile(path_);
   ASSERT_EQ(Word(f, 8) & 0x2, 0u);
   /* Entries left in the unused redundant tables, and a primary entry past the end. */
   PutWord(&f, R_TABLE, Word(f, P_TABLE));
   // The first stray entry is a valid position, this one in table 3, entry 2, is not. Neither may
   // be used as a second copy, because the flag says the area is not kept up to date.
   PutWord(&f, R_TABLE + 3 * 512 + 8, 4242);
   PutWord(&f, P_TABLE + 4, (uint32_t)(f.size() / 512 + 64));
   ASSERT_TRUE(TestSupport_WriteFile(path_, f));

   e = Open(DISKLIB_OPEN_INFO_ONLY);
   ASSERT_NE(e, nullptr);
   SparseCheckReport *report = nullptr;
   ASSERT_EQ(SparseExtentCheck(e, &report), DISKLIBERR_SUCCESS);
   ASSERT_NE(report, nullptr);
   EXPECT_TRUE(report->staleRedundant);
   EXPECT_FALSE(report->unusable);
   EXPECT_EQ(SparseExtentRepair(e, report), DISKLIBERR_SUCCESS);
   SparseFreeReport(report);
   SparseExtent_Close(e);
   f = TestSupport_ReadFile(path_);
   EXPECT_EQ(f.substr(R_TABLE, 4 * 512), std::string(4 * 512, '\0'));
   // Byte 516 is entry 1 of the redundant directory at sector 1, and it names sector 3, the second
   // redundant table. Only the tables are cleared, so the area can be taken into use again later.
   EXPECT_EQ(Word(f, 512 + 4), 3u) << "the redundant directory stays";
   // Without redundant tables in use there is nothing to restore the bad primary entry from, so it
   // is emptied.
   EXPECT_EQ(Word(f, P_TABLE + 4), 0u);
   e = Open();
   ASSERT_NE(e, nullptr) << "the repaired extent checks clean";
   EXPECT_TRUE(Holds(e, 0, GRAIN, 1));
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, SwitchedOffCheckerLetsTheOpenThrough)
{
   Make("nocheck-sparse.pqdk");
   std::string f = TestSupport_ReadFile(path_);
   // The same partial grain makes a normal open ask for a repair. Only the option set below makes
   // the difference, and the open has to leave a note in the log.
   f.append(700, 'z');
   ASSERT_TRUE(TestSupport_WriteFile(path_, f));
   DiskLib_Options()->disableSparseChecker = true;
   LogCapture log;
   SparseExtent *e = Open();
   EXPECT_NE(e, nullptr);
   SparseExtent_Close(e);
   EXPECT_TRUE(log.Has("switched off")) << log.Text();
}

/* ---- Write policies ---- */

TEST_F(SparseOpsTest, WritePoliciesDecideWhenTablesReachTheFile)
{
   Make("policy-sparse.pqdk");
   DiskLib_Options()->redundantGrainMetadata = false;
   // Reads the file afresh while the extent is open and so sees only what has been written
   // through. Any byte other than zero counts: a table once written stays true, even when a newer
   // change to it is still in memory.
   auto onDisk = [&](uint32_t table) {
      return TestSupport_ReadFile(path_).substr(P_TABLE + table * 512, 512) !=
             std::string(512, '\0');
   };
   /* Writes into tables (a grain each); which tables are on the file after each write. */
   struct Case {
      const char *name;
      uint32_t policy;
      // Used by the policy that counts changes; it is 0 for the others.
      uint32_t limit;
      std::vector<uint32_t> tables;
      // With delayToGTChange the writes go to tables 0, 0, 1, 0. Moving on to table 1 writes table
      // 0, and moving back writes table 1, so each table appears one move late. With a limit of 3
      // the third change writes all three tables at once and the count starts again, which leaves
      // table 3 out.
      std::vector<std::vector<bool>> after;   /* per write: tables 0..3 on the file */
   } cases[] = {
      {"noDelay", DISKLIB_POLICY_NO_DELAY, 0, {0, 1}, {{1, 0, 0, 0}, {1, 1, 0, 0}}},
      {"delayToFlush", DISKLIB_POLICY_DELAY_TO_FLUSH, 0, {0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"delayToGTChange", DISKLIB_POLICY_DELAY_TO_GT, 0, {0, 0, 1, 0},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}}},
      {"delayToNChanges", DISKLIB_POLICY_DELAY_TO_N_CHANGES, 3, {0, 1, 2, 3},
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}}},
      {"delayToNChanges of 1", DISKLIB_POLICY_DELAY_TO_N_CHANGES, 1, {2}, {{0, 0, 1, 0}}},
      {"periodic", DISKLIB_POLICY_PERIODIC, 0, {3}, {{0, 0, 0, 0}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Make("policy-sparse.pqdk");
      DiskLib_Options()->dataCache.gtWritePolicy = c.policy;
      DiskLib_Options()->dataCache.maxChangesBeforeFlush = c.limit;
      SparseExtent *e = Open();
      ASSERT_NE(e, nullptr);
      for (size_t i = 0; i < c.tables.size(); i++) {
         // Write i uses entry i of its table, so a table that occurs twice gets a new entry each
         // time. In the list 0, 0, 1, 0 the last write goes to sector 48, entry 3 of table 0.
         Write(e, c.tables[i] * 32 * GRAIN + i * GRAIN, 1, (uint8_t)i);
         for (uint32_t t = 0; t < 4; t++) {
            EXPECT_EQ(onDisk(t), c.after[i][t]) << "write " << i << " table " << t;
         }
      }
      if (c.policy == DISKLIB_POLICY_PERIODIC) {
         // The slot has to be called by hand here, before the close, because closing writes the
         // tables under every policy and would hide a poll that does nothing.
         EXPECT_FALSE(SparseExtent_Ops.Poll(reinterpret_cast<DiskExtent *>(e)));
         EXPECT_TRUE(onDisk(3)) << "the poll writes the dirty tables";
      }
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      // Whatever the policy delayed, the close must have written it: all sectors are read back
      // through a new open.
      e = Open(DISKLIB_OPEN_READ_ONLY);
      for (size_t i = 0; i < c.tables.size(); i++) {
         EXPECT_TRUE(Holds(e, c.tables[i] * 32 * GRAIN + i * GRAIN, 1, (uint8_t)i));
      }
      SparseExtent_Close(e);
   }
}

TEST_F(SparseOpsTest, IoctlSwitchesToTheBigJobPolicies)
{
   Make("bigjob-sparse.pqdk");
   // Set before the open, and different from the policy for normal work, so that the switch shows
   // in the file.
   DiskLib_Options()->bigJobGTWritePolicy = DISKLIB_POLICY_DELAY_TO_FLUSH;
   SparseExtent *e = Open();
   DiskExtent *x = reinterpret_cast<DiskExtent *>(e);
   // While the big job policy is on, the new entry stays in memory and the table on the file keeps
   // its 0. Leaving it with 0 must write the pending table first, since the normal policy would
   // not know of the older change.
   EXPECT_EQ(SparseExtent_Ops.Ioctl(x, 1), DISKLIBERR_SUCCESS);
   Write(e, 0, 1, 1);
   EXPECT_EQ(Word(TestSupport_ReadFile(path_), P_TABLE), 0u);
   EXPECT_EQ(SparseExtent_Ops.Ioctl(x, 0), DISKLIBERR_SUCCESS) << "written back first";
   EXPECT_NE(Word(TestSupport_ReadFile(path_), P_TABLE), 0u);
   // Sector 512 is the first of table 1. Its entry is on the file straight after the write, which
   // shows that the normal policy is back.
   Write(e, 32 * GRAIN, 1, 2);
   EXPECT_NE(Word(TestSupport_ReadFile(path_), P_TABLE + 512), 0u);
   EXPECT_EQ(SparseExtent_Ops.Ioctl(x, 3), DISKLIBERR_SUCCESS);
   EXPECT_EQ(SparseExtent_Ops.Ioctl(x, 9), DISKLIBERR_SUCCESS);
   SparseExtent_Close(e);
}

/* ---- Encrypted and compressed grains ---- */

TEST_F(SparseOpsTest, EncryptedExtentStoresCiphertext)
{
   Make("secret-sparse.pqdk");
   DiskLibKey *key = DiskLibTest_NewDataKey();
   SparseExtent *e = Open(0, key);
   Write(e, 3, 5, 7);             /* a new grain, with its head and tail */
   Write(e, 4, 1, 8);             /* in place */
   std::vector<uint8_t> want = Pattern(3, 5, 7);
   std::vector<uint8_t> one = Pattern(4, 1, 8);
   // Sector 4 is the second of the five sectors read from 3 on, hence byte 512 of the expected
   // data.
   memcpy(&want[512], one.data(), 512);
   std::vector<uint8_t> got(5 * 512);
   ASSERT_EQ(SparseExtent_Read(e, 3, 5, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(got, want);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   std::string f = TestSupport_ReadFile(path_);
   // Each sector of the pattern names its own number, so one sector found as plain text anywhere
   // in the file would show that a write bypassed the cipher.
   EXPECT_EQ(f.find(std::string(reinterpret_cast<const char *>(want.data()), 512)),
             std::string::npos)
      << "no plain sector on the file";
   e = Open(DISKLIB_OPEN_READ_ONLY);
   // The read succeeds and returns other bytes. A missing key is therefore not reported as an
   // error by this layer.
   ASSERT_EQ(SparseExtent_Read(e, 3, 5, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_NE(got, want) << "without the key the grain reads as stored";
   SparseExtent_Close(e);
   e = Open(DISKLIB_OPEN_READ_ONLY, key);
   // Sectors 0 to 2 were never written but are stored with their grain. They read as zeros only if
   // the fill was encrypted like the data; zeros stored as they are would decrypt to something
   // else.
   EXPECT_TRUE(IsZero(e, 0, 3));
   ASSERT_EQ(SparseExtent_Read(e, 3, 5, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(got, want);
   SparseExtent_Close(e);
   DiskLibKey_Release(key);
}

TEST_F(SparseOpsTest, OnlyTheLastCompressedGrainIsRewritten)
{
   Make("packed-sparse.pqdk", 2048, false, 1);
   SparseExtent *e = Open();
   Write(e, 0, 4, 1);
   // The position of grain 0 is remembered, so that the second write can be shown to reuse it.
   uint32_t at = GTCache_GetEntry(e->tables->cache, 0, 0);
   Write(e, 4, 4, 2);   /* the last grain: rewritten at its own place */
   EXPECT_EQ(GTCache_GetEntry(e->tables->cache, 0, 0), at) << "the grain keeps its place";
   EXPECT_TRUE(Holds(e, 0, 4, 1));
   EXPECT_TRUE(Holds(e, 4, 4, 2));
   // Grain 1 is stored behind grain 0, which from now on is no longer the last one. A grain
   // compressed again may grow, and grain 0 no longer has free space after it.
   Write(e, GRAIN, 2, 3);
   std::vector<uint8_t> b = Pattern(8, 1, 4);
   LogCapture log;
   EXPECT_EQ(SparseExtent_Write(e, 8, 1, b.data(), nullptr, nullptr), DISKLIBERR_READ_ONLY);
   EXPECT_TRUE(log.Has("only the last compressed grain"));
   // The refusal must come before anything is stored: both earlier parts of the grain are intact,
   // and after the reopen sectors 8 to 15 are still zeros.
   EXPECT_TRUE(Holds(e, 0, 4, 1));
   EXPECT_TRUE(Holds(e, 4, 4, 2));
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   e = Open(DISKLIB_OPEN_READ_ONLY);
   EXPECT_TRUE(Holds(e, 4, 4, 2));
   EXPECT_TRUE(Holds(e, GRAIN, 2, 3));
   EXPECT_TRUE(IsZero(e, 8, 8));
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, TypeLevelHelpers)
{
   Make("helpers-sparse.pqdk");
   SparseCreateParams p = {};
   p.path = path_.c_str();
   p.capacity = 2048;
   p.grainSize = GRAIN;
   p.form = SPARSE_CREATE_CURRENT;
   DiskLibSpaceList list;
   bool supported = false;
   EXPECT_EQ(SparseExtent_ListCreateFiles(&p, &list, &supported), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(supported);
   ASSERT_EQ(list.size(), 1u);
   // The list states the largest size the file can reach, metadata plus every grain stored, so a
   // caller can check for space before the creation.
   EXPECT_EQ(list[0].sectors, SparseExtent_Overhead(&p) + 2048);
   char *name = SparseExtent_CreateDescriptorName(&p, root_.path().c_str());
   EXPECT_STREQ(name, "\"helpers-sparse.pqdk\"");
   free(name);

   AioMgrFile *file = nullptr;
   // Both start at 9, a value the probe does not return here, so the 0 and 1 expected later must
   // have been written by the call on the legacy file.
   uint32_t index = 9, count = 9;
   ASSERT_TRUE(AioMgr_IsSuccess(AioMgr_Open(&file, path_.c_str(), FILEIO_OPEN_ACCESS_READ, 0,
                                            nullptr)));
   // A current-form file is not taken for a legacy one, although both go through the same probe.
   EXPECT_FALSE(SparseExtent_ProbeLegacyHeader(file, &index, &count));
   AioMgr_Close(file);
   MakeLegacy("probe-sparse.pqdk", true);
   ASSERT_TRUE(AioMgr_IsSuccess(AioMgr_Open(&file, path_.c_str(), FILEIO_OPEN_ACCESS_READ, 0,
                                            nullptr)));
   EXPECT_TRUE(SparseExtent_ProbeLegacyHeader(file, &index, &count));
   EXPECT_EQ(index, 0u);
   EXPECT_EQ(count, 1u);
   AioMgr_Close(file);
   EXPECT_EQ(SparseExtent_DefaultEncoding(), (int)Unicode_GetDefaultEncoding());
}

TEST_F(SparseOpsTest, CreateSlotsMakeAnExtentFromAGenericRecord)
{
   // Make is not used in this test, so the table size it would choose has to be set here.
   DiskLib_Options()->defaultGTEsPerGT = 32;
   const DiskExtentOps *ops = DiskLib_GetDiskTypeDesc(DISKEXTENT_SPARSE);
   ASSERT_NE(ops, nullptr);
   ASSERT_NE(ops->CheckCreateRecord, nullptr);
   DiskExtentCreateRecord r = {};
   r.fileName = "slot-sparse.pqdk";
   r.baseDirectory = root_.path().c_str();
   r.access = 2;
   r.sectors = 2048;
   r.createFile = true;
   r.extentType = DISKEXTENT_SPARSE;
   r.grainSize = GRAIN;
   r.form = SPARSE_CREATE_CURRENT;

   struct Case {
      uint64_t grain;
      uint32_t form;
      uint64_t sectors;
      DiskLibError want;
   } cases[] = {
      {GRAIN, SPARSE_CREATE_CURRENT, 2048, DISKLIBERR_SUCCESS},
      {4, SPARSE_CREATE_CURRENT, 2048, DISKLIBERR_FAILED},        /* below 8 sectors */
      {24, SPARSE_CREATE_CURRENT, 2048, DISKLIBERR_FAILED},       /* not a power of two */
      {GRAIN, 3, 2048, DISKLIBERR_FAILED},                        /* no such form */
      {GRAIN, SPARSE_CREATE_LEGACY, 2048, DISKLIBERR_FAILED},     /* no legacy values given */
      {GRAIN, SPARSE_CREATE_CURRENT, 0xFFFFFFFFull, DISKLIBERR_FAILED},   /* past 32 bits */
   };
   for (const Case &c : cases) {
      // Each case works on a copy of the valid record and spoils one field, so a refusal has a
      // single cause and r stays usable for the creation below.
      DiskExtentCreateRecord x = r;
      x.grainSize = c.grain;
      x.form = c.form;
      x.sectors = c.sectors;
      EXPECT_EQ(ops->CheckCreateRecord(&x), c.want) << c.grain << " " << c.form;
   }
   EXPECT_EQ(ops->GetCreateSize(&r), 1u);

   DiskLibSpaceList list;
   bool supported = false;
   ASSERT_EQ(ops->ListCreateFiles(&r, &list, &supported), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(supported);
   ASSERT_EQ(list.size(), 1u);
   EXPECT_GT(list[0].sectors, 2048u) << "the capacity and the metadata";

   ASSERT_EQ(ops->Create(&r, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   // The Create slot gets its name from the record, so path_ is set by hand for Open.
   path_ = root_.path("slot-sparse.pqdk");
   SparseExtent *e = Open();
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(SparseExtent_Capacity(e), 2048u);
   uint64_t grain = e->header->grainSize;
   EXPECT_EQ(grain, GRAIN);
   Write(e, 100, 3, 4);
   EXPECT_TRUE(Holds(e, 100, 3, 4));
   EXPECT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
}

}  // namespace

namespace {

/* ---- Maintenance ---- */

TEST_F(SparseOpsTest, StatisticsOfAFragmentedExtent)
{
   Make("stats-sparse.pqdk");
   SparseExtent *e = Open();
   /* Grains 1, 0, 2 of table 0 stored in that order, a zero grain, grain 40 (table 1). */
   Write(e, 1 * GRAIN, GRAIN, 1);
   Write(e, 0, GRAIN, 2);
   Write(e, 2 * GRAIN, GRAIN, 3);
   Write(e, 40 * GRAIN, 1, 4);
   DiskExtent *x = reinterpret_cast<DiskExtent *>(e);
   uint64_t fragmented = 0, allocated = 0;
   ASSERT_EQ(SparseExtent_Ops.GetFragmentation(x, &fragmented, &allocated), DISKLIBERR_SUCCESS);
   EXPECT_EQ(allocated, 4u);
   // A grain counts when its successor is stored somewhere other than right behind it. Grain 0 at
   // 32 would need grain 1 at 48, and grain 1 at 16 would need grain 2 at 32. Grains 2 and 40 have
   // no stored successor and do not count.
   EXPECT_EQ(fragmented, 2u) << "grains 0 and 1 are not followed by their neighbours";
   uint64_t used = 0;
   ASSERT_EQ(SparseExtent_Ops.GetUsedSpace(false, x, &used), DISKLIBERR_SUCCESS);
   // Space is counted in whole grains: grain 40 counts for 16 sectors although a single one was
   // written. The metadata is not included.
   EXPECT_EQ(used, 4 * GRAIN);
   struct Case {
      // The size in sectors that one bit stands for; 0 selects the grain size. With half a grain
      // every grain sets two bits, so grain 40 turns into bits 80 and 81.
      uint64_t block;
      std::vector<uint64_t> bits;
   } cases[] = {{0, {0, 1, 2, 40}}, {GRAIN / 2, {0, 1, 2, 3, 4, 5, 80, 81}}};
   for (const Case &c : cases) {
      // One bit for each sector is more than either block size needs. The map starts as zeros,
      // since the test counts each bit it finds set.
      std::vector<uint8_t> map(2048 / 8, 0);
      uint64_t end = 0;
      ASSERT_EQ(SparseExtent_Ops.GetAllocationMap(x, c.block, map.data(), &end),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(end, 16u);
      std::vector<uint64_t> set;
      for (uint64_t b = 0; b < map.size() * 8; b++) {
         // Block b is bit b % 8 of byte b / 8, counted from the lowest bit.
         if (map[b / 8] & (1u << (b % 8))) {
            set.push_back(b);
         }
      }
      EXPECT_EQ(set, c.bits) << "block " << c.block;
   }
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
}

TEST_F(SparseOpsTest, ShrinkInPlaceFillsHolesFromTheEnd)
{
   Make("shrink-sparse.pqdk");
   SparseExtent *e = Open();
   std::vector<uint8_t> zeros(GRAIN * 512, 0);
   /* Stored in order: data, zeros, data, data, zeros (last). */
   Write(e, 0, GRAIN, 1);
   // Zeros that are written take a grain like other data; nothing is dropped until the shrink
   // reads the grain and finds it empty.
   ASSERT_EQ(SparseExtent_Write(e, GRAIN, GRAIN, zeros.data(), nullptr, nullptr), 0u);
   Write(e, 2 * GRAIN, GRAIN, 2);
   Write(e, 33 * GRAIN, GRAIN, 3);
   ASSERT_EQ(SparseExtent_Write(e, 34 * GRAIN, GRAIN, zeros.data(), nullptr, nullptr), 0u);
   DiskLibProgress progress = {};
   // Five grains are stored, and this is the amount of work that the progress is measured against.
   progress.total = 5 * GRAIN;
   Done done;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, 2048 * 512, RecordDone, &done, false);
   // The slot answers with pending, yet the completion has already run once by the time it
   // returns. The real outcome is found only in done.
   EXPECT_EQ(SparseExtent_Ops.Shrink(reinterpret_cast<DiskExtent *>(e), &c, &progress, false,
                                     SPARSE_SHRINK_IN_PLACE),
             DISKLIBERR_PENDING);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
   // Before, grains 0, 1, 2, 33 and 34 lie at 16, 32, 48, 64 and 80. Dropping the zero grains
   // opens holes at 32 and 80, grain 33 moves from 64 to 32, and the end falls from 96 to 64.
   EXPECT_EQ(e->allocationEnd, 16 + 3 * GRAIN) << "the file ends after the third grain kept";
   EXPECT_TRUE(Holds(e, 0, GRAIN, 1));
   EXPECT_TRUE(Holds(e, 2 * GRAIN, GRAIN, 2));
   EXPECT_TRUE(Holds(e, 33 * GRAIN, GRAIN, 3));
   EXPECT_TRUE(IsZero(e, GRAIN, GRAIN));
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), (16 + 3 * GRAIN) * 512);
   e = Open();   /* checks clean */
   ASSERT_NE(e, nullptr);
   EXPECT_TRUE(Holds(e, 33 * GRAIN, GRAIN, 3));
   // Two requests are refused here: recording zero grains while shrinking in place, and an unknown
   // type of shrink. The read-only extent below has to refuse both known types.
   EXPECT_EQ(SparseExtent_Shrink(e, nullptr, true, SPARSE_SHRINK_IN_PLACE), DISKLIBERR_FAILED);
   EXPECT_EQ(SparseExtent_Shrink(e, nullptr, false, 9), DISKLIBERR_FAILED);
   SparseExtent_Close(e);
   e = Open(DISKLIB_OPEN_READ_ONLY);
   for (uint32_t type : {SPARSE_SHRINK_COPY, SPARSE_SHRINK_IN_PLACE}) {
      EXPECT_EQ(SparseExtent_Shrink(e, nullptr, false, type), DISKLIBERR_READ_ONLY);
   }
   EXPECT_EQ(SparseExtent_Defragment(e, nullptr), DISKLIBERR_READ_ONLY);
   SparseExtent_Close(e);
}

TEST_F(SparseOpsTest, MarkedBlocksAreReleased)
{
   Make("mark-sparse.pqdk");
   SparseExtent *e = Open();
   for (uint64_t g = 0; g < 6; g++) {
      Write(e, g * GRAIN, GRAIN, (uint8_t)(g + 1));
   }
   /* Blocks of half a grain: grains 1 and 5 wholly marked, grain 3 only half. */
   std::vector<uint8_t> bits(2048 / 8, 0);
   // With blocks of 8 sectors grain g owns bits 2g and 2g + 1. Bits 2 and 3 cover grain 1, 10 and
   // 11 cover grain 5, and 6 is only the first half of grain 3, which therefore must keep its
   // data.
   for (uint64_t b : {2, 3, 6, 10, 11}) {
      bits[b / 8] |= (uint8_t)(1u << (b % 8));
   }
   EXPECT_EQ(SparseExtent_Ops.MarkBlocks(reinterpret_cast<DiskExtent *>(e), GRAIN / 2, nullptr,
                                         bits.data()),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(IsZero(e, 1 * GRAIN, GRAIN));
   EXPECT_TRUE(IsZero(e, 5 * GRAIN, GRAIN));
   for (uint64_t g : {0, 2, 3, 4}) {
      EXPECT_TRUE(Holds(e, g * GRAIN, GRAIN, (uint8_t)(g + 1))) << g;
   }
   // Of six stored grains four remain. The hole left by grain 1 is filled from the end and the
   // file is cut, so the end is 16 + 64 = 80.
   EXPECT_EQ(e->allocationEnd, 16 + 4 * GRAIN);
   // A block of two grains is refused, although the bits are valid for smaller blocks: blocks
   // larger than a grain are not accepted.
   EXPECT_EQ(SparseExtent_MarkBlocks(e, 2 * GRAIN, nullptr, bits.data()), DISKLIBERR_FAILED);
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), (16 + 4 * GRAIN) * 512);
}

// Returning false asks the running job to stop, so the copy ends at the first progress report.
bool
CancelProgress(void *, uint64_t, uint64_t)
{
   return false;
}

TEST_F(SparseOpsTest, CancelledCopiesLeaveTheExtentAsItWas)
{
   Make("cancel-sparse.pqdk");
   SparseExtent *e = Open();
   Write(e, 3 * GRAIN, GRAIN, 1);
   Write(e, 0, GRAIN, 2);
   // Without this, table changes still held in memory could reach the file later, and the
   // comparison with the saved image would fail for a reason other than the cancelled copy.
   ASSERT_EQ(SparseExtent_Sync(e), DISKLIBERR_SUCCESS);
   std::string before = TestSupport_ReadFile(path_);
   for (int shrink = 0; shrink < 2; shrink++) {
      DiskLibProgress progress = {};
      progress.total = 2048;
      progress.fn = CancelProgress;
      DiskLibError err = shrink != 0 ? SparseExtent_Shrink(e, &progress, false, SPARSE_SHRINK_COPY)
                                     : SparseExtent_Defragment(e, &progress);
      EXPECT_EQ(err, DISKLIBERR_CANCELLED);
      EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0) << "the copy is removed";
      // Compared as a truth value, so that a failure does not print two whole binary files.
      EXPECT_TRUE(TestSupport_ReadFile(path_) == before);
      EXPECT_TRUE(Holds(e, 3 * GRAIN, GRAIN, 1));
      EXPECT_TRUE(Holds(e, 0, GRAIN, 2));
   }
   ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
}

/* Free space as the copy sees it: none beside the extent, plenty in "spare/". */
uint64_t
SpaceOnlyInSpare(const char *path)
{
   // The path has to contain the directory with a slash on both sides, so a file or directory that
   // merely begins with the word does not match.
   return strstr(path, "/spare/") != nullptr ? UINT64_MAX : 0;
}

TEST_F(SparseOpsTest, CopyGoesToTheTemporaryDirectoryWhenTheExtentsVolumeIsFull)
{
   std::string spare = root_.path("spare");
   ASSERT_EQ(mkdir(spare.c_str(), 0700), 0);
   struct Case {
      const char *name;
      const char *tmpDirectory;
      DiskLibError want;
   } cases[] = {
      {"no temporary directory", nullptr, DISKLIBERR_NO_SPACE},
      {"a full temporary directory", "/full/", DISKLIBERR_NO_SPACE},
      {"room in the temporary directory", spare.c_str(), DISKLIBERR_SUCCESS},
   };
   // The probe replaces the free space query for the whole process, not for one extent, and is
   // therefore reset with null after the last case.
   SparseExtentSetFreeSpaceProbe(SpaceOnlyInSpare);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLib_Options()->tmpDirectory = c.tmpDirectory;
      Make("full-sparse.pqdk");
      SparseExtent *e = Open();
      // Grain 3 is written first and gets the lower position. This reversed order is what
      // defragmenting puts right, and it shows later whether the copy took the place of the file.
      Write(e, 3 * GRAIN, GRAIN, 1);
      Write(e, 0, GRAIN, 2);
      DiskLibProgress progress = {};
      progress.total = 2048;
      Done done;
      DiskLibCompletion comp;
      DiskLibCompletion_Init(&comp, 2048 * 512, RecordDone, &done, false);
      EXPECT_EQ(SparseExtent_Ops.Defragment(reinterpret_cast<DiskExtent *>(e), &comp, &progress),
                DISKLIBERR_PENDING);
      ASSERT_EQ(done.calls, 1);
      // Only the kind of the error is compared, so a result that carries further detail still
      // matches.
      EXPECT_EQ(DiskLib_ErrorKind(done.result), DiskLib_ErrorKind(c.want));
      // The open extent has to stay usable in all cases, after a refusal for lack of space as well
      // as after a replacement.
      EXPECT_TRUE(Holds(e, 3 * GRAIN, GRAIN, 1));
      EXPECT_TRUE(Holds(e, 0, GRAIN, 2));
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      EXPECT_NE(access((spare + "/full-sparse.pqdk.tmp").c_str(), F_OK), 0)
         << "no copy is left behind";
      e = Open(DISKLIB_OPEN_READ_ONLY);
      EXPECT_TRUE(Holds(e, 3 * GRAIN, GRAIN, 1));
      // Entries hold file positions. With disk order entry 0 is the smaller one; in the untouched
      // file grain 3 was stored first and stays in front.
      EXPECT_EQ(GTCache_GetEntry(e->tables->cache, 0, 0) < GTCache_GetEntry(e->tables->cache, 0, 3),
                DiskLib_IsSuccess(c.want))
         << "only the copy stores the grains in disk order";
      SparseExtent_Close(e);
      // Removes the file, so the next case starts with an empty place and the same name.
      ASSERT_EQ(unlink(path_.c_str()), 0);
   }
   SparseExtentSetFreeSpaceProbe(nullptr);
}

TEST_F(SparseOpsTest, CopiesReplaceTheFileAndKeepTheData)
{
   struct Case {
      const char *name;
      bool defragment;
      bool zeroGrains;
      // Four grains are stored: 3, 0, the all-zero grain 1, and 100. Defragmenting copies all of
      // them, while both ways of shrinking leave the zero grain out.
      uint64_t grainsAfter;   /* stored grains of the copy */
      uint32_t zeroGte;       /* the entry of the all-zero grain afterwards */
   } cases[] = {
      {"defragment", true, false, 4, 0},
      {"shrink", false, false, 3, 0},
      {"shrink to zero grains", false, true, 3, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Make("copy-sparse.pqdk");
      std::string desc(20 * 512, '\0');
      SparseExtent *e = Open();
      Write(e, 3 * GRAIN, GRAIN, 1);
      Write(e, 0, GRAIN, 2);
      std::vector<uint8_t> zeros(GRAIN * 512, 0);
      ASSERT_EQ(SparseExtent_Write(e, GRAIN, GRAIN, zeros.data(), nullptr, nullptr), 0u);
      // Only three sectors are data and the rest of the grain is zero. A shrink must still keep
      // it, because a grain is dropped only when all of it is zero.
      Write(e, 100 * GRAIN, 3, 3);
      DiskLibProgress progress = {};
      progress.total = 2048;
      Done done;
      DiskLibCompletion comp;
      DiskLibCompletion_Init(&comp, 2048 * 512, RecordDone, &done, false);
      DiskExtent *x = reinterpret_cast<DiskExtent *>(e);
      DiskLibError err = c.defragment
                            ? SparseExtent_Ops.Defragment(x, &comp, &progress)
                            : SparseExtent_Ops.Shrink(x, &comp, &progress, c.zeroGrains,
                                                      SPARSE_SHRINK_COPY);
      EXPECT_EQ(err, DISKLIBERR_PENDING);
      ASSERT_EQ(done.calls, 1);
      ASSERT_EQ(done.result, DISKLIBERR_SUCCESS);
      // The copy must leave the global option as it found it, since other extents use it too.
      EXPECT_EQ(DiskLib_Options()->maxNumGrainsCoalesced, saved_.maxNumGrainsCoalesced);
      EXPECT_TRUE(Holds(e, 3 * GRAIN, GRAIN, 1));
      EXPECT_TRUE(Holds(e, 0, GRAIN, 2));
      EXPECT_TRUE(Holds(e, 100 * GRAIN, 3, 3));
      EXPECT_TRUE(IsZero(e, GRAIN, GRAIN));
      uint64_t fragmented = 9, allocated = 0;
      ASSERT_EQ(SparseExtent_GetFragmentation(e, &fragmented, &allocated), DISKLIBERR_SUCCESS);
      EXPECT_EQ(allocated, c.grainsAfter);
      EXPECT_EQ(fragmented, 0u) << "the copy stores grains in disk order";
      // Only whether the entry is 1 gets compared. After defragmenting, the entry is a real file
      // position, so the 0 in the case table means not marked as zero and not an empty entry.
      EXPECT_EQ(GTCache_GetEntry(e->tables->cache, 0, 1) == 1, c.zeroGte == 1);
      Write(e, 7 * GRAIN, 2, 4);   /* the extent goes on with the new file */
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
      EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0);
      e = Open(DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(Holds(e, 7 * GRAIN, 2, 4));
      EXPECT_TRUE(Holds(e, 100 * GRAIN, 3, 3));
      // The header flag that gives the entry 1 its meaning is set only by the shrink that writes
      // such entries.
      EXPECT_EQ((e->header->flags & SPARSE_FLAG_ZEROED_GTE) != 0, c.zeroGrains);
      SparseExtent_Close(e);
   }
}

}  // namespace

namespace {

/* ---- Through a chain ---- */

std::string
ChainDescriptor(uint32_t cid, uint32_t parentCid, const char *type, const std::string &extent,
                const char *hint)
{
   std::string text = "# Disk descriptor\nversion=1\nencoding=\"UTF-8\"\n";
   // The two lines take 19 + 25 = 44 characters and a terminator, well within 96.
   char ids[96];
   snprintf(ids, sizeof ids, "contentId=%08x\nparentContentId=%08x\n", cid, parentCid);
   text += ids + std::string("createType=\"") + type + "\"\n";
   // A disk without a parent passes null, and the hint line is then left out altogether instead of
   // being written empty.
   if (hint != nullptr) {
      text += std::string("parentFileNameHint=\"") + hint + "\"\n";
   }
   return text + "\n# Extents\n" + extent + "\n\n# Disk database entries\n#\n\n" +
          "ddb.adapterType = \"ide\"\n";
}

TEST_F(SparseOpsTest, LastGrainPastTheParentsEndTakesZeros)
{
   /* Disks of 1000 sectors: the end lies inside grain 62 (sectors 992-1007). */
   std::string parentData;
   for (uint64_t s = 0; s < 1000; s++) {
      // Each sector is filled with one byte derived from its number. As 11 is odd, 256 sectors in
      // a row all differ, so a copy from a neighbouring sector is noticed.
      parentData += std::string(512, (char)(s * 11 + 3));
   }
   DiskChain *chain = ChildOverFlat("small", parentData);
   ASSERT_NE(chain, nullptr);
   auto io = [&](bool isWrite, uint64_t start, std::vector<uint8_t> *buf) {
      return DiskLibTest_ChainTransfer(chain, isWrite, start, buf);
   };
   // Sectors 995 and 996 lie in the last grain. The child has to fill the rest of it from the
   // parent, which can supply only 992 to 999 of the grain's 16 sectors.
   std::vector<uint8_t> a = Pattern(995, 2, 1);
   ASSERT_EQ(io(true, 995, &a), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);

   SparseExtent *e = Open(DISKLIB_OPEN_READ_ONLY);
   std::vector<uint8_t> grain(GRAIN * 512);
   ASSERT_EQ(SparseExtent_Read(e, 992, 8, grain.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string want = parentData.substr(992 * 512, 8 * 512);
   memcpy(&want[3 * 512], a.data(), a.size());
   EXPECT_TRUE(std::string(grain.begin(), grain.begin() + 8 * 512) == want);
   // Grain 62 is entry 62 - 32 = 30 of table 1. The stored position is needed to look at the raw
   // file, because sectors 1000 to 1007 lie past the capacity of the disk.
   uint32_t gte = GTCache_GetEntry(e->tables->cache, 1, 62 - 32);
   SparseExtent_Close(e);
   /* The stored grain is whole: zeros past the parent's end. */
   std::string f = TestSupport_ReadFile(path_);
   ASSERT_GE(f.size(), (gte + GRAIN) * 512);
   EXPECT_EQ(f.substr((gte + 8) * 512, 8 * 512), std::string(8 * 512, '\0'));
}

TEST_F(SparseOpsTest, ChildOfAFlatDiskCopiesTheRestOfAGrainFromItsParent)
{
   std::string parentData;
   for (uint64_t s = 0; s < 2048; s++) {
      parentData += std::string(512, (char)(s * 13 + 5));
   }
   std::string flat = root_.path("base-flat.pqdk");
   DiskChain *chain = ChildOverFlat("base", parentData);
   ASSERT_NE(chain, nullptr);
   auto io = [&](bool isWrite, uint64_t start, std::vector<uint8_t> *buf) {
      return DiskLibTest_ChainTransfer(chain, isWrite, start, buf);
   };
   /* Into the middle of grain 1, and over the end of grain 40 into grain 41. */
   std::vector<uint8_t> a = Pattern(20, 3, 1);
   // Starts at sector 654, and grain 40 ends at 655. Two sectors go into grain 40 and two into
   // grain 41, so both new grains need a fill from the parent, one before the data and one after
   // it.
   std::vector<uint8_t> b = Pattern(40 * GRAIN + 14, 4, 2);
   ASSERT_EQ(io(true, 20, &a), DISKLIBERR_SUCCESS);
   ASSERT_EQ(io(true, 40 * GRAIN + 14, &b), DISKLIBERR_SUCCESS);
   std::string want = parentData;
   memcpy(&want[20 * 512], a.data(), a.size());
   memcpy(&want[(40 * GRAIN + 14) * 512], b.data(), b.size());
   // One read over the whole chain passes many times between stored grains of the child and
   // sectors that only the parent holds.
   std::vector<uint8_t> all(2048 * 512);
   ASSERT_EQ(io(false, 0, &all), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(std::string(all.begin(), all.end()) == want);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(TestSupport_ReadFile(flat) == parentData) << "the parent takes no write";

   /* The child alone holds whole grains: the parent's sectors around the new ones. */
   SparseExtent *e = Open(DISKLIB_OPEN_READ_ONLY);
   std::vector<uint8_t> grains(3 * GRAIN * 512);
   ASSERT_EQ(SparseExtent_Read(e, 40 * GRAIN, 2 * GRAIN, grains.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(std::string(grains.begin(), grains.begin() + 2 * GRAIN * 512) ==
               want.substr(40 * GRAIN * 512, 2 * GRAIN * 512));
   ASSERT_EQ(SparseExtent_Read(e, GRAIN, GRAIN, grains.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(std::string(grains.begin(), grains.begin() + GRAIN * 512) ==
               want.substr(GRAIN * 512, GRAIN * 512));
   // Opened alone, the child knows nothing of the parent and returns zeros where it has no grain.
   // This shows that the writes copied only the grains they touched.
   EXPECT_TRUE(IsZero(e, 0, GRAIN)) << "grains not written stay with the parent";
   SparseExtent_Close(e);
}

}  // namespace

namespace {

TEST_F(SparseOpsTest, ClusterVariantGrowsItsFileAheadAndRecordsTheFreeSector)
{
   MakeLegacy("cluster-sparse.pqdk", true, true);
   // The type name after the quoted path selects the variant with large tables; the same file
   // opened with the path alone would not be treated that way.
   std::string spec = Spec() + " " + DiskLib_KindInfo(12)->typeName;
   // The second round opens the file again after a close. The file is already longer than its
   // contents by then, so the next grain has to be placed by the recorded free sector and not by
   // the file size.
   for (int round = 0; round < 2; round++) {
      SparseExtent *e = nullptr;
      ASSERT_EQ(SparseExtent_Open(0, spec.c_str(), "", 0, &e), DISKLIBERR_SUCCESS);
      ASSERT_TRUE(e->largeTable);
      // Sectors 0 and 100 lie in grains 0 and 6, so each round stores exactly one new grain.
      Write(e, round * 100, 3, (uint8_t)round);
      /* Header 4, directory 1, a table of 4096 entries (32 sectors), then the grains. */
      std::string f = TestSupport_ReadFile(path_);
      // The new file has 5 sectors, 4 of header and 1 of directory. The first write grows it to
      // 32773, which leaves enough room that the second round must not grow it again.
      EXPECT_EQ(f.size(), (5 + 32768) * 512u) << "grown by 32768 sectors once";
      // The table fills sectors 5 to 36, so the first grain starts at 37. The free sector is 53
      // after the first round and 69 after the second, and it is read here before the close.
      EXPECT_EQ(Word(f, 28), 5u + 32 + (round + 1) * GRAIN) << "the free sector is on the file";
      ASSERT_EQ(SparseExtent_Close(e), DISKLIBERR_SUCCESS);
   }
   SparseExtent *e = nullptr;
   ASSERT_EQ(SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, spec.c_str(), "", 0, &e),
             DISKLIBERR_SUCCESS);
   EXPECT_TRUE(Holds(e, 0, 3, 0));
   EXPECT_TRUE(Holds(e, 100, 3, 1));
   SparseExtent_Close(e);
}

}  // namespace
