/*
 * qorPoll.cpp --
 *
 *    The VM process's poll implementation (see qorPoll.h).
 *
 *    Each class keeps four lists of queue nodes, one per type (time-source
 *    timers and real-time timers sorted by deadline, devices, every-pass
 *    callbacks), and a list of pending additions. An entry in n classes
 *    has n nodes. Additions only go to the pending list (a pending timer
 *    also goes into its class's sorted runs, so that its place is found
 *    as it is added and not in the pass); removals only mark the entry.
 *    A class's compaction, at the start of each pass of the thread that
 *    polls it, moves pending nodes into place and, when the
 *    class is not busy, unlinks the nodes of removed entries. The timer
 *    walks drop removed nodes from the front of their lists as they meet
 *    them (they restart from the head after every call, so nothing holds
 *    a node of those lists across a callback); the every-pass walk keeps
 *    its place across callbacks, which is why compaction waits for a class
 *    that is not busy.
 *
 *    Locks: in multithreaded mode every list, class slot and socket record
 *    is touched under the poll lock; a pass holds it except around each
 *    callback and each wait. The removed and in-flight bytes of an entry
 *    are read and written under it too; a call that was marked in flight
 *    and then removed while its thread waited for the machine lock or the
 *    entry's own lock is not made.
 */
#include "qor/poll/qorPoll.h"
#include "qor/locks/lockName.h"

#include "err/err.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platSocketEvent.h"
#include "qor/locks/qorLocks.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#if QOR_STATS_BUILD
#include "qor/statsCounters/statsCounters.h"
#endif

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kMaxClasses = POLL_MAX_CLASSES;
constexpr int kMaxHandles = QORPOLL_MAX_HANDLES;
constexpr uint32_t kPollLockRank = 0xFFFD;
constexpr int64_t kPeriodicEarlyUs = 2000;
constexpr int kUiThread = 1;
constexpr int64_t kWaitForChangeUs = 1000000;
/* Sorted runs of a class's pending timers of one type: run k holds 2^k nodes (the last one more). */
constexpr int kTimerRuns = 32;

struct PollSocket;

struct PollEntry {
   PollEntry *freeNext;
   int references;
   PollClassSet classSet;
   bool removed;
   bool removedInFlight;
   bool inFlight;
   int type;
   int flags;
   PollerFunction fn;
   void *data;
   int64_t deadline;
   intptr_t info;        /* period (real-time), handle (device), -1 (every pass) */
   PollSocket *socket;
   int64_t cookie;
   UserRecMutex *lock;
   uint64_t firedWalk;   /* the timer walk that last fired it */
};

struct PollNode {
   PollNode *next;
   PollNode **prevNext;   /* the previous node's next field, or the list head */
   PollEntry *entry;
   PollNode *runNext;     /* a pending timer's next node in its sorted run */
   int64_t runDeadline;   /* a pending timer's deadline when it went into its run */
};

/*
 * A class's pending timers of one type, kept in deadline order as they are
 * added so that compaction places them in one walk: sorted runs merged
 * like the digits of a binary counter (an addition is a run of one; two
 * runs of one size merge into the next), each sorted by deadline with the
 * later addition first among equal deadlines. Every run of a lower slot
 * holds only nodes added after those of the higher slots. The runs hold
 * exactly the timer nodes of the class's pending list of that type; stale
 * means a deadline changed after its node was added, so the order must be
 * rebuilt from the pending list before it is used.
 */
struct PendingTimers {
   PollNode *runs[kTimerRuns];
   bool stale;
};

struct PollSocket {
   PollSocket *next;      /* the socket list, or the free list */
   int references;
   PollClassSet classSet;
   PollEntry *readEntry;
   PollEntry *writeEntry;
   int socket;
   PlatHandle event;
   int32_t mask;
   bool writePending;
};

struct PollClass {
   int busy;
   int thread;
   bool inUse;
   bool needsCompaction;
   bool devicesChanged;
   PollNode *lists[POLL_NUM_QUEUES];
   PollNode *pending;
   PollNode **pendingTail;
   int64_t pendingEarliest[2];   /* earliest pending deadline of types 0 and 1, INT64_MAX none */
   PendingTimers pendingTimers[2];   /* the pending timers of types 0 and 1, in order */
   int pendingOthers;   /* pending nodes of types 2 and 3 */
   int handleCount;
   PollEntry *readEntries[kMaxHandles];
   PollEntry *writeEntries[kMaxHandles];
   PlatHandle handles[kMaxHandles + 2];
   PollSocket *sockets[kMaxHandles];
   int waiters;
   PlatHandle wakeEvent;
   bool noPeek;
};

struct PollState {
   int classCount;
   PollClass classes[kMaxClasses];
   PollEntry *entryFree;
   PollNode *nodeFree;
   PollSocket *socketFree;
   std::vector<PollEntry *> allEntries;
   std::vector<PollNode *> allNodes;
   std::vector<PollSocket *> allSockets;
   bool multithreaded;
   UserRecMutex lock;
   bool machineRunning;
   QorPollTimeSourceFn source;
   QorPollNoteFn note;
   QorPollDeferFn deferral;
   QorPollDeadlineFn deadlineHook;
   QorPollWaitTimerFn waitTimer;
   PollSocket *sockets;
};

PollState *pollState;
int64_t (*pollClock)(void);

const StatsPollHooks kNoPollHooks = {nullptr, nullptr, nullptr};
/* Read by every polling thread; installed by the statistics module's start and end. */
std::atomic<const StatsPollHooks *> pollHooks{&kNoPollHooks};

#if QOR_STATS_BUILD
/* The counter sets of the loop's phases, or their fallbacks while no default block lives. */
StatsCounterSet pollFallbackSets[STATS_SET_POLL_CALLBACK - STATS_SET_POLL_PASS + 1];

StatsCounterSet *
PollStatsSet(uint32_t index)
{
   return Stats_DefaultSet(index, &pollFallbackSets[index - STATS_SET_POLL_PASS]);
}

void
PollStatsMark(uint32_t index)
{
   const StatsPollHooks *hooks = pollHooks.load(std::memory_order_relaxed);
   if (hooks->setCurrent != nullptr) {
      hooks->setCurrent(PollStatsSet(index));
   }
}

/* One nested interval; the leave operation is the one of its enter. */
struct PollStatsNested {
   StatsSaveArea save;
   StatsCounterSet *set = nullptr;
   void (*leave)(StatsCounterSet *, StatsSaveArea *) = nullptr;
};

void
PollStatsEnter(PollStatsNested *n, uint32_t index)
{
   const StatsPollHooks *hooks = pollHooks.load(std::memory_order_relaxed);
   if (hooks->enter != nullptr && hooks->leave != nullptr) {
      n->set = PollStatsSet(index);
      n->leave = hooks->leave;
      hooks->enter(n->set, &n->save);
   }
}

void
PollStatsLeave(PollStatsNested *n)
{
   if (n->leave != nullptr) {
      n->leave(n->set, &n->save);
   }
}
#define POLL_STATS_MARK(index) PollStatsMark(index)
#define POLL_STATS_ENTER(index, nested) \
   PollStatsNested nested;              \
   PollStatsEnter(&nested, (index))
