/*
 * toviCore.cpp --
 *
 *    The core session of the debugger control library: the one library
 *    instance, its state machine and state lock, the client's callbacks,
 *    the replay session (open the VM, find the recording, begin the
 *    replay paused, attach the debug stub), the start of or attachment to
 *    the debugged guest process, the delivery of raw events and the end
 *    of a session.
 *
 *    The state machine (TOVIState; the TOVI_STATE_ prefix is left out
 *    below, the values follow in parentheses). TOVIStateSet refuses every
 *    move TOVIStateTransitionAllowed does not list; each arrow names the
 *    call that makes it:
 *
 *        UNINITIALIZED (1) --TOVI_Init--> INITIALIZED (2)
 *        INITIALIZED (2) --TOVI_PrepareToDebug--> PREPARED (4)
 *        PREPARED (4) --TOVI_StartDebugging/TOVI_AttachToProcess
 *            (TOVIStartOrAttach)--> RUNNING (8)
 *        PREPARED (4) --start or attach with the stop flag--> STOPPED (16)
 *        PREPARED (4), RUNNING (8) --TOVI_GetNextRawEvent--> STOPPED (16)
 *        RUNNING (8) --TOVI_Interrupt--> STOPPED (16)
 *        STOPPED (16) --TOVI_ExecContinue/TOVI_ExecStep (TOVIExecForward:
 *            TOVISetRunning)--> RUNNING (8)
 *        STOPPED (16) --TOVIBringGuestToClientPosition: RUNNING while it
 *            reverts--> STOPPED (16)
 *        RUNNING (8) --TOVIReverseNotifyDiscovered: STOPPED (16) while the
 *            client's discovery callback runs--> RUNNING (8)
 *        STOPPED (16) --TOVIEnterGoLiveMode--> GOING_LIVE (32)
 *        GOING_LIVE (32) --TOVIReadMemoryWork--> LIVE (64)
 *        GOING_LIVE (32), LIVE (64) --TOVILeaveGoLiveMode, TOVI_GetNextRawEvent--> STOPPED (16)
 *        2, 4, 8, 16, 64 --TOVI_Cancel--> INITIALIZED (2)
 *        16, 64 --TOVI_Kill, 16 --TOVI_Detach (TOVIEndSession; in any other
 *            state they answer TOVI_WRONG_STATE and change nothing)--> INITIALIZED (2)
 *        any --TOVI_Terminate (written directly, not through TOVIStateSet)-->
 *            UNINITIALIZED (1)
 *
 *    The state lock is recursive; every call that checks the state leaves
 *    through TOVIStateUnlock, which also wakes the callers waiting while
 *    another thread goes live.
 */

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/tovi/toviInt.h"
#include "log/log.h"
#include "misc/win32uPosix.h"
#include "ruxConfig/ruxConfig.h"
#include "ssl/ssl.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "thread/vthread.h"
#include "user/w32util.h"

namespace {

constexpr uint32_t kStateLockRank = 0xfffd;
// The state values are single bits, so a set of states is a mask. TOVI_Cancel and TOVI_Terminate
// take out GOING_LIVE, 127 - 32 = 95, which makes TOVIStateCheckAndLock wait until that state is
// over.
constexpr uint32_t kAllStates = 1 | 2 | 4 | 8 | 16 | 32 | 64;
constexpr size_t kMaxProcessName = 260;
// The time in milliseconds that TOVI_PrepareToDebug grants TOVIRemoteWaitForPosition for the
// guest's first position.
constexpr int kStartPositionBudgetMs = 10000;
constexpr char kNonPresentMemoryVar[] = "PELQAR_TOVI_NONPRES_MEM_MODE";
constexpr char kReplayCommandLine[] = "-s vassert.enabled=FALSE";

/* Automation values the core passes that the API headers do not name yet. */
constexpr int32_t kPropertyPowerOnCommandLine = 5100;  /* RUX_PROPERTY_VM_POWER_ON_COMMAND_LINE_PARAM */
constexpr int32_t kPowerOpLaunchGui = 0x200;
constexpr int32_t kPowerOpStartPaused = 0x1000;
constexpr int32_t kPowerOpGuiPreservesZOrder = 0x2000;
constexpr int32_t kPowerOpGuiPersistent = 0x4000;
constexpr int32_t kSnapshotIncludeMemory = 2;

// True while core.lock exists. It is separate from the state, because a TOVI_Init that fails
// leaves the state uninitialised but the lock created. TOVI_Terminate destroys the lock and clears
// this.
bool stateLockReady = false;

// Stands in when the client gives no likelyToBreak callback, so that pointer is not null after a
// successful TOVI_Init.
bool
TOVIAlwaysLikelyToBreak(TOVIRawEvent *)
{
   return true;
}

bool
Sig_Init()
{
   return true;
}

/* Removes every queued event, wiping its text. */
void
TOVIFlushEventQueue()
{
   int result = TOVIEventQueue_DequeueAll(&TOVIChannelGet().queue, 1);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVIEventQueue_DequeueAll() failed with %d.\n", result);
   }
}

