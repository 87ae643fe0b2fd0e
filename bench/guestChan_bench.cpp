// deps: pq_qor
/*
 * guestChan_bench.cpp --
 *
 *    The guest I/O-port channel's command path against what it stands in
 *    for, in one run: a version-command read as the virtual CPU makes it
 *    (the global device lock taken around the port handler: magic test,
 *    table look-up, the command registered with the global lock as the
 *    channel registers it) against an indirect call of the same handler
 *    under one recursive lock and unlock.
 *
 *    pair: cmdDispatch/pq cmdDispatch/ref
 */
#include <benchmark/benchmark.h>

#include "benchThreads.h"

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/guestrpc/guestChan.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

void
BM_CmdDispatch(benchmark::State &state)
{
   BenchThreads_Setup();
   UserRecMutex *global = Main_GetPollLock();
   GuestChan_RegisterCmd(GUESTCHAN_CMD_GETVERSION, nullptr, GuestChan_CmdGetVersion, nullptr,
                         global, 0);
   GuestRegFile regs{};
   GuestRegFile *old = GuestReg_SetFile(&regs);
   uint32_t value = 0;
   for (auto _ : state) {
      regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
      regs.r[GUESTREG_ECX] = GUESTCHAN_CMD_GETVERSION;
      UserRecMutex_Lock(global);
      GuestChan_PortHandler(4, GUESTCHAN_DIR_READ, &value);
      UserRecMutex_Unlock(global);
      benchmark::DoNotOptimize(value);
   }
   GuestReg_SetFile(old);
   GuestChan_Reset();
}
BENCHMARK(BM_CmdDispatch)->Name("cmdDispatch/pq");

void
BM_LockedHandlerCall(benchmark::State &state)
{
   BenchThreads_Setup();
   UserRecMutex own;
   UserRecMutex_Init(&own, 40);
   GuestChanCmdFn volatile handler = GuestChan_CmdGetVersion;
   GuestRegFile regs{};
   GuestRegFile *old = GuestReg_SetFile(&regs);
   uint32_t value = 0;
   for (auto _ : state) {
      regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
      regs.r[GUESTREG_ECX] = GUESTCHAN_CMD_GETVERSION;
      UserRecMutex_Lock(&own);
      value = handler(nullptr);
      UserRecMutex_Unlock(&own);
      benchmark::DoNotOptimize(value);
   }
   GuestReg_SetFile(old);
   UserRecMutex_Destroy(&own);
}
BENCHMARK(BM_LockedHandlerCall)->Name("cmdDispatch/ref");

}  // namespace
