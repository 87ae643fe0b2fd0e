/*
 * stats.h --
 *
 *    Counter sets and per-thread time accounting of the statistics build
 *    (pelqar-qor-stats), the process-wide list of counter blocks, the
 *    sampling that writes them to the statistics log, and the registry of
 *    module writers.
 *
 *    Time is counted in cycles of Timer_GetCycles. Every thread id
 *    (VThread_GetCurrentId, 0-95) has one slot per kind (0-2) holding its
 *    current set, its pending events and the stamp of its last switch;
 *    each thread touches only its own slots and its own entry of each set,
 *    so Stats_SetCurrent, Stats_Enter and Stats_Leave take no lock and
 *    allocate nothing. A sample reads every thread's entries with relaxed
 *    loads; a line may show an entry in the middle of an update.
 *
 *    Life of the default block (the 155 sets instrumented code names by
 *    index):
 *
 *       none --Stats_SetupDefaultBlock--> live (slots seeded with sets 0-2)
 *       live --Stats_TeardownDefaultBlock--> retired: unlinked and never
 *            written again, but kept allocated, since slots and the save
 *            areas of Stats_Enter calls still in progress point into it
 *       retired --Stats_SetupDefaultBlock--> live (a new block)
 *
 *    While no default block is live, instrumented places charge their own
 *    fallback set (STATS_MARK, STATS_NESTED_ENTER).
 *
 *    Everything here exists only in the statistics build; the marks expand
 *    to nothing in the plain build. The counter sets, the accounting and the
 *    marks are qor/statsCounters/statsCounters.h, which needs nothing of
 *    the process.
 */
#pragma once

#include "qor/statsCounters/statsCounters.h"

#include <atomic>
#include <cstdint>

typedef void (*StatsLineWriter)(const char *fmt, ...);
typedef void (*StatsWriterFn)(void *data, uint32_t sample);

/* ---- Blocks ---- */

StatsBlock *Stats_AllocBlock(const StatsSetDesc *descriptors, uint32_t count);
void Stats_FreeBlock(StatsBlock *block);
void Stats_WriteBlocks(uint32_t sample, uint32_t thread);
/* The constant table of the default block's 155 descriptors. */
const StatsSetDesc *Stats_DefaultDescriptors(void);

/* ---- Sampling and writers ---- */

void Stats_Sample(void);
void Stats_ForEachModule(uint32_t sample);
void Stats_RegisterWriter(StatsWriterFn fn, void *data);
void Stats_UnregisterWriter(StatsWriterFn fn, void *data);
void Stats_ReportCpus(void);
uint32_t Stats_GetSampleNumber(void);

/* ---- Module start and end (the module table) ---- */

bool Stats_SetupDefaultBlock(void);
void Stats_TeardownDefaultBlock(void);
bool Stats_Init(void);
void Stats_Exit(void);
void Stats_PeriodicCallback(void *data);
