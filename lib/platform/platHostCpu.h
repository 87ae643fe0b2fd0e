/*
 * platHostCpu.h --
 *
 *    The processor and memory facilities the VM process asks of the host:
 *    process affinity over the host's whole processor set
 *    (GetProcessAffinityMask / SetProcessAffinityMask as
 *    sched_getaffinity / sched_setaffinity), the NUMA calls
 *    (GetNumaHighestNodeNumber, GetNumaNodeProcessorMask from
 *    /sys/devices/system/node), the node of the processor the thread runs
 *    on (getcpu), the process's working-set limits (values kept here: the
 *    host has no counterpart), the system's idle, kernel and user times
 *    (GetSystemTimes from /proc/stat), the clock increment
 *    (GetSystemTimeAdjustment from clock_getres), VirtualProtect
 *    (mprotect) and the time-stamp counter.
 *
 *    Masks are as wide as the host's processor set (up to 1,024
 *    processors), not 32 or 64 bits. Failures leave the Windows error as
 *    the last error.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PLAT_CPU_MASK_WORDS = 16;
constexpr int PLAT_CPU_MASK_BITS = PLAT_CPU_MASK_WORDS * 64;

struct PlatCpuMask {
   uint64_t words[PLAT_CPU_MASK_WORDS];
};

void PlatCpuMask_Clear(PlatCpuMask *mask);
void PlatCpuMask_Set(PlatCpuMask *mask, int cpu);
void PlatCpuMask_Reset(PlatCpuMask *mask, int cpu);
bool PlatCpuMask_Test(const PlatCpuMask *mask, int cpu);
bool PlatCpuMask_IsEmpty(const PlatCpuMask *mask);
int PlatCpuMask_Count(const PlatCpuMask *mask);
/* The mask as hexadecimal digits, highest first, no leading zeros ("0" when empty). */
void PlatCpuMask_Format(const PlatCpuMask *mask, char *buffer, size_t size);

/* The process's and the system's masks (the system's: every online processor). */
bool PlatCpu_GetProcessAffinity(PlatCpuMask *process, PlatCpuMask *system);
/* 87 for an empty mask or one naming a processor outside the system's. */
bool PlatCpu_SetProcessAffinity(const PlatCpuMask *mask);

/* The highest NUMA node number (0 on a host without nodes in /sys). */
bool PlatNuma_GetHighestNodeNumber(uint32_t *highest);
/* The processors of a node (an empty mask for a node that does not exist). */
bool PlatNuma_GetNodeProcessorMask(uint32_t node, PlatCpuMask *mask);
/* The NUMA node of the processor the calling thread runs on. */
bool PlatNuma_GetCurrentNode(uint32_t *node);

/* GetProcessWorkingSetSize / SetProcessWorkingSetSize: limits kept by the platform. */
bool PlatProcess_GetWorkingSetSize(uint64_t *minimum, uint64_t *maximum);
bool PlatProcess_SetWorkingSetSize(uint64_t minimum, uint64_t maximum);

/* GetSystemTimes in 100-nanosecond units (kernel time includes idle time, as on Windows). */
bool PlatCpu_GetSystemTimes(uint64_t *idle, uint64_t *kernel, uint64_t *user);

/* GetSystemTimeAdjustment: the increment (100 ns units) from clock_getres, adjustment off. */
bool PlatClock_GetSystemTimeAdjustment(uint32_t *adjustment, uint32_t *increment, bool *disabled);

/* VirtualProtect protections. */
enum : uint32_t {
   PLAT_VP_NOACCESS = 0x01,
   PLAT_VP_READONLY = 0x02,
   PLAT_VP_READWRITE = 0x04,
   PLAT_VP_EXECUTE = 0x10,
   PLAT_VP_EXECUTE_READ = 0x20,
   PLAT_VP_EXECUTE_READWRITE = 0x40,
};
/* VirtualProtect of any mapped pages; *old (optional) gets 0 (the host does not say). */
bool PlatMemory_VirtualProtect(void *address, size_t size, uint32_t protection, uint32_t *old);

/* The processor's time-stamp counter (0 where the processor has none). */
uint64_t PlatCpu_ReadTsc(void);
