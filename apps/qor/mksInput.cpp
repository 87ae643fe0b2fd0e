/*
 * mksInput.cpp --
 *
 *    The core's input adapters (see mksInput.h).
 */
#include "qor/mksInput.h"

#include "log/log.h"
#include "qor/uiGlue.h"

namespace {

struct MksInput {
   int uiKind = MKS_UI_NONE;
   // In microseconds: half a second before the first repeat, then 33000 between repeats, about 30
   // a second, until Mks_SetKeyRepeat replaces both.
   int64_t repeatDelayUs = 500000;
   int64_t repeatIntervalUs = 33000;
   uint8_t modifiers = 0xFF;
   bool absolute = false;
   int firstRequests = 0;
   int lost = 0;
};
MksInput mks;

}  // namespace

int
Mks_GetUiKind(void)
{
   return mks.uiKind;
}

void
Mks_SetUiKind(int kind)
{
   mks.uiKind = kind;
}

int64_t
Mks_KeyRepeatDelayUs(void)
{
   return mks.repeatDelayUs;
}

int64_t
Mks_KeyRepeatIntervalUs(void)
{
   return mks.repeatIntervalUs;
}

void
Mks_SetKeyRepeat(int64_t delayUs, int64_t intervalUs)
{
   mks.repeatDelayUs = delayUs;
   mks.repeatIntervalUs = intervalUs;
}

uint8_t
Mks_HostModifierState(void)
{
   return mks.modifiers;
}

void
Mks_SetHostModifierState(uint8_t state)
{
   mks.modifiers = state;
}

void
Mks_RequestGrab(void)
{
   // Without a user interface the request is logged and dropped, not remembered: setting a kind
   // later does not grab by itself. Mks_SetInputGrab makes the same grab call without this test.
   if (mks.uiKind == MKS_UI_NONE) {
      Log_Message("MKS: no user interface to grab the input for.\n");
      return;
   }
   UiGlue_Grab(-1, -1);
}

void
Mks_SetInputGrab(int take, int flag)
{
   (void)flag;
   // Any nonzero take grabs. The release passes false, where Mks_ReleaseJob passes true, so the
   // two releases are not interchangeable.
   if (take != 0) {
      UiGlue_Grab(-1, -1);
   } else {
      UiGlue_ReleaseGrab(false);
   }
}

void
Mks_ReleaseJob(void)
{
   UiGlue_ReleaseGrab(true);
}

void
Mks_SelectByIndex(int index)
{
   (void)index;
}

bool
Mks_PointerIsAbsolute(void)
{
   return mks.absolute;
}

void
Mks_SetPointerAbsolute(bool absolute)
{
   mks.absolute = absolute;
}

void
Mks_GuestPointerFirstRequest(void)
{
   mks.firstRequests++;
}

void
Mks_GuestPointerLost(void)
{
   mks.lost++;
}

// Reads either of the two counters that the hooks above raise; nothing here resets them, so a
// caller interested in one period must compare two readings.
int
Mks_GuestPointerHookCount(bool lost)
{
   return lost ? mks.lost : mks.firstRequests;
}
