/*
 * wqpool.cpp --
 *
 *    The work-queue pool (see wqpool.h).
 *
 *    A queue:
 *
 *       WQPool_AddCallback, first node of a (handle, poll) pair -->
 *            listed (reference 1 for the root's list), its waiting handle
 *            registered with the poll object under its registry key
 *       listed --WQPoolRun--> running (one more reference, busy + 1):
 *            its waiting handle reset (or, when named, re-armed on a
 *            fresh one), then the signalled nodes' functions are called
 *            outside the root's mutex
 *       listed --its last node removed--> unlisted (registry key and the
 *            list's reference dropped)
 *       unlisted, last reference dropped --> destroyed (poll
 *            registration removed, handle given back, nodes freed)
 *
 *    A node: pending 0 --WQPool_Signal--> 1 --the run's exchange--> 0 and
 *    one call. Removal while its queue is busy only marks it; the run
 *    that brings busy back to 0 frees it.
 *
 *    The waiting handle of a queue whose root has no name (the queue
 *    serves one process) is one manual-reset event for the queue's life,
 *    registered with the poll object once: a signal sets it, and every
 *    run resets it before it looks at the nodes. The waiting handle of a
 *    named root's queue is an event of the wait queue's current
 *    generation, which other processes find by its name: a wake-up
 *    signals it for good, so every run takes a new one before it looks
 *    at the nodes. Either way a signal that comes after that is seen by
 *    this run or wakes the handle for the next.
 */
#include "vmdb/wqpool.h"

#include <atomic>
#include <vector>

#include "misc/panic.h"
#include "platform/platEvent.h"
#include "string/str.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbRegistry.h"

/* The pool's registry of queues, shared by every database of the process. */
static VmdbRegistry *wqpoolRegistry;

static VmdbRegistry *
WQPoolRegistry(void)
{
   VmdbRegistry *registry = VmdbRegistry_GetOnce(&wqpoolRegistry);
   if (registry == nullptr) {
      Panic("WQPool: cannot create the registry of work queues\n");
   }
   return registry;
}

static void WQPoolRun(void *data);

template <typename T>
static T *
QueueAt(const WQPoolQueue *queue, VmdbOffset o)
{
   return VmdbHeap_At<T>(&queue->allocator, o);
}

static void *
WQPoolKeyData(uint32_t key)
{
   return reinterpret_cast<void *>((uintptr_t)key);
}

/*
 * Registers the run on a waiting handle (fatal when that fails): the
 * queue's own event, or one taken from the wait queue.
 */
static void
WQPoolArm(WQPoolQueue *queue)
{
   PlatHandle handle = queue->ownEvent ? (PlatHandle)queue->waitHandle
                                       : SyncWaitQAddWaiter(&queue->waitQueue);
   if (handle == SYNC_WAITQ_NO_HANDLE) {
      Panic("WQPool: no waiting handle for work queue %u\n", queue->key);
   }
   queue->waitHandle = handle;
   if (queue->poll->ops->addCallback(queue->poll, 1, WQPoolRun, WQPoolKeyData(queue->key),
                                     handle) != VMDB_S_OK) {
      Panic("WQPool: cannot register work queue %u with its poll object\n", queue->key);
   }
}

/* Removes the poll registration and gives the waiting handle back (the own event is closed). */
static void
WQPoolDisarm(WQPoolQueue *queue)
{
   if (queue->waitHandle < 0) {
      return;
   }
   queue->poll->ops->removeCallback(queue->poll, 1, WQPoolRun, WQPoolKeyData(queue->key));
   if (queue->ownEvent) {
      PlatHandle_Close((PlatHandle)queue->waitHandle);
   } else {
      SyncWaitQ_RemoveWaiter(&queue->waitQueue, (PlatHandle)queue->waitHandle);
   }
   queue->waitHandle = -1;
}

/* Makes the waiting handle unsignalled before a run looks at the nodes. */
static void
WQPoolRearm(WQPoolQueue *queue)
{
   if (queue->ownEvent) {
      if (!PlatEvent_Reset((PlatHandle)queue->waitHandle)) {
         Panic("WQPool: cannot reset the event of work queue %u\n", queue->key);
      }
      return;
   }
   WQPoolDisarm(queue);
   WQPoolArm(queue);
}

static void
WQPoolForgetKey(uint32_t key)
{
   VmdbRegistry *registry = WQPoolRegistry();
   VmdbRegistry_Lock(registry);
   VmdbRegistry_Remove(registry, key);
   VmdbRegistry_Unlock(registry);
}

