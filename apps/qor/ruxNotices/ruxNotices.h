/*
 * ruxNotices.h --
 *
 *    What the VM process core tells the automation command server
 *    (qor/rux/ holds the server): the core's folders below the server
 *    call these, and the server registers what handles them
 *    (RuxServer_SetNotices) as soon as it has anything they can reach: it
 *    is set up or starting, or has a client or a request. Until then a
 *    state change is logged with nobody to tell, a checkpoint event only
 *    logged. From any thread.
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

/* What the server does with the two notices above (past their log lines). */
struct RuxServerNotices {
   void (*stateChange)(int slot, int code, bool succeeded, int reason);
   void (*snapshotEvent)(int event);
};
/* Registers the server's notices (a table that stays valid); NULL: none. */
void RuxServer_SetNotices(const RuxServerNotices *notices);
