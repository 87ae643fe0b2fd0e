/*
 * pollDefault.cpp --
 *
 *    The default poll implementation.
 *
 *    State: three queues of callback entries by type (timers sorted by due
 *    time, devices, main loop), a free list of entries for reuse, and per
 *    device class (0-4) a wait array of up to 63 slots, one per waited
 *    handle, each pointing at the read and the write callback of that
 *    handle. A socket is waited on through an event its readiness is
 *    selected onto (platform/platSocketEvent.h), one record per socket.
 *
 *    Entries are reference counted: the queue holds one, every slot that
 *    points at an entry one, every running dispatch one; at 0 the entry
 *    goes to the free list. That is what lets a callback remove itself or
 *    others while it runs: a removed entry stays valid until its dispatch
 *    ends, and its on-queue flag tells the dispatcher not to fire it again.
 *
 *    Slave threads (PollDefault_InitWithSlaves): a class's main array keeps
 *    at most 60 handles of its own plus one proxy event per started slave;
 *    each slave waits on its 3 control events (resume, update, exit) and up
 *    to 60 more handles of the class. A slave whose handle is signalled
 *    reports it, sets its proxy and waits on its control events only until
 *    the loop, having fired that handle's callbacks, sends resume. The
 *    slave's handle list is guarded by its lock; everything else is the
 *    loop thread's.
 *
 *    Log texts and stops follow the system's own.
 */
#include "pollDefault/pollDefault.h"
#include "pollDefault/pollDefaultInt.h"

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platSocketEvent.h"
#include "platform/platThread.h"
#include "thread/vthread.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

constexpr int POLL_MAX_HANDLES = 63;           /* a class's wait array */
constexpr int POLL_MAX_OWN_WITH_SLAVES = 60;   /* the main array's own handles with slaves */
constexpr int POLL_SLAVES_PER_CLASS = 3;
constexpr int POLL_SLAVE_HANDLES = 60;
constexpr int POLL_SLAVE_CONTROL = 3;
constexpr int POLL_MAIN_LOOP_BATCH = 63;
constexpr int64_t POLL_PERIODIC_EARLY_US = 2000;   /* periodic timers may fire this early */
constexpr uint32_t POLL_SLAVE_STOP_MS = 15000;

/* The slave's control events, first in its wait list. */
constexpr uint32_t POLL_SLAVE_RESUME = 0;
constexpr uint32_t POLL_SLAVE_UPDATE = 1;
constexpr uint32_t POLL_SLAVE_EXIT = 2;

struct PollCallbackEntry {
   PollCallbackEntry *next;   /* queue link (or free-list link) */
   int refCount;
   PollClassSet classSet;
   int flags;
   bool onQueue;
   PollerFunction f;
   void *clientData;
   int64_t dueTime;           /* microseconds; 0 for non-timers */
   intptr_t info;             /* period, handle, socket or -1 */
   int type;                  /* the queue it lies in */
   uint64_t firedTurn;        /* turn in which a timer last fired */
};

struct PollDeviceSlot {
   PollCallbackEntry *read;
   PollCallbackEntry *write;
   intptr_t socket;           /* -1 for a plain handle */
   PlatHandle event;          /* the handle itself, or the socket's event */
   bool writeReady;
   int count;                 /* entries that use the slot */
};

struct PollSocketEvent {
   intptr_t socket;
   PlatHandle event;
   int32_t networkEvents;
   PollClassSet classSet;
   PollSocketEvent *next;
};

struct PollSlaveThread {
   int classIndex;
   int slaveIndex;
   bool started;
   bool abandoned;            /* did not end when stopped: never freed */
   PlatHandle control[POLL_SLAVE_CONTROL];
   PlatHandle proxy;
   PlatHandle thread;
   std::mutex lock;           /* guards numSlots and the slots' events */
   int numSlots;
   int rotation;
   PollDeviceSlot slots[POLL_SLAVE_HANDLES];
   std::atomic<PlatHandle> reported;   /* the signalled handle, 0 when none */
};

struct PollWaitArray {
   int numSlots;
   int rotation;
   PollDeviceSlot slots[POLL_MAX_HANDLES];
};

struct PollState {
   PollCallbackEntry *queue[POLL_NUM_QUEUES];
   PollCallbackEntry *freeList;
   bool deviceSetChanged;
   PollWaitArray classes[POLL_DEVICE_CLASSES];
   PollSocketEvent *sockets;
   PollSlaveThread *slaves;   /* POLL_DEVICE_CLASSES * POLL_SLAVES_PER_CLASS, or NULL */
   uint64_t turn;
};

static PollState *pollState;

const PollImpl pollDefaultImpl = {
   PollDefault_Init,
   PollDefault_Exit,
   PollDefault_LoopTimeout,
   PollDefault_CallbackAdd,
   PollDefault_CallbackRemove,
};

static void PollDefaultDump(int pollClass);

/*
 *----------------------------------------------------------------------
 * Small helpers
 *----------------------------------------------------------------------
 */

static PollDefaultClockFn pollClock = PlatClock_MonotonicUs;

/* How slaves are stopped: the time each is given, and whether it is asked to exit. */
static uint32_t pollSlaveStopMs = POLL_SLAVE_STOP_MS;
static bool pollSlaveStopSendsExit = true;

static int64_t
PollNowUs(void)
{
   return pollClock();
}