#define POLL_STATS_LEAVE(nested) PollStatsLeave(&nested)
#else
#define POLL_STATS_MARK(index) ((void)0)
#define POLL_STATS_ENTER(index, nested) ((void)0)
#define POLL_STATS_LEAVE(nested) ((void)0)
#endif
/* Numbers the timer walks, so that a periodic timer fires at most once in each. */
uint64_t timerWalks;

int64_t
PollRealNow(void)
{
   return pollClock != nullptr ? pollClock() : (int64_t)Hostinfo_SystemTimerUs();
}

/* The poll lock: taken only in multithreaded mode. */
bool
PollLock(void)
{
   if (pollState->multithreaded) {
      UserRecMutex_Lock(&pollState->lock);
      return true;
   }
   return false;
}

void
PollUnlock(bool locked)
{
   if (locked) {
      UserRecMutex_Unlock(&pollState->lock);
   }
}

bool
SetIsEmpty(const PollClassSet &set)
{
   return (set.bits[0] | set.bits[1] | set.bits[2] | set.bits[3]) == 0;
}

bool
SetIsOnly(const PollClassSet &set, int n)
{
   return PollClassSet_Equals(set, PollClassSet_Singleton(n));
}

/* ---- Lists ---- */

void
ListPushHead(PollNode **head, PollNode *node)
{
   node->next = *head;
   if (node->next != nullptr) {
      node->next->prevNext = &node->next;
   }
   node->prevNext = head;
   *head = node;
}

void
ListUnlink(PollNode *node)
{
   *node->prevNext = node->next;
   if (node->next != nullptr) {
      node->next->prevNext = node->prevNext;
   }
   node->next = nullptr;
   node->prevNext = nullptr;
}

/* Before the first node whose deadline is at or after the node's own. */
void
ListInsertSorted(PollNode **head, PollNode *node)
{
   PollNode **at = head;
   while (*at != nullptr && (*at)->entry->deadline < node->entry->deadline) {
      at = &(*at)->next;
   }
   node->next = *at;
   if (node->next != nullptr) {
      node->next->prevNext = &node->next;
   }
   node->prevNext = at;
   *at = node;
}

/* ---- Pending timers in order ---- */

bool
IsTimerType(int type)
{
   return type == QORPOLL_TYPE_SOURCE || type == POLL_REALTIME;
}

/* Merges two runs; among equal deadlines the nodes of newer, all added after older's, come first. */
PollNode *
RunMerge(PollNode *newer, PollNode *older)
{
   PollNode *head = nullptr;
   PollNode **tail = &head;
   while (newer != nullptr && older != nullptr) {
      PollNode **from = older->runDeadline < newer->runDeadline ? &older : &newer;
      PollNode *node = *from;
      *from = node->runNext;
      *tail = node;
      tail = &node->runNext;
   }
   *tail = newer != nullptr ? newer : older;
   return head;
}

void
RunsAdd(PendingTimers *timers, PollNode *node)
{
   node->runNext = nullptr;
   node->runDeadline = node->entry->deadline;
   PollNode *run = node;
   int k = 0;
   for (; k < kTimerRuns - 1 && timers->runs[k] != nullptr; k++) {
      run = RunMerge(run, timers->runs[k]);
      timers->runs[k] = nullptr;
   }
   if (timers->runs[k] != nullptr) {
      run = RunMerge(run, timers->runs[k]);
   }
   timers->runs[k] = run;
}

/* The runs of one type made again from the class's pending list (in the order of addition). */
void
RunsRebuild(PollClass *cls, int type)
{
   PendingTimers *timers = &cls->pendingTimers[type];
   *timers = PendingTimers{};
   for (PollNode *n = cls->pending; n != nullptr; n = n->next) {
      if (n->entry->type == type) {
         RunsAdd(timers, n);
      }
   }
}

/* ---- Entries, nodes and socket records ---- */

PollEntry *
EntryAlloc(void)
{
   PollEntry *e = pollState->entryFree;
   if (e != nullptr) {
      pollState->entryFree = e->freeNext;
   } else {
      e = new PollEntry;
      pollState->allEntries.push_back(e);
   }
   *e = PollEntry{};
   return e;
}

PollNode *
NodeAlloc(PollEntry *entry)
{
   PollNode *n = pollState->nodeFree;
   if (n != nullptr) {
      pollState->nodeFree = n->next;
   } else {
      n = new PollNode;
      pollState->allNodes.push_back(n);
   }
   n->next = nullptr;
   n->prevNext = nullptr;
   n->entry = entry;
   n->runNext = nullptr;
   entry->references++;
   return n;
}

void
SocketRelease(PollSocket *s)
{
   if (--s->references > 0) {
      return;
   }
   bool shared = false;
   for (PollSocket **at = &pollState->sockets; *at != nullptr;) {
      if (*at == s) {
         *at = s->next;
      } else {
         shared = shared || (*at)->socket == s->socket;
         at = &(*at)->next;
      }
   }
   if (!shared && s->mask != 0) {
      /* The socket may be closed already; nothing is left to deselect then. */
      (void)PlatSocketEvent_Select(s->socket, 0, 0);
   }
   PlatSocketEvent_CloseEvent(s->event);
   s->event = 0;
   s->next = pollState->socketFree;
   pollState->socketFree = s;
}

void
EntryRelease(PollEntry *e)
{
   if (--e->references > 0) {
      return;
   }
   if (e->socket != nullptr) {
      SocketRelease(e->socket);
      e->socket = nullptr;
   }
   e->freeNext = pollState->entryFree;
   pollState->entryFree = e;
}

/* Unlinks a node from its list and returns it with its reference. */
void
NodeRelease(PollNode *node)
{
   if (node->prevNext != nullptr) {
      ListUnlink(node);
   }
   PollEntry *e = node->entry;
   node->entry = nullptr;
   node->next = pollState->nodeFree;
   pollState->nodeFree = node;
   EntryRelease(e);
}

/* ---- Classes ---- */

template <typename Fn>
void
ForEachClass(const PollClassSet &set, Fn fn)
{
   for (int w = 0; w < 4; w++) {
      uint32_t bits = set.bits[w];
      while (bits != 0) {
         int n = w * 32 + __builtin_ctz(bits);
         bits &= bits - 1;
         fn(n);
      }
   }
}

/* Whether the class's waiter is to be woken (multithreaded mode, when it is bound or waited on). */
bool
ClassNeedsWake(const PollClass *cls)
{
   return pollState->multithreaded && (cls->thread != -1 || cls->waiters > 0);
}

void
ClassWake(PollClass *cls)
{
   if (ClassNeedsWake(cls)) {
      PlatEvent_Set(cls->wakeEvent);
   }
}

void
ClassInit(int index, int thread)
{
   PollClass *cls = &pollState->classes[index];
   *cls = PollClass{};
   cls->thread = thread;
   cls->inUse = true;
   cls->pendingTail = &cls->pending;
   cls->pendingEarliest[0] = cls->pendingEarliest[1] = INT64_MAX;
   /*
    * Every class has its event, set only in multithreaded mode: a wait with
    * nothing else to wait on sleeps on it. It is anonymous, so no other
    * process can set or reset it; the name is only logged.
    */
   cls->wakeEvent = PlatEvent_Create(true, false, nullptr);
   ASSERT(cls->wakeEvent != 0);
   char name[17];
   snprintf(name, sizeof name, "qorPollWake%03d", index);
   Log_Message("POLL: class %d (%s, thread %d).\n", index, name, thread);
}