/* The end of every session by cancel, kill or terminate: the VM is powered off. */
void
TOVICommonCleanup()
{
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Performing common cleanup ...\n");
   TOVIFlushEventQueue();
   // Without a VM only the queue is emptied. A session that was never prepared can therefore pass
   // through here too.
   if (ch.vm != RUX_INVALID_HANDLE) {
      TOVICommDestroy(true);
      // The power subscription is cancelled before the power-off below. Otherwise
      // TOVIPowerStateCallback could report this deliberate power-off to the client as a lost
      // connection.
      RuxError err = Rux_CancelEventSubscription(ch.vm, RUX_EVENTTYPE_POWER_STATE_CHANGED,
                                                 TOVIPowerStateCallback, nullptr);
      if (err != RUX_OK) {
         Log_Message("TOVI: Unable to unsubscribe from rux event: %s\n",
                     Rux_GetErrorText(err, nullptr));
      }
      // The job is not waited for, so the VM may still be shutting down when the caller goes on.
      Rux_ReleaseHandle(RuxVM_PowerOff(ch.vm, 0, nullptr, nullptr));
   }
}

void
TOVIReleaseRecording()
{
   TOVICore &core = TOVICoreGet();
   // Resetting the handle lets this be called again without releasing the same recording twice.
   if (core.recording != RUX_INVALID_HANDLE) {
      Rux_ReleaseHandle(core.recording);
      core.recording = RUX_INVALID_HANDLE;
   }
}


int
TOVIStartOrAttach(bool attach, uint64_t pid, const char *name, bool stop)
{
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   // Both public entry points end up here. A name is used only when pid is 0, and they check that
   // before calling. A failure before the state change below leaves the state as it was.
   int result = TOVIStateCheckAndLock(TOVI_STATE_PREPARED, false, nullptr);
   if (result == TOVI_SUCCESS) {
      core.loaderExceptionHandled = false;
      // Arms the attach callback again, so the first event from this process is reported through
      // it.
      ch.attachReported = false;
      ch.direction = TOVI_DIRECTION_FORWARD;
      char command[TOVI_MONITOR_OUTPUT_SIZE];
      if (pid != 0) {
         snprintf(command, sizeof command, "%s %" PRIu64, attach ? "int-attach" : "int-pid", pid);
      } else {
         snprintf(command, sizeof command, "%s %s", "int-name", name);
      }
      // The 9 is the length of "int-name ". snprintf has already cut off a name that does not fit,
      // and this check keeps the shortened command from being sent.
      if (pid == 0 && strlen(name) + 9 >= sizeof command) {
         result = TOVI_COMMAND_TOO_LONG;
      } else {
         char output[TOVI_MONITOR_OUTPUT_SIZE];
         result = TOVICommQrcmdCommand(command, output);
         if (result != TOVI_SUCCESS) {
            Log_Warning("TOVICommQrcmdCommand(int-name/pid) failed (%d).\n", result);
         } else if (strcmp(output, "E00") == 0) {
            result = TOVI_FAILURE;
         }
      }
      if (result == TOVI_SUCCESS) {
         if (ch.callbacks.preattach == nullptr) {
            Log_Message("TOVIStartOrAttach: no 'preattach' callback function.\n");
         } else if (!ch.callbacks.preattach(ch.callbacks.preattachClientData)) {
            Log_Warning("TOVIStartOrAttach: pre-attach callback failed.\n");
            result = TOVI_FAILURE;
         }
      }
      if (result == TOVI_SUCCESS) {
         if (stop) {
            result = TOVIStateSet(TOVI_STATE_STOPPED);
         } else {
            // Only a start resumes the guest here. The result of that continue is ignored, and the
            // state alone decides the outcome below.
            if (!attach) {
               (void)TOVIRemoteContinue();
            }
            // The state is read again because the lock is recursive: a client callback running on
            // this thread may have moved it to STOPPED. From PREPARED or STOPPED it becomes
            // RUNNING; any other state is a failure.
            int state = core.state.load();
            result = state == TOVI_STATE_PREPARED || state == TOVI_STATE_STOPPED
                        ? TOVIStateSet(TOVI_STATE_RUNNING)
                        : TOVI_FAILURE;
         }
      }
   }
   TOVIStateUnlock();
   TOVILogResult("TOVIStartOrAttach", result);
   return result;
}

/*
 * Kill and detach: the session ends in state 2 whatever the result, but a
 * call in a state the mask does not allow changes nothing.
 */
int
TOVIEndSession(uint32_t mask, const char *name, int (*act)())
{
   TOVICore &core = TOVICoreGet();
   Log_Message("Calling %s().\n", name);
   int result = TOVIStateCheckAndLock(mask, false, nullptr);
   if (result != TOVI_SUCCESS) {
      // After a wrong state the lock is still held and is given back here. If the library is not
      // initialised no lock was taken, and TOVIStateUnlock does nothing.
      TOVIStateUnlock();
      TOVILogResult(name, TOVI_WRONG_STATE);
      return TOVI_WRONG_STATE;
   }
   // While a reverse operation runs, act is not called at all.
   if (TOVIReverseIsRunning()) {
      result = TOVI_REVERSE_RUNNING;
   } else {
      core.clientPosition = kTOVIPositionUnset;
      result = act();
   }
   if (core.state.load() != TOVI_STATE_UNINITIALIZED) {
      TOVIStateSet(TOVI_STATE_INITIALIZED);
   }
   TOVIStateUnlock();
   TOVILogResult(name, result);
   return result;
}

int
TOVIKillWork()
{
   // Cleanup reports no result, so a kill that gets this far succeeds.
   TOVICommonCleanup();
   return TOVI_SUCCESS;
}

