/*
 * hostConsts.h --
 *
 *    The names this module chooses for the host checks and the memory
 *    admission: the settings read, the clock-rate numerator and addend of
 *    the host device, and the node-id table of the processor probe. The
 *    driver binding's own are driver/driverConsts.h.
 */
#pragma once

#include <cstdint>

/* Host checks. */
#define HOSTCFG_CPU_MHZ "host.cpukHz.mhz"
#define HOSTCFG_NUMA_PROBE "host.numa.probe"
#define HOSTCFG_NO_AFFINITY "processor.affinity"
#define HOSTCFG_PROCESSOR_USE "processor%d.use"
#define HOSTCFG_NUMA_NODE "numa.node"
/* The share (percent) by which a measured speed may lie below the reported one. */
constexpr uint32_t HOST_CPU_MHZ_SHARE = 10;
/* The clock rate of the host device: numerator / increment + addend. */
constexpr uint64_t HOST_CLOCK_NUMERATOR = 1000000000ull;
constexpr uint32_t HOST_CLOCK_ADDEND = 0;
#define HOST_DEVICE_NAME "host"

/* Memory admission and targets. */
#define HOSTMEM_LEVEL_PERCENT "mem.level%d.percent"
#define HOSTMEM_LEVEL_INTERVAL "mem.level%d.interval"
#define HOSTMEM_DEBUG "mem.debug"
#define HOSTMEM_COUNT "mem.countRecomputes"
#define HOSTMEM_OVERHEAD "mem.overhead"
#define HOSTMEM_RECLAIM_BASE "mem.reclaimBase"
#define HOSTMEM_IDLE_TAX "mem.idleTax"
#define HOSTMEM_TARGET_LIMIT "mem.targetLimit"
#define HOSTMEM_HOST_CAP "mem.hostLimitCap"
#define HOSTMEM_MIN "mem.minsize"
/*
 * Not "mem.maxSize": that is the configuration's hot-add maximum (default 0),
 * and the first default a setting is read with is the one it keeps.
 */
#define HOSTMEM_MAX "mem.admitMaxsize"
#define HOSTMEM_ADMIT_PERCENT "mem.admitPercent"
#define HOSTMEM_SMALLEST "mem.smallestReduced"
#define HOSTMEM_SIZE_NO_CHECK "mem.skipSizeCheck"
