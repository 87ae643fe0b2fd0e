/*
 * ruxServer.h --
 *
 *    What the VM process core tells the automation command server
 *    (qor/rux/ holds the server).
 */
#pragma once

/*
 * A state slot changed (slot, code), or an operation on it failed
 * (succeeded false; for a failed suspend, code 1874, the reason: 1 disk
 * full, 2 file access, 3 large files needed). Pending requests that the
 * change answers are answered.
 */
void RuxServer_ReportStateChange(int slot, int code, bool succeeded, int reason);

/*
 * Posts a checkpoint event to the clients: 0 operation ended, 2 deferred
 * save completed, 3 deferred save failed, 4 deferred work abandoned, 5
 * snapshot state changed (1, progress, is ignored here). Events 0, 4 and 5
 * send every client the snapshot event; the end of a deferred save (2, 3)
 * answers the take that waits for it. From any thread: handled at once
 * when the machine lock is free, else on the main loop; dropped without a
 * machine or once it is powered off.
 */
void RuxServer_NotifySnapshot(int event);

/*
 * The guest message module is going: the server forgets the host-to-guest
 * commands its pending requests queued (their completions no longer run).
 */
void RuxServer_ForgetGuestCommands(void);

/*
 * A power operation was carried out inside the guest (true) or the guest
 * tools went away (false): the server answers its pending soft resets.
 * Logged until the server is built; the calls are counted for tests.
 */
void RuxServer_CompletePowerOp(bool success);
int RuxServer_GetCompletePowerOpCount(bool success);
