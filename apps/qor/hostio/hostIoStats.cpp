/*
 * hostIoStats.cpp --
 *
 *    The host I/O statistics of the machine (see hostIoStats.h).
 */
#include "qor/hostio/hostIoStats.h"

#include <atomic>

namespace {

std::atomic<uint64_t> diskCounters[HOSTIO_DISK_COUNTERS];
std::atomic<uint64_t> netCounters[HOSTIO_NET_COUNTERS];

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

bool
Stats_Lookup(const char *name, char *value, size_t size)
{
   (void)name;
   if (size > 0) {
      value[0] = '\0';
   }
   return false;
}

uint32_t
HotPlug_GetCapabilities(void)
{
   return 0;
}
