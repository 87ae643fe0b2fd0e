/*
 * flatExtent_test.cpp --
 *
 *    Tests of flat extent creation (sparse and zero-filled, encrypted,
 *    progress and cancellation, the device-extent size rule), its
 *    descriptor line, and the VHD geometry and byte-order helpers.
 */
#include "disklib/flatExtent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "testsupport/tempRoot.h"

namespace {

// Brings the library up before each test and takes it down afterwards; the ASSERT in SetUp keeps
// the test body from running when DiskLib_Init fails. root_ is a member, so it is built before
// SetUp and destroyed after TearDown, and its paths stay usable for the whole test.
class FlatExtentTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }
   TempRoot root_;
};

TEST_F(FlatExtentTest, SparseTwoGigabyteExtentWritesOneSector)
{
   std::string path = root_.path("big-flat.pqdk");
   // 4194304 sectors of 512 bytes make 2147483648 bytes, exactly 2 GiB.
   FlatExtentCreateRecord r = {path.c_str(), true, nullptr, 4194304, FLATEXTENT_ALLOC_SPARSE,
                               false, 1, 0};
   ASSERT_EQ(FlatExtent_Create(&r, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ((uint64_t)st.st_size, 4194304ull * 512);
   // st_blocks counts units of 512 bytes whatever the file system's block size. The 64 KiB
   // allowance leaves room for a file system that allocates more than the one sector written.
   EXPECT_LE((uint64_t)st.st_blocks * 512, 64u * 1024) << "only the last sector is written";
}

// State shared between a test and CountProgress. cancelAt is the number of the call to refuse,
// counted from 1; the default -1 never matches, so such a run goes to its end.
struct Progress {
   int calls = 0;
   int cancelAt = -1;
};

bool
CountProgress(void *data, uint64_t, uint64_t)
{
   Progress *p = static_cast<Progress *>(data);
   p->calls++;
   // The count is raised before the comparison, so cancelAt = 4 refuses the fourth call. Returning
   // false is what asks the creation to stop.
   return p->calls != p->cancelAt;
}

TEST_F(FlatExtentTest, ZeroFillReportsProgressAndCancels)
{
   DiskLib_Options()->flatAllocWriteSize = 256;   /* 128 KiB chunks */
   std::string path = root_.path("filled-flat.pqdk");
   Progress p;
   DiskLibProgress progress = {2048, 0, 256, CountProgress, &p, false};
   FlatExtentCreateRecord r = {path.c_str(), true, nullptr, 2048, FLATEXTENT_ALLOC_ZERO, false,
                               1, 0};
   ASSERT_EQ(FlatExtent_Create(&r, nullptr, 0, &progress), DISKLIBERR_SUCCESS);
   // 2048 sectors in chunks of 256 take 8 writes, with one callback for each.
   EXPECT_EQ(p.calls, 8);
   EXPECT_EQ(TestSupport_ReadFile(path), std::string(2048 * 512, '\0'));

   /* An existing file grows from its end. */
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(1024, 'k')));
   // With createFile false the old contents must survive. sectors is the final size and not the
   // amount to add: 2 sectors of 'k' are there already, so asking for 4 appends only 1024 zero
   // bytes.
   r.createFile = false;
   r.sectors = 4;
   ASSERT_EQ(FlatExtent_Create(&r, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path), std::string(1024, 'k') + std::string(1024, '\0'));

   /* Cancelled half-way: kind 33 and the new file is gone. */
   std::string cancelled = root_.path("cancelled-flat.pqdk");
   Progress c;
   c.cancelAt = 4;
   DiskLibProgress cp = {2048, 0, 256, CountProgress, &c, false};
   FlatExtentCreateRecord rc = {cancelled.c_str(), true, nullptr, 2048, FLATEXTENT_ALLOC_ZERO,
                                false, 1, 0};
   EXPECT_EQ(FlatExtent_Create(&rc, nullptr, 0, &cp), DISKLIBERR_CANCELLED);
   struct stat st;
   // stat has to fail here: a cancelled creation must not leave a partly filled file behind.
   EXPECT_NE(stat(cancelled.c_str(), &st), 0);
}

