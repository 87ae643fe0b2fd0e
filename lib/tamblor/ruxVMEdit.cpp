/*
 * ruxVMEdit.cpp --
 *
 *    The VM type's working-copy slots (tamblor/ruxVMEdit.h).
 */
#include "tamblor/ruxVMEdit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxTeam.h"
#include "tamblor/ruxUsb.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxWorkingCopy.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbPoll.h"

namespace {

// Carries one configuration edit from the opening of a working copy to its end. Preparing the copy
// fills a "setCfgState" command inside an open write transaction, so nothing shows in the database
// until the commit ends that transaction. From then on the commit advances through
// RuxHandle_CommitStep, called first by the status callback and later, if a USB list request was
// sent, by its reply handler. The copy's typeText ties the steps together: it holds the path of
// the command's input while the command exists and is null once the command has been ended.
const RuxVMWatch ruxVMEditStatusWatch = {"", 3, RuxVMOnCfgStateStatus};

/* The command element of a write path: the parent of its parent. */
bool
RuxVMEditCommandElement(const char *writePath, char *out)
{
   // Two steps up: "/vm/#_t/cmd/##3/op/setCfgState/" gives "/vm/#_t/cmd/##3/op/", then
   // "/vm/#_t/cmd/##3/". The buffer out must hold VMDB_PATH_SIZE bytes, and it is meaningful only
   // when the result is true.
   char parent[VMDB_PATH_SIZE];
   return Vmdb_GetParent(writePath, parent) >= 0 && Vmdb_GetParent(parent, out) >= 0;
}

/* Gives the copy a write context of its own when its base had none (a transaction open). */
RuxError
RuxVMEditWriteContext(RuxHandleRecord *copy)
{
   // A copy without a read context has nothing to clone. That counts as success, and the caller
   // then skips the command.
   if (copy->vmdbWriteCtx != nullptr || copy->vmdbReadCtx == nullptr) {
      return RUX_OK;
   }
   if (Vmdb_CloneCtx(copy->vmdbReadCtx, VMDB_CLONE_USER | VMDB_CLONE_PATH, &copy->vmdbWriteCtx) <
          0 ||
       Vmdb_BeginTransaction(copy->vmdbWriteCtx) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return RUX_OK;
}

/* Steps 4.1-4.4 of the preparation: the read view, the generation check, the command. */
RuxError
RuxVMEditCreateCommand(RuxHandleRecord *base, RuxVMInfo *b, RuxHandleRecord *copy)
{
   VmdbCtx *read = copy->vmdbReadCtx;
   VmdbCtx *write = copy->vmdbWriteCtx;
   const char *vmPath = copy->vmdbPath;
   char cfg[VMDB_PATH_SIZE + 32];
   snprintf(cfg, sizeof cfg, "%s%s", vmPath, RUX_VMEDIT_CFGSTATE);
   // Callbacks are given the copy's handle value, not its record pointer. The read transaction
   // begun here stays open when this function returns; RuxVMBeginCommit ends it.
   if (Vmdb_SetCtxParam(write, VMDB_CTXPARAM_CALLBACK_FN,
                        (uintptr_t)RuxVMDispatchVmdbCallback) < 0 ||
       Vmdb_SetCtxParam(write, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)copy->handle.load()) < 0 ||
       (RuxClient_GetPoll() != nullptr && Vmdb_PollRegister(write, RuxClient_GetPoll()) < 0) ||
       Vmdb_BeginTransaction(read) < 0 || Vmdb_SetCurrentPath(read, vmPath) < 0 ||
       Vmdb_ReadSubtree(read, cfg) < 0 || Vmdb_SetCurrentPath(write, vmPath) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   int32_t generation = 0, generation2 = 0;
   if (Vmdb_GetInt(read, RUX_DEV_PATH_GENERATION, &generation) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   // The second generation is optional. A missing one becomes -1, so it equals the base's value
   // only if that is -1 too.
   VmdbError r = Vmdb_GetInt(read, RUX_DEV_PATH_GENERATION2, &generation2);
   if (r == VMDB_E_NOT_FOUND || r == VMDB_S_FALSE) {
      generation2 = -1;
   } else if (r < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   // Either number differing makes the base's device list stale. With 7 held and 7 read the base
   // keeps its device handles; with 8 read they are closed and built anew. This has to happen
   // before RuxVMPrepareWorkingCopy walks the base's devices to copy them.
   if (generation != b->configGeneration || generation2 != b->configGeneration2) {
      Log_Message("RUX: the configuration of %s changed (generation %d -> %d, second %d -> %d): "
                  "its devices are read again\n",
                  b->configPath != nullptr ? b->configPath : vmPath, b->configGeneration,
                  generation, b->configGeneration2, generation2);
      RuxError err = RuxDevList_Refresh(base);
      if (err != RUX_OK) {
         return RUX_LOG_ERROR(err);
      }
   }
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   char writePath[VMDB_PATH_SIZE + 32], status[VMDB_PATH_SIZE + 32];
   // The new index is relative, so it is turned into an absolute path. Making that element the
   // current path lets "op" be written relative to it.
   if (Vmdb_NewArrayIndex(write, RUX_VMEDIT_COMMAND_ARRAY, index) < 0 ||
       Vmdb_GetAbsPath(write, index, element) < 0 || Vmdb_SetCurrentPath(write, element) < 0 ||
       Vmdb_Set(write, RUX_VMEDIT_COMMAND_OP, RUX_VMEDIT_COMMAND) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   snprintf(writePath, sizeof writePath, "%s%s", element, RUX_VMEDIT_INPUT);
   snprintf(status, sizeof status, "%s%s", element, RUX_VMEDIT_STATUS);
   // Duplicated before the old text is freed, so that running out of memory leaves typeText valid.
   char *copyPath = strdup(writePath);
   if (copyPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   free(copy->typeText);
   copy->typeText = copyPath;
   /*
    * The host services save the command's input as the whole configuration
    * state: the edit starts from the state it read, and its changes go over it.
    */
   char state[VMDB_PATH_SIZE + 32], input[VMDB_PATH_SIZE * 2];
   snprintf(state, sizeof state, "%s%s", vmPath, RUX_VM_CFGSTATE_PATH);
   snprintf(input, sizeof input, "%s%s", writePath, RUX_VMEDIT_STATE_INPUT);
   // The tree is copied from the read view to "<element>op/setCfgState/in/val". The current path
   // then moves to the command's input, which is what the relative generation path below needs.
   // The generation is set last, over the one that came with the copied tree.
   if (Vmdb_CopyTree(read, write, state, input) < 0 || Vmdb_SetCurrentPath(write, writePath) < 0 ||
       Vmdb_AddPathCallback(write, status, ruxVMEditStatusWatch.flags,
                            (void *)&ruxVMEditStatusWatch) < 0 ||
       Vmdb_SetInt(write, RUX_VMEDIT_GENERATION, generation) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return RUX_OK;
}

void
RuxVMEditReleaseArray(RuxHandleArray *array)
{
   // The array is reset to empty afterwards, so releasing it again does nothing.
   for (int32_t i = 0; i < array->count; i++) {
      Rux_ReleaseHandle(array->items[i]);
   }
   free(array->items);
   *array = RuxHandleArray{};
}

} // namespace

void
RuxVMEdit_InitOps(RuxTypeOps *ops)
{
   ops->baseCommitted = RuxVMBaseCommitted;
   ops->prepareWorkingCopy = RuxVMPrepareWorkingCopy;
   ops->workingCopyFinished = RuxVMWorkingCopyFinished;
   ops->beginCommit = RuxVMBeginCommit;
}

// Builds the copy's own VM state from the base's. On failure nothing is undone here: the partly
// filled state stays attached to the copy, along with the devices added so far.
RuxError
RuxVMPrepareWorkingCopy(RuxHandleRecord *base, RuxHandleRecord *copy, void *)
{
   RuxVMInfo *b = RuxVM_GetInfo(base);
   if (b == nullptr || copy == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Zeroed memory leaves the device and USB arrays empty and the pointers null until they are
   // filled.
   RuxVMInfo *w = (RuxVMInfo *)calloc(1, sizeof *w);
   if (w == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   w->record = copy;
   copy->typeData = w;
   w->openOptions = b->openOptions;
   w->host = b->host;
   // The handle is kept beside the pointer because the copy holds its own reference on the host,
   // which RuxVMWorkingCopyFinished gives back through hostHandle.
   w->hostHandle = w->host != nullptr ? w->host->handle : 0;
   if (w->host != nullptr) {
      Rux_AddRefHandle(w->host->handle);
   }
   w->keyCache = b->keyCache;
   w->live = b->live;
   w->requestKey = b->requestKey;
   w->configGeneration = b->configGeneration;
   w->configGeneration2 = b->configGeneration2;
   RuxError err = RuxPropertyList_Duplicate(&b->guestInfo, &w->guestInfo, false);
   if (err == RUX_OK && copy->xmlDoc != nullptr) {
      err = RuxVMBindConfigElement(copy, w);
   }
   if (err == RUX_OK && b->configPath != nullptr) {
      w->configPath = strdup(b->configPath);
      if (w->configPath == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
   }
   if (err == RUX_OK && copy->vmdbPath != nullptr) {
      err = RuxVMEditWriteContext(copy);
   }
   // Without both contexts and a path the edit has no command.
   if (err == RUX_OK && copy->vmdbReadCtx != nullptr && copy->vmdbWriteCtx != nullptr &&
       copy->vmdbPath != nullptr) {
      err = RuxVMEditCreateCommand(base, b, copy);
   }
   /* Each device of the base gets a working copy under the VM's copy. */
   for (int32_t i = 0; err == RUX_OK && i < b->devices.count; i++) {
      RuxHandle device = 0;
      // Read from the base only now, since creating the command may have rebuilt its list. The
      // device copies take the same shared or exclusive mode as the VM's copy.
      err = RuxHandle_CreateWorkingCopy(b->devices.items[i], copy->sharedEdit != 0, nullptr, copy,
                                        &device);
      if (err != RUX_OK) {
         RUX_LOG_ERROR_MSG(err, "no working copy of device %u", b->devices.items[i]);
      } else if (!RuxHandleArray_Append(&w->devices, device)) {
         // The handle did not get into the list, so nothing else would release it.
         Rux_ReleaseHandle(device);
         err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
   }
   return err;
}

// Setting wait to true tells the caller that the commit goes on only when the command's status
// arrives. With commit zero the read transaction still ends and the USB devices are still saved,
// but the command is not published.
RuxError
RuxVMBeginCommit(RuxHandleRecord *copy, int commit, bool *wait)
{
   *wait = false;
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   if (w == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (copy->vmdbReadCtx != nullptr && !Vmdb_NotInTransaction(copy->vmdbReadCtx) &&
       Vmdb_EndTransaction(copy->vmdbReadCtx, false) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   // Comes before the publishing, so a failed save returns while the command is still unseen.
   if (w->host != nullptr && w->host->connected && w->configPath != nullptr) {
      Log_Message("RUX: writing the persistent USB devices of %s\n", w->configPath);
      RuxError err = RuxUsb_SavePersistent(w);
      if (err != RUX_OK) {
         return err;
      }
   }
   if (commit == 0) {
      return RUX_OK;
   }
   if (copy->vmdbWriteCtx != nullptr) {
      Log_Message("RUX: committing the configuration edit of %s\n",
                  w->configPath != nullptr ? w->configPath : "");
      // Ending the transaction with true makes the command visible. A copy without a write context
      // skips this and leaves wait false.
      if (Vmdb_EndTransaction(copy->vmdbWriteCtx, true) < 0) {
         return RUX_LOG_ERROR(RUX_E_VMDB);
      }
      *wait = true;
   }
   return RUX_OK;
}

void
RuxVMOnCfgStateStatus(RuxVMInfo *info, VmdbChange *changes)
{
   RuxHandleRecord *record = info != nullptr ? info->record : nullptr;
   VmdbCtx *ctx = record != nullptr ? record->vmdbWriteCtx : nullptr;
   if (ctx == nullptr) {
      return;
   }
   // The lock is held through the removal of the command and the commit step.
   RuxHandle_Lock(record);
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      char status[256] = "";
      // The status node becomes the current path, so the empty name reads its own value. Changes
      // that are not sets, or cannot be read, are passed over.
      if (c->op != VMDB_OP_SET || c->path == nullptr || Vmdb_SetCurrentPath(ctx, c->path) < 0 ||
          Vmdb_Get(ctx, "", status, sizeof status) < 0) {
         continue;
      }
      // Leaves the loop at the first final status: the command is gone by then, and a second one
      // in the list would step the commit twice.
      if (strcasecmp(status, "done") == 0) {
         RuxVMEndCfgStateCommand(record);
         RuxHandle_CommitStep(record, RUX_OK);
         break;
      }
      if (strcasecmp(status, "error") == 0) {
         // The text is fetched before the command is ended, because that removes the element and
         // frees typeText. If it cannot be read, the log line ends with an empty text.
         char element[VMDB_PATH_SIZE] = "";
         char text[512] = "";
         std::string errorPath;
         if (record->typeText != nullptr && RuxVMEditCommandElement(record->typeText, element)) {
            errorPath = std::string(element) + RUX_VMEDIT_ERROR_TEXT;
            if (Vmdb_Get(ctx, errorPath.c_str(), text, sizeof text) < 0) {
               text[0] = '\0';
            }
         }
         Log_Message("RUX: the configuration edit of %s failed: %s\n",
                     info->configPath != nullptr ? info->configPath : "", text);
         RuxVMEndCfgStateCommand(record);
         // The caller's job sees only RUX_E_VMDB; the host's text goes to the log alone.
         RuxHandle_CommitStep(record, RUX_LOG_ERROR(RUX_E_VMDB));
         break;
      }
   }
   RuxHandle_Unlock(record);
}

void
RuxVMEndCfgStateCommand(RuxHandleRecord *record)
{
   VmdbCtx *ctx = record != nullptr ? record->vmdbWriteCtx : nullptr;
   // A null typeText means the command has already ended, so calling this again is harmless.
   if (ctx == nullptr || record->typeText == nullptr) {
      return;
   }
   char element[VMDB_PATH_SIZE];
   if (Vmdb_SetCurrentPath(ctx, record->typeText) >= 0 &&
       RuxVMEditCommandElement(record->typeText, element)) {
      std::string status = std::string(element) + RUX_VMEDIT_STATUS;
      (void)Vmdb_RemovePathCallback(ctx, status.c_str(), (void *)&ruxVMEditStatusWatch);
      // A failed removal is only logged. The path is dropped either way, so it is not tried again.
      if (Vmdb_LocalArrayUnset(ctx, element, true) < 0) {
         Log_Message("RUX: the command %s was not removed\n", element);
      }
   }
   free(record->typeText);
   record->typeText = nullptr;
}

RuxError
RuxVMBaseCommitted(RuxHandleRecord *base, bool *wait)
{
   if (wait != nullptr) {
      *wait = false;
   }
   RuxVMInfo *b = RuxVM_GetInfo(base);
   if (b == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandleRecord *copy = base->workingCopy;
   // While the copy is in some other edit state the base is left untouched: success is returned,
   // wait stays false and no USB request is sent.
   if (copy != nullptr && copy->editState != RUX_EDITSTATE_NONE &&
       copy->editState != RUX_EDITSTATE_SAVING_BASE) {
      Log_Message("RUX: another edit of %s is under way\n",
                  b->configPath != nullptr ? b->configPath : "");
      return RUX_OK;
   }
   if (b->host != nullptr && b->host->connected) {
      // The configuration element is bound before the device list is rebuilt; a failure in either
      // ends the step.
      RuxError err = base->xmlDoc != nullptr ? RuxVMBindConfigElement(base, b) : RUX_OK;
      if (err == RUX_OK) {
         err = RuxDevList_Refresh(base);
      }
      if (err != RUX_OK) {
         return err;
      }
   }
   // A caller that passes no wait pointer gets no USB request at all. Otherwise wait takes the
   // result of the submit, and RuxVMOnUsbListReply continues the commit.
   if (wait != nullptr) {
      *wait = RuxUsb_SubmitListRequest(b, RuxVMOnUsbListReply, 0);
   }
   return RUX_OK;
}

void
RuxVMOnUsbListReply(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info = RuxVM_GetInfo(op != nullptr ? op->vm : nullptr);
   if (info == nullptr) {
      return;
   }
   /* A member refreshed after its team's save counts in the team's group first. */
   RuxTeamReleaseReopenGroup(info);
   RuxHandleRecord *record = info->record;
   // The request may have been made for the copy or for its base; the commit is stepped on the
   // copy in both cases.
   RuxHandleRecord *copy = record->isWorkingCopy ? record : record->workingCopy;
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   if (w == nullptr) {
      Log_Message("RUX: a USB list arrived for %s, which has no edit\n",
                  info->configPath != nullptr ? info->configPath : "");
      return;
   }
   RuxError err = RUX_OK;
   char *attached = nullptr, *host = nullptr;
   uint32_t length = 0;
   // A failed request leaves err at RUX_OK, so the commit still succeeds. A reply that arrives but
   // cannot be read or parsed fails it.
   const uint8_t *reply = error == RUX_OK ? RuxVMConn_ReplyOf(info, op, &length) : nullptr;
   if (reply != nullptr) {
      err = RuxUsb_ReadListReply(reply, length, &attached, &host);
      if (err == RUX_OK) {
         err = RuxUsb_ParseLists(w, attached, host);
      }
      if (err == RUX_OK && copy->base != nullptr) {
         // The base gets the same lists, so both records agree after the commit.
         err = RuxUsb_ParseLists(RuxVM_GetInfo(copy->base), attached, host);
      }
   } else if (error != RUX_OK) {
      /* The edit is in place already; only the USB lists stay as they were. */
      Log_Message("RUX: the USB lists of %s were not read (%d)\n",
                  info->configPath != nullptr ? info->configPath : "", (int)RuxError_Code(error));
   }
   free(attached);
   free(host);
   RuxHandle_CommitStep(copy, err);
}

void
RuxVMWorkingCopyFinished(RuxHandleRecord *copy)
{
   RuxVMInfo *w = RuxVM_GetInfo(copy);
   if (w == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return;
   }
   if (w->host != nullptr) {
      // Pointer and handle are cleared together so that the reference is given back once.
      Rux_ReleaseHandle(w->hostHandle);
      w->host = nullptr;
      w->hostHandle = 0;
   }
   for (int32_t i = 0; i < w->devices.count; i++) {
      RuxHandle device = w->devices.items[i];
      // A device copy that is already closed needs no discard, but the reference held by the list
      // is still released.
      if (!RuxHandle_IsClosed(device)) {
         RuxError err = RuxHandle_DiscardWorkingCopy(device);
         if (err != RUX_OK) {
            RUX_LOG_ERROR_MSG(err, "device copy %u not discarded", device);
            return;
         }
      }
      Rux_ReleaseHandle(device);
      w->devices.items[i] = 0;
   }
   w->devices.count = 0;
   RuxVMEditReleaseArray(&w->usbConnect);
   RuxVMEditReleaseArray(&w->usbDisconnect);
   // Still open only if the edit was not published; ending it with false drops the pending writes.
   if (copy->vmdbWriteCtx != nullptr && !Vmdb_NotInTransaction(copy->vmdbWriteCtx)) {
      (void)Vmdb_EndTransaction(copy->vmdbWriteCtx, false);
   }
}
