/*
 * qorRunState.cpp --
 *
 *    The run states of the VM process and their requests, the run of the
 *    powered-on machine and its activity accounting (see qorRunState.h).
 *    Runs on the main thread only.
 */
#include "qor/qorRunState.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "pollDefault/poll.h"
#include "qor/locks/qorLocks.h"
#include "qor/monitor/monitor.h"
#include "qor/qorState.h"
#include "qor/uiRequests.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "user/msg.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

/* The largest whole number of seconds whose microseconds fit a signed 32-bit period. */
static const int32_t MAIN_IDLE_MAX_SECONDS = 2147;

// Null means that no machine is powered on; there is no separate flag, so code here tests the
// pointer before reading the state.
static VMMain *vmMain;
/* Power-on settings of the activity accounting. */
static bool activityOff;
// While set, contention reports leave contentionCount alone, so its value stays as it was.
static bool activityFrozen;
// Holds 0 or 1, so it can be multiplied by the direction of a change.
static int8_t lockHolderBoost;
/* Raised while threads contend for the machine lock; Main_RunVM then tries before it waits. */
static std::atomic<int32_t> contentionCount{0};

VMMain *
Main_GetVMMain(void)
{
   return vmMain;
}

VMMain *
Main_ReplaceVMMain(VMMain *vm)
{
   // The old record is handed back, not deleted: the caller has to keep it and put it back or free
   // it.
   VMMain *old = vmMain;
   vmMain = vm;
   return old;
}

bool
Main_GoesOnRunning(void)
{
   return vmMain != nullptr &&
          (vmMain->runState == MAIN_RUN_POWERING_ON || vmMain->runState == MAIN_RUN_RUNNING);
}

bool
Main_IsPoweredOn(void)
{
   return vmMain != nullptr;
}

bool
Main_HasAttachedUI(void)
{
   /* Every live peer connection is a user interface (the host services' among them). */
   return VmVmdb_CountEntries(nullptr) > 0;
}

int32_t
Main_IdleSeconds(void)
{
   int64_t seconds = Config_GetInt64(300, MAIN_IDLE_SETTING);
   // Compared as 64 bits before the cast, so a setting of 5000000000 gives 2147 instead of a
   // wrapped number.
   if (seconds >= MAIN_IDLE_MAX_SECONDS || seconds > INT32_MAX || seconds < INT32_MIN) {
      return MAIN_IDLE_MAX_SECONDS;
   }
   /* A negative time would be a timer due in the past, which the poll loop refuses. */
   return seconds < 0 ? 0 : (int32_t)seconds;
}

/* ---- Requests ---- */

static int32_t revertSnapshotId = -2;
// Main_RunVM hands its address to the poll loop, so raising it ends the current round early.
static bool pollExit;

bool
Main_StepPending(const char *request, int severity)
{
   // A true result means that the user has already been told, so callers return without a message
   // of their own.
   if (Main_IsSlot3Settled()) {
      return false;
   }
   Msg_PostFmt(severity, "@&!*@*@(qor.request.stepPending)The virtual machine cannot %s now: "
               "an operation is still in progress.", request);
   return true;
}

void
Main_RequestStop(void)
{
   if (Main_StepPending("power off", MSG_ERROR)) {
      return;
   }
   if (vmMain == nullptr || vmMain->runState != MAIN_RUN_RUNNING) {
      if (vmMain != nullptr &&
          (vmMain->runState == MAIN_RUN_POWER_OFF || vmMain->runState == MAIN_RUN_QUIT)) {
         Log_Message("QOR: a stop is already under way (state %d).\n", vmMain->runState);
      } else {
         Log_Warning("QOR: stop refused: the machine is not running.\n");
      }
      return;
   }
   // A stop signals the monitor itself, unlike a reset or a revert. The new state is then found by
   // Main_RunVM after its poll round.
   Monitor_Get()->signalRunExit();
   vmMain->runState = MAIN_RUN_POWER_OFF;
}

void
Main_RequestReset(void)
{
   if (Main_StepPending("reset", MSG_ERROR)) {
      return;
   }
   if (!Main_IsPoweredOn() || vmMain->runState != MAIN_RUN_RUNNING) {
      // The -1 stands for a machine that is off, as there is no record to take a state from.
      Log_Warning("QOR: reset refused: the machine is not running (state %d).\n",
                  vmMain != nullptr ? vmMain->runState : -1);
      return;
   }
   Log_Message("QOR: reset requested.\n");
   vmMain->runState = MAIN_RUN_RESET;
}

void
Main_RequestRevert(int32_t snapshotId, bool mustBeFalse)
{
   if (mustBeFalse) {
      NOT_IMPLEMENTED();
   }
   if (Main_StepPending("revert", MSG_ERROR)) {
      return;
   }
   if (!Main_IsPoweredOn() || vmMain->runState != MAIN_RUN_RUNNING) {
      Log_Warning("QOR: revert refused: the machine is not running.\n");
      return;
   }
   Log_Message("QOR: revert to snapshot %d requested.\n", snapshotId);
   // Stored after the checks, so a refused revert leaves the earlier id untouched.
   revertSnapshotId = snapshotId;
   Main_ClearGuestRequestState();
   vmMain->runState = MAIN_RUN_REVERT;
}