/* Marks an entry removed and flags its classes for compaction. */
void
EntryMarkRemoved(PollEntry *e)
{
   e->removed = true;
   ForEachClass(e->classSet, [e](int n) {
      if (n >= pollState->classCount) {
         return;
      }
      PollClass *cls = &pollState->classes[n];
      cls->needsCompaction = true;
      if (e->type == POLL_DEVICE) {
         cls->devicesChanged = true;
      }
   });
}

/* Empties a class: entries marked removed, nodes returned, event destroyed. */
void
ClassClear(int index)
{
   PollClass *cls = &pollState->classes[index];
   if (!cls->inUse) {
      return;
   }
   for (PollNode *&head : cls->lists) {
      while (head != nullptr) {
         head->entry->removed = true;
         NodeRelease(head);
      }
   }
   while (cls->pending != nullptr) {
      PollNode *node = cls->pending;
      cls->pending = node->next;
      node->prevNext = nullptr;
      node->entry->removed = true;
      NodeRelease(node);
   }
   PlatHandle_Close(cls->wakeEvent);
   *cls = PollClass{};
}

/* The earliest live deadline of a sorted list (INT64_MAX none). */
int64_t
ListEarliest(PollNode *head)
{
   for (PollNode *n = head; n != nullptr; n = n->next) {
      if (!n->entry->removed) {
         return n->entry->deadline;
      }
   }
   return INT64_MAX;
}

/* The earliest type-0 deadline of class 0 for the deadline hook, 0 for none. */
int64_t
SourceEarliest(void)
{
   PollClass *cls = &pollState->classes[POLL_CS_MAIN];
   int64_t earliest = ListEarliest(cls->lists[QORPOLL_TYPE_SOURCE]);
   for (PollNode *n = cls->pending; n != nullptr; n = n->next) {
      PollEntry *e = n->entry;
      if (!e->removed && e->type == QORPOLL_TYPE_SOURCE && e->deadline < earliest) {
         earliest = e->deadline;
      }
   }
   return earliest == INT64_MAX ? 0 : earliest;
}

void
TellDeadline(void)
{
   if (pollState->deadlineHook != nullptr) {
      pollState->deadlineHook(SourceEarliest());
   }
}

/* ---- Sockets ---- */

void
SocketSelect(PollSocket *s)
{
   bool readLive = s->readEntry != nullptr && !s->readEntry->removed;
   bool writeLive = s->writeEntry != nullptr && !s->writeEntry->removed;
   int32_t mask = (readLive ? FD_READ | FD_ACCEPT : 0) | (writeLive ? FD_WRITE | FD_CONNECT : 0);
   if (mask != 0) {
      mask |= FD_CLOSE;
   }
   if (mask == s->mask) {
      return;
   }
   if (!PlatSocketEvent_Select(s->socket, mask != 0 ? s->event : 0, mask)) {
      uint32_t error = PlatError_GetLast();
      if ((mask & ~s->mask) != 0 || error != WSAENOTSOCK) {
         Log_Warning("POLL: the network events 0x%x of socket %d cannot be selected "
                     "(error %u).\n", (unsigned)mask, s->socket, (unsigned)error);
         NOT_REACHED();
      }
   }
   s->mask = mask;
}

/* Probes the write side; when the socket can send, the next pass fires its write entry. */
void
SocketArmWrite(PollSocket *s)
{
   if (PlatSocketEvent_SendZero(s->socket) == 0) {
      s->writePending = true;
      PlatEvent_Set(s->event);
   }
}

void
SocketAttach(PollEntry *e)
{
   int sock = (int)e->info;
   PollSocket *s = nullptr;
   for (PollSocket *r = pollState->sockets; r != nullptr; r = r->next) {
      if (r->socket == sock && ((r->readEntry != nullptr && !r->readEntry->removed) ||
                                (r->writeEntry != nullptr && !r->writeEntry->removed))) {
         s = r;
         break;
      }
   }
   if (s != nullptr) {
      ASSERT(PollClassSet_Equals(s->classSet, e->classSet));
   } else {
      s = pollState->socketFree;
      if (s != nullptr) {
         pollState->socketFree = s->next;
      } else {
         s = new PollSocket;
         pollState->allSockets.push_back(s);
      }
      *s = PollSocket{};
      s->socket = sock;
      s->classSet = e->classSet;
      s->event = PlatSocketEvent_CreateEvent();
      ASSERT(s->event != 0);
      s->next = pollState->sockets;
      pollState->sockets = s;
   }
   if (e->flags & POLL_FLAG_READ) {
      ASSERT(s->readEntry == nullptr || s->readEntry->removed);
      s->readEntry = e;
   }
   if (e->flags & POLL_FLAG_WRITE) {
      ASSERT(s->writeEntry == nullptr || s->writeEntry->removed);
      s->writeEntry = e;
      if (!(e->flags & QORPOLL_FLAG_NO_WRITE_ARM)) {
         ASSERT(PlatSocketEvent_GetType(sock) == PLAT_SOCK_STREAM);
         SocketArmWrite(s);
      }
   }
   s->references++;
   e->socket = s;
}

/* ---- Handles ---- */

PlatHandle
EntryHandle(const PollEntry *e)
{
   return e->socket != nullptr ? e->socket->event : (PlatHandle)e->info;
}

void
HandleRegister(PollClass *cls, PollEntry *e)
{
   PlatHandle h = EntryHandle(e);
   int i = 0;
   while (i < cls->handleCount && cls->handles[i] != h) {
      i++;
   }
   if (i == cls->handleCount) {
      if (cls->handleCount == kMaxHandles) {
         Log_Warning("POLL: a class waits on %d handles already.\n", kMaxHandles);
         NOT_REACHED();
      }
      cls->handles[i] = h;
      cls->readEntries[i] = nullptr;
      cls->writeEntries[i] = nullptr;
      cls->handleCount++;
   }
   if (e->flags & POLL_FLAG_READ) {
      cls->readEntries[i] = e;
   }
   if (e->flags & POLL_FLAG_WRITE) {
      cls->writeEntries[i] = e;
   }
   cls->sockets[i] = e->socket;
   if (e->socket != nullptr) {
      SocketSelect(e->socket);
   }
}

void
HandlesRebuild(PollClass *cls)
{
   int kept = 0;
   for (int i = 0; i < cls->handleCount; i++) {
      PollEntry *r = cls->readEntries[i];
      PollEntry *w = cls->writeEntries[i];
      r = r != nullptr && !r->removed ? r : nullptr;
      w = w != nullptr && !w->removed ? w : nullptr;
      if (cls->sockets[i] != nullptr) {
         SocketSelect(cls->sockets[i]);
      }
      if (r == nullptr && w == nullptr) {
         continue;
      }
      cls->handles[kept] = cls->handles[i];
      cls->readEntries[kept] = r;
      cls->writeEntries[kept] = w;
      cls->sockets[kept] = cls->sockets[i];
      kept++;
   }
   cls->handleCount = kept;
   cls->devicesChanged = false;
}

