/*
 * ruxOp.cpp --
 *
 *    The operation engine (tamblor/ruxOp.h): records, the pending queue
 *    and the active list, the dispatcher, completion, deferred queues of
 *    VM handles, the finders, VMDB request status, waits, bulk failures,
 *    the worker threads and event pumping.
 */
#include "tamblor/ruxOp.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "log/log.h"
#include "platform/platClock.h"
#include "platform/platCom.h"
#include "pollDefault/poll.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOpInt.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMMsg.h"
#include "vmdb/vmdb.h"

/* A VM handle's queue of operations waiting for another operation of the VM. */
struct RuxDeferredOp {
   RuxOp *head;
   RuxOp *tail;
};

namespace {

enum : uint8_t { RUX_LINK_NONE = 0, RUX_LINK_PENDING = 1, RUX_LINK_ACTIVE = 2 };

/* Guards the engine pointer and the pump flags. */
std::mutex ruxEngineGlobal;
std::atomic<RuxOpEngine *> ruxEngine{nullptr};
bool ruxAcceptPumping = false;
bool ruxPumpRunning = false;

RuxOpStartFn ruxRequestSender = nullptr;
RuxOpReplayFn ruxOpenVmReplay = nullptr;
RuxOpReplayFn ruxOpenTeamReplay = nullptr;
RuxOpVmOpenFlagsFn ruxVmOpenFlags = nullptr;

const int64_t RUX_DISPATCH_SLICE_US = 3000000;
const int64_t RUX_POLL_PASS_US = 1000000;
const int32_t RUX_OPCODE_RECEIVE_A = 62;
const int32_t RUX_OPCODE_RECEIVE_B = 38;

bool
RuxOpIsPower(const RuxOp *op)
{
   return op->opcode == RUX_OPCODE_POWER_OFF || op->opcode == RUX_OPCODE_SUSPEND;
}

bool
RuxOpIsCancelledByDrain(const RuxOp *op)
{
   return op->opcode == RUX_OPCODE_RECEIVE_A || op->opcode == RUX_OPCODE_RECEIVE_B;
}

/* Removes op from the engine's lists; the operation lock is held. True when it was linked. */
bool
RuxOpUnlinkLocked(RuxOpEngine *engine, RuxOp *op)
{
   if (op->linkState == RUX_LINK_ACTIVE) {
      RuxOp **p = &engine->activeHead;
      while (*p != nullptr && *p != op) {
         p = &(*p)->next;
      }
      if (*p == op) {
         *p = op->next;
      }
   } else if (op->linkState == RUX_LINK_PENDING) {
      RuxOp *prev = nullptr;
      RuxOp *cur = engine->pendingHead;
      while (cur != nullptr && cur != op) {
         prev = cur;
         cur = cur->next;
      }
      if (cur == op) {
         (prev == nullptr ? engine->pendingHead : prev->next) = op->next;
         if (engine->pendingTail == op) {
            engine->pendingTail = prev;
         }
      }
   } else {
      return false;
   }
   op->linkState = RUX_LINK_NONE;
   op->next = nullptr;
   if (engine->waiters > 0) {
      RuxSignal_Set(&engine->finishedEvent);
   }
   return true;
}

/* Finishes op; fromBulk is the bulk failure that claimed it. */
void RuxOpFinish(RuxError error, RuxOp *op, bool fromBulk);

/* Unlinks (claims) the records of a list that select() picks, then finishes them outside the lock. */
template <typename Select>
void
RuxOpFailSelected(RuxOpEngine *engine, Select select, RuxError error, const char *why)
{
   std::vector<RuxOp *> claimed;
   {
      std::lock_guard<std::recursive_mutex> guard(engine->opLock);
      for (RuxOp **list : {&engine->activeHead, &engine->pendingHead}) {
         for (RuxOp *op = *list; op != nullptr;) {
            RuxOp *next = op->next;
            if (select(op)) {
               RuxOpUnlinkLocked(engine, op);
               op->claimed = true;
               claimed.push_back(op);
            }
            op = next;
         }
      }
   }
   for (RuxOp *op : claimed) {
      Log_Message("RuxOp: %s: finishing %s (cookie %llu) with %u\n", why,
                  RuxMsg_GetOpcodeName(op->opcode), (unsigned long long)op->cookie,
                  RuxError_Code(error));
      RuxOpFinish(error, op, true);
   }
}

/* The body of an own-thread operation. */
void
RuxOpOwnThreadBody(RuxThread *thread)
{
   RuxOp *op = (RuxOp *)thread->clientData;
   PlatCom_InitializeEx(PLATCOM_MULTITHREADED);
   RuxHandleRecord *vm = op->vm;
   if (vm != nullptr) {
      RuxHandle_Lock(vm);
   }
   op->start(op);
   if (vm != nullptr) {
      RuxHandle_Unlock(vm);
   }
   PlatCom_Uninitialize();
   RuxThread_Free(thread);
}

/* A worker thread: poll passes until told to stop. */
void
RuxOpWorkerBody(RuxThread *thread)
{
   RuxOpEngine *engine = (RuxOpEngine *)thread->clientData;
   PlatCom_InitializeEx(PLATCOM_MULTITHREADED);
   while (!thread->stop) {
      std::unique_lock<std::mutex> guard(engine->pollLock);
      engine->passTurn.wait(guard, [&] { return engine->passRequests == 0 || thread->stop; });
      if (thread->stop) {
         break;
      }
      Poll_LoopOnce(POLL_CS_MAIN, RUX_POLL_PASS_US, nullptr);
   }
   /* Another thread (or a later pass) picks up what this one left. */
   RuxSignal_Set(&engine->workEvent);
   PlatCom_Uninitialize();
}

thread_local bool ruxOnWorker = false;

void
RuxOpWorkerEntry(RuxThread *thread)
{
   ruxOnWorker = true;
   RuxOpWorkerBody(thread);
}

PollClassSet
RuxOpDispatchClasses(void)
{
   PollClassSet set = PollClassSet_Singleton(0);
   set.bits[0] |= 0x2;
   return set;
}

const int RUX_DISPATCH_POLL_FLAGS = 7;

void
RuxOpRunDeferredHook(RuxHandleRecord *record, uint32_t mask)
{
   RuxOp_RunDeferred(&record->deferredOps, mask, true);
}

void
RuxOpFinish(RuxError error, RuxOp *op, bool fromBulk)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   Log_Message("RuxOp: finish %s (cookie %llu): %u %s\n", RuxMsg_GetOpcodeName(op->opcode),
               (unsigned long long)op->cookie, RuxError_Code(error), Rux_GetErrorKind(error));
   /* VM handle lock first, then the operation lock. */
   RuxHandleRecord *vm = op->vm;
   bool locked = false;
   if (vm != nullptr && !RuxOpIsPower(op)) {
      RuxHandle_Lock(vm);
      locked = true;
   }
   if (engine != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(engine->opLock);
      if (op->claimed && !fromBulk) {
         /* A bulk failure took the record; it finishes it. */
         if (locked) {
            RuxHandle_Unlock(vm);
         }
         return;
      }
      RuxOpUnlinkLocked(engine, op);
   }
   RuxOp_RecordDuration(op);
   if (vm != nullptr && (op->flags & RUX_OPFLAG_RELEASE_TEMP_MOUNT) != 0) {
      Log_Message("RuxOp: %s ends the VM's temporary mount\n", RuxMsg_GetOpcodeName(op->opcode));
      RuxLocal_ReleaseTempMount(RuxVM_GetInfo(vm));
   }
   if (op->completion != nullptr) {
      op->completion(error, op, op->job);
   }
   if (vm != nullptr && (op->flags & RUX_OPFLAG_RUN_DEFERRED) != 0) {
      RuxOp_RunDeferred(&vm->deferredOps, op->deferredRunMask, op->deferredRunAll);
   }
   if (vm != nullptr && (op->flags & RUX_OPFLAG_LAUNCH_UI) != 0) {
      Log_Message("RuxOp: %s starts the VM's user interface\n", RuxMsg_GetOpcodeName(op->opcode));
      RuxVMLaunchUI(RuxVM_GetInfo(vm), 1);
   }
   if (locked) {
      RuxHandle_Unlock(vm);
   }
   RuxOp_Free(op);
}

}  // namespace

