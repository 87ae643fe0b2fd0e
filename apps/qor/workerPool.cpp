/*
 * workerPool.cpp --
 *
 *    The worker pool (see workerPool.h). One pool per process: one user
 *    mutex guards the three item lists (queued, running, done), the
 *    queues and the counters; each idle worker sleeps on its own futex word
 *    and is kept on a stack of idle workers, so that a submit wakes the one
 *    that went idle last (its thread is the likeliest still to be running
 *    or cached) rather than the one idle longest; draining threads wait on
 *    one lock word; a user event whose handle the poll loop watches
 *    is set when an item becomes done, and its poll callback runs the
 *    completions. Items come from an object pool.
 *
 *    Lock order and rules: the pool lock is a leaf (rank 0xfffe). Work and
 *    completion functions run outside it; starting a worker, resetting the
 *    completion event and waking drainers happen under it; the wake-up of
 *    a worker after a submit and the setting of the completion event after
 *    an item is done follow its release. The active-thread count and the
 *    key counter are atomics read without the lock.
 */
#include "qor/workerPool.h"
#include "qor/locks/lockName.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "disklib/aioMgrRequest.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "qor/workerPoolConsts.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

struct WorkerQueue {
   uint32_t share;
   uint32_t running;       /* its items now running on workers */
   WorkerQueue *prev;
   WorkerQueue *next;
};

struct WorkerItem {
   WorkerFn work;
   void *workData;
   WorkerFn completion;
   void *completionData;
   uint64_t key;
   WorkerQueue *queue;
   WorkerItem *prev;
   WorkerItem *next;
};