/* ---- Compaction ---- */

/*
 * Merges a class's pending timers of one type into their sorted list in one
 * walk, dropping removed ones: each goes before the first node whose
 * deadline is at or after its own, so timers of one deadline fire newest
 * first. The runs below the highest are merged first; the highest one is
 * merged with them as the nodes are placed.
 */
void
PlaceTimers(PollClass *cls, int type)
{
   PendingTimers *timers = &cls->pendingTimers[type];
   PollNode *newer = nullptr;
   PollNode *older = nullptr;
   for (PollNode *&run : timers->runs) {
      if (run != nullptr) {
         newer = RunMerge(newer, older);
         older = run;
         run = nullptr;
      }
   }
   PollNode **at = &cls->lists[type];
   while (newer != nullptr || older != nullptr) {
      PollNode **from = newer == nullptr || (older != nullptr &&
                                             older->runDeadline < newer->runDeadline)
                           ? &older
                           : &newer;
      PollNode *node = *from;
      *from = node->runNext;
      node->runNext = nullptr;
      if (*from != nullptr) {
         /* The runs are in no order of memory: fetch one node ahead, as the fire walk does. */
         __builtin_prefetch((*from)->entry);
         __builtin_prefetch((*from)->runNext);
      }
      if (node->entry->removed) {
         node->next = nullptr;
         node->prevNext = nullptr;
         NodeRelease(node);
         continue;
      }
      while (*at != nullptr && (*at)->entry->deadline < node->runDeadline) {
         at = &(*at)->next;
      }
      node->next = *at;
      if (node->next != nullptr) {
         node->next->prevNext = &node->next;
      }
      node->prevNext = at;
      *at = node;
      at = &node->next;
   }
}

/*
 * Empties a class's pending list. With place, every node goes into place
 * (timers through their runs); without, removed ones are dropped and the
 * rest stay pending.
 */
void
PendingDrain(PollClass *cls, bool place)
{
   for (int type : {QORPOLL_TYPE_SOURCE, (int)POLL_REALTIME}) {
      if (cls->pendingTimers[type].stale) {
         RunsRebuild(cls, type);
      }
   }
   PollNode *node = cls->pending;
   cls->pending = nullptr;
   cls->pendingTail = &cls->pending;
   cls->pendingEarliest[0] = cls->pendingEarliest[1] = INT64_MAX;
   if (place && cls->pendingOthers == 0) {
      /* Timers only: their runs hold them all. */
      node = nullptr;
   }
   cls->pendingOthers = 0;
   bool dropped[2] = {false, false};
   while (node != nullptr) {
      PollNode *next = node->next;
      node->next = nullptr;
      node->prevNext = nullptr;
      PollEntry *e = node->entry;
      bool timer = IsTimerType(e->type);
      if (timer && place) {
         /* Placed from the runs below. */
      } else if (e->removed) {
         if (timer) {
            dropped[e->type] = true;
         }
         NodeRelease(node);
      } else if (!place) {
         /* Kept: back on the pending list. */
         *cls->pendingTail = node;
         node->prevNext = cls->pendingTail;
         cls->pendingTail = &node->next;
         if (timer) {
            if (e->deadline < cls->pendingEarliest[e->type]) {
               cls->pendingEarliest[e->type] = e->deadline;
            }
         } else {
            cls->pendingOthers++;
         }
      } else {
         ListPushHead(&cls->lists[e->type], node);
         if (e->type == POLL_DEVICE) {
            HandleRegister(cls, e);
         }
      }
      node = next;
   }
   for (int type : {QORPOLL_TYPE_SOURCE, (int)POLL_REALTIME}) {
      if (place) {
         PlaceTimers(cls, type);
      } else if (dropped[type]) {
         RunsRebuild(cls, type);
      }
   }
}

void
Compact(int index)
{
   PollClass *cls = &pollState->classes[index];
   /*
    * Every pass resets the wake event (in memory, no system call while
    * nobody polls it): an addition sets it after letting the poll lock go,
    * so a set may land after the pass that took its node, and only costs
    * the next wait an early end.
    */
   PlatEvent_Reset(cls->wakeEvent);
   if (cls->devicesChanged) {
      HandlesRebuild(cls);
   }
   if (cls->needsCompaction && cls->busy == 0) {
      for (PollNode *&head : cls->lists) {
         for (PollNode **at = &head; *at != nullptr;) {
            if ((*at)->entry->removed) {
               NodeRelease(*at);
            } else {
               at = &(*at)->next;
            }
         }
      }
      cls->needsCompaction = false;
   }
   if (cls->pending != nullptr) {
      PendingDrain(cls, true);
   }
   for (int n = 0; n < pollState->classCount; n++) {
      PollClass *other = &pollState->classes[n];
      if (n != index && other->thread == -1 && other->pending != nullptr) {
         PendingDrain(other, false);
      }
   }
}

/* ---- Firing ---- */

/*
 * A variable a pass's waiter also waits for (QorPoll_WaitForChange): its
 * bytes when the wait began. Its writer stores it and then wakes the class
 * under the poll lock, so a waiter that finds it unchanged under that lock
 * is woken by the class's event.
 */
struct PollWatch {
   const volatile unsigned char *variable;
   size_t size;
   unsigned char before[64];
};

void
WatchRead(const volatile unsigned char *variable, size_t size, unsigned char *out)
{
   for (size_t i = 0; i < size; i++) {
      out[i] = __atomic_load_n(&variable[i], __ATOMIC_ACQUIRE);
   }
}

bool
WatchChanged(const PollWatch *watch)
{
   unsigned char now[sizeof watch->before];
   WatchRead(watch->variable, watch->size, now);
   return memcmp(now, watch->before, watch->size) != 0;
}

/* One pass's state: the class, whether the pass holds the poll lock, what its wait also ends on. */
struct PollPass {
   int index;
   PollClass *cls;
   bool locked;
   const PollWatch *watch = nullptr;
};

