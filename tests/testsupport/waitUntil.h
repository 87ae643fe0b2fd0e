/*
 * waitUntil.h --
 *
 *    Test support: waits for a condition that another process or thread
 *    brings about, looking again every 50 ms, for at most 60 s.
 *    Header-only.
 */
#pragma once

#include <unistd.h>

#include <functional>

/* Whether the condition held before the bound. */
inline bool
TestSupport_WaitUntil(const std::function<bool()> &condition)
{
   for (int i = 0; i < 1200; i++) {
      if (condition()) {
         return true;
      }
      usleep(50000);
   }
   return condition();
}
