/*
 * mainEntry.cpp --
 *
 *    The core's numbered request entries (contract in mainEntry.h): a
 *    fixed table, numbered in the order of definition.
 */
#include "qor/mainEntry.h"

#include <string>

#include "log/log.h"

namespace {

// Gives named requests small numbers, which are indexes into a fixed array filled from the front.
// A name is defined first, then a handler is attached to its number, and calls go through that
// number. Entries are not removed, so a number stays valid once given.
struct MainEntry {
   std::string name;   // empty: the slot is free
   int32_t value;
   MainEntryHandlerFn handler;
   void *data1;
   void *data2;
};

MainEntry mainEntries[MAIN_MAX_ENTRIES];

}  // namespace

uint16_t
Main_DefineEntry(const char *name, int32_t value)
{
   // Used slots have no gaps, so the first free one shows that the name is new. Defining A, B, A
   // gives 0, 1, 0, and the second A keeps the first one's value.
   for (uint16_t i = 0; i < MAIN_MAX_ENTRIES; i++) {
      if (mainEntries[i].name == name) {
         return i;
      }
      if (mainEntries[i].name.empty()) {
         mainEntries[i] = {name, value, nullptr, nullptr, nullptr};
         return i;
      }
   }
   Log_Warning("Main: no request entry is left for %s.\n", name);
   return MAIN_NO_ENTRY;
}

void
Main_SetEntryHandler(uint16_t entry, MainEntryHandlerFn handler, void *data1, void *data2)
{
   if (entry >= MAIN_MAX_ENTRIES || mainEntries[entry].name.empty()) {
      return;
   }
   mainEntries[entry].handler = handler;
   mainEntries[entry].data1 = data1;
   mainEntries[entry].data2 = data2;
}

int
Main_CallEntry(uint16_t entry, uint32_t word0, uint32_t word1, MainEntryRequest *request)
{
   // The range test must precede the array access. A defined entry without a handler also gives
   // -1.
   if (entry >= MAIN_MAX_ENTRIES || mainEntries[entry].handler == nullptr) {
      return -1;
   }
   return mainEntries[entry].handler(word0, word1, request);
}

int32_t
Main_GetEntryValue(uint16_t entry)
{
   return entry < MAIN_MAX_ENTRIES && !mainEntries[entry].name.empty() ? mainEntries[entry].value
                                                                        : -1;
}
