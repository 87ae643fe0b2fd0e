/*
 * hostinfo.h --
 *
 *    Facts about the host this program runs on: the operating system's
 *    version and edition, processors and their speed, memory, host and user
 *    names, a stable machine identifier, the wall clock and a monotonic
 *    microsecond clock, and a small table of process-wide strings. Every
 *    fact is read once and cached for the life of the process unless said
 *    otherwise. Strings returned as char * are new (free() them).
 */
#pragma once

#include <cstdint>

/* Wall-clock microseconds since 1970 (millisecond resolution). */
int64_t Hostinfo_GetTimeOfDayUs(void);

/* Slots of the process-wide string table. */
enum {
   HOSTINFO_CACHED_LOG_FILE = 1,   /* the current log file name */
   HOSTINFO_CACHED_STRINGS = 4,
};

/* Replaces a slot of the process-wide string table with a copy (NULL clears). */
void Hostinfo_SetCachedString(int slot, const char *text);

/* Frees and clears every slot of the string table (at process exit). */
void Hostinfo_FreeCachedStrings(void);

/* OS version numbers: 0 major, 1 minor, 2 build, 3 service pack word; other indexes 0. */
uint32_t Hostinfo_OSVersion(int index);

/* The logical processor count, -1 when unknown. */
int32_t Hostinfo_NumCpus(void);

/* The fully qualified DNS name of the computer, or NULL. */
char *Hostinfo_HostName(void);

/* The host name computed once (owned by the module), or NULL. */
const char *Hostinfo_NameGet(void);

/* The login name of the user that runs the process, or NULL. */
char *Hostinfo_GetUser(void);

/* The host-name hash and the 8-byte hardware identifier, computed once. */
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID);

/*
 * The 6-byte address of the first network adapter whose address is 6
 * bytes long and whose description does not name the product, followed by
 * two zero bytes (0 when there is none). Returns 0 or an errno-style error.
 */
int ObtainHardwareID(uint64_t *hardwareID);

/* Microseconds of a clock that never goes backwards. */
uint64_t Hostinfo_SystemTimerUs(void);

/*
 * The same clock read without a lock and without the guard against the
 * counter going back: for hot paths that time many calls.
 */
uint64_t Hostinfo_TimerUs(void);

/* Processor vendors of HostinfoCpuIdInfo. */
enum {
   CPUID_VENDOR_UNKNOWN = 0,
   CPUID_VENDOR_INTEL = 2,
   CPUID_VENDOR_AMD = 3,
};

struct HostinfoCpuIdInfo {
   uint32_t vendor;
   uint32_t version;         /* EAX of leaf 1 */
   uint8_t family;           /* bits 8-11 */
   uint8_t model;            /* bits 4-7 */
   uint8_t stepping;         /* bits 0-3 */
   uint8_t type;             /* bits 12-13 */
   uint32_t extfeatures;     /* ECX of leaf 1 */
   uint32_t features;        /* EDX of leaf 1 */
   uint32_t numPhysCPUs;
   uint32_t numCores;
   uint32_t numLogCPUs;
};

/* Fills the record from CPUID; false when there is none. */
bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info);

/* The name of a processor from the registry, white space trimmed; NULL on failure. */
char *Hostinfo_GetCpuDescription(uint32_t cpuNumber);

/* The running program's path (privilege 0 or 1); NULL for other values. */
char *Hostinfo_GetModulePath(uint32_t privilege);

/*
 * The current and maximum speed of a processor (a negative index: the
 * highest of each over all processors). false when they cannot be had.
 */
bool Hostinfo_GetMhzOfProcessor(int32_t processorNumber, uint32_t *currentMhz,
                                uint32_t *maxMhz);
bool Hostinfo_GetMaxMhzOfProcessor(int32_t processorNumber, uint32_t *maxMhz);

/* Physical memory in 4096-byte pages; the minimum is 0. Always true. */
bool Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize,
                                   uint32_t *currentSize);

/* The total and available physical memory in 4096-byte pages. Always true. */
bool Hostinfo_GetMemoryPages(uint32_t *totalPages, uint32_t *availPages);

/* The values of the processor's identification leaves as a text. */
char *Hostinfo_GetCpuidText(void);

/* "ja" when the user's interface language is Japanese, else NULL. */
char *Hostinfo_GetUILocale(void);

/*
 * The operating system's full name (at most 192 bytes) and short
 * identifier (at most 64 bytes) such as "winXPPro" or "windows7srv-64",
 * detected once and copied bounded by the sizes. false when the version
 * record cannot be read.
 */
bool Hostinfo_GetOSName(uint32_t outBufFullLen, uint32_t outBufLen, char *osNameFull,
                        char *osName);

/* The system's processor width: 64, 32, or -1 when unknown. */
int Hostinfo_GetSystemBitness(void);