static void
WQPoolQueueDestroy(WQPoolQueue *queue)
{
   WQPoolForgetKey(queue->key);
   WQPoolDisarm(queue);
   queue->poll->ops->release(queue->poll);
   for (auto *node = QueueAt<WQPoolNode>(queue, queue->nodes); node != nullptr;) {
      auto *next = QueueAt<WQPoolNode>(queue, node->next);
      VmdbHeap_Free(&queue->allocator, node);
      node = next;
   }
   SyncWaitQ_Destroy(&queue->waitQueue);
   VmdbAllocator a = queue->allocator;
   VmdbHeap_Free(&a, queue);
}

/* Drops a reference; the last one destroys the queue. */
static void
WQPoolQueueRelease(WQPoolQueue *queue)
{
   if (std::atomic_ref<int32_t>(queue->refCount).fetch_sub(1) == 1) {
      WQPoolQueueDestroy(queue);
   }
}

/* A new queue for the handle and poll object, entered in the registry; NULL without memory. */
static WQPoolQueue *
WQPoolQueueCreate(VmdbDb *db, WQPoolRoot *root, VmdbPoll *poll)
{
   const VmdbAllocator *a = &db->allocator;
   auto *queue = static_cast<WQPoolQueue *>(VmdbHeap_Calloc(a, 1, sizeof(WQPoolQueue)));
   if (queue == nullptr) {
      return nullptr;
   }
   queue->waitHandle = -1;
   const char *rootName = VmdbDbStr(db, root->name);
   if (rootName != nullptr) {
      char name[SYNC_WAITQ_NAME_SIZE];
      Str_FormatTrunc(name, sizeof name, "%s/wqppollWQ%d.%p", rootName, db->handleId,
                      (void *)&queue->waitQueue);
      if (!SyncWaitQ_Init(&queue->waitQueue, name)) {
         VmdbHeap_Free(a, queue);
         return nullptr;
      }
   } else {
      PlatHandle event = PlatEvent_Create(true, false, nullptr);
      if (event == 0) {
         VmdbHeap_Free(a, queue);
         return nullptr;
      }
      queue->ownEvent = 1;
      queue->waitHandle = event;
   }
   queue->handleId = db->handleId;
   queue->allocator = *a;
   queue->root = VmdbDbOff(db, root);
   queue->poll = poll->ops->addRef(poll);

   VmdbRegistry *registry = WQPoolRegistry();
   VmdbRegistry_Lock(registry);
   bool entered = VmdbRegistry_Add(registry, queue, &queue->key);
   VmdbRegistry_Unlock(registry);
   if (!entered) {
      Panic("WQPool: cannot enter a work queue in the registry\n");
   }
   queue->refCount = 1;
   WQPoolArm(queue);
   return queue;
}

/* Takes the queue out of the root's list; the caller drops the list's reference. Mutex held. */
static void
WQPoolUnlist(WQPoolRoot *root, WQPoolQueue *queue)
{
   for (VmdbOffset *link = &root->queues; *link != 0;
        link = &QueueAt<WQPoolQueue>(queue, *link)->next) {
      if (QueueAt<WQPoolQueue>(queue, *link) == queue) {
         *link = queue->next;
         break;
      }
   }
   queue->next = 0;
   queue->listed = 0;
   WQPoolForgetKey(queue->key);
}

static void
WQPoolUnlinkNode(WQPoolQueue *queue, WQPoolNode *node)
{
   auto *prev = QueueAt<WQPoolNode>(queue, node->prev);
   auto *next = QueueAt<WQPoolNode>(queue, node->next);
   if (prev != nullptr) {
      prev->next = node->next;
   } else {
      queue->nodes = node->next;
   }
   if (next != nullptr) {
      next->prev = node->prev;
   }
}

static void
WQPoolFreeRoot(const VmdbAllocator *a, WQPoolRoot *root)
{
   SyncRecMutex_Destroy(&root->lock);
   VmdbHeap_FreeOff(a, root->name);
   VmdbHeap_Free(a, root);
}

/*
 *----------------------------------------------------------------------
 * The run (a poll callback on the waiting handle)
 *----------------------------------------------------------------------
 */

