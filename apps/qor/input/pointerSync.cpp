/*
 * pointerSync.cpp --
 *
 *    Pointer position synchronisation with the guest (see pointerSync.h).
 */
#include "qor/input/pointerSync.h"

#include "config/preference.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "qor/guestos/guestOS.h"
#include "qor/remoteDisplayBase/remoteClients.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidInputInt.h"
#include "qor/input/inputSettings.h"
#include "qor/input/screenView.h"
#include "qor/input/mksInput.h"
#include "qor/locks/qorLocks.h"

namespace {

// Works out where the pointer is from three timed sources (the host target, the guest's own
// position and the cursor's place on a display target), then warps the host pointer or answers the
// guest. Pointer reports update the target and may queue a warp, which runs later from the poll
// loop. PointerSync_State picks the source by age, and the host position, the guest's answer and
// the current view point all follow its result. Init must come first: it sets the -1 markers and
// registers the listener and the observer, which Exit removes along with a queued warp.
struct PointerSyncState {
   int32_t viewId;
   bool targetPending;
   bool guestKnown;
   Point guest;
   int64_t guestTime;
   Point target;
   int64_t targetTime;
   bool cursorKnown;
   Point cursor;
   // -1 means the cursor point is already in guest desktop coordinates; other values name the
   // screen it is relative to.
   int32_t cursorSpace;
   int64_t cursorTime;
   // 1 after the guest's position was moved or lost, 2 once a position request has been answered
   // with "unknown", and back to 0 when the guest then sets a position.
   int32_t phase;
   bool firstRequestSeen;
   bool absolute;
   bool buttonDown;
   bool registered;
   // 0 means that no hold-off runs.
   int64_t holdOffStart;
   int64_t holdOffPeriod;
   bool warpScheduled;
   bool dragOption;
   bool warpAllowed;
   void (*completion)(int32_t viewId, Point local);
};
PointerSyncState ps;
int64_t staleUs = 200000;
uint32_t lastAnswer = POINTERSYNC_UNKNOWN;
PointerSyncHooks hooks;
int64_t (*clockFn)(void) = nullptr;

int64_t
Now(void)
{
   return clockFn != nullptr ? clockFn() : PlatClock_WallUs();
}

// The difference is signed, so a negative one passes too: a stamp older than its reference counts
// as fresh.
bool
Within(int64_t difference)
{
   return difference < staleUs;
}

bool
LocateTarget(int32_t *viewId, Point *local)
{
   int32_t id = ps.viewId;
   uint32_t flags = 0;
   // The caller's view id is written only when the point was located.
   return View_Locate(ps.target, &id, local, &flags) && (*viewId = id, true);
}

/* The guest-side point (desktop) found from a view point of state 1 or 2. */
bool
TargetToGuest(Point *out)
{
   int32_t id;
   Point local;
   GuestScreen screen;
   Point p;
   if (!LocateTarget(&id, &local) || !View_MapToScreen(id, local, &screen, &p)) {
      return false;
   }
   return Screen_ToDesktop(&screen, p, out);
}

bool
GuestPositionToGive(Point *out)
{
   switch (PointerSync_State()) {
   case 1:
   case 2:
      return TargetToGuest(out);
   case 3: {
      Point p = ps.cursor;
      // A cursor point relative to a screen must become a desktop point first; if that screen is
      // gone, there is no position to give.
      if (ps.cursorSpace != -1) {
         GuestScreen *s = Screen_Get(ps.cursorSpace);
         if (s == nullptr || !Screen_ToDesktop(s, p, &p)) {
            return false;
         }
      }
      *out = p;
      return true;
   }
   case 4:
      *out = ps.guest;
      return true;
   default:
      return false;
   }
}

/* View and view point of states 3 and 4. */
bool
GuestPointInView(int state, GuestView *view, Point *local)
{
   // State 3 searches in the cursor's own space, state 4 in the desktop (-1). With no current view
   // the search is given view 0.
   if (state == 3) {
      return View_FindForGuestPoint(ps.cursorSpace, ps.cursor, ps.viewId >= 0 ? ps.viewId : 0,
                                    view, local);
   }
   return View_FindForGuestPoint(-1, ps.guest, ps.viewId >= 0 ? ps.viewId : 0, view, local);
}

bool
HostPosition(Point *out)
{
   int state = PointerSync_State();
   if (state == 1 || state == 2) {
      *out = ps.target;
      return true;
   }
   if (state != 3 && state != 4) {
      return false;
   }
   GuestView view;
   Point local;
   return GuestPointInView(state, &view, &local) && View_ToDesktop(view.id, local, out);
}

bool
PointerSync_InHoldOff(void)
{
   if (ps.holdOffStart == 0) {
      return false;
   }
   // Expiry is noticed only when somebody asks, and the query itself ends the hold-off. With the
   // default period of 0 it is over at the first query after its start.
   if (Now() - ps.holdOffStart >= ps.holdOffPeriod) {
      ps.holdOffStart = 0;
      return false;
   }
   return true;
}

bool
PointerMode_Permits(void)
{
   return InputSettings_Get()->pointerMode != 2;
}

// Tells whether a warp may follow a move to this point. It is not a pure test: a refused drag in
// view 0 can start the hold-off and publish the drag point.
bool
PointerSync_MayWarp(uint32_t flags, Point p, bool absolute)
{
   if ((flags & LOCATE_VISITED) == 0) {
      return true;
   }
   const InputSettings *s = InputSettings_Get();
   int kind = Mks_GetUiKind();
   if (!ps.targetPending || !s->option[2] || kind == MKS_UI_LOCAL ||
       kind == MKS_UI_FULL_SCREEN || !PointerMode_Permits() || !ps.warpAllowed) {
      return false;
   }
   // Inside a view a warp is refused, except when a foreign window covers the point or when an
   // absolute drag has merely reached an edge.
   if ((flags & LOCATE_IN_SOME) != 0) {
      bool foreign = s->option[3] && hooks.overForeignWindow != nullptr &&
                     hooks.overForeignWindow(p, ps.viewId);
      if (!foreign && !(absolute && ps.buttonDown && (flags & LOCATE_ON_EDGE_ONLY) != 0)) {
         return false;
      }
   }
   if (!ps.buttonDown || ps.dragOption) {
      return true;
   }
   // A running hold-off is not started again, so its period counts from the first refusal and the
   // drag point is published once for it.
   if (!PointerSync_InHoldOff() && ps.viewId == 0) {
      ps.holdOffStart = Now();
      int32_t id;
      Point local;
      if (PointerSync_CurrentViewPoint(&id, &local) && hooks.publishDragPoint != nullptr) {
         hooks.publishDragPoint(local);
      }
   }
   return false;
}

void
WarpJob(void *)
{
   // Cleared first, because PointerSync_SetTarget and PointerSync_ScheduleWarp both turn callers
   // away while it is set.
   ps.warpScheduled = false;
   int32_t id;
   Point local;
   if (PointerSync_CurrentViewPoint(&id, &local) && hooks.warp != nullptr) {
      hooks.warp(id, local);
   }
   if (ps.buttonDown && hooks.publishDragEnded != nullptr) {
      hooks.publishDragEnded();
   }
}

void
PointerSync_ScheduleWarp(void)
{
   // At most one warp is queued. The job reads the current view point when it runs, so later
   // changes to the sources are still taken in.
   if (ps.warpScheduled) {
      return;
   }
   ps.warpScheduled = true;
   if (Poll_AddEventCallback(WarpJob, nullptr, false, 0, nullptr) != 0) {
      Panic("PointerSync: the warp could not be queued.\n");
   }
}

void
PointerSync_OnPointerReport(void *, const HidInputDevice *device, PoolList *events)
{
   if (device->deviceClass != HID_CLASS_POINTER) {
      return;
   }
   bool holdOff = PointerSync_InHoldOff();
   ps.absolute = false;
   ps.buttonDown = false;
   bool foreign = false;
   bool move = false;
   HidEvent *xEvent = nullptr;
   HidEvent *yEvent = nullptr;
   bool clients = RemoteClients_Count() > 0;
   // Returning true takes an event out of the report. The pass also collects the axis events, the
   // button state and whether any event came from outside the user interface.
   HidEvents_Filter(events, [&](HidEvent *e) {
      if (e->kind == HID_EVENT_END) {
         return false;
      }
      if ((e->flags & HID_FLAG_GUEST_CURSOR) != 0) {
         ps.targetPending = true;
      }
      if ((e->flags & HID_FLAG_UI) == 0) {
         foreign = true;
      } else if (ps.viewId == -1) {
         // With no current view, user interface events are dropped unless remote clients are
         // connected; even then they do not count as a move.
         return !clients;
      }
      if ((e->kind == HID_EVENT_RELATIVE || e->kind == HID_EVENT_ABSOLUTE) &&
          (e->usage == HID_USAGE_X || e->usage == HID_USAGE_Y)) {
         (e->usage == HID_USAGE_X ? xEvent : yEvent) = e;
         move = move || (e->flags & HID_FLAG_UI) != 0;
      }
      if ((e->kind == HID_EVENT_PRESSED || e->kind == HID_EVENT_HELD) && e->value == 1 &&
          (e->flags & HID_FLAG_UI) != 0) {
         ps.buttonDown = true;
      }
      return false;
   });
   // During a hold-off the guest gets just the end marker, unless the report holds an event from
   // another source, in which case it passes whole.
   if (holdOff && !foreign) {
      HidEvents_Filter(events, [](HidEvent *e) { return e->kind != HID_EVENT_END; });
      return;
   }
   if (!move) {
      return;
   }
   bool absolute = (xEvent != nullptr && xEvent->kind == HID_EVENT_ABSOLUTE) ||
                   (yEvent != nullptr && yEvent->kind == HID_EVENT_ABSOLUTE);
   if (absolute) {
      // An axis missing from the report keeps its old value: with the target at (500, 300), a
      // report of x = 520 alone gives (520, 300).
      ps.target = {xEvent != nullptr ? xEvent->value : ps.target.x,
                   yEvent != nullptr ? yEvent->value : ps.target.y};
      ps.targetTime = Now();
      ps.absolute = true;
      int32_t id = ps.viewId >= 0 ? ps.viewId : 0;
      Point local;
      uint32_t flags = 0;
      if (!View_Locate(ps.target, &id, &local, &flags)) {
         return;
      }
      const GuestView *view = View_Get(id);
      if (view != nullptr) {
         (void)Rect_ClampPoint(&view->viewRect, &local);
      }
      // The events carry host desktop values up to here; they are rewritten to the view's id and
      // its clamped local point. This must follow the target update, which needs the desktop
      // values.
      for (HidEvent *e : {xEvent, yEvent}) {
         if (e != nullptr) {
            e->screenId = id;
            e->value = e == xEvent ? local.x : local.y;
         }
      }
      // Entering a view lifts a warp ban set through PointerSync_SetTarget.
      if ((flags & LOCATE_IN_SOME) != 0) {
         ps.warpAllowed = true;
      }
      if (PointerSync_MayWarp(flags, local, true)) {
         PointerSync_ScheduleWarp();
      }
      return;
   }
   ps.warpAllowed = true;
   Point p;
   if (!HostPosition(&p)) {
      return;
   }
   // Relative events go on unchanged; the deltas serve only to predict the host point. From (500,
   // 300) a report of x = 7 alone gives (507, 300).
   p.x += xEvent != nullptr ? xEvent->value : 0;
   p.y += yEvent != nullptr ? yEvent->value : 0;
   int32_t id = ps.viewId >= 0 ? ps.viewId : 0;
   Point local;
   uint32_t flags = 0;
   if (!View_Locate(p, &id, &local, &flags)) {
      return;
   }
   // The predicted point replaces the target only if a warp follows and the guest has a timed
   // position.
   if (PointerSync_MayWarp(flags, local, false) && ps.guestTime != 0) {
      ps.target = p;
      ps.targetTime = Now();
      PointerSync_ScheduleWarp();
   }
}

void
PointerSync_OnViewChanged(void *, const GuestView *view, uint32_t changes)
{
   // The pointer's own view has gone, so the warp job looks for a new place for it.
   if ((changes & VIEW_REMOVED) != 0 && view != nullptr && view->id == ps.viewId) {
      PointerSync_ScheduleWarp();
   }
}

const TopologyObserverOps kObserver = {nullptr, PointerSync_OnViewChanged};

}  // namespace

