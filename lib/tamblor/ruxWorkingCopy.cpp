/*
 * ruxWorkingCopy.cpp --
 *
 *    Working copies of handles: creation and linking, the commit machine
 *    and its sub-job, and discarding (the states are drawn in
 *    ruxWorkingCopy.h).
 *
 *    References: a copy holds one on its base (RuxHandleRecord::base); a
 *    base holds one on its exclusive copy (RuxHandleRecord::workingCopy);
 *    the copy holds one on its commit job and its commit sub-job. Ending a
 *    commit or a discard drops the two links; RuxHandle_Close drops what
 *    is left of them.
 */
#include "tamblor/ruxWorkingCopy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxXmlDoc.h"
#include "vmdb/vmdb.h"

namespace {

bool
RuxWCVerbose(void)
{
   return RuxClient_GetVerbosity() > 0;
}

/* The provider's further slots of a VM record, or NULL. */
const RuxProviderOps *
RuxWCProvider(RuxHandleRecord *record)
{
   if (record->type != RUX_HANDLETYPE_VM || record->ops == nullptr) {
      return nullptr;
   }
   return record->ops->provider;
}

bool
RuxWCTypeHasCopies(RuxHandleRecord *record)
{
   const RuxHandleType *t = RuxType_Get(record->type);
   return t != nullptr && (t->flags & RUX_TYPEFLAG_WORKING_COPIES) != 0;
}

/* Sets the link from copy to base (a reference on the base) and, exclusive, back. */
void
RuxWCSetLinks(RuxHandleRecord *base, RuxHandleRecord *copy, bool shared)
{
   copy->isWorkingCopy = 1;
   copy->editState = RUX_EDITSTATE_OPEN;
   copy->sharedEdit = shared ? 1 : 0;
   if (base == nullptr) {
      return;
   }
   Rux_AddRefHandle(base->handle);
   copy->base = base;
   if (!shared) {
      Rux_AddRefHandle(copy->handle);
      base->workingCopy = copy;
   }
}

/* Drops the base's exclusive link to copy (and its reference on the copy); base locked. */
void
RuxWCDropBaseLink(RuxHandleRecord *base, RuxHandleRecord *copy)
{
   if (base->workingCopy == copy) {
      base->workingCopy = nullptr;
      Rux_ReleaseHandle(copy->handle);
   }
}

/* Drops the copy's link to its base (and its reference on the base). */
void
RuxWCDropCopyLink(RuxHandleRecord *copy)
{
   RuxHandleRecord *base = copy->base;
   copy->base = nullptr;
   if (base != nullptr) {
      Rux_ReleaseHandle(base->handle);
   }
}

/* Discards, releases and clears the record's metadata container; its discard error. */
RuxError
RuxWCDropMetadata(RuxHandleRecord *record)
{
   RuxHandle container = record->metadataContainer;
   if (container == 0) {
      return RUX_OK;
   }
   RuxError err = RuxHandle_DiscardWorkingCopy(container);
   Rux_ReleaseHandle(container);
   record->metadataContainer = 0;
   return err;
}

/* Step 9 of the machine: ends the commit with err; the copy is locked, the base maybe. */
void
RuxWCEndCommit(RuxHandleRecord *copy, RuxError err, bool *baseLocked)
{
   if (RuxWCVerbose()) {
      Log_Message("RUX: commit of working copy 0x%x ends with %d\n", (unsigned)copy->handle.load(),
                  (int)err);
   }
   copy->editState = RUX_EDITSTATE_NONE;
   RuxHandle_PostEvent(copy, RUX_EVENTTYPE_PROPERTY_CHANGED, 0);
   RuxHandleRecord *base = copy->base;
   RuxHandle baseHandle = 0;
   if (base != nullptr) {
      if (!*baseLocked) {
         RuxHandle_Lock(base);
         *baseLocked = true;
      }
      baseHandle = base->handle;
      base->editState = RUX_EDITSTATE_NONE;
      RuxHandle_PostEvent(base, RUX_EVENTTYPE_PROPERTY_CHANGED, 0);
      RuxWCDropBaseLink(base, copy);
   }
   RuxWCDropMetadata(copy);
   RuxHandle job = copy->commitJob;
   copy->commitJob = 0;
   if (job != 0) {
      RuxJob_OnFinishAsynchOpWithHandle(job, baseHandle, err, RUX_PROPERTY_JOB_RESULT_HANDLE,
                                        err == RUX_OK ? baseHandle : 0);
      Rux_ReleaseHandle(job);
   }
   /* The base stays valid while its lock is held: its release then only queues it. */
   RuxWCDropCopyLink(copy);
}

/* Event 2 of a commit sub-job: the asynchronous step finished; resume with its error. */
void
RuxWCSubJobDone(RuxHandle job, int, RuxHandle, void *clientData)
{
   RuxHandle handle = (RuxHandle)(uintptr_t)clientData;
   RuxHandleRecord *copy = RuxHandle_Lookup(handle, 0, nullptr);
   if (copy == nullptr) {
      return;
   }
   RuxHandle_Lock(copy);
   RuxError err = RuxJob_GetError(job);
   if (copy->commitSubJob == job) {
      copy->commitSubJob = 0;
      Rux_ReleaseHandle(job);
   }
   RuxHandle_CommitStep(copy, err == RUX_E_UNFINISHED_JOB ? RUX_OK : err);
   RuxHandle_Unlock(copy);
}

/* Links copy to base (below). */
RuxError RuxWCLink(RuxHandle baseHandle, RuxHandle copyHandle, bool shared, bool lockCopy);

}  // namespace

