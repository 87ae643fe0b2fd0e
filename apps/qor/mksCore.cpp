/*
 * mksCore.cpp --
 *
 *    The core's mks-thread steps in their least form (see mksCore.h).
 */
#include "qor/mksCore.h"

#include <atomic>

bool
Main_HypervisorProbe(void)
{
   return false;
}

void
Main_OnThreadHook(int enter, int kind)
{
   (void)enter;
   (void)kind;
}

void
Main_MksThreadEnd(void)
{
}

void
Main_MksInputFinish(void)
{
}

namespace {

constexpr int kClassFlags = 128;
// With static storage the flags start out false, so a class reads as disabled until
// Poll_SetClassFlag turns it on.
std::atomic<bool> gClassFlags[kClassFlags];

}  // namespace

void
Poll_SetClassFlag(int pollClass, bool value)
{
   // Only 0 to 127 index the array; -1 or 128 is dropped here without a word and reads back as
   // false in Poll_GetClassFlag.
   if (pollClass >= 0 && pollClass < kClassFlags) {
      gClassFlags[pollClass] = value;
   }
}

bool
Poll_GetClassFlag(int pollClass)
{
   return pollClass >= 0 && pollClass < kClassFlags && gClassFlags[pollClass].load();
}
