/*
 * hostinfoWin32.h --
 *
 *    Pieces of the host information module shared with its tests: the
 *    pure logic behind the public calls, fed with the facts those calls
 *    read (counter values, processor records, CPUID leaves, adapters).
 *    Callers outside the module use misc/hostinfo.h.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/hostinfo.h"
#include "platform/platHostFacts.h"

/*
 * Conversion of a counter at some frequency to microseconds:
 * ((counter * mult) >> shift) + offset, never going backwards.
 */
struct HostinfoTimer {
   uint32_t mult;
   uint32_t shift;
   int64_t offset;
   int64_t freq;
   uint64_t last;
};

/* Sets the conversion up so that counter reads 0; false when the frequency is unusable. */
bool HostinfoTimerSetUp(HostinfoTimer *timer, int64_t freq, int64_t counter);

/* The microseconds of a counter value without the guard against going back. */
uint64_t HostinfoTimerScale(const HostinfoTimer *timer, int64_t counter);

/* The microseconds of a counter value (the caller serialises calls). */
uint64_t HostinfoTimerConvert(HostinfoTimer *timer, int64_t counter);

/* Picks the speed of processor index (negative: the highest of each) from records. */
bool HostinfoPickMhz(const PlatProcessorPower *records, size_t count, int32_t index,
                     uint32_t *currentMhz, uint32_t *maxMhz);

/* The host-name hash: h = 5381, h = h * 33 + byte. */
uint32_t HostinfoHashName(const char *name);

/* The hardware id from an adapter list (0 when none qualifies). */
uint64_t HostinfoPickHardwareID(const PlatAdapterInfo *adapters, size_t count);

/* A CPUID reader: the registers of leaf and sub-leaf; false without CPUID. */
typedef bool (*HostinfoCpuidFn)(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]);

/* Hostinfo_GetCpuid with a given reader and logical processor count. */
bool HostinfoGetCpuidWith(HostinfoCpuidFn cpuid, int32_t logicalCpus, HostinfoCpuIdInfo *info);

/* Sizes of the operating-system name buffers. */
enum {
   HOSTINFO_OS_NAME_FULL_SIZE = 192,
   HOSTINFO_OS_NAME_SIZE = 64,
};

/*
 * Works the operating system's full name and short identifier out of the
 * version record now (no cache). false when the record cannot be read,
 * or the product type cannot be read from the registry when needed.
 */
bool HostinfoDetectOS(char *osNameFull, size_t fullSize, char *osName, size_t size);
