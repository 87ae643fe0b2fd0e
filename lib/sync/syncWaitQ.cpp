/*
 * syncWaitQ.cpp --
 *
 *    The generation-numbered wait queue.
 *
 *    A waiter reads the generation, takes that generation's event and
 *    reads the generation again; a wake-up in between shows as a changed
 *    generation, and the waiter then gets an event that is signalled
 *    already, so no wake-up is lost. A waker that sees no registered waiter
 *    does no event operation at all.
 */
#include "sync/syncWaitQ.h"

#include <cstdio>
#include <cstring>

/* "<name>.<generation in lower-case hex>" */
static void
SyncWaitQEventName(const SyncWaitQ *queue, uint64_t generation, char *out, size_t size)
{
   snprintf(out, size, "%s.%llx", queue->name, (unsigned long long)generation);
}

static bool
SyncWaitQIsNamed(const SyncWaitQ *queue)
{
   return queue->name[0] != '\0';
}

bool
SyncWaitQ_Init(SyncWaitQ *queue, const char *name)
{
   memset(queue, 0, sizeof *queue);
   if (name != nullptr && *name != '\0') {
      size_t len = strlen(name);
      if (len >= SYNC_WAITQ_NAME_SIZE) {
         PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
         return false;
      }
      memcpy(queue->name, name, len + 1);
   } else {
      PlatHandle event = PlatEvent_Create(true, false, nullptr);
      if (event == 0) {
         return false;
      }
      Atomic_Exchange64(&queue->currentEvent, event);
   }
   queue->initialised = 1;
   return true;
}

void
SyncWaitQ_Destroy(SyncWaitQ *queue)
{
   if (!queue->initialised) {
      return;
   }
   if (SyncWaitQIsNamed(queue)) {
      queue->name[0] = '\0';
   } else {
      PlatHandle_Close((PlatHandle)Atomic_Exchange64(&queue->currentEvent, 0));
   }
   queue->initialised = 0;
}

PlatHandle
SyncWaitQAddWaiter(SyncWaitQ *queue)
{
   char eventName[SYNC_WAITQ_NAME_SIZE + 20];
   Atomic_Write32(&queue->waiters, 1);
   uint64_t generation = Atomic_Read64(&queue->generation);

   PlatHandle handle;
   if (SyncWaitQIsNamed(queue)) {
      SyncWaitQEventName(queue, generation, eventName, sizeof eventName);
      handle = PlatEvent_Create(true, false, eventName);
   } else {
      /*
       * The waker may close this event between our read and the duplicate;
       * it does so only after moving to a new generation, which the check
       * below sees.
       */
      handle = PlatHandle_Duplicate((PlatHandle)Atomic_Read64(&queue->currentEvent));
   }

   if (Atomic_Read64(&queue->generation) == generation) {
      if (handle == 0) {
         return SYNC_WAITQ_NO_HANDLE;
      }
      Atomic_Write32(&queue->waiters, 1);
      return handle;
   }
   if (handle != 0) {
      PlatHandle_Close(handle);
   }
   handle = PlatEvent_Create(true, true, nullptr);
   return handle == 0 ? SYNC_WAITQ_NO_HANDLE : handle;
}

bool
SyncWaitQ_RemoveWaiter(SyncWaitQ *queue, PlatHandle handle)
{
   if (!queue->initialised) {
      return false;
   }
   if (handle == SYNC_WAITQ_NO_HANDLE) {
      return true;   /* nothing was taken */
   }
   return PlatHandle_Close(handle);
}

bool
SyncWaitQ_WakeUp(SyncWaitQ *queue)
{
   if (Atomic_Read32(&queue->waiters) == 0) {
      return true;
   }
   Atomic_Write32(&queue->waiters, 0);

   if (SyncWaitQIsNamed(queue)) {
      char eventName[SYNC_WAITQ_NAME_SIZE + 20];
      uint64_t old = Atomic_FetchAdd64(&queue->generation, 1);
      SyncWaitQEventName(queue, old, eventName, sizeof eventName);
      PlatHandle event = PlatEvent_Create(true, false, eventName);
      if (event == 0) {
         return false;
      }
      bool ok = PlatEvent_Set(event);
      PlatHandle_Close(event);
      return ok;
   }

   PlatHandle fresh = PlatEvent_Create(true, false, nullptr);
   if (fresh == 0) {
      return false;
   }
   PlatHandle old = (PlatHandle)Atomic_Exchange64(&queue->currentEvent, fresh);
   Atomic_FetchAdd64(&queue->generation, 1);
   bool ok = PlatEvent_Set(old);
   PlatHandle_Close(old);
   return ok;
}
