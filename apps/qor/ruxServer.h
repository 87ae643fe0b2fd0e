/*
 * ruxServer.h --
 *
 *    What the VM process core tells the automation command server. Until
 *    the server is built it logs what it would report.
 */
#pragma once

/* Reports a state or error code (after a restart: event 9) to a waiting client. */
void RuxServer_ReportStateChange(int kind, int state, int error, void *data);

/*
 * Posts a checkpoint event to the clients: 0 operation ended, 2 deferred
 * save completed, 3 deferred save failed, 4 deferred work abandoned, 5
 * snapshot state changed. Logged until the server is built.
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
