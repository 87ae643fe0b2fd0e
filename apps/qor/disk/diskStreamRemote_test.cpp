/*
 * diskStreamRemote_test.cpp --
 *
 *    Streamed disks of the remote form, their base served by a second
 *    process over HTTP (diskHttpServer on a port the system picks, read
 *    through diskHttpRemote.h's I/O manager): the chain is the machine's
 *    link, the read cache, the base; reads come from the server once and
 *    then from the read cache, writes land in the machine's link only; a
 *    link that names the base URL or the read cache again is refused
 *    with nothing left open. On a fake clock the prefetch waits for a
 *    warm cache and an idle guest, goes on after one idle 500 ms period,
 *    publishes the cached bytes every second, and when it completes the
 *    streaming settings are gone from the saved configuration and the
 *    disk opens as an ordinary one with the server gone.
 */
#include "qor/disk/diskStream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/net/childProcess.h"   /* the server, with its output lines */
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibPrefetch.h"
#include "file/file.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskPace.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/disk/testHelpers/diskHttpRemote.h"

namespace {

constexpr uint64_t kSectors = 65536;           /* 32 MiB */
constexpr uint64_t kWarmSectors = 53248;       /* 26 MiB: past the warm mark */

/* The fake core: timers kept in a list the test fires, publications recorded. */
struct FakeCore {
   struct Timer {
      void (*fn)(void *);
      void *data;
      uint64_t delayUs;
   };
   std::mutex lock;
   std::condition_variable cv;
   std::vector<Timer> timers;
   std::vector<std::pair<uint64_t, uint64_t>> published;   /* bytes, growth */
   std::vector<int> progress;
};
FakeCore fake;

uint64_t
FakeNow(void)
{
   return 0;
}

void
FakeStalled(int)
{
}

int
FakeRunState(void)
{
   return 1;
}

void
FakeArm(void (*fn)(void *), void *data, uint64_t delayUs)
{
   std::lock_guard<std::mutex> hold(fake.lock);
   fake.timers.push_back({fn, data, delayUs});
   fake.cv.notify_all();
}

void
FakeCancel(void (*fn)(void *), void *data)
{
   std::lock_guard<std::mutex> hold(fake.lock);
   fake.timers.erase(std::remove_if(fake.timers.begin(), fake.timers.end(),
                                    [&](const FakeCore::Timer &t) {
                                       return t.fn == fn && t.data == data;
                                    }),
                     fake.timers.end());
}

void
FakeSignal(void)
{
}

void
FakePublish(const char *, uint64_t bytes, uint64_t growth)
{
   std::lock_guard<std::mutex> hold(fake.lock);
   fake.published.push_back({bytes, growth});
}

void
FakeProgress(const char *, int percent)
{
   std::lock_guard<std::mutex> hold(fake.lock);
   fake.progress.push_back(percent);
   fake.cv.notify_all();
}

const PaceCoreOps kFakeCore = {FakeNow, FakeStalled, FakeRunState, FakeArm, FakeCancel, FakeSignal};
const StreamCoreOps kFakeStream = {FakePublish, FakeProgress};


struct WriteDone {
   std::mutex lock;
   std::condition_variable cv;
   int code = -1;
};

void
OnWriteDone(int code, void *data)
{
   WriteDone *w = static_cast<WriteDone *>(data);
   std::lock_guard<std::mutex> hold(w->lock);
   w->code = code;
   w->cv.notify_all();
}

class DiskStreamRemoteTest : public DiskDevicesTest {
protected:
   void SetUp() override
   {
      std::string dir = root_.path("server");
      ASSERT_TRUE(File_CreateDirHierarchy(dir.c_str()));
      server_ = std::make_unique<ChildProcess>(std::vector<std::string>{DISK_HTTP_SERVER, dir});
      ASSERT_TRUE(server_->Started());
      std::string port = server_->WaitForLine("PORT ");
      ASSERT_FALSE(port.empty());
      url_ = "http://127.0.0.1:" + port.substr(5) + "/base.pqdk";
      DiskDevicesTest::SetUp();
      manager_ = DiskHttpManager("TestHttp");
      ASSERT_TRUE(AioMgr_Register(&manager_));
      registered_ = true;
      DiskLib_Options()->remoteAioMgrName = "TestHttp";
      {
         std::lock_guard<std::mutex> hold(fake.lock);
         fake.timers.clear();
         fake.published.clear();
         fake.progress.clear();
      }
      savedCore_ = Pace_SetCoreOps(&kFakeCore);
      savedStream_ = Stream_SetCoreOps(&kFakeStream);

      /* The base on the server: a flat disk with data in every eighth block. */
      std::string base = dir + "/base.pqdk";
      CreateDisk(base, DISKLIB_KIND_MONOLITHIC_FLAT, kSectors);
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &h), 0u);
      for (uint64_t s = 5; s < kSectors; s += 1024) {
         std::vector<uint8_t> data(512, (uint8_t)(s / 1024 + 1));
         ASSERT_EQ(DiskLib_WriteSectors(h, s, 1, data.data(), nullptr, nullptr), 0u);
      }
      DiskLib_Close(h);
      reference_ = TestSupport_ReadFile(dir + "/base-flat.pqdk");
      ASSERT_EQ(reference_.size(), kSectors * 512);

