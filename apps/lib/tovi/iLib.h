/*
 * iLib.h --
 *
 *    The control API of "tovi.dll" that the IDE add-in drives: open the
 *    library with the add-in's window, prepare a replay session, name the
 *    program the environment's debugger starts or attaches to, switch the
 *    interposition on and off, set the direction, take snapshots, list
 *    guest processes, connect to a remote proxy, cancel.
 *
 *    The library reports to the window given to ILib_PrepareToDebug with
 *    posted window messages (WM_APP+10, +11, +20, +21) and two sent ones
 *    (WM_APP+12 to the window of ILib_Open, WM_APP+19), all handled on the
 *    window's thread.
 *
 *    Ownership, one rule for both sides: the attach record of WM_APP+10
 *    (handed back to ILib_ExeVersionCheck, which frees it), the module-
 *    found record of signal 10 and the name copy of signal 9 are allocated
 *    with malloc (their strings too) and belong to the receiver, which
 *    frees them with free. The file name of signal 8 stays the library's
 *    until the answer (ILib_SetHostSearchPath) arrives; the path of
 *    WM_APP+12 is the library's for the duration of the send.
 */

#pragma once

#include <cstdint>

#include "platform/platDebugTypes.h"
#include "platform/platWindow.h"

#define ILIB_EXPORT extern "C" __attribute__((visibility("default")))

typedef int32_t ILibBool;

/* WM_APP+10: the process the core reports. */
struct ILibAttachRecord {
   DEBUG_EVENT *event;       /* copy of the CREATE_PROCESS event */
   char *programPath;
   char *programName;
};

/* Signal 10: a module found on the host. */
struct ILibModuleFound {
   char *moduleName;
   char *hostPath;
   ILibBool unverified;      /* the debug records could not be compared */
};

/* ILib_ExeVersionCheck's answer; its strings are the caller's (free). */
struct ILibExeVersionResult {
   char *programPath;
   char *hostPath;           /* NULL when not found */
   ILibBool unverified;
};

ILIB_EXPORT ILibBool ILib_Open(PlatHwnd window);
ILIB_EXPORT ILibBool ILib_Close(void);
ILIB_EXPORT ILibBool ILib_SetActive(ILibBool active);
ILIB_EXPORT ILibBool ILib_SetContinueDirection(ILibBool forward);
/* The answer to signal 8 (a copy is kept); non-NULL. */
ILIB_EXPORT const char *ILib_SetHostSearchPath(const char *directory);
/* The core has no run-to-relative-time operation: FALSE. */
ILIB_EXPORT ILibBool ILib_SetExecToRelTime(uint64_t time, ILibBool flag);
ILIB_EXPORT ILibBool ILib_Connect(const char *host, int32_t port, int32_t reserved,
                                  const char *passcode);
ILIB_EXPORT ILibBool ILib_Disconnect(void);
/* error: the automation API's 64-bit error as two 32-bit words, low first. */
ILIB_EXPORT ILibBool ILib_PrepareToDebug(uint32_t host, uint32_t vm, uint32_t snapshot,
                                         const char *configPath, const char *recordingName,
                                         const char *attachSnapshot, PlatHwnd window,
                                         const char *hostSearchPath, uint32_t *error);
ILIB_EXPORT ILibBool ILib_StartDebugging(const char *programPath, uint32_t processId);
ILIB_EXPORT ILibBool ILib_AttachToProcess(const char *programPath, uint32_t processId);
ILIB_EXPORT ILibBool ILib_CancelReplay(void);
/* A Win32 error: 0, 18 past the last process, 31 on any other failure. */
ILIB_EXPORT uint32_t ILib_GetProcInfo(ILibBool first, uint32_t *processId, char *name,
                                      uint32_t nameSize);
ILIB_EXPORT ILibBool ILib_SnapshotTake(const char *name, const char *description);
ILIB_EXPORT ILibBool ILib_IgnoreProcess(void);
ILIB_EXPORT ILibBool ILib_ExeVersionCheck(ILibAttachRecord *record, ILibExeVersionResult *result);
