/*
 * ruxHandle.cpp --
 *
 *    The handle table, handle records, their locks, references and
 *    destruction (tamblor/ruxHandle.h).
 *
 *    Records live in chunks of 64 that are never freed, so a record's
 *    memory stays valid for the life of the process even after it went
 *    back to the free list; what a stale handle value reaches is refused
 *    by the generation in the value. The table lock guards the growth of
 *    the table, the free and pending lists, the live count and the hooks;
 *    it is taken last (inside a record's lock, never around one).
 *
 *    Each thread counts the record locks it holds, so that what must not
 *    run inside one (event callbacks, steps that take a lock earlier in
 *    the order of ruxHandle.h) is put off until its last is left.
 *
 *    Lookups take no lock: the chunk slots are a fixed array as long as
 *    the table may ever grow, each slot published once (release) after
 *    its records are set up, and the record fields a lookup reads are
 *    atomics written under the table lock. A lookup that races with the
 *    last release of the same handle sees the record either before or
 *    after; a caller that holds a reference never meets that race.
 */
#include "tamblor/ruxHandle.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>
#include <strings.h>

#include "dict/dictionary.h"
#include "file/fileIO.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platThread.h"
#include "unicode/unicode.h"
#include "user/msg.h"

namespace {

struct RuxHandleTable {
   std::recursive_mutex lock;
   /* RUX_HANDLE_MAX_RECORDS / 64 slots, each NULL until its chunk exists. */
   std::atomic<RuxHandleRecord *> *chunks = nullptr;
   uint32_t chunkCount = 0;
   std::atomic<uint32_t> capacity{0};
   uint32_t liveCount = 0;
   RuxHandleRecord *freeList = nullptr;
   RuxHandleRecord *pendingList = nullptr;
   std::atomic<bool> ready{false};
};

RuxHandleTable ruxTable;
RuxHandleHooks ruxHooks;

typedef std::lock_guard<std::recursive_mutex> TableGuard;

/*
 * The hooks as they are now. They are written under the table lock and
 * read through this copy, so a thread that queues a record while the
 * engine shuts down sees the hooks either before or after.
 */
RuxHandleHooks
RuxHandleCurrentHooks(void)
{
   TableGuard guard(ruxTable.lock);
   return ruxHooks;
}

/*
 * Per thread: how many record locks it holds (counting recursive entries)
 * and the calls put off until it holds none (RuxHandle_RunUnlocked). The
 * counts are plain data, so that the lock path reaches them without the
 * thread's initialisation check that the queue (which has a destructor)
 * needs; putOffCount says how many calls the queue holds.
 */
struct RuxPutOffCall {
   void (*fn)(void *arg);
   void *arg;
};
struct RuxThreadLocks {
   int held = 0;
   bool running = false;
   uint32_t putOffCount = 0;
};
thread_local RuxThreadLocks ruxThreadLocks;
thread_local std::deque<RuxPutOffCall> ruxPutOff;

/* The record of an index, or NULL; the table lock is held. */
RuxHandleRecord *
RuxHandleAt(uint32_t index)
{
   if (index < 1 || index >= ruxTable.capacity.load(std::memory_order_acquire)) {
      return nullptr;
   }
   RuxHandleRecord *chunk = ruxTable.chunks[index / RUX_HANDLE_CHUNK].load(std::memory_order_acquire);
   return chunk != nullptr ? &chunk[index % RUX_HANDLE_CHUNK] : nullptr;
}

void
RuxHandleTrace(const char *what, RuxHandle handle)
{
   if (RuxClient_GetVerbosity() != 0) {
      Log_Message("RUX: handle 0x%x refused: %s\n", handle, what);
   }
}

/* Empties a pending array, leaving it set for 4-byte items. */
void
RuxHandleResetPending(ItemArray *array)
{
   ItemArray_Destroy(array);
   ItemArray_Reset(array, 0, sizeof(int32_t));
}

/* Clears what a record holds between two lives. */
void
RuxHandleClearFields(RuxHandleRecord *r)
{
   r->typeData = nullptr;
   r->lockBlock = nullptr;
   r->busyCount = 0;
   r->xmlDoc = nullptr;
   r->xmlContext = 0;
   r->vmdbPath = nullptr;
   r->vmdbReadCtx = nullptr;
   r->vmdbWriteCtx = nullptr;
   r->typeText = nullptr;
   RuxHandleResetPending(&r->pendingIntIds);
   RuxHandleResetPending(&r->pendingIntValues);
   r->userContext = 0;
   r->parent = nullptr;
   r->ownerHost = 0;
   r->isWorkingCopy = 0;
   r->editState = 0;
   r->editDirty = 0;
   r->commitSubJob = 0;
   r->commitJob = 0;
   r->base = nullptr;
   r->workingCopy = nullptr;
   r->eventCallbacks = nullptr;
   r->pendingEvents = 0;
   r->furtherHandle = 0;
   r->properties.head = nullptr;
   r->configPath = nullptr;
   r->configDict = nullptr;
   r->vmdbCallbackId = 0;
   r->eventHead = nullptr;
   r->eventTail = nullptr;
   r->deliveringEvents = false;
   r->metadataContainer = 0;
   r->deferredOps = nullptr;
   r->freeLink = nullptr;
   r->sharedEdit = 0;
}

void
RuxHandleUnregisterCallback(RuxHandleRecord *record)
{
   if (record->vmdbCallbackId == 0) {
      return;
   }
   const RuxProviderOps *provider = record->ops != nullptr ? record->ops->provider : nullptr;
   if (provider != nullptr && provider->unregisterCallback != nullptr) {
      provider->unregisterCallback(record->type, record->vmdbCallbackId);
   }
   record->vmdbCallbackId = 0;
}

/* Destroys one record that left the pending list; no lock is held. */
void
RuxHandle_Destroy(RuxHandleRecord *r)
{
   const RuxHandleHooks hooks = RuxHandleCurrentHooks();
   RuxHandle job = 0;
   if (r->type == RUX_HANDLETYPE_HOST && r->typeData != nullptr && hooks.hostJob != nullptr) {
      job = hooks.hostJob(r);
   }
   if (r->ops != nullptr && r->ops->releaseHook != nullptr && r->typeData != nullptr &&
       (r->flags & RUX_HANDLEFLAG_NO_RELEASE_HOOK) == 0) {
      /* Off the pending list now: the hook (or a later event) queues it again, without hook. */
      r->flags &= ~RUX_HANDLEFLAG_DESTROY_QUEUED;
      r->ops->releaseHook(r);
      return;
   }
   RuxPropList_Free(&r->properties);
   if ((r->flags & RUX_HANDLEFLAG_CONFIG_OWNED) != 0) {
      Dictionary_Destroy(r->configDict);
      r->configDict = nullptr;
      r->flags &= ~RUX_HANDLEFLAG_CONFIG_OWNED;
   }
   free(r->configPath);
   r->configPath = nullptr;
   if (r->metadataContainer != 0) {
      RuxHandle container = r->metadataContainer;
      r->metadataContainer = 0;
      RuxHandle_Close(container);
      Rux_ReleaseHandle(container);
   }
   for (RuxQueuedEvent *e = r->eventHead; e != nullptr;) {
      RuxQueuedEvent *next = e->next;
      Rux_ReleaseHandle(e->info);
      free(e);
      e = next;
   }
   r->eventHead = r->eventTail = nullptr;
   Rux_ReleaseHandle(r->furtherHandle);
   r->furtherHandle = 0;
   if (r->ops != nullptr && r->ops->destroy != nullptr && r->typeData != nullptr) {
      r->ops->destroy(r->typeData);
   }
   r->typeData = nullptr;
   RuxHandleUnregisterCallback(r);
   if (r->xmlDoc != nullptr && hooks.documentRelease != nullptr) {
      hooks.documentRelease(r->xmlDoc);
   }
   r->xmlDoc = nullptr;
   Rux_ReleaseHandle(r->commitSubJob);
   Rux_ReleaseHandle(r->commitJob);
   r->commitSubJob = r->commitJob = 0;
   if (r->lockBlock != nullptr && r->lockBlock->users.fetch_sub(1) == 1) {
      delete r->lockBlock;
   }
   r->lockBlock = nullptr;
   if ((r->flags & RUX_HANDLEFLAG_ROOT) != 0 && hooks.freeVmdbCtx != nullptr) {
      if (r->vmdbReadCtx != nullptr) {
         hooks.freeVmdbCtx(r->vmdbReadCtx);
      }
      if (r->vmdbWriteCtx != nullptr) {
         hooks.freeVmdbCtx(r->vmdbWriteCtx);
      }
   }
   r->vmdbReadCtx = r->vmdbWriteCtx = nullptr;
   free(r->vmdbPath);
   free(r->typeText);
   r->vmdbPath = r->typeText = nullptr;
   RuxHandleResetPending(&r->pendingIntIds);
   RuxHandleResetPending(&r->pendingIntValues);
   for (RuxEventCallback *c = r->eventCallbacks; c != nullptr;) {
      RuxEventCallback *next = c->next;
      free(c);
      c = next;
   }
   r->eventCallbacks = nullptr;
   if (r->isWorkingCopy && r->base != nullptr) {
      /* Only a shared copy still has its base here: the base holds no reference on it. */
      RuxHandleRecord *base = r->base;
      RuxHandle_Lock(base);
      if (base->workingCopy == r) {
         base->workingCopy = nullptr;
      }
      RuxHandle_Unlock(base);
      r->base = nullptr;
      Rux_ReleaseHandle(base->handle);
   }
   if (r->workingCopy != nullptr) {
      RuxHandle copy = r->workingCopy->handle;
      r->workingCopy = nullptr;
      RuxHandle_Close(copy);
   }
   Rux_ReleaseHandle(r->ownerHost);
   r->ownerHost = 0;
   {
      TableGuard guard(ruxTable.lock);
      r->type = RUX_HANDLETYPE_NONE;
   }
   if (hooks.runDeferred != nullptr) {
      hooks.runDeferred(r, 0xFFFF);
   }
   if (job != 0) {
      if (hooks.jobOperationDone != nullptr) {
         hooks.jobOperationDone(job);
      }
      Rux_ReleaseHandle(job);
   }
   TableGuard guard(ruxTable.lock);
   r->freeLink = ruxTable.freeList;
   ruxTable.freeList = r;
   if (ruxTable.liveCount > 0) {
      ruxTable.liveCount--;
   }
}

/* Pushes a record on the pending list once and wakes the engine. */
void
RuxHandleQueue(RuxHandleRecord *record, uint32_t extraFlags)
{
   /*
    * The queued flag is taken atomically, so of two threads that find
    * the record due (the last release and the last unlock) only one
    * queues it, and the other never touches a lock block that the
    * dispatcher may already have freed.
    */
   if ((record->flags.fetch_or(RUX_HANDLEFLAG_DESTROY_QUEUED | extraFlags) &
        RUX_HANDLEFLAG_DESTROY_QUEUED) != 0) {
      return;
   }
   void (*wakeEngine)(void);
   {
      TableGuard guard(ruxTable.lock);
      record->flags |= RUX_HANDLEFLAG_CLOSED;
      record->freeLink = ruxTable.pendingList;
      ruxTable.pendingList = record;
      wakeEngine = ruxHooks.wakeEngine;
   }
   if (wakeEngine != nullptr) {
      wakeEngine();
   }
}

}  // namespace

