/*
 * vmdbWin32MsgLoop.cpp --
 *
 *    Message-loop delivery of VMDB callbacks (see vmdbWin32MsgLoop.h).
 *
 *    A thread's record:
 *
 *       the first context attached on the thread --> created, the
 *            thread's get-message hook installed
 *       further contexts attached and detached --> entered in and removed
 *            from its table ("%p" of the context)
 *       its last context detached --> removed from the process table,
 *            which unhooks the hook and frees the record
 *
 *    The process record is created on first use, installed with a
 *    compare-and-swap, and never freed. Its mutex guards both levels of
 *    tables; it is never held while the database lock is taken or while
 *    callbacks run.
 */
#include "vmdb/vmdbWin32MsgLoop.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "misc/hashTable.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "string/str.h"
#include "sync/syncRecMutex.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbInt.h"

namespace {

struct MsgLoopThread {
   PlatMsgHookHandle hook;
   HashTable *contexts;        /* "%p" of the context -> the context */
};

struct MsgLoopState {
   SyncRecMutex lock;
   HashTable *threads;         /* "%x" of the native thread id -> MsgLoopThread */
   uint32_t message;           /* "Pelqar.vmdbSignalMsg" */
};

MsgLoopState *msgLoopState;

const char *const MSG_LOOP_SIGNAL = "Pelqar.vmdbSignalMsg";

/* The longest single wait of VmdbMsgLoopWait, in milliseconds. */
const int32_t MSG_LOOP_WAIT_SLICE_MS = 50;

MsgLoopState *
MsgLoopGet(void)
{
   return std::atomic_ref<MsgLoopState *>(msgLoopState).load();
}

/* Unhooks and frees a thread record (the threads table's free function). */
void
MsgLoopFreeThread(void *value)
{
   auto *thread = static_cast<MsgLoopThread *>(value);
   PlatMsg_Unhook(thread->hook);
   HashTable_Free(thread->contexts);
   delete thread;
}

/* The process record, created on first use; NULL when the message cannot be registered. */
MsgLoopState *
MsgLoopCreate(void)
{
   MsgLoopState *state = MsgLoopGet();
   if (state != nullptr) {
      return state;
   }
   uint32_t message = PlatMsg_Register(MSG_LOOP_SIGNAL);
   if (message == 0) {
      return nullptr;
   }
   auto *fresh = new (std::nothrow) MsgLoopState();
   if (fresh == nullptr) {
      return nullptr;
   }
   if (!SyncRecMutex_Init(&fresh->lock, nullptr)) {
      delete fresh;
      return nullptr;
   }
   fresh->threads = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, MsgLoopFreeThread);
   fresh->message = message;
   MsgLoopState *expected = nullptr;
   if (!std::atomic_ref<MsgLoopState *>(msgLoopState).compare_exchange_strong(expected, fresh)) {
      HashTable_Free(fresh->threads);
      SyncRecMutex_Destroy(&fresh->lock);
      delete fresh;
      return expected;
   }
   return fresh;
}

void
MsgLoopThreadKey(uintptr_t threadId, char *out, size_t size)
{
   Str_FormatTrunc(out, size, "%x", (unsigned)threadId);
}

void
MsgLoopCtxKey(const VmdbCtx *ctx, char *out, size_t size)
{
   Str_FormatTrunc(out, size, "%p", (const void *)ctx);
}

MsgLoopThread *
MsgLoopFindThread(MsgLoopState *state, uintptr_t threadId)
{
   char key[32];
   MsgLoopThreadKey(threadId, key, sizeof key);
   void *value = nullptr;
   return HashTable_Find(state->threads, key, &value) ? static_cast<MsgLoopThread *>(value)
                                                        : nullptr;
}

int
MsgLoopAnyEntry(const void *, void *, void *)
{
   return 1;
}

/* The get-message hook of threads with attached contexts. */
intptr_t
MsgLoopHook(int code, uintptr_t flag, PlatMsg *msg)
{
   MsgLoopState *state = MsgLoopGet();
   if (state == nullptr) {
      return 0;
   }
   uintptr_t self = PlatThread_GetCurrentId();
   VmdbCtx *deliver = nullptr;
   bool started = false;

   SyncRecMutex_Lock(&state->lock);
   MsgLoopThread *thread = MsgLoopFindThread(state, self);
   if (thread != nullptr && msg->hwnd == 0 && msg->message == state->message) {
      auto *ctx = reinterpret_cast<VmdbCtx *>(msg->lParam);
      char key[32];
      MsgLoopCtxKey(ctx, key, sizeof key);
      if (HashTable_Find(thread->contexts, key, nullptr)) {
         /*
          * Mark the delivery as running before the mutex goes, so that a
          * free on another thread (which detaches under this mutex first)
          * leaves the rest of the free to the delivery.
          */
         int32_t expected = VMDB_LIFE_IDLE;
         started = VmdbAtomic(ctx->state->lifeState)
                      .compare_exchange_strong(expected, VMDB_LIFE_DELIVERING);
         if (started || expected == VMDB_LIFE_DELIVERING) {
            deliver = ctx;   /* running already: a nested delivery on this thread */
         }
      }
   }
   SyncRecMutex_Unlock(&state->lock);

   if (deliver != nullptr) {
      if (started) {
         VmdbCallbackFireMarked(deliver);
      } else {
         Vmdb_FireCallbacks(deliver);
      }
   }

   SyncRecMutex_Lock(&state->lock);
   thread = MsgLoopFindThread(state, self);
   PlatMsgHookHandle hook = thread != nullptr ? thread->hook : nullptr;
   SyncRecMutex_Unlock(&state->lock);
   return hook != nullptr ? PlatMsg_CallNextHook(hook, code, flag, msg) : 0;
}