/* Detach: the stub lets the process run on; the VM stays powered on. */
int
TOVIDetachWork()
{
   TOVIReverseFlushCaches();
   char *reply = nullptr;
   size_t replyLen = 0;
   // Two things can go wrong: the exchange itself, or a reply that does not begin with "OK". Both
   // make the detach fail.
   int result = TOVICommSyncSendCommand("D", 1, &reply, &replyLen, 3000);
   if (result == TOVI_SUCCESS && strncmp(reply, "OK", 2) != 0) {
      result = TOVI_FAILURE;
   }
   if (reply != nullptr) {
      TOVIFreeEventText(reply, static_cast<uint32_t>(replyLen + 1));
   }
   return result;
}

} // namespace

int
TOVIUtilGetCmdLnArgsPropList(RuxHandle *list)
{
   // On success the caller owns the list and releases it. If setting the property fails, the list
   // is released here and the caller's handle is reset, so no stale handle is left.
   RuxError err = Rux_CreateTemporaryObject(RUX_HANDLETYPE_PROPERTY_LIST, list);
   if (err != RUX_OK) {
      Log_Warning("Rux_CreateTemporaryObject() failed: '%s'.\n", Rux_GetErrorText(err, nullptr));
      return TOVI_FAILURE;
   }
   err = Rux_SetProperties(*list, kPropertyPowerOnCommandLine, kReplayCommandLine,
                           RUX_PROPERTY_NONE);
   if (err != RUX_OK) {
      Log_Warning("Rux_SetProperties() failed: '%s'.\n", Rux_GetErrorText(err, nullptr));
      Rux_ReleaseHandle(*list);
      *list = RUX_INVALID_HANDLE;
      return TOVI_FAILURE;
   }
   return TOVI_SUCCESS;
}

void
TOVILogResult(const char *name, int result)
{
   if (result == TOVI_SUCCESS) {
      Log_Message("%s() succeeded.\n", name);
   } else {
      Log_Message("%s() failed: %d.\n", name, result);
   }
}

TOVICore &
TOVICoreGet()
{
   // Created on first use and never deleted, like the channel, so it stays usable until the
   // process ends.
   static TOVICore *core = new TOVICore;
   return *core;
}

bool
TOVIStateTransitionAllowed(int from, int to)
{
   // Each known state may move to 1 and 2. STOPPED may also be set again from STOPPED, which
   // TOVI_GetNextRawEvent needs when events follow each other, while RUNNING to RUNNING is
   // refused.
   switch (from) {
   case TOVI_STATE_UNINITIALIZED:
      return to == 1 || to == 2;
   case TOVI_STATE_INITIALIZED:
      return to == 1 || to == 2 || to == 4;
   case TOVI_STATE_PREPARED:
      return to == 1 || to == 2 || to == 8 || to == 16;
   case TOVI_STATE_RUNNING:
      return to == 1 || to == 2 || to == 16;
   case TOVI_STATE_STOPPED:
      return to == 1 || to == 2 || to == 8 || to == 16 || to == 32;
   case TOVI_STATE_GOING_LIVE:
      return to == 1 || to == 2 || to == 16 || to == 64;
   case TOVI_STATE_LIVE:
      return to == 1 || to == 2 || to == 16;
   default:
      return false;
   }
}

int
TOVIStateSet(int newState)
{
   TOVICore &core = TOVICoreGet();
   int from = core.state.load();
   // A refused move changes nothing and is not logged, so a caller that cares has to look at the
   // result.
   if (!TOVIStateTransitionAllowed(from, newState)) {
      return TOVI_FAILURE;
   }
   Log_Message("TOVIStateSet(): from %d to %d.\n", from, newState);
   core.state = newState;
   // Mirrors the state for the channel code, which tests this flag before sending a monitor
   // command. TOVI_Terminate writes the state directly and has to clear the flag itself.
   TOVIChannelGet().initialized = newState != TOVI_STATE_UNINITIALIZED;
   return TOVI_SUCCESS;
}

int
TOVIStateCheckAndLock(uint32_t mask, bool wait, int *stateOut)
{
   TOVICore &core = TOVICoreGet();
   // Tested before locking, because the mutex does not exist until TOVI_Init has created it. This
   // is the only result that returns without the lock; after all others, errors included, the
   // caller has to call TOVIStateUnlock.
   if (core.state.load() == TOVI_STATE_UNINITIALIZED) {
      return TOVI_NOT_INITIALIZED;
   }
   UserRecMutex_Lock(&core.lock);
   for (;;) {
      int state = core.state.load();
      if ((static_cast<uint32_t>(state) & mask) != 0) {
         return TOVI_SUCCESS;
      }
      // A caller that accepts STOPPED but not LIVE brings the guest back first. For
      // TOVI_SnapshotTake in LIVE, 64 & 16 is 0, so live mode is left; the next round finds 16 &
      // 16 and succeeds. TOVI_Kill accepts LIVE itself and skips this.
      if (state == TOVI_STATE_LIVE && (mask & TOVI_STATE_STOPPED) != 0) {
         int result = TOVILeaveGoLiveMode();
         if (result != TOVI_SUCCESS) {
            return result;
         }
      } else if (wait || state == TOVI_STATE_GOING_LIVE) {
         UserCondVar_WaitRec(&core.cond, &core.lock);
      } else {
         Log_Message("TOVIStateCheckAndLock(): Unexpected state (%d).\n", state);
         if (stateOut != nullptr) {
            *stateOut = state;
         }
         return TOVI_UNEXPECTED_STATE;
      }
   }
}