void
RuxHandle_SetHooks(const RuxHandleHooks *hooks)
{
   TableGuard guard(ruxTable.lock);
   ruxHooks = hooks != nullptr ? *hooks : RuxHandleHooks{};
}

/* Gives the table its chunk slots the first time; the table lock is held. */
static void
RuxHandleTableSetUpLocked(void)
{
   if (ruxTable.chunks == nullptr) {
      ruxTable.chunks =
         new std::atomic<RuxHandleRecord *>[RUX_HANDLE_MAX_RECORDS / RUX_HANDLE_CHUNK]();
      ruxTable.chunkCount = ruxTable.liveCount = 0;
      ruxTable.capacity = 0;
      ruxTable.freeList = ruxTable.pendingList = nullptr;
      ruxTable.ready = true;
   }
}

/*
 * A table that still holds records (handles made before the client
 * started, or kept across its teardown and a second start) stays as it
 * is: emptying it would free the memory those handles reach. Only an
 * unused table starts afresh.
 */
RuxError
RuxHandleTable_Init(void)
{
   TableGuard guard(ruxTable.lock);
   if (ruxTable.chunks != nullptr) {
      if (ruxTable.liveCount != 0 || ruxTable.pendingList != nullptr) {
         return RUX_OK;
      }
      for (uint32_t i = 0; i < ruxTable.chunkCount; i++) {
         delete[] ruxTable.chunks[i].load();
      }
      delete[] ruxTable.chunks;
      ruxTable.chunks = nullptr;
   }
   RuxHandleTableSetUpLocked();
   return RUX_OK;
}

