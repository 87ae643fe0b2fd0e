/*
 * uiGlue.cpp --
 *
 *    The user-interface glue of the VM process (states and contracts in
 *    uiGlue.h).
 */
#include "qor/ui/uiGlue.h"
#include "qor/ui/uiForward.h"

#include "qor/ui/inputGate.h"
#include "qor/ui/kbdController.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

#include <cinttypes>
#include <cstdarg>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// All the glue's state except the back end table. UiGlue_Start and UiGlue_Stop replace it whole,
// so a new field needs a default that suits a stopped glue. clipBuffer is a raw owned pointer and
// must be freed before each replacement.
struct UiGlueState {
   bool windowPresent;
   bool started;
   bool windowRunning;  // the back end's window, input and display parts run
   void *window;        // the host window the display object belongs to
   bool hasObject;      // the display object exists
   uint32_t savedWidth;
   uint32_t savedHeight;
   bool restoreSize;    // full screen was entered from a window of the saved size
   uint64_t lastInputUs;
   bool grabbed;
   // Counts nested inhibits. Only the step from 0 to 1 suspends input and only the step back to 0
   // resumes it.
   int inhibitCount;
   // Tells how the input was last let go. It chooses the word UiGlue_Ungrab publishes and, while
   // true, keeps a click from grabbing.
   bool hardUngrab;
   // Full screen was asked for while grabbing was inhibited; UiResume makes the request again.
   bool fullScreenPending;
   // Full screen was on when the inhibit began, so UiResume should bring it back.
   bool wasFullScreen;
   int displayState;
   bool defaultMode;
   bool pointerVisible;
   bool inputSuspended;
   UiModeRecord mode;
   uint32_t hostMaxWidth;
   uint32_t hostMaxHeight;
   bool hostMaxValid;
   std::vector<std::pair<void (*)(void *), void *>> tickCallbacks;
   // Clipboard transfer.
   int clipState;
   char *clipBuffer;
   // The length in bytes after the cut to UI_CLIP_MAX. clipPos moves in steps of 4 and may end up
   // to 3 beyond it.
   uint32_t clipLength;
   uint32_t clipPos;
   // Periodic work.
   UiTiming timing[2];
   const UiTiming *active;
   // The period of the registered timer, with 0 meaning that none is registered and there is
   // nothing to remove.
   uint32_t registeredPeriod;
   uint32_t ticks[3];
};

UiGlueState ui;
// The table used when there is no back end, so backend is never null and only its entries need a
// test.
const UiBackendOps noBackend = {};
const UiBackendOps *backend = &noBackend;

// Codes for UiGlue_HandleRequest, carried in the low 16 bits of its pointer argument.
enum { UI_REQ_CHECK_REFUSED = 0, UI_REQ_FULL_SCREEN = 1, UI_REQ_REAPPLY = 2 };

// A missing operation counts as success, so a back end leaves out the steps it doesn't need
// without blocking a sequence. Where a missing operation must mean no, as with objectAt or
// displayActive, the callers test the entry themselves.
template <typename Fn, typename... Args>
bool
UiCall(Fn fn, Args... args)
{
   return fn == nullptr || fn(args...);
}

template <typename Fn, typename... Args>
void
UiTell(Fn fn, Args... args)
{
   if (fn != nullptr) {
      fn(args...);
   }
}

/* The grab word into VMDB, when the back end publishes none itself. */
void
UiPublishGrabWord(const char *word)
{
   if (backend->publishGrabState != nullptr) {
      backend->publishGrabState(word);
      return;
   }
   // Starts as null so that the release below happens only if a context was made. A failed
   // allocation and a failed write share the one log line through rc.
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "mks/grabState/val", word);
   }
   if (rc < 0) {
      Log_Message("UI: the grab state \"%s\" was not published: %s (%d).\n", word,
                  Vmdb_GetErrorText(rc), rc);
   }
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
}

void
UiSetDisplayState(int state)
{
   // Stored before the back end is told, so a query from inside its handler already sees the new
   // state.
   ui.displayState = state;
   UiTell(backend->displayState, state);
}

void
UiAddRealTime(PollerFunction f, void *data, int flags, int64_t delayUs)
{
   Poll_AddRealTimeCallback(flags, f, data, POLL_REALTIME, delayUs, Main_GetGlobalLock());
}

void
UiDelayedUngrab(void *data)
{
   (void)data;
   UiGlue_Ungrab();
}

void
UiResume(void *data)
{
   (void)data;
   Main_SetGlobalLock(true);
   UiTell(backend->suspendInput, false);
   ui.inputSuspended = false;
   // Comes after input is enabled again. The request goes through the normal path, so it may be
   // queued once more if this isn't the user-interface thread.
   if ((ui.fullScreenPending || ui.wasFullScreen) && UiCall(backend->fullScreenAllowed)) {
      UiGlue_RequestFullScreen(true, false);
   }
   ui.wasFullScreen = false;
   Main_SetGlobalLock(false);
}

/* Runs delayed work still queued: a removed pending callback is called at once. */
void
UiRunQueued(void)
{
   // The arguments must match those of the registration or nothing is removed. The ungrab comes
   // first because an inhibit queues it before the release queues the resume. Each entry is
   // removed before it is called, so when UiResume leads back here through UiGlue_ReleaseGrab, it
   // isn't run twice.
   if (Poll_RemoveRealTimeCallback(2, UiDelayedUngrab, nullptr, POLL_REALTIME)) {
      UiDelayedUngrab(nullptr);
   }
   if (Poll_RemoveRealTimeCallback(2, UiResume, nullptr, POLL_REALTIME)) {
      UiResume(nullptr);
   }
}

bool
UiFullScreenPossible(void)
{
   return ui.windowPresent && UiCall(backend->fullScreenAllowed);
}

void
UiClipPrepare(uint32_t length)
{
   // Rounds up to whole 4-byte pieces and adds a byte for the terminator: length 5 gives 8 + 1 =
   // 9, length 0 gives 1.
   uint32_t capacity = ((length + 3) & ~3u) + 1;
   ui.clipBuffer = static_cast<char *>(MEM_REALLOC_OR_DIE(ui.clipBuffer, capacity));
   // Clears old text, so the padding of a short last piece is read as zeros.
   memset(ui.clipBuffer, 0, capacity);
   ui.clipLength = length;
   ui.clipPos = 0;
}