/* Calls the entry's function as its flags ask; whether it ran. */
bool
Poll_Fire(PollPass *pass, PollEntry *e)
{
   if (e->removed) {
      return false;
   }
   bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
   bool noMachine = (e->flags & QORPOLL_FLAG_NO_MACHINE_LOCK) != 0;
   bool bound = pass->cls->thread != -1;
   PollerFunction fn = e->fn;
   void *data = e->data;
   if (!periodic) {
      EntryMarkRemoved(e);
   }
   if (noMachine && e->lock == nullptr && (!pollState->multithreaded || bound)) {
      PollUnlock(pass->locked);
      POLL_STATS_MARK(STATS_SET_POLL_DISPATCH);
      POLL_STATS_ENTER(STATS_SET_POLL_CALLBACK, nested);
      fn(data);
      POLL_STATS_LEAVE(nested);
      if (pass->locked) {
         UserRecMutex_Lock(&pollState->lock);
      }
      return true;
   }
   UserRecMutex *machine = noMachine ? nullptr : Main_GetMachineLock();
   UserRecMutex *own = e->lock;
   e->inFlight = true;
   e->removedInFlight = false;
   PollUnlock(pass->locked);
   if (machine != nullptr) {
      UserRecMutex_Lock(machine);
   }
   if (own != nullptr) {
      UserRecMutex_Lock(own);
   }
   bool locked = PollLock();
   e->inFlight = false;
   bool call = !e->removedInFlight;
   PollUnlock(locked);
   if (call) {
      POLL_STATS_MARK(STATS_SET_POLL_DISPATCH);
      POLL_STATS_ENTER(STATS_SET_POLL_CALLBACK, nested);
      fn(data);
      POLL_STATS_LEAVE(nested);
   }
   if (own != nullptr) {
      UserRecMutex_Unlock(own);
   }
   if (machine != nullptr) {
      UserRecMutex_Unlock(machine);
   }
   if (pass->locked) {
      UserRecMutex_Lock(&pollState->lock);
   }
   return call;
}

/* The first node of a timer list, dropping removed ones met on the way. */
PollNode *
TimerHead(PollNode **head)
{
   while (*head != nullptr && (*head)->entry->removed) {
      NodeRelease(*head);
   }
   return *head;
}

/* Moves an entry's node in every class of its set to its new deadline. */
void
TimerReinsert(PollEntry *e)
{
   ForEachClass(e->classSet, [e](int n) {
      if (n >= pollState->classCount) {
         return;
      }
      PollClass *cls = &pollState->classes[n];
      PollNode **head = &cls->lists[e->type];
      for (PollNode *node = *head; node != nullptr; node = node->next) {
         if (node->entry == e) {
            ListUnlink(node);
            ListInsertSorted(head, node);
            return;
         }
      }
      /* Its node there is still pending, in a run sorted by the old deadline. */
      cls->pendingTimers[e->type].stale = true;
   });
}

/*
 * Starts fetching what the walk meets after the node's call: the next
 * node's entry and the node after it (fetched one call ahead the same way).
 * Timers fall due in no order of their memory, so a walk over many of them
 * otherwise waits on each.
 */
void
PrefetchAhead(const PollNode *node)
{
   const PollNode *next = node->next;
   if (next != nullptr) {
      __builtin_prefetch(next->entry);
      __builtin_prefetch(next->next);
   }
}

void
FireDueTimers(PollPass *pass, int64_t now)
{
   PollClass *cls = pass->cls;
   if (pass->index == POLL_CS_MAIN && pollState->source != nullptr) {
      int64_t sourceNow = pollState->source();
      bool fired = false;
      PollNode *node;
      while ((node = TimerHead(&cls->lists[QORPOLL_TYPE_SOURCE])) != nullptr &&
             node->entry->deadline <= sourceNow) {
         PollEntry *e = node->entry;
         int64_t cookie = e->cookie;
         PrefetchAhead(node);
         Poll_Fire(pass, e);
         fired = true;
         if (cookie != 0 && pollState->note != nullptr) {
            pollState->note(cookie, now, sourceNow);
         }
      }
      if (fired) {
         TellDeadline();
      }
   }
   uint64_t walk = ++timerWalks;
   for (;;) {
      PollNode *node = TimerHead(&cls->lists[POLL_REALTIME]);
      while (node != nullptr && node->entry->deadline <= now + kPeriodicEarlyUs) {
         PollEntry *e = node->entry;
         if (!e->removed && e->firedWalk != walk &&
             (e->deadline <= now || (e->flags & POLL_FLAG_PERIODIC))) {
            break;
         }
         node = node->next;
      }
      if (node == nullptr || node->entry->deadline > now + kPeriodicEarlyUs) {
         return;
      }
      PollEntry *e = node->entry;
      if (e->cookie != 0 && pollState->deferral != nullptr && pollState->source != nullptr) {
         int64_t delay = pollState->deferral(e->cookie, now);
         if (delay > 0) {
            ListUnlink(node);
            e->type = QORPOLL_TYPE_SOURCE;
            e->deadline = pollState->source() + delay;
            ListInsertSorted(&cls->lists[QORPOLL_TYPE_SOURCE], node);
            TellDeadline();
            continue;
         }
      }
      e->firedWalk = walk;
      if (e->flags & POLL_FLAG_PERIODIC) {
         e->deadline = now + e->info;
         TimerReinsert(e);
      }
      PrefetchAhead(node);
      Poll_Fire(pass, e);
   }
}

void
FireEveryPass(PollPass *pass)
{
   PollNode *node = pass->cls->lists[POLL_MAIN_LOOP];
   while (node != nullptr) {
      /* The node stays linked while the class is busy, so its next is still good after the call. */
      PollEntry *e = node->entry;
      Poll_Fire(pass, e);
      node = node->next;
   }
}

void
SocketEvent(PollPass *pass, PollSocket *s)
{
   POLL_STATS_MARK(STATS_SET_POLL_SOCKET);
   PlatNetworkEvents ne = {};
   if (!PlatSocketEvent_Enum(s->socket, s->event, &ne)) {
      Log_Warning("POLL: the network events of socket %d cannot be read (error %u).\n",
                  s->socket, (unsigned)PlatError_GetLast());
      NOT_REACHED();
   }
   int32_t ev = ne.networkEvents;
   bool read = (ev & (FD_READ | FD_ACCEPT)) != 0;
   bool write;
   if (ev & FD_CLOSE) {
      read = read || s->readEntry != nullptr;
      write = s->writeEntry != nullptr || (ev & (FD_WRITE | FD_CONNECT)) != 0;
   } else {
      write = (ev & (FD_WRITE | FD_CONNECT)) != 0;
   }
   if (s->writePending) {
      /* The socket may have filled up since it was armed: it counts while it can send. */
      s->writePending = false;
      write = write || PlatSocketEvent_SendZero(s->socket) == 0;
   }
   /* The record stays while an entry of it is being called. */
   s->references++;
   PollEntry *readEntry = s->readEntry;
   bool readFired = false;
   if (read && readEntry != nullptr) {
      readFired = Poll_Fire(pass, readEntry);
   }
   PollEntry *writeEntry = s->writeEntry;
   if (write && writeEntry != nullptr && !writeEntry->removed) {
      if (writeEntry != readEntry || !readFired) {
         Poll_Fire(pass, writeEntry);
      }
      if (!(writeEntry->flags & QORPOLL_FLAG_NO_WRITE_ARM) && !writeEntry->removed &&
          s->writeEntry == writeEntry) {
         SocketArmWrite(s);
      }
   }
   SocketRelease(s);
}

