/*
 * hostUi.cpp --
 *
 *    The host-window state and the glue's back-end operations of the input
 *    side (see hostUi.h).
 */
#include "qor/input/hostUi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "config/preference.h"
#include "log/log.h"
#include "lib/mks/pixelConvert.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "platform/platSemaphore.h"
#include "platform/platThread.h"
#include "qor/input/displayLink.h"
#include "qor/input/inputSettings.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "qor/input/hostClip.h"
#include "qor/input/hostKey.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/mksVmdb.h"
#include "qor/input/pointerSync.h"
#include "qor/input/mksInput.h"
#include "qor/ui/uiGlue.h"

namespace {

enum { SLOT_FULL_SCREEN = 0, SLOT_OTHER = 1, SLOT_NO_PARENT = 2, SLOT_COUNT = 3 };
enum : uintptr_t { POPUP_TIMER = 1 };
enum : uint32_t { POPUP_TIMER_MS = 200, WM_DISPLAYCHANGE_MSG = 126 };

// The single instance, hui, carries what the functions below share. HostUI_Init and HostUI_Exit
// replace it whole, so a new field needs a default that means "nothing held". The handshake, the
// custom cursor, the windows and the adopted desktop are released by HostUI_Exit; the owner window
// is only recorded and the arrow is only loaded, so neither is destroyed.
struct HostUIState {
   bool up = false;
   void *owner = nullptr;
   // The last event InputGate was given. HostUI_CheckFocus and MksWindow_NoActiveClient compare it
   // with UI_GATE_ENABLE, so that the gate is shut once and not again on each later call.
   int gate = 0;
   // Why the last display operation failed: 0 nothing, 1 the handshake timed out, 2 the mode was
   // bad, 3 any other mode failure. It indexes the message table in HostUI_ReportState, so the two
   // must change together.
   int state = 0;
   // -1 when neither the preference nor the configuration sets it, else 0 or 1.
   int cursorOption = -1;
   uint32_t mainThread = 0;
   PlatHandle handshake = 0;
   std::unique_ptr<HostCursor> cursor;   // the custom cursor's image, as tests read it
   uintptr_t custom = 0;                 // the custom cursor (made), 0 none
   uintptr_t arrow = 0;
   // True while this code has the custom cursor on screen. The arrow is put back only then, so a
   // cursor set by somebody else is not overwritten.
   bool customShown = false;
   // At most one cursor update waits in the poll loop; this is set when it is queued and cleared
   // when it runs.
   bool cursorQueued = false;
   PlatHwnd popup = 0;
   PlatHwnd popupChild = 0;
   bool popupTimer = false;
   PlatHwnd vmWindow = 0;
   // One VM window per slot, kept when hidden; vmWindow is the one in use and is always taken from
   // here.
   PlatHwnd windows[SLOT_COUNT] = {};
   bool pumping = false;
   bool pumpRegistered = false;          // HostUI_PumpInput runs from the main thread's poll loop
   // How many VMWindowProc calls are in progress, one inside the other.
   int procDepth = 0;
   PlatDesktop desktop = 0;              // adopted through HostUI_SetDesktop
};
HostUIState hui;
// Kept outside hui, so a wait function installed for the handshake survives the reset in
// HostUI_Init.
uint32_t (*handshakeWait)(PlatHandle, uint32_t) = PlatWait_One;
// A window class stays registered for the process, not for one Init/Exit round, so these two flags
// are not part of hui either.
bool vmClassDone = false;
bool popupClassesDone = false;

// The main thread is whichever thread called HostUI_Init.
bool
OnMainThread(void)
{
   return PlatThread_GetCurrentId() == hui.mainThread;
}

PlatHwnd
OwnerHwnd(void)
{
   return reinterpret_cast<PlatHwnd>(hui.owner);
}

// Builds a 32 x 32 image with colour 0 and mask 1 in each of its 1024 pixels. The pitch counts
// pixels here, not bytes.
std::unique_ptr<HostCursor>
InvisibleCursor(void)
{
   auto c = std::make_unique<HostCursor>();
   c->width = c->height = 32;
   c->depth = 32;
   c->pitch = 32;
   c->colour.assign(32 * 32, 0);
   c->mask.assign(32 * 32, 1);
   return c;
}

/* c * 255 / alpha, at most 255: a pixel that is not premultiplied must not spill. */
uint32_t
Unpremultiply(uint32_t pixel)
{
   uint32_t alpha = pixel >> 24;
   // Alpha 0 would divide by zero, so such a pixel goes back unchanged.
   if (alpha == 0) {
      return pixel;
   }
   uint32_t out = pixel & 0xFF000000u;
   for (int shift = 0; shift <= 16; shift += 8) {
      uint32_t c = (pixel >> shift) & 0xFF;
      // For 0x80402010 alpha is 128: 0x40 gives 64 * 255 / 128 = 127, 0x20 gives 63 and 0x10 gives
      // 31, so the result is 0x807F3F1F. A colour of 200 with alpha 100 would give 510 and run
      // into the next channel without the limit.
      out |= std::min<uint32_t>(c * 255 / alpha, 255) << shift;
   }
   return out;
}

bool
GrabAllowed(void)
{
   return Mks_GetSuppress() <= 0;
}

bool
CaptureInput(void)
{
   return KeyBackEnd_Start();
}

bool
GrabPointer(void)
{
   return PointerBackEnd_Start();
}

/* Input let go: the back ends released, no key left down, the pointer's view forgotten. */
void
ReleaseCapture(void)
{
   KeyBackEnd_Release();
   PointerBackEnd_Release();
   HostKey_ReleaseAll();
   PointerSync_Reset();
}

// The event is recorded before the key back end hears of it; any event other than UI_GATE_ENABLE
// takes the focus away from that back end.
void
InputGate(int event)
{
   hui.gate = event;
   KeyBackEnd_SetFocus(event == UI_GATE_ENABLE);
}

void
MoveCursorOp(int x, int y)
{
   HostUI_MoveCursor(0, x, y);
}

bool
HostDisplayModeOp(UiModeRecord *mode)
{
   PlatDisplayMode m = {};
   // The caller's record is touched only after the query has worked; it is then cleared first, so
   // Ui_CompleteModeRecord finds no stale fields.
   if (!HostUI_QueryDisplayMode(&m)) {
      return false;
   }
   *mode = UiModeRecord{};
   mode->width = m.dmPelsWidth;
   mode->height = m.dmPelsHeight;
   mode->bpp = m.dmBitsPerPel;
   return Ui_CompleteModeRecord(mode, UI_MODE_BPP_GIVEN);
}

bool
StartWindowPartsOp(void *window)
{
   return HostUI_ShowVMWindow(reinterpret_cast<PlatHwnd>(window)) != 0;
}

/* The window part stops: the VM window hidden, kept in its slot for the next window. */
void
StopWindowPartsOp(void)
{
   HostUI_HideWindow(hui.vmWindow);
   // With vmWindow 0 the cursor, focus and repaint functions return early, so none of them acts on
   // the hidden window. The handle itself remains in hui.windows.
   hui.vmWindow = 0;
   Mks_RemoveView0();
}

/*
 * Full screen: under the handshake with the user interface the host
 * display takes the mode and the popup covers the screen with the mode's
 * area centred in it. A failure (the handshake timed out, the display
 * refused the mode) is reported and leaves the display as it was.
 */
bool
SwitchModeOp(const UiModeRecord *mode)
{
   // Without the handshake nothing was taken, so this path must not call HostUI_Signal.
   // HostUI_WaitHandshake has already set the state that is reported here.
   if (!HostUI_WaitHandshake()) {
      (void)HostUI_ReportState();
      return false;
   }
   PlatDisplayMode m = {};
   m.dmSize = 220;
   m.dmPelsWidth = mode->width;
   m.dmPelsHeight = mode->height;
   m.dmBitsPerPel = mode->bpp;
   bool ok = HostUI_SetDisplayMode(&m);
   PlatDisplayMode screen = {};
   // The size is read back after the switch, because the popup has to cover the screen as it is
   // now, which need not equal the mode asked for.
   if (ok && HostUI_QueryDisplayMode(&screen)) {
      PlatHwnd child = HostUI_CreatePopup(0, 0);
      HostUI_LayoutPopup(child, (int32_t)mode->width, (int32_t)mode->height,
                         (int32_t)screen.dmPelsWidth, (int32_t)screen.dmPelsHeight);
   } else if (!ok) {
      (void)HostUI_ReportState();
   }
   // Reached on success and on failure alike: the semaphore holds a single count, and a path that
   // kept it would make the next HostUI_WaitHandshake time out.
   HostUI_Signal();
   return ok;
}

/* Back to the window: the popup hidden, the display's own mode back. */
void
RestoreWindowOp(void)
{
   // Passing the child is enough, as HostUI_HidePopup also hides its parent and stops the timer.
   HostUI_HidePopup(hui.popupChild);
   if (!HostUI_SetDisplayMode(nullptr)) {
      (void)HostUI_ReportState();
   }
}

/* The main thread's poll loop pumps the windows of the thread that made them. */
void
PumpJob(void *)
{
   HostUI_PumpInput();
}

/* ---- the window procedures ---- */

/* A host rectangle in guest coordinates: divided by the host display scale, rounded outwards. */
void
ToGuest(const PlatRect &r, int32_t out[4])
{
   double sx = 1.0, sy = 1.0;
   Mks_GetScale(&sx, &sy);
   // A scale of zero or less counts as 1, which keeps the divisions below defined. With a scale of
   // 1.5, a left edge of 10 becomes 6 (from 6.67) and a right edge of 20 becomes 14 (from 13.33),
   // so no partly covered guest pixel is missed.
   sx = sx > 0 ? sx : 1.0;
   sy = sy > 0 ? sy : 1.0;
   out[0] = (int32_t)std::floor(r.left / sx);
   out[1] = (int32_t)std::floor(r.top / sy);
   out[2] = (int32_t)std::ceil(r.right / sx);
   out[3] = (int32_t)std::ceil(r.bottom / sy);
}

/* Whether the foreground window has the VM window as a child (or is it). */
bool
ForegroundHoldsVMWindow(void)
{
   PlatHwnd fg = PlatWnd_GetForeground();
   return hui.vmWindow != 0 && fg != 0 &&
          (fg == hui.vmWindow || PlatWnd_IsChild(fg, hui.vmWindow));
}

void
QueuedDisplayChange(void *)
{
   Mks_DisplayChanged();
}

// Messages take one of two paths. The outermost message dispatched by HostUI_PumpInput arrives
// with the global lock held and may call the Mks and DisplayLink functions directly. One sent from
// outside the pump, or while another is being handled, cannot count on that: it tries the lock
// without waiting, queues the work, or leaves it to the default procedure.
intptr_t
VMWindowProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   // Must be worked out before the Depth object below raises the count, or it would never be true.
   bool input = hui.pumping && hui.procDepth == 0;
   // The destructor lowers the count again on every return path of the switches below.
   struct Depth {
      Depth() { hui.procDepth++; }
      ~Depth() { hui.procDepth--; }
   } depth;
   if (input) {
      switch (message) {
      case WM_MOUSEMOVE:
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
         // Moves always pass, button presses only with input setting 5 on, and both only while the
         // foreground window holds the VM window.
         if ((message == WM_MOUSEMOVE || InputSettings_Get()->option[5]) &&
             ForegroundHoldsVMWindow()) {
            int32_t x = 0, y = 0;
            // The position is read from the host cursor and not from lParam, so it already has
            // view 0's offset taken off.
            if (HostUI_GetCursorInView(&x, &y)) {
               Mks_PointerEntry(message == WM_MOUSEMOVE, 0, x, y);
            }
         }
         return PlatWnd_DefProc(hwnd, message, wParam, lParam);
      case WM_PAINT: {
         PlatPaint paint;
         if (PlatWnd_BeginPaint(hwnd, &paint) != 0) {
            int32_t g[4];
            ToGuest(paint.rcPaint, g);
            DisplayLink_UpdateScreen(g[0], g[1], g[2], g[3]);
            PlatWnd_EndPaint(hwnd, &paint);
         }
         return 0;
      }
      case WM_SETCURSOR:
         if (ForegroundHoldsVMWindow()) {
            HostUI_UpdateCursor();
            // A nonzero answer ends the handling of WM_SETCURSOR; the default procedure would
            // otherwise choose a cursor itself and undo the one just set.
            return 1;
         }
         return PlatWnd_DefProc(hwnd, message, wParam, lParam);
      case WM_DISPLAYCHANGE_MSG:
         Mks_DisplayChanged();
         return 0;
      case WM_SIZE:
         // The windows in the other slots share this procedure, and their sizes must not redefine
         // view 0.
         if (hwnd == hui.vmWindow) {
            (void)Mks_DefineView0();
         }
         return PlatWnd_DefProc(hwnd, message, wParam, lParam);
      default:
         return PlatWnd_DefProc(hwnd, message, wParam, lParam);
      }
   }
   switch (message) {
   case WM_PAINT: {
      PlatPaint paint;
      // BeginPaint and EndPaint run even when the lock is busy and nothing is drawn, since they
      // clear the update region; without them WM_PAINT would keep coming back.
      if (PlatWnd_BeginPaint(hwnd, &paint) == 0) {
         return 0;
      }
      /* Outside the pump only a free lock paints: the holder may be waiting on this thread. */
      if (Main_TryGlobalLock()) {
         int32_t g[4];
         ToGuest(paint.rcPaint, g);
         DisplayLink_BackEndUpdate(g[0], g[1], g[2], g[3]);
         DisplayLink_BackEndFlush();
         Main_SetGlobalLock(false);
      }
      PlatWnd_EndPaint(hwnd, &paint);
      return 0;
   }
   case WM_DISPLAYCHANGE_MSG:
      // The lock may not be held here, so the change is handed to the main thread's poll loop
      // instead of being handled on the spot.
      if (!DisplayLink_RunOnMainThread(QueuedDisplayChange, nullptr, 0)) {
         Log_Message("HostUI: the display change cannot be queued.\n");
      }
      return 0;
   case WM_SIZE:
      /* View 0 follows the VM window's size; a busy lock leaves it to the next placement. */
      if (hwnd == hui.vmWindow && Main_TryGlobalLock()) {
         (void)Mks_DefineView0();
         Main_SetGlobalLock(false);
      }
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

// The timer asks every 200 ms whether a window name has been set. Once there is one, the window of
// that name, if found, is made topmost without being moved, resized or activated, and the timer
// ends whether or not it was found.
intptr_t
PopupProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_TIMER && wParam == POPUP_TIMER) {
      if (hwnd != hui.popup || !hui.popupTimer) {
         return 0;   // posted before the timer was stopped
      }
      const char *name = Mks_GetRaiseWindow();
      if (name != nullptr) {
         PlatHwnd target = PlatWnd_Find(nullptr, name);
         if (target != 0) {
            PlatWnd_SetPos(target, HWND_TOPMOST, 0, 0, 0, 0,
                           SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
         }
         (void)PlatWnd_KillTimer(hwnd, POPUP_TIMER);
         hui.popupTimer = false;
      }
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

// Call this straight after the failing call, before anything else can replace the thread's last
// error.
void
LogLastError(const char *what)
{
   Log_Message("HostUI: %s failed: error %u.\n", what, PlatError_GetLast());
}

void
DestroyWindow(PlatHwnd *hwnd)
{
   // A child window is destroyed along with its parent, so the handle may be stale by now; it is
   // set to 0 in either case.
   if (*hwnd != 0 && PlatWnd_IsWindow(*hwnd)) {
      (void)PlatWnd_Destroy(*hwnd);
   }
   *hwnd = 0;
}

void
QueuedCursorUpdate(void *)
{
   // Cleared before the update runs, so that a request arriving from then on queues a new one and
   // is not lost.
   hui.cursorQueued = false;
   HostUI_UpdateCursor();
}

/* Pointer synchronisation's host side: the foreign-window test, the warp and the drag publishers. */
const PointerSyncHooks kSyncHooks = {
   [](Point local, int32_t viewId) { return HostUI_PointOverForeignWindow(local.x, local.y, viewId); },
   [](int32_t viewId, Point local) { HostUI_MoveCursor(viewId, local.x, local.y); },
   [](Point local) { MksVmdb_PublishDragPoint(local.x, local.y); },
   [] { MksVmdb_PublishDragEnded(); },
};

/* The cursor option: the preference when set, else the configuration's value. */
int
ReadCursorOption(void)
{
   int32_t v = Preference_GetTriState(HOSTUI_PREF_CURSOR, -1);
   // The configuration is read only when the preference is unset and the setting was given
   // explicitly. A value of 1 gives 1 and any other gives 0; with neither source the option stays
   // -1.
   if (v < 0 && !Config_IsDefault("%s", HOSTUI_SETTING_CURSOR)) {
      v = Config_GetLong(0, "%s", HOSTUI_SETTING_CURSOR) == 1 ? 1 : 0;
   }
   return v < 0 ? -1 : (v == 1 ? 1 : 0);
}

UiBackendOps MakeOps(void)
{
   // Cleared first, so an operation not assigned below is a null pointer.
   UiBackendOps ops = {};
   ops.grabAllowed = GrabAllowed;
   ops.captureInput = CaptureInput;
   ops.grabPointer = GrabPointer;
   ops.releaseCapture = ReleaseCapture;
   ops.getHostClipboard = HostClip_GetText;
   ops.setHostClipboard = HostClip_SetText;
   ops.inputGate = InputGate;
   ops.applyPointerShape = HostUI_UpdateCursor;
   ops.updateHostCursor = HostUI_UpdateCursor;
   ops.checkFocus = HostUI_CheckFocus;
   ops.moveCursor = MoveCursorOp;
   ops.hostDisplayMode = HostDisplayModeOp;
   ops.startWindowParts = StartWindowPartsOp;
   ops.switchMode = SwitchModeOp;
   ops.restoreWindow = RestoreWindowOp;
   ops.stopWindowParts = StopWindowPartsOp;
   return ops;
}

const UiBackendOps kOps = MakeOps();

}  // namespace

// Fails when already up or when the semaphore cannot be made. The later steps do not undo it: a
// missing cursor image or poll loop leaves the module up without that part.
bool
HostUI_Init(void)
{
   if (hui.up) {
      return false;
   }
   hui = HostUIState{};
   // Set before the cursor is made, because HostUI_SetCursor compares the current thread with it.
   hui.mainThread = PlatThread_GetCurrentId();
   PlatSecurityDescriptor *security = nullptr;   // the default security of the process's user
   // Starts with its one count available, so the first HostUI_WaitHandshake can succeed at once.
   hui.handshake = PlatSemaphore_CreateNamed(security, 1, 1, HOSTUI_HANDSHAKE_NAME);
   if (hui.handshake == 0) {
      LogLastError("the handshake semaphore");
      hui = HostUIState{};
      return false;
   }
   hui.up = true;
   Mks_SetDisplayRefreshMs(400);
   hui.cursorOption = ReadCursorOption();
   hui.arrow = PlatSys_LoadCursor(IDC_ARROW);
   (void)HostUI_SetCursorImage(nullptr);
   PointerSync_SetHooks(&kSyncHooks);
   // Remembered so that HostUI_Exit removes the callback only if it was added. Without it, window
   // messages move only when HostUI_PumpInput is called directly.
   hui.pumpRegistered = Poll_IsInitialized() &&
                        Poll_AddCallback(QorPoll_MainThreadClasses(), POLL_FLAG_PERIODIC, PumpJob,
                                         nullptr, POLL_REALTIME, HOSTUI_PUMP_US, nullptr) == 0;
   HostUI_CheckQuirks();
   return true;
}

// A null message selects the invisible cursor. An alpha image becomes 32-bit colour with a zero
// mask; a masked one becomes two 16-bit planes. The stored image and the live cursor are replaced
// only after the new cursor exists, so a refused image or a failed creation leaves the old one in
// use.
bool
HostUI_SetCursorImage(const HostCursorMsg *msg)
{
   if (msg == nullptr) {
      auto c = InvisibleCursor();
      uintptr_t made = PlatCursor_Create(c.get());
      if (made == 0) {
         LogLastError("the invisible cursor");
         return false;
      }
      hui.cursor = std::move(c);
      HostUI_SetCursor(made);
      return true;
   }
   bool known = msg->type == HOSTUI_CURSOR_ALPHA || msg->type == HOSTUI_CURSOR_MASKED;
   // The order matters: the sizes are bounded before width * 4 is computed, so the product cannot
   // wrap. The stride must be exactly that many bytes, which lets the alpha loop below walk the
   // pixels with one index and no row gaps.
   if (!known || msg->width == 0 || msg->height == 0 || msg->width > HOSTUI_CURSOR_MAX ||
       msg->height > HOSTUI_CURSOR_MAX || msg->stride != msg->width * 4 || msg->pixels == nullptr ||
       (msg->type == HOSTUI_CURSOR_MASKED && msg->mask == nullptr)) {
      Log_Message("HostUI: the cursor image (type 0x%x, %u x %u, stride %u) is refused.\n",
                  msg->type, msg->width, msg->height, msg->stride);
      return false;
   }
   auto c = std::make_unique<HostCursor>();
   c->width = msg->width;
   c->height = msg->height;
   c->hotX = msg->hotX;
   c->hotY = msg->hotY;
   size_t n = (size_t)msg->width * msg->height;
   if (msg->type == HOSTUI_CURSOR_ALPHA) {
      c->depth = 32;
      c->pitch = msg->width;
      c->colour.resize(n);
      for (size_t i = 0; i < n; i++) {
         c->colour[i] = Unpremultiply(msg->pixels[i]);
      }
      c->mask.assign(n, 0);
   } else {
      c->depth = 16;
      // Rounded up to a multiple of 4 pixels: width 33 gives 36, width 32 stays 32. The elements
      // are 16 bits wide, so the conversions below get pitch * 2 bytes, 72 for the first case.
      c->pitch = (msg->width + 3) & ~3u;
      size_t padded = (size_t)c->pitch * msg->height;
      // Both planes are filled beforehand because the conversions cover only width x height; the
      // padding columns keep these values.
      c->mask16.assign(padded, 255);
      c->colour16.assign(padded, 0);
      Pixel_ConvertRect(c->mask16.data(), c->pitch * 2, 16, msg->mask, msg->stride, 32, false,
                        nullptr, 0, 0, 0, 0, msg->width, msg->height);
      Pixel_ConvertRect(c->colour16.data(), c->pitch * 2, 16, msg->pixels, msg->stride, 32, false,
                        nullptr, 0, 0, 0, 0, msg->width, msg->height);
   }
   uintptr_t made = PlatCursor_Create(c.get());
   if (made == 0) {
      LogLastError("the cursor");
      return false;
   }
   hui.cursor = std::move(c);
   HostUI_SetCursor(made);
   return true;
}

const HostCursor *
HostUI_GetCustomCursor(void)
{
   return hui.cursor.get();
}

void
HostUI_Exit(void)
{
   if (!hui.up) {
      return;
   }
   // The pump goes first, so that no window message is dispatched from the poll loop while the
   // windows are being taken down.
   if (hui.pumpRegistered && Poll_IsInitialized()) {
      (void)Poll_RemoveCallback(QorPoll_MainThreadClasses(), POLL_FLAG_PERIODIC, PumpJob, nullptr,
                                POLL_REALTIME);
   }
   // The timer belongs to the popup and has to be stopped while that window still exists.
   if (hui.popupTimer && hui.popup != 0) {
      (void)PlatWnd_KillTimer(hui.popup, POPUP_TIMER);
   }
   Mks_RemoveView0();
   DestroyWindow(&hui.popupChild);
   DestroyWindow(&hui.popup);
   for (PlatHwnd &w : hui.windows) {
      DestroyWindow(&w);
   }
   // An update still waiting is withdrawn, so it does not run against the reset state; the arrow
   // is set in its place.
   if (hui.cursorQueued && Poll_IsInitialized() &&
       Poll_RemoveCallback(QorPoll_MainThreadClasses(), 0, QueuedCursorUpdate, nullptr,
                           POLL_REALTIME)) {
      (void)PlatSys_SetCursor(hui.arrow);
   }
   // The arrow goes up before the custom cursor is destroyed, so the cursor on screen is never the
   // one being freed.
   if (hui.customShown) {
      (void)PlatSys_SetCursor(hui.arrow);
   }
   if (hui.custom != 0) {
      (void)PlatCursor_Destroy(hui.custom);
   }
   if (hui.desktop != 0) {
      (void)PlatDesktop_Close(hui.desktop);
   }
   if (hui.handshake != 0) {
      (void)PlatHandle_Close(hui.handshake);
   }
   PointerSync_SetHooks(nullptr);
   hui = HostUIState{};
}

bool
HostUI_IsUp(void)
{
   return hui.up;
}

void
HostUI_SetWindow(void *window)
{
   hui.owner = window;
   Log_Message("HostUI: the owner window is %p.\n", window);
}

void
HostUI_ViewChanged(int64_t value)
{
   if (!hui.up) {
      return;
   }
   // Only the low 32 bits carry the window handle: 0x100000042 gives 0x42. A handle of 0 clears
   // the owner window.
   PlatHwnd window = (PlatHwnd)(uint32_t)value;
   void *view = window != 0 ? reinterpret_cast<void *>(window) : nullptr;
   HostUI_SetWindow(view);
   UiGlue_SetWindow(view, false);
}

void *
HostUI_GetOwnerWindow(void)
{
   return hui.owner;
}

int
HostUI_LastGateEvent(void)
{
   return hui.gate;
}

const UiBackendOps *
HostUI_BackendOps(void)
{
   return &kOps;
}

// True means the caller now holds the semaphore's only count and must give it back with
// HostUI_Signal. An abandoned wait counts as answered. On a timeout state 1 is kept for
// HostUI_ReportState.
bool
HostUI_WaitHandshake(void)
{
   if (!hui.up) {
      return false;
   }
   uint32_t rc = handshakeWait(hui.handshake, HOSTUI_HANDSHAKE_MS);
   if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED_0) {
      return true;
   }
   Log_Message("HostUI: the user interface did not answer within %u ms.\n", HOSTUI_HANDSHAKE_MS);
   hui.state = 1;
   return false;
}

void
HostUI_SetHandshakeWait(uint32_t (*wait)(PlatHandle semaphore, uint32_t ms))
{
   handshakeWait = wait != nullptr ? wait : PlatWait_One;
}

void
HostUI_Signal(void)
{
   // The semaphore's maximum is 1, so a release without a matching wait fails and is logged.
   if (hui.up && !PlatSemaphore_Release(hui.handshake, 1, nullptr)) {
      LogLastError("the handshake's release");
   }
}

int
HostUI_GetState(void)
{
   return hui.state;
}

// Returns true when there was a failure to log. The state is left as it is, so a second call logs
// the same message again. A state outside 0 to 4 is a programming error and stops the process.
bool
HostUI_ReportState(void)
{
   static const char *const kMessages[4] = {
      nullptr,
      "HostUI: the user interface did not complete its handshake with the virtual machine.\n",
      "HostUI: the host display could not be switched to the mode the virtual machine needs.\n",
      "HostUI: the host display refused the mode change; the mode was restored.\n",
   };
   switch (hui.state) {
   case 0:
   case 4:
      return false;
   case 1:
   case 2:
   case 3:
      Log_Message("%s", kMessages[hui.state]);
      return true;
   default:
      Panic("HostUI: state %d is not known.\n", hui.state);
   }
}

int
HostUI_GetCursorOption(void)
{
   return hui.cursorOption;
}

/* ---- windows ---- */

PlatHwnd
HostUI_CreateVMWindow(PlatHwnd parent)
{
   if (!vmClassDone) {
      PlatWndClass wc = {HOSTUI_VM_CLASS, VMWindowProc, 0, 0};
      // A class that already exists is as good as one registered now.
      if (!PlatWnd_RegisterClassEx(&wc) && PlatError_GetLast() != ERROR_CLASS_ALREADY_EXISTS) {
         LogLastError("the VM window's class");
         return 0;
      }
      vmClassDone = true;
   }
   // The desktop, or a window of the no-parent class, is treated as no parent, which gives a popup
   // window instead of a child.
   if (parent == PlatWnd_GetDesktopWindow() ||
       (parent != 0 && PlatWnd_GetClassName(parent) == HOSTUI_NO_PARENT_CLASS)) {
      parent = 0;
   }
   // Made hidden and 64 x 64; HostUI_ShowVMWindow shows it later.
   PlatHwnd w = parent != 0
                   ? PlatWnd_CreateChild(HOSTUI_VM_CLASS, "", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 64,
                                         64, parent, 0, 0)
                   : PlatWnd_CreateEx(HOSTUI_VM_CLASS, "", WS_POPUP | WS_CLIPCHILDREN, 0, 0, 64,
                                      64, 0);
   if (w == 0) {
      LogLastError("the VM window");
   }
   return w;
}

PlatHwnd
HostUI_ShowVMWindow(PlatHwnd parent)
{
   if (!hui.up) {
      return 0;
   }
   int slot = Mks_GetUiKind() == MKS_UI_FULL_SCREEN ? SLOT_FULL_SCREEN : SLOT_OTHER;
   /* A slot whose window went with its parent is empty again. */
   for (PlatHwnd &w : hui.windows) {
      // Must come before the slot is tested below, or a dead handle would be taken for a usable
      // window.
      if (w != 0 && !PlatWnd_IsWindow(w)) {
         w = 0;
      }
   }
   if (hui.windows[slot] == 0) {
      // The parent matters only when the slot is empty; a window already there is shown again as
      // it is.
      hui.windows[slot] = HostUI_CreateVMWindow(parent);
   }
   if (hui.windows[SLOT_NO_PARENT] == 0) {
      hui.windows[SLOT_NO_PARENT] = HostUI_CreateVMWindow(0);
   }
   if (hui.windows[slot] == 0) {
      return 0;
   }
   (void)PlatWnd_Show(hui.windows[slot], SW_SHOW);
   // Until this is set, the window procedure ignores the window's WM_SIZE messages, so view 0 is
   // defined explicitly right afterwards.
   hui.vmWindow = hui.windows[slot];
   (void)Mks_DefineView0();
   return hui.vmWindow;
}

PlatHwnd
HostUI_GetVMWindow(void)
{
   return hui.vmWindow;
}

// Makes the popup and its child once and returns the child. Later calls reuse both, so x and y
// count only the first time, but every call hides the pair and starts the raise timer again.
// HostUI_LayoutPopup is what shows them.
PlatHwnd
HostUI_CreatePopup(int32_t x, int32_t y)
{
   if (!hui.up) {
      return 0;
   }
   if (!popupClassesDone) {
      PlatWndClass popup = {HOSTUI_POPUP_CLASS, PopupProc, 0, PlatGdi_GetStockBrush(BLACK_BRUSH)};
      PlatWndClass child = {HOSTUI_POPUP_CHILD_CLASS, PlatWnd_DefProc, 0, 0};
      for (const PlatWndClass *wc : {&popup, &child}) {
         if (!PlatWnd_RegisterClassEx(wc) && PlatError_GetLast() != ERROR_CLASS_ALREADY_EXISTS) {
            LogLastError("the popup's class");
            return 0;
         }
      }
      popupClassesDone = true;
   }
   if (hui.popup == 0) {
      hui.popup = PlatWnd_CreateEx(HOSTUI_POPUP_CLASS, "",
                                   WS_POPUP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, x, y, 0, 0, 0);
      if (hui.popup == 0) {
         LogLastError("the popup");
         return 0;
      }
      hui.popupChild = PlatWnd_CreateChild(HOSTUI_POPUP_CHILD_CLASS, "",
                                           WS_CHILD | WS_CLIPCHILDREN, 0, 0, 0, 0, hui.popup, 0, 0);
      if (hui.popupChild == 0) {
         LogLastError("the popup's child");
         // The pair exists whole or not at all: a popup without its child would make the next call
         // skip creation and return 0.
         DestroyWindow(&hui.popup);
         return 0;
      }
   }
   (void)PlatWnd_Show(hui.popupChild, SW_HIDE);
   (void)PlatWnd_Show(hui.popup, SW_HIDE);
   hui.popupTimer = PlatWnd_SetTimer(hui.popup, POPUP_TIMER, POPUP_TIMER_MS);
   // Not fatal: the popup still works, only the named window is not raised above it.
   if (!hui.popupTimer) {
      LogLastError("the popup's timer");
   }
   return hui.popupChild;
}

PlatHwnd
HostUI_GetPopup(void)
{
   return hui.popup;
}

void
HostUI_HidePopup(PlatHwnd window)
{
   if (window == 0) {
      return;
   }
   PlatHwnd parent = PlatWnd_GetParent(window);
   (void)PlatWnd_Show(window, SW_HIDE);
   if (parent != 0) {
      (void)PlatWnd_Show(parent, SW_HIDE);
      // The timer is stopped only for this module's own popup; the function accepts any window.
      if (parent == hui.popup && hui.popupTimer) {
         (void)PlatWnd_KillTimer(parent, POPUP_TIMER);
         hui.popupTimer = false;
      }
   }
}

void
HostUI_HideWindow(PlatHwnd window)
{
   if (window != 0) {
      (void)PlatWnd_Show(window, SW_HIDE);
   }
}

void
HostUI_LayoutPopup(PlatHwnd window, int32_t width, int32_t height, int32_t screenWidth,
                   int32_t screenHeight)
{
   if (window == 0) {
      return;
   }
   PlatHwnd parent = PlatWnd_GetParent(window);
   // Centres the area: 1024 x 768 on a 1920 x 1080 screen lands at 448, 156. An area wider than
   // the screen gets a negative x and is cut equally on both sides.
   int32_t x = (screenWidth - width) / 2;
   int32_t y = (screenHeight - height) / 2;
   MksVmdb_PublishHostPosition(x, y);
   (void)PlatWnd_SetPos(window, 0, x, y, width, height, SWP_NOZORDER | SWP_SHOWWINDOW);
   if (parent != 0) {
      (void)PlatWnd_SetPos(parent, HWND_TOPMOST, 0, 0, screenWidth, screenHeight, SWP_SHOWWINDOW);
      (void)PlatWnd_BringToTop(parent);
   }
}

void
HostUI_PumpInput(void)
{
   // Held over the whole loop, since VMWindowProc relies on it for messages dispatched from here.
   Main_SetGlobalLock(true);
   /* A pump nested in a message's handling (a poll loop run inside it) leaves the flag as found. */
   bool outer = hui.pumping;
   hui.pumping = true;
   PlatMsg msg;
   // Takes every message waiting for the calling thread and returns as soon as the queue is empty;
   // it never blocks for a new one.
   while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
      (void)PlatWnd_Dispatch(&msg);
   }
   hui.pumping = outer;
   Main_SetGlobalLock(false);
}

