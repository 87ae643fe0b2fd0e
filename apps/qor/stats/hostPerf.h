/*
 * hostPerf.h --
 *
 *    The host-processor sampler of the statistics build: per host
 *    processor, three A values and three B values (raw times in 100 ns
 *    units), and the C, D and E counters from which the load ratio
 *    C / E x HOSTPERF_RATIO_SCALE is formed. The values come from a
 *    source of per-processor records, by default the WMI refresher's
 *    processor objects (uuid/wmi.h), which read the host's "stat" file
 *    under the procfs root (PELQAR_PROCFS):
 *
 *       A  user, nice, system          B  idle, iowait, irq
 *       C  busy (all but idle, iowait) D  idle + iowait
 *       E  every column
 *
 *    The sampler connects to its source lazily at the first sample and
 *    stays connected until HostPerf_Exit. Main thread only.
 */
#pragma once

#include <cstdint>

enum {
   HOSTPERF_VALUES_PER_CPU = 3,
   HOSTPERF_RATIO_SCALE = 10000,   /* the ratio in hundredths of a percent */
};

/* One processor's record: A0-A2, B0-B2, C, D, E. */
enum { HOSTPERF_RECORD_VALUES = 9 };

/*
 * Where the records come from: open for n processors (false: none), read
 * processor i's record of the sample that refresh took, close.
 */
struct HostPerfSource {
   bool (*open)(uint32_t processors);
   bool (*refresh)(void);
   bool (*read)(uint32_t processor, uint64_t record[HOSTPERF_RECORD_VALUES]);
   void (*close)(void);
};

/* Installs a source (NULL: the host's); closes the connected one first. */
void HostPerf_SetSource(const HostPerfSource *source);
/* The processor count the sampler uses (tests may set it; 0: the host's). */
void HostPerf_SetProcessorCount(uint32_t count);

/* Connects to the source for n processors; true when it can serve them. */
bool HostPerf_Init(uint32_t n);
void HostPerf_Exit(uint32_t n);

/*
 * Takes one sample. The caller's arrays (A and B: 3 values per processor,
 * ratio and D: one) are reallocated when *count or *valuesPerCpu do not
 * match; a processor whose E reads 0 ends the sample early (true, the
 * rest left as they were). False when the source fails.
 */
bool HostPerf_Sample(uint32_t *count, uint32_t *valuesPerCpu, uint64_t **a, uint64_t **b,
                     uint64_t **ratio, uint64_t **d);
