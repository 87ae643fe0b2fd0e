/*
 * ruxVMWatch.cpp --
 *
 *    The VMDB side of an attached VM handle: its read context at the
 *    machine's root, the path callbacks below that root, the guard every
 *    callback passes through and the callbacks of the root and of the
 *    configuration state (tamblor/ruxVMOpen.h).
 *
 *    Callbacks arrive on the thread that runs the client's poll loop; the
 *    guard takes the handle's lock, so they never run beside API calls on
 *    the same handle.
 */
#include "tamblor/ruxVMOpen.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxUsb.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMMsg.h"
#include "tamblor/ruxVMPower.h"
#include "tamblor/ruxSnapshotJobs.h"
#include "tamblor/ruxVMDelete.h"
#include "tamblor/ruxWorkingCopy.h"
#include "tamblor/ruxXmlDoc.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

/* Callbacks of the Parts that follow the machine's state; they keep nothing yet. */
void RuxVMUsbOnDevChanged(RuxVMInfo *info, VmdbChange *) { RuxUsb_OnUsbDevChanged(info); }

/* In registration order; the first kRuxVMUnwatchCount are removed at destruction. */
const RuxVMWatch ruxVMWatches[] = {
   {"", 2, RuxVMOnRootChanged},
   {RUX_VM_EXECSTATE_PATH, 3, RuxVMPower_OnVmdbState},
   {RUX_VM_EXECSTATE_PATH2, 2, RuxVMPower_OnVmdbState},
   {RUX_VM_RECORD_REPLAY_PATH, 3, RuxVM_OnFTStateChange},
   {RUX_FT_WATCH_PATH, 3, RuxVM_OnFTStateChange},
   {RUX_VM_MSG_PATH1, 3, RuxVMMsg_OnQuestionChanged},
   {RUX_VM_MSG_PATH2, 3, RuxVMMsg_OnListChanged},
   {RUX_VM_MSG_PATH3, 3, RuxVMMsg_OnProgress},
   {RUX_VM_MSG_PATH4, 3, RuxVMMsg_OnQuestionChanged},
   {RUX_VM_MSG_PATH5, 3, RuxVMMsg_OnListChanged},
   {RUX_VM_USBDEV_PATH, 5, RuxVMUsbOnDevChanged},
   {RUX_VM_READY_PATH, 1, RuxVMOnReadyChanged},
};
// The table has twelve rows, so indexes 0 to 10 are removed and the last one, the ready path, is
// not. A new row that must be removed at destruction has to go above the ready row, and this
// number has to grow with it.
const size_t kRuxVMUnwatchCount = 11;
// Kept out of the table because it is registered only for machines that are not on a temporary
// VMDB mount. The removal loop does not cover it either.
const RuxVMWatch ruxVMConfigWatch = {RUX_VM_CFGSTATE_PATH, 1, RuxVMOnConfigChanged};

/* The path the registration names: the root itself or a path below it. */
const char *
RuxVMWatchPath(const RuxHandleRecord *record, const RuxVMWatch &watch)
{
   // An empty path stands for the root and gives its full path. Other rows stay relative, so the
   // context's current path must be the root before the result is used.
   return watch.path[0] == '\0' ? record->vmdbPath : watch.path;
}

}  // namespace

