/*
 * vthread.cpp --
 *
 *    The thread table: set-up of the main thread, registration and
 *    adoption of threads, creation and release, the exit routine that ends
 *    the process with its last registered thread, and the watch on
 *    threads the process depends on.
 *
 *    Each registered thread keeps its id + 1 in one thread-local storage
 *    slot (0 = not registered). The slot is made by VThread_Init, or by the
 *    first registration when a program never called it.
 */
#include "thread/vthread.h"
#include "thread/vthreadInt.h"

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "user/msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

constinit static VThreadEntry vthreadTable[VTHREAD_MAX_THREADS];
static std::atomic<bool> vthreadInitDone{false};
static std::atomic<VThreadID> vthreadMainId{VTHREAD_INVALID_ID};
static std::atomic<VThreadCallback> vthreadCallback{nullptr};

static std::once_flag vthreadSlotOnce;
static std::atomic<uint32_t> vthreadSlot{PLAT_TLS_OUT_OF_INDEXES};

VThreadEntry *
VThreadGetEntry(VThreadID id)
{
   if (id < 0 || id >= VTHREAD_MAX_THREADS) {
      return nullptr;
   }
   return &vthreadTable[id];
}

/* The thread-local slot, made on first use; failure stops the process. */
static uint32_t
VThreadSlot(void)
{
   std::call_once(vthreadSlotOnce, [] {
      uint32_t slot = PlatThread_TlsAlloc();
      if (slot == PLAT_TLS_OUT_OF_INDEXES) {
         NOT_IMPLEMENTED();
      }
      vthreadSlot.store(slot, std::memory_order_release);
   });
   return vthreadSlot.load(std::memory_order_acquire);
}

/*
 * What this thread last stored in the slot. Every store goes through
 * VThreadSetSlot or VThreadClearSlot, so the copy answers the id without
 * the slot's read, which is on every hot path that asks for the calling
 * thread (and which would also clear the last error, as TlsGetValue does,
 * between a failing call and the look at its error).
 */
static thread_local uintptr_t vthreadSlotCopy;

/* The value of the slot on the calling thread. */
static uintptr_t
VThreadSlotValue(uint32_t)
{
   return vthreadSlotCopy;
}

/* The calling thread's id from its slot, or -1 when it is not registered. */
static VThreadID
VThreadSlotId(void)
{
   uintptr_t value = vthreadSlotCopy;
   return value == 0 ? VTHREAD_INVALID_ID : (VThreadID)(value - 1);
}

void
VThread_InitTls(void)
{
   (void)VThreadSlot();
}

VThreadID
VThread_GetTlsId(void)
{
   return VThreadSlotId();
}

static void
VThreadSetSlot(VThreadID id)
{
   if (!PlatThread_TlsSet(VThreadSlot(), (void *)(uintptr_t)(id + 1))) {
      NOT_IMPLEMENTED();
   }
   vthreadSlotCopy = (uintptr_t)(id + 1);
}

static void
VThreadClearSlot(void)
{
   if (!PlatThread_TlsSet(VThreadSlot(), nullptr)) {
      NOT_IMPLEMENTED();
   }
   vthreadSlotCopy = 0;
}

/* Names an entry: the given name cut to 31 bytes, or "vthread-<id>". */
static void
VThreadSetName(VThreadID id, const char *name)
{
   VThreadEntry *e = VThreadGetEntry(id);
   if (name != nullptr) {
      snprintf(e->name, sizeof e->name, "%s", name);
   } else {
      snprintf(e->name, sizeof e->name, "vthread-%d", id);
   }
}

static void
VThreadCall(VThreadID id, bool started)
{
   VThreadCallback callback = vthreadCallback.load();
   if (callback != nullptr) {
      callback(id, started);
   }
}

/*
 * Registers the calling thread under id (-1 = from the pool) unless it is
 * registered already: stores id + 1 in its slot and a handle to itself
 * and its native id in the entry. Without a free pool id nothing happens.
 */
static void
VThreadWin32_InitThread(VThreadID id)
{
   if (VThreadSlotId() != VTHREAD_INVALID_ID) {
      return;
   }
   if (id == VTHREAD_INVALID_ID) {
      id = VThread_AllocId();
      if (id == VTHREAD_INVALID_ID) {
         return;
      }
      VThreadGetEntry(id)->fromPool = 1;
   }
   VThreadEntry *e = VThreadGetEntry(id);
   ASSERT(e != nullptr);
   VThreadSetSlot(id);
   PlatHandle self = PlatThread_OpenCurrent();
   if (self == 0) {
      NOT_IMPLEMENTED();
   }
   e->nativeHandle = self;
   e->nativeId = PlatThread_GetCurrentId();
}

