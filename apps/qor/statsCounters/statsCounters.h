/*
 * statsCounters.h --
 *
 *    The counter sets of the statistics build and the per-thread time
 *    accounting that instrumented places charge them through (the marks,
 *    and the poll loop's hooks), with the indices of the default block's
 *    sets those places name. Needs nothing of the process: the block list,
 *    the sampling and the module start and end are stats.h.
 *
 *    Time is counted in cycles of Timer_GetCycles. Every thread id
 *    (VThread_GetCurrentId, 0-95) has one slot per kind (0-2); each thread
 *    touches only its own slots and its own entry of each set, through
 *    relaxed atomic loads and stores (Stats_Load, Stats_Store).
 */
#pragma once

#include <cstdint>

enum {
   STATS_MAX_THREADS = 96,
   STATS_KINDS = 3,
   STATS_DEFAULT_SETS = 155,
};

struct StatsSetDesc {
   const char *name;
   uint32_t kind;
};

struct StatsThreadEntry {
   uint32_t count;
   uint32_t events;
   uint64_t total;
   uint64_t max;
   uint64_t min;
};

struct StatsCounterSet {
   uint32_t kind;
   StatsThreadEntry entries[STATS_MAX_THREADS];
};

struct StatsBlock {
   const StatsSetDesc *descriptors;  /* borrowed; never freed here */
   StatsCounterSet *sets;            /* count sets, one allocation */
   uint32_t count;
   StatsBlock *next;
};

struct StatsSlot {
   StatsCounterSet *current;
   uint32_t pending;
   uint64_t stamp;
};

/* Kept on the caller's stack from Stats_Enter to the matching Stats_Leave. */
struct StatsSaveArea {
   StatsCounterSet *current;
   uint32_t pending;
   uint64_t elapsed;
};

