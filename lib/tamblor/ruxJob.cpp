/*
 * ruxJob.cpp --
 *
 *    Job handles (tamblor/ruxJob.h): creation, result sets, counting
 *    finished operations, completion (events 3 and 2, then the signal),
 *    the type's getter slots, waiting, progress and batches.
 */
#include "tamblor/ruxJob.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropertyList.h"

namespace {

/* The jobs' trace level (set by the client's start-up). */
int ruxJobTraceLevel = 0;

RuxHandleRecord *
RuxJobLookup(RuxHandle job, RuxJobInfo **info)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, &data);
   *info = (RuxJobInfo *)data;
   return record;
}

/*
 * Runs fn(record, info) under the job's lock; false (logged with 3 when
 * asked) for an invalid job.
 */
template <typename Fn>
bool
RuxJobLocked(RuxHandle job, bool logInvalid, Fn fn)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      if (logInvalid) {
         RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      }
      return false;
   }
   RuxHandle_Lock(record);
   fn(record, info);
   RuxHandle_Unlock(record);
   return true;
}

void
RuxJobClearResults(RuxJobInfo *info)
{
   for (RuxJobResult *r = info->firstResult; r != nullptr;) {
      RuxJobResult *next = r->next;
      RuxPropertyList_ClearEntries(&r->properties);
      free(r);
      r = next;
   }
   info->firstResult = info->lastResult = info->currentResult = nullptr;
   RuxPropertyList_ClearEntries(&info->pendingProperties);
}

/* Complete: not held, every expected operation finished, no event left to deliver. */
bool
RuxJobIsCompleteLocked(RuxHandleRecord *record, RuxJobInfo *info)
{
   return !info->held && info->finished >= info->expected && record->pendingEvents.load() == 0;
}

/* Posts the completion; the job's lock is held. */
void
RuxJobComplete(RuxHandleRecord *record, RuxJobInfo *info)
{
   if (RuxHandle_CountSubscribers(record, RUX_EVENTTYPE_JOB_PROGRESS) > 0) {
      info->progressCurrent = info->progressTotal;
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_JOB_PROGRESS, 0);
   }
   RuxHandle_PostEvent(record, RUX_EVENTTYPE_JOB_COMPLETED, 0);
   if (info->signalCreated) {
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("RuxJob: job %u complete\n", record->handle.load());
      }
      RuxSignal_Set(&info->signal);
   }
}

void
RuxJobDestroy(void *typeData)
{
   RuxJobInfo *info = (RuxJobInfo *)typeData;
   RuxJobClearResults(info);
   RuxSignal_Destroy(&info->signal);
   free(info);
}

void
RuxJobEventsDrained(RuxHandleRecord *record)
{
   RuxJobInfo *info = (RuxJobInfo *)record->typeData;
   if (info != nullptr && info->signalCreated) {
      RuxSignal_Set(&info->signal);
   }
}

/*
 * The getter slots read the current result set. Missing out pointer or
 * data: 3; no result set: 8000.
 */
template <typename T, typename Read>
RuxError
RuxJobGet(RuxHandleRecord *record, int32_t id, T *out, T cleared, Read read)
{
   RuxJobInfo *info = record != nullptr ? (RuxJobInfo *)record->typeData : nullptr;
   if (out == nullptr || info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = cleared;
   RuxHandle_Lock(record);
   RuxError error = info->currentResult == nullptr ? RUX_E_BAD_VM_INDEX
                                                   : read(&info->currentResult->properties, id, out);
   RuxHandle_Unlock(record);
   return error;
}

RuxError
RuxJobGetString(RuxHandleRecord *record, int32_t id, char **out)
{
   return RuxJobGet<char *>(record, id, out, nullptr, [](RuxPropList *l, int32_t i, char **o) {
      return RuxPropList_GetString(l, i, 0, o);
   });
}

RuxError
RuxJobGetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   return RuxJobGet<int32_t>(record, id, out, 0, [](RuxPropList *l, int32_t i, int32_t *o) {
      return RuxPropList_GetInt(l, i, 0, o);
   });
}