void
UiFetchHostClipboard(void)
{
   if (!ui.windowPresent) {
      Log_Message("UI: no window to fetch the host clipboard from.\n");
      return;
   }
   char *text = nullptr;
   size_t length = 0;
   if (backend->getHostClipboard != nullptr && backend->getHostClipboard(&text, &length)) {
      // The text is copied into the glue's own buffer, so it can be freed below. If the back end
      // has no text, the clipboard state stays as it was and a later length query can try again.
      GuestClip_Offer(text, length);
   }
   free(text);
}

void UiUpdateTimer(void);

void
UiTick(void *data)
{
   (void)data;
   UiGlue_Tick();
}

/*
 * Registers the periodic callback for the active record when it or its
 * period changed: the first record while the window is present, else the
 * second unless the back end's display says it is active.
 */
void
UiUpdateTimer(void)
{
   // Window changes may come before UiGlue_Start has finished; the timer is then left to the call
   // at its end.
   if (!ui.started) {
      return;
   }
   bool active = backend->displayActive != nullptr && backend->displayActive();
   const UiTiming *want = ui.windowPresent || active ? &ui.timing[0] : &ui.timing[1];
   if (want == ui.active && want->periodUs == ui.registeredPeriod) {
      return;
   }
   // The old timer goes first, so that at most one UiTick is registered and the divisors match its
   // period.
   if (ui.registeredPeriod != 0) {
      Poll_RemoveRealTimeCallback(3, UiTick, nullptr, POLL_REALTIME);
   }
   ui.active = want;
   ui.registeredPeriod = want->periodUs;
   // A period of 0 comes from a record whose three rates are all 0: no timer is wanted.
   if (want->periodUs != 0) {
      UiAddRealTime(UiTick, nullptr, 3, want->periodUs);
   }
}

}  // namespace

const UiBackendOps *
UiGlue_SetBackend(const UiBackendOps *ops)
{
   // The previous table is returned as it is, even the empty one, so passing the result back
   // restores exactly what was set. It is never null.
   const UiBackendOps *old = backend;
   backend = ops != nullptr ? ops : &noBackend;
   return old;
}

const UiBackendOps *
UiGlue_GetBackend(void)
{
   return backend;
}

// Reads exactly three decimal numbers separated by spaces and derives the timer's period and
// divisors from them. A sign, a comma, a missing number or trailing text gives false, and the
// rates read so far then remain in t.
bool
UiTiming_Parse(const char *text, UiTiming *t)
{
   memset(t, 0, sizeof *t);
   const char *p = text;
   for (int i = 0; i < 3; i++) {
      while (*p == ' ') {
         p++;
      }
      if (*p < '0' || *p > '9') {
         return false;
      }
      uint64_t v = 0;
      while (*p >= '0' && *p <= '9') {
         v = v * 10 + static_cast<uint64_t>(*p++ - '0');
         // Tested at each digit, so v is at most INT32_MAX before the next multiplication and
         // can't overflow 64 bits however long the number is.
         if (v > INT32_MAX) {
            return false;
         }
      }
      t->rate[i] = static_cast<uint32_t>(v);
   }
   while (*p == ' ') {
      p++;
   }
   if (*p != '\0') {
      return false;
   }
   uint32_t m = 0;
   for (uint32_t r : t->rate) {
      m = r > m ? r : m;
   }
   // With three zero rates the period and divisors keep the zeros from the memset, which turns
   // periodic work off.
   if (m == 0) {
      return true;
   }
   // The fastest rate sets the period, rounded to the nearest microsecond. A rate counts runs in
   // ten seconds: 300 gives (150 + 10000000) / 300 = 33333, or 30 ticks a second.
   t->periodUs = (m / 2 + 10000000u) / m;
   for (int i = 0; i < 3; i++) {
      // How many ticks lie between two runs of this work, rounded. With a fastest rate of 300,
      // rate 300 gives 1, rate 100 gives (300 + 50) / 100 = 3, and rate 0 gives 0, which means
      // never.
      t->divisor[i] = t->rate[i] == 0 ? 0 : (m + t->rate[i] / 2) / t->rate[i];
   }
   return true;
}

const UiTiming *
UiGlue_GetTiming(void)
{
   // Null until a start succeeds and again after a stop. The record lies inside the glue's state,
   // so the pointer must not be kept across either.
   return ui.active;
}

bool
UiGlue_Start(bool windowPresent)
{
   // Has to come before the assignment below, which would lose the only pointer to the buffer.
   free(ui.clipBuffer);
   ui = UiGlueState();
   const char *settings[2] = {UI_TIMING_SETTING, UI_TIMING_HEADLESS_SETTING};
   const char *defaults[2] = {UI_TIMING_DEFAULT, UI_TIMING_HEADLESS_DEFAULT};
   for (int i = 0; i < 2; i++) {
      char *text = Config_GetString(defaults[i], "%s", settings[i]);
      if (text == nullptr || !UiTiming_Parse(text, &ui.timing[i])) {
         Panic("The user-interface timing \"%s\" is not three numbers.\n",
               text != nullptr ? text : "");
      }
      free(text);
   }
   ui.windowPresent = windowPresent;
   ui.windowRunning = windowPresent;
   if (!UiCall(backend->attachDisplay)) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.ui.noDisplay)The display of the virtual machine could "
                  "not be started.\n");
      return false;
   }
   UiSetDisplayState(UI_STATE_WINDOWED);
   // Needs windowPresent, set above, to decide whether to ask the host. It runs before
   // startDisplay, so Ui_CurrentMode already has a mode when the back end starts.
   Ui_InitModeRecord();
   if (!UiCall(backend->startDisplay)) {
      // Undoes attachDisplay. started is still false here, so a later UiGlue_Stop won't detach a
      // second time.
      UiTell(backend->detachDisplay);
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.ui.noDisplay)The display of the virtual machine could "
                  "not be started.\n");
      return false;
   }
   // Must be set first, since UiUpdateTimer does nothing before the glue counts as started.
   ui.started = true;
   UiUpdateTimer();
   return true;
}