bool
RuxHandleTable_IsReady(void)
{
   return ruxTable.ready;
}

uint32_t
RuxHandleTable_LiveCount(void)
{
   TableGuard guard(ruxTable.lock);
   return ruxTable.liveCount;
}

uint32_t
RuxHandleTable_Capacity(void)
{
   TableGuard guard(ruxTable.lock);
   return ruxTable.capacity;
}

void
RuxHandleTable_Grow(void)
{
   if (ruxTable.capacity + RUX_HANDLE_CHUNK > RUX_HANDLE_MAX_RECORDS) {
      Log_Message("RUX: the handle table would exceed %u records\n", RUX_HANDLE_MAX_RECORDS);
      Panic("PANIC %s:%d\n", __FILE__, __LINE__);
   }
   RuxHandleRecord *chunk = new RuxHandleRecord[RUX_HANDLE_CHUNK];
   for (uint32_t i = 0; i < RUX_HANDLE_CHUNK; i++) {
      RuxHandleRecord *r = &chunk[i];
      uint32_t index = ruxTable.chunkCount * RUX_HANDLE_CHUNK + i;
      r->handle = index;
      if (index != 0) {
         r->freeLink = ruxTable.freeList;
         ruxTable.freeList = r;
      }
   }
   ruxTable.chunks[ruxTable.chunkCount].store(chunk, std::memory_order_release);
   ruxTable.chunkCount++;
   ruxTable.capacity.store(ruxTable.capacity + RUX_HANDLE_CHUNK, std::memory_order_release);
}

