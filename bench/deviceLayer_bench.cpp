// deps: pq_qor
/*
 * deviceLayer_bench.cpp --
 *
 *    The device layer's hot paths against what they stand in for, each
 *    pair in one run:
 *
 *    - a guest port read through the dispatch table (IOPort_Access), with
 *      no owner lock against an indirect call of the same handler, and
 *      with one against the same call between the take and the drop of a
 *      std::recursive_mutex;
 *    - a main-thread call round trip (MainCall_Run, a poll thread serving
 *      the real-time class) against a bare condition-variable hand-off
 *      between the same two threads.
 */
#include <benchmark/benchmark.h>

#include "benchThreads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pollDefault/poll.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/poll/mainCall.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

uint32_t portState;

int
BenchHandler(void *context, uint16_t, uint32_t, uint32_t, uint32_t direction, void *value)
{
   uint32_t *state = static_cast<uint32_t *>(context);
   if ((direction & IOPORT_DIR_READ) != 0) {
      *static_cast<uint32_t *>(value) = ++*state;
   }
   return 1;
}

void
PortDispatch(benchmark::State &state, bool locked)
{
   BenchThreads_Setup();
   UserRecMutex lock;
   UserRecMutex_Init(&lock, 40);
   IOPort_Register(0x60, BenchHandler, &portState, "bench", 0, nullptr,
                   locked ? &lock : nullptr);
   uint32_t value = 0;
   for (auto _ : state) {
      IOPort_Access(0x60, 4, IOPORT_DIR_READ, 1, &value);
      benchmark::DoNotOptimize(value);
   }
   IOPort_Unregister(0x60, 1);
   UserRecMutex_Destroy(&lock);
}
void
BM_PortDispatch(benchmark::State &state)
{
   PortDispatch(state, false);
}
BENCHMARK(BM_PortDispatch)->Name("portDispatch/pq");

void
BM_PortDispatchLocked(benchmark::State &state)
{
   PortDispatch(state, true);
}
BENCHMARK(BM_PortDispatchLocked)->Name("portDispatchLocked/pq");

void
BM_DirectHandlerCall(benchmark::State &state)
{
   IOPortHandler volatile handler = BenchHandler;
   uint32_t value = 0;
   for (auto _ : state) {
      handler(&portState, 0x60, 1, 4, IOPORT_DIR_READ, &value);
      benchmark::DoNotOptimize(value);
   }
}
BENCHMARK(BM_DirectHandlerCall)->Name("portDispatch/ref");

void
BM_LockedHandlerCall(benchmark::State &state)
{
   IOPortHandler volatile handler = BenchHandler;
   std::recursive_mutex lock;
   uint32_t value = 0;
   for (auto _ : state) {
      lock.lock();
      handler(&portState, 0x60, 1, 4, IOPORT_DIR_READ, &value);
      lock.unlock();
      benchmark::DoNotOptimize(value);
   }
}
BENCHMARK(BM_LockedHandlerCall)->Name("portDispatchLocked/ref");

long work;

void
Work(void *)
{
   work++;
}

void
BM_MainCallRoundTrip(benchmark::State &state)
{
   BenchThreads_Setup();
   Poll_InitWithImpl(&qorPollImpl);
   Poll_StartMultithreaded();
   MainCall call{};
   MainCall_Init(&call, 80);
   std::atomic<bool> stop{false};
   std::thread poller([&] {
      VThread_GetCurrentId();
      while (!stop.load()) {
         Poll_LoopOnce(QORPOLL_CS_REALTIME, 1000, nullptr);
      }
   });
   for (auto _ : state) {
      MainCall_Run(&call, Work, nullptr, 0);
   }
   stop = true;
   poller.join();
   Poll_StopMultithreaded();
   Poll_Exit();
   UserRecMutex_Destroy(&call.inner);
   UserMutex_Destroy(&call.outer);
}
BENCHMARK(BM_MainCallRoundTrip)->Name("mainCall/pq")->UseRealTime();

void
BM_CondVarHandOff(benchmark::State &state)
{
   std::mutex m;
   std::condition_variable cv;
   bool pending = false;
   bool stop = false;
   std::thread other([&] {
      std::unique_lock<std::mutex> g(m);
      for (;;) {
         cv.wait(g, [&] { return pending || stop; });
         if (stop) {
            return;
         }
         Work(nullptr);
         pending = false;
         cv.notify_all();
      }
   });
   for (auto _ : state) {
      std::unique_lock<std::mutex> g(m);
      pending = true;
      cv.notify_all();
      cv.wait(g, [&] { return !pending; });
   }
   {
      std::lock_guard<std::mutex> g(m);
      stop = true;
   }
   cv.notify_all();
   other.join();
}
BENCHMARK(BM_CondVarHandOff)->Name("mainCall/ref")->UseRealTime();

}  // namespace