RuxOpEngine *
RuxOpGetEngine(void)
{
   return ruxEngine.load();
}

bool
RuxOp_EngineExists(void)
{
   return RuxOpGetEngine() != nullptr;
}

uint32_t
RuxOp_GetHostOptions(void)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   return engine != nullptr ? engine->hostOptions : 0;
}

bool
RuxOp_IsWorkerThread(void)
{
   return ruxOnWorker;
}

/*
 * Without a poll thread nothing waits on the work event (the dispatcher
 * runs from RuxOp_Submit and the caller's own calls), so a wake-up there
 * would only be a signal that the next dispatch takes back.
 */
void
RuxOp_WakeEngine(void)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine != nullptr && engine->workEvent.created &&
       (engine->hostOptions & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0) {
      RuxSignal_Set(&engine->workEvent);
   }
}

void
RuxOp_FillHooks(RuxHandleHooks *hooks)
{
   hooks->wakeEngine = RuxOp_WakeEngine;
   hooks->runDeferred = RuxOpRunDeferredHook;
   hooks->jobOperationDone = RuxJob_OperationDone;
}

/*
 *----------------------------------------------------------------------
 * Records
 *----------------------------------------------------------------------
 */

RuxOp *
RuxOp_Alloc(int32_t opcode, RuxOpStartFn start, RuxOpCompletionFn completion,
            RuxHandleRecord *host, RuxHandleRecord *vm, RuxHandle job)
{
   RuxOp *op = (RuxOp *)calloc(1, sizeof *op);
   if (op == nullptr) {
      return nullptr;
   }
   op->opcode = opcode;
   op->start = start;
   op->completion = completion;
   op->host = host;
   op->vm = vm;
   op->vmHandle = vm != nullptr ? vm->handle.load() : 0;
   op->job = job;
   RuxOpEngine *engine = RuxOpGetEngine();
   op->cookie = engine != nullptr ? engine->sequence.fetch_add(1) : 0;
   Rux_AddRefHandle(op->vmHandle);
   Rux_AddRefHandle(job);
   if (RuxClient_GetVerbosity() >= 3) {
      Log_Message("RuxOp: alloc %s (cookie %llu)\n", RuxMsg_GetOpcodeName(opcode),
                  (unsigned long long)op->cookie);
   }
   return op;
}

