/*
 * vcpu.h --
 *
 *    The check of the configured number of virtual CPUs against the limit
 *    of the VM process and the host's logical processors, and the set-up
 *    of the virtual CPUs at power-on: their thread-table ids (4 to n + 3)
 *    and two poll classes bound to each CPU's thread.
 */
#pragma once

#include <cstdint>

enum {
   VCPU_MAX = 8,
   VCPU_CHECK_OK = 0,
   VCPU_CHECK_TOO_FEW = 1,
   VCPU_CHECK_TOO_MANY = 2,
   VCPU_CHECK_NO_HOST_INFO = 3,
   VCPU_CHECK_ABOVE_HOST = 4,
};

/* The number of virtual CPUs (long, default 1). */
#define VCPU_COUNT_SETTING "numvcpus"
/* The setting that allows more virtual CPUs than the host has. */
#define VCPU_OVERCOMMIT_SETTING "qor.allowVCpuOvercommit"

/*
 * Checks n: below 1, above 8, then (for more than one) the host's logical
 * count, which *hostCpus receives. Without host information the answer is
 * VCPU_CHECK_NO_HOST_INFO; with fewer host processors than n and the
 * overcommit setting off, VCPU_CHECK_ABOVE_HOST.
 */
int VCpu_CheckCount(int32_t n, int32_t *hostCpus);

/* VCpu_CheckCount over given facts: hostLogical -1 when the host tells nothing. */
int VCpu_CheckCountWith(int32_t n, bool overcommit, int32_t hostLogical, int32_t *hostCpus);

/*
 * At power-on, on the main thread (thread-table id 0): checks the
 * configured count (an error message and false for too few, too many or
 * more than the host has; a missing host answer stops the process), then
 * records n, the CPU mask and the class masks in the machine's record,
 * reserves ids 4 to n + 3 and binds two new poll classes to each.
 */
bool VCpu_Setup(void);

/* Gives the ids back and drops the CPUs' poll classes. */
void VCpu_ReleaseThreads(void);

/* The item of the "cpu" checkpoint group that holds the number of virtual CPUs. */
#define VCPU_CHECKPOINT_COUNT_ITEM "numVCpus"

/*
 * Registers the device "cpu", the checkpoint participant of the virtual
 * CPUs (every restore reads its group first): it saves the number of
 * virtual CPUs, and a restore of a state saved with another number fails
 * with a message. Its remove operation only forgets the registration.
 */
void VCpu_RegisterCheckpoint(void);

/* The mask of the virtual CPUs, (2 << (n - 1)) - 1 for n; 0 before the first set-up. */
uint32_t VCpu_GetMask(void);

/*
 * The stall a device charges to the virtual CPU whose thread is waiting on
 * it. A virtual CPU's thread binds itself (VCpu_BindThread) before it runs
 * guest work; Vcpu_Stall on any other thread is an internal error that
 * stops the process. The charged time adds up per CPU until taken.
 */
void VCpu_BindThread(int32_t cpu);   // -1: the thread is no virtual CPU's any more
int32_t VCpu_CurrentCpu(void);       // -1 on other threads
/* Charges ((uint64_t)high << 32 | low) microseconds to the calling virtual CPU. */
void Vcpu_Stall(uint32_t low, uint32_t high);
/* The time charged to cpu since the last call (and clears it). */
uint64_t VCpu_TakeStall(int32_t cpu);

/*
 * The virtual CPUs' statistics operations: the number of per-CPU counters,
 * filling a buffer of that many 32-bit counts for one CPU, the name and
 * value published for counter j, the two writers of a statistics sample
 * and the per-CPU report, the registration of a numbered handler of the
 * layer, and the layer's two module writers of a sample (each line through
 * the line writer it is given). No virtual CPU runs guest code on this
 * host: the built-in table serves the host's processor statistics
 * (cpuStats.h: their counters read 0), has no writers, and its handler
 * registration only records the handler (VCpu_GetStatsHandler). Tests
 * install doubles.
 */
struct VMMain;
typedef void (*VCpuStatsLineWriter)(const char *fmt, ...);
typedef void (*VCpuStatsHandler)(void);
/*
 * Filled by this module's built-in table (vcpu.cpp); VCpu_SetStatsOps puts
 * another in only for tests.
 */
struct VCpuStatsOps {
   uint32_t (*counterCount)(void);
   void (*fillCounts)(int cpu, uint32_t *counts, uint32_t count);
   void (*counterItem)(int cpu, uint32_t j, const char **name, int64_t *value);
   void (*writeFirst)(VMMain *vm, uint32_t sample, int cpu);
   void (*writeSecond)(VMMain *vm, uint32_t sample, int cpu);
   void (*report)(uint32_t sample, int cpu);
   void (*registerHandler)(uint32_t number, uint32_t flags, VCpuStatsHandler fn, void *data);
   void (*moduleFirst)(uint32_t sample, VCpuStatsLineWriter line);
   void (*moduleSecond)(uint32_t sample, VCpuStatsLineWriter line);
};
const VCpuStatsOps *VCpu_GetStatsOps(void);
/* Installs ops (NULL: the built-in table); returns the previous table. */
const VCpuStatsOps *VCpu_SetStatsOps(const VCpuStatsOps *ops);
/* The handler the built-in table recorded under number (NULL when none). */
VCpuStatsHandler VCpu_GetStatsHandler(uint32_t number);

/* The number under which the statistics build registers its per-CPU report. */
enum { VCPU_STATS_REPORT_HANDLER = 306 };
