/*
 * viriWorker.cpp --
 *
 *    Asynchronous command workers: each asynchronous command runs on a
 *    platform thread of its own (1 MiB stack, registered in the thread
 *    table while it runs), on its own clone of the host context, at most
 *    VIRI_MAX_WORKERS at a time per context. The worker count is guarded
 *    by the context's worker lock; a context's release waits until it is
 *    0, so a worker may use the context until its last step, the decrement.
 */
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "platform/platEvent.h"
#include "impersonate/impersonate.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "platform/platThread.h"
#include "thread/vthread.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum { WORKER_STACK_SIZE = 1024 * 1024 };

struct VIRIWorker {
   VmdbCtx *ctx;
   char *cmdPath;
   Atomic_uint32 *count;
   VIRICmdCallback *callback;
   char *userName;
   PlatToken *token;
};

uint32_t
VIRIWorkerMain(void *arg)
{
   VIRIWorker *w = static_cast<VIRIWorker *>(arg);
   VThreadID id = VThread_GetCurrentId();   /* enters the thread table */
   bool impersonated = w->userName != nullptr && Impersonate_Do(w->userName, w->token);
   if (Vmdb_SetCurrentPath(w->ctx, w->cmdPath) >= 0) {
      VIRICmdCall(w->callback, w->ctx, w->cmdPath);
   } else {
      Log_Message("VIRIWorker: cannot make %s current.\n", w->cmdPath);
   }
   if (impersonated) {
      Impersonate_Undo();
   }
   Vmdb_FreeCtx(w->ctx);
   free(w->cmdPath);
   free(w->userName);
   if (w->token != nullptr) {
      PlatAccess_CloseToken(w->token);
   }
   Atomic_uint32 *count = w->count;
   free(w);
   if (id != VTHREAD_INVALID_ID) {
      VThread_DestroyThread(id);
   }
   /* The last use of the context: its release may go on from here. */
   Atomic_FetchAdd32(count, (uint32_t)-1);
   return 0;
}

} // namespace

VmdbError
VIRIWorker_Start(VIRIContext *ctx, const char *cmdPath, char *userName, PlatToken *token,
                 VIRICmdCallback *callback)
{
   VIRIWorker *w = static_cast<VIRIWorker *>(calloc(1, sizeof(VIRIWorker)));
   if (w == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   if (VIRIIsFreeing(ctx)) {
      free(w);
      return VMDB_E_BAD_STATE;
   }
   SyncRecMutex_Lock(&ctx->workerLock);
   VmdbError err = VIRICloneCtx(ctx->hostCtx, VMDB_CLONE_USER, &w->ctx);
   if (err >= 0 && (int32_t)Atomic_Read32(&ctx->workerCount) >= ctx->workerLimit) {
      err = VMDB_E_BAD_STATE;
   }
   if (err >= 0) {
      w->cmdPath = strdup(cmdPath);
      if (w->cmdPath == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      w->count = &ctx->workerCount;
      w->callback = callback;
      w->userName = userName;
      w->token = token;
      Atomic_FetchAdd32(&ctx->workerCount, 1);   /* before the thread runs: it may end at once */
      PlatHandle thread = PlatThread_Create(VIRIWorkerMain, w, WORKER_STACK_SIZE, nullptr);
      if (thread != 0) {
         PlatHandle_Close(thread);
      } else {
         Atomic_FetchAdd32(&ctx->workerCount, (uint32_t)-1);
         Log_Message("Failed to create a new thread: %s\n", Err_LastErrorText());
         free(w->cmdPath);
         w->userName = nullptr;
         w->token = nullptr;
         err = VMDB_E_FAIL;
      }
   }
   if (err < 0) {
      Vmdb_FreeCtx(w->ctx);
      free(w);
   }
   SyncRecMutex_Unlock(&ctx->workerLock);
   return err;
}

int32_t
VIRIWorker_Count(VIRIContext *ctx)
{
   return (int32_t)Atomic_Read32(&ctx->workerCount);
}
