// deps: pq_qor
/*
 * hostMemRegion_bench.cpp --
 *
 *    The translation of a region offset whose 16 MB window is already
 *    mapped (HostMem_RegionAddr) against its reference: the pointer
 *    arithmetic on one plain mapping of the same length.
 */
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdint>

#include "qor/host/hostMemBlock.h"

namespace {

constexpr uint64_t kLength = 48ull << 20;
constexpr uint64_t kStride = 4096 + 64;

void
BM_RegionAddrPq(benchmark::State &state)
{
   HostMemRegion *region = HostMem_CreateRegion("bench", (uint32_t)kLength, 0, false, nullptr);
   if (region == nullptr) {
      state.SkipWithError("no region");
      return;
   }
   uint64_t offset = 0;
   for (auto _ : state) {
      uint8_t *p = static_cast<uint8_t *>(HostMem_RegionAddr(region, offset));
      benchmark::DoNotOptimize(p);
      offset += kStride;
      if (offset >= kLength) {
         offset -= kLength;
      }
   }
   HostMem_FreeRegion(region);
}

void
BM_RegionAddrRef(benchmark::State &state)
{
   void *base = mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   if (base == MAP_FAILED) {
      state.SkipWithError("no mapping");
      return;
   }
   uint8_t *plain = static_cast<uint8_t *>(base);
   uint64_t offset = 0;
   for (auto _ : state) {
      uint8_t *p = plain + offset;
      benchmark::DoNotOptimize(p);
      offset += kStride;
      if (offset >= kLength) {
         offset -= kLength;
      }
   }
   munmap(base, kLength);
}

}  // namespace

BENCHMARK(BM_RegionAddrPq)->Name("regionAddr/pq");
BENCHMARK(BM_RegionAddrRef)->Name("regionAddr/ref");
BENCHMARK_MAIN();
