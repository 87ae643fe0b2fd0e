/*
 * userEvent.cpp --
 *
 *    The user-level event: a semaphore with a signalled flag, so that
 *    signals given while it is signalled count as one.
 *
 *    A signal sets the flag from 0 to 1 and only then adds a count to the
 *    semaphore. A wait takes the signal by clearing the flag from 1 to 0
 *    first and then takes the count that signal added (at once, or as soon
 *    as the signaller has added it). So a signal that lands once a wait has
 *    taken the flag finds it clear and counts for the next wait; only
 *    signals given while the flag is still set are merged into one.
 */
#include "sync/userlock.h"
#include "sync/userlockInt.h"

#include "platform/platEvent.h"

void (*userEventTakenHook)(UserEvent *event) = nullptr;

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

/* Takes a given signal: clears the flag, then takes the signal's count. */
static bool
UserEventTake(void *arg)
{
   UserEvent *event = (UserEvent *)arg;
   if (Atomic_ReadIfEqualWrite32(&event->signalled, 1, 0) != 1) {
      return false;
   }
   Semaphore_Wait(&event->semaphore, event->rank);
   if (userEventTakenHook != nullptr) {
      userEventTakenHook(event);
   }
   return true;
}

void
UserEvent_Wait(UserEvent *event)
{
   SemaphoreWaitToTake(&event->semaphore, event->rank, -1, UserEventTake, event);
}

bool
UserEvent_TimedWait(UserEvent *event, int64_t timeoutUs)
{
   return SemaphoreWaitToTake(&event->semaphore, event->rank, timeoutUs, UserEventTake, event);
}

bool
UserEvent_TryWait(UserEvent *event)
{
   PlatEvent_Reset((PlatHandle)event->semaphore.event);
   return UserEventTake(event);
}
