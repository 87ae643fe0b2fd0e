/*
 * ruxSnapshotJobs.cpp --
 *
 *    Snapshot jobs of a machine (remove a list, push onto the MRU list),
 *    the reload that follows a snapshot change, the record/replay and
 *    fault-tolerance state, and the client's completion queue.
 */
#include "tamblor/ruxSnapshotJobs.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMOpen.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

// Snapshot removals and MRU pushes run as jobs: a public function makes the job and an operation,
// the operation's step sends a request to the VM process or uses the snapshot library, and the
// done function reloads the machine and completes the job. The record/replay and fault-tolerance
// functions keep two fields of the live record current and post events when they change. Worker
// threads hand results to one process-wide queue that a poll callback drains. An operation may end
// before its result is handled, so the drain and its follow-up find it by cookie, not by pointer.
int
RuxVMDefaultReload(VIRIContext *viri, const char *configPath)
{
   return VIRI_ReloadVMConfig(viri, configPath);
}

// Process-wide, so a replacement applies to the reload of every machine. The setter maps null back
// to the default, which is why the reload calls it unchecked.
RuxVMReloadConfigFn ruxReloadConfig = RuxVMDefaultReload;

// The format must take the text as %s and then the value as %lld, in that order, because both go
// through variable arguments.
void
RuxJobsTrace(const char *format, const char *text, long long value)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message(format, text, value);
   }
}

// Copies bytes because the offsets used here, 51 and 55, are not multiples of four and a direct
// uint32_t store would be misaligned. The word goes out in the host's byte order.
void
RuxJobsPutWord(uint8_t *message, uint32_t offset, uint32_t value)
{
   memcpy(message + offset, &value, sizeof value);
}

RuxError
RuxJobsFromSnapshot(SnapshotError serr)
{
   return SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS
             ? RUX_OK
             : RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
}

/* The VM data of a valid VM handle, or NULL. */
RuxVMInfo *
RuxJobsVM(RuxHandle vm, RuxHandleRecord **record)
{
   // Stays null unless the lookup fills it. A handle of another type, such as a host's, gives no
   // record, and the callers turn the null result into RUX_E_INVALID_ARG.
   void *data = nullptr;
   *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   return *record != nullptr ? (RuxVMInfo *)data : nullptr;
}

/* Stores the message in the operation and hands it to the message connection. */
void
RuxJobsSend(RuxOp *op, uint8_t *message)
{
   // Null means the builder got no memory; an empty uid list, its other reason for null, was
   // refused when the job was made.
   if (message == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY), op);
      return;
   }
   free(op->request);
   op->request = message;
   // Only a refused send finishes the operation here. After RUX_OK the sender sees to its
   // completion and may have finished it already, so op must not be touched again.
   RuxError err = RuxSnapshotOp_Send(op);
   if (err != RUX_OK) {
      RuxOp_Finish(err, op);
   }
}

/* ---- removing snapshots ---- */

void
RuxVMRemoveSnapshotsStep(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   // A step has to finish the operation or pass it to RuxJobsSend on each path, or the job would
   // never complete.
   if (info == nullptr || a == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   // Unlike the MRU push, a removal has no fallback to the snapshot library, so a machine without
   // a VM process is refused.
   if (!RuxVM_IsConnected(info)) {
      RuxOp_Finish(RUX_E_VM_NOT_RUNNING, op);
      return;
   }
   uint32_t size = 0;
   Log_Message("RuxVM: removing %d snapshots of %s\n", a->count,
               info->configPath != nullptr ? info->configPath : "");
   RuxJobsSend(op, RuxVM_BuildRemoveSnapshotsRequest(op->cookie, (uint32_t)info->live->credentialType,
                                                     info->live->credentialText, a->options,
                                                     a->uids, a->count, &size));
}

// The reload runs only after a successful removal, and its error becomes the job's. A failed job
// therefore does not prove that the snapshots are still there.
void
RuxVMSnapshotJobDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (error == RUX_OK && info != nullptr) {
      error = RuxVM_ReloadAfterSnapshotOp(info);
   }
   RuxJob_FinishOperation(job, 0, error);
}

/* ---- the MRU list ---- */