static void
WQPoolRun(void *data)
{
   uint32_t key = (uint32_t)reinterpret_cast<uintptr_t>(data);
   VmdbRegistry *registry = WQPoolRegistry();
   VmdbRegistry_Lock(registry);
   auto *queue = static_cast<WQPoolQueue *>(VmdbRegistry_Find(registry, key));
   if (queue != nullptr) {
      std::atomic_ref<int32_t>(queue->refCount).fetch_add(1);
   }
   VmdbRegistry_Unlock(registry);
   if (queue == nullptr) {
      return;
   }
   VmdbAllocator a = queue->allocator;
   auto *root = QueueAt<WQPoolRoot>(queue, queue->root);

   SyncRecMutex_Lock(&root->lock);
   queue->busy++;
   SyncRecMutex_Unlock(&root->lock);

   /* An unsignalled waiting handle before the nodes are looked at, so no signal is lost. */
   WQPoolRearm(queue);

   /* Nodes are not freed while the queue is busy; the functions run outside the mutex. */
   std::vector<WQPoolNode *> nodes;
   SyncRecMutex_Lock(&root->lock);
   for (auto *node = QueueAt<WQPoolNode>(queue, queue->nodes); node != nullptr;
        node = QueueAt<WQPoolNode>(queue, node->next)) {
      nodes.push_back(node);
   }
   SyncRecMutex_Unlock(&root->lock);

   for (WQPoolNode *node : nodes) {
      SyncRecMutex_Lock(&root->lock);
      bool removed = node->removed != 0;
      SyncRecMutex_Unlock(&root->lock);
      if (!removed && std::atomic_ref<uint32_t>(node->pending).exchange(0) != 0) {
         node->fn(node->data);
      }
   }

   bool unlisted = false;
   SyncRecMutex_Lock(&root->lock);
   if (--queue->busy == 0) {
      for (auto *node = QueueAt<WQPoolNode>(queue, queue->nodes); node != nullptr;) {
         auto *next = QueueAt<WQPoolNode>(queue, node->next);
         if (node->removed) {
            WQPoolUnlinkNode(queue, node);
            VmdbHeap_Free(&a, node);
         }
         node = next;
      }
      if (queue->nodes == 0 && queue->listed) {
         /* Its last node went during the run: the queue goes as removal would have done. */
         WQPoolUnlist(root, queue);
         unlisted = true;
      }
   }
   bool freeRoot = root->destroyPending && root->queues == 0;
   if (freeRoot) {
      root->destroyPending = 0;
   }
   SyncRecMutex_Unlock(&root->lock);

   if (unlisted) {
      WQPoolQueueRelease(queue);
   }
   WQPoolQueueRelease(queue);
   if (freeRoot) {
      WQPoolFreeRoot(&a, root);
   }
}

/*
 *----------------------------------------------------------------------
 * Interface
 *----------------------------------------------------------------------
 */