bool
Main_RequestStopEx(int mode, bool quiet, int argument)
{
   // The pending step is tested first, so its message is posted even when the machine is off. Past
   // this point the record exists, and the code below reads it without a null test.
   if (Main_StepPending("power off", quiet ? MSG_WARNING : MSG_ERROR) || !Main_IsPoweredOn()) {
      return false;
   }
   if (!Monitor_Get()->mustStopNow()) {
      if (UiRequest_Stop(mode, quiet, argument)) {
         return true;
      }
      /* No user interface carries the stop out: the core stops the machine itself. */
      if (vmMain->runState == MAIN_RUN_POWER_OFF || vmMain->runState == MAIN_RUN_QUIT) {
         return true;
      }
      // Covers powering on, reset and revert, which Main_RequestStop would refuse as well; testing
      // here lets the caller get false.
      if (vmMain->runState != MAIN_RUN_RUNNING) {
         Log_Warning("QOR: stop refused: the machine is not running (state %d).\n",
                     vmMain->runState);
         return false;
      }
      Log_Message("QOR: stopping the machine (%d) without its user interface.\n", mode);
      Main_RequestStop();
      return true;
   }
   Log_Warning("QOR: the machine must stop at once; stopping without its user interface.\n");
   Main_RequestStop();
   return true;
}

void
Main_GetProductInfo(const char **name, const char **version, char *build, size_t buildSize,
                    int *number)
{
   *name = ProductState_GetName();
   *version = ProductState_GetVersion();
   // The number is padded to five digits, so 123 becomes "build-00123". A short buffer gets a cut
   // but terminated string.
   snprintf(build, buildSize, "build-%05u", ProductState_GetBuildNumber());
   *number = 2;
}

int32_t
Main_GetRevertSnapshotId(void)
{
   return revertSnapshotId;
}

void
Main_ClearRevertSnapshotId(void)
{
   revertSnapshotId = -2;
}

void
Main_ReadActivitySettings(void)
{
   activityOff = Config_GetBool(false, "qor.activity.off");
   activityFrozen = Config_GetBool(false, "qor.activity.frozen");
   lockHolderBoost = Config_GetBool(false, "qor.activity.boost") ? 1 : 0;
}

/* What a host connection's loss sets off: the run-state loop's countdown, once it is installed. */
static MainHostLostFn hostLostHandler;

MainHostLostFn
Main_SetHostLostHandler(MainHostLostFn fn)
{
   MainHostLostFn old = hostLostHandler;
   hostLostHandler = fn;
   return old;
}

void
Main_HostConnectionLost(void)
{
   // Before the run-state loop installs its handler, a lost connection has no effect.
   if (hostLostHandler != nullptr) {
      hostLostHandler();
   }
}

void
Main_SetBusy(bool enter)
{
   ASSERT(vmMain != nullptr);
   if (enter) {
      // The two branches mirror each other: the count rises before the monitor is told and falls
      // after it, so busyCount is above zero during both calls.
      vmMain->busyCount++;
      Monitor_Get()->busy(true);
   } else {
      Monitor_Get()->busy(false);
      vmMain->busyCount--;
   }
   // Entering or leaving can change the poll class. Ending the round makes Main_RunVM choose again
   // instead of waiting up to a second in the old class.
   pollExit = true;
}

/* ---- Running ---- */

int
Main_RunVMPollClass(void)
{
   // Tested first, so a checkpoint phase wins over a busy section.
   if (Main_GetRunPhase() != 0) {
      return 3;
   }
   return vmMain != nullptr && vmMain->busyCount != 0 ? 1 : 0;
}

/* The thread-table id of the machine lock's holder, -1 when unknown. */
static int
MainLockHolder(UserRecMutex *lock)
{
   uint32_t owner = Atomic_Read32(&lock->owner);
   // An owner field of all ones means no owner; it is mapped to -1, which fails the CPU range test
   // of the caller.
   return owner == (uint32_t)-1 ? -1 : (int)owner;
}

/*
 * Takes the machine lock again after a poll round. While threads contend
 * for it and the holder is a virtual CPU, the main thread counts as waiting
 * and the holder is boosted until the lock is free.
 */
