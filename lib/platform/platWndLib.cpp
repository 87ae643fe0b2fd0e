/*
 * platWndLib.cpp --
 *
 *    The C++ window library (platform/platWndLib.h). A window is bound to
 *    its object by a window property; the object of a window being made
 *    is handed to its first message through a per-thread slot, so that it
 *    sees WM_CREATE. The default procedure of a superclass is its base
 *    class's, found once when the class is registered.
 */
#include "platform/platWndLib.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platControls.h"
#include "platform/platError.h"

namespace {

const char kObjectProp[] = "PlatWndLib.Object";
// A name of its own keeps this binding apart from kObjectProp, whose value is cast to a different
// type.
const char kContainedProp[] = "PlatWndLib.Contained";

// Set just before a creation call and emptied by the first message that finds a window without an
// object. Being per thread, it keeps two threads that create windows at once from taking each
// other's object.
thread_local PlatWindowImpl *tCreating = nullptr;
thread_local PlatDialogImpl *tCreatingDialog = nullptr;

// What Create learned about each class it registered. Entries are never removed; the lock covers
// both the map and the registration that goes with a new entry.
struct SuperClasses {
   std::mutex lock;
   std::unordered_map<std::string, PlatWndProc> baseProcs;   /* by class name; NULL: none */
};

SuperClasses &
Supers()
{
   static SuperClasses *s = new SuperClasses;   /* lives to the end of the process */
   return *s;
}

}  // namespace

// Procedure of the windows made or subclassed by PlatWindowImpl. It finds the object, offers it
// the message, and passes on to DefWindowProc what the object's map does not handle.
intptr_t
PlatWndLibThunk(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   auto *self = reinterpret_cast<PlatWindowImpl *>(PlatWnd_GetProp(hwnd, kObjectProp));
   if (self == nullptr && tCreating != nullptr) {
      self = tCreating;
      // Emptied before the message is processed, so that a window created from within this one's
      // WM_CREATE handler is not bound to the same object.
      tCreating = nullptr;
      self->m_hWnd = hwnd;
      PlatWnd_SetProp(hwnd, kObjectProp, reinterpret_cast<intptr_t>(self));
   }
   // Reached, for example, when the object was destroyed before its window and the class has no
   // base procedure to fall back to.
   if (self == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   intptr_t result = 0;
   if (!self->ProcessWindowMessage(hwnd, message, wParam, lParam, result, 0)) {
      result = self->DefWindowProc(message, wParam, lParam);
   }
   // Unbinding waits until the message has been processed, because DefWindowProc needs m_hWnd and
   // m_superProc. OnFinalMessage comes last: nothing after it touches self, so an override may end
   // the object's life.
   if (message == WM_NCDESTROY) {
      PlatWnd_RemoveProp(hwnd, kObjectProp);
      self->m_hWnd = 0;
      self->m_superProc = nullptr;
      self->OnFinalMessage(hwnd);
   }
   return result;
}

PlatWindowImpl::~PlatWindowImpl()
{
   if (m_hWnd != 0 && PlatWnd_IsWindow(m_hWnd)) {
      /* The window outlives its object: it falls back to its default procedure. */
      PlatWnd_RemoveProp(m_hWnd, kObjectProp);
      // With no base procedure the thunk stays in place; finding no property, it hands messages to
      // PlatWnd_DefProc.
      if (m_superProc != nullptr) {
         PlatWnd_SetProc(m_hWnd, m_superProc);
      }
   }
}

// Registers className on its first use and then creates the window. Later calls take the base
// procedure stored then, and their baseClass is not looked at. Returns 0 on failure.
PlatHwnd
PlatWindowImpl::Create(const char *className, const char *baseClass, PlatHwnd parent,
                       const PlatRect &rect, const char *text, uint32_t style, int32_t id)
{
   PlatWndProc base = nullptr;
   {
      SuperClasses &s = Supers();
      // Held from the lookup through the registration, so that two threads making the first window
      // of a class do not both try to register it.
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.baseProcs.find(className);
      if (it != s.baseProcs.end()) {
         base = it->second;
      } else {
         base = baseClass != nullptr ? PlatWnd_GetClassProc(baseClass) : nullptr;
         // A base that was named but is not registered is an error; no base at all is allowed and
         // leaves base null.
         if (baseClass != nullptr && base == nullptr) {
            return 0;
         }
         PlatWndClass cls = {className, PlatWndLibThunk, 0, 0};
         if (!PlatWnd_RegisterClassEx(&cls)) {
            return 0;
         }
         // Stored only once the registration has succeeded, so a failed attempt can be repeated.
         s.baseProcs[className] = base;
      }
   }
   // Both are set before the creation call, since the first messages arrive while it is still
   // running and may already reach DefWindowProc.
   m_superProc = base;
   tCreating = this;
   // The rectangle holds edges, the call wants a size: {10, 20, 110, 50} becomes 100 by 30 at (10,
   // 20).
   PlatHwnd hwnd = PlatWnd_CreateChild(className, text, style, rect.left, rect.top,
                                       rect.right - rect.left, rect.bottom - rect.top, parent,
                                       id, 0);
   // Still set when creation failed before any message reached the thunk. Left there, it would
   // bind this object to the next unbound window on this thread.
   if (tCreating == this) {
      tCreating = nullptr;
   }
   return hwnd;
}

// Takes over an existing window. An object holds one window at a time, and a window already bound
// to an object is refused.
bool
PlatWindowImpl::SubclassWindow(PlatHwnd hwnd)
{
   if (m_hWnd != 0 || !PlatWnd_IsWindow(hwnd) || PlatWnd_GetProp(hwnd, kObjectProp) != 0) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   // The procedure replaced here receives whatever the object leaves unhandled.
   m_superProc = PlatWnd_SetProc(hwnd, PlatWndLibThunk);
   if (m_superProc == nullptr) {
      return false;
   }
   m_hWnd = hwnd;
   PlatWnd_SetProp(hwnd, kObjectProp, reinterpret_cast<intptr_t>(this));
   return true;
}

PlatHwnd
PlatWindowImpl::UnsubclassWindow()
{
   // Kept aside because the member is cleared before the handle is returned; 0 means nothing was
   // attached.
   PlatHwnd hwnd = m_hWnd;
   if (hwnd != 0 && m_superProc != nullptr) {
      PlatWnd_SetProc(hwnd, m_superProc);
      PlatWnd_RemoveProp(hwnd, kObjectProp);
   }
   m_hWnd = 0;
   m_superProc = nullptr;
   return hwnd;
}

intptr_t
PlatWindowImpl::DefWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (m_superProc != nullptr) {
      return m_superProc(m_hWnd, message, wParam, lParam);
   }
   return PlatWnd_DefProc(m_hWnd, message, wParam, lParam);
}

