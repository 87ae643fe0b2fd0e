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

// Resolves a handle to its record and job data. Callers must test the returned record before they
// use *info, and must take the record's lock themselves.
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
   // Callers nest this: RuxJob_EndBatch finishes an operation from inside fn, which locks the same
   // record again on the same thread. The handle lock must therefore allow re-entry. The return
   // value tells only whether fn ran; its outcome has to leave through captured variables.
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

// Frees every result set and the properties still waiting for one, and leaves the list ready for
// reuse. The next pointer is read before its set is freed. On a live job the caller holds the
// lock, because getters follow currentResult.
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
   // Counting pending events keeps a waiter from returning before the callbacks have run. With
   // expected 1 and finished 1, the job still reads as incomplete while its completion event is
   // undelivered.
   return !info->held && info->finished >= info->expected && record->pendingEvents.load() == 0;
}

/* Posts the completion; the job's lock is held. */
void
RuxJobComplete(RuxHandleRecord *record, RuxJobInfo *info)
{
   // A progress event goes out first, with current raised to the total, so that progress
   // subscribers see the end value before the completion. Without subscribers the stored progress
   // stays as it was.
   if (RuxHandle_CountSubscribers(record, RUX_EVENTTYPE_JOB_PROGRESS) > 0) {
      info->progressCurrent = info->progressTotal;
      RuxHandle_PostEvent(record, RUX_EVENTTYPE_JOB_PROGRESS, 0);
   }
   RuxHandle_PostEvent(record, RUX_EVENTTYPE_JOB_COMPLETED, 0);
   // The signal exists only once somebody has waited. The events just posted may still be pending
   // at this point; the waiter then wakes, finds the job incomplete and sleeps again until
   // RuxJobEventsDrained sets the signal once more.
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

// Second wake-up for a waiter: completeness also needs an empty event queue, and that may come
// after the signal set by RuxJobComplete. The waiter checks the whole condition again, so an early
// signal does no harm.
void
RuxJobEventsDrained(RuxHandleRecord *record)
{
   RuxJobInfo *info = (RuxJobInfo *)record->typeData;
   if (info != nullptr && info->signalCreated) {
      RuxSignal_Set(&info->signal);
   }
}

// This reader and the four after it bring the property-list getters to the one three-argument
// shape that RuxJobGetIn takes as a function pointer, with 0 fixed for the argument in between.
RuxError
RuxJobReadString(RuxPropList *list, int32_t id, char **out)
{
   return RuxPropList_GetString(list, id, 0, out);
}

RuxError
RuxJobReadInt(RuxPropList *list, int32_t id, int32_t *out)
{
   return RuxPropList_GetInt(list, id, 0, out);
}

RuxError
RuxJobReadBool(RuxPropList *list, int32_t id, bool *out)
{
   return RuxPropList_GetBool(list, id, 0, out);
}

RuxError
RuxJobReadHandle(RuxPropList *list, int32_t id, RuxHandle *out)
{
   return RuxPropertyList_GetHandle(list, id, 0, out);
}

RuxError
RuxJobReadInt64(RuxPropList *list, int32_t id, int64_t *out)
{
   return RuxPropList_GetInt64(list, id, 0, out);
}

/*
 * One property of a result set (out cleared first); the job's lock is
 * held. Missing out pointer: 3; no result set: 8000.
 */
template <typename T>
RuxError
RuxJobGetIn(RuxJobResult *set, int32_t id, T *out, RuxError (*read)(RuxPropList *, int32_t, T *))
{
   // The pointer is checked before it is cleared, and cleared before the set is looked at, so a
   // caller that gets 8000 finds zero or null and not an old value.
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = T{};
   return set == nullptr ? RUX_E_BAD_VM_INDEX : read(&set->properties, id, out);
}

// Separate from RuxJobGetIn because a blob has two outs, size and data. Both must be given and
// both are cleared before the read.
RuxError
RuxJobGetBlobIn(RuxJobResult *set, int32_t id, int32_t *size, uint8_t **out)
{
   if (size == nullptr || out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *size = 0;
   *out = nullptr;
   return set == nullptr ? RUX_E_BAD_VM_INDEX
                         : RuxPropList_GetBlob(&set->properties, id, 0, size, out);
}

/* The getter slots read the current result set under the job's lock. */
template <typename Get>
RuxError
RuxJobGetCurrent(RuxHandleRecord *record, Get get)
{
   RuxJobInfo *info = record != nullptr ? (RuxJobInfo *)record->typeData : nullptr;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // The current set is picked and read under one hold of the lock, so RuxJob_BeginBatch cannot
   // free it in the middle of a read.
   RuxHandle_Lock(record);
   RuxError error = get(info->currentResult);
   RuxHandle_Unlock(record);
   return error;
}

// Makes one getter slot for each value type, with the signature the type's ops table expects. The
// null check on out happens inside RuxJobGetIn, after the record has been checked and locked.
#define RUX_JOB_GETTER(Name, T, read)                                                  \
   RuxError RuxJobGet##Name(RuxHandleRecord *record, int32_t id, T *out)               \
   {                                                                                   \
      return RuxJobGetCurrent(record,                                                  \
                              [&](RuxJobResult *set) { return RuxJobGetIn(set, id, out, read); }); \
   }
RUX_JOB_GETTER(String, char *, RuxJobReadString)
RUX_JOB_GETTER(Int, int32_t, RuxJobReadInt)
RUX_JOB_GETTER(Bool, bool, RuxJobReadBool)
RUX_JOB_GETTER(Handle, RuxHandle, RuxJobReadHandle)
RUX_JOB_GETTER(Int64, int64_t, RuxJobReadInt64)
#undef RUX_JOB_GETTER

RuxError
RuxJobGetBlob(RuxHandleRecord *record, int32_t id, int32_t *size, uint8_t **out)
{
   return RuxJobGetCurrent(record,
                           [&](RuxJobResult *set) { return RuxJobGetBlobIn(set, id, size, out); });
}

/*
 * Reads the (id, out pointer) pairs after firstId from one result set of
 * the job, by the types of the properties' descriptors; the job's lock is
 * held.
 */
RuxError
RuxJobReadProperties(RuxHandleRecord *record, RuxJobResult *set, int32_t firstId, va_list args)
{
   // The first id is a named parameter of the callers, so args starts at the first out pointer and
   // from there alternates between id and pointer until an id of 0. The first failure ends the
   // loop: earlier outs are filled, later ones are left untouched.
   for (int32_t id = firstId; id != 0; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(record, id);
      // Without a descriptor the type of the next pointer is unknown, so the argument list cannot
      // be stepped over and the read has to stop.
      if (desc == nullptr) {
         return RUX_LOG_ERROR(RUX_E_UNRECOGNIZED_PROPERTY);
      }
      RuxError error;
      switch (desc->type) {
      case RUX_PROPERTYTYPE_INTEGER:
         error = RuxJobGetIn(set, id, va_arg(args, int32_t *), RuxJobReadInt);
         break;
      case RUX_PROPERTYTYPE_STRING:
         error = RuxJobGetIn(set, id, va_arg(args, char **), RuxJobReadString);
         break;
      case RUX_PROPERTYTYPE_BOOL:
         error = RuxJobGetIn(set, id, va_arg(args, bool *), RuxJobReadBool);
         break;
      case RUX_PROPERTYTYPE_HANDLE:
         error = RuxJobGetIn(set, id, va_arg(args, RuxHandle *), RuxJobReadHandle);
         break;
      case RUX_PROPERTYTYPE_INT64:
         error = RuxJobGetIn(set, id, va_arg(args, int64_t *), RuxJobReadInt64);
         break;
      case RUX_PROPERTYTYPE_BLOB: {
         // The size pointer is fetched in a statement of its own because C++ does not fix the
         // order in which call arguments are evaluated. Two va_arg uses in one call could swap
         // size and data.
         int32_t *size = va_arg(args, int32_t *);
         error = RuxJobGetBlobIn(set, id, size, va_arg(args, uint8_t **));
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

// Only getters are installed here, no setters: a job's properties are written through
// RuxJob_AddResult and the RuxJob_SetResult functions.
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

// Affects only the lines RuxJob_Wait logs; the other messages of jobs depend on the client's
// verbosity.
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
   // The zeroed block gives a job that is not held, has no signal and has no results. If it cannot
   // be had, the handle just allocated is released again and *out stays 0.
   RuxJobInfo *info = (RuxJobInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      Rux_ReleaseHandle(record->handle);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   info->record = record;
   // One operation is expected by default, so a plain job completes at its first
   // RuxJob_OperationDone; RuxJob_BeginBatch sets the count back to 0.
   info->expected = 1;
   record->typeData = info;
   *out = record->handle;
   return RUX_OK;
}

// The callback gets both completion and progress events and has to tell them apart by the event
// type. On a return of 0 clientData is still the caller's to free.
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

// Appends one result set. Properties stored earlier by the string, int, int64 and bool setters are
// moved into it, so those calls must come before this one. Only the first set becomes the current
// one: after results with errors 0 and then 4, RuxJob_GetError still gives 0.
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

// Unlike the setters below, this writes into the last set already added, so it must follow
// RuxJob_AddResult; with no set yet it does nothing.
void
RuxJob_SetResultHandle(RuxHandle job, int32_t id, RuxHandle handle)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      if (info->lastResult != nullptr) {
         RuxPropertyList_SetHandle(&info->lastResult->properties, id, handle);
      }
   });
}

// The text is copied into the pending properties, so the caller keeps its own string. It becomes
// readable only when the next RuxJob_AddResult moves it into a set. A null text still adds the
// entry, but gives it no string.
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

// Pending like a string result: an int stored now appears in the set of the next RuxJob_AddResult,
// not in one that already exists.
void
RuxJob_SetResultInt(RuxHandle job, int32_t id, int32_t value)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      RuxPropEntry *entry = nullptr;
      if (RuxPropList_AddEntry(&info->pendingProperties, id, RUX_PROPERTYTYPE_INTEGER, &entry) ==
          RUX_OK) {
         entry->value.intValue = value;
      }
   });
}

