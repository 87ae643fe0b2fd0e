/*
 * ideStats.h --
 *
 *    The IDE controller's statistics (statistics build only).
 *
 *    Counters: the controller's counter table has no fixed counters and
 *    one instance group of IDE_STATS_COUNTERS counters per unit, named
 *    "ideC:U" (channel C, unit U); it counts the requests a unit submits
 *    by kind. Ide_WriteStats is the eighth module writer of a sample.
 *
 *    Timing: a command's five stamps (IdeDevice::stamps: accepted, request
 *    queued, result told, completion requested, completed) give four
 *    phases. When a command completes with all five stamps set and in
 *    order, each phase's duration updates the phase's minimum, maximum and
 *    total and goes into the phase's histogram, the command count rises
 *    and the stamps are cleared; with a stamp missing nothing happens;
 *    with two out of order a log line names the unit and the check, and
 *    the stamps stay. Ide_WriteHistograms, a registered writer per unit
 *    from Ide_InitDeviceStats until the unit goes, writes the four
 *    histograms at every sample.
 *
 *    Interrupts: every call of the protocol layer into the controller is
 *    an access of its channel; the channel keeps the times of its last
 *    IDE_INTR_RING accesses, and at the access after the ring is full the
 *    gaps between them go into the channel's interrupt histogram and the
 *    ring keeps only its last time.
 *
 *    Everything runs under the controller lock, on the thread that
 *    handles the unit; a sample reads the counters and histograms without
 *    it. The state is per slot (channel, unit), kept from the unit's
 *    Ide_InitDeviceStats to the controller's end (IdeStats_Exit).
 */
#pragma once

#include <cstdint>

#include "qor/devices/storage/ide.h"
#include "qor/stats/statsHisto.h"
#include "qor/stats/statsModules.h"

enum {
   IDE_STATS_COUNTERS = 14,
   IDE_STATS_PHASES = 4,
   IDE_INTR_RING = 10,
   IDE_INTR_BOUND = 500,        /* microseconds */
   IDE_INTR_KIND = 2,
};

/* The instance counters that count submissions, by request kind. */
enum {
   IDE_COUNT_ATA_READ = 0,      /* IDE_REQ_ATA_READ */
   IDE_COUNT_ATA_WRITE = 1,     /* IDE_REQ_ATA_WRITE */
   IDE_COUNT_PIO_READ = 8,      /* IDE_REQ_PIO_READ */
   IDE_COUNT_ATAPI = 12,        /* IDE_REQ_ATAPI */
   IDE_COUNT_PACKET_DATA = 13,  /* IDE_REQ_PACKET_DATA */
};

/* A unit's statistics: its group, the timing accumulators and the phases' histograms. */
struct IdeDeviceStats {
   StatsInstanceGroup *group;
   bool writing;                /* Ide_WriteHistograms is registered for the unit */
   uint64_t min[IDE_STATS_PHASES];
   uint64_t max[IDE_STATS_PHASES];
   uint64_t total[IDE_STATS_PHASES];
   uint64_t commands;
   StatsHisto phases[IDE_STATS_PHASES];
};

/* A channel's ring of access times and its interrupt histogram. */
struct IdeChannelStats {
   uint64_t times[IDE_INTR_RING];
   uint32_t start;
   uint32_t length;
   StatsHisto interrupts;
};

/*
 * The unit's group (under its name, the table started on first use), its
 * timing cleared (stamps, accumulators, histograms), its histograms'
 * writer registered.
 */
void Ide_InitDeviceStats(IdeDevice *device);
/* The group of that name, appended when new; the table is started on first use. */
StatsInstanceGroup *Ide_FindOrAddStatsGroup(const char *name);
/* One line per nonzero counter of every unit's group. */
void Ide_WriteStats(uint32_t sample, StatsLineWriter line);
/* The writer of one unit's four histograms (device: the IdeDevice), to the statistics log. */
void Ide_WriteHistograms(void *device, uint32_t sample);

/* ---- the controller's hooks (ide.cpp) ---- */

/* The channel's ring emptied and its interrupt histogram made (channel set-up). */
void IdeStats_InitChannel(int channel);
/* An access of the channel at now (microseconds). */
void IdeStats_Access(int channel, uint64_t now);
/* A request of kind queued for the unit. */
void IdeStats_CountSubmission(const IdeDevice *device, uint8_t kind);
/* The unit's command completed: its stamps' phases accounted (above). */
void IdeStats_Complete(IdeDevice *device);
/* The unit goes: its histograms' writer is unregistered. */
void IdeStats_DeviceGone(IdeDevice *device);
/* The controller ends: every unit goes and the channels' state is dropped. */
void IdeStats_Exit(void);

/* ---- tests ---- */

IdeDeviceStats *IdeStats_Device(int channel, int unit);
IdeChannelStats *IdeStats_Channel(int channel);
StatsCounterTable *Ide_StatsTable(void);
