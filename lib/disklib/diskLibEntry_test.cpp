/*
 * diskLibEntry_test.cpp --
 *
 *    Tests of the VM process's disk entry points: the sector read's
 *    answers without a buffer, dropping a block cache (the disk reads the
 *    same afterwards, straight from its files) and each refusal, and the
 *    reverse combine that leaves the parent's file untouched.
 */
#include "disklib/diskLibEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

constexpr uint64_t CAP = 1024;

class DiskLibEntryTest : public DiskOpTest {
protected:
   void UseCache()
   {
      DiskCacheParams &p = DiskLib_Options()->dataCache;
      p.pageSize = 8;
      p.maxSize = 64;
      p.minReadAheadSize = 8;
      p.maxReadAheadSize = 0;
   }
   std::string Create(const std::string &name)
   {
      DiskLibCreateParams p = Params(name, DISKLIB_KIND_MONOLITHIC_SPARSE, CAP, 1);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      return p.path;
   }
};

}  // namespace

TEST_F(DiskLibEntryTest, AReadWithoutABufferAnswersOneOrReportsThroughTheCompletion)
{
   DiskLibHandle *h = Open(Create("a.pqdk"));
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, 1, nullptr, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLibTestDone done;
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, 1, nullptr, DiskLibTest_RecordDone, &done),
             DISKLIBERR_PENDING);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_FAILED);
   /* With a buffer the completion gets the read's own result. */
   std::vector<uint8_t> buf(4 * 512, 0xEE);
   DiskLibTestDone read;
   EXPECT_EQ(DiskLib_ReadSectors(h, 8, 4, buf.data(), DiskLibTest_RecordDone, &read),
             DISKLIBERR_PENDING);
   EXPECT_EQ(read.calls, 1);
   EXPECT_EQ(read.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf, std::vector<uint8_t>(4 * 512, 0));
   DiskLib_Close(h);
}

