/*
 * ruxServerNotify.h --
 *
 *    Notifications of the automation server that reach it from other
 *    modules and threads (checkpoints, snapshots, progress) and are
 *    handled on the main thread: at once when the machine lock can be
 *    taken without waiting, otherwise from a one-shot poll callback.
 */
#pragma once

#include <cstdint>

/* Kinds: 0 and 4 snapshot tree changed, 1 progress, 2 take finished, 3 take failed, 5 changed. */
struct RuxServerNotification {
   int kind;
   int64_t key;     /* kind 1: the progress key */
   int64_t value;   /* kind 1: the progress value */
};

/*
 * Takes record (malloc()ed) over: handled now or later and freed, or, when
 * there is no machine or it is powered off, freed unhandled.
 */
void RuxServer_PostNotification(RuxServerNotification *record);
/* Handles record (the caller frees it); an unknown kind stops the process. */
void RuxServer_HandleNotification(const RuxServerNotification *record);

/*
 * The server's handling of the core's notices (qor/ruxNotices/ruxNotices.h), past
 * their log lines: RuxServer_InstallNotices registers them, idempotent;
 * the server calls it when it is set up or starting and when it gets a
 * client or a request, so nothing they could reach exists before.
 */
void RuxServer_InstallNotices(void);
void RuxServer_OnStateChange(int slot, int code, bool succeeded, int reason);
void RuxServer_OnSnapshotEvent(int event);

/*
 * The guest message module is going: the server forgets the host-to-guest
 * commands its pending requests queued (their completions no longer run).
 */
void RuxServer_ForgetGuestCommands(void);

/*
 * A power operation was carried out inside the guest (true) or the guest
 * tools went away (false): the call is logged and counted (for tests), and
 * a carried-out operation answers the server's pending soft resets while
 * the server is up.
 */
void RuxServer_CompletePowerOp(bool success);
int RuxServer_GetCompletePowerOpCount(bool success);