// Does nothing unless overridden. The handle comes as a parameter because m_hWnd is already 0 by
// then.
void
PlatWindowImpl::OnFinalMessage(PlatHwnd)
{
}

/* ---- Contained windows ---------------------------------------------- */

intptr_t
PlatWndLibContainedThunk(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   auto *self = reinterpret_cast<PlatContainedWindow *>(PlatWnd_GetProp(hwnd, kContainedProp));
   if (self == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   intptr_t result = 0;
   // A contained window has no message map of its own: its owner handles the message, and m_mapId
   // tells the owner which part of its map applies.
   if (!self->m_owner->ProcessWindowMessage(hwnd, message, wParam, lParam, result,
                                            self->m_mapId)) {
      result = self->DefWindowProc(message, wParam, lParam);
   }
   if (message == WM_NCDESTROY) {
      PlatWnd_RemoveProp(hwnd, kContainedProp);
      self->m_hWnd = 0;
   }
   return result;
}

PlatHwnd
PlatContainedWindow::Create(const char *className, PlatHwnd parent, const PlatRect &rect,
                            const char *text, uint32_t style, int32_t id)
{
   // The window is created before it is subclassed, so its creation messages go to the class's own
   // procedure and the owner does not see them.
   PlatHwnd hwnd = PlatWnd_CreateChild(className, text, style, rect.left, rect.top,
                                       rect.right - rect.left, rect.bottom - rect.top, parent,
                                       id, 0);
   if (hwnd == 0 || !SubclassWindow(hwnd)) {
      return 0;
   }
   return hwnd;
}

bool
PlatContainedWindow::SubclassWindow(PlatHwnd hwnd)
{
   m_superProc = PlatWnd_SetProc(hwnd, PlatWndLibContainedThunk);
   if (m_superProc == nullptr) {
      return false;
   }
   m_hWnd = hwnd;
   PlatWnd_SetProp(hwnd, kContainedProp, reinterpret_cast<intptr_t>(this));
   return true;
}

intptr_t
PlatContainedWindow::DefWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   return m_superProc != nullptr ? m_superProc(m_hWnd, message, wParam, lParam)
                                 : PlatWnd_DefProc(m_hWnd, message, wParam, lParam);
}

