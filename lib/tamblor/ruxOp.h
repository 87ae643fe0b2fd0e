/*
 * ruxOp.h --
 *
 *    The operation engine: every asynchronous call of the client is one
 *    RuxOp, allocated by the caller, submitted to the engine's pending
 *    queue, started by the dispatcher (on a worker thread, in the poll
 *    loop, inline, or on a thread of its own), finished once with an
 *    error (from a reply, from a VMDB request's status, by a bulk failure
 *    or by its own start code) and freed.
 *
 *       allocated --RuxOp_Submit--> pending --RuxOp_Dispatch--> started
 *           |                          |                          |
 *           +-- RuxOp_Defer --> deferred (RuxOp_RunDeferred submits)
 *                                      |                          |
 *                                      +------RuxOp_Finish--------+--> freed
 *
 *    Locks: the operation lock guards both queues and every record's
 *    link. Start and completion functions run with the VM handle's lock
 *    held; the order is VM handle lock, then operation lock. No
 *    completion runs with the operation lock held: bulk failures unlink
 *    their records under it and finish them after releasing it.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"

struct RuxOp;
struct VmdbCtx;
struct VmdbChange;

typedef void (*RuxOpStartFn)(RuxOp *op);
typedef void (*RuxOpCompletionFn)(RuxError error, RuxOp *op, RuxHandle job);
/* Frees the opcode-specific arguments of a record. */
typedef void (*RuxOpFreeArgsFn)(RuxOp *op);

enum : uint32_t {
   RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD = 0x1,
   RUX_HOSTOPTION_NEVER_MOUNT_VMS = 0x2,
   RUX_HOSTOPTION_START_AS_DAEMON = 0x4,
   RUX_HOSTOPTION_USE_EVENT_PUMP = 0x8,
   RUX_HOSTOPTION_NO_VMNETMGR = 0x10,
   RUX_HOSTOPTION_DONT_INIT_LOGGING = 0x40,
   RUX_HOSTOPTION_DONT_INIT_COM = 0x80,
   RUX_HOSTOPTION_VMS_ALWAYS_OPEN_ONCE = 0x400,
   RUX_HOSTOPTION_DONT_REFRESH_UI = 0x2000,
   RUX_HOSTOPTION_START_AS_SCRIPT = 0x4000,
};

/* Operation flags. */
enum : uint32_t {
   RUX_OPFLAG_STARTED = 0x1,
   RUX_OPFLAG_FINISHED_EARLY = 0x2,
   RUX_OPFLAG_CONNECTION_BOUND = 0x4,
   RUX_OPFLAG_HOST_FAILING = 0x10,
   RUX_OPFLAG_RELEASE_TEMP_MOUNT = 0x20,
   RUX_OPFLAG_RUN_DEFERRED = 0x40,
   RUX_OPFLAG_LAUNCH_UI = 0x80,
   RUX_OPFLAG_ESTIMATING = 0x100,
   RUX_OPFLAG_WAIT_POWER_STATE = 0x200,
};

enum : int32_t {
   RUX_OPCODE_POWER_OFF = 1,
   RUX_OPCODE_SUSPEND = 3,
   RUX_OPCODE_DELIVER_EVENTS = 21,
   RUX_OPCODE_DELETE_VM = 32,
   RUX_OPCODE_OPEN_VM = 47,
   RUX_OPCODE_OPEN_TEAM = 97,
   RUX_OPCODE_DISCONNECT_HOST = 157,
   RUX_OPCODE_COUNT = 177,
};

enum : uint32_t { RUX_VMOPEN_DISABLE_MSG_AUTOANSWER = 0x200 };

struct RuxOp {
   int32_t opcode;
   RuxOpStartFn start;
   RuxOpCompletionFn completion;
   uint32_t flags;
   VmdbCtx *vmdbCtx;           /* owned; freed with the record */
   char *requestPath;          /* owned */
   RuxHandle vmHandle;         /* a reference is held */
   RuxHandleRecord *vm;
   RuxHandleRecord *host;
   RuxHandle job;              /* a reference is held */
   RuxHandle extraHandle[2];   /* released with the record */
   uint8_t *request;           /* owned message (free()) */
   uint64_t cookie;
   bool removeByUnset;
   uintptr_t statusCallbackId;
   int32_t progressPhases;
   int32_t lastPercent;
   uint32_t deferredMask;
   uint32_t deferredRunMask;
   bool deferredRunAll;
   bool ownThread;
   RuxThread *thread;
   int64_t expectedTicks;
   int64_t ticksElapsed;
   float percentPerTick;
   uint64_t startTimeUs;
   /* Opcode-specific arguments, freed by freeArgs when set. */
   uint32_t argWord;
   void *args;
   RuxOpFreeArgsFn freeArgs;
   RuxHandleRecord *eventRecord;   /* the handle an event delivery works on */
   /* The engine's: where the record is linked, and whether a bulk failure took it. */
   uint8_t linkState;
   bool claimed;
   RuxOp *next;
};

/* ---- the engine ---- */

/* Creates the engine; 0, or RUX_E_OUT_OF_MEMORY (the engine stays in its partial state). */
RuxError RuxOp_InitEngine(uint32_t hostOptions, int workerCount);
void RuxOp_ShutdownEngine(void);
bool RuxOp_EngineExists(void);
/* The options the engine was started with (0 without an engine). */
uint32_t RuxOp_GetHostOptions(void);
bool RuxOp_IsWorkerThread(void);
/* One pass of event pumping (event-pump mode); sleeps 1 ms when nothing ran. */
void RuxOp_PumpOnce(void);
/* Signals the work event (handle destructions, more work). */
void RuxOp_WakeEngine(void);
/* Fills the handle table's hooks that the engine serves (waking, deferred runs, jobs). */
void RuxOp_FillHooks(RuxHandleHooks *hooks);

