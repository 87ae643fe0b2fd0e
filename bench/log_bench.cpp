// deps: pq_log
/*
 * log_bench.cpp --
 *
 *    Log_Message, the most called function of the system, against the
 *    floor it cannot beat: one write(2) of the same bytes to a file. Both
 *    write into files of a fresh temporary directory (which is also the
 *    machine root). The process log runs with its default prefix (time
 *    stamp with milliseconds and thread name) and without throttling, so
 *    every line reaches the file.
 *
 *    "burst/pq" logs 64 such lines inside a burst (Log_BeginBurst), which
 *    writes them a few at a time; "burst/ref" writes the same 64 lines
 *    with one write(2) each, as lines outside a burst reach the file.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "log/log.h"
#include "benchTmpDir.h"

namespace {

std::string benchDir;

/* The scratch directory, made once; removed at exit. */
const std::string &
BenchDir(void)
{
   if (benchDir.empty()) {
      std::string templ = BenchTmpDir() + "/pqlogbench-XXXXXX";
      if (mkdtemp(templ.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      benchDir = templ;
      setenv("PELQAR_ROOT", benchDir.c_str(), 1);
      atexit([] {
         std::string cmd = "rm -rf '" + benchDir + "'";
         if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", benchDir.c_str());
         }
      });
   }
   return benchDir;
}

/* One log line as the process log writes it, prefix included. */
std::string
SampleLine(void)
{
   return "Dec 21 06:27:00.123: vthread-3| bench line 123456 of 'component' done\n";
}

/*
 * The process log, opened once, unthrottled. (Log_DisableThrottling would
 * also end bursts: it is the panic path's call.)
 */
bool
ProcessLogReady(void)
{
   static bool ready = false;
   if (!ready) {
      std::string path = BenchDir() + "/log.log";
      if (!Log_Init(path.c_str(), nullptr, nullptr, "bench", "1")) {
         return false;
      }
      Log_ProcessLogState()->throttle.bytesPerSec = -1;
      ready = true;
   }
   return true;
}

constexpr int kBurstLines = 64;

/* Logs lines lines an iteration through Log_Message, inside a burst when burst is set. */
void
LogLines(benchmark::State &state, int lines, bool burst)
{
   if (!ProcessLogReady()) {
      state.SkipWithError("Log_Init failed");
      return;
   }
   int i = 0;
   for (auto _ : state) {
      if (burst) {
         Log_BeginBurst();
      }
      for (int n = 0; n < lines; n++) {
         Log_Message("bench line %d of '%s' done\n", 100000 + (i++ % 900000), "component");
      }
      if (burst) {
         Log_EndBurst();
      }
   }
   state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK_CAPTURE(LogLines, message, 1, false)->Name("message/pq");
BENCHMARK_CAPTURE(LogLines, burst, kBurstLines, true)->Name("burst/pq");

/* Writes the sample line lines times an iteration to file, one write(2) each. */
void
WriteLines(benchmark::State &state, const char *file, int lines)
{
   std::string path = BenchDir() + "/" + file;
   int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0) {
      state.SkipWithError("open failed");
      return;
   }
   std::string line = SampleLine();
   for (auto _ : state) {
      for (int n = 0; n < lines; n++) {
         if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
            state.SkipWithError("write failed");
            break;
         }
      }
   }
   close(fd);
   state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK_CAPTURE(WriteLines, message, "write.log", 1)->Name("message/ref");
BENCHMARK_CAPTURE(WriteLines, burst, "lines.log", kBurstLines)->Name("burst/ref");

}  // namespace
