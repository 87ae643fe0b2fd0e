/*
 * statsModules.cpp --
 *
 *    Module counter tables and the module writers of a sample (see
 *    statsModules.h).
 */
#include "qor/stats/statsModules.h"

#include "misc/panic.h"
#include "qor/stats/ioStats.h"
#include "qor/stats/statsConsts.h"
#include "qor/vcpu/vcpu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* "event000" ... "event188": the event table's counters are named by number. */
const char *const *
EventNames(void)
{
   static std::vector<std::string> storage;
   static std::vector<const char *> names;
   if (names.empty()) {
      storage.reserve(STATS_EVENT_COUNTERS);
      for (uint32_t i = 0; i < STATS_EVENT_COUNTERS; i++) {
         char text[16];
         // The number is padded to three digits, so index 7 gives "event007" and the last index,
         // 188, gives "event188".
         snprintf(text, sizeof text, "event%03u", (unsigned)i);
         storage.emplace_back(text);
      }
      // The pointers are taken in a second pass, once storage has its final size: a vector that
      // grows moves its strings, and pointers taken earlier could dangle. Both vectors are static,
      // so the returned array stays valid between calls.
      for (const std::string &s : storage) {
         names.push_back(s.c_str());
      }
   }
   return names.data();
}

// The names stay null here until StatsModules_EventTable fills them in, so reach the table through
// that function.
StatsCounterTable gEventTable = {"qor", nullptr, STATS_EVENT_COUNTERS, nullptr, nullptr, 0,
                                 nullptr};

}  // namespace

void
StatsTable_Start(StatsCounterTable *table)
{
   // A second start keeps the running counts instead of replacing the array.
   if (table->counters != nullptr) {
      return;
   }
   // An empty table still asks for one element, because calloc may return null for a zero size and
   // that would be taken for lack of memory.
   table->counters = static_cast<uint32_t *>(calloc(table->count == 0 ? 1 : table->count,
                                                    sizeof(uint32_t)));
   if (table->counters == nullptr) {
      MEM_ALLOC_PANIC();
   }
}

void
StatsTable_Stop(StatsCounterTable *table)
{
   free(table->counters);
   // The null pointer makes StatsTable_Write return early and lets a later StatsTable_Start
   // allocate afresh.
   table->counters = nullptr;
   while (table->groups != nullptr) {
      StatsInstanceGroup *g = table->groups;
      table->groups = g->next;
      free(g->name);
      free(g->counters);
      free(g);
   }
}

StatsInstanceGroup *
StatsTable_FindOrAddGroup(StatsCounterTable *table, const char *name)
{
   // tail points at the link to follow, not at a group. When no name matches it rests on the null
   // link that ends the list, so one store appends the new group, also to an empty list.
   StatsInstanceGroup **tail = &table->groups;
   for (; *tail != nullptr; tail = &(*tail)->next) {
      if (strcmp((*tail)->name, name) == 0) {
         return *tail;
      }
   }
   StatsInstanceGroup *g = static_cast<StatsInstanceGroup *>(calloc(1, sizeof(StatsInstanceGroup)));
   if (g == nullptr) {
      MEM_ALLOC_PANIC();
   }
   g->name = strdup(name);
   g->count = table->groupSize;
   g->counters = static_cast<uint32_t *>(calloc(g->count == 0 ? 1 : g->count,
                                                sizeof(uint32_t)));
   if (g->name == nullptr || g->counters == nullptr) {
      MEM_ALLOC_PANIC();
   }
   *tail = g;
   return g;
}

void
StatsTable_Write(const StatsCounterTable *table, uint32_t sample, StatsLineWriter line)
{
   // An unstarted table writes none of its groups either, even if some were added.
   if (table->counters == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < table->count; i++) {
      // One load serves both the test and the line, so a concurrent increment cannot make them
      // disagree. Relaxed order means the counters of a sample are not one consistent snapshot.
      uint32_t value = __atomic_load_n(&table->counters[i], __ATOMIC_RELAXED);
      if (value != 0) {
         line(STATS_LINE_COUNTER, sample, table->names[i], value);
      }
   }
   for (const StatsInstanceGroup *g = table->groups; g != nullptr; g = g->next) {
      for (uint32_t j = 0; j < g->count; j++) {
         uint32_t value = __atomic_load_n(&g->counters[j], __ATOMIC_RELAXED);
         if (value != 0) {
            line(STATS_LINE_INSTANCE, sample, table->module, g->name, table->groupNames[j],
                 value);
         }
      }
   }
}

namespace {

std::atomic<StatsModuleWriter> gSlotWriters[STATS_MODULE_SLOTS];

void
WriteSlot(StatsModuleSlot slot, uint32_t sample, StatsLineWriter line)
{
   // The acquire load pairs with the release store in StatsModules_SetWriter: a writer seen here
   // also sees what its layer stored before registering it.
   StatsModuleWriter writer = gSlotWriters[slot].load(std::memory_order_acquire);
   if (writer != nullptr) {
      writer(sample, line);
   }
}

}  // namespace

StatsCounterTable *
StatsModules_EventTable(void)
{
   if (gEventTable.names == nullptr) {
      gEventTable.names = EventNames();
   }
   return &gEventTable;
}

void
StatsModules_WriteAll(uint32_t sample, StatsLineWriter line)
{
   const VCpuStatsOps *vcpu = VCpu_GetStatsOps();
   StatsTable_Write(StatsModules_EventTable(), sample, line);
   if (vcpu->moduleFirst != nullptr) {
      vcpu->moduleFirst(sample, line);
   }
   IoStats_Write(sample, line);
   if (vcpu->moduleSecond != nullptr) {
      vcpu->moduleSecond(sample, line);
   }
   WriteSlot(STATS_MODULE_SCSI, sample, line);
   IoStats_WriteExtents(sample, line);
   IoStats_WriteDiskLib(sample, line);
   IoStats_WriteTiming(sample, line);
   WriteSlot(STATS_MODULE_IDE, sample, line);
}

void
StatsModules_SetWriter(StatsModuleSlot slot, StatsModuleWriter writer)
{
   // Passing null empties the slot again.
   gSlotWriters[slot].store(writer, std::memory_order_release);
}
