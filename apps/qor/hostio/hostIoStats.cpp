/*
 * hostIoStats.cpp --
 *
 *    The host I/O statistics of the machine (see hostIoStats.h).
 */
#include "qor/hostio/hostIoStats.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/platClock.h"
#include "qor/hostio/statCounter.h"

namespace {

std::atomic<uint64_t> diskCounters[HOSTIO_DISK_COUNTERS];
std::atomic<uint64_t> netCounters[HOSTIO_NET_COUNTERS];
/* The monotonic time of the power-on in microseconds; 0 while powered off. */
std::atomic<uint64_t> poweredOnUs{0};

}  // namespace

void
HostIo_GetDiskCounters(uint64_t out[HOSTIO_DISK_COUNTERS])
{
   for (int i = 0; i < HOSTIO_DISK_COUNTERS; i++) {
      out[i] = diskCounters[i].load();
   }
}

void
HostIo_GetNetCounters(uint64_t out[HOSTIO_NET_COUNTERS])
{
   for (int i = 0; i < HOSTIO_NET_COUNTERS; i++) {
      out[i] = netCounters[i].load();
   }
}

void
HostIo_AddDiskCounter(int index, uint64_t value)
{
   if (index >= 0 && index < HOSTIO_DISK_COUNTERS) {
      diskCounters[index] += value;
   }
}

void
HostIo_AddNetCounter(int index, uint64_t value)
{
   if (index >= 0 && index < HOSTIO_NET_COUNTERS) {
      netCounters[index] += value;
   }
}

void
HostIo_ResetCounters(void)
{
   for (auto &c : diskCounters) {
      c = 0;
   }
   for (auto &c : netCounters) {
      c = 0;
   }
}

void
HostIo_CountDiskTransfer(bool isWrite, uint64_t bytes)
{
   diskCounters[HOSTIO_DISK_OPS]++;
   diskCounters[isWrite ? HOSTIO_DISK_WRITES : HOSTIO_DISK_READS]++;
   diskCounters[HOSTIO_DISK_BYTES] += bytes;
   diskCounters[isWrite ? HOSTIO_DISK_WRITTEN_BYTES : HOSTIO_DISK_READ_BYTES] += bytes;
}

void
HostIo_CountNetFrame(bool sent, bool failed, uint64_t bytes)
{
   int base = sent ? HOSTIO_NET_SEND_OPS : HOSTIO_NET_RCV_OPS;
   if (failed) {
      netCounters[HOSTIO_NET_ERRORS]++;
      netCounters[base + 2]++;
      return;
   }
   netCounters[HOSTIO_NET_OPS]++;
   netCounters[HOSTIO_NET_BYTES] += bytes;
   netCounters[base]++;
   netCounters[base + 1] += bytes;
}

/* Whole seconds since the power-on. */
static uint64_t
HostIoUpTime(uintptr_t)
{
   uint64_t since = poweredOnUs.load();
   uint64_t now = (uint64_t)PlatClock_MonotonicUs();
   return since != 0 && now > since ? (now - since) / 1000000 : 0;
}

void
Stats_MarkPoweredOn(bool on)
{
   uint64_t now = (uint64_t)PlatClock_MonotonicUs();
   poweredOnUs = on ? (now != 0 ? now : 1) : 0;
   (void)StatCounter_Remove(HOSTIO_STAT_UPTIME);
   if (on) {
      (void)StatCounter_RegisterGetter(STATCOUNTER_SAMPLE_NOW, HOSTIO_STAT_UPTIME_TEXT, 0, 0, 0,
                                       nullptr, 1, HostIoUpTime, 0, 0, "%s", HOSTIO_STAT_UPTIME);
   }
}

