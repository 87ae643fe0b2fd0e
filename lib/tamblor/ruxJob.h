/*
 * ruxJob.h --
 *
 *    Job handles (type 6): the results of one or more operations (result
 *    sets of an error, a result handle and further properties), finished
 *    operations counted against expected ones, progress, completion
 *    through handle events, and waiting for completion.
 *
 *    A job is complete when it is not held, finished >= expected and no
 *    event of it is still queued for delivery. Results, counters and the
 *    signal change under the job handle's lock; waiters block on the
 *    signal outside it and re-check under it.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "tamblor/ruxHandle.h"

struct RuxJobResult {
   RuxPropList properties;
   RuxJobResult *next;
};

struct RuxJobInfo {
   RuxHandleRecord *record;
   RuxJobResult *firstResult;
   RuxJobResult *lastResult;
   RuxJobResult *currentResult;
   uint8_t held;
   int32_t expected;
   int32_t finished;
   RuxPropList pendingProperties;
   uint8_t signalCreated;
   RuxSignal signal;
   uint32_t progressFlags;
   int64_t progressTotal;
   int64_t progressCurrent;
   uint32_t spare;
};

enum : uint32_t { RUX_JOB_PERCENT_ESTIMATED = 0x1 };

/* Sets the level above which RuxJob_Wait logs its results (client start-up). */
void RuxJob_SetTraceLevel(int level);

/* Fills the job type's slots (client start-up). */
void RuxJob_InitType(void);

/* 0 with a new job in *out; 3 without out; 1002 when no handle is free. */
RuxError RuxJob_CreateHandle(RuxHandle *out);
/* A new job subscribed for events 2 and 3 with the callback (when given), or 0. */

void RuxJob_AddResult(RuxHandle job, RuxHandle result, RuxError error);
void RuxJob_SetResultHandle(RuxHandle job, int32_t id, RuxHandle handle);
void RuxJob_SetResultString(RuxHandle job, int32_t id, const char *text);
void RuxJob_SetResultInt(RuxHandle job, int32_t id, int32_t value);
void RuxJob_SetResultInt64(RuxHandle job, int32_t id, int64_t value);
void RuxJob_SetResultBool(RuxHandle job, int32_t id, bool value);
void RuxJob_OperationDone(RuxHandle job);
void RuxJob_FinishOperation(RuxHandle job, RuxHandle result, RuxError error);
/* A new job (with the callback) finished at once with error: a call refused before it started. */
RuxHandle RuxJob_CreateFinished(RuxError error, RuxEventProc callback, void *clientData);

/* The error of the current result set; 29 without one; 3 for an invalid job. */
/* True when the job is complete (the record's lock is taken). */
bool RuxJob_IsComplete(RuxHandle job);

/*
 * Blocks until the job is complete; the job's error, or the error of
 * reading the requested properties: (id, out pointer) pairs after
 * firstId, ended by id 0. 28 on an engine worker thread.
 */

void RuxJob_SetProgressTotal(RuxHandle job, int64_t total);
void RuxJob_SetProgress(RuxHandle job, int64_t current);
void RuxJob_SetPercent(RuxHandle job, uint32_t flags, int64_t percent);
/* The progress the job recorded (flags, total, current); false for an invalid job. */
bool RuxJob_GetProgress(RuxHandle job, uint32_t *flags, int64_t *total, int64_t *current);

void RuxJob_BeginBatch(RuxHandle job);
void RuxJob_AddExpected(RuxHandle job);
void RuxJob_EndBatch(RuxHandle job);

/* Type 6 creates a job, type 9 a property list; 3 without out, else RUX_E_FAIL. */
