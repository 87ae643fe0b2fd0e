/*
 * diskLibPrefetch_test.cpp --
 *
 *    Read caches on real disk files: one link's presence bitmap (with a
 *    window of blocks, and refused for a link without grains); the
 *    background copy of a base into a read cache, held by its pacing hook
 *    until it is told to go on, stopped with kind 33, and, once done, a
 *    cache that alone reads the base byte for byte after it is settled
 *    under the machine's link; a base of flat extents (one file, its halves
 *    swapped) copied the same way; closing the disk stops a copy that runs.
 */
#include "disklib/diskLibPrefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "disklib/diskLibCreate.h"
#include "disklib/diskLibEntry.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "testsupport/tempRoot.h"

namespace {

// Builds small disks in real files, stacks them into a chain by hand and drives the background
// copy through the library's public calls. SetUp writes a base and two children of it;
// OpenStreamed puts them together as link 0 (the machine's), link 1 (the cache) and link 2 (the
// base). The Hooks struct is where the test thread and the copy's worker meet: a test sets the
// pacing answer, waits for a counter to move, then checks bitmaps and whole-disk reads. Settling
// comes after the done hook, and the chain is closed before its files are reopened.
constexpr uint64_t kSectors = 8192;   /* 64 blocks of 128 sectors */

// ASSERT_EQ returns from the function it stands in, so this helper has to return void, and a
// failure ends the helper, not its caller.
void
Create(const std::string &path, uint32_t kind)
{
   DiskLibCreateParams p = {};
   p.adapter = 3;
   p.kind = kind;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = path.c_str();
   p.capacity = kSectors;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << path;
}

// The parent stays open until the child exists, because both the parameters and the creation go
// through its handle.
void
Child(const std::string &parent, const std::string &child)
{
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
   DiskLibCreateParams p = {};
   ASSERT_EQ(DiskLib_GetChildCreateParams(h, child.c_str(), &p), 0u);
   ASSERT_EQ(DiskLib_CreateChild(h, &p), 0u);
   DiskLib_Close(h);
}

// One sector is enough to make its whole block of 128 sectors present in the link, so each call
// sets at most one new bit in the presence bitmap.
void
WriteAt(const std::string &path, uint64_t sector, uint8_t byte)
{
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
   std::vector<uint8_t> data(512, byte);
   ASSERT_EQ(DiskLib_WriteSectors(h, sector, 1, data.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
}

/* The whole disk whose top is path, read with its parents (or alone). */
std::vector<uint8_t>
ReadAll(const std::string &path, bool parents)
{
   DiskLibHandle *h = nullptr;
   uint32_t flags = DISKLIB_FLAG_READ_ONLY | (parents ? DISKLIB_FLAG_FOLLOW_PARENTS : 0u);
   // The filler is neither zero nor a value the callers expect, so sectors a read failed to fill
   // do not pass for a hole that reads as zeros.
   std::vector<uint8_t> data(kSectors * 512, 0xEE);
   if (DiskLib_Open(path.c_str(), flags, nullptr, &h) != 0u) {
      return {};
   }
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, data.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
   return data;
}

/* A copy's hooks: the pacing answers from a switch, done is waited for. */
struct Hooks {
   std::mutex lock;
   std::condition_variable cv;
   // Atomic because tests set it without taking the lock while the worker may be reading it in
   // Pace.
   std::atomic<bool> go{true};
   int asked = 0;
   int calls = 0;
   // Starts as a failure, so a success seen by a test can only have come from Done.
   DiskLibError result = DISKLIBERR_FAILED;
   uint64_t lastDone = 0, lastTotal = 0;

   // The answer is read under the same lock as the count. A test that sees asked go up in WaitFor
   // therefore knows this answer is already fixed, and changing go afterwards affects later
   // questions only.
   static bool Pace(void *data)
   {
      Hooks *h = static_cast<Hooks *>(data);
      std::lock_guard<std::mutex> hold(h->lock);
      h->asked++;
      h->cv.notify_all();
      return h->go.load();
   }
   // Does not notify, so a WaitFor condition on lastDone alone would not be woken by it; the tests
   // read these values after Done has been counted.
   static bool Progress(void *data, uint64_t done, uint64_t total)
   {
      Hooks *h = static_cast<Hooks *>(data);
      std::lock_guard<std::mutex> hold(h->lock);
      h->lastDone = done;
      h->lastTotal = total;
      return true;
   }
   static void Done(void *data, DiskLibError result)
   {
      Hooks *h = static_cast<Hooks *>(data);
      std::lock_guard<std::mutex> hold(h->lock);
      h->calls++;
      h->result = result;
      h->cv.notify_all();
   }
   // The condition runs with the lock held, so it may read the plain counters but must not lock
   // again. Gives false after 60 seconds, which turns a stuck copy into a failed test instead of a
   // hang.
   bool WaitFor(const std::function<bool()> &what)
   {
      std::unique_lock<std::mutex> hold(lock);
      return cv.wait_for(hold, std::chrono::seconds(60), what);
   }
};

class DiskLibPrefetchTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      base_ = root_.path("base.pqdk");
      cache_ = root_.path("base.cache.pqdk");
      top_ = root_.path("base.change.pqdk");
      Create(base_, DISKLIB_KIND_MONOLITHIC_SPARSE);
      // At 128 sectors to a block these fall into blocks 0, 1, 7, 32 and 63. The byte is 1 to 251
      // and never 0 (sector 1000 gets 247 + 1 = 248), since a block of zeros would not be copied
      // and would upset the counts.
      for (uint64_t s : {(uint64_t)0, (uint64_t)130, (uint64_t)1000, (uint64_t)4097, kSectors - 1}) {
         WriteAt(base_, s, (uint8_t)(s % 251 + 1));
      }
      Child(base_, cache_);
      Child(base_, top_);   /* the machine's link names the base, as a streamed one does */
      WriteAt(top_, 3000, 0xAB);
   }
   void TearDown() override { DiskLib_Exit(); }

   /* top > cache > base, the cache filling on reads. */
   DiskLibHandle *OpenStreamed()
   {
      DiskLibHandle *base = nullptr, *cache = nullptr, *top = nullptr;
      // No link is opened with its parents here: the chain on disk runs from top straight to base,
      // and the cache has to be put between them by hand.
      EXPECT_EQ(DiskLib_Open(base_.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &base), 0u);
      EXPECT_EQ(DiskLib_Open(cache_.c_str(), DISKLIB_FLAG_COPY_ON_READ, nullptr, &cache), 0u);
      EXPECT_EQ(DiskLib_Open(top_.c_str(), 0, nullptr, &top), 0u);
      // The order makes the link numbers: the cache goes under top first and becomes link 1, then
      // the base goes to the end as link 2. Tests close only the returned top handle.
      EXPECT_EQ(DiskLib_Attach(cache, top), 0u);
      EXPECT_EQ(DiskLib_Attach(base, top), 0u);
      return top;
   }
   // Counts the blocks a link holds itself, whatever its parents hold. The 64 blocks fill 8 bytes
   // exactly, so no padding bits come into the sum.
   static uint64_t Bits(DiskLibHandle *h, uint32_t link)
   {
      uint8_t *map = nullptr;
      size_t n = 0;
      uint64_t block = 0;
      EXPECT_EQ(DiskLib_GetPresenceBitmap(h, link, 0, 0, &map, &n, &block), 0u);
      uint64_t bits = 0;
      for (size_t i = 0; i < n; i++) {
         bits += (uint64_t)__builtin_popcount(map[i]);
      }
      free(map);
      return bits;
   }

   TempRoot root_;
   std::string base_, cache_, top_;
};

TEST_F(DiskLibPrefetchTest, ThePresenceBitmapOfOneLink)
{
   DiskLibHandle *h = OpenStreamed();
   ASSERT_NE(h, nullptr);
   uint8_t *map = nullptr;
   size_t n = 0;
   uint64_t block = 0;
   /* The base holds blocks 0, 1, 7, 32 and 63; the machine's link block 23. */
   ASSERT_EQ(DiskLib_GetPresenceBitmap(h, 2, 0, 0, &map, &n, &block), 0u);
   EXPECT_EQ(block, 128u);
   ASSERT_EQ(n, 8u);
   // Blocks 0, 1 and 7 give 1 + 2 + 128 = 0x83 in byte 0, block 32 is bit 0 of byte 4, and block
   // 63 is bit 7 of byte 7.
   EXPECT_EQ(std::vector<uint8_t>(map, map + n),
             (std::vector<uint8_t>{0x83, 0, 0, 0, 0x01, 0, 0, 0x80}));
   free(map);
   ASSERT_EQ(DiskLib_GetPresenceBitmap(h, 0, 20, 6, &map, &n, &block), 0u);
   ASSERT_EQ(n, 1u);
   EXPECT_EQ(map[0], 0x08);   /* block 23 is bit 3 of the window from 20 */
   free(map);
   EXPECT_EQ(Bits(h, 1), 0u);
   EXPECT_EQ(DiskLib_GetPresenceBitmap(h, 3, 0, 0, &map, &n, &block), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_GetPresenceBitmap(nullptr, 0, 0, 0, &map, &n, &block), DISKLIBERR_FAILED);
   DiskLib_Close(h);

   /* A flat link has no grains to report. */
   std::string flat = root_.path("flat.pqdk");
   Create(flat, DISKLIB_KIND_MONOLITHIC_FLAT);
   ASSERT_EQ(DiskLib_Open(flat.c_str(), 0, nullptr, &h), 0u);
   EXPECT_EQ(DiskLib_GetPresenceBitmap(h, 0, 0, 0, &map, &n, &block), DISKLIBERR_FAILED);
   DiskLib_Close(h);
}

TEST_F(DiskLibPrefetchTest, TheCopyWaitsForItsPacingAndFillsTheCacheWithTheBase)
{
   std::vector<uint8_t> reference = ReadAll(base_, false);
   DiskLibHandle *h = OpenStreamed();
   ASSERT_NE(h, nullptr);
   Hooks hooks;
   hooks.go = false;
   EXPECT_EQ(DiskLib_Prefetch(h, 2, 0, Hooks::Progress, &hooks, Hooks::Done, &hooks, Hooks::Pace,
                              &hooks),
             DISKLIBERR_FAILED)
      << "the cache is the link right above the one copied from";
   EXPECT_EQ(DiskLib_Prefetch(h, 3, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
             DISKLIBERR_FAILED)
      << "past the base";
   ASSERT_EQ(DiskLib_Prefetch(h, 2, 1, Hooks::Progress, &hooks, Hooks::Done, &hooks,
                              Hooks::Pace, &hooks),
             DISKLIBERR_PENDING);
   EXPECT_TRUE(DiskLib_PrefetchRunning(h));
   EXPECT_EQ(DiskLib_Prefetch(h, 2, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
             DISKLIBERR_EXISTS);
   // The worker is now held on its first question, so the cache can be inspected while nothing is
   // being written to it.
   ASSERT_TRUE(hooks.WaitFor([&] { return hooks.asked == 1; }));
   EXPECT_EQ(Bits(h, 1), 0u) << "held before its first block";

   // The switch has to change before the copy is let go; otherwise the question for the next block
   // would be answered false and hold it again.
   hooks.go = true;
   DiskLib_PrefetchGoOn(h);
   ASSERT_TRUE(hooks.WaitFor([&] { return hooks.calls == 1; }));
   EXPECT_EQ(hooks.result, DISKLIBERR_SUCCESS);
   // The held question counts as one of the 64: after GoOn the block is copied without asking
   // about it a second time.
   EXPECT_EQ(hooks.asked, 64) << "asked before each block the cache lacked";
   EXPECT_EQ(hooks.lastDone, 64u);
   EXPECT_EQ(hooks.lastTotal, 64u);
   EXPECT_FALSE(DiskLib_PrefetchRunning(h));
   EXPECT_EQ(Bits(h, 1), 5u) << "blocks of zeros are not written";
   EXPECT_EQ(Bits(h, 0), 1u) << "the machine's link is not touched";

   ASSERT_EQ(DiskLib_SettleReadCache(h, 1), 0u);
   EXPECT_FALSE(DiskLib_PrefetchStop(h)) << "nothing runs";
   DiskLib_Close(h);
   /* The cache alone is the base; the machine's link now stands on the cache. */
   EXPECT_TRUE(ReadAll(cache_, false) == reference);
   DiskLibHandle *c = nullptr;
   ASSERT_EQ(DiskLib_Open(cache_.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &c), 0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(c, &info), 0u);
   EXPECT_EQ(info->parentHint, nullptr);
   // The same value a descriptor without a parent carries as parentContentId, as in the flat one
   // written by the next test.
   EXPECT_EQ(info->parentContentId, 0xFFFFFFFFu);
   DiskLib_FreeInfo(info);
   DiskLib_Close(c);
   // With the base gone, the machine's link can open only if its descriptor really leads to the
   // cache; the two links counted below are those two.
   ASSERT_TRUE(DiskLib_Unlink(base_.c_str(), nullptr) == 0u);
   ASSERT_EQ(DiskLib_Open(top_.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                          nullptr, &c),
             0u);
   ASSERT_EQ(DiskLib_GetInfo(c, &info), 0u);
   EXPECT_EQ(info->linkCount, 2u);
   DiskLib_FreeInfo(info);
   DiskLib_Close(c);
   std::vector<uint8_t> expected = reference;
   std::fill_n(expected.begin() + 3000 * 512, 512, 0xAB);
   EXPECT_TRUE(ReadAll(top_, true) == expected);
}

TEST_F(DiskLibPrefetchTest, ABaseOfFlatExtentsFillsTheCacheWithItsData)
{
   /* Every third block holds data; the two extents map the file's halves swapped. */
   std::vector<uint8_t> file(kSectors * 512, 0);
   for (uint64_t s = 0; s < kSectors; s++) {
      // Blocks 0, 3, 6 up to 63 hold data, 22 in all. Swapping the halves moves them but leaves
      // their number the same.
      if (s / 128 % 3 == 0) {
         std::fill_n(file.begin() + (ptrdiff_t)(s * 512), 512, (uint8_t)(s % 251 + 1));
      }
   }
   FILE *f = fopen(root_.path("flat-data.bin").c_str(), "wb");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
   fclose(f);
   std::string flat = root_.path("flat.pqdk");
   f = fopen(flat.c_str(), "w");
   ASSERT_NE(f, nullptr);
   // Disk sector s comes from file sector (s + 4096) % 8192. Disk block 0 thus reads file block
   // 32, which is zeros, and disk block 1 reads file block 33, which holds data.
   fprintf(f, "version=1\ncontentId=00000001\nparentContentId=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW %llu FLAT \"flat-data.bin\" %llu\n"
              "RW %llu FLAT \"flat-data.bin\" 0\n",
           (unsigned long long)(kSectors / 2), (unsigned long long)(kSectors / 2),
           (unsigned long long)(kSectors / 2));
   fclose(f);
   std::vector<uint8_t> reference = ReadAll(flat, false);
   ASSERT_EQ(reference.size(), file.size());
   // Makes sure the reference itself shows the swap, so the later comparison with the cache also
   // proves that extent offsets were followed.
   ASSERT_TRUE(std::equal(file.begin(), file.begin() + (ptrdiff_t)file.size() / 2,
                          reference.begin() + (ptrdiff_t)file.size() / 2));

   std::string cache = root_.path("flat.cache.pqdk");
   Child(flat, cache);
   DiskLibHandle *base = nullptr, *c = nullptr;
   ASSERT_EQ(DiskLib_Open(flat.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &base), 0u);
   ASSERT_EQ(DiskLib_Open(cache.c_str(), DISKLIB_FLAG_COPY_ON_READ, nullptr, &c), 0u);
   ASSERT_EQ(DiskLib_Attach(base, c), 0u);
   Hooks hooks;
   // Here the cache is the top of a chain of two, so it is link 0 and no link above it needs a new
   // parent when it is settled.
   ASSERT_EQ(DiskLib_Prefetch(c, 1, 0, nullptr, nullptr, Hooks::Done, &hooks, Hooks::Pace,
                              &hooks),
             DISKLIBERR_PENDING);
   ASSERT_TRUE(hooks.WaitFor([&] { return hooks.calls == 1; }));
   EXPECT_EQ(hooks.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(Bits(c, 0), 22u) << "only the blocks of data are written";
   ASSERT_EQ(DiskLib_SettleReadCache(c, 0), 0u);
   DiskLib_Close(c);
   EXPECT_TRUE(ReadAll(cache, false) == reference);
}

TEST_F(DiskLibPrefetchTest, StopEndsAHeldCopyAndClosingEndsARunningOne)
{
   DiskLibHandle *h = OpenStreamed();
   ASSERT_NE(h, nullptr);
   Hooks hooks;
   hooks.go = false;
   ASSERT_EQ(DiskLib_Prefetch(h, 2, 1, nullptr, nullptr, Hooks::Done, &hooks, Hooks::Pace,
                              &hooks),
             DISKLIBERR_PENDING);
   ASSERT_TRUE(hooks.WaitFor([&] { return hooks.asked == 1; }));
   EXPECT_TRUE(DiskLib_PrefetchStop(h));
   // Needs no WaitFor: the stop returns only after the worker has ended, its done hook included.
   EXPECT_EQ(hooks.calls, 1);
   EXPECT_EQ(DiskLib_ErrorKind(hooks.result), (uint32_t)DISKLIBERR_CANCELLED);
   EXPECT_FALSE(DiskLib_PrefetchRunning(h));
   EXPECT_EQ(Bits(h, 1), 0u);

   /* Again, and the disk closes under it. */
   ASSERT_EQ(DiskLib_Prefetch(h, 2, 1, nullptr, nullptr, Hooks::Done, &hooks, Hooks::Pace,
                              &hooks),
             DISKLIBERR_PENDING);
   // The counters carry on from the first copy, so the second one's first question is number 2.
   // The switch is still false, so the disk closes over a held copy.
   ASSERT_TRUE(hooks.WaitFor([&] { return hooks.asked == 2; }));
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(hooks.calls, 2);
   EXPECT_EQ(DiskLib_ErrorKind(hooks.result), (uint32_t)DISKLIBERR_CANCELLED);
}

}  // namespace
