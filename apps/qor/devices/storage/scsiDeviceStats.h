/*
 * scsiDeviceStats.h --
 *
 *    The SCSI device layer's statistics (statistics build only): its
 *    counter table has no fixed counters and one instance group of
 *    SCSI_DEV_COUNTERS counters per target name, found or added when the
 *    target is created and counted by the layer's command paths
 *    (ScsiDev_Count); Scsi_WriteStats is the fifth module writer of a
 *    sample. Groups are added on the main thread, which also takes the
 *    samples; they are never removed, so a target made again under its
 *    name counts on in the same group.
 */
#pragma once

#include <cstdint>

#include "qor/stats/statsModules.h"

/* The group of that name, appended when new; the table is started on first use. */
StatsInstanceGroup *Scsi_FindOrAddStatsGroup(const char *name);
/* One line per nonzero counter of every target's group. */
void Scsi_WriteStats(uint32_t sample, StatsLineWriter line);
/* The layer's counter table (tests). */
StatsCounterTable *Scsi_StatsTable(void);