void
PointerSync_SetHooks(const PointerSyncHooks *h)
{
   hooks = h != nullptr ? *h : PointerSyncHooks{};
}

bool
PointerSync_Init(void)
{
   ps = PointerSyncState{};
   // 0 is a valid view id, so "no view" needs its own marker after the zeroing.
   ps.viewId = -1;
   ps.cursorSpace = -1;
   lastAnswer = POINTERSYNC_UNKNOWN;
   staleUs = Preference_GetIntValue(POINTERSYNC_PREF_STALE_US, 200000);
   // Compared directly with clock differences, so it is in microseconds like the stale limit.
   ps.holdOffPeriod = Config_GetLongGuestDefault(nullptr, POINTERSYNC_SETTING_HOLD_OFF, 0);
   if (!HidInput_AddListener(PointerSync_OnPointerReport, nullptr)) {
      return false;
   }
   // If the second registration fails the first is undone, so a failed Init leaves no listener
   // behind.
   if (!Topology_AddObserver(&kObserver, nullptr)) {
      (void)HidInput_RemoveListener(PointerSync_OnPointerReport, nullptr);
      return false;
   }
   ps.registered = true;
   return true;
}

void
PointerSync_Exit(void)
{
   if (!ps.registered) {
      return;
   }
   (void)HidInput_RemoveListener(PointerSync_OnPointerReport, nullptr);
   (void)Topology_RemoveObserver(&kObserver, nullptr);
   if (ps.warpScheduled) {
      (void)Poll_RemoveEventCallback(WarpJob, nullptr, false);
   }
   ps.registered = false;
   ps.warpScheduled = false;
}