void
RuxOp_Free(RuxOp *op)
{
   if (op == nullptr) {
      return;
   }
   if (op->vmdbCtx != nullptr) {
      if (op->requestPath != nullptr) {
         if (op->removeByUnset) {
            Vmdb_Unset(op->vmdbCtx, op->requestPath);
         } else {
            Vmdb_LocalArrayUnset(op->vmdbCtx, op->requestPath, false);
         }
      }
      /* Freeing the context drops the "status" callback registered on it. */
      Vmdb_FreeCtx(op->vmdbCtx);
   }
   Rux_ReleaseHandle(op->vmHandle);
   Rux_ReleaseHandle(op->job);
   Rux_ReleaseHandle(op->extraHandle[0]);
   Rux_ReleaseHandle(op->extraHandle[1]);
   if (op->freeArgs != nullptr) {
      op->freeArgs(op);
   }
   free(op->request);
   free(op->requestPath);
   free(op);
}

void
RuxOp_Submit(RuxOp *op)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RuxOp: submit %s (cookie %llu)\n", RuxMsg_GetOpcodeName(op->opcode),
                  (unsigned long long)op->cookie);
   }
   RuxOp_StartEstimate(op);
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return;   /* linked nowhere: nothing would dispatch it */
   }
   {
      std::lock_guard<std::recursive_mutex> guard(engine->opLock);
      op->next = nullptr;
      if (engine->pendingTail != nullptr) {
         engine->pendingTail->next = op;
      } else {
         engine->pendingHead = op;
      }
      engine->pendingTail = op;
      op->linkState = RUX_LINK_PENDING;
   }
   if ((engine->hostOptions & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) != 0) {
      RuxOp_Dispatch();
   } else {
      RuxSignal_Set(&engine->workEvent);
   }
}