      /* The machine's link and the read cache, both children of the URL. */
      CreateChildDisk(url_, root_.path("vm/base.change.pqdk"));
      CreateChildDisk(url_, root_.path("vm/base.cache.pqdk"));
      Config_SetBool(true, "ide0:0.present");
      Config_SetString("base.change.pqdk", "ide0:0.fileName");
      Config_SetString("persistent", "ide0:0.mode");
      Config_SetString("base.cache.pqdk", "ide0:0.rcFileName");
      Config_SetString(url_.c_str(), "ide0:0.baseUrl");
      ASSERT_TRUE(Config_Save());
   }
   void TearDown() override
   {
      Disk_FreeAll();
      Pace_SetCoreOps(savedCore_);
      Stream_SetCoreOps(savedStream_);
      if (registered_) {
         AioMgr_Unregister(&manager_);
      }
      DiskDevicesTest::TearDown();
      if (server_ != nullptr) {
         server_->Finish();
      }
   }
   static std::string Read(DiskLibHandle *h, uint64_t sector, uint64_t count)
   {
      std::string data(count * 512, '\xEE');
      EXPECT_EQ(DiskLib_ReadSectors(h, sector, count, &data[0], nullptr, nullptr), 0u);
      return data;
   }
   /* A guest write of one sector through the device's queue, waited for. */
   static int GuestWrite(DiskDevice *d, uint64_t sector, uint8_t byte)
   {
      std::vector<uint8_t> data(512, byte);
      AioMgrRequest *req = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(req, true, sector, 1, 512, data.data());
      WriteDone w;
      (void)Disk_QueueIO(d, req, nullptr, OnWriteDone, &w);
      AioMgr_FreeRequest(req);
      std::unique_lock<std::mutex> hold(w.lock);
      w.cv.wait_for(hold, std::chrono::seconds(60), [&w] { return w.code != -1; });
      return w.code;
   }
   /* Waits for a timer of fn to be armed and runs it (at most 60 s). */
   static bool Fire(void (*fn)(void *) = nullptr, uint64_t *delay = nullptr)
   {
      FakeCore::Timer t = {};
      {
         std::unique_lock<std::mutex> hold(fake.lock);
         auto find = [&] {
            return std::find_if(fake.timers.begin(), fake.timers.end(),
                                [&](const FakeCore::Timer &x) { return fn == nullptr || x.fn == fn; });
         };
         if (!fake.cv.wait_for(hold, std::chrono::seconds(60),
                               [&] { return find() != fake.timers.end(); })) {
            return false;
         }
         auto it = find();
         t = *it;
         fake.timers.erase(it);
      }
      if (delay != nullptr) {
         *delay = t.delayUs;
      }
      t.fn(t.data);
      return true;
   }
   /* The armed timer whose delay is delayUs (the pacing's or the cache timer's). */
   static void (*TimerWithDelay(uint64_t delayUs))(void *)
   {
      std::unique_lock<std::mutex> hold(fake.lock);
      void (*fn)(void *) = nullptr;
      fake.cv.wait_for(hold, std::chrono::seconds(60), [&] {
         for (const FakeCore::Timer &t : fake.timers) {
            if (t.delayUs == delayUs) {
               fn = t.fn;
               return true;
            }
         }
         return false;
      });
      return fn;
   }
   static size_t ArmedWithDelay(uint64_t delayUs)
   {
      std::lock_guard<std::mutex> hold(fake.lock);
      return (size_t)std::count_if(fake.timers.begin(), fake.timers.end(),
                                   [&](const FakeCore::Timer &t) { return t.delayUs == delayUs; });
   }
   static uint64_t CacheBlocks(DiskDevice *d)
   {
      uint8_t *map = nullptr;
      size_t n = 0;
      uint64_t block = 0;
      EXPECT_EQ(DiskLib_GetPresenceBitmap(d->handle, d->streamedLinks, 0, 0, &map, &n, &block),
                0u);
      uint64_t bytes = Stream_CachedBytes(map, n, block);
      free(map);
      return bytes / (block * 512);
   }

   std::unique_ptr<ChildProcess> server_;
   std::string url_;
   std::string reference_;
   AioMgrOps manager_ = {};
   bool registered_ = false;
   const PaceCoreOps *savedCore_ = nullptr;
   const StreamCoreOps *savedStream_ = nullptr;
};

