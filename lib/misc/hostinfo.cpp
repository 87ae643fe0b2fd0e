/*
 * hostinfo.cpp --
 *
 *    Host facts that need nothing of Windows: the wall clock and the
 *    process-wide string table. The rest is in hostinfoWin32.cpp.
 */
#include "misc/hostinfo.h"
#include "platform/platClock.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

static std::mutex cachedLock;
static char *cachedStrings[HOSTINFO_CACHED_STRINGS];

int64_t
Hostinfo_GetTimeOfDayUs(void)
{
   /* Millisecond resolution, like the runtime's _ftime64. */
   int64_t us = PlatClock_WallUs();
   return us - us % 1000;
}

void
Hostinfo_SetCachedString(int slot, const char *text)
{
   if (slot < 0 || slot >= HOSTINFO_CACHED_STRINGS) {
      return;
   }
   char *copy = text != nullptr ? strdup(text) : nullptr;
   std::lock_guard<std::mutex> guard(cachedLock);
   free(cachedStrings[slot]);
   cachedStrings[slot] = copy;
}

void
Hostinfo_FreeCachedStrings(void)
{
   for (int slot = 0; slot < HOSTINFO_CACHED_STRINGS; slot++) {
      Hostinfo_SetCachedString(slot, nullptr);
   }
}