/* ---- focus ---- */

void
HostUI_CheckFocus(void)
{
   if (!hui.up || hui.vmWindow == 0 || Mks_GetUiKind() == MKS_UI_NONE) {
      return;
   }
   if (OnMainThread()) {
      DisplayLink_BackEndFlush();
   }
   PlatHwnd fg = PlatWnd_GetForeground();
   uint32_t fgProcess = 0;
   bool ours = false;
   if (PlatWnd_IsWindow(hui.vmWindow) && fg != 0 &&
       PlatWnd_GetThreadProcessId(fg, &fgProcess) != 0) {
      uint32_t ownerProcess = 0;
      bool ownerKnown = OwnerHwnd() != 0 && PlatWnd_GetThreadProcessId(OwnerHwnd(), &ownerProcess) != 0;
      // The owner window may live in a separate user-interface process, so its process counts as
      // ours too; an unknown owner is never matched.
      ours = fgProcess == (uint32_t)getpid() || (ownerKnown && fgProcess == ownerProcess);
   }
   if (ours) {
      // Suppression only keeps the gate from being opened; it does not close one already open.
      if (Mks_GetSuppress() <= 0) {
         InputGate(UI_GATE_ENABLE);
      }
   } else if (hui.gate == UI_GATE_ENABLE) {
      // The grab is ended while the gate is still open, then the pointer is resynchronised, and
      // the gate shuts last.
      if (UiGlue_IsGrabbed()) {
         Mks_SetInputGrab(0, 0);
         MksVmdb_PublishGrabReason(2);   // released because the focus went
      }
      Mks_ResyncPointer(false);
      InputGate(UI_GATE_DISABLE);
   }
}

