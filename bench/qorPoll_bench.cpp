// deps: pq_qor
/*
 * qorPoll_bench.cpp --
 *
 *    The VM process's poll loop against what it is built on, each pair in
 *    one run:
 *
 *    - a wake-up: one thread sets an event and waits until the polling
 *      thread's callback answers, against the same round trip over a raw
 *      eventfd and poll(2) between the same two threads;
 *    - dispatching 10,000 pending one-shot timers in one pass, against a
 *      std::multimap keyed by deadline doing the same;
 *    - the same timers added and then dispatched, both timed, against the
 *      same multimap: where ordering the timers costs, as they are added or
 *      in the pass, it counts on both sides.
 *
 *    pair: BM_PollEventToCallback/real_time BM_RawEventfdRoundTrip/real_time
 *    pair: BM_PollDispatchPendingTimers BM_MultimapDispatchPendingTimers
 *    pair: BM_PollAddAndDispatchTimers BM_MultimapAddAndDispatchTimers
 */
#include <benchmark/benchmark.h>

#include "benchThreads.h"

#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "qor/poll/qorPoll.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

void
EventfdWait(int fd)
{
   pollfd pfd = {fd, POLLIN, 0};
   while (poll(&pfd, 1, -1) != 1) {
   }
   uint64_t value;
   (void)!read(fd, &value, sizeof value);
}

void
EventfdSignal(int fd)
{
   uint64_t one = 1;
   (void)!write(fd, &one, sizeof one);
}

/* ---- Wake-up round trip ---- */

struct Trip {
   PlatHandle request;
   int answer;
   PlatHandle stop;
   bool exit;
};

void
Answer(void *data)
{
   EventfdSignal(static_cast<Trip *>(data)->answer);
}

void
Stop(void *data)
{
   static_cast<Trip *>(data)->exit = true;
}

void
BM_PollEventToCallback(benchmark::State &state)
{
   BenchThreads_Setup();
   Poll_InitWithImpl(&qorPollImpl);
   Trip trip = {PlatEvent_Create(false, false, nullptr), eventfd(0, 0),
                PlatEvent_Create(false, false, nullptr), false};
   const PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
   const int flags = POLL_FLAG_PERIODIC | QORPOLL_FLAG_NO_MACHINE_LOCK;
   Poll_AddCallback(main, flags, Answer, &trip, POLL_DEVICE, trip.request, nullptr);
   Poll_AddCallback(main, flags, Stop, &trip, POLL_DEVICE, trip.stop, nullptr);
   std::thread poller([&] { Poll_Loop(true, &trip.exit, POLL_CS_MAIN); });
   for (auto _ : state) {
      PlatEvent_Set(trip.request);
      EventfdWait(trip.answer);
   }
   PlatEvent_Set(trip.stop);
   poller.join();
   Poll_Exit();
   PlatHandle_Close(trip.request);
   PlatHandle_Close(trip.stop);
   close(trip.answer);
}
BENCHMARK(BM_PollEventToCallback)->UseRealTime();

void
BM_RawEventfdRoundTrip(benchmark::State &state)
{
   int request = eventfd(0, 0);
   int answer = eventfd(0, 0);
   std::atomic<bool> done{false};
   std::thread other([&] {
      for (;;) {
         EventfdWait(request);
         if (done.load()) {
            return;
         }
         EventfdSignal(answer);
      }
   });
   for (auto _ : state) {
      EventfdSignal(request);
      EventfdWait(answer);
   }
   done = true;
   EventfdSignal(request);
   other.join();
   close(request);
   close(answer);
}
BENCHMARK(BM_RawEventfdRoundTrip)->UseRealTime();

/* ---- 10,000 pending timers ---- */

constexpr int kTimers = 10000;
int64_t benchNow;
int64_t BenchClock() { return benchNow; }
long fired;

void
CountFire(void *)
{
   fired++;
}

/* Deadlines spread over a second, in a scrambled order. */
int64_t
Delay(int i)
{
   return 1 + (int64_t)((uint32_t)i * 2654435761u % 1000000u);
}

/* The timers added, then dispatched in one pass; with timeAdds false only the pass is timed. */
void
PollTimers(benchmark::State &state, bool timeAdds)
{
   BenchThreads_Setup();
   QorPollSetClock(BenchClock);
   Poll_InitWithImpl(&qorPollImpl);
   const PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
   for (auto _ : state) {
      if (!timeAdds) {
         state.PauseTiming();
      }
      benchNow = 1000000;
      for (int i = 0; i < kTimers; i++) {
         Poll_AddCallback(main, QORPOLL_FLAG_NO_MACHINE_LOCK, CountFire, nullptr, POLL_REALTIME,
                          Delay(i), nullptr);
      }
      benchNow += 2000000;
      fired = 0;
      if (!timeAdds) {
         state.ResumeTiming();
      }
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      benchmark::DoNotOptimize(fired);
   }
   Poll_Exit();
   QorPollSetClock(nullptr);
   state.SetItemsProcessed(state.iterations() * kTimers);
}

void
MultimapTimers(benchmark::State &state, bool timeAdds)
{
   std::multimap<int64_t, std::function<void()>> timers;
   for (auto _ : state) {
      if (!timeAdds) {
         state.PauseTiming();
      }
      int64_t now = 1000000;
      for (int i = 0; i < kTimers; i++) {
         timers.emplace(now + Delay(i), [] { CountFire(nullptr); });
      }
      now += 2000000;
      fired = 0;
      if (!timeAdds) {
         state.ResumeTiming();
      }
      while (!timers.empty() && timers.begin()->first <= now) {
         auto f = std::move(timers.begin()->second);
         timers.erase(timers.begin());
         f();
      }
      benchmark::DoNotOptimize(fired);
   }
   state.SetItemsProcessed(state.iterations() * kTimers);
}

void BM_PollDispatchPendingTimers(benchmark::State &state) { PollTimers(state, false); }
BENCHMARK(BM_PollDispatchPendingTimers);

void BM_MultimapDispatchPendingTimers(benchmark::State &state) { MultimapTimers(state, false); }
BENCHMARK(BM_MultimapDispatchPendingTimers);

void BM_PollAddAndDispatchTimers(benchmark::State &state) { PollTimers(state, true); }
BENCHMARK(BM_PollAddAndDispatchTimers);

void BM_MultimapAddAndDispatchTimers(benchmark::State &state) { MultimapTimers(state, true); }
BENCHMARK(BM_MultimapAddAndDispatchTimers);

}  // namespace

BENCHMARK_MAIN();