TEST_F(FlatExtentTest, EncryptedZeroFillReadsBackAsZeros)
{
   DiskLibKey *entry = DiskLibTest_NewDataKey();
   ASSERT_NE(entry, nullptr);
   std::string path = root_.path("encrypted-flat.pqdk");
   FlatExtentCreateRecord r = {path.c_str(), true, nullptr, 16, FLATEXTENT_ALLOC_ZERO, false, 1,
                               0};
   // The 1000 passed here is passed again to DiskLibCrypt_Queue below, so that writing and reading
   // work from the same starting value.
   ASSERT_EQ(FlatExtent_Create(&r, entry, 1000, nullptr), DISKLIBERR_SUCCESS);
   std::string raw = TestSupport_ReadFile(path);
   ASSERT_EQ(raw.size(), 16u * 512);
   // The raw file has the plain length but must not be all zeros; otherwise the fill was skipped
   // or written without encryption.
   EXPECT_NE(raw, std::string(16 * 512, '\0'));
   AioMgrFile *file;
   ASSERT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, "Simple"),
             AIOMGR_SUCCESS);
   // Filled with 'x' so that a read which leaves the buffer untouched cannot pass as zeros.
   std::string back(8192, 'x');
   AioMgrIovec e = {back.data(), 8192};
   // No completion function is given, so the data is expected in the buffer on return and is
   // compared straight away.
   EXPECT_EQ(DiskLibCrypt_Queue(entry, file, &e, 1, false, 0, 8192, nullptr, nullptr, 1000),
             AIOMGR_SUCCESS);
   EXPECT_EQ(back, std::string(8192, '\0'));
   AioMgr_Close(file);
   DiskLibKey_Release(entry);
}

TEST_F(FlatExtentTest, DeviceExtentFileOneSectorLongerIsCut)
{
   std::string path = root_.path("device-flat.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(5 * 512, 'd')));
   // The extent is 4 sectors. A file of 5 is cut to 4, while one of 7 is refused, so only a small
   // excess is tolerated.
   FlatExtentCreateRecord r = {path.c_str(), false, nullptr, 4, FLATEXTENT_ALLOC_SPARSE, true,
                               FLATEXTENT_TYPE_DEVICE, 0};
   ASSERT_EQ(FlatExtent_Create(&r, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path).size(), 4u * 512);
   // The file is written anew because the successful call above has already shortened it.
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(7 * 512, 'd')));
   // Only the kind of the error is compared, since the full value may carry more detail from the
   // I/O layer.
   EXPECT_EQ(DiskLib_ErrorKind(FlatExtent_Create(&r, nullptr, 0, nullptr)), DISKLIBERR_AIOMGR);
   // A Windows drive path is accepted even though the test sets up no such device and asks for
   // createFile.
   FlatExtentCreateRecord dev = {"\\\\.\\PhysicalDrive3", true, nullptr, 4, 0, false, 1, 0};
   EXPECT_EQ(FlatExtent_Create(&dev, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
}

TEST(FlatExtentLine, NameAndOffset)
{
   struct Case {
      const char *path;
      const char *dir;
      uint32_t type;
      uint64_t offset;
      const char *line;
   };
   // The cases pin three rules. A file in the descriptor's directory is named without its path,
   // any other with it. A device extent has no offset, so its 63 is dropped. A name with a line
   // end is written unquoted with '|' and two hex digits for special characters, and then a space
   // must be escaped too (|20), or it would end the word.
   const Case cases[] = {
      {"/vms/a/disk-f001.pqdk", "/vms/a", 1, 0, "\"disk-f001.pqdk\" 0"},
      {"/vms/b/disk-f001.pqdk", "/vms/a", 1, 128, "\"/vms/b/disk-f001.pqdk\" 128"},
      {"/vms/a/disk-pt.pqdk", "/vms/a", FLATEXTENT_TYPE_DEVICE, 63, "\"disk-pt.pqdk\""},
      {"/vms/a/two\nlines.pqdk", "/vms/a", 1, 7, "two|0Alines.pqdk 7"},
      {"/vms/b\nc/x y.pqdk", "/vms/a", 1, 0, "/vms/b|0Ac/x|20y.pqdk 0"},
   };
   for (const Case &c : cases) {
      FlatExtentCreateRecord r = {c.path, false, nullptr, 1, 0, false, c.type, c.offset};
      /* A new extent's line: the fixed prefix, the extent's words, one line end. */
      std::string line = FlatExtent_GetCreateDescriptorLine(&r, c.dir);
      EXPECT_EQ(line, std::string("new flat extent: ") + c.line + "\n") << c.path;
      // FlatExtent_NewLineSpec must undo the wrapping and return just the extent's words.
      EXPECT_EQ(FlatExtent_NewLineSpec(line), c.line) << c.path;
   }
}

class FlatExtentNameTest : public DiskOpTest {};

// Splits at line ends and sorts, so two texts compare equal whatever the order of their lines.
// Repeated lines are kept, so a lost duplicate still shows. Text after the last line end is
// dropped: "a\nb\nc" gives only a and b.
std::vector<std::string>
SortedLines(const std::string &text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
   }
   std::sort(lines.begin(), lines.end());
   return lines;
}

