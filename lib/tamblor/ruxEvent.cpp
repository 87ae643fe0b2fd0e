/*
 * ruxEvent.cpp --
 *
 *    Handle events (tamblor/ruxEvent.h): subscriptions, posting (queued
 *    on the operation engine, or at once), firing and queued delivery.
 *
 *    No callback runs inside a record lock: a subscriber may lock its
 *    own records (a team counting its members' opens, a working copy its
 *    commit's sub-job), and the poster may hold the posting record's lock
 *    and others, so a callback under a lock would nest locks in an order
 *    nobody keeps. Firing copies the subscribers under the record's lock
 *    and calls them after leaving it; firing on a thread that holds any
 *    record lock is put off until that thread has left its last one
 *    (RuxHandle_RunUnlocked), counted in the record's pending events
 *    meanwhile so that a job is not complete before its callbacks are
 *    called. A poster that reads its subscribers' answer at once (a
 *    machine's question) fires in place (RuxHandle_PostEventAndWait).
 *    Queued delivery leaves the record's lock around each event; one
 *    thread at a time delivers a record's queue, so events keep their
 *    order.
 */
#include "tamblor/ruxEvent.h"

#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxVMMsg.h"

namespace {

bool
RuxEventHandleGone(const RuxHandleRecord *record)
{
   return (record->flags & (RUX_HANDLEFLAG_CLOSED | RUX_HANDLEFLAG_BEING_DELETED)) != 0;
}

}  // namespace

RuxError
Rux_SubscribeToEvents(RuxHandle handle, int eventType, RuxEventProc callback, void *clientData)
{
   if (callback == nullptr) {
      return RUX_OK;
   }
   RuxHandleRecord *record = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE, nullptr);
   if (record == nullptr) {
      return RUX_OK;
   }
   RuxEventCallback *node = (RuxEventCallback *)calloc(1, sizeof *node);
   if (node == nullptr) {
      return RUX_OK;
   }
   node->eventType = eventType;
   node->callback = callback;
   node->clientData = clientData;
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: subscribe %u to event %d\n", handle, eventType);
   }
   RuxHandle_Lock(record);
   node->next = record->eventCallbacks;
   record->eventCallbacks = node;
   /* A machine's open dialog windows reach a late subscriber too. */
   RuxVMMsg_RepostWindows(record, eventType);
   RuxHandle_Unlock(record);
   return RUX_OK;
}

RuxError
Rux_CancelEventSubscription(RuxHandle handle, int eventType, RuxEventProc callback,
                            void *clientData)
{
   RuxHandleRecord *record = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   for (RuxEventCallback **p = &record->eventCallbacks; *p != nullptr; p = &(*p)->next) {
      RuxEventCallback *node = *p;
      if (node->eventType == eventType && node->callback == callback &&
          node->clientData == clientData) {
         *p = node->next;
         free(node);
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("Rux: cancelled subscription of %u to event %d\n", handle, eventType);
         }
         RuxHandle_Unlock(record);
         return RUX_OK;
      }
   }
   RuxHandle_Unlock(record);
   return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
}

int
RuxHandle_CountSubscribers(RuxHandleRecord *record, int eventType)
{
   if (record == nullptr || RuxEventHandleGone(record)) {
      return 0;
   }
   int count = 0;
   for (RuxEventCallback *c = record->eventCallbacks; c != nullptr; c = c->next) {
      count += c->eventType == eventType;
   }
   return count;
}

namespace {

void RuxEventFire(RuxHandleRecord *record, int eventType, RuxHandle info, bool putOff);

RuxError
RuxEventPost(RuxHandleRecord *record, int eventType, RuxHandle info, bool putOff)
{
   RuxHandle_Lock(record);
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: post event %d on %u\n", eventType, record->handle.load());
   }
   if (RuxEventHandleGone(record) || (record->flags & RUX_HANDLEFLAG_JOB_COMPLETED_POSTED) != 0) {
      RuxHandle_Unlock(record);
      return RUX_OK;
   }
   if (eventType == RUX_EVENTTYPE_JOB_COMPLETED) {
      record->flags |= RUX_HANDLEFLAG_JOB_COMPLETED_POSTED;
   }
   if (RuxHandle_CountSubscribers(record, eventType) == 0) {
      RuxHandle_Unlock(record);
      return RUX_OK;
   }
   /*
    * Without an engine (a job finished before the client started) nothing
    * would ever dispatch a queued event, and a wait on the job would not
    * end: the callback runs here.
    */
   bool immediate = (RuxOp_GetHostOptions() & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) != 0 ||
                    eventType == RUX_EVENTTYPE_IMMEDIATE || !RuxOp_EngineExists();
   if (!immediate) {
      RuxOp *op = RuxOp_Alloc(RUX_OPCODE_DELIVER_EVENTS, RuxHandle_DeliverQueued,
                              RuxOp_CompleteJob, nullptr, nullptr, 0);
      RuxQueuedEvent *event = (RuxQueuedEvent *)calloc(1, sizeof *event);
      if (op == nullptr || event == nullptr) {
         free(op);
         free(event);
         RuxHandle_Unlock(record);
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      op->eventRecord = record;
      Rux_AddRefHandle(record->handle);
      event->eventType = eventType;
      event->info = info;
      Rux_AddRefHandle(info);
      if (record->eventTail != nullptr) {
         record->eventTail->next = event;
      } else {
         record->eventHead = event;
      }
      record->eventTail = event;
      record->pendingEvents.fetch_add(1);
      RuxOp_Submit(op);
   } else {
      /* Fired after this lock is left; put off further if the caller holds others. */
      RuxHandle_Unlock(record);
      RuxEventFire(record, eventType, info, putOff);
      return RUX_OK;
   }
   RuxHandle_Unlock(record);
   return RUX_OK;
}

}  // namespace