RuxError
RuxJobGetBool(RuxHandleRecord *record, int32_t id, bool *out)
{
   return RuxJobGet<bool>(record, id, out, false, [](RuxPropList *l, int32_t i, bool *o) {
      return RuxPropList_GetBool(l, i, 0, o);
   });
}

RuxError
RuxJobGetHandle(RuxHandleRecord *record, int32_t id, RuxHandle *out)
{
   return RuxJobGet<RuxHandle>(record, id, out, 0, [](RuxPropList *l, int32_t i, RuxHandle *o) {
      return RuxPropertyList_GetHandle(l, i, 0, o);
   });
}

RuxError
RuxJobGetInt64(RuxHandleRecord *record, int32_t id, int64_t *out)
{
   return RuxJobGet<int64_t>(record, id, out, 0, [](RuxPropList *l, int32_t i, int64_t *o) {
      return RuxPropList_GetInt64(l, i, 0, o);
   });
}

RuxError
RuxJobGetBlob(RuxHandleRecord *record, int32_t id, int32_t *size, uint8_t **out)
{
   if (size == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *size = 0;
   return RuxJobGet<uint8_t *>(record, id, out, nullptr,
                               [size](RuxPropList *l, int32_t i, uint8_t **o) {
                                  return RuxPropList_GetBlob(l, i, 0, size, o);
                               });
}

/* Reads the (id, out pointer) pairs after firstId through the job's getter slots. */
RuxError
RuxJobReadProperties(RuxHandleRecord *record, int32_t firstId, va_list args)
{
   for (int32_t id = firstId; id != 0; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(record, id);
      if (desc == nullptr) {
         return RUX_LOG_ERROR(RUX_E_UNRECOGNIZED_PROPERTY);
      }
      RuxError error;
      switch (desc->type) {
      case RUX_PROPERTYTYPE_INTEGER:
         error = RuxJobGetInt(record, id, va_arg(args, int32_t *));
         break;
      case RUX_PROPERTYTYPE_STRING:
         error = RuxJobGetString(record, id, va_arg(args, char **));
         break;
      case RUX_PROPERTYTYPE_BOOL:
         error = RuxJobGetBool(record, id, va_arg(args, bool *));
         break;
      case RUX_PROPERTYTYPE_HANDLE:
         error = RuxJobGetHandle(record, id, va_arg(args, RuxHandle *));
         break;
      case RUX_PROPERTYTYPE_INT64:
         error = RuxJobGetInt64(record, id, va_arg(args, int64_t *));
         break;
      case RUX_PROPERTYTYPE_BLOB: {
         int32_t *size = va_arg(args, int32_t *);
         error = RuxJobGetBlob(record, id, size, va_arg(args, uint8_t **));
         break;
      }
      default:
         return RUX_LOG_ERROR(RUX_E_TYPE_MISMATCH);
      }
      if (error != RUX_OK) {
         return error;
      }
   }
   return RUX_OK;
}

}  // namespace

void
RuxJob_InitType(void)
{
   RuxHandleType *type = RuxType_GetForSetUp(RUX_HANDLETYPE_JOB);
   type->ops.getString = RuxJobGetString;
   type->ops.getInt = RuxJobGetInt;
   type->ops.getBool = RuxJobGetBool;
   type->ops.getHandle = RuxJobGetHandle;
   type->ops.getInt64 = RuxJobGetInt64;
   type->ops.getBlob = RuxJobGetBlob;
   type->ops.destroy = RuxJobDestroy;
   type->ops.eventsDrained = RuxJobEventsDrained;
}

void
RuxJob_SetTraceLevel(int level)
{
   ruxJobTraceLevel = level;
}

RuxError
RuxJob_CreateHandle(RuxHandle *out)
{
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = 0;
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_JOB, nullptr, nullptr, nullptr);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   RuxJobInfo *info = (RuxJobInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      Rux_ReleaseHandle(record->handle);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   info->record = record;
   info->expected = 1;
   record->typeData = info;
   *out = record->handle;
   return RUX_OK;
}

