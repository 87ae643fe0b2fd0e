/*
 * mksInput.cpp --
 *
 *    The core's input adapters (see mksInput.h).
 */
#include "qor/input/mksInput.h"

#include <cstring>
#include <string>

#include "log/log.h"
#include "qor/input/hidInput.h"
#include "qor/input/hostUi.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/mksVmdb.h"
#include "qor/input/pointerSync.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "qor/ui/uiGlue.h"

namespace {

// The initial values are what the getters return until a setter runs. The counters only grow,
// except suppress, which moves both ways.
struct MksInput {
   int uiKind = MKS_UI_NONE;
   int64_t repeatDelayUs = 500000;
   int64_t repeatIntervalUs = 33000;
   uint8_t modifiers = 0xFF;
   bool absolute = false;
   int firstRequests = 0;
   int lost = 0;
   int entries = 0;
   int resyncs = 0;
   int hardResyncs = 0;
   int focusChecks = 0;
   int suppress = 0;
   double scaleX = 1.0;
   double scaleY = 1.0;
   std::string raiseWindow;
   int displayChanges = 0;
   int32_t displayInfo[3] = {};
   bool hostQuirk = false;
   int32_t refreshMs = 0;
   int32_t view0[4] = {};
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

// Without a user interface this only logs. The glue may decline the grab, so the reason is
// published only once the grab is seen to be held.
void
Mks_RequestGrab(void)
{
   if (mks.uiKind == MKS_UI_NONE) {
      Log_Message("MKS: no user interface to grab the input for.\n");
      return;
   }
   UiGlue_Grab(-1, -1);
   if (UiGlue_IsGrabbed()) {
      MksVmdb_PublishGrabReason(0);
   }
}

void
Mks_SetInputGrab(int take, int flag)
{
   (void)flag;
   if (take != 0) {
      UiGlue_Grab(-1, -1);
   } else {
      UiGlue_ReleaseGrab(false);
   }
   // Publishes the state actually reached rather than the one asked for: a take that the glue
   // declines still publishes 1.
   MksVmdb_PublishGrabReason(UiGlue_IsGrabbed() ? 0 : 1);
}

// Passes true where Mks_SetInputGrab passes false, and publishes no grab reason itself.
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

int
Mks_GuestPointerHookCount(bool lost)
{
   return lost ? mks.lost : mks.firstRequests;
}

// The entry is counted and the pointer target set in every case; only the event to the user
// interface depends on the conditions at the end.
void
Mks_PointerEntry(bool move, int32_t viewId, int32_t x, int32_t y)
{
   STATS_MARK(STATS_SET_INPUT);
   mks.entries++;
   Log_Message("MKS: the pointer %s view %d at (%d, %d).\n", move ? "moves into" : "enters",
               viewId, x, y);
   /* The view holds the pointer from here; a move into it needs no warp of the host cursor. */
   (void)PointerSync_SetTarget(viewId, Point{x, y}, move);
   // Tested with <= 0 because the counter is signed and has no floor, so a negative value does not
   // suppress either.
   if (mks.uiKind != MKS_UI_NONE && mks.suppress <= 0) {
      UiGlue_PointerEvent(!move, x, y);
   }
}

void
Mks_ResyncPointer(bool hard)
{
   (hard ? mks.hardResyncs : mks.resyncs)++;
   PointerSync_Reset();
}

void
Mks_RecheckFocus(void)
{
   mks.focusChecks++;
   HostUI_CheckFocus();
}

// The placement is stored before view 0 is defined and the result is ignored, so the values are
// kept even when there is no VM window yet.
void
Mks_SetView0Placement(int32_t x, int32_t y, int32_t width, int32_t height)
{
   mks.view0[0] = x;
   mks.view0[1] = y;
   mks.view0[2] = width;
   mks.view0[3] = height;
   (void)Mks_DefineView0();
}

void
Mks_GetView0Placement(int32_t out[4])
{
   // The size is taken from the member because an array parameter is only a pointer, whose size
   // would be wrong here. The caller must provide room for four values.
   memcpy(out, mks.view0, sizeof mks.view0);
}

bool
Mks_LocateInView0(int32_t *x, int32_t *y)
{
   if (!HostUI_GetCursorInView(x, y)) {
      return false;
   }
   // The right and bottom edges are outside: with width 640, x = 639 is inside and 640 is not. The
   // initial 0 by 0 placement therefore contains no point. When the point lies outside, x and y
   // still hold it although the result is false.
   return *x >= 0 && *y >= 0 && *x < mks.view0[2] && *y < mks.view0[3];
}

void
Mks_SetRaiseWindow(const char *title)
{
   // A std::string must not be assigned a null pointer, so NULL is stored as the empty string,
   // which the getter turns back into nullptr.
   mks.raiseWindow = title != nullptr ? title : "";
}

// The pointer refers to the stored string and is good only until the next Mks_SetRaiseWindow; a
// caller that needs the title longer must copy it.
const char *
Mks_GetRaiseWindow(void)
{
   return mks.raiseWindow.empty() ? nullptr : mks.raiseWindow.c_str();
}

void
Mks_DisplayChanged(void)
{
   mks.displayChanges++;
   Log_Message("MKS: the host display changed.\n");
   /* The capture and view 0's place on the host screen follow the new mode. */
   PointerBackEnd_Restart();
   (void)Mks_DefineView0();
   // Reapplied last, after the capture and view 0 have been renewed, and skipped in any other
   // display state.
   if (UiGlue_GetDisplayState() == UI_STATE_FULL_SCREEN) {
      UiGlue_ReapplyFullScreen();
   }
}

void
Mks_SetDisplayInfo(int32_t a, int32_t b, int32_t c)
{
   mks.displayInfo[0] = a;
   mks.displayInfo[1] = b;
   mks.displayInfo[2] = c;
}

void
Mks_GetDisplayInfo(int32_t out[3])
{
   // As with view 0, the size comes from the member; out needs room for three values.
   memcpy(out, mks.displayInfo, sizeof mks.displayInfo);
}

void
Mks_SetHostQuirk(bool on)
{
   mks.hostQuirk = on;
}

bool
Mks_GetHostQuirk(void)
{
   return mks.hostQuirk;
}

void
Mks_SetDisplayRefreshMs(int32_t ms)
{
   mks.refreshMs = ms;
}

int32_t
Mks_GetDisplayRefreshMs(void)
{
   return mks.refreshMs;
}

// An unknown name gives 0, the same as a counter that has not moved, so a misspelt name goes
// unnoticed. The name must not be null, since strcmp reads it.
int
Mks_AdapterCount(const char *which)
{
   if (strcmp(which, "entry") == 0) {
      return mks.entries;
   }
   if (strcmp(which, "displayChange") == 0) {
      return mks.displayChanges;
   }
   if (strcmp(which, "resync") == 0) {
      return mks.resyncs;
   }
   if (strcmp(which, "resyncHard") == 0) {
      return mks.hardResyncs;
   }
   return strcmp(which, "focus") == 0 ? mks.focusChecks : 0;
}

// Raises and lowers have to be paired: after one lower too many the counter is -1, and the next
// raise only brings it back to 0, which does not suppress.
void
Mks_AdjustSuppress(bool raise)
{
   mks.suppress += raise ? 1 : -1;
}

int
Mks_GetSuppress(void)
{
   return mks.suppress;
}

// The factors are kept as given, without a range check, and nothing is rescaled by the call
// itself.
void
Mks_SetScale(double x, double y)
{
   mks.scaleX = x;
   mks.scaleY = y;
}

void
Mks_GetScale(double *x, double *y)
{
   *x = mks.scaleX;
   *y = mks.scaleY;
}