RuxHandleRecord *
RuxHandle_Alloc(int32_t type, RuxXmlDoc *doc, RuxHandleRecord *lockSource, RuxHandle *outParent)
{
   /*
    * The lock source's block is shared before the table lock is taken:
    * a record's lock is never entered inside the table lock.
    */
   RuxLockBlock *block;
   if (lockSource == nullptr) {
      block = new RuxLockBlock();
      block->users = 1;
   } else {
      block = lockSource->lockBlock;
      block->users.fetch_add(1);
   }
   RuxHandleRecord *r;
   {
      TableGuard guard(ruxTable.lock);
      /* A handle may be made before the client has started (a job, a property list). */
      RuxHandleTableSetUpLocked();
      if (ruxTable.freeList == nullptr) {
         RuxHandleTable_Grow();
      }
      r = ruxTable.freeList;
      if (r != nullptr) {
         ruxTable.freeList = r->freeLink;
         ruxTable.liveCount++;
         RuxHandleClearFields(r);
         r->generation++;
         r->handle = (r->handle & 0x000FFFFFu) |
                     (((uint32_t)r->generation << 20) & 0xF00000u) | RuxHandle_GetModuleTag();
         r->refCount = 1;
         r->flags = lockSource == nullptr ? (uint32_t)RUX_HANDLEFLAG_ROOT : 0u;
         r->lockBlock = block;
         r->parent = lockSource;
         const RuxHandleType *t = RuxType_Get(type);
         r->ops = t != nullptr ? &t->ops : nullptr;
         r->propertyDescs = t != nullptr ? t->properties : nullptr;
         r->ownListMask = 0x30;
         r->xmlDoc = doc;
         r->type = type;
      }
   }
   if (r == nullptr) {
      if (block->users.fetch_sub(1) == 1) {
         delete block;
      }
      RUX_LOG_ERROR(RUX_E_FAIL);
      return nullptr;
   }
   void (*documentAddRef)(RuxXmlDoc *) = RuxHandleCurrentHooks().documentAddRef;
   if (doc != nullptr && documentAddRef != nullptr) {
      documentAddRef(doc);
   }
   /*
    * The handle value is atomic: reading it takes no lock, so making a
    * record under a lock source nests no lock (a working copy made while
    * its base is held, a metadata record under a working copy).
    */
   if (lockSource != nullptr && outParent != nullptr) {
      *outParent = lockSource->handle;
   }
   return r;
}

static std::atomic<uint32_t> ruxModuleTag{RUX_HANDLE_TAG};

uint32_t
RuxHandle_GetModuleTag(void)
{
   return ruxModuleTag.load();
}

RuxError
RuxHandle_SetModuleTag(uint32_t id)
{
   uint32_t tag = id & 0xFF000000u;
   if (tag <= 0x01000000u || (id & 0x00FFFFFFu) != 0) {
      return RUX_E_INVALID_ARG;
   }
   ruxModuleTag.store(tag);
   return RUX_OK;
}