void
PollDefaultSetSlaveStop(uint32_t ms, bool sendExit)
{
   pollSlaveStopMs = ms;
   pollSlaveStopSendsExit = sendExit;
}

void
PollDefaultSetClock(PollDefaultClockFn clock)
{
   pollClock = clock != nullptr ? clock : PlatClock_MonotonicUs;
}

static PollSlaveThread *
PollClassSlaves(int pollClass)
{
   if (pollState->slaves == nullptr) {
      return nullptr;
   }
   return &pollState->slaves[pollClass * POLL_SLAVES_PER_CLASS];
}

static void
PollEntryRef(PollCallbackEntry *e)
{
   e->refCount++;
}

/* Drops a reference; at 0 the entry goes to the free list. */
static void
PollEntryDeref(PollCallbackEntry *e)
{
   ASSERT(e->refCount > 0);
   if (--e->refCount == 0) {
      e->next = pollState->freeList;
      pollState->freeList = e;
   }
}

static PollCallbackEntry *
PollEntryAlloc(void)
{
   PollCallbackEntry *e = pollState->freeList;
   if (e != nullptr) {
      pollState->freeList = e->next;
      memset(e, 0, sizeof *e);
   } else {
      e = static_cast<PollCallbackEntry *>(calloc(1, sizeof *e));
      if (e == nullptr) {
         MEM_ALLOC_PANIC();
      }
   }
   return e;
}

/* Inserts a timer ahead of the first one due at the same time or later. */
static void
PollInsertTimer(PollCallbackEntry *e)
{
   PollCallbackEntry **link = &pollState->queue[POLL_REALTIME];
   while (*link != nullptr && (*link)->dueTime < e->dueTime) {
      link = &(*link)->next;
   }
   e->next = *link;
   *link = e;
   e->onQueue = true;
}

static void
PollUnlink(PollCallbackEntry *e)
{
   for (PollCallbackEntry **link = &pollState->queue[e->type]; *link != nullptr;
        link = &(*link)->next) {
      if (*link == e) {
         *link = e->next;
         break;
      }
   }
   e->next = nullptr;
   e->onQueue = false;
}

/*
 *----------------------------------------------------------------------
 * Sockets
 *----------------------------------------------------------------------
 */

/* The network events a device callback's flags ask for. */
static int32_t
PollSocketEventsFor(int flags)
{
   int32_t events = (flags & POLL_FLAG_READ) != 0 ? FD_READ | FD_ACCEPT | FD_CLOSE : FD_CLOSE;
   if ((flags & POLL_FLAG_WRITE) != 0) {
      events |= FD_WRITE | FD_CONNECT;
   }
   return events;
}

static PollSocketEvent **
PollSocketFind(intptr_t socket)
{
   PollSocketEvent **link = &pollState->sockets;
   while (*link != nullptr && (*link)->socket != socket) {
      link = &(*link)->next;
   }
   return link;
}

/* Adds a callback's network events to its socket's selection; returns the socket's event. */
static PlatHandle
PollDefaultSocketSelect(intptr_t socket, int flags, const PollClassSet &classSet)
{
   PollSocketEvent **link = PollSocketFind(socket);
   PollSocketEvent *rec = *link;
   if (rec == nullptr) {
      rec = static_cast<PollSocketEvent *>(calloc(1, sizeof *rec));
      if (rec == nullptr) {
         MEM_ALLOC_PANIC();
      }
      rec->socket = socket;
      rec->event = PlatSocketEvent_CreateEvent();
      if (rec->event == 0) {
         NOT_IMPLEMENTED();
      }
      *link = rec;
   }
   for (int w = 0; w < 4; w++) {
      rec->classSet.bits[w] |= classSet.bits[w];
   }
   rec->networkEvents |= PollSocketEventsFor(flags);
   if (!PlatSocketEvent_Select((int)socket, rec->event, rec->networkEvents)) {
      NOT_IMPLEMENTED();
   }
   return rec->event;
}

/*
 * Brings a socket's selection back to what the device callbacks still on
 * the queue ask for; when nothing but FD_CLOSE would remain, deregisters
 * the socket and frees its record and event. Recomputing from the queue
 * (rather than taking one callback's events away) keeps the events that
 * another callback of the same socket still needs.
 */
static void
PollDefaultSocketDeselect(intptr_t socket)
{
   PollSocketEvent **link = PollSocketFind(socket);
   PollSocketEvent *rec = *link;
   if (rec == nullptr) {
      return;
   }
   int32_t events = 0;
   for (PollCallbackEntry *e = pollState->queue[POLL_DEVICE]; e != nullptr; e = e->next) {
      if ((e->flags & POLL_FLAG_SOCKET) != 0 && e->info == socket) {
         events |= PollSocketEventsFor(e->flags);
      }
   }
   bool drop = (events & ~FD_CLOSE) == 0;
   if (!drop && events == rec->networkEvents) {
      return;
   }
   rec->networkEvents = events;
   bool ok = drop ? PlatSocketEvent_Select((int)socket, 0, 0)
                  : PlatSocketEvent_Select((int)socket, rec->event, events);
   if (!ok) {
      uint32_t err = PlatError_GetLast();
      if (err == WSAENOTSOCK) {
         Log_Message("WSAEventSelect() on closed socket, ignoring.\n");
      } else {
         Log_Message("WSAEventSelect() error: %s\n", Err_CodeToText((Err_Number)err));
         NOT_IMPLEMENTED_BUG(0);
      }
   }
   if (drop) {
      *link = rec->next;
      PlatSocketEvent_CloseEvent(rec->event);
      free(rec);
   }
}