/*
 * Whether the thread of an entry still runs: a wait of 0 ms times out. No
 * handle, or one that is not open, counts as dead; any other failure of
 * the wait stops the process.
 */
static bool
VThreadIsAlive(VThreadID id)
{
   PlatHandle handle = VThreadGetEntry(id)->nativeHandle;
   if (handle == 0) {
      return false;
   }
   uint32_t status = PlatWait_One(handle, 0);
   if (status == WAIT_TIMEOUT) {
      return true;
   }
   if (status == WAIT_OBJECT_0) {
      return false;
   }
   uint32_t err = PlatError_GetLast();
   if (err == ERROR_INVALID_HANDLE) {
      return false;
   }
   Log_Message("VTHREAD id %d handle %p status %#x error %d %s\n", id,
               (void *)(uintptr_t)handle, status, (int)err, Err_CodeToText((Err_Number)err));
   NOT_IMPLEMENTED();
}

/*
 * Ends the calling thread with code: the exit routine behind
 * VThread_ExitThread (no watched id, clean, 0), VThread_ExitWithCode (no
 * watched id, not clean) and the watch (the dead thread's id, not clean, 1).
 * The first entry logs the dead thread, runs the exit hook and, when
 * clean, clears the caller's watched flag; a third entry (from the hook,
 * say) ends the process without looking further.
 */
[[noreturn]] static void
VThreadExit(VThreadID watchedId, bool clean, int code)
{
   VThreadID id = VThread_GetCurrentId();
   VThreadEntry *e = VThreadGetEntry(id);
   uint32_t n = e->exitCalls.fetch_add(1);
   bool othersAlive = false;

   if (n == 0) {
      if (watchedId != VTHREAD_INVALID_ID) {
         Log_Message("VTHREAD watched thread %d \"%s\" died\n", watchedId,
                     VThreadGetEntry(watchedId)->name);
      }
      VThreadExitHook hook = e->exitHook.load();
      if (hook != nullptr) {
         hook(0);
      }
      if (clean) {
         e->watched = 0;
      }
   }
   if (n < 2) {
      e->exiting = 1;
      for (VThreadID other = 0; other < VTHREAD_MAX_THREADS && !othersAlive; other++) {
         if (other != id && vthreadTable[other].state.load() == VTHREAD_STATE_IN_USE) {
            othersAlive = VThreadIsAlive(other);
         }
      }
   }

   if (othersAlive) {
      PlatThread_Exit((uint32_t)code);
   }
   exit(code);
}

void
VThread_Init(VThreadID id, const char *name)
{
   if (vthreadInitDone.exchange(true)) {
      return;
   }
   VThread_InitTls();
   if (id == VTHREAD_INVALID_ID) {
      id = VTHREAD_MAIN_ID_DEFAULT;
   }
   VThreadEntry *e = VThreadGetEntry(id);
   ASSERT(e != nullptr);
   uint32_t expected = VTHREAD_STATE_FREE;
   if (!e->state.compare_exchange_strong(expected, VTHREAD_STATE_IN_USE)) {
      NOT_REACHED();
   }
   VThreadSetName(id, name);
   vthreadMainId = id;
   VThreadWin32_InitThread(id);
}

VThreadID
VThread_ReinitializeThread(VThreadID id, const char *name)
{
   VThreadWin32_InitThread(id);
   VThreadID current = VThreadSlotId();
   VThreadEntry *e = VThreadGetEntry(current);
   if (e == nullptr) {
      return VTHREAD_INVALID_ID;
   }
   bool named = e->name[0] != '\0';
   VThreadSetName(current, name);
   if (!named) {
      e->adopted = 1;
      VThreadCall(current, true);
   }
   return current;
}

VThreadID
VThread_GetCurrentId(void)
{
   VThreadID id = VThreadSlotId();
   if (id >= 0 && id < VTHREAD_MAX_THREADS) {
      return id;
   }
   VThread_ReinitializeThread(VTHREAD_INVALID_ID, nullptr);
   id = VThreadSlotId();
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS);
   return id;
}