RuxError
RuxVMPushMRULocal(RuxVMInfo *info, const RuxSnapshotOpArgs *a)
{
   RuxJobsTrace("RuxVM: %s pushes snapshot %lld onto its MRU list\n",
                info->configPath != nullptr ? info->configPath : "", a->uid);
   return RuxJobsFromSnapshot(Snapshot_PushMRU(info->configPath, nullptr, info->keyCache, a->uid,
                                               a->maximum));
}

void
RuxVMPushMRUStep(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   if (info == nullptr || a == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   // Tested before the connection, so a machine without a host or with another provider is refused
   // whether or not its VM process runs.
   if (info->host == nullptr || info->host->providerKind != RUX_SERVICEPROVIDER_PELQAR_BENCHRA) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED), op);
      return;
   }
   if (!RuxVM_IsConnected(info)) {
      RuxOp_Finish(RuxVMPushMRULocal(info, a), op);
      return;
   }
   uint32_t size = 0;
   RuxJobsSend(op, RuxVM_BuildPushMRURequest(op->cookie, (uint32_t)info->live->credentialType,
                                             info->live->credentialText, a->uid, a->maximum,
                                             &size));
}

void
RuxVMPushMRUDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)op->args;
   // With these two errors the push is done in the library instead, and its result replaces the
   // error. requestSent limits this to requests that went out, so a local push that failed in the
   // step is not repeated. Other errors, such as RUX_E_FILE_ACCESS_ERROR, remain the job's result.
   if ((error == RUX_E_UNRECOGNIZED_COMMAND || error == RUX_E_VM_NOT_RUNNING) &&
       info != nullptr && a != nullptr && a->requestSent) {
      error = RuxVMPushMRULocal(info, a);
   }
   if (error == RUX_OK && info != nullptr) {
      error = RuxVM_ReloadAfterSnapshotOp(info);
   }
   RuxJob_FinishOperation(job, 0, error);
}

/* A job completed with the error (the job is returned either way). */
RuxHandle
RuxJobsFail(RuxHandle job, RuxError error)
{
   // Callers return this job instead of 0, so the error can be read from it; 0 is left for the
   // case where no job could be made.
   RuxJob_FinishOperation(job, 0, error);
   return job;
}

}  // namespace

// The options word lies at 51, the count at 55 and the uids start at 59, so three uids give 59 + 3
// * 4 = 71 bytes. The caller owns the result, and *size is written only on success.
uint8_t *
RuxVM_BuildRemoveSnapshotsRequest(uint64_t cookie, uint32_t credentialType,
                                  const char *credential, uint32_t options, const uint32_t *uids,
                                  int32_t count, uint32_t *size)
{
   if (count <= 0 || uids == nullptr) {
      return nullptr;
   }
   size_t total = 59 + (size_t)count * 4;
   // The cookie travels as two 32-bit halves, low half first, the same split that
   // RuxOp_FindByCookie takes.
   RuxRequestHeader *h = RuxMsg_AllocRequest(total, RUX_OPCODE_REMOVE_SNAPSHOTS, (uint32_t)cookie,
                                             (uint32_t)(cookie >> 32), credentialType, credential);
   if (h == nullptr) {
      return nullptr;
   }
   uint8_t *m = (uint8_t *)h;
   RuxJobsPutWord(m, 51, options);
   RuxJobsPutWord(m, 55, (uint32_t)count);
   memcpy(m + 59, uids, (size_t)count * 4);
   *size = h->common.totalMessageLength;
   return m;
}

// Fixed length: the uid at 51 and the maximum at 55 end the message at 59 bytes. A null result can
// only mean that the allocation failed.
uint8_t *
RuxVM_BuildPushMRURequest(uint64_t cookie, uint32_t credentialType, const char *credential,
                          uint32_t uid, int32_t maximum, uint32_t *size)
{
   RuxRequestHeader *h = RuxMsg_AllocRequest(59, RUX_OPCODE_PUSH_SNAPSHOT_MRU, (uint32_t)cookie,
                                             (uint32_t)(cookie >> 32), credentialType, credential);
   if (h == nullptr) {
      return nullptr;
   }
   uint8_t *m = (uint8_t *)h;
   RuxJobsPutWord(m, 51, uid);
   RuxJobsPutWord(m, 55, (uint32_t)maximum);
   *size = h->common.totalMessageLength;
   return m;
}