/*
 *----------------------------------------------------------------------
 * Wait arrays
 *----------------------------------------------------------------------
 */

/* The slot of a handle in a class (main array or a slave's); sets *slave for a slave's. */
static PollDeviceSlot *
PollFindSlot(int pollClass, PlatHandle event, PollSlaveThread **slave)
{
   PollWaitArray *arr = &pollState->classes[pollClass];
   *slave = nullptr;
   for (int i = 0; i < arr->numSlots; i++) {
      if (arr->slots[i].event == event) {
         return &arr->slots[i];
      }
   }
   PollSlaveThread *slaves = PollClassSlaves(pollClass);
   for (int k = 0; slaves != nullptr && k < POLL_SLAVES_PER_CLASS; k++) {
      for (int i = 0; i < slaves[k].numSlots; i++) {
         if (slaves[k].slots[i].event == event) {
            *slave = &slaves[k];
            return &slaves[k].slots[i];
         }
      }
   }
   return nullptr;
}

static void
PollSlotInit(PollDeviceSlot *slot, PlatHandle event, intptr_t socket)
{
   memset(slot, 0, sizeof *slot);
   slot->socket = socket;
   slot->event = event;
}

static void
PollSlaveSignal(PollSlaveThread *slave, int which)
{
   if (!PlatEvent_Set(slave->control[which])) {
      uint32_t err = PlatError_GetLast();
      Log_Message("POLL slave thread bad return value from SetEvent, error %d (%s) event %d\n",
                  (int)err, Err_CodeToText((Err_Number)err), which);
   }
}

static uint32_t PollSlaveMain(void *arg);

/* Starts a slave: 0, or 1 when its events cannot be made, 3 when its thread cannot start. */
static int
PollDefaultStartSlave(PollSlaveThread *slave)
{
   int created = 0;
   for (; created < POLL_SLAVE_CONTROL; created++) {
      slave->control[created] = PlatEvent_Create(false, false, nullptr);
      if (slave->control[created] == 0) {
         uint32_t err = PlatError_GetLast();
         Log_Message("POLL Could not create event %d for slave thread %d,class %d, error %d(%s)\n",
                     created, slave->slaveIndex, slave->classIndex, (int)err,
                     Err_CodeToText((Err_Number)err));
         break;
      }
   }
   int result = 0;
   if (created < POLL_SLAVE_CONTROL) {
      result = POLL_STATUS_ERROR;
   } else {
      slave->proxy = PlatEvent_Create(false, false, nullptr);
      if (slave->proxy == 0) {
         uint32_t err = PlatError_GetLast();
         Log_Message("POLL Could not create main thread event for slave thread %d,class %d, "
                     "error %d(%s)\n", slave->slaveIndex, slave->classIndex, (int)err,
                     Err_CodeToText((Err_Number)err));
         result = POLL_STATUS_ERROR;
      } else {
         slave->reported = 0;
         slave->thread = PlatThread_Create(PollSlaveMain, slave, 0, nullptr);
         if (slave->thread == 0) {
            uint32_t err = PlatError_GetLast();
            Log_Message("POLL Could not create poll slave thread %d, class %d,error %d(%s)\n",
                        slave->slaveIndex, slave->classIndex, (int)err,
                        Err_CodeToText((Err_Number)err));
            PlatHandle_Close(slave->proxy);
            slave->proxy = 0;
            result = POLL_STATUS_FULL;
         }
      }
   }
   if (result != 0) {
      for (int i = 0; i < created; i++) {
         PlatHandle_Close(slave->control[i]);
         slave->control[i] = 0;
      }
      return result;
   }
   slave->started = true;
   return 0;
}

/*
 * Finds or makes the slot of a handle in one class and points it at the
 * entry for READ and / or WRITE. Returns 0, POLL_STATUS_FULL when the
 * class has no room, POLL_STATUS_BADARG when the slot already has another
 * callback of that kind, or a slave start failure.
 */
static int
PollAddToClass(int pollClass, PollCallbackEntry *e, PlatHandle event, intptr_t socket)
{
   PollSlaveThread *slave;
   PollDeviceSlot *slot = PollFindSlot(pollClass, event, &slave);
   if (slot != nullptr) {
      if (((e->flags & POLL_FLAG_READ) != 0 && slot->read != nullptr) ||
          ((e->flags & POLL_FLAG_WRITE) != 0 && slot->write != nullptr)) {
         return POLL_STATUS_BADARG;
      }
   } else {
      PollWaitArray *arr = &pollState->classes[pollClass];
      PollSlaveThread *slaves = PollClassSlaves(pollClass);
      int ownLimit = slaves != nullptr ? POLL_MAX_OWN_WITH_SLAVES : POLL_MAX_HANDLES;
      if (arr->numSlots < ownLimit) {
         slot = &arr->slots[arr->numSlots++];
         PollSlotInit(slot, event, socket);
      } else {
         for (int k = 0; slaves != nullptr && k < POLL_SLAVES_PER_CLASS; k++) {
            slave = &slaves[k];
            if (slave->numSlots >= POLL_SLAVE_HANDLES) {
               continue;
            }
            if (!slave->started) {
               int rc = PollDefaultStartSlave(slave);
               if (rc != 0) {
                  return rc;
               }
            }
            {
               std::lock_guard<std::mutex> guard(slave->lock);
               slot = &slave->slots[slave->numSlots++];
               PollSlotInit(slot, event, socket);
            }
            PollSlaveSignal(slave, POLL_SLAVE_UPDATE);
            break;
         }
         if (slot == nullptr) {
            return POLL_STATUS_FULL;
         }
      }
   }
   if ((e->flags & POLL_FLAG_READ) != 0) {
      slot->read = e;
      slot->count++;
      PollEntryRef(e);
   }
   if ((e->flags & POLL_FLAG_WRITE) != 0) {
      slot->write = e;
      slot->count++;
      PollEntryRef(e);
   }
   return 0;
}