static void
MainRetakeMachineLock(UserRecMutex *lock, VMMain *vm)
{
   if (contentionCount.load() <= 0) {
      UserRecMutex_Lock(lock);
      return;
   }
   // Tried before the holder is looked up: when the lock is free, no activity has to be recorded.
   if (UserRecMutex_TryLock(lock)) {
      return;
   }
   int holder = MainLockHolder(lock);
   // With three CPUs the ids 4 to 6 pass. Another holder, or an unknown one, gets a plain wait
   // without a boost.
   bool vcpuHolder = holder >= VCPU_FIRST_THREAD && holder < VCPU_FIRST_THREAD + vm->numVCpus;
   if (!vcpuHolder || activityOff) {
      UserRecMutex_Lock(lock);
      return;
   }
   const MonitorOps *monitor = Monitor_Get();
   // Asked once and kept, so the raising and the lowering call below are either both made or both
   // left out.
   bool boosted = monitor->acceptsActivity();
   int cpu = holder - VCPU_FIRST_THREAD;
   Main_ThreadActivity(MAIN_ACTIVITY_WAITING, true, -1, false, false);
   if (boosted) {
      Main_ThreadActivity(MAIN_ACTIVITY_VCPU, true, cpu, false, false);
   }
   // The calls before and after this wait are pairs. Returning between them would leave the main
   // thread counted as waiting and the CPU boosted.
   UserRecMutex_Lock(lock);
   if (boosted) {
      Main_ThreadActivity(MAIN_ACTIVITY_VCPU, false, cpu, false, false);
   }
   Main_ThreadActivity(MAIN_ACTIVITY_WAITING, false, -1, false, false);
}

void
Main_RunVM(VMMain *vm)
{
   const MonitorOps *monitor = Monitor_Get();
   UserRecMutex *lock = Main_GetMachineLock();
   bool logged = false;
   // Adds one that the idle call at the end takes away, so the function must not return in
   // between.
   Main_ThreadActivity(MAIN_ACTIVITY_BUSY, true, -1, false, false);
   if (lock != nullptr) {
      UserRecMutex_Lock(lock);
   }
   for (;;) {
      // Reads and clears in one step, so a wake-up raised by another thread just afterwards stays
      // set for the next pass.
      if (vm->wakeUpPending.exchange(false)) {
         monitor->notifyWakeUp();
      }
      // Cleared before the class is chosen. A Main_SetBusy called during the poll then ends that
      // round, and the next pass sees the new count.
      pollExit = false;
      int pollClass = Main_RunVMPollClass();
      // The lock is given up for the poll, which may last a second, so that virtual CPU threads
      // can take it meanwhile.
      if (lock != nullptr) {
         UserRecMutex_Unlock(lock);
      }
      Poll_LoopOnce(pollClass, MAIN_POLL_WAIT_US, &pollExit);
      if (lock != nullptr) {
         MainRetakeMachineLock(lock, vm);
      }
      // Tested after the lock is taken again, so the loop ends with it held and the unlock below
      // matches. At least one round is polled.
      if (!monitor->isRunning()) {
         break;
      }
      // Relies on the enum's order: 3 to 6 are reset, power off, quit and revert, while 2, powered
      // off, stays outside.
      if (vm->runState >= MAIN_RUN_RESET && vm->runState <= MAIN_RUN_REVERT) {
         if (!logged) {
            Log_Message("QOR: stopping the virtual CPUs (state %d).\n", vm->runState);
            logged = true;
         }
         // Repeated on each pass until the monitor reports that it has stopped; just the log line
         // is limited to one.
         monitor->stopVCpus();
      }
   }
   if (lock != nullptr) {
      UserRecMutex_Unlock(lock);
   }
   Main_ThreadActivity(MAIN_ACTIVITY_IDLE, true, -1, false, false);
}

void
Main_ThreadActivity(MainActivity kind, bool up, int cpu, bool withMain, bool boostFlag)
{
   if (activityOff) {
      return;
   }
   int32_t s = up ? 1 : -1;
   // The boost follows the direction, so a later call with the same flags takes back what the
   // first one added.
   int32_t boost = (lockHolderBoost != 0 || boostFlag) ? s : 0;
   switch (kind) {
   case MAIN_ACTIVITY_BUSY:
      VThread_AddTimes(0, 1, 0, 0);
      break;
   case MAIN_ACTIVITY_IDLE:
      VThread_AddTimes(0, -1, 0, 0);
      break;
   case MAIN_ACTIVITY_WAITING:
      // The boost here comes from the setting alone; boostFlag has no part in it.
      VThread_AddTimes(0, 0, s, lockHolderBoost * s);
      break;
   case MAIN_ACTIVITY_CONTENTION:
      if (!activityFrozen) {
         contentionCount.fetch_add(s);
      }
      break;
   case MAIN_ACTIVITY_VCPU:
      if (withMain) {
         VThread_AddTimes(0, s, s, boost);
      }
      if (Monitor_Get()->acceptsActivity()) {
         int count = vmMain != nullptr ? vmMain->numVCpus : 0;
         for (int i = 0; i < count; i++) {
            // With three CPUs, cpu 1 changes thread 5 alone, while -1 changes threads 4 to 6.
            // Without a record the count is 0 and nothing happens.
            if (cpu == -1 || cpu == i) {
               VThread_AddTimes(VCPU_FIRST_THREAD + i, s, boost, 0);
            }
         }
      }
      break;
   }
}