void
MksWindow_NoActiveClient(void)
{
   if (!hui.up) {
      return;
   }
   Log_Message("HostUI: no user interface shows the machine; the input is let go.\n");
   if (UiGlue_IsGrabbed()) {
      Mks_SetInputGrab(0, 0);
      MksVmdb_PublishGrabReason(1);
   }
   if (hui.gate == UI_GATE_ENABLE) {
      InputGate(UI_GATE_DISABLE);
   }
}

bool
HostUI_RepaintRequest(void)
{
   if (!hui.up || hui.vmWindow == 0 || !PlatWnd_IsWindow(hui.vmWindow)) {
      return false;
   }
   // Only marks the window as needing paint; the drawing happens when VMWindowProc receives
   // WM_PAINT.
   return PlatWnd_InvalidateRect(hui.vmWindow, nullptr, false);
}

/* ---- the cursor ---- */

void
HostUI_UpdateCursor(void)
{
   if (!hui.up) {
      return;
   }
   if (!OnMainThread()) {
      // One queued update serves every request made before it runs, because it reads the grab
      // state at that time and not at the time of the request.
      if (!hui.cursorQueued) {
         hui.cursorQueued = true;
         /* The main thread polls its own classes (QorPoll_MainThreadClasses), whatever it is busy with. */
         if (Poll_AddCallback(QorPoll_MainThreadClasses(), 0, QueuedCursorUpdate, nullptr,
                              POLL_REALTIME, 0, Main_GetGlobalLock()) != 0) {
            Panic("HostUI: the cursor update cannot be queued.\n");
         }
      }
      return;
   }
   if (UiGlue_IsGrabbed() && hui.custom != 0) {
      (void)PlatSys_SetCursor(hui.custom);
      hui.customShown = true;
   } else if (hui.customShown) {
      (void)PlatSys_SetCursor(hui.arrow);
      hui.customShown = false;
   }
}

