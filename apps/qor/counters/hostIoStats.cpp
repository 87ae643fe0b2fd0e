/*
 * hostIoStats.cpp --
 *
 *    The host I/O statistics of the machine (see hostIoStats.h).
 */
#include "qor/counters/hostIoStats.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platClock.h"
#include "qor/counters/perfCounters.h"
#include "qor/counters/statCounter.h"
#include "qor/stateSlots.h"
#include "qor/vmdbLink/vmVmdb.h"

namespace {

/* The monotonic time of the power-on in microseconds; 0 while powered off. */
std::atomic<uint64_t> poweredOnUs{0};

}  // namespace

void
HostIo_AddDiskCounter(int index, uint64_t value)
{
   PerfCounters_AddStat(index, value);
}

void
HostIo_AddNetCounter(int index, uint64_t value)
{
   PerfCounters_AddTrafficCounter(index, value);
}

void
HostIo_ResetCounters(void)
{
   PerfCounters_Reset();
}

void
HostIo_CountDiskTransfer(bool isWrite, uint64_t bytes)
{
   PerfCounters_AddStat(HOSTIO_DISK_OPS, 1);
   PerfCounters_AddStat(isWrite ? HOSTIO_DISK_WRITES : HOSTIO_DISK_READS, 1);
   PerfCounters_AddStat(HOSTIO_DISK_BYTES, bytes);
   PerfCounters_AddStat(isWrite ? HOSTIO_DISK_WRITTEN_BYTES : HOSTIO_DISK_READ_BYTES, bytes);
}

/*
 * A frame as the traffic counters take it: sent bytes, received bytes,
 * frames sent, frames received, failed sends, failed receives.
 */
void
HostIo_CountNetFrame(bool sent, bool failed, uint64_t bytes)
{
   if (failed) {
      PerfCounters_AddTraffic(0, 0, 0, 0, sent ? 1 : 0, sent ? 0 : 1);
   } else if (sent) {
      PerfCounters_AddTraffic(bytes, 0, 1, 0, 0, 0);
   } else {
      PerfCounters_AddTraffic(0, bytes, 0, 1, 0, 0);
   }
}

/* Whole seconds since the power-on. */
static uint64_t
HostIoUpTime(uintptr_t)
{
   uint64_t since = poweredOnUs.load();
   uint64_t now = (uint64_t)PlatClock_MonotonicUs();
   return since != 0 && now > since ? (now - since) / 1000000 : 0;
}

/* A period's end writes the counter's value into the VM's tree while its link is up. */
static void
PublishToVmdb(const char *group, const char *name, const char *text)
{
   if (VmVmdb_GetDb() != nullptr) {
      (void)VmVmdb_PublishStat(group, name, text);
   }
}

void
Stats_MarkPoweredOn(bool on)
{
   uint64_t now = (uint64_t)PlatClock_MonotonicUs();
   poweredOnUs = on ? (now != 0 ? now : 1) : 0;
   (void)StatCounter_Remove(HOSTIO_STAT_UPTIME);
   StatCounter_SetPublisher(on ? PublishToVmdb : nullptr);
   if (!on) {
      StatCounter_UnregisterDevice();
   }
   if (on) {
      StatCounter_RegisterDevice();
      (void)StatCounter_RegisterGetter(STATCOUNTER_SAMPLE_NOW, HOSTIO_STAT_UPTIME_TEXT, 0, 0, 0,
                                       nullptr, 1, HostIoUpTime, 0, 0, "%s", HOSTIO_STAT_UPTIME);
   }
}

bool
HostIo_InstallUpTime(void)
{
   (void)Main_SetPowerListener(Stats_MarkPoweredOn);
   return true;
}
