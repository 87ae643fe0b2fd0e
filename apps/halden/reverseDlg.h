/*
 * reverseDlg.h --
 *
 *    The reverse execution status window: a modeless window that the
 *    add-in object shows while the replay debugger runs backwards, with
 *    a running animation, two lines that follow the debugger library's
 *    progress reports and a Stop Debugging button. The add-in object
 *    holds the one instance for its whole life, creates the window when
 *    a reverse execution starts (only when it does not exist yet) and
 *    destroys it when that execution ends; progress reaches UpdateStatus
 *    on the user-interface thread through the relay window's WM_APP+20.
 *
 *    States: no window -> (Create) window open, animation playing, line
 *    1 string 518, pass counter 0 -> (UpdateStatus) lines follow the
 *    reports -> (DestroyWindow, WM_DESTROY) no window, counter 0, pass
 *    flag clear.
 *
 *    User-interface thread only.
 */
#pragma once

#include <cstdint>

#include "platform/platComObj.h"
#include "platform/platWndLib.h"

enum : uint32_t {
   IDD_REVERSE = 515,
   IDR_REVERSE_CLIP = 1064,
   IDC_REVERSE_ANIMATION = 1060,
   IDC_REVERSE_LINE1 = 1061,
   IDC_REVERSE_LINE2 = 1062,
   IDC_REVERSE_STOP = 1063,
   IDS_REVERSE_PROGRESS = 516,
   IDS_REVERSE_FIRST_PASS = 517,
   IDS_REVERSE_WAIT = 518,
   IDS_REVERSE_IN_PASS = 519,
   IDS_REVERSE_PASS = 520,
   IDS_REVERSE_LATER_PASS = 521,
};

/* The template and the animation clip (AVI resource 1064) in the process's resources. */
void ReverseDlg_AddResources(void);

/* The add-in object's side of the window: what its Stop Debugging button calls. */
class CReverseDlgOwner {
public:
   /* Tells the environment's debugger to stop, without waiting for design mode. */
   virtual HRESULT StopDebugging() = 0;

protected:
   ~CReverseDlgOwner() = default;
};

class CReverseDlg : public PlatDialogImpl {
public:
   CReverseDlg() = default;
   ~CReverseDlg() override;

   /* The owner is not owned; NULL makes the button do nothing. */
   void SetOwner(CReverseDlgOwner *owner) { m_owner = owner; }
   /* Makes the modeless window (owned by parent) without showing it; 0 when it cannot be made. */
   PlatHwnd Create(PlatHwnd parent);
   bool IsOpen() const { return m_hWnd != 0 && PlatWnd_IsWindow(m_hWnd); }
   /* Destroys the window when it exists. */
   void DestroyWindow();
   /* Shows a progress report (second -1: a reverse pass starts); nothing while no window exists. */
   void UpdateStatus(int32_t first, int32_t second);

   /* For tests. */
   int32_t PassCounter() const { return m_passCounter; }
   bool PassStarted() const { return m_passStarted; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   PlatHwnd m_animation = 0;
   PlatHwnd m_line1 = 0;
   PlatHwnd m_line2 = 0;
   bool m_passStarted = false;
   int32_t m_passCounter = 0;
   CReverseDlgOwner *m_owner = nullptr;
};