// Can be called again on the same record: the root path is replaced only when it differs, an
// existing read context is kept, and the callback settings and current path are applied afresh
// each time.
RuxError
RuxVMAttachVmdb(RuxHandleRecord *record, RuxHostInfo *host, const char *root)
{
   if (record == nullptr || root == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   RuxError err = RUX_OK;
   if (record->vmdbPath == nullptr || strcmp(record->vmdbPath, root) != 0) {
      char *copy = strdup(root);
      free(record->vmdbPath);
      record->vmdbPath = copy;
   }
   // The context is cloned from the host's only when the record has none yet. Without a host, or a
   // host context to clone, the attach fails with the VMDB error.
   if (record->vmdbReadCtx == nullptr) {
      VmdbCtx *ctx = nullptr;
      if (host == nullptr || host->vmdbCtx == nullptr ||
          Vmdb_CloneCtx(host->vmdbCtx, 7, &ctx) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
      } else {
         record->vmdbReadCtx = ctx;
         // Without a poll loop the registration is skipped and the attach can still succeed.
         if (RuxClient_GetPoll() != nullptr && Vmdb_PollRegister(ctx, RuxClient_GetPoll()) < 0) {
            err = RUX_LOG_ERROR(RUX_E_VMDB);
         }
      }
   }
   // The callback gets the handle's value and not a pointer to the record, so the dispatcher can
   // look it up each time and ignore a handle that no longer exists.
   if (err == RUX_OK &&
       (Vmdb_SetCtxParam(record->vmdbReadCtx, VMDB_CTXPARAM_CALLBACK_FN,
                         (uintptr_t)RuxVMDispatchVmdbCallback) < 0 ||
        Vmdb_SetCtxParam(record->vmdbReadCtx, VMDB_CTXPARAM_CALLBACK_CTX,
                         (uintptr_t)record->handle.load()) < 0 ||
        Vmdb_SetCurrentPath(record->vmdbReadCtx, root) < 0)) {
      err = RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxHandle_Unlock(record);
   return err;
}

// Sets the power word straight from the stored text and posts no event, unlike the callback for
// later changes. The names are compared without regard to case, and a text that matches none of
// them leaves the word as it was.
RuxError
RuxVMReadExecState(RuxVMInfo *info)
{
   RuxHandleRecord *record = info->record;
   char state[256];
   if (record->vmdbReadCtx == nullptr || record->vmdbPath == nullptr ||
       Vmdb_SetCurrentPath(record->vmdbReadCtx, record->vmdbPath) < 0 ||
       Vmdb_Get(record->vmdbReadCtx, RUX_VM_EXECSTATE_PATH, state, sizeof state) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxVMLive *live = info->live;
   if (strcasecmp(state, "poweredOn") == 0 || strcasecmp(state, "fastSuspended") == 0) {
      live->powerState = RUX_POWERSTATE_POWERED_ON;
   } else if (strcasecmp(state, "poweredOff") == 0) {
      // A live connection to the VM process outweighs the stored text: with "poweredOff" in VMDB
      // and a connection up, the word still becomes powered on.
      live->powerState = RuxVM_IsConnected(info) ? RUX_POWERSTATE_POWERED_ON
                                                 : RUX_POWERSTATE_POWERED_OFF;
   } else if (strcasecmp(state, "suspended") == 0) {
      live->powerState = RUX_POWERSTATE_SUSPENDED;
   }
   // The branches above assign the whole word and so drop the tools bit already. Clearing it
   // matters when the text was not recognised and the old word remains. The guest information is
   // reset in both cases, as it holds only for a running machine.
   if ((live->powerState & RUX_POWERSTATE_POWERED_ON) == 0) {
      live->powerState &= ~RUX_POWERSTATE_TOOLS_RUNNING;
      RuxVMResetGuestInfo(info);
   }
   return RUX_OK;
}

// Registers the table's callbacks, then the configuration watch, then reads the first state and
// device list, and last scans for questions. Each step runs only if those before it succeeded. The
// attach must come first, since both the read context and the root path are required.
RuxError
RuxVMWatchVmdb(RuxHandleRecord *record, RuxVMInfo *info, bool *pending)
{
   *pending = false;
   // A handle marked as not watched succeeds at once, with nothing registered or read and nothing
   // pending.
   if ((info->vmFlags & RUX_VMFLAG_NOT_WATCHED) != 0) {
      return RUX_OK;
   }
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr || record->vmdbPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxHandle_Lock(record);
   RuxError err = RUX_OK;
   for (const RuxVMWatch &watch : ruxVMWatches) {
      // Set again for every row, because the relative paths in the table are resolved against it.
      if (Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0 ||
          Vmdb_AddPathCallback(ctx, RuxVMWatchPath(record, watch), watch.flags,
                               (void *)&watch) < 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot watch %s", watch.path);
         break;
      }
      if (watch.callback == RuxVMOnRootChanged) {
         info->vmFlags |= RUX_VMFLAG_ROOT_WATCHED;
      }
   }
   // On a temporary mount the configuration is not watched, and neither the execution state nor
   // the device list is read here.
   if (err == RUX_OK && (info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT) == 0) {
      if (Vmdb_AddPathCallback(ctx, ruxVMConfigWatch.path, ruxVMConfigWatch.flags,
                               (void *)&ruxVMConfigWatch) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
      } else {
         RuxVMReadExecState(info);
         err = RuxDevList_Refresh(record);
      }
   }
   if (err == RUX_OK) {
      /* Questions posted before the watch began get their records and events now. */
      RuxVMMsg_Scan(info, true);
   }
   if (err == RUX_OK && (info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT) == 0 &&
       (info->openOptions & RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM) != 0) {
      /*
       * The file is recorded through a working copy whose commit locks the
       * copy before this record; this record's lock is held here (and
       * maybe the engine's around it), so the recording waits until this
       * thread has left its record locks.
       */
      Rux_AddRefHandle(record->handle);
      RuxHandle_RunUnlocked(RuxVMAddXmlFileUnlocked, (void *)(uintptr_t)record->handle.load());
      *pending = true;
   }
   RuxHandle_Unlock(record);
   return err;
}

void
RuxVMAddXmlFileUnlocked(void *arg)
{
   // Runs after the thread has left its record locks, and looks everything up again from the
   // handle, since the state may have changed in between.
   RuxHandle handle = (RuxHandle)(uintptr_t)arg;
   RuxHandleRecord *record = RuxHandle_Lookup(handle, RUX_HANDLETYPE_VM, nullptr);
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (info != nullptr) {
      RuxError err = RuxVMAddXmlFile(record, info);
      // On success the commit's callback carries the open further. On failure no commit is under
      // way, so the open job, if there is one, has to be completed here.
      if (err != RUX_OK) {
         RuxHandle_Lock(record);
         if (info->openJob != 0) {
            RuxVMCompleteOpen(info, err);
         }
         RuxHandle_Unlock(record);
      }
   }
   Rux_ReleaseHandle(handle);
}

// Records the file's name through a working copy: create the copy, write the entry, commit. RUX_OK
// means only that the commit was started; its result arrives in RuxVMOnXmlFileSaved. It must be
// called without the record's lock.
RuxError
RuxVMAddXmlFile(RuxHandleRecord *record, RuxVMInfo *info)
{
   const char *xmlPath = record->xmlDoc != nullptr ? RuxXmlDoc_GetPath(record->xmlDoc) : nullptr;
   if (xmlPath == nullptr) {
      xmlPath = "";
   }
   Log_Message("RUX: recording the extended configuration file \"%s\" of %s\n", xmlPath,
               info->configPath != nullptr ? info->configPath : "");
   RuxHandle copy = 0;
   RuxError err = RuxHandle_CreateWorkingCopy(record->handle, false, nullptr, nullptr, &copy);
   RuxHandleRecord *w = copy != 0 ? RuxHandle_Lookup(copy, RUX_HANDLETYPE_VM, nullptr) : nullptr;
   // The entry is written through the copy's own write context, at the path held in its typeText.
   // A missing piece and a failed write end in the same VMDB error.
   if (err == RUX_OK && (w == nullptr || w->vmdbWriteCtx == nullptr || w->typeText == nullptr ||
                         Vmdb_SetCurrentPath(w->vmdbWriteCtx, w->typeText) < 0 ||
                         Vmdb_Set(w->vmdbWriteCtx, RUX_VM_XMLFILE_ENTRY,
                                  RuxUtil_BaseName(xmlPath)) < 0)) {
      err = RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (err != RUX_OK) {
      // The copy may exist even though writing to it failed. It is then discarded first, and its
      // reference released after that.
      if (copy != 0) {
         RuxHandle_DiscardWorkingCopy(copy);
         Rux_ReleaseHandle(copy);
      }
      return err;
   }
   RuxHandle_Lock(record);
   // Cleared before the commit, so that a later pass through the watch setup does not queue the
   // recording a second time.
   info->openOptions &= ~RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM;
   RuxHandle_Unlock(record);
   /* The commit's job reference goes to RuxVMOnXmlFileSaved, which releases it. */
   RuxHandle job = RuxHandle_CommitWorkingCopy(copy, RuxVMOnXmlFileSaved,
                                               (void *)(uintptr_t)record->handle.load());
   // The local reference is given up as soon as the commit has been asked for, whether or not a
   // job came back.
   Rux_ReleaseHandle(copy);
   // A zero job means that no completion callback will follow, so the error has to go back to the
   // caller, which completes the open.
   return job != 0 ? RUX_OK : RUX_LOG_ERROR(RUX_E_FAIL);
}

void
RuxVMOnXmlFileSaved(RuxHandle job, int eventType, RuxHandle, void *clientData)
{
   // Other events of the job must leave the reference alone; it is released once, at the
   // completion.
   if (eventType != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   RuxHandleRecord *record =
      RuxHandle_Lookup((RuxHandle)(uintptr_t)clientData, RUX_HANDLETYPE_VM, nullptr);
   RuxVMInfo *info = RuxVM_GetInfo(record);
   // If the VM handle is gone by now there is no open left to finish, but the job is still
   // released below.
   if (info != nullptr) {
      RuxHandle_Lock(record);
      RuxError err = RuxJob_GetError(job);
      if (err != RUX_OK) {
         Log_Message("RUX: the extended configuration file of %s was not recorded (%d)\n",
                     info->configPath != nullptr ? info->configPath : "",
                     (int)RuxError_Code(err));
      }
      // Three ways on: saved for an existing machine starts the connection, and the open ends
      // later unless that start fails; saved for a machine still being created completes the open
      // with success; not saved completes it with the commit's error.
      if (err == RUX_OK && (info->openOptions & RUX_VMOPEN_VM_IS_BEING_CREATED) == 0) {
         err = RuxVMConn_StartConnect(info, true);
         if (err != RUX_OK && info->openJob != 0) {
            RuxVMCompleteOpen(info, err);
         }
      } else {
         RuxVMCompleteOpen(info, err);
      }
      RuxHandle_Unlock(record);
   }
   Rux_ReleaseHandle(job);
}

// Clears the root flag even when there is no context left to remove callbacks from, so the flag
// never outlasts this call.
void
RuxVM_UnwatchVmdb(RuxHandleRecord *record, RuxVMInfo *info)
{
   info->vmFlags &= ~RUX_VMFLAG_ROOT_WATCHED;
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr || record->vmdbPath == nullptr ||
       Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0) {
      return;
   }
   for (size_t i = 0; i < kRuxVMUnwatchCount; i++) {
      // Path and row address repeat what the registration passed, which is how VMDB finds the
      // callback to remove.
      Vmdb_RemovePathCallback(ctx, RuxVMWatchPath(record, ruxVMWatches[i]),
                              (void *)&ruxVMWatches[i]);
   }
}

// The single entry point for the watches of a handle: it turns the handle value back into a record
// and the value back into a table row, then calls that row's function under the record's lock.
void
RuxVMDispatchVmdbCallback(void *clientData, void *value, VmdbChange *changes)
{
   RuxHandle handle = (RuxHandle)(uintptr_t)clientData;
   const RuxVMWatch *watch = (const RuxVMWatch *)value;
   // The zombie flag lets the lookup return a record whose reference count is already 0. Without
   // it the removal of the root could not trigger the destruction of such a record.
   RuxHandleRecord *record =
      RuxHandle_Lookup(handle, (int32_t)(RUX_HANDLETYPE_VM | (int32_t)RUX_HANDLE_ZOMBIE_OK), nullptr);
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (record == nullptr || info == nullptr || info->record != record || watch == nullptr) {
      return;
   }
   if (record->refCount > 0) {
      RuxHandle_Lock(record);
      watch->callback(info, changes);
      RuxHandle_Unlock(record);
      return;
   }
   // With no references left, only the removal of the machine's root still matters; other watches
   // are ignored.
   if (watch->callback != RuxVMOnRootChanged) {
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_UNSET) {
         // Called once with the whole list, because the function searches it for the removal
         // itself.
         RuxVMOnRootChanged(info, changes);
         return;
      }
   }
}

// Acts on the first removal in the list and then returns, so several removals in one delivery
// count as one. Changes other than removals are skipped.
void
RuxVMOnRootChanged(RuxVMInfo *info, VmdbChange *changes)
{
   RuxHandleRecord *record = info->record;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_UNSET) {
         continue;
      }
      RuxOp *deleting = RuxOp_FindActive(record, RUX_OPCODE_DELETE_VM, nullptr);
      // During a delete the loss of the tree is the expected step, and the operation goes on to
      // the files from here. The flag records that the tree has already gone.
      if (deleting != nullptr) {
         info->vmFlags |= RUX_VMFLAG_TREE_GONE_DELETING;
         RuxVMDeleteFiles(deleting);
      } else if (record->refCount == 0 &&
                 (record->flags & RUX_HANDLEFLAG_NO_RELEASE_HOOK) == 0) {
         RuxHandle_QueueDestroyNoHook(record);
      }
      return;
   }
}

void
RuxVMOnConfigChanged(RuxVMInfo *info, VmdbChange *)
{
   // A failed refresh is only logged. The waits are still checked afterwards, and they are checked
   // after the refresh so that the list is already renewed when a job completes.
   RuxError err = RuxDevList_Refresh(info->record);
   if (err != RUX_OK) {
      Log_Message("RUX: device list of %s not refreshed\n",
                  info->configPath != nullptr ? info->configPath : "");
   }
   /* The configuration state is also what hot-plug waits wait for. */
   RuxVM_OnDeviceWaitChange(info);
}