const char *
VThread_GetCurrentName(void)
{
   uint32_t slot = vthreadSlot.load(std::memory_order_acquire);
   if (slot == PLAT_TLS_OUT_OF_INDEXES) {
      return "unknown";
   }
   uintptr_t value = VThreadSlotValue(slot);
   VThreadEntry *e = value == 0 ? nullptr : VThreadGetEntry((VThreadID)(value - 1));
   if (e == nullptr || e->state.load() != VTHREAD_STATE_IN_USE) {
      return "unknown";
   }
   return e->name;
}

/* What a new thread needs until it has signalled its creator. */
struct VThreadStartRecord {
   VThreadFunc fn;
   void *arg;
   VThreadID id;
   PlatHandle started;
};

static uint32_t
VThreadStart(void *p)
{
   VThreadStartRecord *start = static_cast<VThreadStartRecord *>(p);
   VThreadFunc fn = start->fn;
   void *arg = start->arg;
   VThreadID id = start->id;

   VThreadSetSlot(id);
   VThreadCall(id, true);
   PlatEvent_Set(start->started);   /* start is the creator's again from here */
   fn(arg);
   VThread_ExitThread();
}

VThreadID
VThread_CreateThread(VThreadFunc fn, void *arg, VThreadID id, const char *name)
{
   return VThreadCreate(fn, arg, id, name, 0, nullptr);
}

VThreadID
VThreadCreate(VThreadFunc fn, void *arg, VThreadID id, const char *name, size_t stackSize,
              VThreadCreatedFn created)
{
   ASSERT(fn != nullptr);
   bool fromPool = id == VTHREAD_INVALID_ID;
   if (fromPool) {
      id = VThread_AllocId();
      if (id == VTHREAD_INVALID_ID) {
         return VTHREAD_INVALID_ID;
      }
   }
   VThreadEntry *e = VThreadGetEntry(id);
   if (e == nullptr || e->state.load() != VTHREAD_STATE_IN_USE) {
      /* A fixed id the caller has not reserved. */
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return VTHREAD_INVALID_ID;
   }
   if (fromPool) {
      e->fromPool = 1;
   }
   /*
    * A thread of ours, whose end its destroyer waits for, even where a
    * system thread ran under this fixed id before and left its mark.
    */
   e->adopted = 0;
   VThreadSetName(id, name);
   e->sched[VTHREAD_SCHED_PRIORITY] = 0;

   bool ok = false;
   PlatHandle started = PlatEvent_Create(true, false, nullptr);
   if (started != 0) {
      VThreadStartRecord start = {fn, arg, id, started};
      uint32_t nativeId = 0;
      PlatHandle thread = PlatThread_Create(VThreadStart, &start, stackSize, &nativeId);
      if (thread != 0) {
         e->nativeHandle = thread;
         e->nativeId = nativeId;
         if (created != nullptr) {
            created(VThread_GetNativeId(id));
         }
         PlatWait_One(started, INFINITE);
         ok = true;
      } else {
         Msg_Append("@&!*@*@(msg.vthreadWin32.createThreadFailed)Cannot start thread: %s\n",
                    Err_LastErrorText());
      }
      PlatHandle_Close(started);
   }
   if (!ok) {
      e->name[0] = '\0';
      if (fromPool) {
         VThread_FreeId(id);
      }
      return VTHREAD_INVALID_ID;
   }
   return id;
}

static void VThreadDestroyEntry(VThreadID id, bool own);

/*
 * Releases the entry of an adopted thread that has ended. The main
 * thread's watch and a pool that has run out both release them: one lock
 * keeps an entry from being released twice.
 */
static std::mutex vthreadReleaseLock;

static void
VThreadReleaseIfDeadAdopted(VThreadID id)
{
   std::lock_guard<std::mutex> hold(vthreadReleaseLock);
   VThreadEntry *e = &vthreadTable[id];
   if (e->state.load() == VTHREAD_STATE_IN_USE && e->adopted.load() && !VThreadIsAlive(id)) {
      VThreadDestroyEntry(id, false);   // not the caller's: that one is alive
   }
}

void
VThread_DestroyThread(VThreadID id)
{
   VThreadDestroyEntry(id, id == VThread_GetCurrentId());
}

/* own: the calling thread's own entry. */
static void
VThreadDestroyEntry(VThreadID id, bool own)
{
   VThreadEntry *e = VThreadGetEntry(id);
   ASSERT(e != nullptr);

   if (own) {
      e->watched = 0;
   } else if (!e->adopted) {
      PlatHandle handle = e->nativeHandle;
      if (handle != 0 && PlatWait_One(handle, INFINITE) != WAIT_OBJECT_0) {
         NOT_IMPLEMENTED();
      }
   }
   VThreadCall(id, false);

   PlatHandle handle = e->nativeHandle.exchange(0);
   if (handle != 0) {
      PlatHandle_Close(handle);
   }
   e->nativeId = 0;
   if (own) {
      VThreadClearSlot();
   }
   e->name[0] = '\0';
   e->adopted = 0;
   for (auto &word : e->sched) {
      word = 0;
   }
   if (e->fromPool) {
      VThread_FreeId(id);
   }
}