void
RuxOp_Dispatch(void *)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return;
   }
   uint64_t t0 = RuxOp_NowUs();
   RuxHandle_DestroyPending();
   for (;;) {
      RuxOp *op;
      {
         std::lock_guard<std::recursive_mutex> guard(engine->opLock);
         op = engine->pendingHead;
         if (op == nullptr) {
            RuxSignal_IsSet(&engine->workEvent);
            break;
         }
         engine->pendingHead = op->next;
         if (engine->pendingHead == nullptr) {
            engine->pendingTail = nullptr;
         }
         op->flags |= RUX_OPFLAG_STARTED;
         op->next = engine->activeHead;
         engine->activeHead = op;
         op->linkState = RUX_LINK_ACTIVE;
         RuxOpArmEstimateTimer();
      }
      RuxHandleRecord *vm = op->vm;
      if (vm != nullptr) {
         RuxHandle_Lock(vm);
      }
      if (op->start == nullptr) {
         Log_Message("RuxOp: %s (cookie %llu) has no start function\n",
                     RuxMsg_GetOpcodeName(op->opcode), (unsigned long long)op->cookie);
         RuxOp_Finish(RUX_E_FAIL, op);
      } else if (!op->ownThread) {
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("RuxOp: start %s (cookie %llu)\n", RuxMsg_GetOpcodeName(op->opcode),
                        (unsigned long long)op->cookie);
         }
         op->start(op);
      } else {
         op->thread = RuxThread_Start(RuxOpOwnThreadBody, op);
         if (op->thread == nullptr) {
            Log_Message("RuxOp: no thread for %s (cookie %llu)\n",
                        RuxMsg_GetOpcodeName(op->opcode), (unsigned long long)op->cookie);
            RuxOp_Finish(RUX_E_FAIL, op);
         }
      }
      if (vm != nullptr) {
         RuxHandle_Unlock(vm);
      }
      std::lock_guard<std::recursive_mutex> guard(engine->opLock);
      if (engine->pendingHead != nullptr &&
          (int64_t)(RuxOp_NowUs() - t0) > RUX_DISPATCH_SLICE_US) {
         Log_Message("RuxOp: %d operations still queued; yielding\n", RuxOp_CountQueued());
         RuxSignal_Set(&engine->workEvent);
         break;
      }
   }
   RuxHandle_DestroyPending();
}

void
RuxOp_Finish(RuxError error, RuxOp *op)
{
   RuxOpFinish(error, op, false);
}

void
RuxOp_Unlink(RuxOp *op)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return;
   }
   std::lock_guard<std::recursive_mutex> guard(engine->opLock);
   RuxOpUnlinkLocked(engine, op);
}

void
RuxOp_CompleteJob(RuxError error, RuxOp *op, RuxHandle job)
{
   if (job != 0) {
      RuxJob_FinishOperation(job, op->vmHandle, error);
   }
}

/*
 *----------------------------------------------------------------------
 * Deferred operations of a VM handle
 *----------------------------------------------------------------------
 */

void
RuxOp_Defer(RuxDeferredOp **queue, RuxOp *op, uint32_t mask)
{
   if (*queue == nullptr) {
      *queue = (RuxDeferredOp *)calloc(1, sizeof **queue);
      if (*queue == nullptr) {
         RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         RuxOp_Finish(RUX_E_OUT_OF_MEMORY, op);
         return;
      }
   }
   op->deferredMask = mask;
   op->next = nullptr;
   if ((*queue)->tail != nullptr) {
      (*queue)->tail->next = op;
   } else {
      (*queue)->head = op;
   }
   (*queue)->tail = op;
}

void
RuxOp_SetOpenReplay(int32_t opcode, RuxOpReplayFn replay)
{
   if (opcode == RUX_OPCODE_OPEN_VM) {
      ruxOpenVmReplay = replay;
   } else if (opcode == RUX_OPCODE_OPEN_TEAM) {
      ruxOpenTeamReplay = replay;
   }
}

/* Replays a deferred open and frees it; its thread holds no record lock. */
static void
RuxOpReplayUnlocked(void *arg)
{
   RuxOp *op = (RuxOp *)arg;
   RuxOpReplayFn replay = op->opcode == RUX_OPCODE_OPEN_VM ? ruxOpenVmReplay : ruxOpenTeamReplay;
   replay(op);
   RuxOp_Free(op);
}

