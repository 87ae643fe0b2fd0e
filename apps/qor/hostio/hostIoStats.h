/*
 * hostIoStats.h --
 *
 *    The host I/O statistics of the machine: six disk counters and nine
 *    network counters, each a 64-bit atomic that the I/O paths add to from
 *    any thread and readers load one by one; the process's named
 *    statistics; and the platform's hot-plug capabilities.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   HOSTIO_DISK_COUNTERS = 6,   /* operations, reads, writes, bytes, read bytes, written bytes */
   HOSTIO_NET_COUNTERS = 9,    /* operations, bytes, errors; the same sent; the same received */
};

void HostIo_GetDiskCounters(uint64_t out[HOSTIO_DISK_COUNTERS]);
void HostIo_GetNetCounters(uint64_t out[HOSTIO_NET_COUNTERS]);
/* Adds to one counter (an index past the counters is ignored). */
void HostIo_AddDiskCounter(int index, uint64_t value);
void HostIo_AddNetCounter(int index, uint64_t value);
/* Every counter back to 0. */
void HostIo_ResetCounters(void);

/*
 * The value text of a statistic of the process by its dotted name; false
 * when there is none (no statistic is registered yet).
 */
bool Stats_Lookup(const char *name, char *value, size_t size);

/* Bits of the platform's hot-plug capabilities (1 devices, 2 processors added, 3 removed). */
uint32_t HotPlug_GetCapabilities(void);