void
VThread_ExitThread(void)
{
   VThreadExit(VTHREAD_INVALID_ID, true, 0);
}

void
VThread_ExitWithCode(int code)
{
   VThreadExit(VTHREAD_INVALID_ID, false, code);
}

void
VThread_WatchTick(void *data)
{
   (void)data;
   VThread_CheckWatchedThreads();
}

void
VThread_CheckWatchedThreads(void)
{
   VThreadID id = VThread_GetCurrentId();
   VThreadID mainId = vthreadMainId;

   if (id == mainId) {
      for (VThreadID other = 0; other < VTHREAD_MAX_THREADS; other++) {
         VThreadEntry *e = &vthreadTable[other];
         if (other == id || e->state.load() != VTHREAD_STATE_IN_USE) {
            continue;
         }
         if (e->watched && !VThreadIsAlive(other)) {
            VThreadExit(other, false, 1);
         }
         if (e->adopted) {
            VThreadReleaseIfDeadAdopted(other);
         }
      }
   } else if (mainId != VTHREAD_INVALID_ID) {
      VThreadEntry *m = VThreadGetEntry(mainId);
      if (m->watched && !VThreadIsAlive(mainId)) {
         VThreadExit(mainId, false, 1);
      }
   }
}

static VThreadID
VThreadTakeFreePoolId(void)
{
   for (VThreadID id = VTHREAD_POOL_FIRST; id <= VTHREAD_POOL_LAST; id++) {
      uint32_t expected = VTHREAD_STATE_FREE;
      if (vthreadTable[id].state.load() == VTHREAD_STATE_FREE &&
          vthreadTable[id].state.compare_exchange_strong(expected, VTHREAD_STATE_IN_USE)) {
         return id;
      }
   }
   return VTHREAD_INVALID_ID;
}

VThreadID
VThread_AllocId(void)
{
   VThreadID id = VThreadTakeFreePoolId();
   if (id != VTHREAD_INVALID_ID) {
      return id;
   }
   /*
    * The pool is used up: threads started with the system's own functions
    * that ended since the main thread's last watch still hold theirs.
    */
   for (VThreadID other = VTHREAD_POOL_FIRST; other <= VTHREAD_POOL_LAST; other++) {
      if (vthreadTable[other].adopted.load()) {
         VThreadReleaseIfDeadAdopted(other);
      }
   }
   return VThreadTakeFreePoolId();
}

void
VThread_FreeId(VThreadID id)
{
   VThreadEntry *e = VThreadGetEntry(id);
   uint32_t expected = VTHREAD_STATE_IN_USE;
   if (e == nullptr || !e->state.compare_exchange_strong(expected, VTHREAD_STATE_RELEASING)) {
      NOT_REACHED();
   }
   memset(e->name, 0, sizeof e->name);
   e->watched = 0;
   e->adopted = 0;
   e->fromPool = 0;
   e->exitCalls = 0;
   e->exitHook = nullptr;
   e->exiting = 0;
   for (auto &word : e->sched) {
      word = 0;
   }
   e->nativeHandle = 0;
   e->nativeId = 0;
   e->state.store(VTHREAD_STATE_FREE, std::memory_order_release);
}

bool
VThread_IsInUse(VThreadID id)
{
   VThreadEntry *e = VThreadGetEntry(id);
   return e != nullptr && e->state.load() == VTHREAD_STATE_IN_USE;
}

void
VThread_SetThreadCallback(VThreadCallback callback)
{
   if (callback != nullptr && vthreadCallback.load() != nullptr) {
      NOT_IMPLEMENTED();
   }
   vthreadCallback = callback;
}

PlatHandle
VThread_GetNativeHandle(VThreadID id)
{
   VThreadEntry *e = VThreadGetEntry(id);
   return e == nullptr ? 0 : e->nativeHandle.load();
}

uint32_t
VThread_GetNativeId(VThreadID id)
{
   VThreadEntry *e = VThreadGetEntry(id);
   return e == nullptr ? 0 : e->nativeId.load();
}