RuxError
RuxHandle_CreateWorkingCopy(RuxHandle baseHandle, bool shared, void *arg,
                            RuxHandleRecord *lockSource, RuxHandle *out)
{
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = 0;
   RuxHandleRecord *base = RuxHandle_Lookup(baseHandle, 0, nullptr);
   if (base == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(base);
   RuxError err = RUX_OK;
   RuxXmlDoc *newDoc = nullptr;
   RuxHandleRecord *copy = nullptr;
   if (base->isWorkingCopy) {
      err = RUX_LOG_ERROR(RUX_E_CANNOT_USE_WORKING_COPY);
   } else if (!shared && (base->workingCopy != nullptr || base->editState != 0)) {
      err = RUX_LOG_ERROR(RUX_E_WORKING_COPY_EXISTS);
   } else if (!RuxWCTypeHasCopies(base)) {
      err = RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
   }
   RuxXmlDoc *doc = nullptr;
   if (err == RUX_OK && base->xmlDoc != nullptr) {
      if (shared) {
         doc = base->xmlDoc;
      } else {
         err = RuxXmlDoc_CheckFile(base->xmlDoc, RUX_XMLDOC_ACCESS_READ);
         if (err == RUX_OK) {
            err = RuxXmlDoc_Create(nullptr, RuxXmlDoc_GetKind(base->xmlDoc), &newDoc);
         }
         if (err == RUX_OK) {
            err = RuxXmlDoc_CopyFrom(newDoc, base->xmlDoc);
         }
         doc = newDoc;
      }
   }
   if (err == RUX_OK) {
      if (lockSource == nullptr && !shared && base->parent != nullptr) {
         lockSource = base->parent->workingCopy;
      }
      copy = RuxHandle_Alloc(base->type, doc, lockSource, nullptr);
      if (copy == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
      }
   }
   if (err == RUX_OK) {
      copy->sharedEdit = shared ? 1 : 0;
      copy->ownListMask = base->ownListMask;
      copy->propertyDescs = base->propertyDescs;
      err = RuxPropertyList_Duplicate(&base->properties, &copy->properties, true);
   }
   if (err == RUX_OK && base->vmdbReadCtx != nullptr) {
      if (base->parent == nullptr) {
         /* A base that only reads (a VM handle) gives its copy a writer of its own. */
         VmdbCtx *writer = base->vmdbWriteCtx != nullptr ? base->vmdbWriteCtx : base->vmdbReadCtx;
         if (Vmdb_CloneCtx(base->vmdbReadCtx, VMDB_CLONE_USER | VMDB_CLONE_PATH,
                           &copy->vmdbReadCtx) < 0 ||
             Vmdb_CloneCtx(writer, VMDB_CLONE_USER | VMDB_CLONE_PATH, &copy->vmdbWriteCtx) < 0 ||
             Vmdb_BeginTransaction(copy->vmdbWriteCtx) < 0) {
            err = RUX_LOG_ERROR(RUX_E_VMDB);
         }
      } else if (copy->parent != nullptr) {
         /* A copy under its parent's copy writes into the parent copy's transaction. */
         copy->vmdbReadCtx = copy->parent->vmdbReadCtx;
         copy->vmdbWriteCtx = copy->parent->vmdbWriteCtx;
      }
      if (err == RUX_OK && base->vmdbPath != nullptr) {
         copy->vmdbPath = strdup(base->vmdbPath);
         if (copy->vmdbPath == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         }
      }
   }
   if (err == RUX_OK) {
      RuxWCSetLinks(base, copy, shared);
      copy->ops = base->ops;
      const RuxProviderOps *provider = RuxWCProvider(copy);
      if (provider == nullptr || provider->copiesNeedNoPreparation == nullptr) {
         if (copy->ops != nullptr && copy->ops->prepareWorkingCopy != nullptr) {
            err = copy->ops->prepareWorkingCopy(base, copy, arg);
         }
         if (err == RUX_OK && copy->metadataContainer != 0 && base->metadataContainer != 0) {
            /* The copy's container was made just now, under the copy. */
            err = RuxWCLink(base->metadataContainer, copy->metadataContainer, shared, false);
         }
      }
   }
   if (err == RUX_OK) {
      *out = copy->handle;
      if (RuxWCVerbose()) {
         Log_Message("RUX: working copy 0x%x of 0x%x (%s)\n", (unsigned)copy->handle.load(),
                     (unsigned)base->handle.load(), shared ? "shared" : "exclusive");
      }
   } else if (copy != nullptr) {
      if (copy->base != nullptr) {
         RuxWCDropBaseLink(base, copy);
         RuxWCDropCopyLink(copy);
      }
      RuxHandle_Close(copy->handle);
      Rux_ReleaseHandle(copy->handle);
   }
   RuxHandle_Unlock(base);
   if (newDoc != nullptr) {
      RuxXmlDoc_Release(newDoc);
   }
   return err;
}

namespace {

/*
 * Links copy to base. A copy still being made (lockCopy false) is reached
 * by no other thread yet and is not locked: its base's lock may be held
 * by the caller, and taking the copy's after it would turn the order
 * round.
 */
RuxError
RuxWCLink(RuxHandle baseHandle, RuxHandle copyHandle, bool shared, bool lockCopy)
{
   RuxHandleRecord *base = nullptr;
   if (baseHandle != 0) {
      base = RuxHandle_Lookup(baseHandle, 0, nullptr);
      if (base == nullptr) {
         return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      }
   }
   RuxHandleRecord *copy = RuxHandle_Lookup(copyHandle, 0, nullptr);
   if (copy == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   /* A copy's lock before its base's, as the commit and the discard take them. */
   if (lockCopy) {
      RuxHandle_Lock(copy);
   }
   if (base != nullptr) {
      RuxHandle_Lock(base);
   }
   RuxError err = RUX_OK;
   if (!shared && base != nullptr && base->workingCopy != nullptr) {
      err = RUX_LOG_ERROR(RUX_E_WORKING_COPY_EXISTS);
   } else {
      RuxWCSetLinks(base, copy, shared);
   }
   if (base != nullptr) {
      RuxHandle_Unlock(base);
   }
   if (lockCopy) {
      RuxHandle_Unlock(copy);
   }
   return err;
}

}  // namespace

RuxError
RuxHandle_LinkWorkingCopy(RuxHandle baseHandle, RuxHandle copyHandle, bool shared)
{
   return RuxWCLink(baseHandle, copyHandle, shared, true);
}

RuxHandle
RuxHandle_CommitWorkingCopy(RuxHandle copyHandle, RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   RuxHandleRecord *copy = RuxHandle_Lookup(copyHandle, 0, nullptr);
   if (copy == nullptr) {
      RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
      return job;
   }
   RuxHandle_Lock(copy);
   RuxError err = RUX_OK;
   if (copy->sharedEdit == 1) {
      Log_Warning("RUX: a shared working copy (0x%x) cannot be committed\n",
                  (unsigned)copy->handle.load());
      err = RUX_E_FAIL;
   } else if (!copy->isWorkingCopy || copy->base == nullptr ||
              copy->editState != RUX_EDITSTATE_OPEN) {
      err = RUX_LOG_ERROR(RUX_E_REQUIRES_WORKING_COPY);
   } else {
      RuxXmlDoc *baseDoc = copy->base->xmlDoc;
      err = RuxXmlDoc_CheckFile(baseDoc, RUX_XMLDOC_ACCESS_WRITE);
      if (err != RUX_OK) {
         RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                RuxXmlDoc_GetPath(baseDoc));
         RUX_LOG_ERROR_MSG(err, "cannot write \"%s\"", RuxXmlDoc_GetPath(baseDoc));
      } else if (!RuxWCTypeHasCopies(copy)) {
         err = RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
      }
   }
   if (err == RUX_OK) {
      Rux_ReleaseHandle(copy->commitJob);
      Rux_AddRefHandle(job);
      copy->commitJob = job;
      copy->editState = RUX_EDITSTATE_COMMIT_REQUESTED;
      copy->editDirty = 1;
      RuxHandle_CommitStep(copy, RUX_OK);
   }
   RuxHandle_Unlock(copy);
   if (err != RUX_OK) {
      RuxJob_FinishOperation(job, 0, err);
   }
   return job;
}

void
RuxHandle_CommitStep(RuxHandleRecord *copy, RuxError error)
{
   if (copy == nullptr || copy->type == RUX_HANDLETYPE_NONE) {
      return;
   }
   RuxHandle_Lock(copy);
   bool baseLocked = false;
   RuxHandleRecord *base = copy->base;
   const RuxTypeOps *ops = copy->ops;
   const RuxProviderOps *provider = RuxWCProvider(copy);
   RuxError err = error;
   bool stop = false;
   /* The steps that touch the base take its lock once; without a base they stop. */
   auto lockBase = [&]() {
      if (base != nullptr && !baseLocked) {
         RuxHandle_Lock(base);
         baseLocked = true;
      }
      return base != nullptr;
   };
   while (err == RUX_OK && !stop) {
      bool wait = false;
      switch (copy->editState) {
      case RUX_EDITSTATE_COMMIT_REQUESTED:
         copy->editState = RUX_EDITSTATE_TYPE_STEP_DONE;
         if (copy->editDirty && ops != nullptr && ops->beginCommit != nullptr) {
            err = ops->beginCommit(copy, 1, &wait);
            stop = wait;
         }
         break;
      case RUX_EDITSTATE_TYPE_STEP_DONE:
         copy->editState = RUX_EDITSTATE_PROVIDER_STEP;
         if (copy->editDirty && provider != nullptr && provider->commitStepB != nullptr) {
            provider->commitStepB(copy);
            stop = true;
         }
         break;
      case RUX_EDITSTATE_PROVIDER_STEP:
         copy->editState = RUX_EDITSTATE_COPYING_BACK;
         if (copy->editDirty && provider != nullptr && provider->commitStepA != nullptr) {
            provider->commitStepA(copy);
            stop = true;
         }
         break;
      case RUX_EDITSTATE_COPYING_BACK:
         if (!lockBase()) {
            stop = true;
            break;
         }
         if (copy->xmlDoc != nullptr && base->xmlDoc != nullptr && copy->xmlDoc != base->xmlDoc) {
            err = RuxXmlDoc_CopyFrom(base->xmlDoc, copy->xmlDoc);
         }
         if (err == RUX_OK) {
            copy->editState = RUX_EDITSTATE_SAVING_BASE;
            if (base->ops != nullptr && base->ops->baseCommitted != nullptr) {
               err = base->ops->baseCommitted(base, &wait);
               stop = wait;
            }
         }
         break;
      case RUX_EDITSTATE_SAVING_BASE:
         if (!lockBase()) {
            stop = true;
            break;
         }
         if (base->xmlDoc != nullptr) {
            err = RuxXmlDoc_Save(base->xmlDoc);
         }
         if (err == RUX_OK) {
            copy->editState = RUX_EDITSTATE_FINISHING;
            if (ops != nullptr && ops->finishCommit != nullptr) {
               err = ops->finishCommit(copy);
               stop = true;
            }
         }
         break;
      case RUX_EDITSTATE_FINISHING:
         if (ops != nullptr && ops->workingCopyFinished != nullptr) {
            ops->workingCopyFinished(copy);
         }
         RuxWCEndCommit(copy, RUX_OK, &baseLocked);
         stop = true;
         break;
      default:
         stop = true;
         break;
      }
   }
   if (err != RUX_OK) {
      RuxWCEndCommit(copy, err, &baseLocked);
   }
   if (baseLocked) {
      RuxHandle_Unlock(base);
   }
   RuxHandle_Unlock(copy);
}

RuxError
RuxHandle_PrepareCommitSubJob(RuxHandleRecord *copy)
{
   RuxHandle_Lock(copy);
   RuxError err = RUX_OK;
   if (copy->commitSubJob == 0) {
      RuxHandle job = 0;
      err = RuxJob_CreateHandle(&job);
      if (err == RUX_OK) {
         Rux_SubscribeToEvents(job, RUX_EVENTTYPE_JOB_COMPLETED, RuxWCSubJobDone,
                               (void *)(uintptr_t)copy->handle.load());
         copy->commitSubJob = job;
      }
   }
   RuxHandle_Unlock(copy);
   return err;
}

RuxError
RuxHandle_DiscardWorkingCopy(RuxHandle copyHandle)
{
   if (RuxWCVerbose()) {
      Log_Message("RUX: discarding working copy 0x%x\n", (unsigned)copyHandle);
   }
   RuxHandleRecord *copy = RuxHandle_Lookup(copyHandle, 0, nullptr);
   if (copy == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(copy);
   RuxError answer = RUX_OK;
   if (!copy->isWorkingCopy) {
      RuxHandle_Unlock(copy);
      return RUX_LOG_ERROR(RUX_E_REQUIRES_WORKING_COPY);
   }
   if (copy->vmdbWriteCtx != nullptr && copy->parent == nullptr &&
       copy->editState == RUX_EDITSTATE_OPEN && Vmdb_EndTransaction(copy->vmdbWriteCtx, false) < 0) {
      answer = RUX_LOG_ERROR(RUX_E_VMDB);
   }
   const RuxProviderOps *provider = RuxWCProvider(copy);
   RuxError err = RUX_OK;
   if (provider != nullptr && provider->discardWorkingCopy != nullptr) {
      err = provider->discardWorkingCopy(copy);
   }
   if (err == RUX_OK) {
      err = RuxWCDropMetadata(copy);
   }
   if (err != RUX_OK) {
      RuxHandle_Unlock(copy);
      return err;
   }
   RuxHandleRecord *base = copy->base;
   if (base != nullptr) {
      RuxHandle_Lock(base);
      if (copy->sharedEdit != 1) {
         RuxWCDropBaseLink(base, copy);
      }
      copy->base = nullptr;
      RuxHandle_Unlock(base);
   }
   if (copy->ops != nullptr && copy->ops->workingCopyFinished != nullptr) {
      copy->ops->workingCopyFinished(copy);
   }
   /* The copy's reference on the base goes last: the base may be destroyed with it. */
   if (base != nullptr) {
      Rux_ReleaseHandle(base->handle);
   }
   RuxHandle_Close(copy->handle);
   RuxHandle_Unlock(copy);
   return answer;
}