void
RuxOp_RunDeferred(RuxDeferredOp **queue, uint32_t mask, bool runAll)
{
   if (*queue == nullptr) {
      return;
   }
   RuxOp *op = (*queue)->head;
   free(*queue);
   *queue = nullptr;
   bool ranOne = false;
   while (op != nullptr) {
      RuxOp *next = op->next;
      op->next = nullptr;
      bool matches = mask == 0xFFFF || (op->deferredMask & mask) != 0;
      if (matches && (runAll || !ranOne)) {
         op->deferredMask = 0;
         ranOne = true;
         RuxOpReplayFn replay = op->opcode == RUX_OPCODE_OPEN_VM     ? ruxOpenVmReplay
                                : op->opcode == RUX_OPCODE_OPEN_TEAM ? ruxOpenTeamReplay
                                                                     : nullptr;
         if (replay != nullptr) {
            /*
             * A replayed open takes the host's lock, which comes before
             * the lock of the record whose queue this may be.
             */
            RuxHandle_RunUnlocked(RuxOpReplayUnlocked, op);
         } else {
            RuxOp_Submit(op);
         }
      } else {
         RuxOp_Defer(queue, op, op->deferredMask);
      }
      op = next;
   }
}

/*
 *----------------------------------------------------------------------
 * Finders
 *----------------------------------------------------------------------
 */

RuxOp *
RuxOp_FindActive(RuxHandleRecord *vm, int32_t opcode, const char *requestPath)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::recursive_mutex> guard(engine->opLock);
   for (RuxOp *op = engine->activeHead; op != nullptr; op = op->next) {
      if (op->vm == vm && (opcode == -1 || op->opcode == opcode) &&
          (requestPath == nullptr ||
           (op->requestPath != nullptr && strcmp(op->requestPath, requestPath) == 0))) {
         return op;
      }
   }
   return nullptr;
}

RuxOp *
RuxOp_FindByCookie(uint32_t low, uint32_t high)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return nullptr;
   }
   uint64_t cookie = (uint64_t)high << 32 | low;
   std::lock_guard<std::recursive_mutex> guard(engine->opLock);
   for (RuxOp *op = engine->activeHead; op != nullptr; op = op->next) {
      if (op->cookie == cookie) {
         return op;
      }
   }
   return nullptr;
}

RuxOp *
RuxOp_FindById(uint32_t id)
{
   return RuxOp_FindByCookie(id, 0);
}

int
RuxOp_CountQueued(void)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return 0;
   }
   int count = 0;
   std::lock_guard<std::recursive_mutex> guard(engine->opLock);
   for (RuxOp *op = engine->pendingHead; op != nullptr; op = op->next) {
      count++;
   }
   for (RuxOp *op = engine->activeHead; op != nullptr; op = op->next) {
      count++;
   }
   return count;
}

/*
 *----------------------------------------------------------------------
 * VMDB request status
 *----------------------------------------------------------------------
 */

void
RuxOp_SetVmOpenFlagsSource(RuxOpVmOpenFlagsFn fn)
{
   ruxVmOpenFlags = fn;
}

namespace {

/* The code the message table gives for a text, else 1. */
RuxError
RuxOpErrorFromText(const char *text)
{
   RuxError code = RUX_E_FAIL;
   if (text != nullptr && text[0] != '\0' && RuxError_FromQorMessage(text, &code)) {
      return code;
   }
   return RUX_E_FAIL;
}

bool
RuxOpPathHasAny(const char *path, std::initializer_list<const char *> markers)
{
   for (const char *m : markers) {
      if (strstr(path, m) != nullptr) {
         return true;
      }
   }
   return false;
}

RuxError
RuxOpReadErrorLayout(RuxOp *op, const char *changedPath)
{
   char text[1024];
   if (RuxOpPathHasAny(changedPath, {RUX_OP_ERROR_MARKER_TEXT, RUX_OP_ERROR_MARKER_TEXT_RUN})) {
      if (Vmdb_Get(op->vmdbCtx, "status/error/text", text, sizeof text) != 0) {
         return RUX_E_FAIL;
      }
      return RuxOpErrorFromText(text);
   }
   if (RuxOpPathHasAny(changedPath, {RUX_OP_ERROR_MARKER_CODE_CMD, RUX_OP_ERROR_MARKER_CODE_A,
                                     RUX_OP_ERROR_MARKER_CODE_B})) {
      /* The writer's message names the failure when the message table knows it. */
      int32_t code = 0;
      if (Vmdb_Get(op->vmdbCtx, "status/error/errMsg", text, sizeof text) != 0) {
         return RUX_E_FAIL;
      }
      if (Vmdb_GetInt(op->vmdbCtx, "status/error/errCode", &code) == 0) {
         Log_Message("RuxOp: request error %d: %s\n", code, text);
      }
      return RuxOpErrorFromText(text);
   }
   bool haveMsg = Vmdb_Get(op->vmdbCtx, "error/errMsg", text, sizeof text) == 0 && text[0] != 0;
   int32_t errCode = 0;
   bool haveCode = Vmdb_GetInt(op->vmdbCtx, "error/errCode", &errCode) == 0;
   if (!haveCode) {
      return haveMsg ? RuxOpErrorFromText(text) : RUX_E_FAIL;
   }
   if (errCode == -57 || errCode == -44) {
      Log_Message("RuxOp: request of %s failed with %d: %s\n", RuxMsg_GetOpcodeName(op->opcode),
                  errCode, haveMsg ? text : "");
      RuxVMInfo *vm = RuxVM_GetInfo(op->vm);
      RuxError failed = vm != nullptr ? RuxVMMsg_VmdbErrorToFail(vm) : RUX_E_FAIL;
      RuxError known = haveMsg ? RuxOpErrorFromText(text) : RUX_E_FAIL;
      return known != RUX_E_FAIL ? known : failed;
   }
   return RuxError_FromVmdb(errCode);
}

}  // namespace

