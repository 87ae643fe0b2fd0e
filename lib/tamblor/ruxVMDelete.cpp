/*
 * ruxVMDelete.cpp --
 *
 *    Deleting a machine: the job and its operation, the start step that
 *    hands the machine back to the host services, and the file step.
 */
#include "tamblor/ruxVMDelete.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMFiles.h"
#include "tamblor/ruxXmlDoc.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

/* Bits of the power word that keep a machine from being deleted. */
const uint32_t RUX_VMDELETE_BUSY_POWER = 0x9d;
/* Level of the configuration entries read for the deletion. */
const int RUX_VMDELETE_LOAD_LEVEL = 0x12;
/* The version a configuration without "config.version" counts as. */
const int32_t RUX_VMDELETE_DEFAULT_VERSION = 8;
/* The operation's own bit of its options: the start step deleted the files of the file list. */
const uint32_t RUX_VMDELETE_LISTED_FILES_GONE = 0x80000000u;

/*
 * Loads (and unlocks) the machine's configuration: 0, 1 when it cannot
 * be read, 17004 / 17005 for an encrypted one without or with a wrong key.
 */
RuxError
RuxVMDeleteLoadConfig(RuxVMInfo *info, Dictionary *dict, bool *loaded)
{
   *loaded = false;
   if (info->configPath == nullptr || !Dictionary_Load(dict, info->configPath,
                                                       RUX_VMDELETE_LOAD_LEVEL)) {
      Msg_Reset(false);
      return RUX_E_FAIL;
   }
   if (Dictionary_IsEncrypted(dict)) {
      if (info->keyCache == nullptr) {
         return RUX_E_CRYPTO_NEED_PASSWORD;
      }
      if (!Dictionary_Unlock(dict, nullptr, info->keyCache, RUX_VMDELETE_LOAD_LEVEL)) {
         Msg_Reset(false);
         return RUX_E_CRYPTO_BAD_PASSWORD;
      }
   }
   *loaded = true;
   return RUX_OK;
}

/* Whether the handle's tree is there to delete through. */
bool
RuxVMDeleteHasTree(RuxHandleRecord *record)
{
   if (record->vmdbReadCtx == nullptr || record->vmdbPath == nullptr) {
      return false;
   }
   char buffer[8];
   return Vmdb_Get(record->vmdbReadCtx, record->vmdbPath, buffer, sizeof buffer) >= 0;
}

void
RuxVMDeleteNameFile(RuxOp *op, const RuxVMInfo *info)
{
   RuxJob_SetResultString(op->job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                          info->configPath != nullptr ? info->configPath : "");
}

}  // namespace

RuxHandle
RuxVM_Delete(RuxHandle vm, uint32_t options, RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = (RuxVMInfo *)data;
   RuxError err = RUX_OK;
   if (record == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   } else {
      RuxHandle_Lock(record);
      if ((record->flags & RUX_HANDLEFLAG_CLOSED) != 0) {
         err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      } else if ((info->live->powerState & RUX_VMDELETE_BUSY_POWER) != 0) {
         err = RUX_LOG_ERROR(RUX_E_VM_IS_RUNNING);
      } else {
         RuxOp *op = RuxOp_Alloc(RUX_OPCODE_DELETE_VM, RuxVMDeleteStart, RuxOp_CompleteJob,
                                 info->host != nullptr ? info->host->record : nullptr, record,
                                 job);
         if (op == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            op->argWord = options;
            RuxOp_Submit(op);
         }
      }
      RuxHandle_Unlock(record);
   }
   if (err != RUX_OK) {
      RuxJob_FinishOperation(job, 0, err);
   }
   return job;
}

