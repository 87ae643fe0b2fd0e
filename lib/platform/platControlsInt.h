/*
 * platControlsInt.h --
 *
 *    Between the window model (platWindow.cpp) and the system controls
 *    (platControls.cpp) and dialogs (platDialog.cpp): the system classes
 *    are registered once, before the first window is made.
 */
#pragma once

/* Registers "STATIC", "BUTTON", "EDIT", "LISTBOX", "SysListView32", the status bar and the dialog class, once per process. */
void PlatCtlRegisterSystemClasses(void);

/* Registers the dialog class (platDialog.cpp); called by the above. */
void PlatDlgRegisterClass(void);

/* Registers "SysTreeView32" and "COMBOBOX" (platTreeView.cpp); called by the above. */
void PlatTreeRegisterClasses(void);

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platGdi.h"
#include "platform/platWindow.h"

/*
 * The state records of one control class by window: made at WM_CREATE,
 * dropped at WM_NCDESTROY, touched only on the window's own thread; the
 * lock guards the table itself. A table lives to the end of the process.
 */
template <class State>
class PlatCtlTable {
public:
   State *Find(PlatHwnd hwnd)
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = states_.find(hwnd);
      return it != states_.end() ? it->second.get() : nullptr;
   }
   State *Make(PlatHwnd hwnd)
   {
      std::lock_guard<std::mutex> guard(lock_);
      auto &slot = states_[hwnd];
      slot = std::make_unique<State>();
      return slot.get();
   }
   void Drop(PlatHwnd hwnd)
   {
      std::lock_guard<std::mutex> guard(lock_);
      states_.erase(hwnd);
   }

private:
   std::mutex lock_;
   std::unordered_map<PlatHwnd, std::unique_ptr<State>> states_;
};

/* Sends the control's parent WM_COMMAND with the control's id and the notice code. */
void PlatCtlNotify(PlatHwnd hwnd, uint32_t code);

/*
 * Sends the control's parent WM_CTLCOLORSTATIC with the paint context
 * and the control; the brush it answered (0 without a parent).
 */
uintptr_t PlatCtlNotifyColor(PlatHwnd hwnd, PlatDc dc);

/* The list view's procedure ("SysListView32", platListView.cpp). */
intptr_t PlatListViewProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The status bar's procedure ("msctls_statusbar32", platStatusBar.cpp). */
intptr_t PlatStatusBarProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The animation control's procedure ("SysAnimate32", platAnimate.cpp). */
intptr_t PlatAnimateProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