/*
 * A data file whose name holds a line end (given to a disk by hand: the
 * creation refuses such names): the descriptor names it in one escaped
 * word, opens it, and rewriting the descriptor through the open extent
 * gives the same text byte for byte.
 */
TEST_F(FlatExtentNameTest, NameWithLineEndRoundTripsThroughTheDescriptor)
{
   struct Case {
      const char *dataName;
      const char *word;
   };
   // The second name contains the escape character itself: its "|7C" becomes "|7C7C", an escaped
   // bar followed by a plain "7C", so decoding cannot mistake it for an escape that was already
   // there.
   const Case cases[] = {
      {"two\nlines-flat.pqdk", "two|0Alines-flat.pqdk"},
      {"odd \"q\" |7C\r\nname-flat.pqdk", "odd|20|22q|22|20|7C7C|0D|0Aname-flat.pqdk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.word);
      DiskLibCreateParams p = Params("named.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT, 64);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::string text = TestSupport_ReadFile(p.path);
      const std::string quoted = "RW 64 FLAT \"named-flat.pqdk\" 0\n";
      size_t at = text.find(quoted);
      ASSERT_NE(at, std::string::npos) << text;
      // The descriptor's word and the data file's name have to change together before the disk is
      // opened, or the open would look for a file that is not there.
      text.replace(at, quoted.size(), std::string("RW 64 FLAT ") + c.word + " 0\n");
      ASSERT_TRUE(TestSupport_WriteFile(p.path, text));
      std::string data = root_.path(c.dataName);
      ASSERT_EQ(rename(root_.path("named-flat.pqdk").c_str(), data.c_str()), 0);

      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      // Handing back the information just read changes no value but makes the library write the
      // descriptor again.
      EXPECT_EQ(DiskLib_SetInfo(h, info), DISKLIBERR_SUCCESS);
      DiskLib_FreeInfo(info);
      /* The header and extent lines byte for byte; the database entries as a set. */
      std::string again = TestSupport_ReadFile(p.path);
      const std::string db = "# Disk database entries\n";
      ASSERT_NE(again.find(db), std::string::npos);
      EXPECT_EQ(again.substr(0, again.find(db)), text.substr(0, text.find(db)));
      EXPECT_EQ(SortedLines(again.substr(again.find(db))), SortedLines(text.substr(text.find(db))));

      std::vector<uint8_t> pattern = DiskLibTest_SectorPattern(0, 64, 0x5A);
      EXPECT_EQ(DiskLib_WriteSectors(h, 0, 64, pattern.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(ReadAll(p.path, 64) == pattern);
      // Reading the data file directly shows that the escaped word led the writes to the renamed
      // file, not to a new one under some other name.
      EXPECT_EQ(TestSupport_ReadFile(data), std::string(pattern.begin(), pattern.end()));
      EXPECT_NE(TestSupport_ReadFile(p.path).find(std::string(" ") + c.word + " 0\n"),
                std::string::npos);
      // Each round creates named.pqdk again, so both files are removed first.
      ASSERT_EQ(unlink(data.c_str()), 0);
      ASSERT_EQ(unlink(p.path), 0);
   }
}

TEST(Vhd, GeometryOfThePublishedRule)
{
   struct Case {
      uint64_t sectors;
      uint32_t c, h, s;
   };
   // 267382800 is 65535 * 16 * 255, the largest geometry, and one sector more gives the same
   // answer. 66059280 is 65535 * 16 * 63, where 255 sectors per track take over. Geometry rounds
   // down: 4161 * 16 * 63 is 4194288, 16 sectors short of the first case.
   const Case cases[] = {
      {4194304, 4161, 16, 63},
      {267382801, 65535, 16, 255},
      {267382800, 65535, 16, 255},
      {66059280, 16191, 16, 255},
      {20480, 301, 4, 17},
      {1024000, 1015, 16, 63},
   };
   for (const Case &c : cases) {
      uint32_t cyl, heads, spt;
      VHD_ComputeCHS(c.sectors, &cyl, &heads, &spt);
      EXPECT_EQ(cyl, c.c) << c.sectors;
      EXPECT_EQ(heads, c.h) << c.sectors;
      EXPECT_EQ(spt, c.s) << c.sectors;
   }
}

TEST(Vhd, DynamicHeaderFieldsToHostOrder)
{
   VhdDynHeader h;
   memset(&h, 0, sizeof h);
   // The header is filled byte by byte in its stored, big-endian order, so the test does not
   // depend on the host's order. The table offset occupies bytes 16 to 23, and 0x06 in byte 22
   // makes 0x600.
   uint8_t *b = reinterpret_cast<uint8_t *>(&h);
   memcpy(b, "cxsparse", 8);
   b[8 + 7] = 0xFF;              /* data offset: all ones */
   memset(b + 8, 0xFF, 8);
   b[16 + 6] = 0x06;             /* table offset 0x600 */
   b[24 + 1] = 0x01;             /* header version 0x00010000 */
   b[28 + 3] = 0x80;             /* max table entries 128 */
   b[32 + 1] = 0x20;             /* block size 2 MiB */
   b[576 + 0] = 'W';             /* locator 0: platform code "W2ku" */
   b[576 + 1] = '2';
   b[576 + 2] = 'k';
   b[576 + 3] = 'u';
   b[576 + 11] = 0x20;           /* data length 32 */
   b[576 + 16 + 6] = 0x12;       /* data offset 0x1200 */
   // VHD_Load64 reads the stored order, so it has to be checked before VHD_DynHeaderToHost
   // converts the header in place.
   EXPECT_EQ(VHD_Load64(h.tableOffset), 0x600u);
   VHD_DynHeaderToHost(&h);
   uint64_t v;
   // The 64-bit fields are copied out with memcpy, which needs no alignment and sees the bytes as
   // the host orders them.
   memcpy(&v, h.dataOffset, 8);
   EXPECT_EQ(v, ~0ull);
   memcpy(&v, h.tableOffset, 8);
   EXPECT_EQ(v, 0x600u);
   EXPECT_EQ(h.headerVersion, 0x00010000u);
   EXPECT_EQ(h.maxTableEntries, 128u);
   EXPECT_EQ(h.blockSize, 0x200000u);
   EXPECT_EQ(h.locators[0].platformCode, 0x57326B75u);
   EXPECT_EQ(h.locators[0].dataLength, 32u);
   memcpy(&v, h.locators[0].dataOffset, 8);
   EXPECT_EQ(v, 0x1200u);
   EXPECT_EQ(VHD_Swap32(0x11223344), 0x44332211u);
}

}  // namespace
