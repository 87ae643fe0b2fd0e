// deps: pq_qor
/*
 * diskExtents_bench.cpp --
 *
 *    The check of a disk whose descriptor lists many one-sector flat
 *    extents over one file (Disk_Check, as "qorHost check" runs it)
 *    against the floor under it: reading the descriptor, splitting it into
 *    lines and opening the data file once. "check" opens and checks 1,000
 *    to 10,000 extents (the most a descriptor may list): the time per
 *    extent stays flat as the count grows, each file being opened once.
 *    "refused" is a descriptor of 100,000 extents, an invalid value once
 *    its extent lines are read. "peakKB" is the process's peak resident
 *    size after the case.
 *
 *    scaling: check
 */
#include "qor/disk/disk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "benchTmpDir.h"
#include "disklib/diskLib.h"

namespace {

const std::string &
BenchDir()
{
   static const std::string &dir = BenchMachineRoot("diskextents_bench");
   return dir;
}

/* The descriptor of count extents over data.bin (1,000 sectors), written once. */
const std::string &
Descriptor(int count)
{
   static std::map<int, std::string> paths;
   std::string &path = paths[count];
   if (path.empty()) {
      BenchWriteFile(BenchDir() + "/data.bin", std::string(1000 * 512, '\0'));
      path = BenchDir() + "/many-" + std::to_string(count) + ".pqdk";
      std::string text = "# Disk descriptor\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extents\n";
      for (int i = 0; i < count; i++) {
         text += "RW 1 FLAT \"data.bin\" " + std::to_string(i % 1000) + "\n";
      }
      text += "\n# Disk database entries\n#\nddb.adapterType = \"lsilogic\"\n";
      BenchWriteFile(path, text);
   }
   return path;
}

void
PeakCounter(benchmark::State &state)
{
   struct rusage usage;
   getrusage(RUSAGE_SELF, &usage);
   state.counters["peakKB"] = (double)usage.ru_maxrss;
}

void
BM_Check(benchmark::State &state)
{
   const std::string &path = Descriptor((int)state.range(0));
   if (!DiskLib_Init()) {
      abort();
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (auto _ : state) {
      DiskCheckReport *report = nullptr;
      err = Disk_Check(path.c_str(), nullptr, &report);
      benchmark::DoNotOptimize(report);
      Disk_FreeReport(report);
   }
   state.counters["checked"] = DiskLib_IsSuccess(err) ? 1 : 0;
   state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
   PeakCounter(state);
   DiskLib_Exit();
}

void
BM_ReadSplitAndOpen(benchmark::State &state)
{
   const std::string &path = Descriptor((int)state.range(0));
   std::string data = BenchDir() + "/data.bin";
   size_t lines = 0;
   for (auto _ : state) {
      FILE *f = fopen(path.c_str(), "rb");
      std::string bytes;
      char buf[65536];
      for (size_t n; f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0;) {
         bytes.append(buf, n);
      }
      if (f != nullptr) {
         fclose(f);
      }
      std::vector<std::string_view> split;
      for (size_t start = 0, nl; (nl = bytes.find('\n', start)) != std::string::npos;
           start = nl + 1) {
         split.emplace_back(bytes.data() + start, nl - start);
      }
      lines = split.size();
      int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(fd);
      close(fd);
   }
   state.counters["lines"] = (double)lines;
   state.SetItemsProcessed((int64_t)state.iterations() * state.range(0));
   PeakCounter(state);
}

}  // namespace

BENCHMARK(BM_Check)
   ->Name("check/pq")
   ->Arg(1000)
   ->Arg(3000)
   ->Arg(10000)
   ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSplitAndOpen)
   ->Name("check/ref")
   ->Arg(1000)
   ->Arg(3000)
   ->Arg(10000)
   ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Name("refused/pq")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSplitAndOpen)->Name("refused/ref")->Arg(100000)->Unit(benchmark::kMillisecond);