void
PointerSync_Reset(void)
{
   ps.viewId = -1;
   ps.targetPending = false;
}

bool
PointerSync_SetTarget(int32_t viewId, Point local, bool notWarpAllowed)
{
   Point desktop;
   // Refused while a warp is queued, since the job would otherwise run with a target it was not
   // queued for.
   if (ps.warpScheduled || !View_ToDesktop(viewId, local, &desktop)) {
      return false;
   }
   ps.viewId = viewId;
   ps.target = desktop;
   ps.targetTime = Now();
   ps.targetPending = true;
   ps.warpAllowed = !notWarpAllowed;
   return true;
}

bool
PointerSync_SetTargetThen(int32_t viewId, Point local,
                          void (*completion)(int32_t viewId, Point local))
{
   if (!PointerSync_SetTarget(viewId, local, false)) {
      return false;
   }
   // Not pending puts the target in state 1, where it holds whatever its age. The completion runs
   // once, from a later position request of the guest.
   ps.targetPending = false;
   ps.warpAllowed = false;
   ps.completion = completion;
   return true;
}

void
PointerSync_GuestMoved(Point desktop)
{
   ps.guest = desktop;
   ps.guestTime = Now();
   ps.guestKnown = true;
   ps.phase = 1;
}

void
PointerSync_GuestLost(void)
{
   ps.guestKnown = false;
   ps.guestTime = 0;
   ps.phase = 1;
}