void
TOVIStateUnlock()
{
   TOVICore &core = TOVICoreGet();
   // An uninitialised state means that TOVIStateCheckAndLock took no lock. This lets callers
   // unlock on all their paths without looking at the result first.
   if (core.state.load() != TOVI_STATE_UNINITIALIZED) {
      UserRecMutex_Unlock(&core.lock);
      // Waiters are woken after the lock is given up, so they can take it and look at the state
      // again.
      LockWord_AdvanceAll(&core.cond);
   }
}

TOVI_EXPORT int
TOVI_Init(int flags, const TOVICallbacks *callbacks)
{
   if (flags != 0) {
      return TOVI_INVALID_ARGUMENT;
   }
   // With a connected stub the call is handed over whole, before any local state or lock is
   // touched. The other exported calls that consult the stub do the same, except
   // TOVI_AfterLoaderException.
   if (TOVIStub_IsConnected()) {
      return TOVIStubInit();
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVI_Init(...).\n");
   char *dir = W32Util_GetInstallPathWith(nullptr);
   SSL_Init(nullptr, dir[0] != '\0' ? dir : nullptr, nullptr);
   free(dir);
   VThread_Init(3, "toviMainThread");
   // The lock is created once for each span between TOVI_Init and TOVI_Terminate. After a failed
   // attempt it exists already and must not be initialised a second time.
   if (core.state.load() == TOVI_STATE_UNINITIALIZED && !stateLockReady) {
      UserSync_Init();
      UserRecMutex_Init(&core.lock, kStateLockRank);
      UserCondVar_Init(&core.cond);
      stateLockReady = true;
   }
   UserRecMutex_Lock(&core.lock);
   int result = TOVI_SUCCESS;
   // A second TOVI_Init is refused without disturbing the running session: the steps below run
   // only while result is a success.
   if (core.state.load() != TOVI_STATE_UNINITIALIZED) {
      result = TOVI_UNEXPECTED_STATE;
   }
   // The host connection is kept across TOVI_Terminate, so a later TOVI_Init uses it again and
   // skips the connect callbacks.
   if (result == TOVI_SUCCESS && core.host == RUX_INVALID_HANDLE) {
      // Taken from the argument, because ch.callbacks is filled in only after all steps have
      // succeeded.
      if (callbacks != nullptr && callbacks->connectBegin != nullptr) {
         callbacks->connectBegin();
      }
      RuxHandle job = RuxHost_Connect(RUX_API_VERSION, RUX_SERVICEPROVIDER_DEFAULT, nullptr, 0,
                                      nullptr, nullptr, 0, RUX_INVALID_HANDLE, nullptr, nullptr);
      if (callbacks != nullptr && callbacks->connectIssued != nullptr) {
         callbacks->connectIssued();
      }
      RuxHandle host = RUX_INVALID_HANDLE;
      RuxError err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &host, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      // A job that ends well but gives no handle counts as a failed connection too.
      if (err != RUX_OK || host == RUX_INVALID_HANDLE) {
         Log_Warning("RuxHost_Connect() failed: '%s'.\n", Rux_GetErrorText(err, nullptr));
         result = TOVI_FAILURE;
      } else {
         core.host = host;
      }
   }
   if (result == TOVI_SUCCESS && !Sig_Init()) {
      Log_Warning("Sig_Init() failed.\n");
      result = TOVI_FAILURE;
   }
   if (result == TOVI_SUCCESS && TOVIEventQueue_InitQueue(&ch.queue) != TOVI_SUCCESS) {
      Log_Warning("TOVI_Init(): Error in initializing eventQueue.\n");
      result = TOVI_FAILURE;
   }
   if (result == TOVI_SUCCESS && !TOVIReverseInitModule()) {
      Log_Warning("TOVI_Init(): TOVIReverseInitModule() failed.\n");
      // Undoes the previous step, so a later TOVI_Init can set up the queue afresh.
      TOVIEventQueue_DestroyQueue(&ch.queue);
      result = TOVI_FAILURE;
   }
   // The client's callbacks and the new state are stored only now, so a failed attempt leaves
   // neither behind.
   if (result == TOVI_SUCCESS) {
      ch.cancelRequest = false;
      core.clientPosition = kTOVIPositionUnset;
      TOVIStateSet(TOVI_STATE_INITIALIZED);
      ch.direction = TOVI_DIRECTION_FORWARD;
      TOVIBWPList_Free(&core.breakpoints);
      TOVIBWPList_Free(&core.watchpoints);
      core.loaderExceptionHandled = false;
      core.failingPage = 0;
      ch.callbacks = callbacks != nullptr ? *callbacks : TOVICallbacks{};
      if (ch.callbacks.likelyToBreak == nullptr) {
         ch.callbacks.likelyToBreak = TOVIAlwaysLikelyToBreak;
      }
      const char *mode = Win32U_GetEnv(kNonPresentMemoryVar);
      size_t modeLen = mode != nullptr ? strnlen(mode, 32) : 0;
      // Only the word "unsafe" turns the mode on, in any letter case. A missing, empty or
      // different value leaves it off.
      core.unsafeMemory = modeLen >= 1 && modeLen <= 31 && strcasecmp(mode, "unsafe") == 0;
      if (core.unsafeMemory.load()) {
         Log_Message("Unsafe memory read mode enabled.\n");
      }
   }
   // This function took the lock by hand, and TOVIStateUnlock skips an uninitialised state, so the
   // lock has to be released here. In the other cases TOVIStateUnlock does it, and the two never
   // both unlock.
   if (core.state.load() == TOVI_STATE_UNINITIALIZED) {
      /* A failed first initialisation leaves nothing locked behind. */
      UserRecMutex_Unlock(&core.lock);
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_Init", result);
   return result;
}

TOVI_EXPORT int
TOVI_PrepareToDebug(int reserved, uint32_t vm, uint32_t snapshot, const char *configPath,
                    const char *recordingName, const char *attachTo, int64_t *ruxError)
{
   // A start point can be given as a snapshot handle or as a checkpoint name in attachTo, but not
   // as both.
   if (reserved != 0 || configPath == nullptr || recordingName == nullptr ||
       (attachTo != nullptr && snapshot != RUX_INVALID_HANDLE)) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubPrepareToDebug(configPath, recordingName, attachTo, ruxError);
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   int result = TOVIStateCheckAndLock(TOVI_STATE_INITIALIZED, false, nullptr);
   // The only result that may return at once, since no lock is held. All others run to the end of
   // the function, where the steps are skipped and the lock is released.
   if (result == TOVI_NOT_INITIALIZED) {
      return result;
   }
   RuxError err = RUX_OK;
   if (result == TOVI_SUCCESS && TOVIReverseIsRunning()) {
      result = TOVI_REVERSE_RUNNING;
   }
   if (result == TOVI_SUCCESS) {
      ch.cancelRequest = false;
      Log_Message("Calling TOVI_PrepareToDebug(..., '%s', '%s', '%s', ...).\n", configPath,
                  recordingName, attachTo != nullptr ? attachTo : "NULL");
      // Reverse caches and the cached position belong to the previous replay and would give wrong
      // answers in the new one.
      TOVIReverseFlushCaches();
      TOVIRemoteResetPosition();
      ch.goingLive = false;
      // A VM handle from the caller is used as it is. Otherwise the VM is opened from configPath
      // through the host connection made in TOVI_Init.
      if (vm != RUX_INVALID_HANDLE) {
         ch.vm = vm;
      } else {
         RuxHandle job = RuxVM_OpenEx(core.host, configPath, 1, RUX_INVALID_HANDLE, nullptr,
                                      nullptr);
         RuxHandle opened = RUX_INVALID_HANDLE;
         err = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &opened, RUX_PROPERTY_NONE);
         Rux_ReleaseHandle(job);
         if (err != RUX_OK || opened == RUX_INVALID_HANDLE) {
            Log_Warning("RuxVM_OpenEx() failed: '%s'.\n", Rux_GetErrorText(err, nullptr));
            result = TOVI_FAILURE;
         } else {
            ch.vm = opened;
         }
      }
   }
   if (result == TOVI_SUCCESS) {
      // Has to come before the lookup by name below, which is to see the current snapshots of the
      // VM.
      err = Rux_SetProperties(ch.vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE,
                              static_cast<int32_t>(RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW),
                              RUX_PROPERTY_NONE);
      if (err != RUX_OK) {
         Log_Warning("Rux_SetProperties() failed to update snapshot caching: '%s'.\n",
                     Rux_GetErrorText(err, nullptr));
         result = TOVI_FAILURE;
      }
   }
   if (result == TOVI_SUCCESS) {
      // A recording left from an earlier prepare is released before its handle is overwritten, or
      // it would leak.
      TOVIReleaseRecording();
      err = RuxVM_GetNamedSnapshot(ch.vm, recordingName, &core.recording);
      if (err != RUX_OK) {
         Log_Warning("RuxVM_GetNamedSnapshot() failed: '%s'.\n", Rux_GetErrorText(err, nullptr));
         core.recording = RUX_INVALID_HANDLE;
         result = TOVI_FAILURE;
      }
   }
   // The replay starts from the given snapshot, else from the checkpoint in the recording named by
   // attachTo, else from the recording itself.
   RuxHandle start = snapshot;
   // Set only for a checkpoint handle obtained here. A snapshot handle belongs to the caller, and
   // the recording stays with the core until TOVIReleaseRecording.
   bool releaseStart = false;
   if (result == TOVI_SUCCESS && start == RUX_INVALID_HANDLE) {
      if (attachTo != nullptr) {
         result = TOVIRemoteFindCheckpointByName(core.recording, attachTo, &start);
         if (result != TOVI_SUCCESS) {
            Log_Warning("Unable to get the attach-to snapshot by name.\n");
         } else {
            releaseStart = true;
         }
      } else {
         start = core.recording;
      }
   }
   RuxHandle list = RUX_INVALID_HANDLE;
   if (result == TOVI_SUCCESS) {
      result = TOVIUtilGetCmdLnArgsPropList(&list);
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVIUtilGetCmdLnArgsPropList() failed (%d).\n", result);
      }
   }
   if (result == TOVI_SUCCESS) {
      RuxHandle job = RuxVM_BeginReplay(ch.vm, start,
                                        kPowerOpLaunchGui | kPowerOpStartPaused |
                                           kPowerOpGuiPreservesZOrder | kPowerOpGuiPersistent,
                                        list, nullptr, nullptr);
      // The replay has to be under way before the debugger is attached below, so this job is
      // waited for.
      err = RuxJob_Wait(job, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      Rux_ReleaseHandle(list);
      if (err != RUX_OK) {
         Log_Warning("RuxVM_BeginReplay() failed: '%s'.\n", Rux_GetErrorText(err, nullptr));
         result = TOVI_FAILURE;
      }
   }
   if (releaseStart) {
      Rux_ReleaseHandle(start);
   }
   if (result == TOVI_SUCCESS) {
      // Failing to subscribe does not end the session; the client just gets no notice of a
      // power-off. The separate subErr keeps this error out of *ruxError.
      RuxError subErr = Rux_SubscribeToEvents(ch.vm, RUX_EVENTTYPE_POWER_STATE_CHANGED,
                                              TOVIPowerStateCallback, nullptr);
      if (subErr != RUX_OK) {
         Log_Warning("RuxSubscribeToEvents call failed, %s\n", Rux_GetErrorText(subErr, nullptr));
      }
      result = TOVICommInit(&err);
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVICommInit() failed (%d).\n", result);
      }
   }
   if (result == TOVI_SUCCESS) {
      core.failingPage = 0;
      // The position is asked of the stub, so this can only follow TOVICommInit. TOVICommInit
      // leaves err as RUX_OK when it succeeds, so a failure here shows in the result and not in
      // *ruxError.
      result = TOVIRemoteWaitForPosition(kStartPositionBudgetMs, &core.clientPosition);
      if (result != TOVI_SUCCESS) {
         Log_Warning("Problem getting the guest's start position.\n");
         core.clientPosition = kTOVIPositionUnset;
      } else {
         Log_Message("Starting session at <%" PRIu64 ", 0x%" PRIx64 ">.\n",
                     core.clientPosition.branchCount, core.clientPosition.xip);
         // The state changes only after the last step. If anything fails, the library stays
         // INITIALIZED and the call can be made again.
         result = TOVIStateSet(TOVI_STATE_PREPARED);
      }
   }
   if (ruxError != nullptr) {
      *ruxError = static_cast<int64_t>(err);
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_PrepareToDebug", result);
   return result;
}

TOVI_EXPORT int
TOVI_StartDebugging(uint64_t pid, const char *imageName, int stop)
{
   // A name is needed only without a pid. If both are given, the pid is used and the name ignored.
   if (pid == 0 && imageName == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubStartDebugging(pid, imageName, stop);
   }
   Log_Message("Calling TOVI_StartDebugging(%" PRIu64 ", %s, %d).\n", pid,
               imageName != nullptr ? imageName : "NULL", stop);
   int result = TOVIStartOrAttach(false, pid, imageName, stop != 0);
   TOVILogResult("TOVI_StartDebugging", result);
   return result;
}

TOVI_EXPORT int
TOVI_AttachToProcess(uint64_t pid, int stop)
{
   if (pid == 0) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubAttachToProcess(pid, stop);
   }
   Log_Message("Calling TOVI_AttachToProcess(%" PRIu64 ", %d).\n", pid, stop);
   int result = TOVIStartOrAttach(true, pid, nullptr, stop != 0);
   TOVILogResult("TOVI_AttachToProcess", result);
   return result;
}