void
UiGlue_Stop(void)
{
   if (ui.registeredPeriod != 0) {
      Poll_RemoveRealTimeCallback(3, UiTick, nullptr, POLL_REALTIME);
   }
   // Remembered because the reset clears it. The back end is stopped only after the reset, so
   // queries it makes on the way see an empty glue, and a second stop does nothing.
   bool started = ui.started;
   free(ui.clipBuffer);
   ui = UiGlueState();
   if (started) {
      UiTell(backend->stopDisplay);
      UiTell(backend->detachDisplay);
   }
}

void
UiGlue_Tick(void)
{
   Main_SetGlobalLock(true);
   bool due[3] = {};
   for (int i = 0; i < 3; i++) {
      // Each kind of work has its own counter. With divisor 3 the counter goes 1, 2, 3 and the
      // work is due on the third tick; divisor 0 leaves the counter alone.
      if (ui.active != nullptr && ui.active->divisor[i] != 0 &&
          ++ui.ticks[i] >= ui.active->divisor[i]) {
         ui.ticks[i] = 0;
         due[i] = true;
      }
   }
   if (due[0]) {
      UiTell(backend->refreshPointer);
      if (ui.windowPresent) {
         UiTell(backend->updateHostCursor);
      }
      if (backend->updateDisplay != nullptr && backend->updateDisplay()) {
         /* The update left the lock released; the rest of the tick takes it again. */
         Main_SetGlobalLock(true);
      }
   }
   if (due[1]) {
      UiGlue_CheckGrab();
   }
   if (due[2]) {
      UiTell(backend->displayRate, 0);
      UiTell(backend->displayRate, 1);
   }
   // Comes last because the work above may have opened or closed the window. It also asks
   // displayActive again on each tick, which is how the glue notices a display that became active
   // without a window.
   UiUpdateTimer();
   Main_SetGlobalLock(false);
}

void
UiGlue_SetWindow(void *window, bool force)
{
   if (!force && window == ui.window) {
      return;
   }
   if (ui.hasObject) {
      // The pair leaves the count unchanged. If it was 0 and a window is present, full screen is
      // left, input is suspended and the ungrab is queued before the object goes; the resume is
      // queued for later.
      UiGlue_InhibitGrab(true, false);
      UiGlue_InhibitGrab(false, false);
      if (!UiCall(backend->removeDisplayObject)) {
         Log_Message("UI: the display object of window %p could not be removed.\n", ui.window);
      }
      // Cleared even when the removal failed, so the old window isn't handled again by the next
      // call.
      ui.hasObject = false;
      ui.window = nullptr;
   }
   if (ui.windowRunning) {
      UiGlue_StopWindow();
   }
   if (window != nullptr) {
      if (!ui.windowRunning && !UiGlue_StartWindow(window)) {
         Log_Message("UI: the window back end did not start for window %p.\n", window);
         return;
      }
      if (!UiCall(backend->createDisplayObject, window)) {
         // Takes down the window parts just started, since they are of no use without a display
         // object.
         UiGlue_StopWindow();
         Log_Message("UI: no display object for window %p.\n", window);
      } else {
         ui.hasObject = true;
         ui.window = window;
         // Still set when full screen ended without a request to leave, as when
         // UiGlue_ReapplyFullScreen fails. The queued request then tries full screen again on the
         // new window.
         if (ui.restoreSize) {
            UiAddRealTime(UiGlue_HandleRequest,
                          reinterpret_cast<void *>(uintptr_t{UI_REQ_CHECK_REFUSED}), 2, 0);
         }
      }
   }
   UiTell(backend->attachWindow, ui.hasObject ? ui.window : nullptr);
   if (ui.windowPresent) {
      UiTell(backend->checkFocus);
   }
}

bool
UiGlue_StartWindow(void *window)
{
   Log_Message("UI: starting the window back end for window %p.\n", window);
   // Remembered so that the failure path stops the layer only if it was started.
   bool layer = UiCall(backend->startHostLayer);
   // Set before the window parts start, because Ui_InitModeRecord below reads the host's mode only
   // while a window is present. The failure path clears it again.
   ui.windowPresent = layer && UiCall(backend->displayAvailable);
   if (ui.windowPresent) {
      if (ui.defaultMode) {
         Ui_InitModeRecord();
      }
      if (UiCall(backend->startWindowParts, window)) {
         UiTell(backend->pointerVisible, ui.pointerVisible);
         char text[128] = "";
         if (backend->displayText != nullptr && backend->displayText(text, sizeof text)) {
            // Ends the text even if the back end filled the whole buffer.
            text[sizeof text - 1] = '\0';
            UiTell(backend->windowText, static_cast<const char *>(text));
         }
         ui.windowRunning = true;
         UiUpdateTimer();
         return true;
      }
   }
   if (layer) {
      UiTell(backend->stopHostLayer);
   }
   ui.windowPresent = false;
   UiUpdateTimer();
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.ui.noWindow)The window of the virtual machine could not "
               "be opened.\n");
   return false;
}

void
UiGlue_StopWindow(void)
{
   Log_Message("UI: stopping the window back end.\n");
   // The switch is still running further up the call chain and would go on to use the window, so
   // it can't be stopped from here.
   if (ui.displayState == UI_STATE_ENTERING) {
      Panic("UI: the window stopped during a switch to full screen.\n");
   }
   if (ui.displayState == UI_STATE_FULL_SCREEN) {
      UiGlue_RequestFullScreen(false, true);
      // The request alone doesn't prove that full screen was left: when full screen isn't possible
      // at the moment, a request to leave it counts as done and changes nothing. The state is
      // therefore tested again.
      if (ui.displayState == UI_STATE_FULL_SCREEN) {
         Panic("UI: full screen could not be left before the window stopped.\n");
      }
   }
   // Must happen while windowPresent is still true, because UiGlue_Ungrab does nothing without a
   // window and the grab word would not be published.
   UiGlue_ReleaseGrab(true);
   UiTell(backend->stopWindowParts);
   UiTell(backend->stopHostLayer);
   ui.windowPresent = false;
   ui.windowRunning = false;
   UiUpdateTimer();
}