/* ---- Dialogs -------------------------------------------------------- */

intptr_t
PlatWndLibDialogThunk(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   // Binds like the window thunk, but answers as a dialog procedure: 0 leaves the message to the
   // dialog's default handling.
   auto *self = reinterpret_cast<PlatDialogImpl *>(PlatWnd_GetProp(hwnd, kObjectProp));
   if (self == nullptr && tCreatingDialog != nullptr) {
      self = tCreatingDialog;
      tCreatingDialog = nullptr;
      self->m_hWnd = hwnd;
      PlatWnd_SetProp(hwnd, kObjectProp, reinterpret_cast<intptr_t>(self));
   }
   if (self == nullptr) {
      return 0;
   }
   intptr_t result = 0;
   bool handled = self->ProcessWindowMessage(hwnd, message, wParam, lParam, result, 0);
   if (message == WM_NCDESTROY) {
      PlatWnd_RemoveProp(hwnd, kObjectProp);
      self->m_hWnd = 0;
   }
   if (!handled) {
      return 0;
   }
   // For this message the return value itself is the answer (whether the default focus is to be
   // set), so it is not stored as a message result.
   if (message == WM_INITDIALOG) {
      return result;
   }
   // The return value only says that the message was handled; the actual result travels
   // separately.
   PlatDlg_SetMsgResult(hwnd, result);
   return 1;
}

intptr_t
PlatDialogImpl::DoModal(const PlatDlgTemplate *dialogTemplate, PlatHwnd owner, intptr_t initParam)
{
   tCreatingDialog = this;
   intptr_t result = PlatDlg_RunModal(dialogTemplate, owner, PlatWndLibDialogThunk, initParam);
   // The first message normally empties the slot, which also lets a dialog open another one; it is
   // still set only if no message arrived.
   if (tCreatingDialog == this) {
      tCreatingDialog = nullptr;
   }
   return result;
}

PlatHwnd
PlatDialogImpl::Create(const PlatDlgTemplate *dialogTemplate, PlatHwnd parent, intptr_t initParam)
{
   tCreatingDialog = this;
   PlatHwnd hwnd = PlatDlg_Create(dialogTemplate, parent, PlatWndLibDialogThunk, initParam);
   if (tCreatingDialog == this) {
      tCreatingDialog = nullptr;
   }
   return hwnd;
}

bool
PlatDialogImpl::EndDialog(intptr_t result)
{
   return PlatDlg_End(m_hWnd, result);
}

// Sends a control's notification back to the control itself, with OCM__BASE added to the message
// number, so that the control can handle it. Returns false and leaves result alone when there is
// no control to send it to.
bool
PlatWndLib_ReflectNotifications(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                intptr_t lParam, intptr_t &result)
{
   PlatHwnd child = 0;
   switch (message) {
   case WM_COMMAND:
      // Zero for menu and accelerator commands, which are therefore not reflected.
      child = static_cast<PlatHwnd>(lParam);
      break;
   case WM_NOTIFY:
      child = lParam != 0 ? reinterpret_cast<const PlatNmHdr *>(lParam)->hwndFrom : 0;
      break;
   case WM_DRAWITEM:
      // wParam is the control's id, and 0 stands for a menu, which has no window to reflect to.
      child = wParam != 0 ? reinterpret_cast<const PlatDrawItem *>(lParam)->hwndItem : 0;
      break;
   case WM_MEASUREITEM:
      // This structure carries no window handle, so the control is looked up by id among the
      // children of hwnd.
      child = wParam != 0 ? PlatWnd_GetDlgItem(
                               hwnd, static_cast<int32_t>(
                                        reinterpret_cast<const PlatMeasureItem *>(lParam)->CtlID))
                          : 0;
      break;
   case WM_DELETEITEM:
      child = wParam != 0 ? reinterpret_cast<const PlatDeleteItem *>(lParam)->hwndItem : 0;
      break;
   default:
      return false;
   }
   if (child == 0 || !PlatWnd_IsWindow(child)) {
      return false;
   }
   // Sent rather than posted: lParam may point to the notifier's structure, which need only last
   // for the call.
   result = PlatWnd_Send(child, OCM__BASE + message, wParam, lParam);
   return true;
}

