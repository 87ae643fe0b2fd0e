/*
 * userEvent.cpp --
 *
 *    The user-level event: a semaphore with a signalled flag, so that
 *    signals given while it is signalled count as one.
 */
#include "sync/userlock.h"

#include "platform/platEvent.h"

void
UserEvent_Init(const char *name, uint32_t rank, UserEvent *event)
{
   (void)name;
   Semaphore_Init(&event->semaphore);
   event->rank = rank;
   Atomic_Write32(&event->signalled, 0);
}

void
UserEvent_Destroy(UserEvent *event)
{
   Semaphore_Destroy(&event->semaphore);
}

void
UserEvent_SignalOnce(UserEvent *event)
{
   if (Atomic_ReadIfEqualWrite32(&event->signalled, 0, 1) == 0) {
      Semaphore_Signal(&event->semaphore);
   }
}

void
UserEvent_Wait(UserEvent *event)
{
   Semaphore_Wait(&event->semaphore, event->rank);
   Atomic_Write32(&event->signalled, 0);
}

bool
UserEvent_TimedWait(UserEvent *event, int64_t timeoutUs)
{
   if (!Semaphore_TimedWait(&event->semaphore, event->rank, timeoutUs)) {
      return false;
   }
   Atomic_Write32(&event->signalled, 0);
   return true;
}

bool
UserEvent_TryWait(UserEvent *event)
{
   PlatEvent_Reset((PlatHandle)event->semaphore.event);
   if (!Semaphore_TryDown(&event->semaphore)) {
      return false;
   }
   Atomic_Write32(&event->signalled, 0);
   return true;
}
