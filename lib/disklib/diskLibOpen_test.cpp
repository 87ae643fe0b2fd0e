/*
 * diskLibOpen_test.cpp --
 *
 *    Tests of open disks: a disk created with the library's own creation
 *    steps, opened by path, written at random offsets through both the
 *    waiting and the queued entries, closed, reopened and read back whole;
 *    the open-flag and handle checks; the trace levels; and the partition
 *    lists of disk images partitioned by sfdisk, compared with what
 *    "sfdisk --dump" reports.
 */
#include "disklib/diskLibOpen.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibPartition.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/flatExtent.h"
#include "disklib/partition.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Drives the open-disk calls end to end against real files in a temporary directory.
// CreateFlatDisk builds a data file and the descriptor naming it, Open turns the path into a
// handle, and the tests then write, close, reopen and compare with bytes they kept themselves.
// Checks of the stored form go past the library and look at the files. The library is initialised
// before a test and exited after it, so a test that calls DiskLib_Exit itself must initialise
// again. The partition reader's own test needs no library and works on an image in memory.
class DiskLibOpenTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   /* A new flat disk of the given size, made by the library's creation steps. */
   std::string CreateFlatDisk(const std::string &name, uint64_t sectors,
                              DiskLibKey *dataKey = nullptr,
                              const KeySafeUserRing *ring = nullptr)
   {
      // The data file's name is fixed as name + "-flat.pqdk"; the partition test rebuilds the same
      // name to hand the raw image to sfdisk, so both places must change together.
      std::string data = root_.path(name + "-flat.pqdk");
      std::string path = root_.path(name + ".pqdk");
      FlatExtentCreateRecord rec = {};
      rec.path = data.c_str();
      rec.createFile = true;
      rec.sectors = sectors;
      rec.allocMode = FLATEXTENT_ALLOC_SPARSE;
      rec.extentType = DISKEXTENT_FLAT;
      EXPECT_EQ(FlatExtent_Create(&rec, dataKey, 0, nullptr), DISKLIBERR_SUCCESS);
      // extent below keeps just a pointer into this string, as p does into path, so the string has
      // to live until DiskDescriptor_Create has returned.
      std::string line =
         FlatExtent_NewLineSpec(FlatExtent_GetCreateDescriptorLine(&rec, root_.path().c_str()));
      DiskDescriptorNewExtent extent = {DISKDESC_ACCESS_READ_WRITE, sectors,
                                        DISKDESC_EXTENT_FLAT, line.c_str()};
      DiskDescriptorCreateParams p = {};
      p.descriptorPath = path.c_str();
      p.createType = DISKLIB_KIND_MONOLITHIC_FLAT;
      p.contentId = 0x12345678;
      // All bits set marks a disk without a parent, so the new disk can stand alone or be the
      // bottom of a chain.
      p.parentContentId = 0xFFFFFFFF;
      p.encodingName = "UTF-8";
      p.extentCount = 1;
      p.extents = &extent;
      // The ring says who may unlock dataKey later. Without a ring a null keys argument is passed
      // and the descriptor is written unencrypted.
      DiskDescriptorKeys keys = {nullptr, ring};
      EXPECT_EQ(DiskDescriptor_Create(&p, dataKey, nullptr, nullptr, ring != nullptr ? &keys : nullptr,
                                      false),
                DISKLIBERR_SUCCESS);
      return path;
   }

   // Passes no key ring, so it suits unencrypted disks. A failed open is recorded here but does
   // not end the test; callers check the result for null before they use it.
   DiskLibHandle *Open(const std::string &path, uint32_t flags)
   {
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(err);
      return h;
   }

   void WriteReopenReadBack(const std::string &name);

   // Being a member, it is destroyed after TearDown has run, so the library has closed the disks
   // by the time the directory object goes away.
   TempRoot root_;
};

}  // namespace

/*
 * The process's first open installs the back ends that are not in the
 * table from the start (flat and reader images) without saying that one
 * was missing.
 */
TEST_F(DiskLibOpenTest, TheFirstOpenInstallsTheBackEndsWithoutAWordAboutThem)
{
   // Capturing starts before the disk is created, so a message from creation counts as well as one
   // from the open. Back ends stay installed once an open has run, so the test meets the
   // installing open just when no earlier test in the process has opened a disk.
   LogCapture log;
   std::string path = CreateFlatDisk("first", 16);
   DiskLibHandle *h = Open(path, 0);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(log.Has("no back end")) << log.Text();
   EXPECT_TRUE(DiskLib_HasDiskTypeDesc(DISKEXTENT_FLAT));
   EXPECT_TRUE(DiskLib_HasDiskTypeDesc(DISKEXTENT_READER));
}