RuxHandle
RuxJob_CreateJobWithCallback(RuxEventProc callback, void *clientData)
{
   RuxHandle job = 0;
   if (RuxJob_CreateHandle(&job) != RUX_OK) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return 0;
   }
   if (callback != nullptr) {
      if (Rux_SubscribeToEvents(job, RUX_EVENTTYPE_JOB_COMPLETED, callback, clientData) !=
             RUX_OK ||
          Rux_SubscribeToEvents(job, RUX_EVENTTYPE_JOB_PROGRESS, callback, clientData) !=
             RUX_OK) {
         Rux_ReleaseHandle(job);
         return 0;
      }
   }
   return job;
}

void
RuxJob_AddResult(RuxHandle job, RuxHandle result, RuxError error)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      RuxJobResult *set = (RuxJobResult *)calloc(1, sizeof *set);
      if (set != nullptr) {
         RuxPropertyList_SetHandle(&set->properties, RUX_PROPERTY_JOB_RESULT_VM_IN_GROUP,
                                   result);
         RuxPropList_SetInt64(&set->properties, RUX_PROPERTY_JOB_RESULT_ERROR_CODE,
                              (int64_t)error);
         RuxPropertyList_MoveEntries(&info->pendingProperties, 0, &set->properties);
         if (info->lastResult != nullptr) {
            info->lastResult->next = set;
         } else {
            info->firstResult = info->currentResult = set;
         }
         info->lastResult = set;
      }
   });
}

void
RuxJob_SetResultHandle(RuxHandle job, int32_t id, RuxHandle handle)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      if (info->lastResult != nullptr) {
         RuxPropertyList_SetHandle(&info->lastResult->properties, id, handle);
      }
   });
}

void
RuxJob_SetResultString(RuxHandle job, int32_t id, const char *text)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      RuxPropEntry *entry = nullptr;
      if (RuxPropList_AddEntry(&info->pendingProperties, id, RUX_PROPERTYTYPE_STRING, &entry) ==
             RUX_OK &&
          text != nullptr) {
         entry->value.strValue = strdup(text);
      }
   });
}

void
RuxJob_OperationDone(RuxHandle job)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RuxJob: operation done on job %u\n", job);
   }
   RuxJobLocked(job, true, [&](RuxHandleRecord *record, RuxJobInfo *info) {
      info->finished++;
      if (!info->held && info->finished >= info->expected) {
         RuxJobComplete(record, info);
      }
   });
}

void
RuxJob_FinishOperation(RuxHandle job, RuxHandle result, RuxError error)
{
   RuxJob_AddResult(job, result, error);
   RuxJob_OperationDone(job);
}

void
RuxJob_OnFinishAsynchOpWithHandle(RuxHandle job, RuxHandle result, RuxError error, int32_t id,
                                  RuxHandle handle)
{
   RuxJob_AddResult(job, result, error);
   RuxJob_SetResultHandle(job, id, handle);
   RuxJob_OperationDone(job);
}

RuxError
RuxJob_GetError(RuxHandle job)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   RuxError error = RUX_E_UNFINISHED_JOB;
   if (info->currentResult != nullptr) {
      int64_t value = 0;
      error = RuxPropList_GetInt64(&info->currentResult->properties,
                                   RUX_PROPERTY_JOB_RESULT_ERROR_CODE, 0, &value);
      if (error == RUX_OK) {
         error = (RuxError)value;
      }
   }
   RuxHandle_Unlock(record);
   return error;
}

bool
RuxJob_IsComplete(RuxHandle job)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      return false;
   }
   RuxHandle_Lock(record);
   bool complete = RuxJobIsCompleteLocked(record, info);
   RuxHandle_Unlock(record);
   return complete;
}