RuxError
RuxHandle_PostEvent(RuxHandleRecord *record, int eventType, RuxHandle info)
{
   return RuxEventPost(record, eventType, info, true);
}

RuxError
RuxHandle_PostEventAndWait(RuxHandleRecord *record, int eventType, RuxHandle info)
{
   return RuxEventPost(record, eventType, info, false);
}

namespace {

/* An event whose firing waits for its thread to leave its record locks. */
struct RuxPutOffEvent {
   RuxHandle handle;
   int eventType;
   RuxHandle info;
};

/* Uncounts one pending event of the record; the last one tells the type. */
void
RuxEventUncount(RuxHandleRecord *record)
{
   RuxHandle_Lock(record);
   if (record->pendingEvents.fetch_sub(1) == 1 && record->ops != nullptr &&
       record->ops->eventsDrained != nullptr) {
      record->ops->eventsDrained(record);
   }
   RuxHandle_Unlock(record);
}

void
RuxEventFirePutOff(void *arg)
{
   RuxPutOffEvent *event = (RuxPutOffEvent *)arg;
   RuxHandleRecord *record =
      RuxHandle_Lookup(event->handle, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
   if (record != nullptr) {
      /*
       * Uncounted first: a callback of a job's completion may wait on that
       * job (it is complete), and a wait counts pending events.
       */
      RuxEventUncount(record);
      RuxHandle_FireEvent(record, event->eventType, event->info);
   }
   Rux_ReleaseHandle(event->info);
   Rux_ReleaseHandle(event->handle);
   free(event);
}

void
RuxEventFire(RuxHandleRecord *record, int eventType, RuxHandle info, bool putOff)
{
   if (putOff && RuxHandle_HoldsAnyLock()) {
      RuxPutOffEvent *event = (RuxPutOffEvent *)calloc(1, sizeof *event);
      if (event == nullptr) {
         RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         return;
      }
      *event = {record->handle.load(), eventType, info};
      Rux_AddRefHandle(event->handle);
      Rux_AddRefHandle(info);
      record->pendingEvents.fetch_add(1);
      RuxHandle_RunUnlocked(RuxEventFirePutOff, event);
      return;
   }
   RuxHandle_Lock(record);
   int count = RuxHandle_CountSubscribers(record, eventType);
   if (count == 0) {
      RuxHandle_Unlock(record);
      return;
   }
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: fire event %d on %u to %d subscribers\n", eventType,
                  record->handle.load(), count);
   }
   std::vector<RuxEventCallback> copies;
   copies.reserve(count);
   for (RuxEventCallback *c = record->eventCallbacks; c != nullptr; c = c->next) {
      if (c->eventType == eventType) {
         copies.push_back(*c);
      }
   }
   RuxHandle handle = record->handle;
   RuxHandle_Unlock(record);
   for (const RuxEventCallback &c : copies) {
      c.callback(handle, eventType, info, c.clientData);
   }
}

}  // namespace

void
RuxHandle_FireEvent(RuxHandleRecord *record, int eventType, RuxHandle info)
{
   RuxEventFire(record, eventType, info, true);
}

void
RuxHandle_DeliverQueued(RuxOp *op)
{
   RuxHandleRecord *record = op->eventRecord;
   RuxHandle handle = record->handle;
   RuxHandle_Lock(record);
   /* Another thread delivering this queue takes the events this op was for. */
   bool deliver = !record->deliveringEvents;
   record->deliveringEvents = true;
   while (deliver && record->eventHead != nullptr) {
      RuxQueuedEvent *event = record->eventHead;
      record->eventHead = event->next;
      if (record->eventHead == nullptr) {
         record->eventTail = nullptr;
      }
      RuxHandle_Unlock(record);
      RuxHandle_FireEvent(record, event->eventType, event->info);
      Rux_ReleaseHandle(event->info);
      free(event);
      RuxHandle_Lock(record);
      RuxEventUncount(record);
   }
   if (deliver) {
      record->deliveringEvents = false;
   }
   op->eventRecord = nullptr;
   RuxHandle_Unlock(record);
   Rux_ReleaseHandle(handle);
   RuxOp_Finish(RUX_OK, op);
}