void
RuxJob_SetResultInt64(RuxHandle job, int32_t id, int64_t value)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      RuxPropEntry *entry = nullptr;
      if (RuxPropList_AddEntry(&info->pendingProperties, id, RUX_PROPERTYTYPE_INT64, &entry) ==
          RUX_OK) {
         entry->value.int64Value = value;
      }
   });
}

void
RuxJob_SetResultBool(RuxHandle job, int32_t id, bool value)
{
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      RuxPropEntry *entry = nullptr;
      if (RuxPropList_AddEntry(&info->pendingProperties, id, RUX_PROPERTYTYPE_BOOL, &entry) ==
          RUX_OK) {
         entry->value.boolValue = value;
      }
   });
}

// Call it once for each expected operation, after its result has been added. With 3 expected, the
// third call completes the job. While a batch is held it only counts, and RuxJob_EndBatch
// completes the job if all operations are done by then.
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
   // The result goes in first: the count may complete the job, and a woken waiter or a callback
   // reads the result at once.
   RuxJob_AddResult(job, result, error);
   RuxJob_OperationDone(job);
}

RuxHandle
RuxJob_CreateFinished(RuxError error, RuxEventProc callback, void *clientData)
{
   // The callback is subscribed before the operation is finished, so it still receives the
   // completion of a job that was over from the start.
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job != 0) {
      RuxJob_FinishOperation(job, 0, error);
   }
   return job;
}