TEST_F(DiskStreamRemoteTest, ReadsComeFromTheServerOnceAndWritesStayInTheMachinesLink)
{
   std::string cacheBefore = TestSupport_ReadFile(root_.path("vm/base.cache.pqdk"));
   ASSERT_TRUE(Disk_DefineAll()) << ::testing::PrintToString(TakePending());
   DiskDevice *d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   ASSERT_TRUE(d->isOpen);
   EXPECT_TRUE(Stream_HasRemoteBase(d));
   EXPECT_EQ(d->streamedLinks, 1u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(d->handle, &info), 0u);
   ASSERT_EQ(info->linkCount, 3u);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(ArmedWithDelay(STREAM_CACHE_TICK_US), 1u) << "the cache-usage timer";

   int before = diskHttpReads.load();
   EXPECT_TRUE(Read(d->handle, 0, 2048) == reference_.substr(0, 2048 * 512));
   int fetched = diskHttpReads.load() - before;
   EXPECT_GT(fetched, 0);
   EXPECT_TRUE(server_->Saw("GET /base-flat.pqdk"));
   EXPECT_TRUE(Read(d->handle, 0, 2048) == reference_.substr(0, 2048 * 512));
   EXPECT_EQ(diskHttpReads.load() - before, fetched) << "the second read is the cache's";
   EXPECT_EQ(CacheBlocks(d), 16u);

   std::vector<uint8_t> data(512, 0xC9);
   ASSERT_EQ(DiskLib_WriteSectors(d->handle, 1029, 1, data.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(Read(d->handle, 1029, 1), std::string(512, '\xC9'));
   ASSERT_TRUE(Fire(nullptr));   /* one tick: what is cached, published */
   {
      std::lock_guard<std::mutex> hold(fake.lock);
      ASSERT_EQ(fake.published.size(), 2u);
      EXPECT_EQ(fake.published[1].first, 16u * 128 * 512);
      EXPECT_EQ(fake.published[1].second, 16u * 128 * 512 - fake.published[0].first);
   }
   Disk_FreeAll();
   EXPECT_EQ(OpenDiskCount(), 0);
   EXPECT_EQ(ArmedWithDelay(STREAM_CACHE_TICK_US), 0u);

   /* The write is the machine's link's; the cache holds only what was read. */
   EXPECT_TRUE(TestSupport_ReadFile(root_.path("server/base-flat.pqdk")) == reference_);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(root_.path("vm/base.cache.pqdk").c_str(), DISKLIB_FLAG_READ_ONLY,
                          nullptr, &h),
             0u);
   EXPECT_TRUE(Read(h, 0, 2048) == reference_.substr(0, 2048 * 512));
   EXPECT_EQ(Read(h, 2048, 1), std::string(512, '\0'));
   DiskLib_Close(h);
   EXPECT_FALSE(TestSupport_ReadFile(root_.path("vm/base.cache.pqdk")) == cacheBefore);
}

TEST_F(DiskStreamRemoteTest, ALinkThatIsTheBaseOrTheReadCacheIsRefused)
{
   std::string cache = root_.path("vm/base.cache.pqdk");
   std::string over = root_.path("vm/over.pqdk");
   CreateChildDisk(cache, over);   /* a machine's link over the read cache itself */
   struct Case {
      std::string file;
   } cases[] = {{url_}, {cache}, {over}};
   for (const Case &c : cases) {
      DiskDevice d = {};
      snprintf(d.name, sizeof d.name, "ide0:0");
      DiskLibHandle *h = nullptr;
      char *name = nullptr;
      DiskLibError err = Stream_OpenRemote(&d, c.file.c_str(), DISK_OPEN_ALWAYS, &h, &name);
      EXPECT_EQ(err, DiskLib_MakeError(DISKLIBERR_FAILED, 0)) << c.file;
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(d.streamedLinks, 0u);
      EXPECT_EQ(OpenDiskCount(), 0) << c.file;
      EXPECT_EQ(ArmedWithDelay(STREAM_CACHE_TICK_US), 0u);
      (void)TakePending();
   }
}

TEST_F(DiskStreamRemoteTest, ThePrefetchWaitsForAWarmCacheAndAnIdleGuestThenSettlesTheDisk)
{
   ASSERT_TRUE(Disk_DefineAll()) << ::testing::PrintToString(TakePending());
   DiskDevice *d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   void (*tick)(void *) = TimerWithDelay(STREAM_CACHE_TICK_US);
   ASSERT_NE(tick, nullptr);
   uint64_t opened = CacheBlocks(d);   /* what the open itself read */

   /* Cold: the copy is held, and looked at again every 500 ms. */
   ASSERT_EQ(Stream_Prefetch(d, true), DISKLIBERR_PENDING);
   EXPECT_EQ(DiskLib_ErrorKind(Stream_Prefetch(d, true)), (uint32_t)DISKLIBERR_EXISTS);
   void (*pace)(void *) = TimerWithDelay(STREAM_PACE_RETRY_US);
   ASSERT_NE(pace, nullptr);
   ASSERT_TRUE(Fire(pace));
   ASSERT_NE(TimerWithDelay(STREAM_PACE_RETRY_US), nullptr) << "still cold: armed again";
   EXPECT_EQ(CacheBlocks(d), opened) << "nothing copied while held";

   /* The guest reads 26 MiB; the next tick finds the cache warm. */
   for (uint64_t s = 0; s < kWarmSectors; s += 4096) {
      ASSERT_TRUE(Read(d->handle, s, 4096) == reference_.substr(s * 512, 4096 * 512));
   }
   ASSERT_TRUE(Fire(tick));
   {
      std::lock_guard<std::mutex> hold(fake.lock);
      ASSERT_GE(fake.published.size(), 2u);
      size_t n = fake.published.size();
      EXPECT_EQ(fake.published[n - 1].first, kWarmSectors * 512);
      EXPECT_EQ(fake.published[n - 1].second, kWarmSectors * 512 - fake.published[n - 2].first);
   }

   /* A write into cached blocks is not pending; one into a block the cache lacks is. */
   Stream_NoteWrite(d, 1000, 100, 8);
   EXPECT_TRUE(d->pendingStreamWrites.empty());
   Stream_NoteWrite(d, 1001, kWarmSectors - 4, 8);
   EXPECT_EQ(d->pendingStreamWrites, std::vector<uint64_t>{1001});
   ASSERT_TRUE(Fire(pace));
   EXPECT_NE(TimerWithDelay(STREAM_PACE_RETRY_US), nullptr) << "a write is pending";
   Stream_WriteDone(d, 1001);
   EXPECT_TRUE(d->pendingStreamWrites.empty());
   EXPECT_EQ(GuestWrite(d, 200, 0x77), DISK_IO_DONE);
   EXPECT_EQ(d->completedStreamWrites, 1u) << "only the one that was pending counts";
   EXPECT_EQ(GuestWrite(d, kSectors - 1, 0x78), DISK_IO_DONE);
   EXPECT_EQ(d->completedStreamWrites, 2u);
   ASSERT_TRUE(Fire(pace));
   EXPECT_EQ(d->completedStreamWrites, 0u) << "writes ended in that period: once more";
   EXPECT_EQ(CacheBlocks(d), kWarmSectors / 128);

   /* One idle period: the copy goes on to its end. */
   ASSERT_TRUE(Fire(pace));
   for (int i = 0; i < 6000 && d->prefetchRunning.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_FALSE(d->prefetchRunning.load());
   EXPECT_EQ(d->streamedLinks, 0u);
   EXPECT_EQ(SavedValue("ide0:0.baseUrl"), "(none)");
   EXPECT_EQ(SavedValue("ide0:0.rcFileName"), "(none)");
   EXPECT_EQ(SavedValue("ide0:0.fileName"), "base.change.pqdk");
   EXPECT_EQ(ArmedWithDelay(STREAM_CACHE_TICK_US), 0u);
   {
      std::lock_guard<std::mutex> hold(fake.lock);
      ASSERT_FALSE(fake.progress.empty());
      EXPECT_EQ(fake.progress.front(), 1);
      EXPECT_EQ(fake.progress.back(), -1);
   }
   Disk_FreeAll();

   /* With the server gone the disk opens plainly: the machine's link over the cache. */
   server_->Finish();
   server_.reset();
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(root_.path("vm/base.cache.pqdk").c_str(), DISKLIB_FLAG_READ_ONLY,
                          nullptr, &h),
             0u);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->parentContentId, 0xFFFFFFFFu);
   DiskLib_FreeInfo(info);
   EXPECT_TRUE(Read(h, 0, kSectors) == reference_) << "the cache alone is the base";
   DiskLib_Close(h);
   ASSERT_TRUE(Disk_DefineAll()) << ::testing::PrintToString(TakePending());
   d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   EXPECT_FALSE(Stream_HasRemoteBase(d));
   EXPECT_EQ(d->streamedLinks, 0u);
   ASSERT_EQ(DiskLib_GetInfo(d->handle, &info), 0u);
   EXPECT_EQ(info->linkCount, 2u);
   DiskLib_FreeInfo(info);
   std::string expected = reference_;
   expected.replace(200 * 512, 512, std::string(512, '\x77'));
   expected.replace((kSectors - 1) * 512, 512, std::string(512, '\x78'));
   EXPECT_TRUE(Read(d->handle, 0, kSectors) == expected);
}

