// deps: pq_qor_stats
/*
 * stats_bench.cpp --
 *
 *    The statistics build's hot paths: a Stats_Enter/Stats_Leave pair of
 *    the calling thread against the two bare Timer_GetCycles reads it
 *    needs, and a StatsLog_Printf line against a Log_Message line of the
 *    same text (both into a log file of a scratch directory).
 *
 *    pair: EnterLeave_pq EnterLeave_ref
 *    pair: LogLine_pq LogLine_ref
 */
#include <benchmark/benchmark.h>

#include "benchScratch.h"
#include "log/log.h"
#include "qor/driver/driver.h"
#include "qor/stats/stats.h"
#include "qor/stats/statsLog.h"
#include "thread/vthread.h"

#include <cstdlib>
#include <string>

namespace {

const StatsSetDesc kDescs[] = {{"outer", 0}, {"inner", 0}};

void
EnterLeave_pq(benchmark::State &state)
{
   VThread_Init(-1, nullptr);
   StatsBlock *b = Stats_AllocBlock(kDescs, 2);
   *Stats_GetSlot(VThread_GetCurrentId(), 0) = {&b->sets[0], 0, Timer_GetCycles()};
   for (auto _ : state) {
      StatsSaveArea save;
      Stats_Enter(&b->sets[1], &save);
      Stats_Leave(&b->sets[1], &save);
   }
   benchmark::DoNotOptimize(b->sets[1].entries[0].count);
   *Stats_GetSlot(VThread_GetCurrentId(), 0) = {nullptr, 0, 0};
   Stats_FreeBlock(b);
}
BENCHMARK(EnterLeave_pq);

void
EnterLeave_ref(benchmark::State &state)
{
   for (auto _ : state) {
      benchmark::DoNotOptimize(Timer_GetCycles());
      benchmark::DoNotOptimize(Timer_GetCycles());
   }
}
BENCHMARK(EnterLeave_ref);

/*
 * Both logs write into one scratch directory (which is also the machine
 * root); the statistics log has its own file in it.
 */
struct Logs {
   Logs() : scratch("stats_bench", "unused", 0, 1)
   {
      VThread_Init(-1, nullptr);
      std::string dir = scratch.path().substr(0, scratch.path().rfind('/'));
      std::string processLog = dir + "/process.log";
      Log_Init(processLog.c_str(), nullptr, nullptr, "stats_bench", "1.0");
      Log_DisableThrottling();
      StatsLog_SetDirectory(dir.c_str());
      StatsLog_Init(nullptr, "stats.bench.unsetFileName", "stats");
   }
   BenchScratch scratch;
};

Logs &
TheLogs(void)
{
   static Logs logs;
   return logs;
}

void
LogLine_pq(benchmark::State &state)
{
   TheLogs();
   for (auto _ : state) {
      StatsLog_Printf("STAT %u %u %s %u %llu %llu %llu %u\n", 7u, 0u, "pollWait", 12u, 345678ull,
                      12ull, 9876ull, 0u);
   }
}
BENCHMARK(LogLine_pq);

void
LogLine_ref(benchmark::State &state)
{
   TheLogs();
   for (auto _ : state) {
      Log_Message("STAT %u %u %s %u %llu %llu %llu %u\n", 7u, 0u, "pollWait", 12u, 345678ull,
                  12ull, 9876ull, 0u);
   }
}
BENCHMARK(LogLine_ref);

}  // namespace