/* Relaxed loads and stores of the slots and the set entries (plain moves on this host). */
template <typename T>
inline T
Stats_Load(const T &x)
{
   return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

template <typename T>
inline void
Stats_Store(T &x, T v)
{
   __atomic_store_n(&x, v, __ATOMIC_RELAXED);
}

/* ---- Accounting (hot path) ---- */

void Stats_SetCurrent(StatsCounterSet *set);
void Stats_Enter(StatsCounterSet *set, StatsSaveArea *save);
void Stats_Leave(StatsCounterSet *set, StatsSaveArea *save);
void Stats_Charge(uint32_t thread, StatsSlot *slot, uint64_t now);

/* The slot of (thread, kind); thread 0-95, kind 0-2. */
StatsSlot *Stats_GetSlot(uint32_t thread, uint32_t kind);

/*
 * Set index of the live default block, or fallback while there is none
 * (before module start, after module end).
 */
StatsCounterSet *Stats_DefaultSet(uint32_t index, StatsCounterSet *fallback);

/* The live default block, NULL when none. */
StatsBlock *Stats_GetDefaultBlock(void);
/* Makes block (NULL: none) the live default block the accounting charges. */
void Stats_SetDefaultBlock(StatsBlock *block);

/* The accounting's clock now. */
uint64_t Stats_Now(void);
/*
 * The cycle counter the accounting reads: Timer_GetCycles, or clock while
 * one is installed (tests; NULL puts Timer_GetCycles back).
 */
void Stats_SetClock(uint64_t (*clock)(void));

/* ---- Indices of the default block used by instrumented places ---- */

enum {
   STATS_SET_GUEST_PORT = 49,        /* the guest channel's port handlers */
   STATS_SET_GUEST_NUMBERED = 22,    /* the core's numbered request entry */
   STATS_SET_IDE_COMMAND = 55,       /* the IDE controller's command entry points */
   STATS_SET_PERIODIC = 56,          /* Stats_PeriodicCallback */
   STATS_SET_POLL_PASS = 58,
   STATS_SET_POLL_EVERY_PASS = 59,
   STATS_SET_POLL_TIMERS = 60,
   STATS_SET_POLL_DISPATCH = 61,
   STATS_SET_POLL_COMPACT = 62,
   STATS_SET_POLL_SOCKET = 63,
   STATS_SET_POLL_WAIT = 64,
   STATS_SET_POLL_CALLBACK = 65,
   STATS_SET_COUNTER_SAMPLE = 69,
   STATS_SET_COUNTER_QUERY = 70,
   /* The stop step of the run state, one interval per phase. */
   STATS_SET_STOP_RUN = 2,
   STATS_SET_STOP_DEVICES = 3,
   STATS_SET_STOP_SAMPLE = 30,
   STATS_SET_STOP_FREE = 31,
   /* The host network back end's steps. */
   STATS_SET_NET_RECEIVE = 38,
   STATS_SET_NET_TRANSMIT = 39,
   STATS_SET_NET_POLLING = 40,
   STATS_SET_NET_FILTER = 41,
   STATS_SET_NET_DELIVER = 42,
   STATS_SET_CMOS_ALARM = 25,        /* the CMOS clock's alarm */
   STATS_SET_CMOS_PORT = 68,         /* its port handler */
   STATS_SET_FLOPPY_CONTROL = 77,    /* the floppy controller's DOR, DIR and CCR */
   STATS_SET_KBD_DATA = 80,          /* the keyboard controller's data port */
   STATS_SET_DEV_STATUS_TICK = 81,
   STATS_SET_KBD_COMMAND = 127,      /* its command and status port */
   STATS_SET_INPUT = 93,             /* the input back end's entry points */
   STATS_SET_SOUND_CONTROL = 102,
   STATS_SET_FLOPPY_DATA = 125,
   STATS_SET_FLOPPY_STATUS = 126,
   /* The virtual disks' requests, their flush and their completions. */
   STATS_SET_DISK_READ = 73,
   STATS_SET_DISK_WRITE = 74,
   STATS_SET_DISK_FLUSH = 75,
   STATS_SET_DISK_COMPLETE = 128,
   /* The gigabit adapter family (the one with the CRC-32 frame check). */
   STATS_SET_GBE_FRAME = 47,
   STATS_SET_GBE_RECEIVE = 106,
   STATS_SET_GBE_TRANSMIT = 107,
   STATS_SET_GBE_CONTROL = 108,
   STATS_SET_GBE_INTERRUPT = 110,
   STATS_SET_GBE_TIMER = 111,
   STATS_SET_GBE_DMA = 112,
   STATS_SET_GBE_RESET = 113,
   STATS_SET_GBE_STATUS = 115,
   STATS_SET_GBE_CONFIG = 117,
};

/*
 * The marks of instrumented places. Each place owns one zeroed fallback
 * set for the time no default block exists. In the plain build they are
 * empty.
 */
#if QOR_STATS_BUILD
#define STATS_MARK(index)                                           \
   do {                                                             \
      static StatsCounterSet statsFallback_;                        \
      Stats_SetCurrent(Stats_DefaultSet((index), &statsFallback_)); \
   } while (0)
#define STATS_NESTED_ENTER(index, save)                               \
   StatsCounterSet *statsNested_##save;                               \
   do {                                                               \
      static StatsCounterSet statsFallback_;                          \
      statsNested_##save = Stats_DefaultSet((index), &statsFallback_); \
      Stats_Enter(statsNested_##save, &(save));                       \
   } while (0)
#define STATS_NESTED_LEAVE(save) Stats_Leave(statsNested_##save, &(save))
/* A nested interval from here to the end of the enclosing scope. */
struct StatsNestedScope {
   StatsCounterSet *set;
   StatsSaveArea save;
   explicit StatsNestedScope(StatsCounterSet *s) : set(s) { Stats_Enter(set, &save); }
   ~StatsNestedScope() { Stats_Leave(set, &save); }
   StatsNestedScope(const StatsNestedScope &) = delete;
   StatsNestedScope &operator=(const StatsNestedScope &) = delete;
};
#define STATS_CAT2_(a, b) a##b
#define STATS_CAT_(a, b) STATS_CAT2_(a, b)
#define STATS_NESTED_SCOPE(index)                                              \
   static StatsCounterSet STATS_CAT_(statsScopeFallback_, __LINE__);           \
   StatsNestedScope STATS_CAT_(statsScope_, __LINE__)(                         \
      Stats_DefaultSet((index), &STATS_CAT_(statsScopeFallback_, __LINE__)))
#else
#define STATS_MARK(index) ((void)0)
#define STATS_NESTED_ENTER(index, save) ((void)0)
#define STATS_NESTED_LEAVE(save) ((void)0)
#define STATS_NESTED_SCOPE(index) ((void)0)
#endif
