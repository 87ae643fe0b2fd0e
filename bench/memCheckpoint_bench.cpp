// deps: pq_qor pq_checkpointdumper
/*
 * memCheckpoint_bench.cpp --
 *
 *    256 MiB of memory-like data saved through the memory checkpoint's
 *    dumper (one stored block written 1 MiB per call into the buffer of
 *    the VM process) against memcpy of the same bytes into a buffer of
 *    the same size: what the dumper and its buffer file cost over the
 *    copy itself.
 *
 *    pair: save/memcheckpoint save/ref
 */
#include "qor/state/memCheckpoint.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchGuestMemory.h"
#include "checkpointdumper/dumper.h"

namespace {

const size_t kTotal = (size_t)256 << 20;
const size_t kChunk = (size_t)1 << 20;
const uint64_t kBuffer = kTotal + ((uint64_t)1 << 20);

/* Guest memory as it tends to look (benchGuestMemory.h). */
std::vector<uint8_t> &
Memory()
{
   static std::vector<uint8_t> memory = [] {
      std::vector<uint8_t> m(kTotal);
      BenchGuestMemory_Fill(&m);
      return m;
   }();
   return memory;
}

void
BM_MemCheckpointSave(benchmark::State &state)
{
   std::vector<uint8_t> &m = Memory();
   for (auto _ : state) {
      MemCheckpoint_SetBufferSize(kBuffer);
      DumperState *d = MemCheckpoint_CreateDumper();
      bool ok = Dumper_BeginSave(d, 1, "memory", false, 0) && Dumper_BeginGroup(d, "MainMem") &&
                Dumper_BeginWriteBlock(d, "Memory", 0, -1, nullptr, kTotal, 4095);
      for (size_t at = 0; ok && at < kTotal; at += kChunk) {
         ok = Dumper_WriteBlockData(d, m.data() + at, kChunk) == kChunk;
      }
      ok = ok && Dumper_EndWriteBlock(d) && Dumper_EndGroup(d) && Dumper_EndSave(d, 1);
      free(d);
      if (!ok) {
         state.SkipWithError("the save failed");
         break;
      }
      MemCheckpoint_Release();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_MemCheckpointSave)->Name("save/memcheckpoint")->Unit(benchmark::kMillisecond);

void
BM_MemcpyReference(benchmark::State &state)
{
   std::vector<uint8_t> &m = Memory();
   for (auto _ : state) {
      uint8_t *buffer = static_cast<uint8_t *>(malloc((size_t)kBuffer));
      for (size_t at = 0; at < kTotal; at += kChunk) {
         memcpy(buffer + at, m.data() + at, kChunk);
      }
      benchmark::DoNotOptimize(buffer);
      benchmark::ClobberMemory();
      free(buffer);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_MemcpyReference)->Name("save/ref")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