RuxHandleRecord *
RuxHandle_Lookup(RuxHandle handle, int32_t expected, void **outData)
{
   bool zombieOk = (expected & RUX_HANDLE_ZOMBIE_OK) != 0;
   expected &= ~(int32_t)RUX_HANDLE_ZOMBIE_OK;
   RuxHandleRecord *r = RuxHandleAt(handle & ~RuxHandle_GetModuleTag() & 0xFF0FFFFFu);
   if (r == nullptr) {
      RuxHandleTrace("no such index", handle);
      return nullptr;
   }
   RuxHandle current = r->handle;
   if (current != handle) {
      if (r->refCount == 0) {
         Log_Message("RUX: handle 0x%x is stale: its record is free\n", handle);
      } else {
         Log_Message("RUX: handle 0x%x is stale: its record was reused\n", handle);
      }
      Log_Message("RUX: the record now holds handle 0x%x\n", current);
      return nullptr;
   }
   uint32_t flags = r->flags;
   int32_t type = r->type;
   if ((flags & RUX_HANDLEFLAG_CLOSED) != 0 && !zombieOk &&
       expected != RUX_HANDLETYPE_NONE_OR_ZOMBIE) {
      RuxHandleTrace("closed", handle);
      return nullptr;
   }
   if (type == RUX_HANDLETYPE_NONE) {
      RuxHandleTrace("free", handle);
      return nullptr;
   }
   if (expected != RUX_HANDLETYPE_NONE && expected != RUX_HANDLETYPE_NONE_OR_ZOMBIE &&
       expected != type) {
      RuxHandleTrace("another type", handle);
      return nullptr;
   }
   if (outData != nullptr) {
      *outData = r->typeData;
      if (r->typeData == nullptr) {
         return nullptr;
      }
   }
   return r;
}

/*
 * The busy count changes only inside the record's lock, so it needs no
 * locked increment. Its last decrement and the reference count's last
 * decrement (RuxHandle_ReleaseEx) each read the other count afterwards,
 * in sequentially consistent order, so at least one of the two sides
 * sees both at 0 and queues the record.
 */
void
RuxHandle_Lock(RuxHandleRecord *record)
{
   record->lockBlock->section.lock();
   record->busyCount.store(record->busyCount.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
   ruxThreadLocks.held++;
}

void
RuxHandle_Unlock(RuxHandleRecord *record)
{
   int32_t busy = record->busyCount.load(std::memory_order_relaxed) - 1;
   record->busyCount.store(busy);
   bool due = busy == 0 && record->refCount == 0;
   record->lockBlock->section.unlock();
   if (due) {
      RuxHandle_QueueDestroy(record);
   }
   if (--ruxThreadLocks.held == 0 && ruxThreadLocks.putOffCount != 0) {
      RuxHandle_RunPutOff();
   }
}

bool
RuxHandle_HoldsAnyLock(void)
{
   return ruxThreadLocks.held > 0;
}

void
RuxHandle_RunUnlocked(void (*fn)(void *arg), void *arg)
{
   if (ruxThreadLocks.held == 0 && !ruxThreadLocks.running && ruxThreadLocks.putOffCount == 0) {
      fn(arg);
      return;
   }
   ruxPutOff.push_back({fn, arg});
   ruxThreadLocks.putOffCount++;
   if (ruxThreadLocks.held == 0) {
      RuxHandle_RunPutOff();
   }
}

void
RuxHandle_RunPutOff(void)
{
   RuxThreadLocks &t = ruxThreadLocks;
   if (t.running) {
      /* An outer run on this thread takes what is added meanwhile. */
      return;
   }
   t.running = true;
   std::deque<RuxPutOffCall> &putOff = ruxPutOff;
   while (!putOff.empty()) {
      RuxPutOffCall call = putOff.front();
      putOff.pop_front();
      t.putOffCount--;
      call.fn(call.arg);
   }
   t.running = false;
}

/*
 * Takes no record lock: the count is atomic, and a caller adds a reference
 * only to a record it already holds one on (or reached as a zombie), so
 * the increment never meets the last release. Holding one record's lock
 * while adding a reference to another is therefore no nesting of locks.
 */
void
Rux_AddRefHandle(RuxHandle handle)
{
   if (handle == RUX_INVALID_HANDLE) {
      return;
   }
   RuxHandleRecord *r = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
   if (r == nullptr) {
      RUX_LOG_ERROR_MSG(RUX_E_INVALID_HANDLE, "cannot add a reference to handle 0x%x", handle);
      return;
   }
   r->refCount.fetch_add(1);
}

void
RuxHandle_ReleaseEx(RuxHandle handle, const char *file, int line)
{
   if (!ruxTable.ready || handle == RUX_INVALID_HANDLE) {
      return;
   }
   RuxHandleRecord *r = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
   if (r == nullptr) {
      Log_Message("RUX: release of invalid handle 0x%x at %s:%d\n", handle,
                  file != nullptr ? file : "?", line);
      return;
   }
   if (r->ownerHost != 0 && RuxHandle_IsClosed(r->ownerHost)) {
      /* Closing a host took every handle of that host with it. */
      return;
   }
   int32_t old = r->refCount.fetch_sub(1);
   if (old <= 0) {
      /* One release too many: the record is already on its way out. */
      r->refCount.fetch_add(1);
      Log_Message("RUX: release of handle 0x%x without a reference at %s:%d\n", handle,
                  file != nullptr ? file : "?", line);
      return;
   }
   if (old == 1 && r->busyCount == 0) {
      RuxHandle_QueueDestroy(r);
   }
}

void
Rux_ReleaseHandle(RuxHandle handle)
{
   RuxHandle_ReleaseEx(handle, nullptr, 0);
}

/* The type of an open handle of this library; RUX_HANDLETYPE_NONE for any other. */
int
Rux_GetHandleType(RuxHandle handle)
{
   if (!ruxTable.ready || handle == RUX_INVALID_HANDLE) {
      return RUX_HANDLETYPE_NONE;
   }
   RuxHandleRecord *r = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE, nullptr);
   return r != nullptr ? r->type.load() : RUX_HANDLETYPE_NONE;
}

