/*
 * hostCheck.h --
 *
 *    The VM process's checks of its host and its place on it: physical
 *    memory and processor speed, the NUMA node masks and the processor
 *    affinity the settings ask for, host facts (processor count, times,
 *    the system version), memory protection, and the host device with its
 *    per-thread waitable timers for the poll loop.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"
#include "platform/platHostCpu.h"

constexpr int HOST_MAX_NODES = 256;

/* Once per process: a hint when the host has less than 96 MiB. */
void Host_CheckMemory(void);
/* The same rule for a given size (tests); true when the hint was shown. */
bool Host_CheckMemoryBytes(uint64_t bytes);

uint32_t Host_GetCpuMHz(void);
bool Host_SetDriverCpuKHz(void);

/* Fills nodes[HOST_MAX_NODES]; the highest node index, or -1. */
int Host_GetNodeMasks(PlatCpuMask *nodes);

/*
 * The mask the settings ask for, given the host's processors and node
 * table (highestNode -1: none); false when it is empty. Exposed for tests.
 */
bool Host_ComputeAffinity(const PlatCpuMask *hostCpus, const PlatCpuMask *nodes, int highestNode,
                          PlatCpuMask *result);
/* Computes the mask and applies it to the process (hints on failure). */
void Host_ApplyProcessorAffinity(void);

bool Host_IsMultiprocessor(void);
void Host_GetCpuTimes(uint64_t *idleUs, uint64_t *busyUs);
uint64_t Host_GetBusyTimeUs(void);
bool Host_IsWow64(void);
/* Whether the host itself is a virtual machine of this product (its channel answers; hostNested.cpp). */
bool Host_IsVirtualMachine(void);
void Host_LogOsVersion(void);

/* Protection bits: 1 read, 2 write, 4 execute; 2 and 6 stop the process. 0 or -1. */
int Host_ProtectMemory(void *address, size_t size, unsigned protection);

bool Host_UnlinkLogged(const char *path);

/*
 * The host device (an entry of the power-on table) and the poll loop's
 * wait-timer hook, which the power-on step installs in the poll loop once
 * the device is registered; the hook answers 0 (no timer) for a timeout of
 * 0 or less, which the poll waits without one.
 */
bool HostDevice_Register(void);
/* Whether the host device is registered (until the devices are removed at power-off). */
bool HostDevice_IsRegistered(void);
PlatHandle HostDevice_WaitTimer(int64_t timeoutUs);
/* The last relative due time (100 ns units) armed on this thread's timer (tests). */
int64_t HostDevice_LastDueTime(void);
/* The clock rate from an increment (100 ns units). */
uint32_t HostDevice_ClockRate(bool haveIncrement, uint32_t increment);