// Returns 0 only when no job could be created. Later failures come back as a completed job that
// carries the error, so the caller has a handle to release then too.
RuxHandle
RuxVM_RemoveSnapshots(RuxHandle vm, const uint32_t *uids, int32_t count, uint32_t options,
                      RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   // Subscribed before the operation is submitted, so that a consolidation that starts early is
   // not missed.
   if (callback != nullptr) {
      RuxError err = Rux_SubscribeToEvents(job, RUX_EVENTTYPE_SNAPSHOT_STARTING_CONSOLIDATE,
                                           callback, clientData);
      if (err != RUX_OK) {
         return RuxJobsFail(job, err);
      }
   }
   RuxHandleRecord *record = nullptr;
   RuxVMInfo *info = RuxJobsVM(vm, &record);
   if (info == nullptr || count <= 0 || uids == nullptr) {
      return RuxJobsFail(job, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
   }
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_REMOVE_SNAPSHOTS, RuxVMRemoveSnapshotsStep,
                           RuxVMSnapshotJobDone, info->host != nullptr ? info->host->record : nullptr,
                           record, job);
   RuxSnapshotOpArgs *a = op != nullptr ? RuxSnapshotOp_Args(op) : nullptr;
   // The operation can outlive this call, while the caller's array need not, so it keeps its own
   // copy. The chained tests leave copy null if the operation, its arguments or the copy could not
   // be allocated, and one check covers all three.
   uint32_t *copy = a != nullptr ? (uint32_t *)malloc((size_t)count * 4) : nullptr;
   if (copy == nullptr) {
      RuxOp_Free(op);
      return RuxJobsFail(job, RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY));
   }
   memcpy(copy, uids, (size_t)count * 4);
   a->uids = copy;
   a->count = count;
   a->options = options;
   // The arguments must be complete before this, since the step may read them as soon as the
   // operation is submitted.
   RuxOp_Submit(op);
   return job;
}

// Follows the removal's pattern, but the callback is not subscribed to the consolidate event, and
// a missing host is refused later, by the step.
RuxHandle
RuxVM_PushSnapshotMRU(RuxHandle vm, uint32_t uid, int32_t maximum, RuxEventProc callback,
                      void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   RuxHandleRecord *record = nullptr;
   RuxVMInfo *info = RuxJobsVM(vm, &record);
   if (info == nullptr) {
      return RuxJobsFail(job, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
   }
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_PUSH_SNAPSHOT_MRU, RuxVMPushMRUStep, RuxVMPushMRUDone,
                           info->host != nullptr ? info->host->record : nullptr, record, job);
   RuxSnapshotOpArgs *a = op != nullptr ? RuxSnapshotOp_Args(op) : nullptr;
   if (a == nullptr) {
      RuxOp_Free(op);
      return RuxJobsFail(job, RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY));
   }
   a->uid = uid;
   a->maximum = maximum;
   RuxOp_Submit(op);
   return job;
}

/*
 *----------------------------------------------------------------------
 * The reload after a snapshot change
 *----------------------------------------------------------------------
 */

void
RuxVM_SetReloadConfigFn(RuxVMReloadConfigFn fn)
{
   ruxReloadConfig = fn != nullptr ? fn : RuxVMDefaultReload;
}

