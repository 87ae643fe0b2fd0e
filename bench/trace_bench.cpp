// deps: pq_qor
/*
 * trace_bench.cpp --
 *
 *    One FileIO open and close pair of a file in the page cache, traced by
 *    the call-timing recorder, against the same pair before the recorder
 *    started: what two clock reads, a record allocation and a lock-free
 *    push per call cost. The recorder cannot be taken out again, so the
 *    untraced pair runs first.
 *
 *    pair: open_close/pq open_close/ref
 */
#include "config/config.h"
#include "file/fileIO.h"
#include "qor/trace/trace.h"

#include <benchmark/benchmark.h>

#include "benchScratch.h"

#include <string>

namespace {

BenchScratch &
TheFile()
{
   static BenchScratch scratch("trace-bench", "data", 4096, 4096);
   return scratch;
}

void
OpenClose(benchmark::State &state)
{
   const char *path = TheFile().path().c_str();
   for (auto _ : state) {
      FileIODescriptor fd;
      FileIO_InitDescriptor(&fd);
      if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
         state.SkipWithError("open failed");
         break;
      }
      FileIO_CloseDescriptor(&fd);
   }
}

void
BM_Untraced(benchmark::State &state)
{
   OpenClose(state);
}

void
BM_Traced(benchmark::State &state)
{
   static bool started = [] {
      Config_InstallLayers(nullptr);
      Config_ParseSetting(TRACE_SETTING_ENABLE "=TRUE", true);
      const std::string &data = TheFile().path();
      std::string file = data.substr(0, data.rfind('/')) + "/calls.trace";
      Config_ParseSetting((std::string(TRACE_SETTING_FILE "=") + file).c_str(), true);
      return Trace_Start();
   }();
   if (!started) {
      state.SkipWithError("the recorder did not start");
      return;
   }
   OpenClose(state);
}

}  // namespace

BENCHMARK(BM_Untraced)->Name("open_close/ref");
BENCHMARK(BM_Traced)->Name("open_close/pq");