bool
RuxOp_ReadVmdbStatus(const VmdbChange *changes, RuxOp *op, RuxError *out)
{
   if (op == nullptr || op->vmdbCtx == nullptr) {
      return false;
   }
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->path == nullptr) {
         continue;
      }
      char status[256];
      if (Vmdb_SetCurrentPath(op->vmdbCtx, c->path) != 0 ||
          Vmdb_SetCurrentPath(op->vmdbCtx, "..") != 0 ||
          Vmdb_Get(op->vmdbCtx, "status", status, sizeof status) != 0) {
         continue;
      }
      if (strcasecmp(status, "done") == 0) {
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("RuxOp: request %s done\n", c->path);
         }
         *out = RUX_OK;
         return true;
      }
      if (strcasecmp(status, "error") == 0) {
         Log_Message("RuxOp: request %s failed\n", c->path);
         *out = RuxOpReadErrorLayout(op, c->path);
         return true;
      }
      if (strcasecmp(status, "canceled") == 0) {
         *out = RUX_E_CANCELLED;
         return true;
      }
   }
   return false;
}

void
RuxOp_OnStatus(void *clientData, void *, VmdbChange *changes)
{
   RuxOp *op = (RuxOp *)clientData;
   RuxError error;
   if (RuxOp_ReadVmdbStatus(changes, op, &error)) {
      RuxOp_Finish(error, op);
   }
}

void
RuxOp_OnStatusChecked(void *clientData, void *, VmdbChange *changes)
{
   RuxOp *op = (RuxOp *)clientData;
   RuxError error;
   if (!RuxOp_ReadVmdbStatus(changes, op, &error)) {
      return;
   }
   bool noAutoAnswer = op->vm != nullptr && ruxVmOpenFlags != nullptr &&
                       (ruxVmOpenFlags(op->vm) & RUX_VMOPEN_DISABLE_MSG_AUTOANSWER) != 0;
   if (error != RUX_OK || (op->flags & RUX_OPFLAG_STARTED) != 0 || noAutoAnswer) {
      RuxOp_Finish(error, op);
   } else {
      op->flags |= RUX_OPFLAG_FINISHED_EARLY;
   }
}

void
RuxOp_ApplyProgressMessage(const uint8_t *message, uint32_t length, RuxOp *op)
{
   if (message == nullptr || length < 71 || op == nullptr || op->job == 0) {
      return;
   }
   int64_t total;
   int64_t current;
   memcpy(&total, message + 55, sizeof total);
   memcpy(&current, message + 63, sizeof current);
   if (total >= 0) {
      RuxJob_SetProgressTotal(op->job, total);
   }
   if (current >= 0) {
      RuxJob_SetProgress(op->job, current);
   }
}

/*
 *----------------------------------------------------------------------
 * Waits and bulk failures
 *----------------------------------------------------------------------
 */