/* ---- The bitmap button ---------------------------------------------- */

PlatBitmapButton::~PlatBitmapButton()
{
   // The list is destroyed with the button unless the style says that it is shared.
   if (m_imageList != 0 && (m_extendedStyle & BMPBTN_SHAREIMAGELISTS) == 0) {
      PlatImageList_Destroy(m_imageList);
   }
}

bool
PlatBitmapButton::SubclassWindow(PlatHwnd hwnd)
{
   if (!PlatWindowImpl::SubclassWindow(hwnd)) {
      return false;
   }
   // The button type is a value, not a set of flags, so the old one is masked out first. Owner
   // drawing makes the parent receive WM_DRAWITEM, which it must reflect for Draw to run.
   PlatWnd_SetStyle(hwnd, (PlatWnd_GetStyle(hwnd) & ~BS_TYPEMASK) | BS_OWNERDRAW);
   return true;
}

void
PlatBitmapButton::SetImages(int32_t normal, int32_t pushed, int32_t focus, int32_t disabled)
{
   m_images[kNormal] = normal;
   m_images[kPushed] = pushed;
   m_images[kFocusOrHover] = focus;
   m_images[kDisabled] = disabled;
}

// A negative image means none was given for that state. After SetImages(0, 1, -1, -1), pushed
// gives 1 while focus and disabled give 0.
int32_t
PlatBitmapButton::ImageOf(int state) const
{
   if (state < 0 || state >= kStates || m_images[state] < 0) {
      return m_images[kNormal];
   }
   return m_images[state];
}

void
PlatBitmapButton::Draw(const PlatDrawItem &item)
{
   bool pushed = (item.itemState & ODS_SELECTED) != 0;
   // The first match wins: disabled, then pushed, then focus. The frame and the offset below
   // follow pushed alone, whichever image is chosen.
   int state = (item.itemState & ODS_DISABLED) != 0 ? kDisabled
               : pushed                              ? kPushed
               : (item.itemState & ODS_FOCUS) != 0   ? kFocusOrHover
                                                     : kNormal;
   /* The raised edge, or the sunken one while pressed. */
   PlatGdi_DrawFrameControl(item.hDC, &item.rcItem, DFC_BUTTON,
                            DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
   int32_t width = 0, height = 0;
   if (m_imageList != 0 && PlatImageList_GetSize(m_imageList, &width, &height)) {
      // Centred in the item: with left 10, right 50 and a width of 16, x is 10 + (40 - 16) / 2 =
      // 22, or 23 while pushed. A larger image extends past both edges.
      int32_t x = item.rcItem.left + (item.rcItem.right - item.rcItem.left - width) / 2;
      int32_t y = item.rcItem.top + (item.rcItem.bottom - item.rcItem.top - height) / 2;
      if (pushed) {
         x++;
         y++;
      }
      PlatImageList_Draw(m_imageList, ImageOf(state), item.hDC, x, y);
   }
   if ((item.itemState & ODS_FOCUS) != 0) {
      PlatRect focus = {item.rcItem.left + 3, item.rcItem.top + 3, item.rcItem.right - 3,
                        item.rcItem.bottom - 3};
      PlatGdi_DrawFrameControl(item.hDC, &focus, 0, ODS_FOCUS);   /* the focus rectangle */
   }
}

bool
PlatBitmapButton::ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t, intptr_t lParam,
                                       intptr_t &result, uint32_t mapId)
{
   // Only the reflected draw request is handled here. For the rest, false makes the thunk call
   // DefWindowProc, and so the button's earlier procedure.
   if (mapId == 0 && message == OCM__BASE + WM_DRAWITEM && lParam != 0) {
      Draw(*reinterpret_cast<const PlatDrawItem *>(lParam));
      result = 1;
      return true;
   }
   return false;
}
