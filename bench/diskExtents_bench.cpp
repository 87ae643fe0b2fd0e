// deps: pq_qor
/*
 * diskExtents_bench.cpp --
 *
 *    The check of a disk whose descriptor lists many one-sector flat
 *    extents over one file (Disk_Check, as "qorHost check" runs it)
 *    against the floor under it: reading the descriptor, splitting it into
 *    lines, parsing each extent line (access, sector count, type, quoted
 *    file name, offset, each checked), opening the data file once and
 *    checking every extent's range against its size. "check" opens and
 *    checks 1,000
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
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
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

struct Extent {
   uint64_t sectors = 0;
   uint64_t offset = 0;
   std::string_view file;
};

/* A decimal number at the front of *text, which it then skips. */
bool
TakeNumber(std::string_view *text, uint64_t *value)
{
   const char *end = text->data() + text->size();
   auto [ptr, ec] = std::from_chars(text->data(), end, *value);
   if (ec != std::errc() || ptr == text->data()) {
      return false;
   }
   text->remove_prefix((size_t)(ptr - text->data()));
   return true;
}

/* <access> <sectors> <type> "<file>" [<offset>], each field checked. */
bool
ParseExtentLine(std::string_view line, Extent *e)
{
   size_t sp = line.find(' ');
   std::string_view access = line.substr(0, sp);
   if (sp == std::string_view::npos ||
       (access != "RW" && access != "RDONLY" && access != "NOACCESS")) {
      return false;
   }
   line.remove_prefix(sp + 1);
   if (!TakeNumber(&line, &e->sectors) || e->sectors == 0 || !line.starts_with(' ')) {
      return false;
   }
   line.remove_prefix(1);
   sp = line.find(' ');
   std::string_view type = line.substr(0, sp);
   if (sp == std::string_view::npos ||
       (type != "FLAT" && type != "SPARSE" && type != "ZERO")) {
      return false;
   }
   line.remove_prefix(sp + 1);
   if (!line.starts_with('"')) {
      return false;
   }
   size_t close = line.find('"', 1);
   if (close == std::string_view::npos || close == 1) {
      return false;
   }
   e->file = line.substr(1, close - 1);
   line.remove_prefix(close + 1);
   if (line.empty()) {
      return type != "FLAT";
   }
   if (!line.starts_with(' ')) {
      return false;
   }
   line.remove_prefix(1);
   return TakeNumber(&line, &e->offset) && line.empty();
}

void
BM_ReadAndParse(benchmark::State &state)
{
   const std::string &path = Descriptor((int)state.range(0));
   std::string data = BenchDir() + "/data.bin";
   size_t lines = 0;
   bool checked = false;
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
      std::vector<Extent> extents;
      bool valid = true;
      for (std::string_view line : split) {
         if (line.starts_with("RW ") || line.starts_with("RDONLY ") ||
             line.starts_with("NOACCESS ")) {
            Extent e;
            valid = ParseExtentLine(line, &e) && valid;
            extents.push_back(e);
         }
      }
      int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0) {
         valid = false;
      }
      for (const Extent &e : extents) {
         valid = valid && e.file == "data.bin" &&
                 (e.offset + e.sectors) * 512 <= (uint64_t)st.st_size;
      }
      benchmark::DoNotOptimize(valid);
      close(fd);
      checked = valid;
   }
   state.counters["lines"] = (double)lines;
   state.counters["checked"] = checked ? 1 : 0;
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
BENCHMARK(BM_ReadAndParse)
   ->Name("check/ref")
   ->Arg(1000)
   ->Arg(3000)
   ->Arg(10000)
   ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Name("refused/pq")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParse)->Name("refused/ref")->Arg(100000)->Unit(benchmark::kMillisecond);