// Takes over the handle: it is destroyed when another replaces it or in HostUI_Exit. The new
// cursor is shown before the old one is destroyed, and setting the same handle again destroys
// nothing.
void
HostUI_SetCursor(uintptr_t cursor)
{
   uintptr_t old = hui.custom;
   hui.custom = cursor;
   // Off the main thread the handle is only stored; the next HostUI_UpdateCursor shows it.
   if (UiGlue_IsGrabbed() && OnMainThread()) {
      (void)PlatSys_SetCursor(cursor);
      hui.customShown = true;
   }
   if (old != 0 && old != cursor) {
      (void)PlatCursor_Destroy(old);
   }
}

uintptr_t
HostUI_GetArrowCursor(void)
{
   return hui.arrow;
}

/* ---- pointer positions ---- */

bool
HostUI_GetCursorInView(int32_t *x, int32_t *y)
{
   int32_t cx = 0, cy = 0;
   // Screen to client coordinates, then less view 0's origin: a client point of 110, 60 with the
   // origin at 10, 20 gives 100, 40. On failure x and y are not written.
   if (hui.vmWindow == 0 || !PlatInput_GetCursorPos(&cx, &cy) ||
       !PlatWnd_ScreenToClient(hui.vmWindow, &cx, &cy)) {
      return false;
   }
   int32_t placement[4];
   Mks_GetView0Placement(placement);
   int32_t ox = placement[0], oy = placement[1];
   *x = cx - ox;
   *y = cy - oy;
   return true;
}