bool
UiGlue_IsWindowPresent(void)
{
   return ui.windowPresent;
}

int
UiGlue_GetDisplayState(void)
{
   return ui.displayState;
}

bool
UiGlue_IsGrabbed(void)
{
   return ui.grabbed;
}

int
UiGlue_GetInhibitCount(void)
{
   return ui.inhibitCount;
}

namespace {

/* The absolute position in a HID pointer report (usage page 1, X 0x30 and Y 0x31). */
void
UiHidPosition(int x, int y)
{
   UiTell(backend->hidPointer, 1, 0x30, x);
   UiTell(backend->hidPointer, 1, 0x31, y);
}

}  // namespace

void
UiGlue_SendPointerPosition(int x, int y)
{
   UiHidPosition(x, y);
   // Page 0, usage 0 closes the report, so X and Y arrive together as one movement.
   UiTell(backend->hidPointer, 0, 0, 0);
}

void
UiGlue_PointerInput(const UiPointerState *state)
{
   UiHidPosition(int{state->x}, int{state->y});
   // The wheel value is a relative movement, so no movement is simply left out.
   if (state->wheel != 0) {
      UiTell(backend->hidPointer, 1, 0x38, int{state->wheel});
   }
   for (int i = 0; i < UI_POINTER_BUTTONS; i++) {
      // Bit i is button i + 1 and is sent even when it is 0, so a release is reported as well.
      // Higher bits are ignored.
      UiTell(backend->hidPointer, 9, i + 1, int((state->buttons >> i) & 1));
   }
   UiTell(backend->hidPointer, 0, 0, 0);
   UiGlue_DisplayPointer(state);
}

void
UiGlue_Grab(int x, int y)
{
   // An ungrab still waiting in the queue would otherwise run after this grab and undo it.
   UiRunQueued();
   if (!UiCall(backend->grabAllowed) || ui.grabbed || !ui.windowPresent) {
      return;
   }
   ui.grabbed = true;
   if (!UiCall(backend->captureInput) || !UiCall(backend->grabPointer)) {
      Log_Warning("UI: the input could not be grabbed.\n");
      // Runs whichever of the two steps failed, so the back end must accept a release when nothing
      // was captured.
      UiTell(backend->releaseCapture);
      ui.grabbed = false;
      return;
   }
   UiTell(backend->applyPointerShape);
   UiPublishGrabWord("grabbed");
   // Drops a transfer that was under way and marks the host's text as wanted. If the fetch finds
   // none, the state stays 3 and GuestClip_GetLength tries again.
   ui.clipState = 3;
   UiFetchHostClipboard();
   int gx, gy;
   if (backend->mapToGuest != nullptr && backend->mapToGuest(x, y, &gx, &gy)) {
      UiGlue_SendPointerPosition(gx, gy);
   }
   Main_SetInputGrabbed(true);
}

void
UiGlue_ReleaseGrab(bool hard)
{
   // The queued work may itself end the grab, so the state is tested only afterwards.
   UiRunQueued();
   if (ui.displayState == UI_STATE_NONE || !ui.grabbed) {
      return;
   }
   // The capture ends before the cursor is moved to its release position. UiGlue_Ungrab calls
   // releaseCapture a second time, which the back end must tolerate.
   UiTell(backend->releaseCapture);
   if (backend->releasePosition != nullptr && backend->moveCursor != nullptr) {
      int x = 0, y = 0;
      backend->releasePosition(hard, &x, &y);
      backend->moveCursor(x, y);
   }
   // Set before UiGlue_Ungrab, which picks the published word from it.
   ui.hardUngrab = hard;
   UiGlue_Ungrab();
}

void
UiGlue_Ungrab(void)
{
   if (!ui.windowPresent || !ui.grabbed) {
      return;
   }
   ui.grabbed = false;
   UiTell(backend->releaseCapture);
   UiPublishGrabWord(ui.hardUngrab ? "ungrabbedHard" : "ungrabbedSoft");
   Main_SetInputGrabbed(false);
}

void
UiGlue_InhibitGrab(bool on, bool force)
{
   if (on) {
      if (++ui.inhibitCount == 1 && ui.windowPresent) {
         // A resume left from an earlier release would turn input on again in the middle of this
         // inhibit.
         Poll_RemoveRealTimeCallback(2, UiResume, nullptr, POLL_REALTIME);
         UiTell(backend->suspendInput, true);
         ui.inputSuspended = true;
         // Noted before the request below leaves full screen; afterwards the state would no longer
         // tell.
         ui.wasFullScreen = ui.displayState == UI_STATE_FULL_SCREEN;
         UiGlue_RequestFullScreen(false, force);
         ui.hardUngrab = true;
         // The grab ends from the poll loop, or earlier if UiRunQueued gets there first.
         UiAddRealTime(UiDelayedUngrab, nullptr, 2, 0);
      }
      return;
   }
   // An unmatched release is ignored. A negative count would make the next inhibit step to 0 and
   // not suspend the input.
   if (ui.inhibitCount == 0) {
      Log_Warning("UI: the grab inhibit count is already 0.\n");
      return;
   }
   if (--ui.inhibitCount == 0 && ui.windowPresent) {
      UiAddRealTime(UiResume, nullptr, 2, 0);
   }
}