/*
 * Clears every slot of a class that points at the entry; a slot that no
 * entry uses any more leaves the array (the following ones move down).
 */
static void
PollRemoveFromClass(int pollClass, PollCallbackEntry *e)
{
   auto clear = [e](PollDeviceSlot *slot) {
      if (slot->read == e) {
         slot->read = nullptr;
         slot->count--;
         PollEntryDeref(e);
      }
      if (slot->write == e) {
         slot->write = nullptr;
         slot->count--;
         PollEntryDeref(e);
      }
      return slot->count == 0;
   };

   PollWaitArray *arr = &pollState->classes[pollClass];
   for (int i = 0; i < arr->numSlots;) {
      if (clear(&arr->slots[i])) {
         memmove(&arr->slots[i], &arr->slots[i + 1],
                 (size_t)(arr->numSlots - i - 1) * sizeof arr->slots[0]);
         arr->numSlots--;
      } else {
         i++;
      }
   }
   PollSlaveThread *slaves = PollClassSlaves(pollClass);
   for (int k = 0; slaves != nullptr && k < POLL_SLAVES_PER_CLASS; k++) {
      PollSlaveThread *slave = &slaves[k];
      bool changed = false;
      for (int i = 0; i < slave->numSlots;) {
         if (clear(&slave->slots[i])) {
            PlatHandle gone = slave->slots[i].event;
            {
               std::lock_guard<std::mutex> guard(slave->lock);
               memmove(&slave->slots[i], &slave->slots[i + 1],
                       (size_t)(slave->numSlots - i - 1) * sizeof slave->slots[0]);
               slave->numSlots--;
            }
            PlatHandle expected = gone;
            slave->reported.compare_exchange_strong(expected, 0);
            changed = true;
         } else {
            i++;
         }
      }
      if (changed) {
         /* Stop the slave waiting on a handle its owner may close now. */
         PollSlaveSignal(slave, POLL_SLAVE_UPDATE);
      }
   }
}

/*
 * Takes an entry off its queue. A device entry leaves its slots first,
 * then its socket's selection is brought up to date (so that no slot
 * still names the socket's event when that is closed).
 */
static void
PollDefaultDequeue(PollCallbackEntry *e)
{
   PollUnlink(e);
   if (e->type == POLL_DEVICE) {
      for (int c = 0; c < POLL_DEVICE_CLASSES; c++) {
         if (PollClassSet_IsMember(e->classSet, c)) {
            PollRemoveFromClass(c, e);
         }
      }
      if ((e->flags & POLL_FLAG_SOCKET) != 0) {
         PollDefaultSocketDeselect(e->info);
      }
      pollState->deviceSetChanged = true;
   }
   PollEntryDeref(e);
}

/*
 *----------------------------------------------------------------------
 * Set-up and shut-down
 *----------------------------------------------------------------------
 */

void
PollDefault_Init(void)
{
   if (pollState != nullptr) {
      return;   /* set up already: keep what is registered */
   }
   pollState = static_cast<PollState *>(calloc(1, sizeof *pollState));
   if (pollState == nullptr) {
      MEM_ALLOC_PANIC();
   }
   for (int c = 0; c < POLL_DEVICE_CLASSES; c++) {
      pollState->classes[c].rotation = -1;
   }
}

void
PollDefault_InitWithSlaves(void)
{
   Poll_InitDefault();
   if (pollState->slaves != nullptr) {
      return;
   }
   int n = POLL_DEVICE_CLASSES * POLL_SLAVES_PER_CLASS;
   PollSlaveThread *slaves = new (std::nothrow) PollSlaveThread[n]();
   if (slaves == nullptr) {
      MEM_ALLOC_PANIC();
   }
   for (int i = 0; i < n; i++) {
      slaves[i].classIndex = i / POLL_SLAVES_PER_CLASS;
      slaves[i].slaveIndex = i % POLL_SLAVES_PER_CLASS;
   }
   pollState->slaves = slaves;
}

/*
 * Stops a started slave. One that does not end in time is terminated: it
 * waits in poll(), where the termination reaches it. Only a slave that
 * does not end even then is left alone (its record is never freed).
 */
