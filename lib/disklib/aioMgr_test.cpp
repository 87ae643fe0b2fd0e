/*
 * aioMgr_test.cpp --
 *
 *    Tests of the I/O manager: finding managers by name, a registered
 *    manager of the test's own (enabled, disabled, unregistered), empty
 *    optional slots, the unbuffered manager's sector windows, error
 *    values; sector requests (split, copy, overlap, zero), the object pool
 *    and the radix bitmap.
 */
#include "disklib/aioMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "platform/platError.h"
#include "disklib/aioMgrInt.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

class AioMgrTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(AioMgr_Init()); }
   void TearDown() override { AioMgr_Exit(); }
   bool logReady_ = !TestLog_Path().empty();
   TempRoot root_;
};

TEST_F(AioMgrTest, ManagersAreFoundByNameWithoutCase)
{
   std::string path = root_.path("named.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(512, 'n')));
   for (const char *name : {"simple", "SIMPLE", "Simple", static_cast<const char *>(nullptr)}) {
      AioMgrFile *file = nullptr;
      EXPECT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, name),
                AIOMGR_SUCCESS);
      AioMgr_Close(file);
   }
   LogCapture log;
   AioMgrFile *file = reinterpret_cast<AioMgrFile *>(1);
   EXPECT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, "Nowhere"),
             AIOMGR_NO_MANAGER);
   EXPECT_EQ(file, nullptr);
   EXPECT_TRUE(log.Has("no I/O manager \"Nowhere\""));
   EXPECT_EQ(AioMgr_Open(&file, root_.path("missing").c_str(), FILEIO_OPEN_ACCESS_READ, 0,
                         "Simple"),
             AioMgr_MakeErrorFromFileIO(FILEIO_FILE_NOT_FOUND));
}

/* A manager of the test's own: opens anything, counts its calls, has the optional slots empty. */
int testOpens;
int testExits;

void
TestSizes(size_t *m, size_t *f)
{
   *m = 8;
   *f = 8;
}
bool TestInit(AioMgr *) { return true; }
void TestExit(AioMgr *) { testExits++; }
AioMgrError
TestOpen(AioMgr *, AioMgrFile *, const char *, uint32_t, uint32_t)
{
   testOpens++;
   return AIOMGR_SUCCESS;
}
void TestClose(AioMgrFile *) {}

const AioMgrOps testOps = {
   "Test", TestSizes, TestInit, TestExit, TestOpen, TestClose, nullptr, nullptr, nullptr,
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST_F(AioMgrTest, RegisteredManagerEnabledDisabledAndRemoved)
{
   testOpens = testExits = 0;
   ASSERT_TRUE(AioMgr_Register(&testOps));
   AioMgrFile *file = nullptr;
   ASSERT_EQ(AioMgr_Open(&file, "anything", 0, 0, "test"), AIOMGR_SUCCESS);
   EXPECT_EQ(testOpens, 1);

   /* An empty optional slot fails with its own value, whatever the last error says. */
   PlatError_SetLast(ERROR_ACCESS_DENIED);
   EXPECT_EQ(AioMgr_ExtraOp1(file, 1), AioMgr_MakeError(AIOMGR_OTHER, AIOMGR_OTHER_NO_OPERATION));
   EXPECT_EQ(AioMgr_ExtraOp2(file, 1, 2),
             AioMgr_MakeError(AIOMGR_OTHER, AIOMGR_OTHER_NO_OPERATION));
   EXPECT_STREQ(AioMgr_ErrorTextNoMsgId(AioMgr_ExtraOp1(file, 1)),
                "The I/O manager has no such operation");
   AioMgr_Close(file);

   EXPECT_NE(AioMgr_SetBackendParam(false, &testOps), nullptr);
   EXPECT_EQ(AioMgr_Open(&file, "anything", 0, 0, "Test"), AIOMGR_NO_MANAGER);
   EXPECT_NE(AioMgr_SetBackendParam(true, &testOps), nullptr);
   ASSERT_EQ(AioMgr_Open(&file, "anything", 0, 0, "Test"), AIOMGR_SUCCESS);
   AioMgr_Close(file);
   AioMgr_Unregister(&testOps);
   EXPECT_EQ(testExits, 1);
   EXPECT_EQ(AioMgr_SetBackendParam(true, &testOps), nullptr);
   EXPECT_EQ(AioMgr_Open(&file, "anything", 0, 0, "Test"), AIOMGR_NO_MANAGER);
}

TEST(AioMgrInit, TheBuiltInManagersJoinOnesRegisteredBeforeThem)
{
   AioMgr_Exit();
   ASSERT_TRUE(AioMgr_Register(&testOps));
   ASSERT_TRUE(AioMgr_Init());
   ASSERT_TRUE(AioMgr_Init());   // a second start adds nothing
   TempRoot root;
   std::string path = root.path("early.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(512, 'e')));
   for (const char *name : {"Simple", "Unbuf"}) {
      AioMgrFile *file = nullptr;
      ASSERT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, name),
                AIOMGR_SUCCESS) << name;
      AioMgr_Close(file);
   }
   AioMgr_Unregister(&testOps);
   AioMgr_Unregister(&aioMgrUnbufOps);
   AioMgr_Unregister(&aioMgrSimpleOps);
   AioMgrFile *file = nullptr;   // each was registered once
   EXPECT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, "Unbuf"),
             AIOMGR_NO_MANAGER);
   AioMgr_Exit();
}

TEST(AioMgrError, ValuesAndConversions)
{
   struct Case {
      AioMgrError made;
      AioMgrError expected;
   };
   PlatError_SetLast(ERROR_DISK_FULL);
   const Case cases[] = {
      {AioMgr_MakeErrorFromSystem(0), AIOMGR_SUCCESS},
      {AioMgr_MakeErrorFromSystem(ERROR_HANDLE_EOF), AIOMGR_EOF},
      {AioMgr_MakeErrorFromSystem(5), 5u << 8 | AIOMGR_SYSTEM},
      {AioMgr_MakeErrorFromFileIO(FILEIO_SUCCESS), AIOMGR_SUCCESS},
      {AioMgr_MakeErrorFromFileIO(FILEIO_ERROR), 112u << 8 | AIOMGR_SYSTEM},
      {AioMgr_MakeErrorFromFileIO(FILEIO_READ_ERROR_EOF), AIOMGR_EOF},
      {AioMgr_MakeErrorFromFileIO(FILEIO_NO_PERMISSION), 7u << 4 | AIOMGR_FILEIO},
      {AioMgr_MakeError(AIOMGR_CRYPTO, 0), AIOMGR_SUCCESS},
      {AioMgr_MakeError(AIOMGR_OTHER, 0), AIOMGR_SUCCESS},
      {AioMgr_MakeError(AIOMGR_CRYPTO, 3), 3u << 4 | AIOMGR_CRYPTO},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.made, c.expected);
   }
   EXPECT_STREQ(AioMgr_ErrorTextNoMsgId(AIOMGR_EOF), "End of file");
   EXPECT_STREQ(AioMgr_ErrorTextNoMsgId(AIOMGR_NO_MANAGER), "No I/O manager of that name");
}

class UnbufTest : public AioMgrTest {
protected:
   void SetUp() override
   {
      AioMgrTest::SetUp();
      path_ = root_.path("unbuffered-flat.pqdk");
      std::string data(2048, '\0');
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (char)(i * 13 + 1);
      }
      data_ = data;
      ASSERT_TRUE(TestSupport_WriteFile(path_, data));
      AioMgrError err = AioMgr_Open(&file_, path_.c_str(),
                                    FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0,
                                    "Unbuf");
      if (err == AIOMGR_UNSUITABLE) {
         GTEST_SKIP() << "this file system's sectors are larger than 512 bytes";
      }
      ASSERT_EQ(err, AIOMGR_SUCCESS);
   }
   void TearDown() override
   {
      AioMgr_Close(file_);
      AioMgrTest::TearDown();
   }
   std::string path_;
   std::string data_;
   AioMgrFile *file_ = nullptr;
};

TEST_F(UnbufTest, UnalignedTransfersGoThroughSectorWindows)
{
   char one = 0;
   AioMgrIovec e = {&one, 1};
   EXPECT_EQ(AioMgr_Queue(file_, &e, 1, false, 1000, 1, nullptr, nullptr, nullptr),
             AIOMGR_SUCCESS);
   EXPECT_EQ(one, data_[1000]);

   char three[3] = {'a', 'b', 'c'};
   AioMgrIovec w = {three, 3};
   EXPECT_EQ(AioMgr_Queue(file_, &w, 1, true, 700, 3, nullptr, nullptr, nullptr),
             AIOMGR_SUCCESS);
   std::string expected = data_;
   expected.replace(700, 3, "abc");
   EXPECT_EQ(TestSupport_ReadFile(path_), expected);

   /* Aligned buffers go straight to the file. */
   std::vector<uint8_t> *block = new std::vector<uint8_t>(4096 + 512);
   uint8_t *aligned = reinterpret_cast<uint8_t *>(
      (reinterpret_cast<uintptr_t>(block->data()) + 511) & ~(uintptr_t)511);
   AioMgrIovec a = {aligned, 512};
   EXPECT_EQ(AioMgr_Queue(file_, &a, 1, false, 512, 512, nullptr, nullptr, nullptr),
             AIOMGR_SUCCESS);
   EXPECT_EQ(memcmp(aligned, expected.data() + 512, 512), 0);
   delete block;

   /* A window past the end of the file. */
   char buf[600];
   AioMgrIovec past = {buf, sizeof buf};
   EXPECT_EQ(AioMgr_Queue(file_, &past, 1, false, 1800, sizeof buf, nullptr, nullptr, nullptr),
             AIOMGR_EOF);
}

