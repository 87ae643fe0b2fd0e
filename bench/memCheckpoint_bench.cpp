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
#include "qor/memCheckpoint.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "checkpointdumper/dumper.h"

namespace {

const size_t kTotal = (size_t)256 << 20;
const size_t kChunk = (size_t)1 << 20;
const size_t kPage = 4096;
const uint64_t kBuffer = kTotal + ((uint64_t)1 << 20);

/* Half the pages zero, a quarter small repeated structures, a quarter random bytes. */
std::vector<uint8_t> &
Memory()
{
   static std::vector<uint8_t> memory = [] {
      std::vector<uint8_t> m(kTotal);
      uint32_t x = 2463534242u;
      for (size_t page = 0; page < kTotal / kPage; page++) {
         uint8_t *p = m.data() + page * kPage;
         if (page % 4 == 1) {
            for (size_t i = 0; i < kPage; i++) {
               p[i] = (uint8_t)((i % 64 < 16) ? page + i / 64 : 0);
            }
         } else if (page % 4 == 3) {
            for (size_t i = 0; i < kPage; i++) {
               x ^= x << 13;
               x ^= x >> 17;
               x ^= x << 5;
               p[i] = (uint8_t)x;
            }
         }
      }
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
