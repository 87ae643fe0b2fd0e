/*
 * statsModules.h --
 *
 *    Module counter tables of the statistics build: a module's fixed
 *    counters and its instance groups, counted by the module's own code
 *    (one increment per event, no lock) and written at every sample, one
 *    line per nonzero counter. Counters are never reset. The VM process's
 *    event counter table lives here.
 */
#pragma once

#include <cstdint>

#include "qor/stats/stats.h"

struct StatsInstanceGroup {
   char *name;                  /* owned copy */
   uint32_t count;
   uint32_t *counters;          /* count, zeroed */
   StatsInstanceGroup *next;
};

struct StatsCounterTable {
   const char *module;
   const char *const *names;    /* fixed counter names, count of them */
   uint32_t count;
   uint32_t *counters;          /* NULL until StatsTable_Start */
   const char *const *groupNames;
   uint32_t groupSize;
   StatsInstanceGroup *groups;  /* appended at the tail, never removed */
};

/* Allocates the fixed counters (zeroed). */
void StatsTable_Start(StatsCounterTable *table);
/* Frees the counters and the groups; the table writes nothing afterwards. */
void StatsTable_Stop(StatsCounterTable *table);
/* The group of that name, appended when new. */
StatsInstanceGroup *StatsTable_FindOrAddGroup(StatsCounterTable *table, const char *name);
/* One line per nonzero counter: the fixed ones, then every group's. */
void StatsTable_Write(const StatsCounterTable *table, uint32_t sample, StatsLineWriter line);

/* The VM process's event counter table (189 fixed counters). */
enum { STATS_EVENT_COUNTERS = 189 };
StatsCounterTable *StatsModules_EventTable(void);

/*
 * The fixed module writers of a sample, in their order: the event table,
 * the virtual-CPU layer's first module writer, the file I/O table, its
 * second module writer, the disk library's extent table and its
 * per-disk table, then the disks' request timing. Stats_ForEachModule
 * runs the registered writers, the I/O back ends' own counters and
 * their records (aioStats.h) after them.
 */
void StatsModules_WriteAll(uint32_t sample, StatsLineWriter line);

/*
 * The storage devices' writers among the fixed ones (the SCSI device
 * layer's fifth, the IDE controller's eighth). Each layer sets its own
 * when it starts its counter table (an unstarted table writes nothing);
 * an empty slot is skipped.
 */
typedef void (*StatsModuleWriter)(uint32_t sample, StatsLineWriter line);
enum StatsModuleSlot { STATS_MODULE_SCSI = 0, STATS_MODULE_IDE = 1, STATS_MODULE_SLOTS = 2 };
void StatsModules_SetWriter(StatsModuleSlot slot, StatsModuleWriter writer);
