/*
 * scsiDeviceStats.cpp --
 *
 *    The SCSI device layer's counter table of the statistics build (see
 *    scsiDeviceStats.h). The plain build has none of it.
 */
#if QOR_STATS_BUILD

#include "qor/devices/storage/scsiDeviceStats.h"

#include "qor/devices/storage/scsiDevice.h"

namespace {

/* In the order of SCSI_DEV_COUNT_*. */
const char *const kCounterNames[SCSI_DEV_COUNTERS] = {
   "read",    "write",    "other", "sense",     "abort",   "reset",
   "started", "deferred", "check", "completed", "drained",
};

StatsCounterTable gTable = {"scsi", nullptr, 0, nullptr, kCounterNames, SCSI_DEV_COUNTERS,
                            nullptr};

}  // namespace

StatsInstanceGroup *
Scsi_FindOrAddStatsGroup(const char *name)
{
   StatsTable_Start(&gTable);
   StatsModules_SetWriter(STATS_MODULE_SCSI, Scsi_WriteStats);
   return StatsTable_FindOrAddGroup(&gTable, name);
}

void
Scsi_WriteStats(uint32_t sample, StatsLineWriter line)
{
   StatsTable_Write(&gTable, sample, line);
}

StatsCounterTable *
Scsi_StatsTable(void)
{
   return &gTable;
}

#endif  // QOR_STATS_BUILD
