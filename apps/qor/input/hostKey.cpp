/*
 * hostKey.cpp --
 *
 *    The host key path (see hostKey.h).
 */
#include "qor/input/hostKey.h"

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/input/inputSettings.h"
#include "qor/input/keyFilter.h"
#include "qor/input/mksInput.h"
#include "qor/poll/qorPoll.h"

namespace {

// How often the repeat is checked, in microseconds. A repeat goes out at the first tick at or
// after its due time, so it can be up to about 10 ms late.
constexpr int64_t kTickUs = 10000;

// A repeatKey of 0 means that nothing repeats. Phase 0 waits for the longer first delay, phase 1
// for the interval. The deferred stroke counts only while pending is true.
struct HostKeyState {
   HidInputDevice *device = nullptr;
   uint16_t repeatKey = 0;
   int64_t repeatStart = 0;
   int repeatPhase = 0;
   uint16_t lastPressed = 0;
   KeyStroke deferred = {};
   bool pending = false;
   bool tickRegistered = false;
   int64_t (*clock)(void) = nullptr;
};
HostKeyState hkp;

int64_t
Now(void)
{
   return hkp.clock != nullptr ? hkp.clock() : QorPoll_Now();
}

// The sink given to KeyFilter_Process, which hands it the strokes meant for the guest. Without a
// device they are dropped.
void
ToDevice(const KeyStroke *stroke, void *)
{
   if (hkp.device != nullptr) {
      HidInput_KeyReport(hkp.device, stroke, HID_FLAG_UI);
   }
}

void
DeferredJob(void *)
{
   if (hkp.pending) {
      KeyStroke s = hkp.deferred;
      HostKey_Post(&s);
   }
}

void
TickJob(void *)
{
   HostKey_RepeatTick();
}

void
ReleaseJob(void *)
{
   Mks_SetInputGrab(0, 0);
}

/* The release combination: let go of the input from the main loop, not from inside the filter. */
void
ReleaseAction(void)
{
   if (Poll_AddEventCallback(ReleaseJob, nullptr, false, 0, nullptr) != 0) {
      Log_Warning("HostKey: the input release could not be queued.\n");
   }
}

// Removes only the queued job. The pending flag is left for the caller, because HostKey_Deliver
// still has to post the deferred stroke.
void
CancelDeferred(void)
{
   if (hkp.pending) {
      (void)Poll_RemoveEventCallback(DeferredJob, nullptr, false);
   }
}

}  // namespace

bool
HostKey_Init(void)
{
   hkp.repeatKey = 0;
   hkp.pending = false;
   hkp.device = HidInput_CreateDevice(HID_CLASS_KEYBOARD);
   if (hkp.device == nullptr) {
      return false;
   }
   KeyFilter_SetReleaseAction(ReleaseAction);
   // A missing poll loop or a refused callback does not fail the start. The flag records whether
   // HostKey_Exit has a tick to remove.
   hkp.tickRegistered = Poll_IsInitialized() &&
                        Poll_AddEventCallback(TickJob, nullptr, true, kTickUs, nullptr) == 0;
   return true;
}

void
HostKey_Exit(void)
{
   CancelDeferred();
   hkp.pending = false;
   hkp.repeatKey = 0;
   if (hkp.tickRegistered) {
      (void)Poll_RemoveEventCallback(TickJob, nullptr, true);
      hkp.tickRegistered = false;
   }
   KeyFilter_SetReleaseAction(nullptr);
   if (hkp.device != nullptr) {
      HidInput_DestroyDevice(hkp.device);
      hkp.device = nullptr;
   }
}

HidInputDevice *
HostKey_Device(void)
{
   return hkp.device;
}

void
HostKey_Deliver(const KeyStroke *stroke)
{
   // A waiting GUI release goes out before the new stroke, so the guest sees the strokes in the
   // order they were made.
   if (hkp.pending) {
      CancelDeferred();
      KeyStroke s = hkp.deferred;
      HostKey_Post(&s);
   }
   int32_t delayMs = InputSettings_Get()->guiReleaseDelayMs;
   bool gui = stroke->scanCode == HOSTKEY_LEFT_GUI || stroke->scanCode == HOSTKEY_RIGHT_GUI;
   if (delayMs > 0 && gui && stroke->pressed == 0) {
      hkp.deferred = *stroke;
      hkp.pending = true;
      if (Poll_IsInitialized() &&
          Poll_AddEventCallback(DeferredJob, nullptr, false, (int64_t)delayMs * 1000, nullptr) ==
             0) {
         return;
      }
      // The job could not be queued, so nothing would ever send the release; it is posted now
      // without the delay.
      hkp.pending = false;
   }
   HostKey_Post(stroke);
}

void
HostKey_Post(const KeyStroke *stroke)
{
   if (Mks_GetUiKind() == MKS_UI_NONE) {
      return;
   }
   hkp.pending = false;
   if (stroke->pressed != 0) {
      hkp.lastPressed = stroke->scanCode;
      // Another press of the key already repeating does not restart its delay. A different key
      // takes over the repeat and starts with the full delay.
      if (stroke->scanCode != hkp.repeatKey) {
         hkp.repeatKey = stroke->scanCode;
         hkp.repeatStart = Now();
         hkp.repeatPhase = 0;
      }
   } else if (stroke->scanCode == hkp.repeatKey) {
      hkp.repeatKey = 0;
   }
   KeyFilter_Process(stroke, ToDevice, nullptr);
}

void
HostKey_RepeatTick(void)
{
   if (hkp.repeatKey == 0) {
      return;
   }
   int64_t now = Now();
   int64_t wait = hkp.repeatPhase == 0 ? Mks_KeyRepeatDelayUs() : Mks_KeyRepeatIntervalUs();
   if (now < hkp.repeatStart + wait) {
      return;
   }
   hkp.repeatPhase = 1;
   // The next interval counts from now and not from the due time, so a late tick causes no burst:
   // due at 500000 but run at 507000, the next is due at 540000.
   hkp.repeatStart = now;
   KeyStroke s = {hkp.repeatKey, 1};
   KeyFilter_Process(&s, ToDevice, nullptr);
}

void
HostKey_ReleaseAll(void)
{
   CancelDeferred();
   hkp.pending = false;
   hkp.repeatKey = 0;
   // The filter forgets its held keys even when there is no device to report to.
   KeyFilter_ForgetHeld();
   if (hkp.device == nullptr) {
      return;
   }
   HidEvent end;
   HidEvent_Init(&end);
   end.kind = HID_EVENT_END;
   end.deviceClass = HID_CLASS_KEYBOARD;
   end.flags = 0x200;
   // An end event with no key events before it commits a report in which no key is down.
   HidInput_PostEvent(hkp.device, &end);
}

uint16_t
HostKey_RepeatKey(void)
{
   return hkp.repeatKey;
}

bool
HostKey_HasPending(void)
{
   return hkp.pending;
}

void
HostKey_SetClock(int64_t (*now)(void))
{
   hkp.clock = now;
}