void
Wait(PollPass *pass, int64_t timeoutUs)
{
   PollClass *cls = pass->cls;
   bool uiThread = VThread_GetCurrentId() == kUiThread;
   if (cls->handleCount == 0 && !uiThread && timeoutUs == 0) {
      return;
   }
   PlatHandle handles[kMaxHandles + 2];
   uint32_t count = (uint32_t)cls->handleCount;
   for (uint32_t i = 0; i < count; i++) {
      handles[i] = cls->handles[i];
   }
   uint32_t total = count;
   handles[total++] = cls->wakeEvent;
   uint32_t ms;
   PlatHandle timer = 0;
   if (timeoutUs != 0 && pollState->waitTimer != nullptr &&
       (timer = pollState->waitTimer(timeoutUs)) != 0) {
      handles[total++] = timer;
      ms = INFINITE;
   } else if (timeoutUs < 0) {
      ms = INFINITE;
   } else {
      int64_t rounded = (timeoutUs + 999) / 1000;
      ms = rounded >= (int64_t)INFINITE ? INFINITE - 1 : (uint32_t)rounded;
   }
   cls->waiters++;
   if (pass->watch != nullptr && WatchChanged(pass->watch)) {
      cls->waiters--;
      return;
   }
   PollUnlock(pass->locked);
   POLL_STATS_ENTER(STATS_SET_POLL_WAIT, nested);
   uint32_t result = uiThread ? PlatMsg_WaitForMultiple(total, handles, ms, QS_ALLINPUT,
                                                        MWMO_ALERTABLE)
                              : PlatWait_Any(total, handles, ms);
   uint32_t error = PlatError_GetLast();
   POLL_STATS_LEAVE(nested);
   if (pass->locked) {
      UserRecMutex_Lock(&pollState->lock);
   }
   cls->waiters--;
   if (result < count) {
      /* The array may have changed meanwhile: find the handle again. */
      PlatHandle h = handles[result];
      for (int i = 0; i < cls->handleCount; i++) {
         if (cls->handles[i] != h) {
            continue;
         }
         if (cls->sockets[i] != nullptr) {
            SocketEvent(pass, cls->sockets[i]);
         } else if (cls->readEntries[i] != nullptr) {
            Poll_Fire(pass, cls->readEntries[i]);
         } else if (cls->writeEntries[i] != nullptr) {
            Poll_Fire(pass, cls->writeEntries[i]);
         }
         break;
      }
   } else if (result < total) {
      /* The wake event or the wait timer: look again. */
   } else if (uiThread && result == total) {
      if (!cls->noPeek) {
         PlatMsg msg;
         (void)PlatMsg_Peek(&msg, 0, 0, 0, PM_NOREMOVE);
      }
   } else if (result != WAIT_TIMEOUT && result != WAIT_IO_COMPLETION) {
      Log_Warning("POLL: the wait of class %d failed: %u (%s).\n", pass->index,
                  (unsigned)result, Err_CodeToText((Err_Number)error));
      for (int i = 0; i < cls->handleCount; i++) {
         Log_Warning("POLL:   handle %u read %p write %p\n", (unsigned)cls->handles[i],
                     (void *)cls->readEntries[i], (void *)cls->writeEntries[i]);
      }
      if (!cls->devicesChanged) {
         NOT_REACHED();
      }
   }
}

/* ---- The five operations ---- */

void
StateReset(bool setUp)
{
   PollState *s = pollState;
   for (int n = 0; n < kMaxClasses; n++) {
      ClassClear(n);
   }
   for (PollSocket *r = s->sockets; r != nullptr; r = r->next) {
      PlatSocketEvent_CloseEvent(r->event);
   }
   s->sockets = nullptr;
   for (PollEntry *e : s->allEntries) {
      delete e;
   }
   for (PollNode *n : s->allNodes) {
      delete n;
   }
   for (PollSocket *r : s->allSockets) {
      delete r;
   }
   s->allEntries.clear();
   s->allNodes.clear();
   s->allSockets.clear();
   s->entryFree = nullptr;
   s->nodeFree = nullptr;
   s->socketFree = nullptr;
   s->classCount = 0;
   if (setUp) {
      for (int n = 0; n < QORPOLL_FIXED_CLASSES; n++) {
         ClassInit(n, -1);
      }
      s->classCount = QORPOLL_FIXED_CLASSES;
   }
}

void
QorPollInit(void)
{
   ASSERT(pollState == nullptr);
   pollState = new PollState();
   StateReset(true);
   pollState->machineRunning = false;
}

void
QorPollExit(void)
{
   PollState *s = pollState;
   if (s == nullptr) {
      return;
   }
   if (s->multithreaded) {
      Poll_StopMultithreaded();
   }
   StateReset(false);
   pollState = nullptr;
   delete s;
}