VmdbError
WQPool_Create(VmdbDb *db, const char *name)
{
   auto *root = static_cast<WQPoolRoot *>(VmdbHeap_Calloc(&db->allocator, 1, sizeof(WQPoolRoot)));
   if (root == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   bool ok;
   root->name = VmdbHeap_StrDupOff(&db->allocator, name, &ok);
   if (!ok) {
      VmdbHeap_Free(&db->allocator, root);
      return VMDB_E_NO_MEMORY;
   }
   char lockName[VMDB_PATH_SIZE + 64];
   const char *mutexName = nullptr;
   if (name != nullptr) {
      Str_FormatTrunc(lockName, sizeof lockName, "%s/wqpoolMx%d.%p", name, db->handleId,
                      (void *)&root->lock);
      mutexName = lockName;
   }
   if (!SyncRecMutex_Init(&root->lock, mutexName)) {
      VmdbHeap_FreeOff(&db->allocator, root->name);
      VmdbHeap_Free(&db->allocator, root);
      return VMDB_E_NO_MEMORY;
   }
   db->header->wqpool = VmdbHeap_Off(&db->allocator, root);
   return VMDB_S_OK;
}

void
WQPool_Destroy(VmdbDb *db)
{
   auto *root = VmdbDbAt<WQPoolRoot>(db, db->header->wqpool);
   if (root == nullptr) {
      return;
   }
   db->header->wqpool = 0;
   SyncRecMutex_Lock(&root->lock);
   bool remain = root->queues != 0;
   if (remain) {
      root->destroyPending = 1;   /* the run that unlists the last queue frees the root */
   }
   SyncRecMutex_Unlock(&root->lock);
   if (!remain) {
      WQPoolFreeRoot(&db->allocator, root);
   }
}

VmdbError
WQPool_AddCallback(VmdbDb *db, VmdbPoll *poll, WQPoolFn fn, void *data, WQPoolNode **out)
{
   if (out != nullptr) {
      *out = nullptr;
   }
   if (poll == nullptr || fn == nullptr || out == nullptr) {
      return VMDB_E_BAD_POINTER;
   }
   const VmdbAllocator *a = &db->allocator;
   auto *root = VmdbDbAt<WQPoolRoot>(db, db->header->wqpool);
   VmdbError err = VMDB_S_OK;
   WQPoolQueue *created = nullptr;

   SyncRecMutex_Lock(&root->lock);
   WQPoolQueue *queue = nullptr;
   for (auto *q = VmdbDbAt<WQPoolQueue>(db, root->queues); q != nullptr;
        q = VmdbDbAt<WQPoolQueue>(db, q->next)) {
      if (q->handleId == db->handleId && q->poll == poll) {
         queue = q;
         break;
      }
   }
   if (queue == nullptr) {
      queue = created = WQPoolQueueCreate(db, root, poll);
      if (queue != nullptr) {
         queue->next = root->queues;
         queue->listed = 1;
         root->queues = VmdbDbOff(db, queue);
      }
   }
   auto *node = queue != nullptr
                   ? static_cast<WQPoolNode *>(VmdbHeap_Calloc(a, 1, sizeof(WQPoolNode)))
                   : nullptr;
   if (node != nullptr) {
      node->queue = VmdbDbOff(db, queue);
      node->fn = fn;
      node->data = data;
      node->next = queue->nodes;
      auto *head = VmdbDbAt<WQPoolNode>(db, queue->nodes);
      if (head != nullptr) {
         head->prev = VmdbDbOff(db, node);
      }
      queue->nodes = VmdbDbOff(db, node);
      *out = node;
   } else {
      err = VMDB_E_NO_MEMORY;
      if (created != nullptr) {
         WQPoolUnlist(root, created);
      }
   }
   SyncRecMutex_Unlock(&root->lock);
   if (err < 0 && created != nullptr) {
      WQPoolQueueRelease(created);
   }
   return err;
}

VmdbError
WQPool_RemoveCallback(VmdbDb *db, WQPoolNode *node)
{
   auto *root = VmdbDbAt<WQPoolRoot>(db, db->header->wqpool);
   auto *queue = VmdbDbAt<WQPoolQueue>(db, node->queue);
   bool release = false;
   SyncRecMutex_Lock(&root->lock);
   if (queue->handleId != db->handleId) {
      SyncRecMutex_Unlock(&root->lock);
      return VMDB_E_WRONG_PROCESS;
   }
   if (queue->busy > 0) {
      node->removed = 1;   /* the run frees it */
   } else {
      WQPoolUnlinkNode(queue, node);
      VmdbHeap_Free(&db->allocator, node);
      if (queue->nodes == 0) {
         WQPoolUnlist(root, queue);
         release = true;
      }
   }
   SyncRecMutex_Unlock(&root->lock);
   if (release) {
      WQPoolQueueRelease(queue);
   }
   return VMDB_S_OK;
}

VmdbError
WQPool_Signal(VmdbDb *db, WQPoolNode *node)
{
   auto *queue = VmdbDbAt<WQPoolQueue>(db, node->queue);
   std::atomic_ref<uint32_t>(node->pending).store(1);
   bool woken = queue->ownEvent ? PlatEvent_Set((PlatHandle)queue->waitHandle)
                                : SyncWaitQ_WakeUp(&queue->waitQueue);
   return woken ? VMDB_S_OK : VMDB_E_FAIL;
}

VmdbError
WQPool_GetPoll(VmdbDb *db, WQPoolNode *node, VmdbPoll **poll)
{
   *poll = nullptr;
   auto *root = VmdbDbAt<WQPoolRoot>(db, db->header->wqpool);
   auto *queue = VmdbDbAt<WQPoolQueue>(db, node->queue);
   SyncRecMutex_Lock(&root->lock);
   VmdbError err = VMDB_E_WRONG_PROCESS;
   if (queue->handleId == db->handleId) {
      *poll = queue->poll->ops->addRef(queue->poll);
      err = VMDB_S_OK;
   }
   SyncRecMutex_Unlock(&root->lock);
   return err;
}