static void
PollDefaultStopSlave(PollSlaveThread *slave)
{
   {
      std::lock_guard<std::mutex> guard(slave->lock);
      slave->numSlots = 0;
   }
   if (pollSlaveStopSendsExit) {
      PollSlaveSignal(slave, POLL_SLAVE_EXIT);
   }
   if (PlatWait_One(slave->thread, pollSlaveStopMs) != WAIT_OBJECT_0) {
      Log_Message("POLL slave thread %d, class %d did not end in %u ms, terminating it\n",
                  slave->slaveIndex, slave->classIndex, (unsigned)pollSlaveStopMs);
      /*
       * The terminated thread still has to unwind: it gets the full stop
       * bound for that, whatever bound its own ending was given.
       */
      if (!PlatThread_Terminate(slave->thread) ||
          PlatWait_One(slave->thread, POLL_SLAVE_STOP_MS) != WAIT_OBJECT_0) {
         Log_Message("POLL slave thread %d, class %d did not end\n", slave->slaveIndex,
                     slave->classIndex);
         slave->abandoned = true;
         return;
      }
   }
   PlatHandle_Close(slave->thread);
   for (PlatHandle &h : slave->control) {
      PlatHandle_Close(h);
      h = 0;
   }
   PlatHandle_Close(slave->proxy);
   slave->started = false;
}

static void
PollFreeList(PollCallbackEntry *e)
{
   while (e != nullptr) {
      PollCallbackEntry *next = e->next;
      free(e);
      e = next;
   }
}

void
PollDefault_Exit(void)
{
   if (pollState == nullptr) {
      return;
   }
   if (pollState->slaves != nullptr) {
      bool abandoned = false;
      for (int i = 0; i < POLL_DEVICE_CLASSES * POLL_SLAVES_PER_CLASS; i++) {
         if (pollState->slaves[i].started) {
            PollDefaultStopSlave(&pollState->slaves[i]);
         }
         abandoned |= pollState->slaves[i].abandoned;
      }
      if (!abandoned) {
         delete[] pollState->slaves;
      }
   }
   for (PollSocketEvent *rec = pollState->sockets; rec != nullptr;) {
      PollSocketEvent *next = rec->next;
      PlatSocketEvent_Select((int)rec->socket, 0, 0);
      PlatSocketEvent_CloseEvent(rec->event);
      free(rec);
      rec = next;
   }
   for (int t = 0; t < POLL_NUM_QUEUES; t++) {
      PollFreeList(pollState->queue[t]);
   }
   PollFreeList(pollState->freeList);
   free(pollState);
   pollState = nullptr;
}

/*
 *----------------------------------------------------------------------
 * Adding and removing callbacks
 *----------------------------------------------------------------------
 */

