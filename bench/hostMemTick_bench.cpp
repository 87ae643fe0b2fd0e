// deps: pq_qor
/*
 * hostMemTick_bench.cpp --
 *
 *    One recomputation of the memory target (HostMem_Tick) with 64
 *    machines in the shared memory record, against the platform's
 *    stand-in driver, beside its reference: the 1,000,000 us period the
 *    tick runs at: the ratio of the two times is the share of the period
 *    one tick takes.
 *
 *    pair: tick64/hostmem period/ref
 */
#include <benchmark/benchmark.h>

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "benchScratch.h"
#include "config/config.h"
#include "platform/platDevice.h"
#include "platform/platDriverRecords.h"
#include "qor/driver/driver.h"
#include "qor/host/hostMem.h"

namespace {

void
BM_HostMemTick64(benchmark::State &state)
{
   BenchScratch scratch("hostmem-bench", "unused", 0, 1);
   auto *shared = static_cast<PlatDrvShared *>(
      PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), true));
   if (shared == nullptr) {
      state.SkipWithError("cannot map the shared record");
      return;
   }
   memset(shared, 0, sizeof *shared);
   shared->magic = PLATDRV_SHARED_MAGIC;
   for (uint32_t i = 0; i < PLATDRV_SHARED_SLOTS; i++) {
      PlatDrvSharedSlot &s = shared->slots[i];
      s.active = 1;
      /* The others are owned by process 1, which exists, so the stand-in keeps their slots. */
      s.pid = i == 0 ? (uint32_t)getpid() : 1;
      s.weight = 20000 + i * 300;
      s.allocation = s.weight;
      s.floor = 4000;
      s.ceiling = 262144;
      s.shares = 1 + i % 4;
      s.sizePages = 262144;
      s.activePct = 10 + i % 80;
   }
   /* This user opens the stand-in driver itself, as a member of the product's group. */
   struct group *g = getgrgid(getgid());
   if (g != nullptr) {
      setenv("PELQAR_USER_GROUP", g->gr_name, 1);
   }
   Config_InstallLayers(nullptr);
   Config_SetBool(true, "host.skipWorkingSetProbe");
   if (!Driver_Init()) {
      state.SkipWithError("no driver");
      return;
   }
   for (auto _ : state) {
      HostMem_Tick(nullptr);
   }
   Driver_ResetForTest();
   Config_Exit();
   PlatDevice_UnmapShared(shared, sizeof *shared);
}
BENCHMARK(BM_HostMemTick64)->Name("tick64/hostmem")->Unit(benchmark::kMicrosecond);

/* The reference: the period the tick is registered with. */
void
BM_Period(benchmark::State &state)
{
   for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::microseconds(1000000));
   }
}
BENCHMARK(BM_Period)->Name("period/ref")->Unit(benchmark::kMicrosecond)->Iterations(2);

}  // namespace
