/*
 * cpuStats.h --
 *
 *    Per-processor counters published into VMDB ("qor/values/vcpu/#N" of
 *    the VM: the counter count, each counter's id and name, and the
 *    values as one binary block) at start and every 10 seconds after
 *    (in the statistics build, at every statistics sample instead). The
 *    counters are the virtual-CPU layer's (VCpu_GetStatsOps); its
 *    built-in table serves this host's processor statistics below, two
 *    counters per virtual CPU, its run time and its halted time, which
 *    read 0, since the virtual CPUs run no guest code here. A poll while
 *    no machine runs (no run-state record) publishes nothing.
 *
 *    Main thread only.
 */
#pragma once

#include <cstdint>

enum {
   CPUSTATS_COUNTERS = 2,
   CPUSTATS_POLL_US = 10000000,
};

/* The processor statistics of this host. */
uint32_t CpuStats_Count(void *handle);
void CpuStats_Describe(uint32_t index, uint32_t *id, const char **name);
void CpuStats_Read(uint32_t cpu, uint32_t *values);

/* Publishes the counts and the counters' names for every virtual CPU; true. */
bool CpuStats_Start(void *handle);
void CpuStats_Stop(void);
/* Fills cpu's counts and publishes them as one binary value (after CpuStats_Start). */
void CpuStats_PublishCpu(uint32_t cpu);
/* Publishes the values now and every 10 seconds; true. */
bool CpuStats_StartPolling(void);
void CpuStats_StopPolling(void);
/* The polls run so far, the plain build's sample number (tests). */
uint32_t CpuStats_Ticks(void);
