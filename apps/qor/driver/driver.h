/*
 * driver.h --
 *
 *    The VM process's binding to the product's two host kernel drivers:
 *    opening the main driver and the second driver with their interface
 *    versions, every I/O control of both tables (driverTable.h) with its
 *    result convention, the second driver's event registration, the
 *    allocation retry loop, the page counter and the cached value, and
 *    the start-up work that needs the main driver: the working-set probe,
 *    the host NUMA topology from the ACPI tables, the time-stamp counter
 *    check and the driver's time source.
 *
 *    The handles are process-wide and used from any thread; controls are
 *    not serialised here. The page counter changes atomically.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"

struct PlatFile;

/* The interface versions. */
constexpr uint32_t DRIVER_MAIN_VERSION = 0x00EE0000;
constexpr uint32_t DRIVER_SECOND_MIN_VERSION = 0x80000;
constexpr uint32_t DRIVER_SECOND_ASKED_VERSION = 0x90000;

/* The device paths of the two drivers. */
extern const char DRIVER_MAIN_PATH[];
extern const char DRIVER_SECOND_PATH[];

/* ---- Opening and closing ---- */

/*
 * Opens a driver's device path (read and write, shared, open existing,
 * overlapped). With checkVersion the version control must answer exactly
 * 4 bytes holding DRIVER_MAIN_VERSION: else *error gets the system error
 * (or 55 for another version) and NULL is returned. Open failures store
 * the system error too.
 */
PlatFile *Driver_CreateFile(const char *path, bool checkVersion, uint32_t *error);

/* Opens the main driver and checks its version; NULL after appending messages. */
PlatFile *Driver_OpenMain(void);

/*
 * Opens the main driver when it is not open, runs the monitor step and
 * the working-set probe, and optionally reads host pages 160-255. False
 * after posting an error.
 */
bool Driver_Init(void);
void Driver_CloseMain(void);
bool Driver_IsMainOpen(void);

/* Opens the second driver and negotiates its version; NULL after appending messages. */
PlatFile *Driver_OpenSecond(void);
void Driver_CloseSecond(void);
/* The second driver's version as reported (0 while not open). */
uint32_t Driver_GetSecondVersion(void);

/*
 * Registers an event with the second driver: its handle, or 0 after a
 * warning (an answer of 183 also appends a message naming *value).
 */
PlatHandle Driver_RegisterEvent(uint32_t *value, uint32_t argument);

/* ---- Controls ---- */

/*
 * One control of either table by its row: the input built from argument
 * or record as the row says, the output into record (rows that return a
 * record or fill the caller's buffer) and the result by the row's
 * convention; a failure gives the row's failure value after a warning
 * (unless the row is silent). recordSize is the length of a record whose
 * length the call decides (and of the caller's buffer). A code that is
 * in no row stops the process.
 */
int64_t Driver_Call(uint32_t code, uint32_t argument, void *record, uint32_t recordSize);

/* 0x81013F6C: a negative result is logged and stops the process. */
int32_t Driver_CheckedCall(uint32_t argument);

/* 0x81013FA8: one host physical page (4,096 bytes); *error gets the system error. */
bool Driver_ReadHostPage(uint32_t page, void *buffer, uint32_t *error);

/*
 * Reads length bytes of host physical memory page by page through the
 * driver (hostPhysMem.cpp); false (logged) at the first page it cannot read.
 */
bool Host_ReadPhysicalMemory(void *buffer, uint64_t address, size_t length);

/*
 * 0x81013F70 (variant false) or 0x81013FB0 (true), tried again while the
 * driver answers -10009..-10001: from the sixth try on the user is asked
 * whether to go on. A result of 0 or more is returned, as is the try-again
 * result the user does not want to wait for; another negative result
 * stops the process.
 */
int32_t Driver_AllocRetry(uint32_t argument, bool variant);

/*
 * 0x81014024 / 0x8101402C with the page counter. The allocation answers the
 * whole 64-bit address of the pages (0 on failure); a is the order asked,
 * b the highest page number.
 */
uint64_t Driver_AllocPages(uint32_t first, uint32_t count, uint32_t a, uint32_t b);
int32_t Driver_FreePages(uint32_t first, uint32_t count);
uint32_t Driver_GetPageCount(void);