/* Whether handle is an open handle of this library (false for 0, a closed or a stale one). */
bool
Rux_IsHandleValid(RuxHandle handle)
{
   return Rux_GetHandleType(handle) != RUX_HANDLETYPE_NONE;
}

bool
RuxHandle_IsClosed(RuxHandle handle)
{
   RuxHandleRecord *r = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
   return r == nullptr || (r->flags & RUX_HANDLEFLAG_CLOSED) != 0;
}

void
RuxHandle_Close(RuxHandle handle)
{
   RuxHandleRecord *r = RuxHandle_Lookup(handle, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr);
   if (r == nullptr) {
      return;
   }
   RuxHandle_Lock(r);
   if (r->ops != nullptr && r->ops->destroy != nullptr && r->typeData != nullptr) {
      r->ops->destroy(r->typeData);
   }
   r->typeData = nullptr;
   RuxHandleUnregisterCallback(r);
   r->flags |= RUX_HANDLEFLAG_CLOSED;
   r->parent = nullptr;
   if (r->workingCopy != nullptr) {
      RuxHandleRecord *copy = r->workingCopy;
      copy->base = nullptr;
      r->workingCopy = nullptr;
      Rux_ReleaseHandle(copy->handle);
      Rux_ReleaseHandle(r->handle);
   }
   if (r->isWorkingCopy && r->base != nullptr) {
      RuxHandleRecord *base = r->base;
      r->base = nullptr;
      if (base->workingCopy == r) {
         /* An exclusive copy: the base's reference on it goes too. */
         base->workingCopy = nullptr;
         Rux_ReleaseHandle(r->handle);
      }
      Rux_ReleaseHandle(base->handle);
   }
   RuxHandle_Unlock(r);
}

void
RuxHandle_QueueDestroy(RuxHandleRecord *record)
{
   RuxHandleQueue(record, 0);
}

void
RuxHandle_QueueDestroyNoHook(RuxHandleRecord *record)
{
   RuxHandleQueue(record, RUX_HANDLEFLAG_NO_RELEASE_HOOK);
}

void
RuxHandle_QueueReleasedOf(RuxHandle host)
{
   if (host == RUX_INVALID_HANDLE) {
      return;
   }
   std::vector<RuxHandleRecord *> waiting;
   {
      TableGuard guard(ruxTable.lock);
      for (uint32_t i = 1; i < ruxTable.capacity; i++) {
         RuxHandleRecord *r = RuxHandleAt(i);
         /* The release queued it (closed), its hook took it off the queue and kept it. */
         uint32_t flags = r->flags;
         if (r->ownerHost == host && r->refCount == 0 && r->busyCount == 0 &&
             r->typeData != nullptr && (flags & RUX_HANDLEFLAG_CLOSED) != 0 &&
             (flags & (RUX_HANDLEFLAG_DESTROY_QUEUED | RUX_HANDLEFLAG_NO_RELEASE_HOOK)) == 0) {
            waiting.push_back(r);
         }
      }
   }
   for (RuxHandleRecord *r : waiting) {
      RuxHandle_QueueDestroyNoHook(r);
   }
}

void
RuxHandle_DestroyPending(void)
{
   for (;;) {
      RuxHandleRecord *r;
      {
         TableGuard guard(ruxTable.lock);
         r = ruxTable.pendingList;
         if (r == nullptr) {
            return;
         }
         ruxTable.pendingList = r->freeLink;
         r->freeLink = nullptr;
      }
      RuxHandle_Destroy(r);
   }
}