void
UiGlue_RequestFullScreen(bool enter, bool mustSucceed)
{
   // The newest request replaces one that was waiting, so a request to leave also cancels a
   // postponed entry.
   ui.fullScreenPending = false;
   if (enter && !UiCall(backend->onUiThread)) {
      // Packs the request into the pointer, with nothing to allocate or free: code in bits 0-15,
      // enter from bit 16, mustSucceed from bit 24. Entering without mustSucceed is 0x10001.
      uintptr_t packed = UI_REQ_FULL_SCREEN | (uintptr_t{enter} << 16) |
                         (uintptr_t{mustSucceed} << 24);
      UiAddRealTime(UiGlue_HandleRequest, reinterpret_cast<void *>(packed), 2, 0);
      return;
   }
   bool done = true;
   // If no switch is possible, a request to leave counts as done and one to enter as failed.
   if (ui.displayState != UI_STATE_NONE && UiFullScreenPossible()) {
      switch (ui.displayState) {
      case UI_STATE_FULL_SCREEN:
         if (!enter) {
            UiGlue_LeaveFullScreen(false);
            UiTell(backend->restoreWindow);
            ui.restoreSize = false;
         }
         break;
      case UI_STATE_ENTERING:
         Log_Message("UI: a switch to full screen is already under way.\n");
         done = false;
         break;
      case UI_STATE_WINDOWED:
         if (enter) {
            if (ui.inhibitCount > 0) {
               ui.fullScreenPending = true;
               Log_Message("UI: full screen waits until grabbing is allowed again.\n");
               done = false;
            } else {
               done = UiGlue_EnterFullScreen(false);
            }
         }
         break;
      case UI_STATE_REFUSED:
         if (enter) {
            Log_Message("UI: full screen was refused.\n");
            done = false;
         }
         break;
      default:
         Panic("UI: unknown display mode state %d.\n", ui.displayState);
      }
   } else if (enter) {
      done = false;
   }
   if (mustSucceed && !done) {
      Panic("UI: a full-screen change that must succeed could not be made.\n");
   }
}

bool
UiGlue_EnterFullScreen(bool arg)
{
   // Set first, so that a request arriving during the switch is turned away by
   // UiGlue_RequestFullScreen.
   UiSetDisplayState(UI_STATE_ENTERING);
   if (!UiCall(backend->fullScreenAllowed)) {
      UiSetDisplayState(UI_STATE_WINDOWED);
      return false;
   }
   UiGlue_ReleaseGrab(false);
   UiModeRecord mode = ui.mode;
   if (!Ui_SwitchMode(&mode)) {
      UiSetDisplayState(UI_STATE_WINDOWED);
      return false;
   }
   // There is no pointer event behind this grab, so -1, -1 stands for the missing position.
   // UiGlue_Grab returns nothing; its success is read from ui.grabbed.
   UiGlue_Grab(-1, -1);
   if (!ui.grabbed) {
      Log_Warning("UI: full screen without the grab is left again.\n");
      // The mode has already been switched, so the full leaving sequence is needed here, not just
      // a change of state.
      UiGlue_LeaveFullScreen(arg);
      return false;
   }
   UiSetDisplayState(UI_STATE_FULL_SCREEN);
   UiGlue_SetInputGate(true);
   ui.savedWidth = ui.mode.width;
   ui.savedHeight = ui.mode.height;
   ui.restoreSize = true;
   return true;
}

void
UiGlue_LeaveFullScreen(bool toRefused)
{
   UiSetDisplayState(UI_STATE_LEAVING);
   UiGlue_ReleaseGrab(true);
   UiTell(backend->restoreWindow);
   UiSetDisplayState(toRefused ? UI_STATE_REFUSED : UI_STATE_WINDOWED);
   UiGlue_SetInputGate(false);
}

void
UiGlue_SetInputGate(bool enable)
{
   int event = enable ? int{UI_GATE_ENABLE} : int{UI_GATE_DISABLE};
   UiTell(backend->inputGate, event);
   /* The same event drives the auto-connect gate of host USB devices. */
   InputGate_Event(event);
}

void
UiGlue_HandleRequest(void *packed)
{
   uintptr_t p = reinterpret_cast<uintptr_t>(packed);
   Main_SetGlobalLock(true);
   switch (p & 0xFFFF) {
   case UI_REQ_CHECK_REFUSED:
      // Tries full screen again if it is possible now and tells the user otherwise.
      if (UiFullScreenPossible()) {
         UiGlue_RequestFullScreen(true, false);
      } else {
         Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.ui.noFullScreen)The virtual machine could not "
                     "switch to full screen.\n");
      }
      break;
   case UI_REQ_FULL_SCREEN:
      UiGlue_RequestFullScreen(((p >> 16) & 0xFF) != 0, ((p >> 24) & 0xFF) != 0);
      break;
   case UI_REQ_REAPPLY:
      UiGlue_ReapplyFullScreen();
      break;
   default:
      break;
   }
   Main_SetGlobalLock(false);
}

// The clipboard state: 0 idle, 1 receiving text from the guest, 2 holding host text for the guest
// to read, 3 host text wanted but not fetched yet.
int
GuestClip_GetState(void)
{
   return ui.clipState;
}

int32_t
GuestClip_GetLength(void)
{
   if (ui.clipState == 3) {
      UiFetchHostClipboard();
   }
   if (ui.clipState != 2) {
      return -1;
   }
   // Asking for the length starts the reading again from the first byte.
   ui.clipPos = 0;
   return static_cast<int32_t>(ui.clipLength);
}

// Hands out the text 4 bytes at a time. "hello" gives "hell", then "o" and three zero bytes; the
// position is then 8, past the length of 5, and the state returns to 0. Later calls return 0,
// which could also be text, so the reader has to count by the length.
uint32_t
GuestClip_GetPiece(void)
{
   if (ui.clipState != 2) {
      return 0;
   }
   if (ui.clipBuffer == nullptr) {
      Panic("UI: the clipboard buffer is missing.\n");
   }
   uint32_t piece;
   memcpy(&piece, ui.clipBuffer + ui.clipPos, 4);  // the buffer is padded to 4 bytes
   ui.clipPos += 4;
   if (ui.clipPos >= ui.clipLength) {
      ui.clipState = 0;
   }
   return piece;
}

void
GuestClip_Offer(const char *text, size_t length)
{
   // A transfer in either direction must not have its buffer replaced halfway.
   if (ui.clipState != 0 && ui.clipState != 3) {
      return;
   }
   // Compared at full width before narrowing, so a length above 32 bits is cut to the limit and
   // doesn't wrap to a small number.
   uint32_t n = length > UI_CLIP_MAX ? uint32_t{UI_CLIP_MAX} : static_cast<uint32_t>(length);
   ui.clipState = 2;
   UiClipPrepare(n);
   if (n > 0) {
      memcpy(ui.clipBuffer, text, n);
   } else {
      ui.clipState = 0;
   }
}

