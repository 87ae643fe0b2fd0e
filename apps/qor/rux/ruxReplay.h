/*
 * ruxReplay.h --
 *
 *    The automation server's side of the machine's execution: the state
 *    the server publishes when the core reports one, the pauses it
 *    carries out for the core and for clients (one nesting pause count),
 *    the record/replay changes reported as events, and the replay state
 *    that clients read and set (the end behaviour, the debugger flag,
 *    the pending time markers).
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxPropList.h"

/* ---- execution state and pauses (ruxExecStateReq.cpp) ---- */

/* Publishes the execution state of a state report of kind; the publication's result. */
bool RuxServer_PublishExecState(int kind);

/* What the one-shot waiter of the next publication gets. */
struct RuxExecStateRecord {
   const char *state;
};
typedef void (*RuxExecStateWaiterFn)(const RuxExecStateRecord *record);
/* Sets (NULL: clears) the waiter called once, under the machine's state lock, after the next publication. */
void RuxServer_SetExecStateWaiter(RuxExecStateWaiterFn waiter);

/* The pause the core asks for (by the setting, or the replay end behaviour). */
void RuxServer_RequestPause(void);
/* The record/replay state changed: the events of each switch. */
void RuxServer_UpdateRecordReplay(bool recording, bool replaying, uint32_t reason);

/* The pause count (paused while above 0). */
uint32_t RuxServer_GetPauseCount(void);
/*
 * A client's pause (one level more) or unpause (every level ended; a
 * replay to resume is ended first); the pause event when the paused
 * state changed.
 */
void RuxServer_SetReplayBusy(bool pause);
int32_t RuxServer_GetReplayEndBehavior(void);
void RuxServer_SetReplayEndBehavior(int32_t value);
/* Back to the start-up state: no pauses, behaviour 0, not recording, no waiter. */
void RuxServer_ResetExecState(void);

/* ---- replay requests (ruxReplayReq.cpp) ---- */

/* Whether the replay debugger is attached. */
bool RuxServer_IsDebuggerAttached(void);
/* The number of pending time markers. */
int32_t RuxServer_CountMarkers(void);
/* Every marker dropped (its request freed unanswered), the debugger detached. */
void RuxServer_ResetReplayState(void);
