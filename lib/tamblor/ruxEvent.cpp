/*
 * ruxEvent.cpp --
 *
 *    Handle events (tamblor/ruxEvent.h): subscriptions, posting (queued
 *    on the operation engine, or at once), firing and queued delivery.
 *    Delivery of a handle's queue holds the handle's lock across the
 *    callbacks; immediate delivery calls them after the firing step let
 *    go of it.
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

RuxError
RuxHandle_PostEvent(RuxHandleRecord *record, int eventType, RuxHandle info)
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
      RuxHandle_FireEvent(record, eventType, info);
   }
   RuxHandle_Unlock(record);
   return RUX_OK;
}

void
RuxHandle_FireEvent(RuxHandleRecord *record, int eventType, RuxHandle info)
{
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

void
RuxHandle_DeliverQueued(RuxOp *op)
{
   RuxHandleRecord *record = op->eventRecord;
   RuxHandle handle = record->handle;
   RuxHandle_Lock(record);
   while (record->eventHead != nullptr) {
      RuxQueuedEvent *event = record->eventHead;
      record->eventHead = event->next;
      if (record->eventHead == nullptr) {
         record->eventTail = nullptr;
      }
      RuxHandle_FireEvent(record, event->eventType, event->info);
      Rux_ReleaseHandle(event->info);
      free(event);
      if (record->pendingEvents.fetch_sub(1) == 1 && record->ops != nullptr &&
          record->ops->eventsDrained != nullptr) {
         record->ops->eventsDrained(record);
      }
   }
   op->eventRecord = nullptr;
   Rux_ReleaseHandle(handle);
   RuxHandle_Unlock(record);
   RuxOp_Finish(RUX_OK, op);
}