/* 0x81013FA0 read once, 0x8101404C set. */
uint32_t Driver_GetCachedValue(void);
uint32_t Driver_SetCachedValue(uint32_t value);

/* 0x81013F5C with its event (stored in the record's last word), 0x81013F50 closing it. */
int32_t Driver_Setup(void *record300);
int32_t Driver_Release(void);

/* 0x81013FE4 / 0x81013FE8: the feature's state, switched on when it is off and allowed. */
bool Driver_QueryFeature(int which);

/*
 * The driver's memory information: the statistics record (whose word at
 * DRIVER_MEMINFO_SELF is the index of this machine's entry) and up to
 * maxEntries per-machine entries of 64 bytes (locked pages at
 * DRIVER_MEMINFO_LOCKED, the percent of memory used in the byte at
 * DRIVER_MEMINFO_PERCENT) into buffer; 0, or -1 (a warning) on failure.
 */
enum : uint32_t {
   DRIVER_MEMINFO_SELF = 56,
   DRIVER_MEMINFO_LOCKED = 0,
   DRIVER_MEMINFO_PERCENT = 4,
};
int VmDriver_GetMemoryInfo(uint8_t *buffer, uint32_t maxEntries);

/* 0x81013FF4 on every host processor: the mask of failed processors, -1 without the masks. */
int64_t Driver_PerProcessorCheck(uint64_t *failedWords, size_t words);

/* 0x81014054 / 0x81014058. */
uint8_t Driver_GetByteParam(uint32_t which);
int32_t Driver_GetIntParam(uint8_t which);

/* 0x8103204C: the result; 0 or -5 store the returned value behind *second. */
int32_t Driver_SecondExchange(uint32_t first, uint32_t *second, uint32_t third);

/* 0x81014013 while the driver's time source is active, else the time-stamp counter. */
uint64_t Timer_GetCycles(void);

/* ---- Start-up work ---- */

/* The NUMA node record (236 bytes) and table. */
struct DriverNumaRange {
   uint32_t firstPage;
   uint32_t lastPage;
   uint32_t domain;
};
struct DriverNumaNode {
   uint32_t processorCount;
   uint32_t rangeCount;
   uint32_t domain;
   uint32_t apicIds[32];
   DriverNumaRange ranges[8];
};
static_assert(sizeof(DriverNumaNode) == 236, "the driver's node record");
constexpr int DRIVER_NUMA_MAX_NODES = 8;

/*
 * Reads the host's NUMA topology from the ACPI tables in host physical
 * memory (through the main driver): nodes[8], *count; *ranges (may be
 * NULL: processors only) gets the number of memory ranges.
 */
bool Driver_ReadNumaTopology(DriverNumaNode *nodes, int *count, int *ranges);
/* 1,024 bytes: every processor's APIC id to its node's domain, else 0xFF. */
bool Driver_BuildApicNodeMap(uint8_t *map);
/* 0x81013FFC with the table. */
int32_t Driver_SendNumaTable(const DriverNumaNode *nodes, int count);
/* Forgets the cached pointer of the ACPI root (tests). */
void Driver_ForgetAcpiRoot(void);

/*
 * The time-stamp counter check: *smallest the smallest spread of rounds
 * 2-4; true when the counters agree (the spread fits 32 bits and the
 * allowed spread).
 */
bool Driver_CheckCounters(uint64_t *smallest);

/* The multiplier and shift that convert rate from into rate to; false when it cannot be expressed. */
bool Driver_ComputeRateScale(uint64_t from, uint64_t to, uint32_t *multiplier, uint32_t *shift);

bool Driver_InitTimeSource(uint64_t wantedRate);
bool Driver_IsTimeSourceActive(void);

/*
 * The working-set probe: 0 when the driver's statistics followed the
 * working-set change within the accepted range, 1 limits the host does
 * not allow changing, 2 otherwise.
 */
int Driver_ProbeWorkingSet(void);

/* ---- Test hooks ---- */

/* Replaces the one-second sleeps of the retry loops (NULL: the real sleep). */
void Driver_SetSleepHook(void (*sleepMs)(uint32_t ms));
void Driver_SleepMs(uint32_t ms);
/* Forgets the time source (its retry callback too). */
void Driver_ResetTimeSource(void);
/* Forgets every process-wide state of the binding (closes both drivers). */
void Driver_ResetForTest(void);