bool
GuestClip_BeginReceive(uint32_t length)
{
   // Host text the guest hasn't finished reading blocks a new transfer. A receive already under
   // way is simply restarted.
   if (ui.clipState == 2) {
      return false;
   }
   uint32_t n = length > UI_CLIP_MAX ? uint32_t{UI_CLIP_MAX} : length;
   ui.clipState = 1;
   UiClipPrepare(n);
   // No piece will follow an empty text, so it is completed here and the clipboards are emptied.
   if (n == 0) {
      ui.clipState = 0;
      if (ui.windowPresent) {
         UiTell(backend->setHostClipboard, "", size_t{0});
      }
      UiTell(backend->publishClipboard, "", size_t{0});
   }
   return true;
}

void
GuestClip_ReceivePiece(uint32_t piece)
{
   if (ui.clipState != 1) {
      return;
   }
   // The last piece may carry up to 3 bytes beyond the length. For length 5, two pieces write 8
   // bytes, and the terminator then goes over byte 5.
   memcpy(ui.clipBuffer + ui.clipPos, &piece, 4);  // capacity is the length rounded up, + 1
   ui.clipPos += 4;
   if (ui.clipPos >= ui.clipLength) {
      // Pieces that arrive after this are ignored, including the rest of a text that was cut to
      // UI_CLIP_MAX.
      ui.clipState = 0;
      ui.clipBuffer[ui.clipLength] = '\0';
      if (ui.windowPresent) {
         UiTell(backend->setHostClipboard, static_cast<const char *>(ui.clipBuffer),
                static_cast<size_t>(ui.clipLength));
      }
      UiTell(backend->publishClipboard, static_cast<const char *>(ui.clipBuffer),
             static_cast<size_t>(ui.clipLength));
   }
}

int
Ui_DepthToBpp(int depth)
{
   switch (depth) {
   case 8: return 8;
   case 15:
   case 16: return 16;
   // Depth 24 is stored in 32 bits per pixel. The two conversions aren't exact inverses: depth 15
   // becomes 16 bits per pixel, which converts back to depth 16.
   case 24: return 32;
   default: return -1;
   }
}

int
Ui_BppToDepth(int bpp)
{
   switch (bpp) {
   case 8: return 8;
   case 16: return 16;
   case 24: return 24;
   case 32: return 24;
   default: return -1;
   }
}

bool
Ui_MasksForDepth(int depth, uint32_t *red, uint32_t *green, uint32_t *blue)
{
   switch (depth) {
   case 8: *red = 255; *green = 255; *blue = 255; return true;
   case 15: *red = 0x7C00; *green = 0x3E0; *blue = 0x1F; return true;
   case 16: *red = 0xF800; *green = 0x7E0; *blue = 0x1F; return true;
   case 24: *red = 0xFF0000; *green = 0xFF00; *blue = 0xFF; return true;
   default: return false;
   }
}

UiModeRecord *
Ui_CurrentMode(void)
{
   return &ui.mode;
}

// Fills in what the flags say wasn't given: format, stride and colour masks. The record is changed
// as it goes, so after false it may be partly completed and should not be used.
bool
Ui_CompleteModeRecord(UiModeRecord *mode, uint32_t flags)
{
   bool depthGiven = (flags & UI_MODE_DEPTH_GIVEN) != 0;
   bool bppGiven = (flags & UI_MODE_BPP_GIVEN) != 0;
   if (depthGiven && !bppGiven) {
      int bpp = Ui_DepthToBpp(static_cast<int>(mode->depth));
      if (bpp < 0) {
         return false;
      }
      mode->bpp = static_cast<uint32_t>(bpp);
      mode->kind = mode->bpp == 8 ? 1 : 2;
   } else if (bppGiven && !depthGiven) {
      int depth = Ui_BppToDepth(static_cast<int>(mode->bpp));
      if (depth < 0) {
         return false;
      }
      mode->depth = static_cast<uint32_t>(depth);
      mode->kind = mode->bpp == 8 ? 1 : 2;
   } else if (!depthGiven && !bppGiven) {
      mode->depth = ui.mode.depth;
      mode->bpp = ui.mode.bpp;
      mode->kind = ui.mode.kind;
   } else {
      mode->kind = mode->bpp == 8 ? 1 : 2;
   }
   // Computed in 64 bits, since bits per pixel times a large width can exceed 32.
   uint64_t row = static_cast<uint64_t>(mode->bpp) * mode->width / 8;
   if ((flags & UI_MODE_STRIDE_GIVEN) != 0) {
      if (mode->stride < row) {
         return false;
      }
   } else {
      // Rounds the row up to a multiple of 32 bytes: 801 pixels at 32 bits are 3204 bytes and give
      // a stride of 3232.
      uint64_t stride = (row + 31) & ~uint64_t{31};
      if (stride > UINT32_MAX) {
         return false;
      }
      mode->stride = static_cast<uint32_t>(stride);
   }
   // The same format takes the masks of the current mode, which may have come from the host and
   // differ from the standard ones.
   if (mode->depth == ui.mode.depth && mode->bpp == ui.mode.bpp) {
      mode->red = ui.mode.red;
      mode->green = ui.mode.green;
      mode->blue = ui.mode.blue;
   } else if (!Ui_MasksForDepth(static_cast<int>(mode->depth), &mode->red, &mode->green,
                                &mode->blue)) {
      return false;
   }
   return UiCall(backend->validateMode, static_cast<const UiModeRecord *>(mode));
}

/* ---- Pointer ---- */

void
UiGlue_PointerEvent(bool click, int x, int y)
{
   // Queued work can change both the grab and the display state, so it runs before they are
   // tested.
   UiRunQueued();
   bool inside = false;
   if (ui.displayState == UI_STATE_NONE || ui.inhibitCount > 0 || ui.grabbed ||
       !ui.windowPresent || backend->objectAt == nullptr || !backend->objectAt(x, y, &inside) ||
       !inside) {
      return;
   }
   bool grab;
   if (click) {
      grab = Config_GetBool(true, "%s", UI_GRAB_ON_CLICK_SETTING) && !ui.hardUngrab;
   } else {
      grab = backend->grabOnEvent != nullptr && backend->grabOnEvent(x, y);
   }
   if (grab) {
      UiGlue_Grab(x, y);
   }
}