void
RuxJob_OnFinishAsynchOpWithHandle(RuxHandle job, RuxHandle result, RuxError error, int32_t id,
                                  RuxHandle handle)
{
   RuxJob_AddResult(job, result, error);
   // The handle needs the set made by the line above, and must be there before the count can
   // complete the job.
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
   // Stays the answer while there is no result set. This looks at results and not at completeness:
   // in a batch of 2, the error of the first result is given as soon as it is added.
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

// An invalid job reads as false, without a log line; RuxJob_CheckCompletion is the one that tells
// an invalid job from an unfinished one.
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

/* Whether the job is complete, in *complete; 3 (nothing stored) for an invalid job or no out. */
RuxError
RuxJob_CheckCompletion(RuxHandle job, bool *complete)
{
   if (complete == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // Filled under the lock and copied out only on success, which keeps *complete untouched for an
   // invalid job.
   bool done = false;
   if (!RuxJobLocked(job, true, [&done](RuxHandleRecord *record, RuxJobInfo *info) {
          done = RuxJobIsCompleteLocked(record, info);
       })) {
      return RUX_E_INVALID_ARG;
   }
   *complete = done;
   return RUX_OK;
}

// Blocks until the job is complete and its events are delivered, then returns the current result's
// error and, if that is RUX_OK, reads the requested properties. On an error the callers' out
// pointers are not written.
RuxError
RuxJob_WaitVargs(RuxHandle job, int32_t firstId, va_list args)
{
   RuxJobInfo *info;
   RuxHandleRecord *record = RuxJobLookup(job, &info);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   // A worker thread may not wait here unless the host options carry the no-poll-thread bit. The
   // lock is already held, so this exit has to release it.
   if ((RuxOp_GetHostOptions() & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0 &&
       RuxOp_IsWorkerThread()) {
      RuxHandle_Unlock(record);
      return RUX_LOG_ERROR(RUX_E_CANNOT_WAIT_IN_CALLBACK);
   }
   // Made at the first wait, under the lock that RuxJobComplete also runs under, so a completion
   // finds either no signal or a working one. Later waits reuse it.
   if (!info->signalCreated) {
      if (!RuxSignal_Init(&info->signal)) {
         RuxHandle_Unlock(record);
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      info->signalCreated = 1;
   }
   // The condition is tested before each sleep, so a job that is already complete returns at once
   // and an early wake-up leads to another round.
   while (!RuxJobIsCompleteLocked(record, info)) {
      // Called for its effect on the signal; the answer is ignored. It comes before the unlock, so
      // a completion posted after the unlock leaves its signal for the wait below.
      RuxSignal_IsSet(&info->signal);   /* a stale signal */
      RuxHandle_Unlock(record);
      /* Events this thread put off under a lock it still holds would never come. */
      RuxHandle_RunPutOff();
      // Slept on without the lock, which RuxJob_OperationDone needs in order to finish the job.
      RuxSignal_Wait(&info->signal);
      RuxHandle_Lock(record);
   }
   // Takes the job's lock a second time on this thread. RUX_OK from it also means that
   // currentResult is not null, which the read below relies on.
   RuxError error = RuxJob_GetError(job);
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RuxJob: wait on %u: %s\n", job, Rux_GetErrorKind(error));
   }
   if (error == RUX_OK && firstId != 0) {
      error = RuxJobReadProperties(record, info->currentResult, firstId, args);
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
      // The job may have been closed by the time the wait returns, so the handle is tested before
      // it is described as finished.
      if (RuxHandle_IsClosed(job)) {
         Log_Message("RuxJob: job %u is no longer valid\n", job);
      } else {
         Log_Message("RuxJob: job %u finished: %s, first property %d\n", job,
                     Rux_GetErrorKind(error), firstId);
      }
   }
   return error;
}

// Stores the total without posting an event; subscribers see it with the next progress event.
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
      // A negative value keeps the stored progress but still posts the event. An invalid job is
      // passed over without a log line.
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
      // Flags only accumulate here; a later call with 0 does not clear them. The total is forced
      // to 100 so that current reads as a percentage: 40 gives 40 of 100.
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
   // All three values are copied under one lock, so they belong together. The pointers must not be
   // null, and for an invalid job they are left unwritten.
   RuxHandle_Lock(record);
   *flags = info->progressFlags;
   *total = info->progressTotal;
   *current = info->progressCurrent;
   RuxHandle_Unlock(record);
   return true;
}

// Starts a batch on an existing job: old results are dropped and the counts restart. The caller
// then uses RuxJob_AddExpected for each operation and closes with RuxJob_EndBatch.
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
   // Holding stops an early completion. If the first operation ends before the second is added,
   // finished 1 meets expected 1, and without this flag the job would complete too soon.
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
      // Cleared before the checks, because RuxJob_FinishOperation below ends in
      // RuxJob_OperationDone, which does not complete a held job.
      info->held = 0;
      // An empty batch gets an RUX_OK result of its own, so that RuxJob_GetError has a set to
      // read. If operations are still running, neither branch applies and the last
      // RuxJob_OperationDone completes the job.
      if (info->expected == 0 && info->firstResult == nullptr) {
         /* Counts one finished operation; completes the job as expected is 0. */
         RuxJob_FinishOperation(job, 0, RUX_OK);
      } else if (info->finished >= info->expected) {
         RuxJobComplete(record, info);
      }
   });
}