void
PointerSync_SetDragOption(bool on)
{
   ps.dragOption = on;
   ps.holdOffStart = 0;
}

// Picks the source in order of preference: 0 nothing known, 1 a settled target, 2 a fresh pending
// target, 3 the cursor, 4 the guest's last position, 5 none usable. With a limit of 200000 and a
// pending target stamped 1000000, cursor and guest stamps of 1150000 give 2; a guest stamp of
// 1200000 rules it out, and the cursor, only 50000 older than the guest stamp, gives 3.
int
PointerSync_State(void)
{
   if (ps.viewId == -1 && !ps.guestKnown) {
      return 0;
   }
   if (ps.viewId != -1 && !ps.targetPending) {
      return 1;
   }
   if (ps.viewId != -1 && ps.targetPending && ps.targetTime != 0 &&
       Within(ps.cursorTime - ps.targetTime) && Within(ps.guestTime - ps.targetTime)) {
      return 2;
   }
   if (ps.cursorKnown && Within(ps.guestTime - ps.cursorTime)) {
      return 3;
   }
   return ps.guestTime != 0 ? 4 : 5;
}

int
PointerSync_Phase(void)
{
   return ps.phase;
}

bool
PointerSync_WarpScheduled(void)
{
   return ps.warpScheduled;
}