RuxError
RuxJob_WaitVargs(RuxHandle job, int32_t firstId, va_list args)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   if ((RuxOp_GetHostOptions() & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0 &&
       RuxOp_IsWorkerThread()) {
      RuxHandle_Unlock(record);
      return RUX_LOG_ERROR(RUX_E_CANNOT_WAIT_IN_CALLBACK);
   }
   if (!info->signalCreated) {
      if (!RuxSignal_Init(&info->signal)) {
         RuxHandle_Unlock(record);
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      info->signalCreated = 1;
   }
   while (!RuxJobIsCompleteLocked(record, info)) {
      RuxSignal_IsSet(&info->signal);   /* a stale signal */
      RuxHandle_Unlock(record);
      /* Events this thread put off under a lock it still holds would never come. */
      RuxHandle_RunPutOff();
      RuxSignal_Wait(&info->signal);
      RuxHandle_Lock(record);
   }
   RuxError error = RuxJob_GetError(job);
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RuxJob: wait on %u: %s\n", job, Rux_GetErrorKind(error));
   }
   if (error == RUX_OK && firstId != 0) {
      error = RuxJobReadProperties(record, firstId, args);
   }
   RuxHandle_Unlock(record);
   return error;
}

RuxError
RuxJob_Wait(RuxHandle job, int32_t firstId, ...)
{
   va_list args;
   va_start(args, firstId);
   RuxError error = RuxJob_WaitVargs(job, firstId, args);
   va_end(args);
   if (ruxJobTraceLevel > 0) {
      if (RuxHandle_IsClosed(job)) {
         Log_Message("RuxJob: job %u is no longer valid\n", job);
      } else {
         Log_Message("RuxJob: job %u finished: %s, first property %d\n", job,
                     Rux_GetErrorKind(error), firstId);
      }
   }
   return error;
}

void
RuxJob_SetProgressTotal(RuxHandle job, int64_t total)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      return;
   }
   RuxHandle_Lock(record);
   info->progressTotal = total;
   RuxHandle_Unlock(record);
}

void
RuxJob_SetProgress(RuxHandle job, int64_t current)
{
   RuxJobLocked(job, false, [&](RuxHandleRecord *record, RuxJobInfo *info) {
      if (current >= 0) {
         info->progressCurrent = current;
      }
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_JOB_PROGRESS, 0);
   });
}

void
RuxJob_SetPercent(RuxHandle job, uint32_t flags, int64_t percent)
{
   RuxJobLocked(job, false, [&](RuxHandleRecord *record, RuxJobInfo *info) {
      info->progressFlags |= flags;
      info->progressTotal = 100;
      if (percent >= 0) {
         info->progressCurrent = percent;
      }
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_JOB_PROGRESS, 0);
   });
}

bool
RuxJob_GetProgress(RuxHandle job, uint32_t *flags, int64_t *total, int64_t *current)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      return false;
   }
   RuxHandle_Lock(record);
   *flags = info->progressFlags;
   *total = info->progressTotal;
   *current = info->progressCurrent;
   RuxHandle_Unlock(record);
   return true;
}

void
RuxJob_BeginBatch(RuxHandle job)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return;
   }
   RuxHandle_Lock(record);
   RuxJobClearResults(info);
   if (info->signalCreated) {
      RuxSignal_IsSet(&info->signal);
   }
   info->held = 1;
   info->expected = 0;
   info->finished = 0;
   RuxHandle_Unlock(record);
}

void
RuxJob_AddExpected(RuxHandle job)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      info->expected++;
   });
}

void
RuxJob_EndBatch(RuxHandle job)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *record, RuxJobInfo *info) {
      info->held = 0;
      if (info->expected == 0 && info->firstResult == nullptr) {
         /* Counts one finished operation; completes the job as expected is 0. */
         RuxJob_FinishOperation(job, 0, RUX_OK);
      } else if (info->finished >= info->expected) {
         RuxJobComplete(record, info);
      }
   });
}

RuxError
Rux_CreateTemporaryObject(int32_t type, RuxHandle *out)
{
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (type == RUX_HANDLETYPE_JOB) {
      return RuxJob_CreateHandle(out);
   }
   if (type == RUX_HANDLETYPE_PROPERTY_LIST) {
      return RuxPropertyList_Create(out);
   }
   return RUX_LOG_ERROR(RUX_E_FAIL);
}