RuxError
RuxVM_ReloadAfterSnapshotOp(RuxVMInfo *info)
{
   if (info == nullptr || info->record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   const char *path = info->configPath != nullptr ? info->configPath : "";
   Log_Message("RuxVM: reloading %s after a snapshot change\n", path);
   // Comes before the test for a needed reload, so a machine that is not headless gets its UI
   // launched either way.
   if ((info->openOptions & RUX_VMOPEN_HEADLESS) == 0) {
      RuxVMLaunchUI(info, 1);
   }
   RuxHandleRecord *record = info->record;
   // Only a mounted machine without a VM process is reloaded. For the others this is a success, so
   // the snapshot job still completes with RUX_OK.
   if (record->vmdbPath == nullptr || RuxVM_IsConnected(info)) {
      RuxJobsTrace("RuxVM: %s needs no reload%lld\n", path, 0);
      return RUX_OK;
   }
   /*
    * The host services answer -20 while the machine is busy. The wait is
    * bounded: a reload that keeps finding newer data must not hold the
    * operation engine's thread for ever.
    */
   int status = -20;
   for (int tries = 0; tries < RUX_VM_RELOAD_TRIES; tries++) {
      // The wait lies between tries, so a reload that succeeds at once costs no delay.
      if (tries > 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(RUX_VM_RELOAD_WAIT_MS));
      }
      status = ruxReloadConfig(RuxClient_GetHostServices(), info->configPath);
      // Only -20 is retried. Another failure, such as -5, leaves the loop after one call and is
      // reported below; zero and positive values count as success.
      if (status != -20) {
         break;
      }
   }
   if (status < 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the host services did not reload %s (%d)", path,
                               status);
   }
   // Must follow the reload, as both read state that it may have changed. The power state is read
   // only if the device list was refreshed.
   RuxError err = RuxDevList_Refresh(record);
   if (err == RUX_OK) {
      err = RuxVMReadExecState(info);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Record/replay and fault-tolerance state
 *----------------------------------------------------------------------
 */

namespace {

const char *
RuxVMStateName(uint32_t state)
{
   switch (state) {
   case RUX_RECORDREPLAY_NONE: return "none";
   case RUX_RECORDREPLAY_RECORDING: return "recording";
   case RUX_RECORDREPLAY_REPLAYING: return "replaying";
   default: return "unknown";
   }
}

}  // namespace

const char *
RuxVM_RecordReplayStateName(const RuxVMInfo *info)
{
   // Without a machine the state counts as 0, so the result is "none" and not null.
   return RuxVMStateName(info != nullptr ? info->live->recordReplayState : 0);
}

void
RuxVM_SetRecordReplayState(RuxVMInfo *info, uint32_t state)
{
   if (info == nullptr || state > RUX_RECORDREPLAY_REPLAYING) {
      return;
   }
   uint32_t old = info->live->recordReplayState;
   // Stored before the events are posted, so a listener that asks for the state finds the new one.
   info->live->recordReplayState = state;
   if (old == state) {
      return;
   }
   Log_Message("RuxVM: record/replay state %s -> %s\n", RuxVMStateName(old),
               RuxVMStateName(state));
   RuxHandleRecord *record = info->record;
   // The stop of the old state goes out before the start of the new one: recording to replaying
   // posts STOP_RECORDING, then START_PLAYBACK.
   if (old == RUX_RECORDREPLAY_RECORDING) {
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_VM_STOP_RECORDING, 0);
   } else if (old == RUX_RECORDREPLAY_REPLAYING) {
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_VM_STOP_PLAYBACK, 0);
   }
   if (state == RUX_RECORDREPLAY_RECORDING) {
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_VM_START_RECORDING, 0);
   } else if (state == RUX_RECORDREPLAY_REPLAYING) {
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_VM_START_PLAYBACK, 0);
   }
}

// Builds the whole word before it changes anything, so a failed read of the role, failover or
// enabled node leaves the old state standing. It takes no lock itself; RuxVM_OnFTStateChange holds
// the handle's lock around it.
void
RuxVM_UpdateFTState(RuxHandleRecord *record, RuxVMInfo *info)
{
   VmdbCtx *ctx = record != nullptr ? record->vmdbReadCtx : nullptr;
   if (ctx == nullptr || info == nullptr || record->vmdbPath == nullptr ||
       Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) {
      return;
   }
   int32_t mode = 0;
   if (Vmdb_GetInt(ctx, RUX_FT_MODE_PATH, &mode) < 0) {
      return;
   }
   int32_t word = 0;
   // Role 1, enabled and status "running" give 0x10 | 0x2 | 0x8 = 0x1A; once the status is "sync"
   // the word is 0x10 | 0x2 | 0x4 = 0x16.
   if (mode == 1) {
      word |= RUX_FTSTATE_LOGGING;
   } else if (mode == 2) {
      bool live = false;
      if (Vmdb_GetBool(ctx, RUX_FT_LIVE_PATH, &live) < 0) {
         return;
      }
      word |= live ? RUX_FTSTATE_REPLAYING | RUX_FTSTATE_LIVE : RUX_FTSTATE_REPLAYING;
   }
   if (mode != 0) {
      bool enabled = false;
      if (Vmdb_GetBool(ctx, RUX_FT_ENABLED_PATH, &enabled) < 0) {
         return;
      }
      if (enabled) {
         word |= RUX_FTSTATE_ENABLED;
      }
   }
   char status[11] = "";
   // The status is optional: if it cannot be read or holds another text, the word keeps the bits
   // found so far.
   if (Vmdb_Get(ctx, RUX_FT_STATUS_PATH, status, sizeof status) >= 0) {
      if (strcmp(status, RUX_FT_STATUS_SYNC) == 0) {
         word |= RUX_FTSTATE_SYNCING;
      } else if (strcmp(status, RUX_FT_STATUS_RUNNING) == 0) {
         word |= RUX_FTSTATE_LIVE;
      }
   }
   int32_t old = info->live->faultTolerantState;
   if (word == old) {
      return;
   }
   // Only a change of the LIVE bit moves the record/replay state. From 0x1A to 0x16 the bit is
   // lost and the state becomes NONE; on the way back LOGGING selects RECORDING.
   if ((old & RUX_FTSTATE_LIVE) != 0 && (word & RUX_FTSTATE_LIVE) == 0) {
      RuxVM_SetRecordReplayState(info, RUX_RECORDREPLAY_NONE);
   } else if ((old & RUX_FTSTATE_LIVE) == 0 && (word & RUX_FTSTATE_LIVE) != 0) {
      RuxVM_SetRecordReplayState(info, (word & RUX_FTSTATE_LOGGING) != 0
                                          ? RUX_RECORDREPLAY_RECORDING
                                          : RUX_RECORDREPLAY_REPLAYING);
   }
   info->live->faultTolerantState = word;
   RuxPropList_SetInt(&record->properties, RUX_PROPERTY_VM_FAULT_TOLERANT_STATE, word);
   if (!(record->isWorkingCopy && record->vmdbWriteCtx != nullptr)) {
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_VM_FT_STATE_CHANGED, 0);
   }
}

