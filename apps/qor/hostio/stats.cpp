/*
 * stats.cpp --
 *
 *    The registered statistics counters (see stats.h). A list entry
 *    points at a counter record that is kept for the life of the
 *    process; forgetting a counter only unlists it, so a list may still
 *    notify it.
 */
#include "qor/hostio/stats.h"

#include "qor/listenerList/listenerList.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Counts the notifications of listener lists under a name. Registering adds a record to a list
// with CountEvent as its callback, and each notification raises that record's total. Lookups see
// listed records only, so a name can be registered again after it was forgotten and then starts
// from 0 in a new record.
struct StatsCounter {
   bool listed = true;
   uint32_t kindFlags;
   std::string name;
   std::string group;
   int32_t periodSeconds;
   int32_t historyLength;
   uint64_t total = 0;
};

std::vector<std::unique_ptr<StatsCounter>> gCounters;

void
CountEvent(void *data, int32_t, int32_t)
{
   static_cast<StatsCounter *>(data)->total++;
}

StatsCounter *
FindCounter(const char *name)
{
   for (auto &c : gCounters) {
      if (c->listed && c->name == name) {
         return c.get();
      }
   }
   return nullptr;
}

}  // namespace

bool
Stats_RegisterCounter(uint32_t kindFlags, const char *name, const char *group,
                      int32_t periodSeconds, int32_t historyLength, int32_t, ListenerList *list,
                      const char *)
{
   if (list == nullptr || name == nullptr || *name == '\0' || FindCounter(name) != nullptr) {
      return false;
   }
   auto counter = std::make_unique<StatsCounter>();
   counter->kindFlags = kindFlags;
   counter->name = name;
   counter->group = group != nullptr ? group : "";
   counter->periodSeconds = periodSeconds;
   counter->historyLength = historyLength;
   // The list holds a bare pointer to the record. It stays good because each record has its own
   // allocation, which does not move when gCounters grows.
   ListenerList_Add(list, CountEvent, counter.get());
   gCounters.push_back(std::move(counter));
   return true;
}

bool
Stats_GetCounter(const char *name, uint64_t *total, int32_t *periodSeconds,
                 int32_t *historyLength)
{
   StatsCounter *c = FindCounter(name);
   // For an unknown name the three outputs are left untouched.
   if (c == nullptr) {
      return false;
   }
   *total = c->total;
   *periodSeconds = c->periodSeconds;
   *historyLength = c->historyLength;
   return true;
}

void
Stats_UnregisterCounter(const char *name)
{
   StatsCounter *c = FindCounter(name);
   if (c != nullptr) {
      c->listed = false;
   }
}

void
Stats_Reset(void)
{
   // Erasing the records instead would leave the lists with dangling pointers.
   for (auto &c : gCounters) {
      c->listed = false;
   }
}