namespace {

struct ItemList {
   WorkerItem *head;
   WorkerItem *tail;
   uint32_t count;
   uint32_t highWater;
};

/*
 * An idle worker sleeps on its own futex word, outside the pool lock: a
 * wake-up is one futex hand-off, not a trip through the platform's event
 * objects (the worker has no window input or queued calls to wait for).
 * The word is 0 (nothing), 1 (woken, not yet taken) or 2 (asleep, or
 * about to be): a wake of a worker that is not asleep makes no system call,
 * and one given before the sleep is kept until the sleep takes it.
 */
struct WorkerSlot {
   VThreadID thread;
   uint32_t index;
   uint64_t itemsRun;
   std::atomic<uint32_t> wake{0};   /* this worker's sleep while idle */
   bool idle;             /* on the idle stack */
   WorkerSlot *nextIdle;  /* the one below it on the stack */
};

struct WorkerPool {
   UserMutex lock;
   uint32_t threadCap;
   uint32_t threadCount;
   WorkerSlot slots[WORKERPOOL_MAX_THREADS];
   bool stopping;
   ItemList queued;
   WorkerSlot *idleTop;   /* the worker that went idle last, or NULL */
   ItemList running;
   ItemList done;
   UserEvent completionEvent;
   UserCondVar drainWake;
   std::atomic<uint32_t> active;
   uint64_t submitted;
   ObjPool itemPool;
   WorkerQueue *queues;   /* circular, or NULL */
   bool registered;
};

WorkerPool *pool;
std::atomic<uint64_t> keyCounter{1};

const PollClassSet kPollClasses = {{3, 0, 0, 0}};
constexpr int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

/* Which items a run or a completion pass may take. */
struct ItemFilter {
   WorkerQueue *queue;   /* only this queue's items, unless byKey */
   bool byKey;
   uint64_t key;
   bool any;             /* every item */
};

bool
Matches(const ItemFilter &f, const WorkerItem *item)
{
   if (f.any) {
      return true;
   }
   if (f.byKey) {
      return item->key == f.key;
   }
   return item->queue == f.queue;
}

void
ListAppend(ItemList *list, WorkerItem *item, bool trackHighWater)
{
   if (trackHighWater && list->count > list->highWater) {
      list->highWater = list->count;
   }
   item->next = nullptr;
   item->prev = list->tail;
   if (list->tail != nullptr) {
      list->tail->next = item;
   } else {
      list->head = item;
   }
   list->tail = item;
   list->count++;
}

void
ListRemove(ItemList *list, WorkerItem *item)
{
   (item->prev != nullptr ? item->prev->next : list->head) = item->next;
   (item->next != nullptr ? item->next->prev : list->tail) = item->prev;
   item->prev = item->next = nullptr;
   list->count--;
}

bool
IsRunnable(const WorkerItem *item)
{
   if (item->queue == nullptr) {
      return true;
   }
   ASSERT(item->queue->running <= item->queue->share);
   return item->queue->running < item->queue->share;
}

/* The first queued item a worker may run now; lock held. */
WorkerItem *
FirstRunnable(void)
{
   for (WorkerItem *i = pool->queued.head; i != nullptr; i = i->next) {
      if (IsRunnable(i)) {
         return i;
      }
   }
   return nullptr;
}

/* Puts a worker on the idle stack, unless it is there; lock held. */
void
PushIdle(WorkerSlot *slot)
{
   if (!slot->idle) {
      slot->idle = true;
      slot->nextIdle = pool->idleTop;
      pool->idleTop = slot;
   }
}

/*
 * Runs queued items that match the filter, one at a time, until none is
 * left: on worker slot w (which honours shares), or on a draining caller
 * (w == -1, which does not). With locked the caller holds the pool's lock
 * (it is released on return either way). Returns whether any item ran.
 *
 * The hold that moves a finished item to the done list also picks the
 * next item, so that an item costs the busy lock two acquisitions.
 */
bool
RunItems(int w, const ItemFilter &filter, bool locked = false)
{
   bool ranAny = false;
   bool signal = false;
   if (!locked) {
      UserMutex_Lock(&pool->lock);
   }
   for (;;) {
      WorkerItem *item = nullptr;
      for (WorkerItem *i = pool->queued.head; i != nullptr; i = i->next) {
         if (Matches(filter, i) && (w < 0 || IsRunnable(i))) {
            item = i;
            break;
         }
      }
      if (item != nullptr) {
         ListRemove(&pool->queued, item);
         ListAppend(&pool->running, item, true);
         if (w >= 0 && item->queue != nullptr) {
            item->queue->running++;
         }
      } else if (w >= 0 && !pool->stopping) {
         /*
          * Idle from this hold on, before the completion below is
          * signalled: the submit that a completion prompts then wakes this
          * worker, still awake, rather than one asleep while this one
          * finds the item itself.
          */
         PushIdle(&pool->slots[w]);
      }
      UserMutex_Unlock(&pool->lock);
      if (signal) {
         /*
          * Set once the lock is free, so the poll loop's thread that it
          * wakes does not find the lock held. The event is only reset under
          * the lock with the done list empty, so this set comes after any
          * reset that did not see the finished item.
          */
         UserEvent_SignalOnce(&pool->completionEvent);
         signal = false;
      }
      if (item == nullptr) {
         return ranAny;
      }

      if (w >= 0) {
         pool->slots[w].itemsRun++;
      }
      if (item->work != nullptr) {
         item->work(item->workData);
      }
      ranAny = true;

      UserMutex_Lock(&pool->lock);
      ListRemove(&pool->running, item);
      ListAppend(&pool->done, item, true);
      if (w >= 0 && item->queue != nullptr) {
         item->queue->running--;
      }
      LockWord_AdvanceAll(&pool->drainWake);
      signal = true;
   }
}

/*
 * Runs the completions of done items that match the filter. From the poll
 * callback (fromPoll), an empty done list resets the completion event.
 * Returns whether any item was completed.
 */
bool
CompleteItems(const ItemFilter &filter, bool fromPoll)
{
   bool completedAny = false;
   WorkerItem *spent = nullptr;   /* completed; freed in the next hold of the lock */
   for (;;) {
      UserMutex_Lock(&pool->lock);
      if (spent != nullptr) {
         ObjPool_Free(spent);
         spent = nullptr;
      }
      WorkerItem *item = nullptr;
      for (WorkerItem *i = pool->done.head; i != nullptr; i = i->next) {
         if (Matches(filter, i)) {
            item = i;
            break;
         }
      }
      if (item == nullptr) {
         if (fromPoll && pool->done.count == 0) {
            UserEvent_TryWait(&pool->completionEvent);
         }
         UserMutex_Unlock(&pool->lock);
         return completedAny;
      }
      ListRemove(&pool->done, item);
      UserMutex_Unlock(&pool->lock);

      if (item->completion != nullptr) {
         item->completion(item->completionData);
      }
      completedAny = true;
      spent = item;
   }
}

/* The poll callback on the completion event. */
void
WorkerPool_CompleteDone(void *)
{
   if (pool != nullptr) {
      CompleteItems(ItemFilter{nullptr, false, 0, true}, true);
   }
}

/* Wakes a worker that sleeps or is about to (any thread, with or without the lock). */
void
WakeWorker(WorkerSlot *slot)
{
   if (slot->wake.exchange(1, std::memory_order_release) == 2) {
      syscall(SYS_futex, &slot->wake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
   }
}

/*
 * Sleeps until WakeWorker; the pool lock is not held. In one-second slices,
 * each looking after the watched threads as the process's other waits do.
 */
void
SleepUntilWoken(WorkerSlot *slot)
{
   for (;;) {
      uint32_t word = 0;
      if (!slot->wake.compare_exchange_strong(word, 2, std::memory_order_acquire) &&
          word == 1) {
         break;
      }
      struct timespec slice = {1, 0};
      if (syscall(SYS_futex, &slot->wake, FUTEX_WAIT_PRIVATE, 2, &slice, nullptr, 0) != 0 &&
          errno == ETIMEDOUT) {
         VThread_CheckWatchedThreads();
      }
   }
   slot->wake.store(0, std::memory_order_relaxed);
}

/* Takes the worker that went idle last off the stack; lock held. */
WorkerSlot *
PopIdle(void)
{
   WorkerSlot *slot = pool->idleTop;
   if (slot != nullptr) {
      pool->idleTop = slot->nextIdle;
      slot->nextIdle = nullptr;
      slot->idle = false;
   }
   return slot;
}

/* Takes a worker off the stack wherever it is; lock held. */
void
RemoveIdle(WorkerSlot *slot)
{
   for (WorkerSlot **at = &pool->idleTop; *at != nullptr; at = &(*at)->nextIdle) {
      if (*at == slot) {
         *at = slot->nextIdle;
         slot->nextIdle = nullptr;
         slot->idle = false;
         return;
      }
   }
}

void
WorkerPool_WorkerMain(void *data)
{
   WorkerSlot *slot = static_cast<WorkerSlot *>(data);
   pool->active.fetch_add(1);
   bool stop = false;
   while (!stop) {
      UserMutex_Lock(&pool->lock);
      while (FirstRunnable() == nullptr && !pool->stopping) {
         /*
          * On the stack in the same hold that found nothing to run: a
          * submit after it takes this worker off and wakes it, and a wake
          * given before the sleep is kept in its wake word. Either way the
          * worker looks again under the lock.
          */
         PushIdle(slot);
         UserMutex_Unlock(&pool->lock);
         SleepUntilWoken(slot);
         UserMutex_Lock(&pool->lock);
      }
      if (slot->idle) {
         RemoveIdle(slot);
      }
      stop = pool->stopping;
      RunItems((int)slot->index, ItemFilter{nullptr, false, 0, true}, true);
   }
   pool->active.fetch_sub(1);
}

/* Starts one worker; lock held. */
bool
StartWorker(void)
{
   uint32_t index = pool->threadCount;
   if (index >= WORKERPOOL_MAX_THREADS) {
      return false;
   }
   WorkerSlot *slot = &pool->slots[index];
   slot->index = index;
   slot->itemsRun = 0;
   slot->idle = false;
   slot->nextIdle = nullptr;
   char name[32];
   snprintf(name, sizeof name, WORKERPOOL_THREAD_NAME, index);
   VThreadID id = VThread_CreateThread(WorkerPool_WorkerMain, slot, VTHREAD_INVALID_ID, name);
   if (id == VTHREAD_INVALID_ID) {
      return false;
   }
   slot->thread = id;
   pool->threadCount++;
   VThread_SetStateByte(id, 1);
   while (pool->active.load() != pool->threadCount) {
      std::this_thread::yield();
   }
   return true;
}

void
DrainWith(const ItemFilter &filter)
{
   if (pool == nullptr) {
      return;
   }
   bool changed = true;
   while (changed) {
      changed = RunItems(-1, filter);
      UserMutex_Lock(&pool->lock);
      for (;;) {
         bool running = false;
         for (WorkerItem *i = pool->running.head; i != nullptr; i = i->next) {
            if (Matches(filter, i)) {
               running = true;
               break;
            }
         }
         if (!running) {
            break;
         }
         changed = true;
         LockWord_Wait(&pool->drainWake, &pool->lock);
      }
      UserMutex_Unlock(&pool->lock);
      changed = CompleteItems(filter, false) || changed;
   }
}

}  // namespace

bool
WorkerPool_Init(void)
{
   if (pool != nullptr) {
      return true;
   }
   if (!Poll_IsInitialized()) {
      Log_Message("WORKER: no poll loop to report completions on\n");
      return false;
   }
   UserSync_Init();
   WorkerPool *p = new WorkerPool();
   ObjPool_Init(&p->itemPool, sizeof(WorkerItem));
   UserMutex_Init(&p->lock, WORKERPOOL_LOCK_RANK);
   QorLock_Name("workerPool", &p->lock);
   UserEvent_Init(WORKERPOOL_EVENT_NAME, WORKERPOOL_LOCK_RANK, &p->completionEvent);
   UserCondVar_Init(&p->drainWake);
   int status = Poll_AddCallback(kPollClasses, kPollFlags, WorkerPool_CompleteDone, nullptr,
                                 POLL_DEVICE, (intptr_t)p->completionEvent.semaphore.event,
                                 nullptr);
   if (status != 0) {
      Log_Message("WORKER: the completion event could not be watched (%d)\n", status);
      UserEvent_Destroy(&p->completionEvent);
      UserMutex_Destroy(&p->lock);
      delete p;
      return false;
   }
   p->registered = true;
   pool = p;
   return true;
}

void
WorkerPool_Exit(void)
{
   if (pool == nullptr) {
      return;
   }
   UserMutex_Lock(&pool->lock);
   pool->stopping = true;
   UserMutex_Unlock(&pool->lock);
   while (pool->active.load() != 0) {
      for (uint32_t i = 0; i < pool->threadCount; i++) {
         WakeWorker(&pool->slots[i]);
      }
      std::this_thread::yield();
   }
   for (uint32_t i = 0; i < pool->threadCount; i++) {
      VThread_DestroyThread(pool->slots[i].thread);
   }
   ObjPool_Destroy(&pool->itemPool);
   if (pool->registered && Poll_IsInitialized()) {
      Poll_RemoveCallback(kPollClasses, kPollFlags, WorkerPool_CompleteDone, nullptr, POLL_DEVICE);
   }
   Log_Message("WORKER: %llu items submitted; high water %u running, %u queued, %u done\n",
               (unsigned long long)pool->submitted, pool->running.highWater,
               pool->queued.highWater, pool->done.highWater);
   UserEvent_Destroy(&pool->completionEvent);
   UserMutex_Destroy(&pool->lock);
   delete pool;
   pool = nullptr;
}

WorkerQueue *
WorkerPool_OpenQueue(uint32_t share)
{
   ASSERT(pool != nullptr);
   WorkerQueue *q = new WorkerQueue();
   q->share = share;
   UserMutex_Lock(&pool->lock);
   uint64_t cap = (uint64_t)pool->threadCap + share;
   pool->threadCap = cap > WORKERPOOL_MAX_THREADS ? WORKERPOOL_MAX_THREADS : (uint32_t)cap;
   if (pool->queues == nullptr) {
      q->prev = q->next = q;
      pool->queues = q;
   } else {
      q->next = pool->queues;
      q->prev = pool->queues->prev;
      q->prev->next = q;
      pool->queues->prev = q;
   }
   uint32_t newCap = pool->threadCap;
   UserMutex_Unlock(&pool->lock);
   Log_Message("WORKER: queue with share %u opened; thread cap %u\n", share, newCap);
   return q;
}

void
WorkerPool_CloseQueue(WorkerQueue *q)
{
   if (q == nullptr) {
      return;
   }
   UserMutex_Lock(&pool->lock);
   ASSERT(q->running == 0);
   if (q->next == q) {
      pool->queues = nullptr;
   } else {
      q->prev->next = q->next;
      q->next->prev = q->prev;
      if (pool->queues == q) {
         pool->queues = q->next;
      }
   }
   UserMutex_Unlock(&pool->lock);
   memset(q, 0, sizeof *q);
   delete q;
}

WorkerItem *
WorkerPool_Submit(WorkerQueue *queue, uint64_t key, WorkerFn work, void *workData,
                  WorkerFn completion, void *completionData)
{
   ASSERT(pool != nullptr);
   UserMutex_Lock(&pool->lock);
   pool->submitted++;
   WorkerItem *item = static_cast<WorkerItem *>(ObjPool_Alloc(&pool->itemPool));
   item->work = work;
   item->workData = workData;
   item->completion = completion;
   item->completionData = completionData;
   item->key = key;
   item->queue = queue;
   ListAppend(&pool->queued, item, true);

   uint32_t a = pool->active.load();
   uint32_t share = queue != nullptr ? queue->share : WORKERPOOL_MAX_THREADS;
   uint32_t queueRunning = queue != nullptr ? queue->running : 0;
   if (a < pool->threadCap && pool->running.count + pool->queued.count > a &&
       (int64_t)queueRunning - pool->running.count + a < (int64_t)share) {
      if (!StartWorker()) {
         Log_Warning("WORKER: no new worker thread (%u running)\n", a);
         if (a == 0) {
            Panic("WORKER: no worker thread could be started\n");
         }
      }
   }
   WorkerSlot *idle = PopIdle();
   UserMutex_Unlock(&pool->lock);
   if (idle != nullptr) {
      WakeWorker(idle);
   }
   return item;
}

void
WorkerPool_Drain(WorkerQueue *queue)
{
   DrainWith(ItemFilter{queue, false, 0, false});
}

void
WorkerPool_DrainKey(uint64_t key)
{
   DrainWith(ItemFilter{nullptr, true, key, false});
}

uint64_t
WorkerPool_NewKey(void)
{
   return keyCounter.fetch_add(1);
}

uint32_t
WorkerPool_ThreadCap(void)
{
   return pool != nullptr ? pool->threadCap : 0;
}

uint32_t
WorkerPool_ThreadCount(void)
{
   if (pool == nullptr) {
      return 0;
   }
   UserMutex_Lock(&pool->lock);
   uint32_t n = pool->threadCount;
   UserMutex_Unlock(&pool->lock);
   return n;
}