// The change list is ignored and the word rebuilt in full, so a notification that alters nothing
// posts nothing.
void
RuxVM_OnFTStateChange(RuxVMInfo *info, VmdbChange *)
{
   if (info == nullptr || info->record == nullptr || info->record->vmdbReadCtx == nullptr) {
      return;
   }
   RuxHandle_Lock(info->record);
   RuxVM_UpdateFTState(info->record, info);
   RuxHandle_Unlock(info->record);
}

/*
 *----------------------------------------------------------------------
 * The completion queue
 *----------------------------------------------------------------------
 */

namespace {

// One posted result, freed by whoever pops it. The cookie finds the operation, the handle is only
// logged, and a null thread means there is none to stop.
struct RuxCompletionItem {
   RuxHandle handle;
   uint64_t cookie;
   RuxError error;
   RuxThread *thread;
   RuxCompletionItem *next;
};

// A first-in, first-out list whose head and tail are null together. The lock is recursive because
// RuxClient_StopCompletionPoll holds it while RuxCompletionPop takes it again.
struct RuxCompletionQueue {
   std::recursive_mutex lock;
   RuxSignal event{};
   bool eventReady = false;
   bool registered = false;
   RuxCompletionItem *head = nullptr;
   RuxCompletionItem *tail = nullptr;
};

RuxCompletionQueue &
RuxCompletions()
{
   static RuxCompletionQueue queue;
   return queue;
}

const int RUX_COMPLETION_POLL_FLAGS = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

RuxCompletionItem *
RuxCompletionPop(RuxCompletionQueue &q)
{
   std::lock_guard<std::recursive_mutex> guard(q.lock);
   RuxCompletionItem *item = q.head;
   if (item != nullptr) {
      q.head = item->next;
      // Without this reset the next post would append to an item that has already been freed.
      if (q.head == nullptr) {
         q.tail = nullptr;
      }
   }
   return item;
}

// Finishes the operation that the drain left open while the machine was opened again, with the
// open job's error. On success the opened machine's handle goes into extraHandle[1].
void
RuxClientFollowUpDone(RuxHandle job, int eventType, RuxHandle, void *clientData)
{
   if (eventType != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   uint64_t cookie = (uint64_t)(uintptr_t)clientData;
   RuxOp *op = RuxOp_FindByCookie((uint32_t)cookie, (uint32_t)(cookie >> 32));
   if (op == nullptr) {
      return;
   }
   RuxError err = RuxJob_GetError(job);
   if (err == RUX_OK) {
      RuxHandle result = 0;
      if (RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &result, 0) == RUX_OK) {
         Rux_ReleaseHandle(op->extraHandle[1]);
         op->extraHandle[1] = result;
      }
   }
   RuxOp_Finish(err, op);
}

// The lock is held only inside RuxCompletionPop, so workers can post while operations are finished
// here. The loop runs until the queue is empty, because several posts may share one signal.
void
RuxClientDrainCompletions(void *)
{
   RuxCompletionQueue &q = RuxCompletions();
   RuxSignal_IsSet(&q.event);
   for (RuxCompletionItem *item = RuxCompletionPop(q); item != nullptr;
        item = RuxCompletionPop(q)) {
      // Done before the lookup, so the thread is stopped even when the operation is already gone.
      if (item->thread != nullptr) {
         RuxThread_Stop(item->thread);
      }
      RuxOp *op = RuxOp_FindByCookie((uint32_t)item->cookie, (uint32_t)(item->cookie >> 32));
      if (op == nullptr) {
         free(item);
         continue;
      }
      Log_Message("RuxClient: operation %llu of handle 0x%x ended (%llu)\n",
                  (unsigned long long)item->cookie, item->handle,
                  (unsigned long long)item->error);
      if (item->error != RUX_OK) {
         RuxOp_Finish(item->error, op);
      } else {
         Rux_ReleaseHandle(op->job);
         op->job = 0;
         RuxVMInfo *info = RuxVM_GetInfo(op->vm);
         // Without machine data the request's own path is used and the host is 0. With no path at
         // all followUp stays 0 and the operation ends with an error.
         const char *path = info != nullptr ? info->configPath : op->requestPath;
         RuxHandle host = info != nullptr && info->host != nullptr ? info->host->handle : 0;
         RuxHandle followUp =
            path != nullptr ? RuxVM_Open(host, path, RuxClientFollowUpDone,
                                         (void *)(uintptr_t)op->cookie)
                            : 0;
         if (followUp == 0) {
            RuxOp_Finish(RUX_E_OUT_OF_MEMORY, op);
         } else {
            Rux_ReleaseHandle(op->extraHandle[0]);
            op->extraHandle[0] = followUp;
         }
      }
      free(item);
   }
}

}  // namespace

