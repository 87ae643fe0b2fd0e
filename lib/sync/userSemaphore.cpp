/*
 * userSemaphore.cpp --
 *
 *    Semaphores of the user-level lock family: an atomic count and a
 *    manual-reset event that wakes sleepers. A waiter resets the event
 *    before it looks at the count, so a signal after the look always finds
 *    the event to set; a taker that leaves counts behind sets the event
 *    again so that other sleepers see them. Waiters count themselves in
 *    the sleepers word before that reset, so a signaller that adds its
 *    count and then finds no sleeper knows that any later waiter will see
 *    the count (see SemaphoreSignalSleepers).
 */
#include "sync/userlock.h"
#include "sync/userlockInt.h"

#include "misc/panic.h"
#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "thread/vthread.h"

#include <algorithm>
#include <chrono>

/* Mouse messages, mouse move to extra-button double-click. */
enum : uint32_t { SEM_MOUSE_FIRST = 0x200, SEM_MOUSE_LAST = 0x20D };

void
Semaphore_Init(Semaphore *sem)
{
   PlatHandle event = PlatEvent_Create(true, false, nullptr);
   if (event == 0) {
      NOT_IMPLEMENTED();
   }
   sem->event = event;
   Atomic_Write32(&sem->count, 0);
   Atomic_Write32(&sem->sleepers, 0);
}

void
Semaphore_Destroy(Semaphore *sem)
{
   if (sem->event != SEMAPHORE_NO_EVENT) {
      PlatHandle_Close((PlatHandle)sem->event);
   }
   Semaphore_MarkInvalid(sem);
}

void
Semaphore_MarkInvalid(Semaphore *sem)
{
   sem->event = SEMAPHORE_NO_EVENT;
}

static void
SemaphoreSetEvent(Semaphore *sem)
{
   if (!PlatEvent_Set((PlatHandle)sem->event)) {
      NOT_IMPLEMENTED();
   }
}

void
Semaphore_Signal(Semaphore *sem)
{
   if (Atomic_FetchAdd32(&sem->count, 1) == 0) {
      SemaphoreSetEvent(sem);
   }
}

void
SemaphoreSignalSleepers(Semaphore *sem)
{
   if (Atomic_FetchAdd32(&sem->count, 1) == 0 && Atomic_Read32(&sem->sleepers) != 0) {
      SemaphoreSetEvent(sem);
   }
}

bool
Semaphore_TryDown(Semaphore *sem)
{
   for (;;) {
      uint32_t count = Atomic_Read32(&sem->count);
      if (count == 0) {
         return false;
      }
      if (Atomic_ReadIfEqualWrite32(&sem->count, count, count - 1) == count) {
         if (count >= 2) {
            SemaphoreSetEvent(sem);
         }
         return true;
      }
   }
}

/*
 * One alertable wait for the event or for window input of the calling
 * thread. Input ends the wait: the mouse messages are dropped and the
 * queue is looked at once, so the next wait does not end at once for the
 * same input. True when the event ended it.
 */
static bool
SemaphoreWaitEvent(Semaphore *sem, uint32_t ms)
{
   if (sem->event == SEMAPHORE_NO_EVENT) {
      Panic("Semaphore invalid.\n");
   }
   PlatHandle event = (PlatHandle)sem->event;
   uint32_t result = PlatMsg_WaitForMultiple(1, &event, ms, QS_ALLINPUT, MWMO_ALERTABLE);
   switch (result) {
   case WAIT_OBJECT_0:
      return true;
   case WAIT_IO_COMPLETION:
   case WAIT_TIMEOUT:
      return false;
   case WAIT_OBJECT_0 + 1: {
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, SEM_MOUSE_FIRST, SEM_MOUSE_LAST, PM_REMOVE)) {
      }
      PlatMsg_Peek(&msg, 0, 0, 0, PM_NOREMOVE);
      return false;
   }
   default:
      Panic("Semaphore %Id wait failed: %d\n", (intptr_t)sem->event, (int)result);
   }
}

static bool
SemaphoreTakeCount(void *sem)
{
   return Semaphore_TryDown((Semaphore *)sem);
}

bool
Semaphore_TimedWait(Semaphore *sem, uint32_t rank, int64_t timeoutUs)
{
   return SemaphoreWaitToTake(sem, rank, timeoutUs, SemaphoreTakeCount, sem);
}

static bool
SemaphoreWaitCounted(Semaphore *sem, int64_t timeoutUs, bool (*take)(void *), void *arg)
{
   if (!PlatEvent_Reset((PlatHandle)sem->event)) {
      NOT_IMPLEMENTED();
   }
   if (take(arg)) {
      return true;
   }
   if (timeoutUs == 0) {
      return false;
   }
   /*
    * The event can be set with nothing left to take (a signaller sets it
    * after another thread already took its count), so a bounded wait the
    * event woke waits again for the rest of its time; window input, an
    * I/O completion or the time-out end it as before.
    */
   auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
   for (;;) {
      /* An unbounded wait runs in one-second slices; INFINITE is never passed. */
      int64_t ms = 1000;
      if (timeoutUs >= 0) {
         int64_t leftUs = std::chrono::duration_cast<std::chrono::microseconds>(
                             deadline - std::chrono::steady_clock::now()).count();
         ms = std::min<int64_t>(std::max<int64_t>(leftUs + 999, 0) / 1000, INFINITE - 1);
      }
      bool signalled = SemaphoreWaitEvent(sem, (uint32_t)ms);
      PlatEvent_Reset((PlatHandle)sem->event);
      if (take(arg)) {
         return true;
      }
      VThread_CheckWatchedThreads();
      if (timeoutUs >= 0 && (!signalled || std::chrono::steady_clock::now() >= deadline)) {
         return false;
      }
   }
}

bool
SemaphoreWaitToTake(Semaphore *sem, uint32_t rank, int64_t timeoutUs,
                    bool (*take)(void *), void *arg)
{
   (void)rank;
   if (sem->event == SEMAPHORE_NO_EVENT) {
      Panic("Semaphore invalid.\n");
   }
   /* Counted before the event's reset and the first look at the count. */
   Atomic_FetchAdd32(&sem->sleepers, 1);
   bool taken = SemaphoreWaitCounted(sem, timeoutUs, take, arg);
   Atomic_FetchAdd32(&sem->sleepers, (uint32_t)-1);
   return taken;
}

bool
Semaphore_Wait(Semaphore *sem, uint32_t rank)
{
   return Semaphore_TimedWait(sem, rank, -1);
}