void
RuxVMDeleteStart(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   RuxHandleRecord *record = op->vm;
   RuxHandle_Lock(record);
   if ((record->flags & RUX_HANDLEFLAG_CLOSED) != 0) {
      RuxHandle_Unlock(record);
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   record->flags |= RUX_HANDLEFLAG_BEING_DELETED;
   RuxError err = RUX_OK;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_FAIL);
   } else {
      bool loaded = false;
      err = RuxVMDeleteLoadConfig(info, dict, &loaded);
      if (err == RUX_E_FAIL) {
         err = RUX_OK;   /* the file step names the configuration */
      }
      if (err == RUX_OK && loaded &&
          Dictionary_GetLongF(dict, RUX_VMDELETE_DEFAULT_VERSION, "config.version") <
             RUX_VMDELETE_DEFAULT_VERSION &&
          RuxVMDeleteHasTree(record)) {
         int status = RuxVMFiles_DeleteVM(record->vmdbReadCtx, record->vmdbPath, true);
         if (status < 0) {
            err = RUX_LOG_ERROR(RuxError_FromVmdb(status));
         } else {
            op->argWord |= RUX_VMDELETE_LISTED_FILES_GONE;
         }
      }
   }
   Dictionary_Destroy(dict);
   if (err == RUX_OK) {
      VIRIContext *viri = RuxClient_GetHostServices();
      int answer = -1;
      if (viri != nullptr && record->vmdbPath != nullptr &&
          (record->flags & RUX_HANDLEFLAG_CALLER_VMDB_PATH) == 0) {
         answer = VIRI_RefreshVM(viri, record->vmdbPath);
      }
      RuxHandle_Unlock(record);
      if (answer == 0) {
         /* The host services let the machine go; its tree's removal runs the file step. */
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("RuxVM: %s is deleted once its tree is gone\n", info->configPath);
         }
      } else {
         /* Not managed (answer 1) or no host services: the files go now. */
         RuxVMDeleteFiles(op);
      }
      return;
   }
   RuxHandle_Unlock(record);
   RuxOp_Finish(err, op);
}

void
RuxVMDeleteFiles(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   RuxHandleRecord *record = op->vm;
   RuxHandle_Lock(record);
   RuxError err = RUX_OK;
   int32_t version = RUX_VMDELETE_DEFAULT_VERSION;
   bool loaded = false;
   /* The file list the start step deleted held the configuration too: nothing to read. */
   bool listedGone = (op->argWord & RUX_VMDELETE_LISTED_FILES_GONE) != 0 &&
                     info->configPath != nullptr && access(info->configPath, F_OK) != 0;
   Dictionary *dict = listedGone ? nullptr : Dictionary_Create();
   if (listedGone) {
      Log_Message("RuxVM: the files of %s went with its file list\n", info->configPath);
   } else if (dict == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_FAIL);
   } else {
      err = RuxVMDeleteLoadConfig(info, dict, &loaded);
      if (err != RUX_OK) {
         RUX_LOG_ERROR_MSG(err, "the configuration %s cannot be read",
                           info->configPath != nullptr ? info->configPath : "");
         RuxVMDeleteNameFile(op, info);
      } else {
         char *text = Dictionary_GetStringFmt(dict, nullptr, "config.version");
         if (text != nullptr) {
            version = (int32_t)strtol(text, nullptr, 10);
            free(text);
         }
      }
   }
   Dictionary_Destroy(dict);
   if (err == RUX_OK && record->xmlDoc != nullptr) {
      /* A document that stays is the result unless a later step fails. */
      const char *docPath = RuxXmlDoc_GetPath(record->xmlDoc);
      if (docPath != nullptr && remove(docPath) != 0 && errno != ENOENT) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "%s cannot be deleted", docPath);
      }
      RuxXmlDoc_Release(record->xmlDoc);
      record->xmlDoc = nullptr;
   }
   bool configRead = loaded;
   if (configRead && version < RUX_VMDELETE_DEFAULT_VERSION && RuxVMDeleteHasTree(record)) {
      if (RuxVMFiles_DeleteVM(record->vmdbReadCtx, record->vmdbPath, true) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
      }
   } else if (configRead && version >= RUX_VMDELETE_DEFAULT_VERSION) {
      bool keepDisks = (op->argWord & RUX_VMDELETE_DISK_FILES) == 0;
      char *parent = nullptr;
      SnapshotError serr =
         Snapshot_DeleteVM(info->configPath, keepDisks, nullptr, info->keyCache, &parent);
      free(parent);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         err = RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
         if (err == RUX_E_SNAPSHOT_LOCKED) {
            err = RUX_E_FILE_ALREADY_LOCKED;
         }
         RUX_LOG_ERROR(err);
         RuxVMDeleteNameFile(op, info);
      }
   }
   if (err == RUX_OK) {
      free(info->configPath);
      info->configPath = nullptr;
      record->flags |= RUX_HANDLEFLAG_CLOSED;
   }
   RuxHandle_Unlock(record);
   RuxOp_Finish(err, op);
}