int
Poll_Add(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type,
         intptr_t info, UserRecMutex *lock, int64_t cookie)
{
   ASSERT(pollState != nullptr);
   ASSERT(type >= QORPOLL_TYPE_COOKIE && type <= POLL_MAIN_LOOP);
   bool locked = PollLock();
   ASSERT(type != QORPOLL_TYPE_SOURCE || pollState->source != nullptr);
   ASSERT(type != QORPOLL_TYPE_COOKIE ||
          (pollState->note != nullptr && pollState->deferral != nullptr));
   if (type == QORPOLL_TYPE_SOURCE || type == QORPOLL_TYPE_COOKIE) {
      ASSERT(SetIsOnly(classSet, POLL_CS_MAIN));
      ASSERT(!(flags & POLL_FLAG_PERIODIC));
   }
   ASSERT(!SetIsEmpty(classSet));

   PollEntry *e = EntryAlloc();
   e->classSet = classSet;
   e->flags = flags;
   e->fn = f;
   e->data = clientData;
   e->lock = lock;
   e->type = type == QORPOLL_TYPE_COOKIE ? POLL_REALTIME : type;
   e->cookie = type == QORPOLL_TYPE_COOKIE ? cookie : 0;
   switch (e->type) {
   case QORPOLL_TYPE_SOURCE:
      e->deadline = pollState->source() + info;
      ASSERT(e->deadline > 0);
      break;
   case POLL_REALTIME:
      e->deadline = PollRealNow() + info;
      e->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      ASSERT(e->deadline > 0);
      break;
   case POLL_DEVICE:
      if (!(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
         e->flags |= POLL_FLAG_READ;
      }
      e->info = info;
      if (flags & POLL_FLAG_SOCKET) {
         SocketAttach(e);
      }
      break;
   default:
      e->info = -1;
      break;
   }
   bool tellDeadline = false;
   constexpr int kDeferredWakes = 8;
   PlatHandle wakeEvents[kDeferredWakes];
   int wakeCount = 0;
   ForEachClass(classSet, [&](int n) {
      ASSERT(n < pollState->classCount);
      PollClass *cls = &pollState->classes[n];
      if (cls->thread != -1 && !SetIsOnly(classSet, n)) {
         ASSERT((e->flags & POLL_FLAG_PERIODIC) && e->type != POLL_REALTIME);
      }
      bool wake = false;
      if (e->type == POLL_DEVICE) {
         wake = true;
      } else if (e->type == QORPOLL_TYPE_SOURCE || e->type == POLL_REALTIME) {
         int64_t earliest = ListEarliest(cls->lists[e->type]);
         if (cls->pendingEarliest[e->type] < earliest) {
            earliest = cls->pendingEarliest[e->type];
         }
         wake = e->deadline < earliest &&
                (e->type == POLL_REALTIME || pollState->deadlineHook != nullptr);
         if (e->deadline < cls->pendingEarliest[e->type]) {
            cls->pendingEarliest[e->type] = e->deadline;
         }
      }
      PollNode *node = NodeAlloc(e);
      *cls->pendingTail = node;
      node->prevNext = cls->pendingTail;
      cls->pendingTail = &node->next;
      if (IsTimerType(e->type)) {
         RunsAdd(&cls->pendingTimers[e->type], node);
      } else {
         cls->pendingOthers++;
      }
      if (wake) {
         if (e->type == QORPOLL_TYPE_SOURCE) {
            tellDeadline = true;
         } else if (ClassNeedsWake(cls)) {
            if (wakeCount < kDeferredWakes) {
               wakeEvents[wakeCount++] = cls->wakeEvent;
            } else {
               PlatEvent_Set(cls->wakeEvent);
            }
         }
      }
   });
   if (tellDeadline) {
      pollState->deadlineHook(e->deadline);
   }
   PollUnlock(locked);
   /*
    * The waiters are woken once the poll lock is free, so that they do not
    * find it held: the node is in place, and a pass that has taken it
    * meanwhile only ends its next wait early.
    */
   for (int i = 0; i < wakeCount; i++) {
      PlatEvent_Set(wakeEvents[i]);
   }
   return POLL_STATUS_OK;
}

bool
EntryMatches(const PollEntry *e, const PollClassSet &set, int flags, PollerFunction f,
             void *data, int type)
{
   if (e->fn != f || e->data != data || e->flags != flags ||
       !PollClassSet_Equals(e->classSet, set) || (e->removed && !e->inFlight)) {
      return false;
   }
   if (type == QORPOLL_TYPE_COOKIE) {
      return e->cookie != 0 && (e->type == POLL_REALTIME || e->type == QORPOLL_TYPE_SOURCE);
   }
   return e->type == type && (type != POLL_REALTIME || e->cookie == 0);
}

PollEntry *
FindEntry(PollClass *cls, const PollClassSet &set, int flags, PollerFunction f, void *data,
          int type)
{
   int lists[2] = {type, -1};
   if (type == QORPOLL_TYPE_COOKIE) {
      lists[0] = POLL_REALTIME;
      lists[1] = QORPOLL_TYPE_SOURCE;
   }
   for (int l : lists) {
      if (l < 0) {
         continue;
      }
      for (PollNode *n = cls->lists[l]; n != nullptr; n = n->next) {
         if (EntryMatches(n->entry, set, flags, f, data, type)) {
            return n->entry;
         }
      }
   }
   for (PollNode *n = cls->pending; n != nullptr; n = n->next) {
      if (EntryMatches(n->entry, set, flags, f, data, type)) {
         return n->entry;
      }
   }
   return nullptr;
}

bool
Poll_Remove(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type)
{
   ASSERT(pollState != nullptr);
   if (type == POLL_DEVICE && !(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
      flags |= POLL_FLAG_READ;
   }
   bool locked = PollLock();
   PollEntry *found = nullptr;
   ForEachClass(classSet, [&](int n) {
      if (found == nullptr && n < pollState->classCount) {
         found = FindEntry(&pollState->classes[n], classSet, flags, f, clientData, type);
      }
   });
   if (found != nullptr) {
      EntryMarkRemoved(found);
      found->removedInFlight = true;
      if (found->type == POLL_DEVICE) {
         ForEachClass(found->classSet, [](int n) {
            if (n < pollState->classCount) {
               ClassWake(&pollState->classes[n]);
            }
         });
      }
      if (found->type == QORPOLL_TYPE_SOURCE) {
         TellDeadline();
      }
   }
   PollUnlock(locked);
   return found != nullptr;
}

void
PollRun(bool loop, bool *exit, int pollClass, int64_t timeoutUs, const PollWatch *watch)
{
   ASSERT(pollState != nullptr);
   bool locked = PollLock();
   ASSERT(pollClass >= 0 && pollClass < pollState->classCount);
   PollPass pass = {pollClass, &pollState->classes[pollClass], locked, watch};
   POLL_STATS_MARK(STATS_SET_POLL_COMPACT);
   Compact(pollClass);
   for (;;) {
      POLL_STATS_MARK(STATS_SET_POLL_PASS);
      pass.cls->busy++;
      POLL_STATS_MARK(STATS_SET_POLL_EVERY_PASS);
      FireEveryPass(&pass);
      if (exit == nullptr || !*exit) {
         POLL_STATS_MARK(STATS_SET_POLL_TIMERS);
         FireDueTimers(&pass, PollRealNow());
      }
      if (exit != nullptr && *exit) {
         pass.cls->busy--;
         break;
      }
      int64_t wait = timeoutUs;
      if (wait != 0) {
         if (pass.cls->pending != nullptr) {
            /* Added during this pass: the next pass puts them in place first. */
            wait = 0;
         } else {
            int64_t earliest = ListEarliest(pass.cls->lists[POLL_REALTIME]);
            if (earliest != INT64_MAX) {
               int64_t until = earliest - PollRealNow();
               until = until < 0 ? 0 : until;
               wait = wait < 0 || until < wait ? until : wait;
            }
         }
      }
      Wait(&pass, wait);
      pass.cls->busy--;
      if (!loop || (exit != nullptr && *exit)) {
         break;
      }
      POLL_STATS_MARK(STATS_SET_POLL_COMPACT);
      Compact(pollClass);
   }
   PollUnlock(locked);
}

void
QorPollLoop(bool loop, bool *exit, int pollClass, int64_t timeoutUs)
{
   PollRun(loop, exit, pollClass, timeoutUs, nullptr);
}

int
QorPollAdd(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type,
           intptr_t info, void *lock)
{
   return Poll_Add(classSet, flags, f, clientData, type, info, static_cast<UserRecMutex *>(lock),
                   0);
}

/* Hooks and classes: small operations under the poll lock. */
template <typename Fn>
auto
Locked(Fn fn)
{
   ASSERT(pollState != nullptr);
   bool locked = PollLock();
   struct Release {
      bool locked;
      ~Release() { PollUnlock(locked); }
   } release{locked};
   return fn();
}

} // namespace

const PollImpl qorPollImpl = {
   QorPollInit, QorPollExit, QorPollLoop, QorPollAdd, Poll_Remove,
};

/*
 *----------------------------------------------------------------------
 * Further operations
 *----------------------------------------------------------------------
 */

int
Poll_AddSourceTimer(PollerFunction f, void *data, int64_t delayUs, bool periodic,
                    UserRecMutex *lock)
{
   ASSERT(!periodic);
   return Poll_Add(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_REMOVE_AT_POWEROFF, f, data,
                   QORPOLL_TYPE_SOURCE, (intptr_t)delayUs, lock, 0);
}

bool
Poll_RemoveSourceTimer(PollerFunction f, void *data, bool periodic)
{
   return Poll_Remove(PollClassSet_Singleton(POLL_CS_MAIN),
                      POLL_FLAG_REMOVE_AT_POWEROFF | (periodic ? POLL_FLAG_PERIODIC : 0), f, data,
                      QORPOLL_TYPE_SOURCE);
}

int
Poll_AddCookieTimer(PollerFunction f, void *data, int64_t delayUs, bool periodic,
                    UserRecMutex *lock, int64_t cookie)
{
   ASSERT(!periodic);
   return Poll_Add(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_REMOVE_AT_POWEROFF, f, data,
                   QORPOLL_TYPE_COOKIE, (intptr_t)delayUs, lock, cookie);
}

bool
Poll_RemoveCookieTimer(PollerFunction f, void *data, bool periodic)
{
   return Poll_Remove(PollClassSet_Singleton(POLL_CS_MAIN),
                      POLL_FLAG_REMOVE_AT_POWEROFF | (periodic ? POLL_FLAG_PERIODIC : 0), f, data,
                      QORPOLL_TYPE_COOKIE);
}

bool
Poll_SetTimeSourceHooks(QorPollTimeSourceFn source, QorPollNoteFn note, QorPollDeferFn deferral)
{
   if (source == nullptr || (note == nullptr) != (deferral == nullptr)) {
      return false;
   }
   return Locked([&] {
      pollState->source = source;
      pollState->note = note;
      pollState->deferral = deferral;
      return true;
   });
}

void
Poll_SetDeadlineHook(QorPollDeadlineFn hook)
{
   Locked([&] {
      pollState->deadlineHook = hook;
      TellDeadline();
      return 0;
   });
}

void
Poll_SetWaitTimerHook(QorPollWaitTimerFn hook)
{
   Locked([&] {
      pollState->waitTimer = hook;
      return 0;
   });
}

int
Poll_AddThreadClass(int threadId)
{
   return Locked([&] {
      int index = pollState->classCount;
      ASSERT(index < kMaxClasses);
      ClassInit(index, threadId);
      pollState->classCount++;
      return index;
   });
}

void
Poll_DropThreadClasses(void)
{
   Locked([] {
      for (int n = QORPOLL_FIXED_CLASSES; n < pollState->classCount; n++) {
         ClassClear(n);
      }
      pollState->classCount = QORPOLL_FIXED_CLASSES;
      return 0;
   });
}

void
Poll_SetNoPeek(int pollClass, bool value)
{
   Locked([&] {
      ASSERT(pollClass >= 0 && pollClass < pollState->classCount);
      pollState->classes[pollClass].noPeek = value;
      return 0;
   });
}

void
Poll_StartMultithreaded(void)
{
   ASSERT(pollState != nullptr);
   if (!pollState->multithreaded) {
      UserRecMutex_Init(&pollState->lock, kPollLockRank);
      QorLock_NameRec("poll", &pollState->lock);
      pollState->multithreaded = true;
   }
}

void
Poll_StopMultithreaded(void)
{
   ASSERT(pollState != nullptr);
   if (pollState->multithreaded) {
      pollState->multithreaded = false;
      UserRecMutex_Destroy(&pollState->lock);
   }
}

bool
Poll_IsMultithreaded(void)
{
   return pollState != nullptr && pollState->multithreaded;
}

void
Poll_WakeMain(void)
{
   Locked([] {
      ClassWake(&pollState->classes[POLL_CS_MAIN]);
      return 0;
   });
}

void
Poll_MachineStarting(void)
{
   Locked([] {
      pollState->machineRunning = true;
      return 0;
   });
}

bool
Poll_IsMachineRunning(void)
{
   return pollState != nullptr && Locked([] { return pollState->machineRunning; });
}

void
Poll_PowerOffSweep(void)
{
   Locked([] {
      PollState *s = pollState;
      s->machineRunning = false;
      s->source = nullptr;
      s->note = nullptr;
      s->deferral = nullptr;
      s->deadlineHook = nullptr;
      s->waitTimer = nullptr;
      auto sweep = [](PollNode *head) {
         for (PollNode *n = head; n != nullptr; n = n->next) {
            PollEntry *e = n->entry;
            if (!e->removed && (e->flags & POLL_FLAG_REMOVE_AT_POWEROFF)) {
               e->removed = true;
               e->removedInFlight = true;
            }
         }
      };
      for (int c = 0; c < s->classCount; c++) {
         PollClass *cls = &s->classes[c];
         for (PollNode *head : cls->lists) {
            sweep(head);
         }
         sweep(cls->pending);
         cls->needsCompaction = true;
         cls->devicesChanged = true;
         ClassWake(cls);
      }
      return 0;
   });
}

int
Poll_AddRealTimeCallback(int flags, PollerFunction f, void *data, int type, int64_t periodUs,
                         UserRecMutex *lock)
{
   return Poll_AddCallback(PollClassSet_Singleton(QORPOLL_CS_REALTIME), flags, f, data, type,
                           (intptr_t)periodUs, lock);
}

bool
Poll_RemoveRealTimeCallback(int flags, PollerFunction f, void *data, int type)
{
   return Poll_RemoveCallback(PollClassSet_Singleton(QORPOLL_CS_REALTIME), flags, f, data, type);
}

bool
QorPoll_WaitForChange(int pollClass, const volatile void *variable, size_t size)
{
   PollWatch watch;
   if (!Poll_IsMultithreaded() || size == 0 || size > sizeof watch.before ||
       !Locked([&] { return pollClass >= 0 && pollClass < pollState->classCount; })) {
      return Poll_WaitForChange(pollClass, variable, size);
   }
   watch.variable = static_cast<const volatile unsigned char *>(variable);
   watch.size = size;
   WatchRead(watch.variable, size, watch.before);
   const int64_t end = (int64_t)Hostinfo_SystemTimerUs() + kWaitForChangeUs;
   for (;;) {
      /* Read before the check: a change seen late still ends the wait as a change. */
      int64_t left = end - (int64_t)Hostinfo_SystemTimerUs();
      if (WatchChanged(&watch)) {
         return true;
      }
      if (left <= 0) {
         return false;
      }
      /* One pass: the due callbacks, then a wait bounded by the next deadline and by left. */
      PollRun(false, nullptr, pollClass, left, &watch);
   }
}

void
QorPoll_NotifyChange(int pollClass, const volatile void *variable)
{
   Poll_NotifyChange(variable);
   if (Poll_IsMultithreaded()) {
      Locked([&] {
         if (pollClass >= 0 && pollClass < pollState->classCount) {
            ClassWake(&pollState->classes[pollClass]);
         }
         return 0;
      });
   }
}

PollClassSet
QorPoll_MainThreadClasses(void)
{
   if (pollState == nullptr) {
      return PollClassSet_Singleton(POLL_CS_MAIN);
   }
   PollClassSet set = {};
   for (int c : {(int)POLL_CS_MAIN, QORPOLL_CS_BUSY, QORPOLL_CS_PUMP, QORPOLL_CS_PHASE}) {
      set.bits[c / 32] |= 1u << (c % 32);
   }
   return set;
}

int64_t
QorPoll_Now(void)
{
   return PollRealNow();
}

void
QorPollSetClock(int64_t (*clock)(void))
{
   pollClock = clock;
}

void
Stats_SetPollHooks(const StatsPollHooks *table)
{
   pollHooks.store(table != nullptr ? table : &kNoPollHooks, std::memory_order_relaxed);
}

const StatsPollHooks *
Stats_GetPollHooks(void)
{
   return pollHooks.load(std::memory_order_relaxed);
}
