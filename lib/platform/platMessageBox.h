/*
 * platMessageBox.h --
 *
 *    MessageBoxW on a host without an interactive desktop. The box's
 *    caption and text go to the standard error stream, as the message
 *    layer's own boxes do, and the box is answered at once by its default
 *    button, as pressing Enter would answer it: nobody is there to click.
 *    A program that must not go on unattended asks before it shows a box.
 *
 *    A test may install a responder: every box is then handed to it (on
 *    the thread that shows the box) instead, and its answer is returned.
 *
 *    A thread may install a window-activation hook (SetWindowsHookExW
 *    with WH_CBT). A box shown on that thread is then a window of the
 *    window model with a "BUTTON" child per button of its set (ids the
 *    answers, the system's texts); the hook is called with
 *    HCBT_ACTIVATE and the box's window before the box is answered, and
 *    may change the buttons' texts, which the responder can read through
 *    PlatMessageBox_ActiveBox.
 */
#pragma once

#include <cstdint>

/* The button sets, default-button choices and answers of MessageBoxW. */
enum : uint32_t {
   PLAT_MB_OK = 0x0,
   PLAT_MB_OKCANCEL = 0x1,
   PLAT_MB_ABORTRETRYIGNORE = 0x2,
   PLAT_MB_YESNOCANCEL = 0x3,
   PLAT_MB_YESNO = 0x4,
   PLAT_MB_RETRYCANCEL = 0x5,
   PLAT_MB_CANCELTRYCONTINUE = 0x6,
   PLAT_MB_TYPEMASK = 0xF,
   PLAT_MB_DEFBUTTON2 = 0x100,
   PLAT_MB_DEFBUTTON3 = 0x200,
   PLAT_MB_DEFBUTTON4 = 0x300,
   PLAT_MB_DEFMASK = 0xF00,
   PLAT_MB_ICONERROR = 0x10,
   PLAT_MB_ICONQUESTION = 0x20,
   PLAT_MB_ICONWARNING = 0x30,
   PLAT_MB_ICONINFORMATION = 0x40,
   PLAT_MB_TASKMODAL = 0x2000,
};

enum : int {
   PLAT_IDOK = 1,
   PLAT_IDCANCEL = 2,
   PLAT_IDABORT = 3,
   PLAT_IDRETRY = 4,
   PLAT_IDIGNORE = 5,
   PLAT_IDYES = 6,
   PLAT_IDNO = 7,
   PLAT_IDTRYAGAIN = 10,
   PLAT_IDCONTINUE = 11,
};

/*
 * Shows the box (window is the owner, unused here) and returns the id of
 * its default button: the first unless a default-button bit names another
 * one the set has. 0 with 87 (ERROR_INVALID_PARAMETER) for a button set
 * that does not exist.
 */
int PlatMessageBox_Show(void *window, const char *text, const char *caption, uint32_t type);

/*
 * A test's stand-in for the user: called with the box's owner, text,
 * caption and style on the showing thread; its result is the box's answer.
 */
typedef int (*PlatMessageBoxResponder)(void *context, void *window, const char *text,
                                       const char *caption, uint32_t type);

/*
 * Installs responder (NULL: boxes answer by their default button again).
 * Boxes shown while it is installed are not written to standard error.
 */
void PlatMessageBox_SetResponder(PlatMessageBoxResponder responder, void *context);

/* The calling thread's box being answered (a window of the model), 0 when none. */
uintptr_t PlatMessageBox_ActiveBox(void);

/* The hooks of a thread: only the CBT hook's activation notice exists. */
enum { PLAT_WH_CBT = 5, PLAT_HCBT_ACTIVATE = 5 };
typedef intptr_t (*PlatHookProc)(int code, uintptr_t wParam, intptr_t lParam);
typedef struct PlatHookRecord *PlatHook;
/*
 * SetWindowsHookExW for the calling thread (threadId 0 or the calling
 * thread's id, module unused); NULL with 87 for another hook or thread.
 */
PlatHook PlatHook_Set(int idHook, PlatHookProc proc, void *module, uint32_t threadId);
/* UnhookWindowsHookEx; false with 1404 for a hook that is not installed. */
bool PlatHook_Unhook(PlatHook hook);
/* CallNextHookEx: the next hook of the chain, 0 after the last. */
intptr_t PlatHook_CallNext(PlatHook hook, int code, uintptr_t wParam, intptr_t lParam);