void
HostUI_MoveCursor(int32_t viewId, int32_t x, int32_t y)
{
   if (viewId != 0 || hui.vmWindow == 0) {
      return;
   }
   int32_t placement[4];
   Mks_GetView0Placement(placement);
   int32_t ox = placement[0], oy = placement[1];
   // The reverse of HostUI_GetCursorInView: the view's origin is added first, then client becomes
   // screen. The two must stay in step, or a warp would land away from the position read back.
   int32_t sx = x + ox, sy = y + oy;
   if (PlatWnd_ClientToScreen(hui.vmWindow, &sx, &sy)) {
      (void)PlatInput_SetCursorPos(sx, sy);
   }
}

bool
HostUI_PointOverForeignWindow(int32_t x, int32_t y, int32_t viewId)
{
   if (viewId != 0 || hui.vmWindow == 0) {
      return false;
   }
   int32_t placement[4];
   Mks_GetView0Placement(placement);
   int32_t ox = placement[0], oy = placement[1];
   int32_t sx = x + ox, sy = y + oy;
   if (!PlatWnd_ClientToScreen(hui.vmWindow, &sx, &sy)) {
      return false;
   }
   PlatHwnd at = PlatWnd_FromPoint(sx, sy);
   uint32_t process = 0;
   // No window at the point, the VM window, any other window of this process, or an owner that
   // cannot be found all count as not foreign.
   return at != 0 && at != hui.vmWindow && PlatWnd_GetThreadProcessId(at, &process) != 0 &&
          process != (uint32_t)getpid();
}