// Only jobs and property lists can be made this way; any other type gives RUX_E_FAIL and leaves
// *out as it was.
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

/*
 * The number of the job's result sets that hold the property (0 for an
 * invalid job); RuxJob_GetNthProperties reads the index-th set the way
 * RuxJob_WaitVargs reads the current one: 3 for an invalid job, 8000 when
 * there is no such set. Neither waits for the job.
 */
int
RuxJob_GetNumProperties(RuxHandle job, int32_t resultPropertyId)
{
   // Stays 0 if the job is invalid. The count is not a range of indexes: with three sets of which
   // only the last two hold the property it is 2, yet index 0 still names the first set.
   int count = 0;
   RuxJobLocked(job, true, [&](RuxHandleRecord *, RuxJobInfo *info) {
      for (RuxJobResult *set = info->firstResult; set != nullptr; set = set->next) {
         RuxPropEntry *entry = nullptr;
         if (RuxPropList_FindEntry(&set->properties, resultPropertyId, 0, 0, false, &entry) ==
             RUX_OK) {
            count++;
         }
      }
   });
   return count;
}

RuxError
RuxJob_GetNthPropertiesVargs(RuxHandle job, int index, int32_t firstId, va_list args)
{
   // Returned as it is when the job is invalid, since the function below then does not run.
   RuxError error = RUX_E_INVALID_ARG;
   RuxJobLocked(job, true, [&](RuxHandleRecord *record, RuxJobInfo *info) {
      // A negative index starts at null and so ends like one past the end. With two sets, index 2
      // steps to the second, then to null, and gives 8000.
      RuxJobResult *set = index >= 0 ? info->firstResult : nullptr;
      for (int i = 0; set != nullptr && i < index; i++) {
         set = set->next;
      }
      error = set == nullptr ? RUX_LOG_ERROR(RUX_E_BAD_VM_INDEX)
                             : RuxJobReadProperties(record, set, firstId, args);
   });
   return error;
}

RuxError
RuxJob_GetNthProperties(RuxHandle job, int index, int32_t firstId, ...)
{
   va_list args;
   va_start(args, firstId);
   RuxError error = RuxJob_GetNthPropertiesVargs(job, index, firstId, args);
   va_end(args);
   return error;
}