bool
RuxHandle_FindFirst(int32_t type, RuxHandlePredicate predicate, void *arg, RuxHandleRecord **out)
{
   *out = nullptr;
   bool found = false;
   RuxHandleRecord *match = nullptr;
   {
      TableGuard guard(ruxTable.lock);
      for (uint32_t i = 1; i < ruxTable.capacity && !found; i++) {
         RuxHandleRecord *r = RuxHandleAt(i);
         if ((r->flags & RUX_HANDLEFLAG_CLOSED) != 0 || r->type != type || r->isWorkingCopy ||
             r->refCount <= 0) {
            continue;
         }
         found = predicate(r, arg);
         if (found) {
            match = r;
         }
      }
   }
   if (match != nullptr) {
      *out = match;
      Rux_AddRefHandle(match->handle);
   }
   return found;
}

RuxHandleRecord *
RuxHandle_FindVMRecordByPath(RuxHandle host, const char *path, int kind, int32_t type,
                             bool reusableOnly)
{
   if (path == nullptr) {
      return nullptr;
   }
   TableGuard guard(ruxTable.lock);
   for (uint32_t i = 1; i < ruxTable.capacity; i++) {
      RuxHandleRecord *r = RuxHandleAt(i);
      if (r->type != type || r->isWorkingCopy) {
         continue;
      }
      if (reusableOnly && (r->flags & RUX_HANDLEFLAG_DESTROY_QUEUED) == 0 && r->refCount != 0) {
         continue;
      }
      if (r->xmlDoc == nullptr || (host != 0 && r->ownerHost != host)) {
         continue;
      }
      if (kind == RUX_PATHKIND_CONFIG && type == RUX_HANDLETYPE_VM && r->configPath != nullptr &&
          strcmp(r->configPath, path) == 0) {
         return r;
      }
   }
   return nullptr;
}

namespace {

/* Whether two file paths name the same file, as the host's options say to compare them. */
bool
RuxHandleSameFile(const char *a, const char *b, uint32_t hostOptions, int providerKind)
{
   if (a == nullptr) {
      return false;
   }
   bool same = (hostOptions & RUX_HOSTOPTION_NEVER_USE_SYMLINKS) != 0 ? strcasecmp(a, b) == 0
                                                                     : File_IsSameFile(a, b);
   if (same && (providerKind == 3 || providerKind == 4)) {
      same = FileIO_CheckAccess(b, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
   }
   return same;
}

}  // namespace

bool
RuxClient_OpenVMFromPath(RuxHandle host, const char *path, int kind, int32_t type, RuxHandle *out)
{
   int providerKind = 1;
   uint32_t hostOptions = 0;
   if (host != 0) {
      void *hostData = nullptr;
      RuxHandleRecord *h = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, &hostData);
      if (h == nullptr) {
         return false;
      }
      memcpy(&providerKind, hostData, sizeof providerKind);
      uint32_t (*options)(RuxHandleRecord *) = RuxHandleCurrentHooks().hostOptions;
      if (options != nullptr) {
         hostOptions = options(h);
      }
   }
   if (path == nullptr || out == nullptr || !Unicode_IsBufferValid(path, -1, STRING_ENCODING_UTF8)) {
      return false;
   }
   RuxHandle found = RUX_INVALID_HANDLE;
   {
      TableGuard guard(ruxTable.lock);
      for (uint32_t i = 1; i < ruxTable.capacity && found == RUX_INVALID_HANDLE; i++) {
         RuxHandleRecord *r = RuxHandleAt(i);
         if ((r->flags & RUX_HANDLEFLAG_CLOSED) != 0 || r->type != type || r->isWorkingCopy ||
             r->refCount <= 0 || (host != 0 && r->ownerHost != host)) {
            continue;
         }
         bool match = false;
         switch (kind) {
         case RUX_PATHKIND_DOCUMENT:
            match = RuxHandleSameFile(RuxHandle_GetDocumentPath(r), path, hostOptions,
                                      providerKind);
            break;
         case RUX_PATHKIND_VMDB:
            match = r->vmdbPath != nullptr && strcmp(r->vmdbPath, path) == 0;
            break;
         case RUX_PATHKIND_CONFIG:
            match = r->type == RUX_HANDLETYPE_VM &&
                    RuxHandleSameFile(r->configPath, path, hostOptions, providerKind);
            break;
         default: break;
         }
         if (match) {
            found = r->handle;
            if (RuxClient_GetVerbosity() != 0) {
               Log_Message("RUX: %s is open as handle 0x%x\n", path, found);
            }
         }
      }
   }
   if (found == RUX_INVALID_HANDLE) {
      return false;
   }
   *out = found;
   Rux_AddRefHandle(found);
   return true;
}