namespace {

/* Waits until no record for which select() holds remains, cancelling 62 and 38 when asked. */
template <typename Select>
void
RuxOpDrain(RuxOpEngine *engine, Select select, bool cancel)
{
   std::unique_lock<std::recursive_mutex> lock(engine->opLock);
   for (;;) {
      RuxOp *found = nullptr;
      for (RuxOp *list : {engine->activeHead, engine->pendingHead}) {
         for (RuxOp *op = list; op != nullptr && found == nullptr; op = op->next) {
            if (select(op)) {
               found = op;
            }
         }
      }
      if (found == nullptr) {
         return;
      }
      if (cancel && found->linkState == RUX_LINK_ACTIVE && RuxOpIsCancelledByDrain(found)) {
         RuxOpUnlinkLocked(engine, found);
         found->claimed = true;
         lock.unlock();
         Log_Message("RuxOp: cancelling %s (cookie %llu)\n", RuxMsg_GetOpcodeName(found->opcode),
                     (unsigned long long)found->cookie);
         RuxOpFinish(RUX_E_CANCELLED, found, true);
         lock.lock();
         continue;
      }
      engine->waiters++;
      lock.unlock();
      RuxSignal_Wait(&engine->finishedEvent);
      lock.lock();
      engine->waiters--;
   }
}

}  // namespace

void
RuxOp_DrainAll(bool cancelWaits)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return;
   }
   if ((engine->hostOptions & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) != 0) {
      int n = RuxOp_CountQueued();
      if (n > 0) {
         Log_Message("RuxOp: %d operations still active at teardown\n", n);
      }
      return;
   }
   RuxOpDrain(engine, [](RuxOp *) { return true; }, cancelWaits);
}

void
RuxOp_DrainOwner(RuxHandleRecord *record)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr || record == nullptr) {
      return;
   }
   RuxOpDrain(engine, [record](RuxOp *op) { return op->host == record; }, true);
}

void
RuxOp_SetRequestSender(RuxOpStartFn sender)
{
   ruxRequestSender = sender;
}

void
RuxOp_FailHostOps(RuxHandle host, RuxError error)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   RuxHandleRecord *record = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, nullptr);
   if (engine == nullptr || record == nullptr) {
      return;
   }
   Log_Message("RuxOp: failing the operations of host %u\n", host);
   /*
    * Request senders and opcodes 12 and 13 are finished with the error;
    * the others are marked and left to finish by themselves.
    */
   RuxOpFailSelected(
      engine,
      [record](RuxOp *op) {
         if (op->host != record) {
            return false;
         }
         if ((ruxRequestSender != nullptr && op->start == ruxRequestSender) ||
             op->opcode == 12 || op->opcode == 13) {
            return true;
         }
         op->flags |= RUX_OPFLAG_HOST_FAILING;
         return false;
      },
      error, "host failure");
}

void
RuxOp_FailConnectionBound(RuxHandleRecord *vm, RuxError error)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return;
   }
   RuxOpFailSelected(
      engine,
      [vm](RuxOp *op) {
         return op->vm == vm && op->linkState == RUX_LINK_ACTIVE &&
                (op->flags & RUX_OPFLAG_CONNECTION_BOUND) != 0;
      },
      error, "connection lost");
}

void
RuxOp_FailVm(RuxHandleRecord *vm)
{
   RuxOpEngine *engine = RuxOpGetEngine();
   if (engine == nullptr) {
      return;
   }
   RuxOpFailSelected(
      engine,
      [vm](RuxOp *op) {
         return op->vm == vm && (op->flags & RUX_OPFLAG_FINISHED_EARLY) == 0 && !RuxOpIsPower(op);
      },
      RUX_E_VM_NOT_RUNNING, "VM gone");
}

/*
 *----------------------------------------------------------------------
 * The engine
 *----------------------------------------------------------------------
 */