int
PollDefault_CallbackAdd(PollClassSet classSet, int flags, PollerFunction f, void *clientData,
                        int type, intptr_t info, void *lock)
{
   (void)lock;
   ASSERT(pollState != nullptr);
   if (type == POLL_VIRTUALREALTIME || type == POLL_TYPE_NONE) {
      NOT_IMPLEMENTED();
   }
   if (type < POLL_VIRTUALREALTIME || type >= POLL_NUM_QUEUES) {
      NOT_REACHED();
   }
   if (type == POLL_REALTIME &&
       !PollClassSet_Equals(classSet, PollClassSet_Singleton(POLL_CS_MAIN))) {
      NOT_IMPLEMENTED();
   }
   if (type == POLL_DEVICE && (flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
      flags |= POLL_FLAG_READ;
   }

   PollCallbackEntry *e = PollEntryAlloc();
   e->classSet = classSet;
   e->flags = flags;
   e->f = f;
   e->clientData = clientData;
   e->refCount = 1;
   e->type = type;

   if (type == POLL_REALTIME) {
      e->info = (flags & POLL_FLAG_PERIODIC) != 0 ? info : 0;
      e->dueTime = PollNowUs() + (int64_t)info;
      ASSERT(e->dueTime > 0);
      PollInsertTimer(e);
      return POLL_STATUS_OK;
   }
   if (type == POLL_MAIN_LOOP) {
      e->info = -1;
      e->next = pollState->queue[POLL_MAIN_LOOP];
      pollState->queue[POLL_MAIN_LOOP] = e;
      e->onQueue = true;
      return POLL_STATUS_OK;
   }

   /* A device. */
   e->info = info;
   bool isSocket = (flags & POLL_FLAG_SOCKET) != 0;
   if (isSocket && (flags & POLL_FLAG_WRITE) != 0 &&
       PlatSocketEvent_GetType((int)info) != PLAT_SOCK_STREAM) {
      NOT_IMPLEMENTED();
   }
   PlatHandle event = isSocket ? PollDefaultSocketSelect(info, flags, classSet)
                               : (PlatHandle)info;
   intptr_t socket = isSocket ? info : -1;
   int result = POLL_STATUS_OK;
   int c = 0;
   for (; c < POLL_DEVICE_CLASSES; c++) {
      if (PollClassSet_IsMember(classSet, c)) {
         result = PollAddToClass(c, e, event, socket);
         if (result != POLL_STATUS_OK) {
            break;
         }
      }
   }
   if (result != POLL_STATUS_OK) {
      if (result == POLL_STATUS_FULL) {
         Log_Message("%s:%d reached array limit\n", __FILE__, __LINE__);
      }
      for (int done = 0; done < c; done++) {
         if (PollClassSet_IsMember(classSet, done)) {
            PollRemoveFromClass(done, e);
         }
      }
      if (isSocket) {
         PollDefaultSocketDeselect(info);
      }
      PollEntryDeref(e);
      return result;
   }

   if (isSocket && (flags & POLL_FLAG_WRITE) != 0 && PlatSocketEvent_SendZero((int)info) == 0) {
      /* Writable now: fire on the next wait instead of waiting for FD_WRITE. */
      for (c = 0; c < POLL_DEVICE_CLASSES; c++) {
         PollSlaveThread *slave;
         PollDeviceSlot *slot = PollClassSet_IsMember(classSet, c)
                                   ? PollFindSlot(c, event, &slave)
                                   : nullptr;
         if (slot != nullptr) {
            slot->writeReady = true;
         }
      }
      PlatEvent_Set(event);
   }
   e->next = pollState->queue[POLL_DEVICE];
   pollState->queue[POLL_DEVICE] = e;
   e->onQueue = true;
   return POLL_STATUS_OK;
}

bool
PollDefault_CallbackRemove(PollClassSet classSet, int flags, PollerFunction f,
                           void *clientData, int type)
{
   ASSERT(pollState != nullptr);
   if (type < POLL_REALTIME || type >= POLL_NUM_QUEUES) {
      return false;
   }
   if (type == POLL_DEVICE && (flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
      flags |= POLL_FLAG_READ;
   }
   for (PollCallbackEntry *e = pollState->queue[type]; e != nullptr; e = e->next) {
      if (e->f == f && e->clientData == clientData && e->flags == flags &&
          PollClassSet_Equals(e->classSet, classSet)) {
         PollDefaultDequeue(e);
         return true;
      }
   }
   return false;
}

/*
 *----------------------------------------------------------------------
 * Running the loop
 *----------------------------------------------------------------------
 */

/* Calls an entry that is still registered, taking it off its queue unless periodic. */
static void
PollFireEntry(PollCallbackEntry *e)
{
   if (e == nullptr || !e->onQueue) {
      return;
   }
   PollEntryRef(e);
   if ((e->flags & POLL_FLAG_PERIODIC) == 0) {
      PollDefaultDequeue(e);
   }
   e->f(e->clientData);
   PollEntryDeref(e);
}

static void
PollRunMainLoopCallbacks(int pollClass)
{
   PollCallbackEntry *batch[POLL_MAIN_LOOP_BATCH];
   int n = 0;
   for (PollCallbackEntry *e = pollState->queue[POLL_MAIN_LOOP];
        e != nullptr && n < POLL_MAIN_LOOP_BATCH; e = e->next) {
      if (PollClassSet_IsMember(e->classSet, pollClass)) {
         PollEntryRef(e);
         batch[n++] = e;
      }
   }
   for (int i = 0; i < n; i++) {
      PollFireEntry(batch[i]);
   }
   for (int i = 0; i < n; i++) {
      PollEntryDeref(batch[i]);
   }
}

/*
 * Fires the timers that are due, periodic ones up to 2000 us early. The
 * walk starts again at the head after every firing (a callback may have
 * changed the queue); a periodic timer fires at most once per turn, so a
 * period shorter than the early margin cannot hold the loop here.
 */
static void
PollRunTimers(int pollClass)
{
   if (pollState->queue[POLL_REALTIME] == nullptr) {
      return;   /* no timer: no clock reading */
   }
   int64_t now = PollNowUs();
   uint64_t turn = pollState->turn;
   bool fired;
   do {
      fired = false;
      for (PollCallbackEntry *e = pollState->queue[POLL_REALTIME]; e != nullptr; e = e->next) {
         if (e->dueTime > now + POLL_PERIODIC_EARLY_US) {
            break;
         }
         bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
         if (!PollClassSet_IsMember(e->classSet, pollClass) || e->firedTurn == turn ||
             (e->dueTime > now && !periodic)) {
            continue;
         }
         /* The queue's reference becomes this dispatch's. */
         PollUnlink(e);
         e->firedTurn = turn;
         if (periodic) {
            e->dueTime = now + (int64_t)e->info;
            PollInsertTimer(e);
            PollEntryRef(e);
         }
         e->f(e->clientData);
         PollEntryDeref(e);
         fired = true;
         break;
      }
   } while (fired);
}

/* Microseconds to wait this turn: up to the class's next timer, at most timeoutUs. */
static int64_t
PollWaitTime(int pollClass, int64_t timeoutUs)
{
   if (timeoutUs == 0) {
      return 0;
   }
   for (PollCallbackEntry *e = pollState->queue[POLL_REALTIME]; e != nullptr; e = e->next) {
      if (PollClassSet_IsMember(e->classSet, pollClass)) {
         int64_t untilDue = e->dueTime - PollNowUs();
         if (untilDue < 0) {
            untilDue = 0;
         }
         return timeoutUs < 0 || untilDue < timeoutUs ? untilDue : timeoutUs;
      }
   }
   return timeoutUs;
}

/*
 * A socket was closed while callbacks were registered on it: they can
 * never fire again, and its closed descriptor would wake every wait. Each
 * of them leaves the loop as if removed (a later removal by its owner
 * finds nothing), which also ends the socket's selection and frees its
 * event.
 */
static void
PollDefaultDropClosedSocket(intptr_t socket)
{
   Log_Message("POLL socket %d was closed with its callbacks registered; removing them\n",
               (int)socket);
   PollCallbackEntry *e = pollState->queue[POLL_DEVICE];
   while (e != nullptr) {
      if ((e->flags & POLL_FLAG_SOCKET) != 0 && e->info == socket) {
         PollDefaultDequeue(e);
         e = pollState->queue[POLL_DEVICE];   /* the queue changed: from its head again */
      } else {
         e = e->next;
      }
   }
}

/*
 * A socket's slot was signalled: read its network events and fire the
 * read and / or write callback; while the write callback stays registered
 * and a zero-byte send succeeds, the slot is made to fire again.
 */
static void
PollDefaultFireSocket(int pollClass, PollDeviceSlot *slot)
{
   intptr_t socket = slot->socket;
   PlatHandle event = slot->event;
   PlatNetworkEvents ne;
   if (!PlatSocketEvent_Enum((int)socket, event, &ne)) {
      if (PlatError_GetLast() != WSAENOTSOCK) {
         NOT_IMPLEMENTED();
      }
      PollDefaultDropClosedSocket(socket);
      return;
   }
   bool wantRead = (ne.networkEvents & (FD_READ | FD_ACCEPT)) != 0;
   bool wantWrite = (ne.networkEvents & (FD_WRITE | FD_CONNECT)) != 0 || slot->writeReady;
   slot->writeReady = false;
   if ((ne.networkEvents & FD_CLOSE) != 0) {
      wantRead = wantWrite = true;
   }
   PollCallbackEntry *r = wantRead ? slot->read : nullptr;
   PollCallbackEntry *w = wantWrite ? slot->write : nullptr;
   /* slot may move or go while the callbacks run: use only r, w and event below. */
   if (r != nullptr) {
      PollEntryRef(r);
   }
   if (w != nullptr) {
      PollEntryRef(w);
   }
   PollFireEntry(r);
   if (w != nullptr) {
      if (w != r) {
         PollFireEntry(w);
      }
      PollSlaveThread *slave;
      PollDeviceSlot *current = w->onQueue ? PollFindSlot(pollClass, event, &slave) : nullptr;
      if (current != nullptr && current->write == w &&
          PlatSocketEvent_SendZero((int)socket) == 0) {
         current->writeReady = true;
         PlatEvent_Set(event);
      }
   }
   if (r != nullptr) {
      PollEntryDeref(r);
   }
   if (w != nullptr) {
      PollEntryDeref(w);
   }
}

static void
PollFireSlot(int pollClass, PollDeviceSlot *slot)
{
   if (slot->socket != -1) {
      PollDefaultFireSocket(pollClass, slot);
   } else {
      PollFireEntry(slot->read);
   }
}

/* Window input on the loop's thread: UI threads (ids 1, 2) keep it for their own loop. */
static void
PollHandleWindowInput(void)
{
   PlatMsg msg;
   VThreadID id = VThread_GetCurrentId();
   if (id == 1 || id == 2) {
      PlatMsg_Peek(&msg, 0, 0, 0, PM_NOREMOVE);
      return;
   }
   if (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
      Log_Message("Ignoring windows message posted to non-UI thread. hwnd %d msg %d wp %08x "
                  "lp %08x\n", (int)msg.hwnd, (int)msg.message, (unsigned)msg.wParam,
                  (unsigned)msg.lParam);
   }
}

static void
PollDefaultWait(int64_t timeUs, int pollClass)
{
   PollWaitArray *arr = pollClass < POLL_DEVICE_CLASSES ? &pollState->classes[pollClass]
                                                        : nullptr;
   PollSlaveThread *slaves = arr != nullptr ? PollClassSlaves(pollClass) : nullptr;
   PlatHandle events[POLL_MAX_HANDLES + POLL_SLAVES_PER_CLASS];
   PollSlaveThread *proxyOf[POLL_SLAVES_PER_CLASS];
   int own = arr != nullptr ? arr->numSlots : 0;
   int count = 0;
   int proxies = 0;

   if (own > 0) {
      arr->rotation = (arr->rotation + 1) % own;
      if (arr->rotation < 0) {
         arr->rotation = 0;
      }
      for (int k = 0; k < own; k++) {
         events[count++] = arr->slots[(arr->rotation + k) % own].event;
      }
   }
   for (int k = 0; slaves != nullptr && k < POLL_SLAVES_PER_CLASS; k++) {
      if (slaves[k].started) {
         proxyOf[proxies++] = &slaves[k];
         events[count++] = slaves[k].proxy;
      }
   }
   if (count == 0 && timeUs == 0) {
      return;
   }

   uint32_t ms = timeUs < 0 ? INFINITE : (uint32_t)std::min<int64_t>((timeUs + 999) / 1000,
                                                                      INFINITE - 1);
   pollState->deviceSetChanged = false;
   uint32_t r = PlatMsg_WaitForMultiple((uint32_t)count, events, ms, QS_ALLINPUT,
                                        MWMO_ALERTABLE);

   if (r < (uint32_t)count) {
      if (pollState->deviceSetChanged) {
         PlatEvent_Set(events[r]);
         return;
      }
      if ((int)r < own) {
         PollFireSlot(pollClass, &arr->slots[((int)r + arr->rotation) % own]);
         return;
      }
      PollSlaveThread *slave = proxyOf[(int)r - own];
      PlatHandle reported = slave->reported.exchange(0);
      PollDeviceSlot *slot = nullptr;
      for (int i = 0; reported != 0 && i < slave->numSlots; i++) {
         if (slave->slots[i].event == reported) {
            slot = &slave->slots[i];
         }
      }
      if (slot != nullptr) {
         PollFireSlot(pollClass, slot);
      }
      PollSlaveSignal(slave, POLL_SLAVE_RESUME);
      return;
   }
   if (r == (uint32_t)count) {
      PollHandleWindowInput();
      return;
   }
   if (r == WAIT_TIMEOUT || r == WAIT_IO_COMPLETION) {
      return;
   }
   uint32_t err = PlatError_GetLast();
   Log_Message("POLL bad return value %d from WaitForMultiple, error %d (%s)\n", (int)r,
               (int)err, Err_CodeToText((Err_Number)err));
   Log_Message("POLL timeout %d totalEvents %d\n", (int)ms, count);
   Log_Message("POLL waited on events:\n");
   for (int i = 0; i < count; i++) {
      Log_Message("POLL   handle %d\n", (int)events[i]);
   }
   PollDefaultDump(pollClass);
   NOT_REACHED_BUG(0);
}

void
PollDefault_LoopTimeout(bool loop, bool *exit, int pollClass, int64_t timeoutUs)
{
   ASSERT(pollState != nullptr);
   ASSERT(pollClass >= 0 && pollClass < POLL_MAX_CLASSES);
   if (exit != nullptr && *exit) {
      Log_Message("Poll: Asked to return before even starting!\n");
      return;
   }
   for (;;) {
      pollState->turn++;
      PollRunMainLoopCallbacks(pollClass);
      if (exit != nullptr && *exit) {
         break;
      }
      PollRunTimers(pollClass);
      if (exit != nullptr && *exit) {
         break;
      }
      PollDefaultWait(PollWaitTime(pollClass, timeoutUs), pollClass);
      if ((exit != nullptr && *exit) || !loop) {
         break;
      }
   }
}

/*
 *----------------------------------------------------------------------
 * Slave threads
 *----------------------------------------------------------------------
 */

static void
PollSlaveLogList(const PlatHandle *list, int n)
{
   for (int i = 0; i < n; i++) {
      Log_Message("POLL   handle %d\n", (int)list[i]);
   }
}

static uint32_t
PollSlaveMain(void *arg)
{
   PollSlaveThread *slave = static_cast<PollSlaveThread *>(arg);
   bool full = true;   /* waiting on the handles too, not only the control events */

   for (;;) {
      PlatHandle list[POLL_SLAVE_CONTROL + POLL_SLAVE_HANDLES];
      int n = 0;
      for (PlatHandle h : slave->control) {
         list[n++] = h;
      }
      if (full) {
         std::lock_guard<std::mutex> guard(slave->lock);
         int m = slave->numSlots;
         if (m > 0) {
            slave->rotation = (slave->rotation + 1) % m;
            for (int k = 0; k < m; k++) {
               list[n++] = slave->slots[(slave->rotation + k) % m].event;
            }
         }
      }
      uint32_t r = PlatWait_Any((uint32_t)n, list, INFINITE);
      if (r == WAIT_OBJECT_0 + POLL_SLAVE_RESUME) {
         full = true;
      } else if (r == WAIT_OBJECT_0 + POLL_SLAVE_UPDATE) {
         continue;
      } else if (r == WAIT_OBJECT_0 + POLL_SLAVE_EXIT) {
         return 0;
      } else if (r < (uint32_t)n) {
         slave->reported = list[r];
         if (!PlatEvent_Set(slave->proxy)) {
            uint32_t err = PlatError_GetLast();
            Log_Message("POLL slave thread bad return value from SetEvent, error %d (%s) "
                        "event %d\n", (int)err, Err_CodeToText((Err_Number)err), (int)slave->proxy);
         }
         full = false;
      } else if (r == WAIT_FAILED && PlatError_GetLast() == ERROR_INVALID_HANDLE) {
         Log_Message("POLL slave thread invalid handle  fromWaitForMultiple, error \n");
         PollSlaveLogList(list, n);
      } else {
         uint32_t err = PlatError_GetLast();
         Log_Message("POLL slave thread bad return value %d fromWaitForMultiple, error %d (%s)\n",
                     (int)r, (int)err, Err_CodeToText((Err_Number)err));
         PollSlaveLogList(list, n);
         PollDefaultDump(slave->classIndex);
         NOT_REACHED_BUG(0);
      }
   }
}

/*
 *----------------------------------------------------------------------
 * Diagnostics
 *----------------------------------------------------------------------
 */

static void
PollDefaultDump(int pollClass)
{
   Log_Message("POLL class %d\n", pollClass);
   for (int t = POLL_REALTIME; t < POLL_NUM_QUEUES; t++) {
      for (PollCallbackEntry *e = pollState->queue[t]; e != nullptr; e = e->next) {
         if (!PollClassSet_IsMember(e->classSet, pollClass)) {
            continue;
         }
         bool good = true;
         if (t == POLL_DEVICE) {
            good = (e->flags & POLL_FLAG_SOCKET) != 0
                      ? PlatSocketEvent_GetType((int)e->info) >= 0
                      : PlatHandle_IsValid((PlatHandle)e->info);
         }
         Log_Message("POLL func %p(%p) flags %#x count %d onQueue %d handle %Id %s\n",
                     (void *)e->f, e->clientData, (unsigned)e->flags, e->refCount,
                     (int)e->onQueue, (intptr_t)e->info, good ? "good" : "bad");
      }
   }
}
