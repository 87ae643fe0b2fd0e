/*
 * cpuStats.h --
 *
 *    Per-processor counters published into VMDB ("qor/values/vcpu/#N" of
 *    the VM: the counter count, each counter's id and name, and the
 *    values as one binary block) at start and every 10 seconds after.
 *    This host's processor statistics are two counters per virtual CPU,
 *    its run time and its halted time; they read 0, since the virtual
 *    CPUs run no guest code here.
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
/* Publishes the values now and every 10 seconds; true. */
bool CpuStats_StartPolling(void);
void CpuStats_StopPolling(void);
/* The polls run so far (tests). */
uint32_t CpuStats_Ticks(void);