RuxError
RuxOp_InitEngine(uint32_t hostOptions, int workerCount)
{
   std::lock_guard<std::mutex> global(ruxEngineGlobal);
   if (ruxEngine.load() != nullptr) {
      return RUX_OK;
   }
   RuxOpEngine *engine = new RuxOpEngine();
   engine->hostOptions = hostOptions;
   ruxAcceptPumping = true;
   ruxEngine.store(engine);
   if (!RuxSignal_Init(&engine->workEvent) || !RuxSignal_Init(&engine->finishedEvent)) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   RuxOpStatsInit();
   int threads = (hostOptions & (RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD |
                                 RUX_HOSTOPTION_USE_EVENT_PUMP)) != 0
                    ? 0
                    : 1;
   if (workerCount > 0) {
      threads = workerCount;
   }
   if ((hostOptions & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0) {
      if (Poll_AddCallback(RuxOpDispatchClasses(), RUX_DISPATCH_POLL_FLAGS, RuxOp_Dispatch,
                           nullptr, POLL_DEVICE, (intptr_t)engine->workEvent.event,
                           nullptr) != 0) {
         return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
      engine->pollRegistered = true;
      if ((hostOptions & RUX_HOSTOPTION_USE_EVENT_PUMP) == 0) {
         for (int i = 0; i < threads; i++) {
            RuxThread *thread = RuxThread_Start(RuxOpWorkerEntry, engine);
            if (thread == nullptr) {
               return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
            }
            engine->workers.push_back(thread);
         }
      }
   }
   RuxHandleHooks hooks = {};
   RuxOp_FillHooks(&hooks);
   RuxHandle_SetHooks(&hooks);
   return RUX_OK;
}

void
RuxOp_ShutdownEngine(void)
{
   RuxOpEngine *engine;
   for (;;) {
      std::lock_guard<std::mutex> global(ruxEngineGlobal);
      ruxAcceptPumping = false;
      engine = ruxEngine.load();
      if (!ruxPumpRunning) {
         break;
      }
      PlatClock_SleepMs(1);
   }
   if (engine == nullptr) {
      return;
   }
   if (engine->pollRegistered) {
      /*
       * The workers may be inside a poll pass: they stop first, so the
       * loop is never changed from two threads at once.
       */
      for (RuxThread *thread : engine->workers) {
         thread->stop = true;
      }
      RuxSignal_Set(&engine->workEvent);
      for (RuxThread *thread : engine->workers) {
         RuxThread_Stop(thread);
      }
      engine->workers.clear();
      Poll_RemoveCallback(RuxOpDispatchClasses(), RUX_DISPATCH_POLL_FLAGS, RuxOp_Dispatch,
                          nullptr, POLL_DEVICE);
      engine->pollRegistered = false;
   }
   RuxOpFailSelected(engine, [](RuxOp *) { return true; }, RUX_E_FAIL, "shutdown");
   RuxOpDisarmEstimateTimer();
   RuxHandleHooks none = {};
   RuxHandle_SetHooks(&none);
   {
      std::lock_guard<std::mutex> global(ruxEngineGlobal);
      ruxEngine.store(nullptr);
   }
   RuxSignal_Destroy(&engine->workEvent);
   RuxSignal_Destroy(&engine->finishedEvent);
   delete engine;
}

RuxOpPassLock::RuxOpPassLock(RuxOpEngine *engine) : engine_(engine)
{
   if (engine_ != nullptr) {
      engine_->passRequests++;
      engine_->pollLock.lock();
   }
}

RuxOpPassLock::~RuxOpPassLock()
{
   if (engine_ != nullptr) {
      engine_->passRequests--;
      engine_->pollLock.unlock();
      engine_->passTurn.notify_all();
   }
}

void
RuxOp_PumpOnce(void)
{
   RuxOpEngine *engine = nullptr;
   {
      std::lock_guard<std::mutex> global(ruxEngineGlobal);
      engine = ruxEngine.load();
      if (engine == nullptr || !ruxAcceptPumping || ruxPumpRunning) {
         engine = nullptr;
      } else {
         ruxPumpRunning = true;
      }
   }
   bool ran = false;
   if (engine != nullptr) {
      if ((engine->hostOptions & RUX_HOSTOPTION_USE_EVENT_PUMP) != 0 && engine->workers.empty()) {
         RuxOpPassLock pass(engine);
         Poll_LoopOnce(POLL_CS_MAIN, RUX_POLL_PASS_US, nullptr);
         ran = true;
      }
      std::lock_guard<std::mutex> global(ruxEngineGlobal);
      ruxPumpRunning = false;
   }
   if (!ran) {
      PlatClock_SleepMs(1);
   }
}

/*
 * The API's pump: one pass of RuxOp_PumpOnce for a caller that started the
 * client with RUX_HOSTOPTION_USE_EVENT_PUMP. The handle only names this
 * library to the wrapper; no option is defined.
 */
void
Rux_PumpEvents(RuxHandle, int32_t)
{
   RuxOp_PumpOnce();
}