const char *
RuxHandle_GetDocumentPath(RuxHandleRecord *record)
{
   RuxHandleRecord *r = record->isWorkingCopy && record->base != nullptr ? record->base : record;
   const char *(*documentPath)(RuxXmlDoc *) = RuxHandleCurrentHooks().documentPath;
   if (r->xmlDoc == nullptr || documentPath == nullptr) {
      return nullptr;
   }
   return documentPath(r->xmlDoc);
}

RuxError
RuxHandle_LoadConfig(RuxHandleRecord *record)
{
   if (record->configPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   if (record->configDict == nullptr) {
      record->configDict = Dictionary_Create();
      if (record->configDict == nullptr) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
   } else {
      Dictionary_Clear(record->configDict);
   }
   if (!Dictionary_Load(record->configDict, record->configPath, 0x12)) {
      Msg_Reset(false);
      if ((record->flags & RUX_HANDLEFLAG_CONFIG_OWNED) == 0) {
         /* Made by this call and owned by nobody: it would be lost. */
         Dictionary_Destroy(record->configDict);
         record->configDict = nullptr;
      }
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "cannot load %s", record->configPath);
   }
   record->flags |= RUX_HANDLEFLAG_CONFIG_OWNED;
   return RUX_OK;
}

bool
RuxSignal_Init(RuxSignal *signal)
{
   signal->event = PlatEvent_Create(false, false, nullptr);
   signal->created = signal->event != 0;
   return signal->created;
}

void
RuxSignal_Destroy(RuxSignal *signal)
{
   if (signal->created) {
      PlatHandle_Close(signal->event);
      signal->created = false;
      signal->event = 0;
   }
}

void
RuxSignal_Set(RuxSignal *signal)
{
   PlatEvent_Set(signal->event);
}

bool
RuxSignal_IsSet(RuxSignal *signal)
{
   return PlatWait_One(signal->event, 0) == WAIT_OBJECT_0;
}

void
RuxSignal_Wait(RuxSignal *signal)
{
   PlatWait_One(signal->event, INFINITE);
}

/*
 * A worker thread's record is freed by whichever side is last: the
 * caller that stops or frees it, or the thread once its body returned.
 * life: 0 both sides use it; 1 the body returned; 2 the caller let go.
 */
namespace {

enum { RUX_THREAD_RUNNING = 0, RUX_THREAD_RETURNED = 1, RUX_THREAD_RELEASED = 2 };

uint32_t
RuxThreadEntry(void *arg)
{
   RuxThread *thread = (RuxThread *)arg;
   thread->threadId = PlatThread_GetCurrentId();
   thread->body(thread);
   if (thread->life.exchange(RUX_THREAD_RETURNED) == RUX_THREAD_RELEASED) {
      delete thread;
   }
   return 0;
}

/* The caller's side lets go of the record. */
void
RuxThreadRelease(RuxThread *thread)
{
   PlatHandle_Close(thread->threadHandle);
   thread->threadHandle = 0;
   if (thread->life.exchange(RUX_THREAD_RELEASED) == RUX_THREAD_RETURNED) {
      delete thread;
   }
}

}  // namespace

RuxThread *
RuxThread_Start(RuxThreadBody body, void *clientData)
{
   RuxThread *thread = new RuxThread();
   thread->threadId = 0;
   thread->threadHandle = 0;
   thread->body = body;
   thread->stop = false;
   thread->clientData = clientData;
   thread->life = RUX_THREAD_RUNNING;
   PlatHandle handle = PlatThread_Create(RuxThreadEntry, thread, 0, nullptr);
   if (handle == 0) {
      RUX_LOG_ERROR_MSG(RUX_E_FAIL, "cannot start a thread: error %u", PlatError_GetLast());
      delete thread;
      return nullptr;
   }
   /* The thread writes its own id as its first step. */
   thread->threadHandle = handle;
   return thread;
}

void
RuxThread_Stop(RuxThread *thread)
{
   if (thread == nullptr) {
      return;
   }
   thread->stop = true;
   PlatWait_One(thread->threadHandle, 30000);
   if (thread->life.load() != RUX_THREAD_RETURNED) {
      Log_Message("RUX: thread %u did not stop within 30 s; left to end by itself\n",
                  thread->threadId.load());
   }
   RuxThreadRelease(thread);
}

void
RuxThread_Free(RuxThread *thread)
{
   if (thread != nullptr) {
      RuxThreadRelease(thread);
   }
}

bool
RuxThread_IsCurrent(const RuxThread *thread)
{
   return thread != nullptr && thread->threadId == PlatThread_GetCurrentId();
}
