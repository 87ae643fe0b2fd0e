// deps: pq_qor
/*
 * calendar_bench.cpp --
 *
 *    The clock's seconds-to-date conversion against the C library's
 *    gmtime_r over the same 10^6 times of +/- 10^10 seconds.
 *
 *    pair: secondsToDate/pq secondsToDate/ref
 */
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <vector>

#include "qor/devices/legacy/calendar.h"

namespace {

// Converts one shared list of random times to dates, once with the clock's own routine and once
// with gmtime_r. The list is built at the first call and reused, so both cases see the same values
// in the same order, and both fetch it before timing starts.
const std::vector<int64_t> &
Times(void)
{
   static const std::vector<int64_t> times = [] {
      // The fixed seed repeats the same times in every run. For gmtime_r the range reaches about
      // 317 years either side of 1970, so negative times are covered too.
      std::mt19937_64 rng(7);
      std::uniform_int_distribution<int64_t> dist(-10000000000LL, 10000000000LL);
      std::vector<int64_t> v(1000000);
      for (int64_t &t : v) {
         t = dist(rng);
      }
      return v;
   }();
   return times;
}

void
BM_SecondsToDate(benchmark::State &state)
{
   const std::vector<int64_t> &times = Times();
   for (auto _ : state) {
      int64_t sum = 0;
      for (int64_t t : times) {
         ClockDate d;
         Time_SecondsToDate(t, &d);
         // Folding two fields into a sum that is handed to DoNotOptimize keeps the conversions
         // from being dropped as unused.
         sum += d.day + d.second;
      }
      benchmark::DoNotOptimize(sum);
   }
}
BENCHMARK(BM_SecondsToDate)->Name("secondsToDate/pq")->Unit(benchmark::kMillisecond);

void
BM_GmTime(benchmark::State &state)
{
   const std::vector<int64_t> &times = Times();
   for (auto _ : state) {
      int64_t sum = 0;
      for (int64_t t : times) {
         time_t tt = (time_t)t;
         struct tm d;
         gmtime_r(&tt, &d);
         sum += d.tm_mday + d.tm_sec;
      }
      benchmark::DoNotOptimize(sum);
   }
}
BENCHMARK(BM_GmTime)->Name("secondsToDate/ref")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
