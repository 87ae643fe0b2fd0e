/*
 * displayStats.cpp --
 *
 *    The display objects' counters of the statistics build (see
 *    displayStats.h).
 */
#include "qor/stats/displayStats.h"

#include "qor/stats/statsModules.h"

#include <algorithm>
#include <atomic>

namespace {

// The two atomics are updated one after the other, so a reader may see a new count beside an old
// size.
struct TypePair {
   std::atomic<int64_t> count;
   std::atomic<int64_t> size;
};
TypePair gPairs[DISPLAYSTATS_PAIR_TYPES];

}  // namespace

uint64_t
DisplayStats_Size(const DisplayStatsObject *object)
{
   uint64_t size = 0;
   for (const DisplayStatsGroup &g : object->groups) {
      for (uint32_t i = 0; i < g.count; i++) {
         // Record i starts at dims[3 * i]: with count 2 and dims {4, 4, 1, 2, 2, 1} the group adds
         // 16 + 4 = 20. Widening the first factor makes the whole product 64-bit.
         const uint32_t *d = g.dims + 3 * i;
         size += (uint64_t)d[0] * d[1] * d[2];
      }
   }
   return size;
}

void
DisplayStats_Account(const DisplayStatsObject *object, bool create)
{
   uint64_t size = DisplayStats_Size(object);
   StatsCounterTable *table = StatsModules_EventTable();
   // Without a counters array only the 64-bit pair below is kept.
   if (table->counters != nullptr) {
      /* The table's counters are 32 bits: a destruction adds the complement. */
      uint32_t one = create ? 1u : ~0u;
      // Freeing an object of size 125 adds 4294967171, which modulo 2^32 takes 125 away.
      uint32_t bytes = create ? (uint32_t)size : (uint32_t)(0 - (uint32_t)size);
      // Unclamped, type 39 would give slot 150, the size counter of type 0.
      uint32_t countSlot = std::min<uint32_t>(DISPLAYSTATS_COUNT_BASE + object->type,
                                              DISPLAYSTATS_COUNT_LAST);
      uint32_t sizeSlot = std::min<uint32_t>(DISPLAYSTATS_SIZE_BASE + object->type,
                                             DISPLAYSTATS_SIZE_LAST);
      __atomic_fetch_add(&table->counters[countSlot], one, __ATOMIC_RELAXED);
      __atomic_fetch_add(&table->counters[sizeSlot], bytes, __ATOMIC_RELAXED);
   }
   if (object->type < DISPLAYSTATS_PAIR_TYPES) {
      TypePair &p = gPairs[object->type];
      p.count.fetch_add(create ? 1 : -1, std::memory_order_relaxed);
      p.size.fetch_add(create ? (int64_t)size : -(int64_t)size, std::memory_order_relaxed);
   }
}

bool
DisplayStats_TypePair(uint32_t type, int64_t *count, int64_t *size)
{
   // On false the outputs are left untouched.
   if (type >= DISPLAYSTATS_PAIR_TYPES) {
      return false;
   }
   *count = gPairs[type].count.load(std::memory_order_relaxed);
   *size = gPairs[type].size.load(std::memory_order_relaxed);
   return true;
}
