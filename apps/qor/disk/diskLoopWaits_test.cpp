/*
 * diskLoopWaits_test.cpp --
 *
 *    The disk library's waiting operations called from a poll callback,
 *    as the VM process calls them, with the VM process's I/O back ends
 *    delivering their completions on that same loop: a shrink, a
 *    defragment and the stop of a read-cache copy that has a request in
 *    flight each come back (a watchdog fails the program instead of
 *    letting a hang block the run) with the disk's data intact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibPrefetch.h"
#include "pollDefault/poll.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/aio/aioBackends.h"
#include "qor/aio/aioConsts.h"
#include "qor/workerPool.h"
#include "thread/vthread.h"

namespace {

constexpr uint64_t kCapacity = 8192;
/* 16 blocks of 128 sectors: fewer than a copy takes in one run. */
constexpr uint64_t kSmallCapacity = 2048;
constexpr auto kBound = std::chrono::seconds(60);

/* Ends the program when a scenario has not come back within the bound. */
class Watchdog {
public:
   explicit Watchdog(const std::string &what)
      : thread_([this, what] {
           std::unique_lock<std::mutex> hold(lock_);
           if (!cv_.wait_for(hold, kBound, [this] { return done_; })) {
              fprintf(stderr, "%s did not come back: it waits on the loop that must finish it\n",
                      what.c_str());
              std::_Exit(1);
           }
        })
   {
   }
   ~Watchdog()
   {
      {
         std::lock_guard<std::mutex> hold(lock_);
         done_ = true;
      }
      cv_.notify_all();
      thread_.join();
   }

private:
   std::mutex lock_;
   std::condition_variable cv_;
   bool done_ = false;
   std::thread thread_;
};

struct Backend {
   const char *name;
   bool (*enable)(void);
   void (*disable)(void);
};

void
PrintTo(const Backend &b, std::ostream *os)
{
   *os << b.name;
}

const Backend kBackends[] = {
   {AIOWORKER_NAME, AioWorker_Enable, AioWorker_Disable},
   {AIOPOLLEVENT_NAME, AioPollEvent_Enable, AioPollEvent_Disable},
};

class DiskLoopWaits : public DiskTest, public ::testing::WithParamInterface<Backend> {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      static bool ready = (UserSync_Init(), VThread_Init(VTHREAD_INVALID_ID, "main"), true);
      (void)ready;
      WorkerPool_Exit();
      Poll_InitDefault();
      Config_SetLong(4, AIOWORKER_CFG_THREADS);
      ASSERT_TRUE(WorkerPool_Init());
      ASSERT_TRUE(GetParam().enable());
      DiskLib_Options()->unbufferedAioMgrName = GetParam().name;
      DiskLib_Options()->bufferedAioMgrName = GetParam().name;
   }
   void TearDown() override
   {
      /* A test that failed half-way leaves its disk open: it closes on the back end it used. */
      std::vector<DiskLibHandle *> open;
      DiskLib_ForEachOpenDisk(
         [](DiskLibHandle *h, void *data) {
            static_cast<std::vector<DiskLibHandle *> *>(data)->push_back(h);
         },
         &open);
      for (DiskLibHandle *h : open) {
         DiskLib_Close(h);
      }
      GetParam().disable();
      WorkerPool_Exit();
      Poll_Exit();
      DiskTest::TearDown();
   }

   /* Runs fn once from a main-loop callback, turning the loop until it returned. */
   static void OnLoop(const std::string &what, std::function<void()> fn)
   {
      struct Call {
         std::function<void()> fn;
         bool returned = false;
      } call{std::move(fn)};
      Watchdog dog(what);
      ASSERT_EQ(Poll_AddEventCallback(
                   [](void *data) {
                      Call *c = static_cast<Call *>(data);
                      c->fn();
                      c->returned = true;
                   },
                   &call, false, 0, nullptr),
                POLL_STATUS_OK);
      while (!call.returned) {
         Poll_LoopOnce(POLL_CS_MAIN, 10000, &call.returned);
      }
   }

   /* Writes byte into every sector of the blocks listed (128 sectors each), from the loop. */
   static void Fill(DiskLibHandle *h, const std::vector<uint64_t> &blocks, uint8_t byte)
   {
      std::vector<uint8_t> data(128 * 512, byte);
      for (uint64_t b : blocks) {
         ASSERT_EQ(DiskLib_WriteSectors(h, b * 128, 128, data.data(), nullptr, nullptr), 0u);
      }
   }
   /* The first byte of each listed block. */
   static std::vector<int> Firsts(DiskLibHandle *h, const std::vector<uint64_t> &blocks)
   {
      std::vector<int> out;
      std::vector<uint8_t> data(512, 0xEE);
      for (uint64_t b : blocks) {
         out.push_back(DiskLib_ReadSectors(h, b * 128, 1, data.data(), nullptr, nullptr) == 0u
                          ? data[0]
                          : -1);
      }
      return out;
   }
};