TEST_F(AioMgrTest, UnbufRefusesFilesOfPartialSectors)
{
   std::string path = root_.path("odd-size.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(1000, 'o')));
   AioMgrFile *file = nullptr;
   EXPECT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, "Unbuf"),
             AIOMGR_UNSUITABLE);
   EXPECT_EQ(file, nullptr);
}

/* ---- Requests ---- */

TEST(AioMgrRequestOps, SplitCutsTheEntryAcrossTheBoundary)
{
   std::vector<uint8_t> a(1024), b(2048), c(1024);
   AioMgrRequest *req = AioMgr_AllocRequest(3);
   req->isWrite = 1;
   req->startSector = 100;
   req->sectorCount = 8;
   req->byteCount = 4096;
   req->entryCount = 3;
   req->entries[0] = {a.data(), 1024};
   req->entries[1] = {b.data(), 2048};
   req->entries[2] = {c.data(), 1024};
   AioMgrRequest *head = AioMgr_SplitRequest(req, 5, 512);
   EXPECT_EQ(head->startSector, 100u);
   EXPECT_EQ(head->sectorCount, 5u);
   EXPECT_EQ(head->byteCount, 2560u);
   ASSERT_EQ(head->entryCount, 2u);
   EXPECT_EQ(head->entries[1].base, b.data());
   EXPECT_EQ(head->entries[1].length, 1536u);
   EXPECT_EQ(req->startSector, 105u);
   EXPECT_EQ(req->sectorCount, 3u);
   EXPECT_EQ(req->byteCount, 1536u);
   ASSERT_EQ(req->entryCount, 2u);
   EXPECT_EQ(req->entries[0].base, b.data() + 1536);
   EXPECT_EQ(req->entries[0].length, 512u);
   EXPECT_EQ(req->entries[1].base, c.data());
   EXPECT_EQ(head->isWrite, 1);
   AioMgr_FreeRequest(head);

   /* A split at an entry boundary takes whole entries. */
   AioMgrRequest *two = AioMgr_SplitRequest(req, 1, 512);
   EXPECT_EQ(two->entryCount, 1u);
   EXPECT_EQ(req->entryCount, 1u);
   AioMgr_FreeRequest(two);
   AioMgr_FreeRequest(req);

   /* A placeholder stays a placeholder. */
   AioMgrRequest *ph = AioMgr_AllocRequest(1);
   ph->sectorCount = 16;
   ph->byteCount = 8192;
   ph->entryCount = 1;
   ph->entries[0] = {AIOMGR_PLACEHOLDER_BASE, 0};
   AioMgrRequest *phHead = AioMgr_SplitRequest(ph, 4, 512);
   EXPECT_EQ(phHead->entries[0].base, AIOMGR_PLACEHOLDER_BASE);
   EXPECT_EQ(phHead->byteCount, 2048u);
   EXPECT_EQ(ph->byteCount, 6144u);
   EXPECT_EQ(ph->entries[0].base, AIOMGR_PLACEHOLDER_BASE);
   AioMgr_FreeRequest(phHead);
   AioMgr_FreeRequest(ph);
}

TEST(AioMgrRequestOps, CopyZeroAndOverlap)
{
   std::vector<uint8_t> x(1024, 7), y(1024, 9);
   AioMgrRequest *req = AioMgr_AllocRequest(2);
   req->sectorCount = 4;
   req->byteCount = 2048;
   req->entryCount = 2;
   req->entries[0] = {x.data(), 1024};
   req->entries[1] = {y.data(), 1024};
   /* Copied into one inline entry of room: the list moves to an owned array. */
   AioMgrRequest *small = AioMgr_AllocRequest(1);
   AioMgr_CopyRequestInto(req, 1, small);
   EXPECT_NE(small->ownedEntries, nullptr);
   EXPECT_EQ(small->entries[1].base, y.data());
   AioMgr_FreeRequest(small);
   AioMgrRequest *copy = AioMgr_CopyRequest(req);
   EXPECT_EQ(copy->ownedEntries, nullptr);
   EXPECT_EQ(copy->byteCount, 2048u);
   AioMgr_FreeRequest(copy);

   EXPECT_FALSE(AioMgr_IsZeroRequest(req));
   AioMgr_ZeroRequest(req);
   EXPECT_TRUE(AioMgr_IsZeroRequest(req));
   EXPECT_EQ(y[1023], 0);

   /* Overlap of sectors 10..13 (source) and 12..15 (destination). */
   std::vector<uint8_t> src(2048), dst(2048, 0xEE);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = (uint8_t)i;
   }
   AioMgrRequest *s = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(s, true, 10, 4, 512, src.data());
   AioMgrRequest *d = AioMgr_AllocRequest(2);
   d->startSector = 12;
   d->sectorCount = 4;
   d->byteCount = 2048;
   d->entryCount = 2;
   d->entries[0] = {dst.data(), 700};
   d->entries[1] = {dst.data() + 700, 1348};
   EXPECT_EQ(AioMgr_CopyOverlap(s, d, 9), 1024u);
   EXPECT_EQ(memcmp(dst.data(), src.data() + 1024, 1024), 0);
   EXPECT_EQ(dst[1024], 0xEE);
   d->startSector = 20;
   TestLog_Path();
   LogCapture log;
   EXPECT_EQ(AioMgr_CopyOverlap(s, d, 9), 0u);
   EXPECT_TRUE(log.Has("do not overlap"));
   AioMgr_FreeRequest(s);
   AioMgr_FreeRequest(d);
   AioMgr_FreeRequest(req);
}

