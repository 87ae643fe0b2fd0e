// deps: pq_checkpointdumper
/*
 * checkpoint_bench.cpp --
 *
 *    A 256 MiB checkpoint of memory-like data (one block in a group,
 *    written 1 MiB per call, deflated at the level given) against zlib's
 *    deflate of the same bytes at the same level into a 256 KB buffer
 *    that is thrown away. The file stays in the page cache, so the ratio
 *    is the dumper's own cost over deflate.
 */
#include "checkpointdumper/dumper.h"

#include <benchmark/benchmark.h>

#include "benchGuestMemory.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include "benchTmpDir.h"

namespace {

const size_t kTotal = (size_t)256 << 20;
const size_t kChunk = (size_t)1 << 20;

/* Guest memory as it tends to look (benchGuestMemory.h), in a scratch directory. */
struct Scratch : BenchGuestMemoryScratch {
   Scratch() : BenchGuestMemoryScratch("checkpoint-bench", kTotal) {}
};

Scratch &
TheScratch()
{
   static Scratch s;
   return s;
}

void
BM_DumperSave(benchmark::State &state)
{
   Scratch &s = TheScratch();
   std::string path = s.dir + "/memory.pqsn";
   int level = (int)state.range(0);
   for (auto _ : state) {
      DumperState *d = Dumper_Create(nullptr, nullptr);
      bool ok = Dumper_BeginSave(d, 1, path.c_str(), true, level) &&
                Dumper_BeginGroup(d, "MainMem") &&
                Dumper_BeginWriteBlock(d, "Memory", 0, -1, nullptr, kTotal, 4095);
      for (size_t at = 0; ok && at < kTotal; at += kChunk) {
         ok = Dumper_WriteBlockData(d, s.memory.data() + at, kChunk) == kChunk;
      }
      ok = ok && Dumper_EndWriteBlock(d) && Dumper_EndGroup(d);
      ok = Dumper_EndSave(d, 1) && ok;
      free(d);
      if (!ok) {
         state.SkipWithError("save failed");
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void
BM_ZlibDeflate(benchmark::State &state)
{
   BenchGuestMemory_DeflateEach(state, TheScratch().memory);
}

BENCHMARK(BM_DumperSave)->Name("save256MiB/pq")->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZlibDeflate)->Name("save256MiB/ref")->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