/* Shrink and defragment, called on the loop thread; each rewrites the extent in a new file. */
TEST_P(DiskLoopWaits, ShrinkAndDefragmentComeBackOnTheLoopThread)
{
   struct Case {
      const char *name;
      DiskLibError (*run)(DiskLibHandle *);
   };
   const Case cases[] = {
      {"shrink", [](DiskLibHandle *h) { return DiskLib_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0); }},
      {"defragment", [](DiskLibHandle *h) { return DiskLib_Defragment(h, nullptr, nullptr); }},
   };
   const std::vector<uint64_t> data = {1, 7, 40, 63};
   const std::vector<uint64_t> zeros = {3, 20};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = root_.path(std::string("vm/") + c.name + ".pqdk");
      CreateDisk(path, DISKLIB_KIND_MONOLITHIC_SPARSE, kCapacity);
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), 0u);
      Fill(h, data, 0x5A);
      Fill(h, zeros, 0);
      DiskLibError result = DISKLIBERR_FAILED;
      OnLoop(c.name, [&] { result = c.run(h); });
      EXPECT_EQ(result, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(result);
      EXPECT_EQ(Firsts(h, data), std::vector<int>(data.size(), 0x5A));
      EXPECT_EQ(Firsts(h, zeros), std::vector<int>(zeros.size(), 0));
      DiskLib_Close(h);
   }
}

/* What the copy's hooks share with the loop. */
struct Pacing {
   std::mutex lock;
   std::condition_variable cv;
   uint64_t blocks = 0;    /* of the disk: the copy asks once per block of its first run */
   uint64_t asked = 0;
   bool atLast = false;    /* the worker asks for the last block, then copies the run */
   bool released = false;
   std::atomic<int> doneCalls{0};
};

/*
 * A copy into the read cache is stopped from the loop when its worker
 * has taken its blocks and goes on to read and write them: the
 * completions of those requests come on the loop, so the stop must let
 * them arrive rather than only wait for the worker.
 */
TEST_P(DiskLoopWaits, StoppingACopyFromTheLoopLetsItsRequestsFinish)
{
   /* The link the copy reads is sparse over a flat base: it is read through the library. */
   std::string base = root_.path("vm/base.pqdk");
   std::string mid = root_.path("vm/base.mid.pqdk");
   std::string cache = root_.path("vm/base.cache.pqdk");
   std::string top = root_.path("vm/base.change.pqdk");
   CreateDisk(base, DISKLIB_KIND_MONOLITHIC_FLAT, kSmallCapacity);
   const std::vector<uint64_t> blocks = {0, 1, 2, 5, 9, 13};
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &h), 0u);
      Fill(h, blocks, 0xB7);
      DiskLib_Close(h);
   }
   CreateChildDisk(base, mid);
   CreateChildDisk(mid, cache);
   CreateChildDisk(cache, top);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);

   Pacing pacing;
   uint8_t *bitmap = nullptr;
   size_t bytes = 0;
   uint64_t blockSectors = 0;
   ASSERT_EQ(DiskLib_GetPresenceBitmap(h, 1, 0, 0, &bitmap, &bytes, &blockSectors), 0u);
   free(bitmap);
   ASSERT_EQ(blockSectors, 128u);
   pacing.blocks = kSmallCapacity / blockSectors;
   bool stopped = false;
   OnLoop("the stop of a read-cache copy", [&] {
      DiskLibError started = DiskLib_Prefetch(
         h, 2, 1, nullptr, nullptr,
         [](void *data, DiskLibError) { static_cast<Pacing *>(data)->doneCalls++; }, &pacing,
         [](void *data) {
            Pacing *p = static_cast<Pacing *>(data);
            std::unique_lock<std::mutex> hold(p->lock);
            if (++p->asked == p->blocks) {
               p->atLast = true;
               p->cv.notify_all();
               p->cv.wait_for(hold, kBound, [p] { return p->released; });
            }
            return true;
         },
         &pacing);
      ASSERT_EQ(DiskLib_ErrorKind(started), DISKLIBERR_PENDING);
      {
         std::unique_lock<std::mutex> hold(pacing.lock);
         ASSERT_TRUE(pacing.cv.wait_for(hold, kBound, [&] { return pacing.atLast; }));
         pacing.released = true;
      }
      pacing.cv.notify_all();
      stopped = DiskLib_PrefetchStop(h);
   });
   EXPECT_TRUE(stopped);
   EXPECT_EQ(pacing.doneCalls.load(), 1);
   EXPECT_FALSE(DiskLib_PrefetchRunning(h));
   EXPECT_EQ(Firsts(h, blocks), std::vector<int>(blocks.size(), 0xB7));
   DiskLib_Close(h);
}

INSTANTIATE_TEST_SUITE_P(Backends, DiskLoopWaits, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace
