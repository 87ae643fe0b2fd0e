// deps: pq_misc
/*
 * hostinfoTimer_bench.cpp --
 *
 *    One read of the lock-free microsecond clock, and of the locked and
 *    guarded one, against a plain clock_gettime of the monotonic clock:
 *    what the conversion and the lock cost on top of the system clock.
 *
 *    pair: timer_us/pq timer_us/ref
 *    pair: system_timer_us/pq system_timer_us/ref
 */
#include "misc/hostinfo.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

void
BM_TimerUs(benchmark::State &state)
{
   Hostinfo_TimerUs();   /* the one-time set-up stays out of the loop */
   for (auto _ : state) {
      benchmark::DoNotOptimize(Hostinfo_TimerUs());
   }
}

void
BM_SystemTimerUs(benchmark::State &state)
{
   Hostinfo_SystemTimerUs();
   for (auto _ : state) {
      benchmark::DoNotOptimize(Hostinfo_SystemTimerUs());
   }
}

void
BM_ClockGettime(benchmark::State &state)
{
   for (auto _ : state) {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      benchmark::DoNotOptimize(ts);
   }
}

}  // namespace

BENCHMARK(BM_TimerUs)->Name("timer_us/pq");
BENCHMARK(BM_ClockGettime)->Name("timer_us/ref");
BENCHMARK(BM_SystemTimerUs)->Name("system_timer_us/pq");
BENCHMARK(BM_ClockGettime)->Name("system_timer_us/ref");