TEST(AioMgrRequestOps, ScatterHelpers)
{
   char a[3], b[5];
   AioMgrIovec e[2] = {{a, 3}, {b, 5}};
   EXPECT_EQ(IOV_CopyFromBuffer("abcdefgh", 8, e, 2), 8u);
   char out[10] = {};
   EXPECT_EQ(IOV_CopyToBuffer(e, 2, out, 6), 6u);
   EXPECT_STREQ(out, "abcdef");
   uint64_t off;
   EXPECT_EQ(IOV_Locate(e, 2, 4, &off), 1);
   EXPECT_EQ(off, 1u);
   EXPECT_EQ(IOV_Locate(e, 2, 8, &off), 2);
}

TEST(ObjPool, ReturnedObjectsAreReusedZeroed)
{
   ObjPool pool;
   ObjPool_Init(&pool, 64);
   uint8_t *a = static_cast<uint8_t *>(ObjPool_Alloc(&pool));
   memset(a, 0xAB, 64);
   ObjPool_Free(a);
   uint8_t *b = static_cast<uint8_t *>(ObjPool_Alloc(&pool));
   EXPECT_EQ(a, b);
   EXPECT_EQ(b[63], 0);
   uint8_t *c = static_cast<uint8_t *>(ObjPool_Alloc(&pool));
   EXPECT_NE(c, b);
   ObjPool_Free(b);
   ObjPool_Free(c);
   ObjPool_Destroy(&pool);
   EXPECT_EQ(pool.firstFree, nullptr);
}

TEST(SparseBitmap, UniformRangesCollapseAndMaterialise)
{
   SparseBitmap *map = SparseBitmap_Alloc();
   EXPECT_FALSE(SparseBitmap_Test(map, 12345));
   EXPECT_FALSE(SparseBitmap_Set(map, 12345, true));
   EXPECT_TRUE(SparseBitmap_Test(map, 12345));
   EXPECT_EQ(SparseBitmap_NodeCount(map), 2u);
   EXPECT_TRUE(SparseBitmap_Set(map, 12345, false));
   EXPECT_EQ(SparseBitmap_NodeCount(map), 0u) << "all zero again: back to the sentinel";

   /* Every bit of one leaf's range (16,384 bits) set: the leaf becomes a sentinel. */
   const uint32_t base = 3u << 14;
   for (uint32_t i = 0; i < (1u << 14); i++) {
      SparseBitmap_Set(map, base + i, true);
   }
   EXPECT_EQ(SparseBitmap_NodeCount(map), 1u);
   EXPECT_TRUE(SparseBitmap_Test(map, base + 777));
   /* Clearing one bit of it materialises the leaf; setting it again collapses it. */
   EXPECT_TRUE(SparseBitmap_Set(map, base + 777, false));
   EXPECT_EQ(SparseBitmap_NodeCount(map), 2u);
   EXPECT_FALSE(SparseBitmap_Set(map, base + 777, true));
   EXPECT_EQ(SparseBitmap_NodeCount(map), 1u);

   EXPECT_EQ(SparseBitmap_FindNext(map, 0, true), base);
   EXPECT_EQ(SparseBitmap_FindNext(map, base, false), base + (1u << 14));
   EXPECT_EQ(SparseBitmap_FindNext(map, base + 10, true), base + 11);
   EXPECT_EQ(SparseBitmap_FindNext(map, base + (1u << 14), true), base + (1u << 14))
      << "nothing set after it: the start comes back";
   SparseBitmap_Set(map, 0xFFFFFFFF, true);
   EXPECT_EQ(SparseBitmap_FindNext(map, base + (1u << 14), true), 0xFFFFFFFFu);
   SparseBitmap_Free(map);
}

}  // namespace