/* ---- host queries ---- */

bool
HostUI_NotRemoteSession(void)
{
   return PlatSys_GetSystemMetrics(SM_REMOTESESSION) == 0;
}

void
HostUI_GetVirtualScreen(int32_t *width, int32_t *height, int32_t *monitors)
{
   if (width != nullptr) {
      *width = PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN);
   }
   if (height != nullptr) {
      *height = PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN);
   }
   if (monitors != nullptr) {
      *monitors = PlatSys_GetSystemMetrics(SM_CMONITORS);
   }
}

namespace {

/* The window layer's display-mode call: 2 success, 0 a bad mode (kind A), 1 any other failure. */
int
WindowLayerSetMode(const PlatDisplayMode *mode)
{
   int32_t rc = PlatDisplay_ChangeSettings(mode, 0);
   if (rc == (int32_t)DISP_CHANGE_SUCCESSFUL) {
      return 2;
   }
   return rc == (int32_t)DISP_CHANGE_BADMODE ? 0 : 1;
}

}  // namespace

bool
HostUI_SetDisplayMode(const PlatDisplayMode *mode)
{
   int rc = WindowLayerSetMode(mode);
   if (rc == 2) {
      return true;
   }
   // Result 0, a bad mode, becomes state 2 and result 1 becomes state 3, matching the messages of
   // HostUI_ReportState. The display's default mode is then asked for, and the result of that
   // attempt is not checked.
   hui.state = rc == 0 ? 2 : 3;
   Log_Message("HostUI: the host display mode change failed (%d); the mode is restored.\n", rc);
   (void)WindowLayerSetMode(nullptr);
   return false;
}

