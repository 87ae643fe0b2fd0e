/*
 * ruxEvent.h --
 *
 *    Handle events: subscriptions of callbacks to event types on a
 *    handle (newest first), and posting, which delivers either queued,
 *    on the operation engine (an operation of opcode 21 per post, the
 *    handle's queue in posting order), or at once in the posting thread
 *    (host option 0x1, event type 4, or no engine yet). Once event 2 was posted on a
 *    handle nothing more is posted on it.
 */
#pragma once

#include "tamblor/ruxHandle.h"

struct RuxOp;

enum : int {
   /* Always delivered in the posting thread. */
   RUX_EVENTTYPE_IMMEDIATE = 4,
};

/* 0 always; nothing is subscribed without a callback or for an invalid handle. */
/* 0, or 3 for an invalid handle or no such subscription. */
/* Subscriptions of the type (0 for a closed handle or one being deleted). */
int RuxHandle_CountSubscribers(RuxHandleRecord *record, int eventType);
/*
 * 0, or RUX_E_FAIL when the delivery operation cannot be made. An event
 * delivered in the posting thread is fired there once that thread holds
 * no record lock (at once when it holds none).
 */
RuxError RuxHandle_PostEvent(RuxHandleRecord *record, int eventType, RuxHandle info);
/*
 * RuxHandle_PostEvent for a poster that reads the subscribers' answer in
 * info right after posting (a machine's question): an event delivered in
 * the posting thread is fired at once, inside the locks the poster holds.
 * Its subscribers must not lock another record.
 */
RuxError RuxHandle_PostEventAndWait(RuxHandleRecord *record, int eventType, RuxHandle info);
/*
 * Calls the matching callbacks outside the handle's lock: now when the
 * thread holds no record lock, else once it has left its last one.
 */
void RuxHandle_FireEvent(RuxHandleRecord *record, int eventType, RuxHandle info);
/* The start function of a delivery operation. */
void RuxHandle_DeliverQueued(RuxOp *op);
