/*
 * ghostWin.h --
 *
 *    The relay window: the add-in's hidden window on the environment's
 *    user-interface thread, class "CGhostWin". The add-in's worker thread,
 *    the automation library's threads and the debugger control library's
 *    threads hand work to the user-interface thread only by posting (or
 *    sending, when they must wait for it) this window a WM_APP message;
 *    its message map runs the work here:
 *
 *      WM_APP+2, +3, +5, +6, +7, +8, +13, +24   the generic call: wParam a
 *          function taking one pointer, called with lParam; a null function
 *          does nothing. The window never frees the argument: the caller
 *          or the function owns it, and it stays valid until the call.
 *      WM_APP+10   the decision on a newly met instance (lParam its record)
 *      WM_APP+11   the library's signal wParam with its argument lParam
 *      WM_APP+12   the library's log file: wParam an 8-bit text in the ANSI
 *          code page, sent (the sender waits until it is stored)
 *      WM_APP+19   the debuggee's main thread exited (thread id, exit code)
 *      WM_APP+20   reverse-execution progress (two signed numbers)
 *
 *    The add-in calls take the add-in object from the window property
 *    "CConnect_Instance" at each message (a CGhostWinTarget pointer), so
 *    a message that arrives while no object is set does nothing. Every
 *    listed message answers 0; others (WM_APP+21 among them) get the
 *    default processing.
 *
 *    The window model carries no posted or sent message across processes
 *    except WM_COPYDATA, so a generic call's function can only come from
 *    a thread of this process.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platWndLib.h"

/* The window property that carries the add-in object. */
inline constexpr const char GHOSTWIN_INSTANCE_PROP[] = "CConnect_Instance";

/* A generic call's function. */
typedef void (*RelayCallback)(void *argument);

/* What the relay window calls on the add-in object, on the user-interface thread. */
class CGhostWinTarget {
public:
   /* WM_APP+10: a new instance of the watched process started (the library's record). */
   virtual void OnReplayProcessStarted(void *process) = 0;
   /* WM_APP+11: the library's signal (codes 0-11) with its argument. */
   virtual void DispatchLibrarySignal(uint32_t code, void *argument) = 0;
   /* WM_APP+12: the library's log file, for the about box. */
   virtual void SetLibraryLogPath(const std::u16string &path) = 0;
   /* WM_APP+19: the debuggee's main thread ended. */
   virtual void OnProcessExited(uint32_t threadId, uint32_t exitCode) = 0;
   /* WM_APP+20: a progress report of a reverse execution. */
   virtual void UpdateReverseStatus(int32_t first, int32_t second) = 0;

protected:
   ~CGhostWinTarget() = default;
};

class CGhostWin : public PlatWindowImpl {
public:
   enum : uint32_t {
      WM_RELAY_GUEST_LOGGED_IN = 0x8002,
      WM_RELAY_POWER_STATE = 0x8003,
      WM_RELAY_PROGRAM_ENDED = 0x8005,
      WM_RELAY_CANCEL_STEP = 0x8006,
      WM_RELAY_FILES_COPIED = 0x8007,
      WM_RELAY_RECORD_START = 0x8008,
      WM_LIB_PROCESS_STARTED = 0x800A,
      WM_LIB_SIGNAL = 0x800B,
      WM_LIB_LOG_PATH = 0x800C,
      WM_RELAY_RECORDING_STOPPED = 0x800D,
      WM_LIB_PROCESS_EXITED = 0x8013,
      WM_LIB_REVERSE_PROGRESS = 0x8014,
      WM_RELAY_PRE_COMMANDS_DONE = 0x8018,
   };

   /* Makes the hidden window on the calling thread; 0 when it cannot be made. */
   PlatHwnd Create();
   /* Sets (NULL: removes) the add-in object that the add-in calls reach. */
   void SetTarget(CGhostWinTarget *target);

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;
};

/* The text of an 8-bit text in the platform's ANSI code page (empty for NULL). */
std::u16string GhostWin_AnsiText(const char *text);