TOVI_EXPORT int
TOVI_IgnoreProcess(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubNoArgs("IgnoreProcess");
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVI_IgnoreProcess().\n");
   // No particular state is required, so the lock is taken by hand, and only if it can exist.
   bool locked = core.state.load() != TOVI_STATE_UNINITIALIZED;
   if (locked) {
      UserRecMutex_Lock(&core.lock);
   }
   // The next event will come from another process and should reach the attach callback again.
   ch.attachReported = false;
   // Events of the ignored process are dropped before the guest runs on, so they cannot be
   // mistaken for those of the next one.
   TOVIFlushEventQueue();
   int result = TOVICommQrcmdCommand("int-invalidate-pid", nullptr);
   if (result != TOVI_SUCCESS) {
      Log_Warning("TOVICommQrcmdCommand(int-invalidate-pid) failed with %d.\n", result);
   } else {
      // The guest is resumed only if the stub gave up the process. Otherwise it stays where it is
      // and the caller gets the error.
      result = TOVIRemoteContinue();
   }
   if (locked) {
      TOVIStateUnlock();
   }
   TOVILogResult("TOVI_IgnoreProcess", result);
   return result;
}

TOVI_EXPORT int
TOVI_GetNextRawEvent(char **text, size_t *length, int *direction, int timeoutMs)
{
   if (text == nullptr || length == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubGetNextRawEvent(text, length, direction, timeoutMs);
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVI_GetNextRawEvent(..., %d).\n", timeoutMs);
   // Read once, so the direction reported to the caller is the one the event is really taken from,
   // even if another thread changes it during the wait.
   int dir = ch.direction.load();
   if (direction != nullptr) {
      *direction = dir;
   }
   TOVIEventCacheEntry entry{};
   // The wait runs without the state lock, so other threads can still interrupt or cancel while
   // this one blocks.
   int result = dir == TOVI_DIRECTION_FORWARD ? TOVIRemoteGetEvent(timeoutMs, &entry)
                                              : TOVIReverseGetNextEvent(timeoutMs, &entry);
   if (result != TOVI_SUCCESS) {
      // A timeout is a normal outcome of polling and gets no warning.
      if (result != TOVI_TIMEOUT) {
         Log_Warning("Problem getting next event.\n");
      }
      Log_Message("TOVI_GetNextRawEvent() failed: %d.\n", result);
      return result;
   }
   bool locked = core.state.load() != TOVI_STATE_UNINITIALIZED;
   if (locked) {
      UserRecMutex_Lock(&core.lock);
   }
   core.clientPosition = entry.position;
   int state = core.state.load();
   // UNINITIALIZED and INITIALIZED are left alone: an event that arrives after the session was
   // cancelled must not bring it back to STOPPED.
   if (state & (TOVI_STATE_PREPARED | TOVI_STATE_RUNNING | TOVI_STATE_STOPPED |
                TOVI_STATE_GOING_LIVE | TOVI_STATE_LIVE)) {
      TOVIStateSet(TOVI_STATE_STOPPED);
   }
   if (locked) {
      TOVIStateUnlock();
   }
   // The start of the recording carries no event for the client, so its text is freed here and
   // *text stays unset. The client position and the STOPPED state have been updated all the same.
   if (entry.kind == TOVI_EVENT_KIND_START) {
      TOVIFreeEventText(entry.event.text, entry.event.length);
      Log_Message("TOVI_GetNextRawEvent() failed: %d.\n", TOVI_START_OF_RECORDING);
      return TOVI_START_OF_RECORDING;
   }
   *text = entry.event.text;
   *length = entry.event.length > 0 ? entry.event.length - 1 : 0;
   Log_Message("TOVI_GetNextRawEvent() succeeded.\n");
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVI_FreeRawEvent(char *text, size_t length)
{
   Log_Message("Calling TOVI_FreeRawEvent(...).\n");
   if (text == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   // Takes the length as TOVI_GetNextRawEvent reported it, without the NUL. The event "0100" is
   // reported as 4 and freed as 5 bytes.
   TOVIFreeEventText(text, static_cast<uint32_t>(length + 1));
   Log_Message("TOVI_FreeRawEvent() succeeded.\n");
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVI_AfterLoaderException(int handled)
{
   Log_Message("Calling TOVI_AfterLoaderException(%d).\n", handled);
   // Recorded before the stub is consulted, so the flag is set on this side in both cases.
   TOVICoreGet().loaderExceptionHandled = handled != 0;
   if (TOVIStub_IsConnected()) {
      return TOVIStubAfterLoaderException(handled);
   }
   Log_Message("TOVI_AfterLoaderException() succeeded.\n");
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVI_Cancel(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubNoArgs("Cancel");
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVI_Cancel().\n");
   int result = TOVIStateCheckAndLock(kAllStates & ~TOVI_STATE_GOING_LIVE, false, nullptr);
   if (result == TOVI_NOT_INITIALIZED) {
      TOVILogResult("TOVI_Cancel", result);
      return result;
   }
   if (TOVIReverseIsRunning()) {
      Log_Message("TOVI_Cancel(): Cancelling reversal.\n");
      // A TOVICommWaitForEvent in progress sees this on its next pass and returns
      // TOVI_REVERSE_CANCELED. The flag stays set until the next TOVI_PrepareToDebug, TOVI_Init or
      // TOVI_Terminate clears it.
      ch.cancelRequest = true;
      ch.direction = TOVI_DIRECTION_FORWARD;
   }
   // Also reached without a running session, where there may be no recording or VM. The calls
   // below cope with that, and the state ends as INITIALIZED again.
   TOVIReleaseRecording();
   TOVICommonCleanup();
   TOVIBWPList_Free(&core.breakpoints);
   TOVIBWPList_Free(&core.watchpoints);
   Log_Message("TOVI_Cancel() succeeded.\n");
   TOVIStateSet(TOVI_STATE_INITIALIZED);
   TOVIStateUnlock();
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVI_Kill(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubNoArgs("Kill");
   }
   // LIVE is in the mask, so a live guest is killed directly without first being brought back to
   // STOPPED.
   return TOVIEndSession(TOVI_STATE_STOPPED | TOVI_STATE_LIVE, "TOVI_Kill", TOVIKillWork);
}

TOVI_EXPORT int
TOVI_Detach(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubNoArgs("Detach");
   }
   // LIVE is not in the mask, so TOVIStateCheckAndLock first leaves live mode, and the detach then
   // starts from STOPPED.
   return TOVIEndSession(TOVI_STATE_STOPPED, "TOVI_Detach", TOVIDetachWork);
}

TOVI_EXPORT int
TOVI_Terminate(void)
{
   if (TOVIStub_IsConnected()) {
      return TOVIStubTerminate();
   }
   TOVICore &core = TOVICoreGet();
   TOVIChannel &ch = TOVIChannelGet();
   Log_Message("Calling TOVI_Terminate().\n");
   // Terminating a library that is not initialised counts as success, so a repeated call does
   // nothing.
   if (TOVIStateCheckAndLock(kAllStates & ~TOVI_STATE_GOING_LIVE, false, nullptr) ==
       TOVI_NOT_INITIALIZED) {
      return TOVI_SUCCESS;
   }
   // Cleanup has to come first: it empties the event queue, which is destroyed below, and it uses
   // ch.vm, which is reset further down.
   TOVICommonCleanup();
   TOVIReverseExitModule();
   TOVIEventQueue_DestroyQueue(&ch.queue);
   UserRecMutex_Unlock(&core.lock);
   // The lock is released before it is destroyed. From here on nothing is held, and clearing
   // stateLockReady makes the next TOVI_Init create a new lock.
   UserRecMutex_Destroy(&core.lock);
   stateLockReady = false;
   TOVIReleaseRecording();
   TOVIBWPList_Free(&core.breakpoints);
   TOVIBWPList_Free(&core.watchpoints);
   core.clientPosition = kTOVIPositionUnset;
   TOVIRemoteResetPosition();
   ch.cancelRequest = false;
   ch.callbacks = TOVICallbacks{};
   ch.vm = RUX_INVALID_HANDLE;
   // Written directly together with ch.initialized, which TOVIStateSet would otherwise keep in
   // step. core.host is left as it is for a later TOVI_Init.
   core.state = TOVI_STATE_UNINITIALIZED;
   ch.initialized = false;
   Log_Message("TOVI_Terminate() succeeded.\n");
   return TOVI_SUCCESS;
}

TOVI_EXPORT int
TOVI_SnapshotTake(const char *name, const char *description)
{
   if (name == nullptr) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubSnapshotTake(name, description);
   }
   TOVICore &core = TOVICoreGet();
   Log_Message("Calling TOVI_SnapshotTake('%s', ...).\n", name);
   int result = TOVIStateCheckAndLock(TOVI_STATE_STOPPED, false, nullptr);
   // Every failure of the check is reported as TOVI_WRONG_STATE, an uninitialised library
   // included.
   if (result != TOVI_SUCCESS) {
      result = TOVI_WRONG_STATE;
   } else {
      RuxHandle list = RUX_INVALID_HANDLE;
      RuxError err = RuxPropertyList_AllocPropertyList(core.host, &list,
                                                       RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, 1,
                                                       RUX_PROPERTY_NONE);
      if (err != RUX_OK) {
         Log_Warning("RuxPropertyList_AllocPropertyList() failed: '%s'.\n",
                     Rux_GetErrorText(err, nullptr));
         result = TOVI_FAILURE;
      } else {
         // The snapshot job is not waited for, so TOVI_SUCCESS means that it was requested and not
         // that it is complete. A missing description is passed as an empty string.
         Rux_ReleaseHandle(RuxVM_CreateSnapshot(TOVIChannelGet().vm, name,
                                                description != nullptr ? description : "",
                                                kSnapshotIncludeMemory, list, nullptr, nullptr));
         Rux_ReleaseHandle(list);
      }
   }
   TOVIStateUnlock();
   TOVILogResult("TOVI_SnapshotTake", result);
   return result;
}

TOVI_EXPORT int
TOVI_GetProcInfo(int first, uint32_t *pid, char *name, size_t nameSize)
{
   // The caller's buffer may hold at most 260 bytes. Name may be null if only the pid is wanted.
   if (pid == nullptr || nameSize > kMaxProcessName) {
      return TOVI_INVALID_ARGUMENT;
   }
   if (TOVIStub_IsConnected()) {
      return TOVIStubGetProcInfo(first, pid, name, nameSize);
   }
   Log_Message("Calling TOVI_GetProcInfo(%s).\n", first ? "FIRST" : "NEXT");
   int result = TOVIStateCheckAndLock(TOVI_STATE_PREPARED, false, nullptr);
   if (result == TOVI_SUCCESS) {
      char output[TOVI_MONITOR_OUTPUT_SIZE];
      // A nonzero first asks for the beginning of the process list and 0 for the following entry.
      // The place in the list is not kept on this side, so a caller begins with a nonzero value
      // and goes on with 0.
      result = TOVICommQrcmdCommand(first ? "int-fprocinfo" : "int-nprocinfo", output);
      if (result != TOVI_SUCCESS) {
         Log_Warning("TOVI_GetProcInfo: TOVICommQrcmdCommand failed with err %d.\n", result);
      } else {
         uint64_t value = 0;
         char scratch[kMaxProcessName + 1];
         // The scratch buffer takes the name when the caller passed none, and its own size then
         // replaces nameSize.
         result = TOVICommParseProcessEntry(output, &value, name != nullptr ? name : scratch,
                                            name != nullptr ? nameSize : sizeof scratch);
         if (result == TOVI_SUCCESS) {
            *pid = static_cast<uint32_t>(value);
         }
      }
   }
   // The end of the list is how a caller's loop is meant to finish, so it is returned without a
   // failure message.
   if (result != TOVI_SUCCESS && result != TOVI_END_OF_PROCESS_LIST) {
      Log_Message("TOVI_GetProcInfo failed: %d\n", result);
   }
   TOVIStateUnlock();
   return result;
}

TOVI_EXPORT int
TOVI_WriteMemory(uint64_t address, uint32_t length, const void *)
{
   // The request is logged and refused in every state; nothing is sent to the guest.
   Log_Message("Calling TOVI_WriteMemory(%" PRIx64 ", %u, ...).\n", address, length);
   Log_Message("TOVI_WriteMemory() is not supported.\n");
   return TOVI_FAILURE;
}

TOVI_EXPORT int
TOVI_SetTargetProc(uint64_t pid)
{
   Log_Message("Calling TOVI_SetTargetProc(%" PRIu64 ").\n", pid);
   Log_Message("TOVI_SetTargetProc() is not supported.\n");
   return TOVI_FAILURE;
}