void
UiGlue_AddTickCallback(void (*fn)(void *data), void *data)
{
   ui.tickCallbacks.emplace_back(fn, data);
}

void
UiGlue_CheckGrab(void)
{
   if (ui.grabbed && backend->windowLostInput != nullptr && backend->windowLostInput()) {
      bool fullScreen = ui.displayState == UI_STATE_FULL_SCREEN ||
                        ui.displayState == UI_STATE_ENTERING;
      if (Config_GetBool(true, "%s", fullScreen ? UI_UNGRAB_LOST_FULL_SCREEN_SETTING
                                                : UI_UNGRAB_LOST_WINDOW_SETTING)) {
         UiGlue_ReleaseGrab(true);
      }
   }
   std::vector<std::pair<void (*)(void *), void *>> due;
   // The list is emptied before the calls, so each callback runs once. One that registers itself
   // again goes into the new list and waits for the next check, without disturbing this loop.
   due.swap(ui.tickCallbacks);
   for (const auto &callback : due) {
      callback.first(callback.second);
   }
}

void
UiGlue_SetPointerVisible(bool visible)
{
   if (visible == ui.pointerVisible) {
      return;
   }
   Log_Message("UI: guest pointer %s.\n", visible ? "on" : "off");
   ui.pointerVisible = visible;
   int x, y;
   if (visible && ui.grabbed && backend->guestPointer != nullptr &&
       backend->guestPointer(&x, &y)) {
      UiTell(backend->moveCursor, x, y);
   }
   // Without a window the value is only stored; UiGlue_StartWindow passes it on later.
   if (ui.windowPresent) {
      UiTell(backend->pointerVisible, visible);
   }
}

bool
UiGlue_IsPointerVisible(void)
{
   return ui.pointerVisible;
}

void
UiGlue_SetDefaultMode(bool on)
{
   // Changes no mode by itself; it takes effect the next time Ui_InitModeRecord runs.
   ui.defaultMode = on;
}

bool
UiGlue_GetDefaultMode(void)
{
   return ui.defaultMode;
}

/* ---- Modes ---- */

namespace {

/* Completes a mode of a size and depth: bits per pixel, kind, masks and stride. */
void
UiFillMode(UiModeRecord *mode, uint32_t width, uint32_t height, uint32_t depth)
{
   *mode = UiModeRecord{};
   mode->width = width;
   mode->height = height;
   int bpp = depth == 0 ? -1 : Ui_DepthToBpp((int)depth);
   // Depth 0 and depths without a known pixel size, such as 32, fall back to 16 bits, so the mode
   // always gets valid masks.
   if (bpp < 0) {
      depth = 16;
      bpp = 16;
   }
   mode->depth = depth;
   mode->bpp = (uint32_t)bpp;
   mode->kind = bpp == 8 ? 1 : 2;
   Ui_MasksForDepth((int)depth, &mode->red, &mode->green, &mode->blue);
   mode->stride = (uint32_t)(((uint64_t)mode->bpp * width / 8 + 31) & ~uint64_t{31});
}

/* The host display's mode, starting the host-window layer briefly without a window. */
bool
UiReadHostDisplay(UiModeRecord *mode)
{
   if (backend->hostDisplayMode == nullptr) {
      return false;
   }
   // A present window means the host layer is already running; stopping it here would take it away
   // from that window.
   if (ui.windowPresent) {
      return backend->hostDisplayMode(mode);
   }
   if (!UiCall(backend->startHostLayer)) {
      return false;
   }
   bool ok = backend->hostDisplayMode(mode);
   UiTell(backend->stopHostLayer);
   return ok;
}

}  // namespace

void
Ui_InitModeRecord(void)
{
   // The host's mode goes into a local first, so ui.mode is replaced only after the back end has
   // accepted it.
   UiModeRecord host;
   if (ui.windowPresent && UiReadHostDisplay(&host) &&
       UiCall(backend->validateMode, static_cast<const UiModeRecord *>(&host))) {
      ui.mode = host;
   } else if (ui.defaultMode) {
      UiFillMode(&ui.mode, UI_DEFAULT_MAX_WIDTH, UI_DEFAULT_MAX_HEIGHT, 16);
   } else {
      int32_t width = Config_GetLong(UI_DEFAULT_MAX_WIDTH, "%s", UI_WIDTH_SETTING);
      int32_t height = Config_GetLong(UI_DEFAULT_MAX_HEIGHT, "%s", UI_HEIGHT_SETTING);
      int32_t depth = Config_GetLong(0, "%s", UI_DEPTH_SETTING);
      UiFillMode(&ui.mode, width > 0 ? (uint32_t)width : uint32_t{UI_DEFAULT_MAX_WIDTH},
                 height > 0 ? (uint32_t)height : uint32_t{UI_DEFAULT_MAX_HEIGHT},
                 depth > 0 ? (uint32_t)depth : 0);
   }
   ui.hostMaxWidth = ui.mode.width;
   ui.hostMaxHeight = ui.mode.height;
}

bool
Ui_SwitchMode(const UiModeRecord *mode)
{
   UiModeRecord want = *mode;
   UiModeRecord host;
   if (Config_GetBool(false, "%s", UI_HOST_SIZE_SETTING) && UiReadHostDisplay(&host) &&
       host.width >= want.width && host.height >= want.height) {
      want.width = host.width;
      want.height = host.height;
      if (host.depth >= want.depth) {
         want.depth = host.depth;
         want.bpp = host.bpp;
      }
   }
   // May alter want, so the surface and the switch below use the values it leaves there and not
   // the caller's.
   if (!UiCall(backend->closestMode, &want)) {
      return false;
   }
   if (!UiCall(backend->createSurface, want.width, want.height)) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.ui.noSurface)The full-screen display of %u x %u "
                  "could not be made.\n", want.width, want.height);
      return false;
   }
   UiTell(backend->moveToSurface);
   return UiCall(backend->switchMode, static_cast<const UiModeRecord *>(&want));
}