bool
PointerSync_CurrentViewPoint(int32_t *viewId, Point *local)
{
   int state = PointerSync_State();
   if (state == 1 || state == 2) {
      return LocateTarget(viewId, local);
   }
   if (state == 3 || state == 4) {
      GuestView view;
      if (!GuestPointInView(state, &view, local)) {
         return false;
      }
      *viewId = view.id;
      return true;
   }
   return false;
}

uint32_t
PointerSync_GuestGetPosition(void)
{
   if (!ps.firstRequestSeen) {
      ps.firstRequestSeen = true;
      Mks_GuestPointerFirstRequest();
   }
   Point p;
   if (!GuestPositionToGive(&p)) {
      p = {-100, -100};
   }
   // After a move or loss the guest is told once that the position is unknown; its next request
   // gets a real answer.
   if (ps.phase == 1) {
      Mks_GuestPointerLost();
      ps.phase = 2;
      return POINTERSYNC_UNKNOWN;
   }
   if (ps.viewId != -1 && !ps.targetPending && ps.completion != nullptr) {
      int32_t id;
      Point local;
      if (PointerSync_CurrentViewPoint(&id, &local)) {
         void (*done)(int32_t, Point) = ps.completion;
         // Cleared before the call, so that the completion can install a new one.
         ps.completion = nullptr;
         ps.targetTime = 0;
         done(id, local);
      }
   }
   ps.guest = p;
   ps.guestTime = Now();
   // x goes in the upper half and y in the lower: (300, 200) becomes 0x012C00C8. The mask keeps
   // the sign bits of a negative y out of x, so (-100, -100) becomes 0xFF9CFF9C.
   return (uint32_t)p.x << 16 | ((uint32_t)p.y & 0xFFFF);
}

void
PointerSync_GuestSetPosition(uint32_t packed)
{
   int32_t x = (int32_t)(packed >> 16);
   int32_t y = (int32_t)(packed & 0xFFFF);
   ps.guest = {x, y};
   ps.guestTime = Now();
   ps.guestKnown = true;
   if (RemoteClients_Count() > 0) {
      RemoteClients_NotifyPointer(x, y);
   }
   // The guest has set a position after being told "unknown", so remote clients are resynchronised
   // and the cycle ends.
   if (ps.phase == 2) {
      if (RemoteClients_Count() > 0) {
         RemoteClients_NotifyResync(x, y);
      }
      ps.phase = 0;
   }
}

uint32_t
PointerSync_ChannelGet(void)
{
   // Does not wait for the global lock: while it is taken, the guest gets the previous answer
   // again.
   if (!Main_TryGlobalLock()) {
      return lastAnswer;
   }
   lastAnswer = PointerSync_GuestGetPosition();
   Main_SetGlobalLock(false);
   return lastAnswer;
}

void
PointerSync_ChannelSet(uint32_t packed)
{
   if (!Main_TryGlobalLock()) {
      return;
   }
   PointerSync_GuestSetPosition(packed);
   Main_SetGlobalLock(false);
}

void
PointerSync_OnCursorTarget(uint32_t messageFlags, int32_t target)
{
   if ((messageFlags & POINTERSYNC_CURSOR_MSG_FLAG) == 0 || target != POINTERSYNC_CURSOR_TARGET) {
      return;
   }
   // A failed lookup rules out state 3 but leaves the old time stamp in place.
   ps.cursorKnown = DisplayTarget_GetOrigin(POINTERSYNC_CURSOR_TARGET, &ps.cursorSpace, &ps.cursor);
   if (ps.cursorKnown) {
      ps.cursorTime = Now();
   }
}

void
PointerSync_SetClock(int64_t (*now)(void))
{
   // Null brings back the platform's wall clock.
   clockFn = now;
}
