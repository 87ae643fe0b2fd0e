/*
 * platDriverRecords.h --
 *
 *    The records the product's host kernel drivers exchange with a VM
 *    process whose layout is the driver's own: the memory statistics, the
 *    admission record, the targets record and the memory record every VM
 *    process of the host shares. The platform's stand-in driver and the
 *    VM process both build on these; a driver that serves the devices in
 *    the stand-in's place (a test's) uses them too.
 *
 *    All fields are 32-bit words in host byte order at the offsets named.
 */
#pragma once

#include <cstdint>

/* The device names of the two drivers (after "\\.\"). */
#define PLATDRV_MAIN_NAME "pelqardrv"
#define PLATDRV_SECOND_NAME "pelqardrv2"

/* Memory statistics (0x81013F80): 304 bytes, then 64 bytes per machine record asked for. */
enum : uint32_t {
   PLATDRV_STATS_SIZE = 304,
   PLATDRV_STATS_MACHINE_SIZE = 64,
   PLATDRV_STATS_MACHINES = 0,        /* machines running on the host */
   PLATDRV_STATS_HOST_PAGES = 4,      /* the host limit L (pages) */
   PLATDRV_STATS_USED_PAGES = 8,      /* host pages in use */
   PLATDRV_STATS_FREE_PAGES = 12,     /* free pages (after the size told) */
   PLATDRV_STATS_RESERVED_A = 16,     /* the two reserved counts */
   PLATDRV_STATS_RESERVED_B = 20,
   PLATDRV_STATS_SPLIT_B = 24,        /* b, c, d of the target split */
   PLATDRV_STATS_SPLIT_C = 28,
   PLATDRV_STATS_SPLIT_D = 32,
   PLATDRV_STATS_LIMIT_F = 36,        /* the machine's limit f */
   PLATDRV_STATS_RECLAIM_PCT = 40,    /* the percentage q (at most 100) */
   PLATDRV_STATS_HOST_WAIT_A = 44,    /* the two counts the host wait compares */
   PLATDRV_STATS_HOST_WAIT_B = 48,
   PLATDRV_STATS_CURRENT = 52,        /* this machine's current allocation g */
   PLATDRV_STATS_WORKING_SET = 276,   /* the field the working-set probe watches */
};

/* Admission record (0x81013F84): 368 bytes in and out; the answer is the byte at 346. */
enum : uint32_t {
   PLATDRV_ADMIT_SIZE = 368,
   PLATDRV_ADMIT_PERCENT = 0,
   PLATDRV_ADMIT_HOST_TOTAL = 4,      /* host totals from the driver (pages) */
   PLATDRV_ADMIT_HOST_AMOUNT = 8,     /* the amount the host wait needs */
   PLATDRV_ADMIT_REQUESTED = 12,      /* the requested size in pages, twice */
   PLATDRV_ADMIT_REQUESTED2 = 16,
   PLATDRV_ADMIT_OVERHEAD = 20,
   PLATDRV_ADMIT_VM_FREE = 24,        /* filled by the driver */
   PLATDRV_ADMIT_VM_LOCKED = 28,
   PLATDRV_ADMIT_VM_RESERVED = 32,
   PLATDRV_ADMIT_HOST_FREE = 36,
   PLATDRV_ADMIT_HOST_LOCKED = 40,
   PLATDRV_ADMIT_HOST_RESERVED = 44,
   PLATDRV_ADMIT_ANSWER = 346,
};

/* Targets record (0x81013FC0): 260 bytes in and out. */
enum : uint32_t {
   PLATDRV_TARGETS_SIZE = 260,
   PLATDRV_TARGETS_SLOT = 0,
   PLATDRV_TARGETS_CURRENT = 4,       /* g */
   PLATDRV_TARGETS_TARGET = 8,        /* a */
   PLATDRV_TARGETS_C = 12,
   PLATDRV_TARGETS_B = 16,
   PLATDRV_TARGETS_RATE = 20,         /* r */
   PLATDRV_TARGETS_LIMIT = 24,        /* f */
   PLATDRV_TARGETS_LEVEL = 28,
};

/*
 * The memory record all VM processes of the host share: a file
 * "$PELQAR_ROOT/devices/pelqardrv.mem" that the driver keeps and every
 * VM process maps. Only the tick count is written by the VM processes
 * (atomically); the driver writes the rest.
 */
constexpr uint32_t PLATDRV_SHARED_SLOTS = 64;
constexpr uint32_t PLATDRV_SHARED_MAGIC = 0x4D445150; /* "PQDM" */
#define PLATDRV_SHARED_FILE "devices/pelqardrv.mem"

struct PlatDrvSharedSlot {
   uint32_t active;        /* non-zero while the machine runs */
   uint32_t pid;
   uint32_t weight;        /* pages the machine holds now */
   uint32_t allocation;    /* its allocation (pages) */
   uint32_t floor;         /* minimum and maximum pages */
   uint32_t ceiling;
   uint32_t shares;        /* 0 counts as 1 */
   uint32_t sizePages;     /* the machine's size */
   uint32_t activePct;     /* its active percentage */
   uint32_t target;        /* the last split handed to the driver */
   uint32_t splitC;
   uint32_t splitB;
   uint32_t rate;
   uint32_t limit;
   uint32_t reserved[2];
};

struct PlatDrvShared {
   uint32_t magic;
   uint32_t tickCount;     /* incremented atomically by every process */
   uint32_t fixedPages;    /* pages the budget always keeps back */
   uint32_t level;         /* the last level recorded */
   uint32_t reserved[4];
   PlatDrvSharedSlot slots[PLATDRV_SHARED_SLOTS];
};