/* Sets or clears the context's delivery links under the database lock. */
void
MsgLoopSetLinks(VmdbCtx *ctx, uintptr_t threadId, uint32_t message)
{
   VmdbCtxLock(ctx);
   ctx->state->msgWindow = threadId;
   ctx->state->msg = threadId != 0 ? message : 0;
   ctx->state->msgArg = threadId != 0 ? reinterpret_cast<uintptr_t>(ctx) : 0;
   VmdbCtxUnlock(ctx);
}

} // namespace

VmdbError
Vmdb_MsgLoopRegister(VmdbCtx *ctx, uintptr_t threadId)
{
   uintptr_t self = PlatThread_GetCurrentId();
   if (threadId != self) {
      VmdbLogFailure("Vmdb_MsgLoopRegister", VmdbCtxCurrentPath(ctx), VMDB_E_NOT_IMPLEMENTED);
      return VMDB_E_NOT_IMPLEMENTED;
   }
   if (ctx->state->msgWindow == threadId) {
      return VMDB_S_FALSE;
   }
   if (ctx->state->msgWindow != 0) {
      Vmdb_MsgLoopUnregister(ctx);
   }
   MsgLoopState *state = MsgLoopCreate();
   if (state == nullptr) {
      VmdbLogFailure("Vmdb_MsgLoopRegister", VmdbCtxCurrentPath(ctx), VMDB_E_NO_MEMORY);
      return VMDB_E_NO_MEMORY;
   }

   VmdbError err = VMDB_S_OK;
   SyncRecMutex_Lock(&state->lock);
   MsgLoopThread *thread = MsgLoopFindThread(state, threadId);
   if (thread == nullptr) {
      PlatMsgHookHandle hook = PlatMsg_SetGetMessageHook(MsgLoopHook, 0);
      thread = hook != nullptr ? new (std::nothrow) MsgLoopThread() : nullptr;
      if (thread == nullptr) {
         if (hook != nullptr) {
            PlatMsg_Unhook(hook);
         }
         err = VMDB_E_NO_MEMORY;
      } else {
         thread->hook = hook;
         thread->contexts = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
         char key[32];
         MsgLoopThreadKey(threadId, key, sizeof key);
         HashTable_Add(state->threads, key, thread);
      }
   }
   if (err == VMDB_S_OK) {
      char key[32];
      MsgLoopCtxKey(ctx, key, sizeof key);
      HashTable_Add(thread->contexts, key, ctx);
   }
   SyncRecMutex_Unlock(&state->lock);
   if (err < 0) {
      VmdbLogFailure("Vmdb_MsgLoopRegister", VmdbCtxCurrentPath(ctx), err);
      return err;
   }
   MsgLoopSetLinks(ctx, threadId, state->message);
   ctx->callerWord = reinterpret_cast<uintptr_t>(&VmdbMsgLoopWait);
   return VMDB_S_OK;
}

void
Vmdb_MsgLoopUnregister(VmdbCtx *ctx)
{
   uintptr_t threadId = ctx->state->msgWindow;
   MsgLoopState *state = MsgLoopGet();
   if (threadId != 0 && state != nullptr) {
      SyncRecMutex_Lock(&state->lock);
      MsgLoopThread *thread = MsgLoopFindThread(state, threadId);
      if (thread != nullptr) {
         char key[32];
         MsgLoopCtxKey(ctx, key, sizeof key);
         HashTable_Remove(thread->contexts, key);
         if (HashTable_ForEach(thread->contexts, MsgLoopAnyEntry, nullptr) == 0) {
            MsgLoopThreadKey(threadId, key, sizeof key);
            HashTable_Remove(state->threads, key);   /* unhooks and frees the record */
         }
      }
      SyncRecMutex_Unlock(&state->lock);
   }
   MsgLoopSetLinks(ctx, 0, 0);
}

void
VmdbMsgLoopSignal(VmdbCtxState *state)
{
   if (state->msgWindow != 0) {
      PlatMsg_PostThreadMessage((uint32_t)state->msgWindow, (uint32_t)state->msg, 0,
                                (intptr_t)state->msgArg);
   }
}

void
VmdbMsgLoopWait(int32_t *timeMs)
{
   MsgLoopState *state = MsgLoopGet();
   if (state == nullptr) {
      Panic("VmdbMsgLoopWait: no message-loop record\n");
   }
   while (*timeMs != 0) {
      int64_t start = PlatClock_MonotonicUs() / 1000;
      PlatMsg msg;
      if (PlatMsg_Peek(&msg, 0, state->message, state->message, PM_REMOVE)) {
         return;   /* the hook delivered during the retrieval */
      }
      uint32_t slice = *timeMs < 0 ? MSG_LOOP_WAIT_SLICE_MS
                                   : (uint32_t)std::min(*timeMs, MSG_LOOP_WAIT_SLICE_MS);
      PlatMsg_WaitForMultiple(0, nullptr, slice, QS_POSTMESSAGE, 0);
      if (*timeMs > 0) {
         int64_t elapsed = PlatClock_MonotonicUs() / 1000 - start;
         *timeMs = elapsed >= *timeMs ? 0 : *timeMs - (int32_t)elapsed;
      }
   }
}
