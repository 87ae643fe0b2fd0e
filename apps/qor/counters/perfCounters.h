/*
 * perfCounters.h --
 *
 *    The running machine's performance counters, published through the
 *    host's performance-counter facility (platform/platPerfCounter.h) as
 *    one instance per VM process of the set PERFCOUNTERS_SET, which
 *    another process of the host reads: three memory counters sampled
 *    every second (M1 the locked guest memory, M2 the guest memory, M3 a
 *    later word of the machine's driver entry), nine traffic counters N0-N8
 *    fed by the network side and six disk counters S0-S5.
 *
 *    Before PerfCounters_Init the counters are words of the process; with
 *    the setting off (or no counter set) they do not exist: nothing is
 *    counted and the snapshots are zeros. Counters are read and written
 *    only atomically, from any thread.
 */
#pragma once

#include <cstdint>

#define PERFCOUNTERS_SET "pelqar-qor"
#define PERFCOUNTERS_SETTING_ENABLE "perfCounters.enable"          /* boolean, TRUE */
#define PERFCOUNTERS_SETTING_INSTANCE "perfCounters.instance"      /* default entry */
#define PERFCOUNTERS_SETTING_INSTANCE2 "perfCounters.instanceName"

/* The counters' places in the instance (word i at byte 8 * i). */
enum {
   PERFCOUNTERS_M1 = 0,
   PERFCOUNTERS_M2 = 1,
   PERFCOUNTERS_M3 = 2,
   PERFCOUNTERS_N0 = 3,    /* N0-N8: 3-11 */
   PERFCOUNTERS_S0 = 12,   /* S0-S5: 12-17 */
   PERFCOUNTERS_COUNT = 18,
   PERFCOUNTERS_TRAFFIC = 9,
   PERFCOUNTERS_STATS = 6,
};

/* The words of the machine's driver memory entry: M1 (pages) and M3. */
enum : uint32_t {
   PERFCOUNTERS_ENTRY_M1 = 0,
   PERFCOUNTERS_ENTRY_M3 = 8,
   PERFCOUNTERS_MAX_ENTRIES = 64,
};

bool PerfCounters_Init(void);
void PerfCounters_Exit(void);
/* The instance's name while one exists (borrowed), else NULL. */
const char *PerfCounters_InstanceName(void);
void PerfCounters_Sample(void *data);
void PerfCounters_AddTraffic(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                             uint64_t f);
/* S0-S5, or N0-N8, one by index (an index past them is ignored). */
void PerfCounters_AddStat(int index, uint64_t value);
void PerfCounters_AddTrafficCounter(int index, uint64_t value);
void PerfCounters_SnapshotStats(uint64_t out[PERFCOUNTERS_STATS]);
void PerfCounters_SnapshotTraffic(uint64_t out[PERFCOUNTERS_TRAFFIC]);
/* Every counter back to 0. */
void PerfCounters_Reset(void);
