/*
 * mainCall.h --
 *
 *    Hands one piece of work to the VM process's poll thread, to run
 *    under the process-wide global lock, while the asking thread (a
 *    virtual CPU, a worker) waits for it. One call at a time per record:
 *    the outer lock queues the other callers.
 *
 *    States of a record (MainCallState):
 *
 *       MAINCALL_UNSET --MainCall_Init--> MAINCALL_IDLE
 *       MAINCALL_IDLE --MainCall_Run: callback registered--> MAINCALL_QUEUED
 *       MAINCALL_QUEUED --MainCall_Execute on the poll thread--> MAINCALL_RUNNING
 *          --the function returns--> MAINCALL_DONE
 *       MAINCALL_QUEUED --MainCall_Run: the poll loop refused the callback-->
 *          MAINCALL_FAILED
 *       MAINCALL_DONE --the waiting MainCall_Run returns true--> MAINCALL_IDLE
 *          (MAINCALL_FAILED when MainCall_SetFailed came while it was done)
 *       any but MAINCALL_DONE --MainCall_SetFailed (the owner gives up)-->
 *          MAINCALL_FAILED, which stays: MainCall_Run answers false from
 *          then on and MainCall_Execute runs nothing
 *
 *    Locks: the outer lock (rank - 1) before the inner lock (rank). The
 *    caller registers the poll callback with the inner lock given up; the
 *    callback takes the inner lock itself, so it runs while the caller
 *    waits on the condition or before the caller waits, and wakes a
 *    waiting caller once it has let the lock go.
 */
#pragma once

#include <cstdint>

#include "sync/userlock.h"

enum MainCallState {
   MAINCALL_UNSET = 0,
   MAINCALL_IDLE = 1,
   MAINCALL_QUEUED = 2,
   MAINCALL_RUNNING = 3,
   MAINCALL_DONE = 4,
   MAINCALL_FAILED = 5,
};

typedef void (*MainCallFn)(void *data);

struct MainCall {
   MainCallFn function;
   void *data;
   UserCondVar done;
   UserRecMutex inner;
   UserMutex outer;
   int32_t requester;           // thread id of the waiting caller, -1 none
   int32_t state;               // under inner
   bool waiting;                // under inner: the caller sleeps on done
   bool failAfterDone;          // under inner: given up while done; 5 once the caller leaves
   bool initialized;            // set once by MainCall_Init, before any caller
};

void MainCall_Init(MainCall *call, uint32_t rank);
/* Frees the record's locks (no caller may be waiting); a record never set up is left alone. */
void MainCall_Destroy(MainCall *call);
/* Runs function (data) on the poll thread and waits; true when it ran. */
bool MainCall_Run(MainCall *call, MainCallFn function, void *data, int pollFlags);
/* The owner gives up: state 5, and a waiting call returns false (true if it already ran). */
void MainCall_SetFailed(MainCall *call);
/* The poll callback. */
void MainCall_Execute(void *clientData);
