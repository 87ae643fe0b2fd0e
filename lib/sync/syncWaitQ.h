/*
 * syncWaitQ.h --
 *
 *    A generation-numbered wait queue over manual-reset events: a waiter
 *    takes the event of the current generation and waits on it; a wake-up
 *    starts a new generation and signals the old one's event, waking
 *    everyone who waited on it.
 *
 *    An anonymous queue keeps the current generation's event in the record
 *    (one process). A named queue keeps no handle: the event of generation g
 *    is the named event "<name>.<g in lower-case hex>", so every process
 *    that maps the record and opens the same name waits on the same events.
 *    The record holds only plain integers and the name inline, so it may
 *    live in memory shared between processes.
 *
 *    Init and Destroy must not race with any other use; everything else may
 *    be called by any thread of any process that maps the record.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"
#include "sync/atomic.h"

/* Room for a queue's name, its terminating NUL included. */
#define SYNC_WAITQ_NAME_SIZE 256

/* What SyncWaitQAddWaiter returns when no event could be had. */
#define SYNC_WAITQ_NO_HANDLE ((PlatHandle)-1)

struct SyncWaitQ {
   uint8_t initialised;          /* 1 after a successful SyncWaitQ_Init */
   Atomic_uint32 waiters;        /* 1 when a waiter registered since the last wake-up */
   Atomic_uint64 generation;     /* wake-ups so far */
   char name[SYNC_WAITQ_NAME_SIZE]; /* "" for an anonymous queue */
   Atomic_uint64 currentEvent;   /* anonymous only: low 32 bits, the event handle */
};

/*
 * Prepares the queue, anonymous when name is NULL or "". False when the
 * event cannot be made or the name is too long (the last error says why).
 */
bool SyncWaitQ_Init(SyncWaitQ *queue, const char *name);

/* Forgets the queue (closes its event); nothing for an uninitialised one. */
void SyncWaitQ_Destroy(SyncWaitQ *queue);

/*
 * Registers the caller as a waiter and returns the event to wait on, or
 * SYNC_WAITQ_NO_HANDLE. When a wake-up came in meanwhile, the event is
 * already signalled, so the caller does not block and simply retries. The
 * caller gives the handle back through SyncWaitQ_RemoveWaiter.
 */
PlatHandle SyncWaitQAddWaiter(SyncWaitQ *queue);

/* Closes a waiter's handle; false for an uninitialised queue. */
bool SyncWaitQ_RemoveWaiter(SyncWaitQ *queue, PlatHandle handle);

/* Wakes every current waiter; true on success (also when there is none). */
bool SyncWaitQ_WakeUp(SyncWaitQ *queue);