// Not a plain query: it puts the default mode back and tells whether the display accepted it.
// Unlike HostUI_SetDisplayMode with a null mode, it leaves the failure state alone.
bool
HostUI_DisplayModeChanged(void)
{
   return WindowLayerSetMode(nullptr) == 2;
}

bool
HostUI_QueryDisplayMode(PlatDisplayMode *mode)
{
   return PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, mode);
}

void
HostUI_FlushDisplayInfo(int32_t a, int32_t b, int32_t c)
{
   Mks_SetDisplayInfo(a, b, c);
}

void
HostUI_SetDesktop(uint64_t handle)
{
   // Taking the same handle again must stop here, since the code below would close it and then try
   // to use it.
   if (!hui.up || (PlatDesktop)handle == hui.desktop) {
      return;
   }
   std::string name;
   // A handle refused at this point is not closed and remains the caller's; the desktop adopted
   // earlier stays in place.
   if (handle != 0 && !PlatDesktop_GetName((PlatDesktop)handle, &name)) {
      Log_Message("HostUI: desktop %llu is not known here; it is not taken.\n",
                  (unsigned long long)handle);
      return;
   }
   if (hui.desktop != 0) {
      (void)PlatDesktop_Close(hui.desktop);
      hui.desktop = 0;
   }
   if (handle == 0) {
      return;
   }
   // From here the handle belongs to this module: it is closed if the switch fails, otherwise kept
   // until the next change or HostUI_Exit.
   if (!PlatDesktop_SetThreadDesktop((PlatDesktop)handle)) {
      Log_Message("HostUI: desktop %llu cannot be switched to: error %u.\n",
                  (unsigned long long)handle, PlatError_GetLast());
      (void)PlatDesktop_Close((PlatDesktop)handle);
      return;
   }
   hui.desktop = (PlatDesktop)handle;
   Log_Message("HostUI: the thread runs on desktop \"%s\" (%llu).\n", name.c_str(),
               (unsigned long long)handle);
}