TEST_F(DiskLibEntryTest, DroppingTheCacheKeepsTheDataAndLaterRequestsGoToTheFiles)
{
   UseCache();
   std::string path = Create("c.pqdk");
   DiskLibHandle *h = Open(path);
   ASSERT_NE(h, nullptr);
   ASSERT_TRUE(DiskLib_HasCache(h));
   std::vector<uint8_t> data = DiskLibTest_SectorPattern(16, 32, 5);
   ASSERT_EQ(DiskLib_WriteSectors(h, 16, 32, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> got(32 * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 16, 32, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);

   EXPECT_EQ(DiskLib_DropCache(h), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(DiskLib_HasCache(h));
   EXPECT_EQ(DiskLib_CacheOf(h), nullptr);
   std::fill(got.begin(), got.end(), 0);
   ASSERT_EQ(DiskLib_ReadSectors(h, 16, 32, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(got, data);
   /* A second drop finds no cache and leaves the disk working. */
   DiskLibError err = DiskLib_DropCache(h);
   EXPECT_EQ(DiskLib_ErrorKind(err), DISKLIBERR_TRACKER);
   EXPECT_EQ(err >> 8, 2u);
   std::vector<uint8_t> more = DiskLibTest_SectorPattern(100, 8, 9);
   ASSERT_EQ(DiskLib_WriteSectors(h, 100, 8, more.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);

   DiskLib_Options()->dataCache.maxSize = 0;
   h = Open(path, DISKLIB_FLAG_READ_ONLY);
   std::vector<uint8_t> back(8 * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 100, 8, back.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, more);
   DiskLib_Close(h);
}

TEST_F(DiskLibEntryTest, DropCacheRefusals)
{
   UseCache();
   std::string path = Create("r.pqdk");
   struct Case {
      uint32_t flags;
      DiskLibError want;
   } cases[] = {
      {DISKLIB_FLAG_READ_ONLY, DISKLIBERR_READ_ONLY},
      {DISKLIB_FLAG_INFO_ONLY, DISKLIBERR_READ_ONLY},
   };
   for (const Case &c : cases) {
      DiskLibHandle *h = Open(path, c.flags);
      ASSERT_NE(h, nullptr);
      bool cached = DiskLib_HasCache(h);
      EXPECT_EQ(DiskLib_DropCache(h), c.want) << c.flags;
      EXPECT_EQ(DiskLib_HasCache(h), cached) << c.flags;
      DiskLib_Close(h);
   }
   DiskLibHandle *h = Open(path);
   DiskLib_Close(h);
   {
      LogCapture log;
      EXPECT_EQ(DiskLib_DropCache(h), DISKLIBERR_FAILED);
      EXPECT_FALSE(DiskLib_HasCache(h));
      EXPECT_TRUE(log.Has("is not an open disk"));
   }
   DiskLib_Exit();
   EXPECT_EQ(DiskLib_DropCache(h), DISKLIBERR_NOINIT);
   ASSERT_TRUE(DiskLib_Init());
}

TEST_F(DiskLibEntryTest, TheReverseCombineFoldsIntoTheChildAndLeavesTheParent)
{
   std::string base = Create("base.pqdk");
   std::vector<uint8_t> ref(CAP * 512, 0);
   std::vector<uint8_t> a = DiskLibTest_SectorPattern(0, 300, 1);
   DiskLibHandle *h = Open(base);
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, 300, a.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::copy(a.begin(), a.end(), ref.begin());
   std::string top = root_.path("top.pqdk");
   DiskLibCreateParams p = {};
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = top.c_str();
   ASSERT_EQ(DiskLib_CreateChild(h, &p), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   std::string baseBytes = TestSupport_ReadFile(base);

   h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_PARENTS_SAME_ACCESS);
   std::vector<uint8_t> t = DiskLibTest_SectorPattern(200, 64, 7);
   ASSERT_EQ(DiskLib_WriteSectors(h, 200, 64, t.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::copy(t.begin(), t.end(), ref.begin() + 200 * 512);
   ASSERT_EQ(DiskLib_CombineReverse(h, 0, 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
             DISKLIBERR_SUCCESS);
   std::vector<uint8_t> got(CAP * 512);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == ref);
   DiskLib_Close(h);
   EXPECT_TRUE(TestSupport_ReadFile(base) == baseBytes) << "the parent changed";
   /* One link is no combine. */
   h = Open(top);
   EXPECT_EQ(DiskLib_CombineReverse(h, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
             DISKLIBERR_FAILED);
   DiskLib_Close(h);
}

namespace {

void
CountOpen(DiskLibHandle *h, void *data)
{
   static_cast<std::vector<DiskLibHandle *> *>(data)->push_back(h);
}

uint32_t
ContentId(DiskLibHandle *h)
{
   DiskChainInfo *info = nullptr;
   EXPECT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   uint32_t id = info != nullptr ? info->links[0]->contentId : 0;
   DiskChain_Ops.FreeInfo(info);
   return id;
}

}  // namespace

TEST_F(DiskLibEntryTest, ForwardersToTheDiskObject)
{
   std::string a = Create("a.pqdk"), b = Create("b.pqdk");
   DiskLibHandle *ha = Open(a), *hb = Open(b);
   std::vector<DiskLibHandle *> seen;
   DiskLib_ForEachOpenDisk(CountOpen, &seen);
   EXPECT_EQ(seen, (std::vector<DiskLibHandle *>{hb, ha}));

   EXPECT_EQ(DiskLib_GetCapacity(ha), CAP);
   EXPECT_EQ(DiskLib_GetKind(ha), DISKLIB_KIND_MONOLITHIC_SPARSE);
   uint64_t used = DiskLib_GetUsedSectors(ha);
   std::vector<uint8_t> data = DiskLibTest_SectorPattern(0, 128, 3);
   ASSERT_EQ(DiskLib_WriteSectors(ha, 0, 128, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_GetUsedSectors(ha) - used, 128u) << "one grain more";

   uint64_t grains = 0, allocated = 0;
   uint8_t *map = nullptr;
   ASSERT_EQ(DiskLib_GetAllocationMap(ha, 128, &grains, &allocated, &map), DISKLIBERR_SUCCESS);
   EXPECT_EQ(grains, CAP / 128);
   ASSERT_NE(map, nullptr);
   EXPECT_EQ(map[0] & 0x3, 0x1) << "grain 0 written, grain 1 not";
   free(map);
   EXPECT_EQ(DiskLib_GetAllocationMap(ha, 0, &grains, &allocated, &map), DISKLIBERR_FAILED);

   /* A disk opened to keep its content identifier keeps it. */
   uint32_t before = ContentId(ha);
   EXPECT_EQ(DiskLib_RefreshContentId(ha), DISKLIBERR_SUCCESS);
   EXPECT_NE(ContentId(ha), before);
   DiskLib_Close(hb);
   hb = Open(b, DISKLIB_FLAG_KEEP_CONTENT_ID);
   before = ContentId(hb);
   EXPECT_EQ(DiskLib_RefreshContentId(hb), DISKLIBERR_SUCCESS);
   EXPECT_EQ(ContentId(hb), before);
   DiskLib_Close(ha);
   DiskLib_Close(hb);
   EXPECT_EQ(DiskLib_GetCapacity(ha), 0u);
   EXPECT_EQ(DiskLib_RefreshContentId(ha), DISKLIBERR_FAILED);

   struct Name {
      uint32_t kind;
      const char *name;
   } names[] = {{0, "SUCCESS"}, {1, "FAILED"}, {39, "EXISTS"}, {60, "TRACKER"},
                {27, "RESERVED"}, {64, "RESERVED"}, {65, "UNKNOWN"}, {1000, "UNKNOWN"}};
   for (const Name &n : names) {
      EXPECT_STREQ(DiskLib_ErrorKindName(n.kind), n.name) << n.kind;
   }
}