void
UiGlue_ReapplyFullScreen(void)
{
   if (!UiCall(backend->onUiThread)) {
      UiAddRealTime(UiGlue_HandleRequest, reinterpret_cast<void *>(uintptr_t{UI_REQ_REAPPLY}), 2,
                    0);
      return;
   }
   // If the mode can't be set again, the machine goes back to its window and doesn't stay in full
   // screen with a mode that isn't in effect.
   if (ui.displayState == UI_STATE_FULL_SCREEN && !Ui_SwitchMode(&ui.mode)) {
      UiGlue_LeaveFullScreen(false);
   }
}

uint32_t
Ui_GetGuiOptions(void)
{
   // Bit 0 is grab on click, bit 1 grab on motion, bit 6 full screen. With both settings at their
   // defaults the result is 0xA01 in a window and 0xA41 in full screen.
   return 0xA00 | (Config_GetBool(true, "%s", UI_GRAB_ON_CLICK_SETTING) ? 1u : 0u) |
          (Config_GetBool(false, "%s", UI_GRAB_ON_MOTION_SETTING) ? 2u : 0u) |
          (ui.displayState == UI_STATE_FULL_SCREEN ? 0x40u : 0u);
}

int32_t
Ui_GetScreenSize(void)
{
   if (!ui.windowPresent) {
      return -1;
   }
   // Width in the upper half, height in the lower: 800 x 600 gives 0x03200258. Without a window
   // the answer is -1.
   return (int32_t)((ui.mode.width << 16) | (ui.mode.height & 0xFFFF));
}

void
Ui_GetHostMaximum(uint32_t *width, uint32_t *height)
{
   if (!ui.hostMaxValid) {
      UiModeRecord host;
      if (UiReadHostDisplay(&host)) {
         ui.hostMaxWidth = host.width;
         ui.hostMaxHeight = host.height;
      } else {
         if (!ui.windowPresent) {
            Msg_PostFmt(MSG_WARNING, "@&!*@*@(qor.ui.noHostDisplay)The size of the host's "
                        "display could not be read.\n");
         }
         ui.hostMaxWidth = UI_DEFAULT_MAX_WIDTH;
         ui.hostMaxHeight = UI_DEFAULT_MAX_HEIGHT;
      }
      // The fallback is remembered too, so the host is asked and the warning posted at most once
      // per start.
      ui.hostMaxValid = true;
   }
   *width = ui.hostMaxWidth;
   *height = ui.hostMaxHeight;
}

/* ---- Messages from other threads ---- */

namespace {

// One message on its way through the poll queue. It owns msg; UiPostQueuedMsg frees both.
struct UiQueuedMsg {
   bool hint;
   int severity;
   MsgList *msg;
};

void
UiPostQueuedMsg(void *data)
{
   UiQueuedMsg *queued = static_cast<UiQueuedMsg *>(data);
   char *text = Msg_FormatMessageText(queued->msg, nullptr);
   if (text != nullptr) {
      /* The identifier travels as the message's own; the text is already formatted. */
      std::string idFmt = std::string("@&!*@*@(") + queued->msg->id + ")%s";
      if (queued->hint) {
         Msg_Hint(0, MSG_HINT_OK, idFmt.c_str(), text);
      } else {
         Msg_PostFmt(queued->severity, idFmt.c_str(), text);
      }
      free(text);
   }
   // Freed even when no text could be formatted, since nothing else holds the message after the
   // callback has run.
   Msg_FreeList(queued->msg);
   delete queued;
}

void
UiQueueMsg(bool hint, int severity, const char *idFmt, va_list args)
{
   // The arguments are captured in the calling thread, because the va_list ends when the caller
   // returns and the callback runs later.
   MsgList *msg = Msg_VCreateMsgList(idFmt, args);
   if (msg == nullptr) {
      return;
   }
   UiAddRealTime(UiPostQueuedMsg, new UiQueuedMsg{hint, severity, msg}, 2, 0);
}

}  // namespace

void
Ui_PostMsgOnUiThread(int severity, const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   UiQueueMsg(false, severity, idFmt, args);
   va_end(args);
}

void
Ui_HintOnUiThread(const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   UiQueueMsg(true, 0, idFmt, args);
   va_end(args);
}

void
UiGlue_KeyEvent(uint32_t scanCode, uint32_t flags)
{
   if (ui.inputSuspended) {
      return;
   }
   // The emulated keyboard controller gets the key if the back end has no HID keyboard or the HID
   // keyboard didn't take it.
   if (backend->hidKeyboard == nullptr || !backend->hidKeyboard(scanCode, flags)) {
      KbdController_KeyInput(scanCode, flags);
   }
}

void
UiGlue_NoteInput(void)
{
   ui.lastInputUs = Hostinfo_TimerUs();
}

uint64_t
UiGlue_GetLastInputTime(void)
{
   return ui.lastInputUs;
}

namespace {

/* A caller's completion of an asynchronous display operation, freed after the call. */
struct UiAsyncDone {
   void (*done)(void *data, bool failed);
   void *data;
};

void
UiAsyncCompleted(void *data, bool ok)
{
   UiAsyncDone *wrapped = static_cast<UiAsyncDone *>(data);
   // The back end reports success while the caller's function expects failure, so the flag is
   // inverted.
   wrapped->done(wrapped->data, !ok);
   delete wrapped;
}

}  // namespace

// Wraps the caller's completion for the back end. After false, done has not been taken over and
// the caller still owns data.
bool
UiGlue_AsyncDisplayOp(int op, void (*done)(void *data, bool failed), void *data)
{
   if (backend->asyncDisplayOp == nullptr || done == nullptr) {
      return false;
   }
   UiAsyncDone *wrapped = new UiAsyncDone{done, data};
   if (!backend->asyncDisplayOp(op, UiAsyncCompleted, wrapped)) {
      // The back end must not call the completion once it has returned false, as the wrapper is
      // gone by then.
      delete wrapped;
      return false;
   }
   return true;
}