// Can be called again without a second registration. If adding the callback fails, the event is
// kept and the next attempt reuses it.
RuxError
RuxClient_StartCompletionPoll(void)
{
   RuxCompletionQueue &q = RuxCompletions();
   std::lock_guard<std::recursive_mutex> guard(q.lock);
   if (q.registered) {
      return RUX_OK;
   }
   if (!q.eventReady) {
      if (!RuxSignal_Init(&q.event)) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      q.eventReady = true;
   }
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), RUX_COMPLETION_POLL_FLAGS,
                        RuxClientDrainCompletions, nullptr, POLL_DEVICE,
                        (intptr_t)q.event.event, nullptr) != 0) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   q.registered = true;
   return RUX_OK;
}

void
RuxClient_PostCompletion(RuxHandle handle, uint64_t cookie, RuxError error, RuxThread *thread)
{
   RuxCompletionQueue &q = RuxCompletions();
   RuxCompletionItem *item = (RuxCompletionItem *)calloc(1, sizeof *item);
   if (item == nullptr) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   *item = {handle, cookie, error, thread, nullptr};
   std::lock_guard<std::recursive_mutex> guard(q.lock);
   if (q.tail != nullptr) {
      q.tail->next = item;
   } else {
      q.head = item;
   }
   q.tail = item;
   // The event exists only once the poll has been started and until it is stopped; outside that
   // time the item is just queued.
   if (q.eventReady) {
      RuxSignal_Set(&q.event);
   }
}

// The callback is removed before the event is destroyed, so the poll does not wait on a dead
// event. Clearing eventReady keeps later posts off it and lets a later start create a new one.
void
RuxClient_StopCompletionPoll(void)
{
   RuxCompletionQueue &q = RuxCompletions();
   std::lock_guard<std::recursive_mutex> guard(q.lock);
   if (q.registered) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), RUX_COMPLETION_POLL_FLAGS,
                          RuxClientDrainCompletions, nullptr, POLL_DEVICE);
      q.registered = false;
   }
   for (RuxCompletionItem *item = RuxCompletionPop(q); item != nullptr;
        item = RuxCompletionPop(q)) {
      free(item);
   }
   if (q.eventReady) {
      RuxSignal_Destroy(&q.event);
      q.eventReady = false;
   }
}
