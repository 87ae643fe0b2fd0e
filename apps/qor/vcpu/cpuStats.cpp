/*
 * cpuStats.cpp --
 *
 *    Per-processor counters published into VMDB (contract in cpuStats.h).
 */
#include "qor/vcpu/cpuStats.h"

#include <cstring>
#include <vector>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/qorRunState.h"
#include "qor/vcpu/vcpu.h"
#include "qor/vmdbLink/vmVmdb.h"

namespace {

const char *const kNames[CPUSTATS_COUNTERS] = {"runTime", "haltedTime"};

uint32_t counters = 0;
std::vector<uint32_t> buffer;
bool polling = false;
uint32_t ticks = 0;

uint32_t
CpuCount(void)
{
   int32_t n = Config_GetLong(1, "%s", VCPU_COUNT_SETTING);
   return n >= 1 && n <= 64 ? (uint32_t)n : 1;
}

void
Publish(void *)
{
   ticks++;
   if (Main_GetVMMain() == nullptr) {
      return;
   }
   for (uint32_t cpu = 0; cpu < CpuCount(); cpu++) {
      CpuStats_PublishCpu(cpu);
   }
}

}  // namespace

uint32_t
CpuStats_Count(void *)
{
   return CPUSTATS_COUNTERS;
}

void
CpuStats_Describe(uint32_t index, uint32_t *id, const char **name)
{
   *id = index;
   *name = index < CPUSTATS_COUNTERS ? kNames[index] : "";
}

void
CpuStats_Read(uint32_t, uint32_t *values)
{
   memset(values, 0, CPUSTATS_COUNTERS * sizeof(uint32_t));
}

bool
CpuStats_Start(void *)
{
   const VCpuStatsOps *ops = VCpu_GetStatsOps();
   counters = ops->counterCount != nullptr ? ops->counterCount() : 0;
   buffer.assign(counters, 0);
   for (uint32_t cpu = 0; cpu < CpuCount(); cpu++) {
      (void)VmVmdb_SetVcpuCount((int32_t)cpu, (int32_t)counters);
      for (uint32_t j = 0; j < counters && ops->counterItem != nullptr; j++) {
         const char *name = nullptr;
         int64_t value = 0;
         ops->counterItem((int)cpu, j, &name, &value);
         (void)VmVmdb_SetVcpuItem((int32_t)cpu, (int32_t)j, name, value);
      }
   }
   return true;
}

void
CpuStats_PublishCpu(uint32_t cpu)
{
   const VCpuStatsOps *ops = VCpu_GetStatsOps();
   if (buffer.empty() || ops->fillCounts == nullptr) {
      return;
   }
   ops->fillCounts((int)cpu, buffer.data(), counters);
   (void)VmVmdb_SetVcpuBlock((int32_t)cpu, buffer.data(), buffer.size() * sizeof(uint32_t));
}

void
CpuStats_Stop(void)
{
   buffer.clear();
   buffer.shrink_to_fit();
   counters = 0;
}

bool
CpuStats_StartPolling(void)
{
   ticks = 0;
   if (buffer.empty()) {
      return true;
   }
   Publish(nullptr);
#if QOR_STATS_BUILD
   /* Each statistics sample publishes every CPU's counts (Stats_Sample). */
   return true;
#endif
   polling = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, Publish,
                              nullptr, POLL_REALTIME, (intptr_t)CPUSTATS_POLL_US,
                              Main_GetPollLock()) == POLL_STATUS_OK;
   return true;
}

void
CpuStats_StopPolling(void)
{
   if (polling) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, Publish,
                          nullptr, POLL_REALTIME);
      polling = false;
   }
}

uint32_t
CpuStats_Ticks(void)
{
   return ticks;
}
