/*
 * hostIoStats.h --
 *
 *    The host I/O statistics of the machine: six disk counters and nine
 *    network counters, each a 64-bit atomic that the I/O paths add to from
 *    any thread and readers load one by one (the disk devices count their
 *    guest transfers, the Ethernet adapters their frames); the process's
 *    named statistics (the up-time).
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   HOSTIO_DISK_COUNTERS = 6,   /* operations, reads, writes, bytes, read bytes, written bytes */
   HOSTIO_NET_COUNTERS = 9,    /* operations, bytes, errors; the same sent; the same received */
};

/* The counters' indices. */
enum {
   HOSTIO_DISK_OPS = 0,
   HOSTIO_DISK_READS = 1,
   HOSTIO_DISK_WRITES = 2,
   HOSTIO_DISK_BYTES = 3,
   HOSTIO_DISK_READ_BYTES = 4,
   HOSTIO_DISK_WRITTEN_BYTES = 5,
   HOSTIO_NET_OPS = 0,
   HOSTIO_NET_BYTES = 1,
   HOSTIO_NET_ERRORS = 2,
   HOSTIO_NET_SEND_OPS = 3,
   HOSTIO_NET_SEND_BYTES = 4,
   HOSTIO_NET_SEND_ERRORS = 5,
   HOSTIO_NET_RCV_OPS = 6,
   HOSTIO_NET_RCV_BYTES = 7,
   HOSTIO_NET_RCV_ERRORS = 8,
};

/* The up-time statistic: whole seconds since the machine powered on, in decimal. */
#define HOSTIO_STAT_UPTIME "qor.uptime"
#define HOSTIO_STAT_UPTIME_TEXT "seconds since the power-on"

/* Adds to one counter (an index past the counters is ignored). */
void HostIo_AddDiskCounter(int index, uint64_t value);
void HostIo_AddNetCounter(int index, uint64_t value);
/* Every counter back to 0. */
void HostIo_ResetCounters(void);

/*
 * One guest disk transfer, or one network frame sent or received (failed:
 * an error; the operations count every frame, failed ones too).
 */
void HostIo_CountDiskTransfer(bool isWrite, uint64_t bytes);
void HostIo_CountNetFrame(bool sent, bool failed, uint64_t bytes);

/*
 * The up-time counter HOSTIO_STAT_UPTIME of the statistics counters
 * (qor/counters/statCounter.h) exists while the machine is powered on
 * (Stats_MarkPoweredOn, from its power-on to its power-off): sampled at
 * its registration and then every second.
 */
void Stats_MarkPoweredOn(bool on);
/*
 * Makes Stats_MarkPoweredOn the state slots' power listener
 * (Main_SetPowerListener, qor/stateSlots.h): the process's start
 * calls it before anything powers on, and so do the tests that power on
 * as the process does. True.
 */
bool HostIo_InstallUpTime(void);