PlatDesktop
HostUI_GetDesktop(void)
{
   return hui.desktop;
}

namespace {

/*
 * Display adapters whose cursor and mode handling the core works around:
 * the remote-session and mirror drivers that draw into another machine's
 * screen rather than a monitor.
 */
const HostQuirk kHostQuirks[] = {
   {"RDPDD Chained DD", true, -1, -1},
   {"Mirror Driver", true, -1, -1},
   {"", false, -1, -1},
};

bool
QuirkVersionMatches(int32_t wanted, int index)
{
   // A negative number matches any version; index 0 is compared with the entry's major number and
   // index 1 with its minor.
   return wanted < 0 || (uint32_t)wanted == Hostinfo_OSVersion(index);
}

}  // namespace

void
HostUI_CheckQuirks(const HostQuirk *table)
{
   if (table == nullptr) {
      table = kHostQuirks;
   }
   for (uint32_t i = 0; i < HOSTUI_QUIRK_DEVICES; i++) {
      char name[HOSTUI_QUIRK_NAME_SIZE];
      if (!PlatDisplay_EnumDevices(i, name, sizeof name)) {
         break;
      }
      // The table has no length, so it must end with an entry whose pattern is null or empty.
      for (const HostQuirk *q = table; q->pattern != nullptr && q->pattern[0] != '\0'; q++) {
         if (q->enabled && strstr(name, q->pattern) != nullptr &&
             QuirkVersionMatches(q->major, 0) && QuirkVersionMatches(q->minor, 1)) {
            Log_Message("HostUI: the display device \"%s\" needs the host quirk (\"%s\").\n",
                        name, q->pattern);
            // The first match settles it for all devices. The flag is only ever raised here; a
            // pass without a match leaves it unchanged.
            Mks_SetHostQuirk(true);
            return;
         }
      }
   }
}

void
HostUI_ExitThread(void)
{
   PlatThread_Exit(0);
}
