/*
 * impersonate.h --
 *
 *    The impersonation layer of the host services. Callers use it wherever
 *    work could be done for a user other than the one the program runs
 *    as: commands dispatched with the impersonation flag, the asynchronous
 *    command workers, run-as impersonation for a virtual machine and the
 *    offline configuration and launch paths.
 *
 *    The host services always act as the user who runs the program: every
 *    operation answers TRUE at once without reading its arguments and
 *    without touching the thread, its token, the user's profile or the
 *    user's network drives. Callers keep their own duties (they still
 *    close the tokens and free the names they obtained). The layer keeps
 *    no state but a test's observer and may be called from any thread, in
 *    any nesting.
 */
#pragma once

struct PlatToken;

/* Would act as userName with its logon token; TRUE. */
bool Impersonate_Do(const char *userName, PlatToken *token);
/*
 * For tests: fn (NULL: none) is called with the user name of every
 * Impersonate_Do from now on, on the calling thread.
 */
typedef void (*ImpersonateObserverFn)(const char *userName);
void Impersonate_SetObserver(ImpersonateObserverFn fn);
/* Would return to the process's identity; TRUE, also without a preceding Impersonate_Do. */
bool Impersonate_Undo(void);
/* Would act as the system account; TRUE. */
bool Impersonate_ForceRoot(void);
/* Would leave Impersonate_ForceRoot; TRUE. */
bool Impersonate_UnforceRoot(void);
/*
 * Would act as the run-as account stored for the virtual machine of
 * cfgPath, else as the fallback user; TRUE (the account store is not read).
 */
bool Impersonate_RunAsForVM(const char *cfgPath, const char *fallbackUser,
                            PlatToken *fallbackToken);