TEST_F(DiskStreamRemoteTest, PowerOnStartsThePrefetchWhenReadCachesPersistAndTheOptionSwitchesIt)
{
   /* An ordinary disk beside the streamed one is passed over, not a failure. */
   CreateDisk(root_.path("vm/plain.pqdk"), DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
   Config_SetBool(true, "ide0:1.present");
   Config_SetString("plain.pqdk", "ide0:1.fileName");
   Config_SetBool(true, DISK_STREAM_PERSIST_CACHES);
   ASSERT_TRUE(Disk_DefineAll()) << ::testing::PrintToString(TakePending());
   DiskDevice *d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   EXPECT_TRUE(d->prefetchRunning.load());
   EXPECT_TRUE(DiskLib_PrefetchRunning(d->handle));
   ASSERT_NE(TimerWithDelay(STREAM_PACE_RETRY_US), nullptr) << "held: the cache is cold";

   Stream_PrefetchAll(false);
   EXPECT_FALSE(d->prefetchRunning.load());
   EXPECT_FALSE(DiskLib_PrefetchRunning(d->handle));
   EXPECT_EQ(ArmedWithDelay(STREAM_PACE_RETRY_US), 0u);
   EXPECT_EQ(d->streamedLinks, 1u) << "still streamed";
   EXPECT_EQ(SavedValue("ide0:0.baseUrl"), url_);
   {
      std::lock_guard<std::mutex> hold(fake.lock);
      EXPECT_EQ(fake.progress, (std::vector<int>{1, -1}));
   }

   Stream_PrefetchAll(true);
   EXPECT_TRUE(d->prefetchRunning.load());
   Disk_FreeAll();   /* closing stops it */
   EXPECT_EQ(OpenDiskCount(), 0);
   EXPECT_EQ(ArmedWithDelay(STREAM_PACE_RETRY_US), 0u);
   EXPECT_EQ(ArmedWithDelay(STREAM_CACHE_TICK_US), 0u);
}

}  // namespace
