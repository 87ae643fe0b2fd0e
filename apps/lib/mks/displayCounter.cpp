/*
 * displayCounter.cpp --
 *
 *    Named counters (see displayCounter.h). The map only grows, so the
 *    counters it hands out stay where they are.
 */
#include "lib/mks/displayCounter.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::mutex &
CounterLock()
{
   static std::mutex lock;
   return lock;
}

std::map<std::string, std::unique_ptr<DisplayCounter>> &
Counters()
{
   static auto *counters = new std::map<std::string, std::unique_ptr<DisplayCounter>>;
   return *counters;
}

}  // namespace

DisplayCounter *
DisplayCounter_Get(const char *name)
{
   std::lock_guard<std::mutex> hold(CounterLock());
   auto &slot = Counters()[name];
   if (!slot) {
      slot = std::make_unique<DisplayCounter>(0);
   }
   return slot.get();
}

void
DisplayCounter_Inc(DisplayCounter *counter)
{
   counter->fetch_add(1, std::memory_order_relaxed);
}

uint64_t
DisplayCounter_Read(const char *name)
{
   std::lock_guard<std::mutex> hold(CounterLock());
   auto it = Counters().find(name);
   return it == Counters().end() ? 0 : it->second->load(std::memory_order_relaxed);
}
