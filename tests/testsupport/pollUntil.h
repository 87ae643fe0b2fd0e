/*
 * pollUntil.h --
 *
 *    Test support: runs the main poll loop (class 0, rounds of at most
 *    10 ms) until a condition holds or a generous bound (30 s unless the
 *    caller names another) passes.
 *    Header-only; its users link the poll module.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "misc/hostinfo.h"
#include "pollDefault/poll.h"

/* Whether the condition held before the bound. */
inline bool
TestSupport_PollUntil(const std::function<bool()> &condition, int seconds = 30)
{
   uint64_t end = Hostinfo_SystemTimerUs() + (uint64_t)seconds * 1000000ull;
   while (!condition() && Hostinfo_SystemTimerUs() < end) {
      Poll_LoopOnce(0, 10000, nullptr);
   }
   return condition();
}