/* ---- records ---- */

RuxOp *RuxOp_Alloc(int32_t opcode, RuxOpStartFn start, RuxOpCompletionFn completion,
                   RuxHandleRecord *host, RuxHandleRecord *vm, RuxHandle job);
void RuxOp_Free(RuxOp *op);
void RuxOp_Submit(RuxOp *op);
/* Starts queued operations; the poll callback of the work event. */
void RuxOp_Dispatch(void *unused = nullptr);
/* Completes the operation with the error and frees it. */
void RuxOp_Finish(RuxError error, RuxOp *op);
void RuxOp_Unlink(RuxOp *op);
/* The usual completion: a result (VM handle, error) on the job, one operation finished. */
void RuxOp_CompleteJob(RuxError error, RuxOp *op, RuxHandle job);

/* ---- a VM handle's deferred operations ---- */

void RuxOp_Defer(RuxDeferredOp **queue, RuxOp *op, uint32_t mask);
/* Runs the records matching mask (0xffff all); without runAll only the first match runs. */
void RuxOp_RunDeferred(RuxDeferredOp **queue, uint32_t mask, bool runAll);
/* Replays a deferred open (opcode 47 or 97) directly; set by the open code. */
typedef void (*RuxOpReplayFn)(RuxOp *op);
void RuxOp_SetOpenReplay(int32_t opcode, RuxOpReplayFn replay);

/* ---- finders (under the operation lock for the walk only) ---- */

RuxOp *RuxOp_FindActive(RuxHandleRecord *vm, int32_t opcode, const char *requestPath);
RuxOp *RuxOp_FindByCookie(uint32_t low, uint32_t high);
RuxOp *RuxOp_FindById(uint32_t id);
/* Number of records in the pending queue and the active list. */
int RuxOp_CountQueued(void);

/* ---- VMDB request status ---- */

/*
 * Reads the request's status for the changed paths in order: true with
 * *out when one of them holds "done", "canceled" or "error".
 */
bool RuxOp_ReadVmdbStatus(const VmdbChange *changes, RuxOp *op, RuxError *out);
/* The "status" callbacks (clientData is the operation). */
void RuxOp_OnStatus(void *clientData, void *value, VmdbChange *changes);
void RuxOp_OnStatusChecked(void *clientData, void *value, VmdbChange *changes);
/* Set while the VM was opened with RUX_VMOPEN_DISABLE_MSG_AUTOANSWER; set by the open code. */
typedef uint32_t (*RuxOpVmOpenFlagsFn)(RuxHandleRecord *vm);
void RuxOp_SetVmOpenFlagsSource(RuxOpVmOpenFlagsFn fn);

/*
 * Markers in a changed path that select a request's error layout: the
 * VM process answers a request element ("<node>/req/#", and the host
 * services an upgrade job) with "status/error/text"; the host services
 * answer a command element ("cmd/##") with "status/error/errMsg" and
 * "status/error/errCode", as the guest operations and management areas do.
 */
#define RUX_OP_ERROR_MARKER_TEXT "/req/"
#define RUX_OP_ERROR_MARKER_TEXT_RUN "/upgradeJob/"
#define RUX_OP_ERROR_MARKER_CODE_CMD "/cmd/"
#define RUX_OP_ERROR_MARKER_CODE_A "/guestOps/"
#define RUX_OP_ERROR_MARKER_CODE_B "/mgmt/"

/* Sets the progress total and current value of the record's job from a VM progress event. */
void RuxOp_ApplyProgressMessage(const uint8_t *message, uint32_t length, RuxOp *op);

/* ---- waits and bulk failures ---- */

void RuxOp_DrainAll(bool cancelWaits);
void RuxOp_DrainOwner(RuxHandleRecord *record);
/* The start function of request-sending operations (failed first by a host failure). */
void RuxOp_SetRequestSender(RuxOpStartFn sender);
void RuxOp_FailHostOps(RuxHandle host, RuxError error);
void RuxOp_FailConnectionBound(RuxHandleRecord *vm, RuxError error);
void RuxOp_FailVm(RuxHandleRecord *vm);

/* ---- estimates and statistics (ruxOpStats.cpp) ---- */

struct RuxOpStats {
   bool estimate;
   int64_t defaultDurationMs;
   int64_t completions;
   int64_t tickSum;
   int64_t totalMs;
   int64_t averageTicks;
   int64_t tickThreshold;
};

void RuxOp_StartEstimate(RuxOp *op);
void RuxOp_EstimateTick(void *unused = nullptr);
void RuxOp_RecordDuration(RuxOp *op);
/* The statistics entry of an opcode (NULL outside 0-176). */
const RuxOpStats *RuxOp_GetStats(int32_t opcode);
/* Whether the estimate timer is armed. */
bool RuxOp_EstimateTimerArmed(void);
/* The clock in microseconds the engine measures with; NULL restores the real one. */
typedef uint64_t (*RuxOpClockFn)(void);
void RuxOp_SetClock(RuxOpClockFn clock);
uint64_t RuxOp_NowUs(void);