TEST_F(DiskLibOpenTest, CreatedDiskWrittenBothWaysReopenedAndReadBackWhole)
{
   /* Without a block cache, and with one (small, so pages come and go) that reads ahead. */
   for (int cached = 0; cached < 2; cached++) {
      SCOPED_TRACE(cached ? "cached" : "uncached");
      DiskCacheParams &cache = DiskLib_Options()->dataCache;
      cache.pageSize = 16;
      cache.maxSize = cached ? 1024 : 0;
      cache.minReadAheadSize = 16;
      cache.maxReadAheadSize = 128;
      WriteReopenReadBack(cached ? "cached" : "plain");
      // The options belong to no handle, so the size goes back to 0 by hand; otherwise disks
      // opened later would find the cache settings of this test.
      cache.maxSize = 0;
   }
}

void
DiskLibOpenTest::WriteReopenReadBack(const std::string &name)
{
   constexpr uint64_t CAP = 8192;
   std::string path = CreateFlatDisk(name, CAP);
   DiskLibHandle *h = Open(path, 0);
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(DiskLib_IsOpenHandle(h));

   // The model of the disk: it starts as zeros, like the fresh sparse file, and takes the same
   // writes as the disk. Sectors that no write touches must therefore read back as zeros.
   std::vector<uint8_t> ref(CAP * 512, 0);
   // The fixed seed gives the same offsets, lengths and data in both the cached and the uncached
   // run, and in a rerun after a failure.
   std::mt19937 rng(42);
   std::vector<std::vector<uint8_t>> buffers;   /* queued writes' buffers live until the end */
   int queuedDone = 0;
   DiskLibError queuedResult = DISKLIBERR_SUCCESS;
   struct Q {
      int *done;
      DiskLibError *result;
   } q = {&queuedDone, &queuedResult};
   // Captures nothing, so that it converts to the plain function pointer DiskLibIOFn; its state
   // arrives through the data pointer q instead. A failure overwrites the result and a later
   // success leaves it, so one bad write is still visible at the end.
   auto fn = [](void *d, DiskLibError r) {
      Q *q = static_cast<Q *>(d);
      ++*q->done;
      if (!DiskLib_IsSuccess(r)) {
         *q->result = r;
      }
   };
   int queued = 0;
   for (int i = 0; i < 200; i++) {
      uint64_t count = 1 + rng() % 64;
      // The + 1 lets a request end exactly at the last sector: with count 64 the start runs from 0
      // to 8128, and 8128 + 64 = 8192. A larger start would be out of range.
      uint64_t start = rng() % (CAP - count + 1);
      std::vector<uint8_t> data(count * 512);
      for (uint8_t &b : data) {
         b = (uint8_t)rng();
      }
      // The model is updated in the order the writes are issued. Random ranges overlap, so the
      // final comparison also demands that of two overlapping writes the later one wins, even when
      // one is queued and the other waits.
      memcpy(ref.data() + start * 512, data.data(), data.size());
      if (i % 2 == 0) {
         EXPECT_EQ(DiskLib_WriteSectors(h, start, count, data.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
      } else {
         // Moving keeps the heap block, and when the outer vector grows it moves its elements too,
         // so the pointers given to earlier queued writes stay valid. Copying the inner vectors on
         // growth would free buffers still in use.
         buffers.push_back(std::move(data));
         EXPECT_EQ(DiskLib_WriteSectors(h, start, count, buffers.back().data(), fn, &q),
                   DISKLIBERR_PENDING);
         queued++;
      }
   }
   // The counts below may be read only after this: until the sync returns, queued writes can still
   // be running and their completions outstanding.
   EXPECT_EQ(DiskLib_Sync(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(queuedDone, queued);
   EXPECT_EQ(queuedResult, DISKLIBERR_SUCCESS);
   uint32_t completed, fragmented, spanning;
   DiskLib_GetCounters(h, &completed, &fragmented, &spanning);
   // Waiting and queued writes count alike, 100 of each.
   EXPECT_EQ(completed, 200u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_FAILED);   /* a second close */

   // Closing and reopening makes the data come from the files and not from state of the first
   // handle.
   h = Open(path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> back(CAP * 512);
   // One request for the whole disk, 8192 sectors or 4 MiB, which spans the places where the small
   // random writes met.
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, CAP, back.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, ref);
   /* The same read, queued, in two halves. */
   std::vector<uint8_t> queuedBack(CAP * 512);
   // Both records and queuedBack must outlive the sync below, since the completions and the data
   // arrive through them. The second half starts at byte 4096 * 512 of the buffer.
   DiskLibTestDone a, b;
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, CAP / 2, queuedBack.data(), DiskLibTest_RecordDone, &a),
             DISKLIBERR_PENDING);
   EXPECT_EQ(DiskLib_ReadSectors(h, CAP / 2, CAP / 2, queuedBack.data() + CAP / 2 * 512,
                                 DiskLibTest_RecordDone, &b),
             DISKLIBERR_PENDING);
   EXPECT_EQ(DiskLib_Sync(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(a.calls + b.calls, 2);
   EXPECT_EQ(a.result | b.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(queuedBack, ref);
   // The handle was opened read-only, so the refusal comes from the open flags; the file itself is
   // writable.
   EXPECT_EQ(DiskLib_WriteSectors(h, 0, 1, back.data(), nullptr, nullptr), DISKLIBERR_READ_ONLY);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* The descriptors of this process open on path. */
static int
OpensOf(const std::string &path)
{
   // Tries descriptor numbers 0 to 4095 and compares device and inode, so an open through another
   // spelling of the path counts too. fstat fails on unused numbers, which are skipped. Gives -1
   // when the file cannot be found, so a missing file is not mistaken for one with no opens.
   int n = 0;
   struct stat want;
   if (stat(path.c_str(), &want) != 0) {
      return -1;
   }
   for (int fd = 0; fd < 4096; fd++) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
         n++;
      }
   }
   return n;
}

/*
 * Extents that name one file, out of order and between the extents of
 * another, open that file once for all of them; each extent still reads
 * and writes its own sectors of it, and the file is closed with the disk.
 */
TEST_F(DiskLibOpenTest, ExtentsOfOneFileShareOneOpenAndKeepTheirOwnSectors)
{
   const std::string shared = root_.path("shared.bin"), other = root_.path("other.bin");
   // Eight sectors, of which the extents below use seven; the remaining one shows whether a write
   // strays outside its extent.
   ASSERT_TRUE(TestSupport_WriteFile(shared, std::string(8 * 512, '\0')));
   ASSERT_TRUE(TestSupport_WriteFile(other, std::string(2 * 512, '\0')));
   const std::string path = root_.path("mixed.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(
      path, "# Disk descriptor\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
            "createType=\"monolithicFlat\"\n\n# Extents\n"
            "RW 2 FLAT \"shared.bin\" 6\nRW 1 FLAT \"other.bin\" 0\nRW 3 FLAT \"shared.bin\" 0\n"
            "RW 1 FLAT \"other.bin\" 1\nRW 2 FLAT \"shared.bin\" 3\n"));
   DiskLibHandle *h = Open(path, DISKLIB_FLAG_BUFFERED);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(OpensOf(shared), 1);
   /* Disk sector i holds the byte 'a' + i. */
   std::string bytes;
   // A different letter per sector makes a sector that lands in the wrong place visible in the
   // file comparison, and not just in the round trip, which would hide a mapping that is wrong the
   // same way for reads and writes.
   for (int i = 0; i < 9; i++) {
      bytes += std::string(512, (char)('a' + i));
   }
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, 9, (uint8_t *)bytes.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   std::string back(9 * 512, '\0');
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 9, (uint8_t *)back.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, bytes);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(OpensOf(shared), 0);
   /* File sectors: 0-2 disk 3-5, 3-4 disk 7-8, 5 untouched, 6-7 disk 0-1. */
   auto run = [](const char *s) {
      std::string out;
      for (const char *c = s; *c != '\0'; c++) {
         out += std::string(512, *c == '-' ? '\0' : *c);
      }
      return out;
   };
   EXPECT_EQ(TestSupport_ReadFile(shared), run("defhi-ab"));
   EXPECT_EQ(TestSupport_ReadFile(other), run("cg"));
}

TEST_F(DiskLibOpenTest, FlagsHandlesAndEmptyRequests)
{
   std::string path = CreateFlatDisk("disk", 128);
   DiskLibHandle *h = nullptr;
   // 0x81 is copy-on-read with info-only and 0x84 is copy-on-read with read-only, two combinations
   // that are refused; 0x1000000 is the first value beyond the accepted range.
   for (uint32_t flags : {0x81u, 0x84u, 0x1000000u}) {
      EXPECT_EQ(DiskLib_Open(path.c_str(), flags, nullptr, &h), DISKLIBERR_FAILED) << flags;
   }
   EXPECT_EQ(DiskLib_Open(nullptr, 0, nullptr, &h), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_ErrorKind(DiskLib_Open(root_.path("none.pqdk").c_str(), 0, nullptr, &h)),
             DISKLIBERR_NOT_FOUND);
   // None of the failed opens above may have stored a handle.
   EXPECT_EQ(h, nullptr);

   h = Open(path, 0);
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> buf(512);
   DiskLibTestDone d;
   // A request for no sectors still delivers its result through the completion function. There is
   // no sync before the check of d.calls, so the function must have run before the call returned,
   // exactly once.
   EXPECT_EQ(DiskLib_ReadSectors(h, 5, 0, buf.data(), DiskLibTest_RecordDone, &d),
             DISKLIBERR_PENDING);
   EXPECT_EQ(d.calls, 1);
   EXPECT_EQ(d.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_ReadSectors(h, 5, 0, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_ReadSectors(h, 5, 1, nullptr, nullptr, nullptr), DISKLIBERR_FAILED);
   // The disk has sectors 0 to 127, so 128 is the first one past the end.
   EXPECT_EQ(DiskLib_ReadSectors(h, 128, 1, buf.data(), nullptr, nullptr),
             DISKLIBERR_OUT_OF_RANGE);
   // Modes run from 0 to 3, so 4 is the first refused value and 3 the last accepted one.
   EXPECT_EQ(DiskLib_Ioctl(h, 4), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_Ioctl(h, 3), DISKLIBERR_SUCCESS);
   // The strings and the array are separate allocations that belong to the caller, so they are
   // freed one by one before the array.
   char **keys = DiskLib_GetMetadataKeys(h);
   ASSERT_NE(keys, nullptr);
   for (char **k = keys; *k != nullptr; k++) {
      free(*k);
   }
   free(keys);
   /* A disk left open is closed by the library's last exit. */
   DiskLib_Exit();
   // From here on h points to a disk that is gone. The calls below can take it because a handle is
   // looked up in the list of open disks before it is used.
   EXPECT_FALSE(DiskLib_IsOpenHandle(h));
   ASSERT_TRUE(DiskLib_Init());
   // The same stale handle gives two different errors: a plain failure while the library is
   // initialised and the list is empty, and NOINIT once it has been exited.
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_FAILED);
   DiskLib_Exit();
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_NOINIT);
   // Gives TearDown's DiskLib_Exit an initialisation to match.
   ASSERT_TRUE(DiskLib_Init());
}

TEST_F(DiskLibOpenTest, AttachJoinsTheBaseUnderTheChild)
{
   std::string base = CreateFlatDisk("base", 256);
   DiskLibHandle *b = Open(base, 0);
   ASSERT_NE(b, nullptr);
   std::vector<uint8_t> data(512, 0x5A);
   EXPECT_EQ(DiskLib_WriteSectors(b, 10, 1, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(b), DISKLIBERR_SUCCESS);
   /* A child whose whole range is a zero extent but for one flat sector. */
   std::string childData = root_.path("child-flat.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(childData, std::string(256 * 512, 'c')));
   b = Open(base, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(b, nullptr);
   // Read from the reopened base, after the write, instead of assuming the 0x12345678 it was
   // created with: the child has to name the id the base has now, or the two would not fit
   // together.
   uint32_t baseId = DiskLib_ChainOf(b)->head->link->descriptor->contentId;
   char head[160];
   snprintf(head, sizeof head,
            "version=1\ncontentId=00000042\nparentContentId=%08x\ncreateType=\"monolithicFlat\"\n",
            baseId);
   std::string child = root_.path("child.pqdk");
   // Two extents over one file, 255 sectors from its start and then one at offset 255, add up to
   // the 256 sectors of the base.
   ASSERT_TRUE(TestSupport_WriteFile(child, std::string(head) + "RW 255 FLAT \"child-flat.pqdk\" 0\n"
                                                                 "RW 1 FLAT \"child-flat.pqdk\" 255\n"));
   DiskLibHandle *c = Open(child, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(c, nullptr);
   // A handle cannot be hung under itself; the refusal must leave c open, since it is used again
   // right after.
   EXPECT_EQ(DiskLib_Attach(c, c), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_Attach(b, c), DISKLIBERR_SUCCESS);
   // On success the base's links have moved into the child's chain, so b must not be used or
   // closed any more; closing c ends both.
   EXPECT_FALSE(DiskLib_IsOpenHandle(b));
   EXPECT_TRUE(DiskLib_IsOpenHandle(c));
   EXPECT_EQ(DiskChain_LinkCount(DiskLib_ChainOf(c)), 2u);
   EXPECT_TRUE(DiskLib_ChainOf(c)->complete);
   EXPECT_EQ(DiskLib_Close(c), DISKLIBERR_SUCCESS);
}

TEST_F(DiskLibOpenTest, TraceLevelsAndEncryptedDisksNeverShowData)
{
   std::string path = CreateFlatDisk("disk", 64);
   DiskLibHandle *h = Open(path, 0);
   ASSERT_NE(h, nullptr);
   std::vector<uint8_t> data(512, 'Q');
   // Set after the open, so it shows that the level also acts on a disk that is already open.
   DiskLib_Options()->traceLevel = 5;
   LogCapture log;
   EXPECT_EQ(DiskLib_WriteSectors(h, 3, 1, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string text = log.Text();
   size_t lines = 0;
   // One line of the dump: sixteen bytes in hex (0x51 is 'Q') and then as text. A sector of 512
   // bytes makes 512 / 16 = 32 such lines, which is the count expected below.
   const std::string dumpLine = "51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 51 QQQQQQQQQQQQQQQQ";
   for (size_t at = text.find(dumpLine); at != std::string::npos;
        at = text.find(dumpLine, at + 1)) {
      lines++;
   }
   EXPECT_EQ(lines, 32u);
   /* A disk with a data key: only the request's shape is traced, never its data. */
   DiskLibKey *key = DiskLibTest_NewDataKey();
   DiskLink *top = DiskLib_ChainOf(h)->head->link;
   // Planting a key in the top link makes the chain count as encrypted without creating an
   // encrypted disk.
   top->keys = key;
   // A fresh capture, since the first one already holds the dumped Q's and would make the searches
   // below meaningless.
   LogCapture secret;
   EXPECT_EQ(DiskLib_WriteSectors(h, 4, 1, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_NE(secret.Text().find("write 1 sectors at 4"), std::string::npos);
   EXPECT_EQ(secret.Text().find("QQQQ"), std::string::npos);
   // Even a checksum must stay out of the trace, because it would reveal something about the
   // contents.
   EXPECT_EQ(secret.Text().find("checksum"), std::string::npos);
   // Taken out again before the key is released and the disk closed, so the chain is not left with
   // a pointer to a key this test has given up.
   top->keys = nullptr;
   DiskLibKey_Release(key);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   DiskLib_Options()->traceLevel = 0;
}

/* ---- Partition tables made by sfdisk ---- */

namespace {

bool
HaveSfdisk(void)
{
   return access("/usr/sbin/sfdisk", X_OK) == 0 || access("/sbin/sfdisk", X_OK) == 0;
}

/* Runs sfdisk on image: with a script it partitions the image, else it dumps the table. */
std::string
RunSfdisk(const std::string &image, const std::string &script)
{
   // The two directories HaveSfdisk looks in go in front of the path, because an ordinary user's
   // PATH often lacks them.
   std::string cmd = "PATH=/usr/sbin:/sbin:$PATH sfdisk ";
   if (!script.empty()) {
      // The pipe opened below carries output only, so the script reaches sfdisk through a file as
      // its standard input. Output is discarded in this mode and the function returns an empty
      // string.
      std::string file = image + ".script";
      EXPECT_TRUE(TestSupport_WriteFile(file, script));
      cmd += "--no-reread --no-tell-kernel '" + image + "' < '" + file + "' >/dev/null 2>&1";
   } else {
      cmd += "--dump '" + image + "' 2>/dev/null";
   }
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[512];
   while (fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
   }
   // pclose gives a wait status and not an exit code. The loop above has read to the end of the
   // output first, so sfdisk is not cut off while writing.
   int status = pclose(p);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
   return out;
}

// Start and size are in sectors; type is the one-byte MBR type, which the dump prints in hex.
struct DumpEntry {
   uint64_t start, size;
   unsigned type;
};

/* The partitions of "sfdisk --dump", less the extended containers. */
std::vector<DumpEntry>
ParseDump(const std::string &dump)
{
   std::vector<DumpEntry> out;
   std::istringstream in(dump);
   std::string line;
   while (std::getline(in, line)) {
      // A line such as "start= 2048, size= 4096, type=83" gives {2048, 4096, 0x83}: the number
      // parsers skip leading blanks and stop at the comma. Header lines lack these fields and are
      // passed over.
      size_t s = line.find("start=");
      size_t z = line.find("size=");
      size_t t = line.find("type=");
      if (s == std::string::npos || z == std::string::npos || t == std::string::npos) {
         continue;
      }
      DumpEntry e = {std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5)),
                     (unsigned)std::stoul(line.substr(t + 5), nullptr, 16)};
      // The extended types are dropped because the list under test reports containers apart from
      // its entries.
      if (e.type != 0x05 && e.type != 0x0f && e.type != 0x85) {
         out.push_back(e);
      }
   }
   return out;
}

}  // namespace

TEST_F(DiskLibOpenTest, PartitionListsMatchSfdisk)
{
   if (!HaveSfdisk()) {
      GTEST_SKIP() << "sfdisk (Debian's fdisk package) is not installed";
   }
   constexpr uint64_t CAP = 65536;   /* 32 MiB */
   // containers counts the disk itself as well, which is why the cases without an extended
   // partition expect 1 and the first, with one, expects 2. In that first case slot 4 is the
   // extended partition from sector 16384, and the last two lines fall inside it as logical
   // partitions.
   struct Case {
      const char *name;
      const char *script;
      uint32_t containers;
      bool gpt;
   } cases[] = {
      {"mbr", "label: dos\nstart=2048, size=4096, type=83, bootable\nstart=6144, size=2048, "
              "type=82\nstart=8192, size=8192, type=7\nstart=16384, type=5\n"
              "start=18432, size=4096, type=83\nstart=24576, size=10240, type=8e\n",
       2, false},
      {"primaries", "label: dos\nstart=63, size=1000, type=c\nstart=4096, size=20000, type=83\n",
       1, false},
      {"gpt", "label: gpt\nstart=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n",
       1, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = CreateFlatDisk(c.name, CAP);
      std::string image = root_.path(std::string(c.name) + "-flat.pqdk");
      // Gives the image its full length of 65536 * 512 bytes before sfdisk runs, as sfdisk takes
      // the size of the disk from the length of the file.
      ASSERT_EQ(truncate(image.c_str(), (off_t)(CAP * 512)), 0);
      RunSfdisk(image, c.script);
      std::vector<DumpEntry> expected;
      if (c.gpt) {
         // The reader looks at the MBR, where a GPT disk shows a single entry of type 0xEE from
         // sector 1 to the end, 65535 sectors here. The dump would list the GPT partitions, so the
         // expectation is written by hand.
         expected.push_back({1, CAP - 1, 0xEE});   /* the protective entry only */
      } else {
         expected = ParseDump(RunSfdisk(image, ""));
      }
      // If parsing found nothing, an empty list from the library would match it and the case would
      // prove nothing.
      ASSERT_FALSE(expected.empty());

      DiskLibHandle *h = Open(path, DISKLIB_FLAG_READ_ONLY);
      ASSERT_NE(h, nullptr);
      PartitionList *list = nullptr;
      ASSERT_EQ(PartitionList_FromDisk(h, &list), DISKLIBERR_SUCCESS);
      // Must stop the test on a mismatch, because the loop uses the same index for both lists.
      ASSERT_EQ(list->count, expected.size());
      for (uint32_t i = 0; i < list->count; i++) {
         EXPECT_EQ(list->entries[i].start, expected[i].start) << i;
         EXPECT_EQ(list->entries[i].length, expected[i].size) << i;
         EXPECT_EQ(list->entries[i].record->type, expected[i].type) << i;
      }
      EXPECT_EQ(list->containerCount, c.containers);
      if (std::string(c.name) == "mbr") {
         // Index 0 is taken by the disk itself, so the extended partition is at index 1.
         EXPECT_EQ(list->containers[1], 16384u);
         /* Primary entries keep their slot numbers, logical ones count from 5. */
         std::vector<uint32_t> numbers;
         // The table also keeps the record of the extended partition: six records here against the
         // five entries compared above.
         for (uint32_t i = 0; i < list->table->count; i++) {
            numbers.push_back(list->table->records[i].number);
         }
         EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
         // The MBR and one table sector for each of the two logical partitions.
         EXPECT_EQ(list->table->blockCount, 3u);
         EXPECT_STREQ(list->entries[0].typeName, "Linux");
         EXPECT_EQ(list->entries[0].record->bootFlag, 0x80);
      }
      PartitionList_Free(list);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

namespace {

/* A disk image in memory for the reader. */
bool
ReadImage(void *data, uint64_t sector, uint32_t count, void *buffer)
{
   std::vector<uint8_t> *image = static_cast<std::vector<uint8_t> *>(data);
   // The sector numbers come from the tables under test, so a bad link may point past the image;
   // the read then fails instead of running beyond the vector.
   if ((sector + count) * 512 > image->size()) {
      return false;
   }
   memcpy(buffer, image->data() + sector * 512, (size_t)count * 512);
   return true;
}

void
PutEntry(std::vector<uint8_t> *image, uint64_t sector, int i, uint8_t type, uint32_t start,
         uint32_t count)
{
   // An MBR-style table holds four 16-byte entries from byte 446, so i is 0 to 3; entry 1 is at
   // 462. Start and count are copied in the machine's byte order, which equals the on-disk one on
   // a little-endian machine.
   uint8_t *e = image->data() + sector * 512 + 446 + 16 * i;
   e[4] = type;
   memcpy(e + 8, &start, 4);
   memcpy(e + 12, &count, 4);
   // Sets the signature on each call, so a sector touched here counts as a table even if the entry
   // written is empty.
   image->data()[sector * 512 + 510] = 0x55;
   image->data()[sector * 512 + 511] = 0xAA;
}

}  // namespace

TEST(PartitionReader, DamagedTablesAreRefused)
{
   /* A logical chain whose last record links back to the first: refused, not walked for ever. */
   std::vector<uint8_t> image(4096 * 512, 0);
   // The extended partition starts at 100. A logical partition counts from its own record, so the
   // first is at 100 + 63 = 163; a link counts from the start of the extended partition, so 300
   // leads to sector 400 and 0 leads back to 100.
   PutEntry(&image, 0, 0, 0x05, 100, 3000);
   PutEntry(&image, 100, 0, 0x83, 63, 100);
   PutEntry(&image, 100, 1, 0x05, 300, 400);
   PutEntry(&image, 400, 0, 0x83, 63, 100);
   PutEntry(&image, 400, 1, 0x05, 0, 400);   /* back to the first record */
   EXPECT_EQ(Partition_ReadTable(ReadImage, &image), nullptr);

   /* The same chain ended properly: two logical partitions. */
   PutEntry(&image, 400, 1, 0, 0, 0);
   PartitionTable *t = Partition_ReadTable(ReadImage, &image);
   ASSERT_NE(t, nullptr);
   // The extended partition itself and two logical ones, at 100 + 63 and 400 + 63.
   ASSERT_EQ(t->count, 3u);
   EXPECT_EQ(t->records[1].start, 163u);
   EXPECT_EQ(t->records[2].start, 463u);
   EXPECT_TRUE(Partition_MarkDeleted(t, &t->records[2]));
   // Blocks are kept in the order they were read: 0 is the MBR, 1 the record at 100, 2 the one at
   // 400. The mark goes into the type byte (offset 4) of that block's first entry, in the table's
   // own copy and not in the image.
   EXPECT_EQ(t->blocks[2 * PARTITION_TABLE_BLOCK_BYTES + 446 + 4], PARTITION_TYPE_DELETED);
   Partition_Free(t);

   /* A disk label with a wrong second magic gives only its own record. */
   std::vector<uint8_t> bsd(4096 * 512, 0);
   // The partition starts at sector 64 and its label lies one sector in, at 65. Just the first of
   // the label's two magics is set at this point.
   PutEntry(&bsd, 0, 0, 0xA5, 64, 2000);
   uint32_t magic = PARTITION_LABEL_MAGIC;
   memcpy(bsd.data() + 65 * 512, &magic, 4);
   t = Partition_ReadTable(ReadImage, &bsd);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->count, 1u);
   Partition_Free(t);
   memcpy(bsd.data() + 65 * 512 + 132, &magic, 4);
   // Two slots are announced but just the first is filled. The empty one yields no record, so the
   // total is 2: the partition and one from its label.
   uint16_t parts = 2;
   memcpy(bsd.data() + 65 * 512 + 138, &parts, 2);
   // Size comes first in a label's slot and offset second, the reverse of an MBR entry: 500
   // sectors from 64.
   uint32_t p0[2] = {500, 64};
   memcpy(bsd.data() + 65 * 512 + 148, p0, 8);
   t = Partition_ReadTable(ReadImage, &bsd);
   ASSERT_NE(t, nullptr);
   ASSERT_EQ(t->count, 2u);
   // The label's record starts at 64 like the partition that holds it, so the test does not depend
   // on which of the two comes first.
   EXPECT_TRUE(t->records[1].fromLabel || t->records[0].fromLabel);
   // A record from a label has no entry in an MBR-style table that could be marked, so the call
   // must refuse it.
   EXPECT_FALSE(Partition_MarkDeleted(t, t->records[0].fromLabel ? &t->records[0] : &t->records[1]));
   Partition_Free(t);

   /* No signature: no table. */
   std::vector<uint8_t> blank(4096 * 512, 0);
   EXPECT_EQ(Partition_ReadTable(ReadImage, &blank), nullptr);
}

namespace {

/* A ring holding one new AES-128 key (NULL key: an empty ring). */
KeySafeUserRing *
NewRing(bool withKey)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   if (withKey) {
      const CryptoCipher *c;
      CryptoKey *key = nullptr;
      EXPECT_EQ(CryptoCipher_FromString("AES-128", &c), 0);
      EXPECT_EQ(CryptoKey_Generate(c, &key), 0);
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      // Drops this function's reference; the ring goes on being used afterwards, so it must hold
      // the key on its own account.
      CryptoKey_Release(key);
   }
   return ring;
}

}  // namespace

TEST_F(DiskLibOpenTest, RekeyAndDescriptorEncryptionKeepTheData)
{
   KeySafeUserRing *first = NewRing(true), *second = NewRing(true), *empty = NewRing(false);
   DiskLibKey *key = DiskLibTest_NewDataKey();
   std::string path = CreateFlatDisk("enc", 256, key, first);
   // The test needs the data key no longer: from here on it is recovered from the descriptor
   // through a ring.
   DiskLibKey_Release(key);
   std::vector<uint8_t> pattern(512 * 3);
   for (size_t i = 0; i < pattern.size(); i++) {
      pattern[i] = (uint8_t)(i * 7 + 1);
   }
   // Opens the disk afresh, so it is called when h has been closed and sees what was stored. A
   // refused open and wrong data both give false.
   auto readBack = [&](const KeySafeUserRing *ring) {
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, ring, &h);
      if (!DiskLib_IsSuccess(err)) {
         return false;
      }
      std::vector<uint8_t> got(pattern.size());
      EXPECT_EQ(DiskLib_ReadSectors(h, 10, 3, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return got == pattern;
   };

   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, first, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_WriteSectors(h, 10, 3, pattern.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // A missing ring and an empty one are refused alike, and the disk must stay usable, since the
   // rekey that follows works on the same handle.
   EXPECT_EQ(DiskLib_Rekey(h, nullptr), DISKLIBERR_NO_KEY_CACHE);
   EXPECT_EQ(DiskLib_Rekey(h, empty), DISKLIBERR_NO_KEY_CACHE);
   /* The data key now opens only under the second ring. */
   ASSERT_EQ(DiskLib_Rekey(h, second), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // Rekeying replaces the lock instead of adding one, so the first ring is shut out. The sectors
   // written before it still read back, because the data key inside the lock stays the same.
   EXPECT_FALSE(readBack(first));
   EXPECT_TRUE(readBack(second));

   /* Sealed in a container for the second ring, then plain text again. */
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, second, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_ReencryptDescriptor(h, second), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // The key name createType stands in a plain descriptor, so its absence from the raw file shows
   // that the text is sealed.
   EXPECT_EQ(TestSupport_ReadFile(path).find("createType"), std::string::npos);
   EXPECT_FALSE(readBack(nullptr));
   EXPECT_TRUE(readBack(second));
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, second, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_ReencryptDescriptor(h, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_NE(TestSupport_ReadFile(path).find("createType"), std::string::npos);
   // The descriptor is readable again, but the sectors are still encrypted and their data key is
   // still locked, so the ring is needed as before.
   EXPECT_TRUE(readBack(second));

   /* Refusals: a read-only open, a disk without encryption, a closed handle. */
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, second, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Rekey(h, first), DISKLIBERR_READ_ONLY);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // h was closed just above, so this is refused as an unknown handle, a different error from the
   // read-only one.
   EXPECT_EQ(DiskLib_Rekey(h, first), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_ReencryptDescriptor(h, first), DISKLIBERR_FAILED);
   h = Open(CreateFlatDisk("plain", 64), 0);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_Rekey(h, first), DISKLIBERR_NOT_ENCRYPTED);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   KeySafeUserRing_Destroy(first);
   KeySafeUserRing_Destroy(second);
   KeySafeUserRing_Destroy(empty);
}

/*
 * A descriptor embedded in a sparse extent is sealed in its own area and
 * opens again under the ring, then plain text again; an area too small
 * for the sealed form refuses it and leaves the disk as it was.
 */
TEST_F(DiskLibOpenTest, EmbeddedDescriptorsAreSealedInTheirArea)
{
   KeySafeUserRing *ring = NewRing(true);
   std::vector<uint8_t> pattern(512 * 4);
   for (size_t i = 0; i < pattern.size(); i++) {
      pattern[i] = (uint8_t)(i * 5 + 3);
   }
   auto readBack = [&](const std::string &path, const KeySafeUserRing *keys) {
      DiskLibHandle *h = nullptr;
      if (!DiskLib_IsSuccess(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, keys, &h))) {
         return false;
      }
      std::vector<uint8_t> got(pattern.size());
      EXPECT_EQ(DiskLib_ReadSectors(h, 128, 4, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return got == pattern;
   };
   // Returns a closed disk that already holds the pattern, so the later steps show that sealing
   // leaves existing data alone.
   auto create = [&](const std::string &name, uint32_t kind) {
      std::string path = root_.path(name);
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = kind;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = path.c_str();
      p.capacity = 2048;
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLibHandle *h = Open(path, 0);
      // EXPECT and an if stand in for ASSERT, which returns without a value and so cannot be used
      // in a function that returns a string.
      EXPECT_NE(h, nullptr);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_WriteSectors(h, 128, 4, pattern.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return path;
   };

   for (uint32_t kind : {DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_KIND_STREAM_OPTIMIZED}) {
      SCOPED_TRACE(kind);
      std::string path = create("embedded" + std::to_string(kind) + ".pqdk", kind);
      // The sealed text has to fit the area set aside for the descriptor, so the file must keep
      // this size both when it is sealed and when it is opened up again.
      uint64_t size = TestSupport_ReadFile(path).size();
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_ReencryptDescriptor(h, ring), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      std::string bytes = TestSupport_ReadFile(path);
      EXPECT_EQ(bytes.size(), size);
      EXPECT_EQ(bytes.find("createType"), std::string::npos);
      EXPECT_FALSE(readBack(path, nullptr));
      EXPECT_TRUE(readBack(path, ring));

      /* Opened under the ring and written again, it stays sealed. */
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, ring, &h), DISKLIBERR_SUCCESS);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      // Shows that the open went through the sealed form, so the next call really has something to
      // turn back into plain text.
      EXPECT_TRUE(info->descriptorEncrypted);
      DiskLib_FreeInfo(info);
      ASSERT_EQ(DiskLib_ReencryptDescriptor(h, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      bytes = TestSupport_ReadFile(path);
      EXPECT_EQ(bytes.size(), size);
      EXPECT_NE(bytes.find("createType"), std::string::npos);
      EXPECT_TRUE(readBack(path, nullptr));
   }

   /* An area of one sector holds the text but not the sealed form. */
   int64_t savedArea = DiskLib_Options()->defaultEmbeddedDescSize;
   DiskLib_Options()->defaultEmbeddedDescSize = 1;
   std::string small = create("small.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   // Restored as soon as the disk is made, so the small area applies to this one disk and a failed
   // assertion further down cannot leave it set.
   DiskLib_Options()->defaultEmbeddedDescSize = savedArea;
   // The whole file is kept, so that even a partly written descriptor or a changed header would
   // show after the refusal.
   std::string before = TestSupport_ReadFile(small);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(small.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   {
      LogCapture log;
      EXPECT_EQ(DiskLib_ErrorKind(DiskLib_ReencryptDescriptor(h, ring)),
                DISKLIBERR_NOT_SUPPORTED);
      EXPECT_NE(log.Text().find("does not fit"), std::string::npos) << log.Text();
   }
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // The comparison is done inside EXPECT_TRUE, so a mismatch does not print two whole disk
   // images.
   EXPECT_TRUE(TestSupport_ReadFile(small) == before);
   EXPECT_TRUE(readBack(small, nullptr));
   KeySafeUserRing_Destroy(ring);
}
