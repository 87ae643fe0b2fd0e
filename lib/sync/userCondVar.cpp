/*
 * userCondVar.cpp --
 *
 *    The user-level condition variable: its whole state is one 32-bit word
 *    changed only by compare-and-swap.
 *
 *      byte 0  head: the waiter woken first (255 none)
 *      byte 1  the newest waiter of the rest; the rest are chained
 *              backwards, newest to oldest, through the per-thread
 *              next-waiter bytes
 *      byte 2  wake-ups granted and not yet taken
 *      byte 3  waiting threads
 *
 *    A waiter enqueues itself, releases the mutex and sleeps on its own
 *    per-thread semaphore. Only the head is ever signalled: Signal wakes it
 *    when no wake-up was pending, and each woken head passes a remaining
 *    wake-up on to the next head. A head whose own chain is used up takes
 *    the backward chain from byte 1 and reverses it, so waiters are woken
 *    in the order they began to wait.
 *
 *    The next-waiter bytes are read and written with relaxed atomic byte
 *    operations; the word's compare-and-swaps and the semaphores order them.
 */
#include "sync/userlockInt.h"

#include "misc/panic.h"

namespace {

constexpr uint32_t kNone = USERSYNC_NO_THREAD;

uint32_t Head(uint32_t w) { return w & 0xFF; }
uint32_t Tail(uint32_t w) { return (w >> 8) & 0xFF; }
uint32_t Granted(uint32_t w) { return (w >> 16) & 0xFF; }
uint32_t Waiting(uint32_t w) { return w >> 24; }

uint32_t
Pack(uint32_t head, uint32_t tail, uint32_t granted, uint32_t waiting)
{
   return head | (tail << 8) | (granted << 16) | (waiting << 24);
}

UserSyncThreadSlot *
Slot(uint32_t id)
{
   ASSERT(id < USERSYNC_THREAD_SEMAPHORES);
   return &userSyncPool->perThread[id];
}

uint32_t
Next(uint32_t id)
{
   return __atomic_load_n(&Slot(id)->nextWaiter, __ATOMIC_RELAXED);
}

void
SetNext(uint32_t id, uint32_t next)
{
   __atomic_store_n(&Slot(id)->nextWaiter, (uint8_t)next, __ATOMIC_RELAXED);
}

void
Enqueue(UserCondVar *cv, uint32_t self)
{
   for (;;) {
      uint32_t w = Atomic_Read32(&cv->word);
      uint32_t head = Head(w), tail = Tail(w);
      if (head == kNone) {
         SetNext(self, kNone);
         head = self;
      } else {
         SetNext(self, tail);
         tail = self;
      }
      uint32_t nw = Pack(head, tail, Granted(w), Waiting(w) + 1);
      if (Atomic_ReadIfEqualWrite32(&cv->word, w, nw) == w) {
         return;
      }
   }
}

/*
 * Removes the woken head (self) and returns the new word. When self's own
 * chain is used up, first takes the backward chain from byte 1 and links
 * it oldest first behind self.
 */
uint32_t
Dequeue(UserCondVar *cv, uint32_t self)
{
   for (;;) {
      uint32_t w = Atomic_Read32(&cv->word);
      ASSERT(Head(w) == self);
      if (Next(self) == kNone && Tail(w) != kNone) {
         uint32_t taken = Pack(Head(w), kNone, Granted(w), Waiting(w));
         if (Atomic_ReadIfEqualWrite32(&cv->word, w, taken) != w) {
            continue;
         }
         /* Reverse newest..oldest into oldest..newest. */
         uint32_t prev = kNone;
         uint32_t cur = Tail(w);
         while (cur != kNone) {
            uint32_t older = Next(cur);
            SetNext(cur, prev);
            prev = cur;
            cur = older;
         }
         SetNext(self, prev);
         w = taken;
      }
      uint32_t nw = Pack(Next(self), Tail(w), Granted(w) - 1, Waiting(w) - 1);
      if (Atomic_ReadIfEqualWrite32(&cv->word, w, nw) == w) {
         return nw;
      }
   }
}

/* The wait on the bare lock word; the caller holds mutex. */
void
CondVarWait(UserCondVar *cv, UserMutex *mutex)
{
   uint32_t self = UserSyncCurrentThread();
   Enqueue(cv, self);
   UserMutex_Unlock(mutex);
   Semaphore_Wait(&Slot(self)->semaphore, 0);
   uint32_t w = Dequeue(cv, self);
   SetNext(self, kNone);
   UserMutex_Lock(mutex);
   if (Granted(w) > 0) {
      Semaphore_Signal(&Slot(Head(w))->semaphore);
   }
}

} // namespace

void
UserCondVar_Init(UserCondVar *cv)
{
   Atomic_Write32(&cv->word, Pack(kNone, kNone, 0, 0));
}

void
UserCondVar_Wait(UserCondVar *cv, UserMutex *mutex)
{
   CondVarWait(cv, mutex);
}

void
LockWord_Wait(UserCondVar *word, UserMutex *mutex)
{
   CondVarWait(word, mutex);
}

void
UserCondVar_WaitRec(UserCondVar *cv, UserRecMutex *mutex)
{
   uint32_t owner = Atomic_Read32(&mutex->owner);
   int32_t count = mutex->count;
   Atomic_Write32(&mutex->owner, (uint32_t)-1);
   mutex->count = 0;
   CondVarWait(cv, &mutex->mutex);
   Atomic_Write32(&mutex->owner, owner);
   mutex->count = count;
}

/* Grants one wake-up, or one to every waiter; only the head is ever signalled. */
static void
CondVarAdvance(UserCondVar *cv, bool all)
{
   for (;;) {
      uint32_t w = Atomic_Read32(&cv->word);
      if (Granted(w) == Waiting(w)) {
         return;   /* every waiter has its wake-up already (or there is none) */
      }
      uint32_t nw = Pack(Head(w), Tail(w), all ? Waiting(w) : Granted(w) + 1, Waiting(w));
      if (Atomic_ReadIfEqualWrite32(&cv->word, w, nw) == w) {
         if (Granted(w) == 0) {
            Semaphore_Signal(&Slot(Head(w))->semaphore);
         }
         return;
      }
   }
}

void
UserCondVar_Signal(UserCondVar *cv)
{
   CondVarAdvance(cv, false);
}

void
LockWord_AdvanceAll(UserCondVar *word)
{
   CondVarAdvance(word, true);
}
