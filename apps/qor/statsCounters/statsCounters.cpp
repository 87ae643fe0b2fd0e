/*
 * statsCounters.cpp --
 *
 *    The counter sets' accounting of the statistics build (see
 *    statsCounters.h); compiled into the statistics build's library only,
 *    with the files of stats/.
 *
 *    Concurrency: the slots and set entries are written only by their own
 *    thread and read by the sampling thread, all through relaxed atomic
 *    loads and stores; the default block changes only on the main thread.
 */
#include "qor/statsCounters/statsCounters.h"

#include "qor/driver/driver.h"
#include "thread/vthread.h"

#include <atomic>

namespace {

StatsSlot gSlots[STATS_MAX_THREADS * STATS_KINDS];
std::atomic<StatsBlock *> gDefaultBlock;    /* read by every instrumented thread */
uint64_t (*gClock)(void);

inline uint64_t
ClockNow(void)
{
   uint64_t (*clock)(void) = Stats_Load(gClock);
   return clock != nullptr ? clock() : Timer_GetCycles();
}

inline StatsSlot *
SlotOf(uint32_t thread, uint32_t kind)
{
   return &gSlots[thread * STATS_KINDS + kind];
}

inline uint32_t
CurrentThread(void)
{
   int id = VThread_GetCurrentId();
   return id >= 0 && id < STATS_MAX_THREADS ? (uint32_t)id : 0;
}

inline uint32_t
KindOf(const StatsCounterSet *set)
{
   uint32_t kind = Stats_Load(set->kind);
   return kind < STATS_KINDS ? kind : 0;
}

}  // namespace

uint64_t
Stats_Now(void)
{
   return ClockNow();
}

void
Stats_SetCurrent(StatsCounterSet *set)
{
   Stats_Store(SlotOf(CurrentThread(), KindOf(set))->current, set);
}

void
Stats_Enter(StatsCounterSet *set, StatsSaveArea *save)
{
   uint64_t now = Stats_Now();
   StatsSlot *slot = SlotOf(CurrentThread(), KindOf(set));
   save->current = Stats_Load(slot->current);
   save->pending = Stats_Load(slot->pending);
   save->elapsed = now - Stats_Load(slot->stamp);
   Stats_Store(slot->pending, 0u);
   Stats_Store(slot->stamp, now);
   Stats_Store(slot->current, set);
}

void
Stats_Charge(uint32_t thread, StatsSlot *slot, uint64_t now)
{
   StatsCounterSet *set = Stats_Load(slot->current);
   if (set == nullptr) {
      return;
   }
   StatsThreadEntry &e = set->entries[thread];
   uint64_t d = now - Stats_Load(slot->stamp);
   Stats_Store(slot->stamp, now);
   Stats_Store(e.count, Stats_Load(e.count) + 1);
   if (d > Stats_Load(e.max)) {
      Stats_Store(e.max, d);
   }
   if (d < Stats_Load(e.min)) {
      Stats_Store(e.min, d);
   }
   Stats_Store(e.total, Stats_Load(e.total) + d);
   Stats_Store(e.events, Stats_Load(e.events) + Stats_Load(slot->pending));
   Stats_Store(slot->pending, 0u);
}

void
Stats_Leave(StatsCounterSet *set, StatsSaveArea *save)
{
   uint64_t now = Stats_Now();
   uint32_t thread = CurrentThread();
   StatsSlot *slot = SlotOf(thread, KindOf(set));
   Stats_Charge(thread, slot, now);
   Stats_Store(slot->current, save->current);
   Stats_Store(slot->stamp, Stats_Load(slot->stamp) - save->elapsed);
   Stats_Store(slot->pending, Stats_Load(slot->pending) + save->pending);
}

StatsSlot *
Stats_GetSlot(uint32_t thread, uint32_t kind)
{
   return SlotOf(thread % STATS_MAX_THREADS, kind % STATS_KINDS);
}

StatsCounterSet *
Stats_DefaultSet(uint32_t index, StatsCounterSet *fallback)
{
   StatsBlock *block = gDefaultBlock.load(std::memory_order_relaxed);
   return block != nullptr && index < block->count ? &block->sets[index] : fallback;
}

void
Stats_SetClock(uint64_t (*clock)(void))
{
   Stats_Store(gClock, clock);
}

StatsBlock *
Stats_GetDefaultBlock(void)
{
   return gDefaultBlock.load(std::memory_order_relaxed);
}

void
Stats_SetDefaultBlock(StatsBlock *block)
{
   gDefaultBlock.store(block, std::memory_order_relaxed);
}
