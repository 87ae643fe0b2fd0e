/*
 * qorRunLoop.cpp --
 *
 *    The run-state loop of the VM process (see qorRunLoop.h).
 */
#include "qor/startup/qorRunLoop.h"

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/deviceRegistry/device.h"
#include "qor/ui/mksThread.h"
#include "qor/hostCheck.h"
#include "qor/monitor/monitor.h"
#include "qor/startup/moduleTable.h"
#include "qor/locks/qorLocks.h"
#include "qor/startup/qorMain.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsUpdate.h"
#include "qor/uiRequests.h"
#include "qor/ui/uiThread.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "thread/vthread.h"
#include "user/msg.h"

#include <atomic>
#include <algorithm>
#include <csignal>
#include <cstdlib>

static const int64_t MAIN_WATCH_PERIOD_US = 1000000;

static bool idleTimerArmed;

void
Main_IdleTimeout(void *clientData)
{
   VMMain *vm = Main_GetVMMain();
   (void)clientData;
   idleTimerArmed = false;
   if (!gMainStartup.exitAfterPowerOff) {
      Log_Message("QOR: idle time is up; the process ends at the next power-off.\n");
      gMainStartup.exitAfterPowerOff = true;
   }
   if (!Main_HasAttachedUI() && !Main_IsPoweredOn() &&
       (vm == nullptr || !vm->powerCycle)) {
      Log_Message("QOR: idle with no user interface attached; exiting.\n");
      Main_Exit(0);
   }
}

static void
MainRemoveIdleTimer(void)
{
   if (idleTimerArmed) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, Main_IdleTimeout, nullptr,
                          POLL_REALTIME);
      idleTimerArmed = false;
   }
}

void
Main_RequestPowerOn(void)
{
   if (Main_IsPoweredOn() || gMainStartup.powerOnRequested) {
      Log_Message("QOR: power-on request ignored: the machine is %s.\n",
                  Main_IsPoweredOn() ? "on" : "already to be powered on");
      return;
   }
   gMainStartup.powerOnRequested = true;
}

void
Main_RequestQuit(void)
{
   VMMain *vm = Main_GetVMMain();
   if (gMainStartup.exiting) {
      Log_Warning("QOR: quit refused: the process is exiting already.\n");
      return;
   }
   if (vm == nullptr || vm->runState == MAIN_RUN_POWERING_ON) {
      Main_Exit(0);
   }
   if (vm->runState == MAIN_RUN_POWERED_OFF || vm->runState > MAIN_RUN_REVERT) {
      Log_Warning("QOR: quit refused in state %d.\n", vm->runState);
      return;
   }
   vm->runState = MAIN_RUN_QUIT;
}

bool
Main_RequestUI(int kind, void (*done)(void *data, bool ok), void *data)
{
   int slot0 = Main_GetStateSlot(0);
   int slot1 = Main_GetStateSlot(1);
   bool ok = false;
   switch (kind) {
   case 1:
   case 2:
      ok = slot0 == MAIN_STATE_POWERED_ON && Main_HasAttachedUI();
      break;
   case 3:
      ok = slot0 == MAIN_STATE_POWERED_OFF && slot1 != MAIN_STATE_SUSPENDED &&
           slot1 != MAIN_STATE_SUSPENDED_FLAGGED;
      break;
   case 4:
      ok = slot0 == MAIN_STATE_POWERED_OFF;
      break;
   case 5:
      ok = slot0 == MAIN_STATE_POWERED_ON && Main_HasAttachedUI() && UiRequest_Accepts();
      break;
   default:
      break;
   }
   if (!ok) {
      Log_Warning("QOR: user-interface request %d refused in state %d.\n", kind, slot0);
      return false;
   }
   if (kind == 3 || kind == 4) {
      Main_RequestPowerOn();
   }
   return UiRequest_Queue(kind, done, data);
}

/* ---- Power-on ---- */

/* What a snapshot or roaming operation under way ends with when the power-on fails. */
static const char kPowerOnFailedCancel[] =
   "@&!*@*@(qor.powerOn.cancelSnapshot)The operation was cancelled because the virtual machine "
   "could not be powered on.";

/* The last power-on failed: the process that ends with it says so in its exit code. */
static bool lastPowerOnFailed;

/* The failure path of a power-on; created tells whether the record exists. */
static void
MainPowerOnFailed(bool created)
{
   lastPowerOnFailed = true;
   if (created) {
      VMMain *vm = Main_GetVMMain();
      if (vm->runState != MAIN_RUN_POWERING_ON) {
         Log_Warning("QOR: power-on failed in state %d.\n", vm->runState);
         NOT_REACHED();
      }
      vm->runState = MAIN_RUN_POWERED_OFF;
      vm->powerCycle = false;
      (void)Main_CancelSnapshotOperation(kPowerOnFailedCancel);
      Poll_PowerOffSweep();
      Device_UnlinkAll();
      Main_SetMachineLockLive(false);
      delete Main_ReplaceVMMain(nullptr);
   }
   (void)Main_CancelSnapshotOperation(kPowerOnFailedCancel);
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   VmVmdb_SetIdle(true);
   RuxServer_ReportStateChange(0, MAIN_STATE_POWERED_OFF, true, 0);
}

void
Main_PowerOn(bool restart)
{
   Log_Warning("QOR: powering on%s.\n", restart ? " after a reset" : "");
   gMainStartup.exitAfterPowerOff = true;
   lastPowerOnFailed = false;
   uint32_t ownBuild = Main_OwnBuildNumber();
   int64_t launcherBuild = Main_LauncherBuildNumber();
   Log_Message("QOR: build %u, launcher build %lld.\n", ownBuild, (long long)launcherBuild);

   /* A user interface of another build may not drive this process. */
   bool override = Config_GetBool(false, "qor.powerOn.noChecks");
   if (Main_HasAttachedUI() && !override && launcherBuild != (int64_t)ownBuild) {
      const char *uiVersion = gMainStartup.launcherVersion != nullptr
                                 ? gMainStartup.launcherVersion
                                 : "unknown";
      Log_Warning("QOR: the user interface is version %s build %lld, this process version %s "
                  "build %u.\n", uiVersion, (long long)launcherBuild, Main_OwnVersion(), ownBuild);
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.powerOn.version)%s cannot power on this virtual "
                  "machine: its user interface is version %s (build %lld), this virtual "
                  "machine process version %s (build %u).",
                  ProductState_GetName(), uiVersion, (long long)launcherBuild, Main_OwnVersion(),
                  ownBuild);
      MainPowerOnFailed(false);
      return;
   }
   if (!override) {
      for (int check = 0; check < MAIN_POWERON_CHECKS; check++) {
         if (Main_PowerOnRefused(check)) {
            Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.powerOn.refused)%s cannot power on this "
                        "virtual machine now.", ProductState_GetName());
            MainPowerOnFailed(false);
            return;
         }
      }
      if (Main_PowerOnNeedsHint() &&
          Msg_Hint(0, 0, "@&!*@*@(qor.powerOn.hint)Power on the virtual machine anyway?") == 1) {
         MainPowerOnFailed(false);
         return;
      }
   }
   char *dir = Config_GetString("", "workingDir");
   bool dirOk = dir == nullptr || dir[0] == '\0' || File_IsDir(dir);
   if (!dirOk) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.powerOn.workingDir)The working directory \"%s\" does "
                  "not exist.", dir);
   }
   free(dir);
   if (!dirOk) {
      MainPowerOnFailed(false);
      return;
   }
   Host_ApplyProcessorAffinity();
   VmVmdb_PublishConfig();

   VMMain *vm = new VMMain();
   (void)Main_ReplaceVMMain(vm);
   vm->runState = MAIN_RUN_POWERING_ON;
   vm->powerCycle = restart;
   Main_SetMachineLockLive(true);
   Main_SetStateSlot(0, MAIN_STATE_POWERING_ON);
   Poll_MachineStarting();
   bool ok = ModuleTable_PowerOn();
   Log_Message("QOR: the module power-on table %s.\n", ok ? "succeeded" : "failed");
   vm->powerCycle = false;
   if (!ok) {
      MainPowerOnFailed(true);
      return;
   }
   Main_ApplyPriority(false);
   Main_ReadActivitySettings();
   VmVmdb_SetIdle(false);
   if (restart) {
      RuxServer_ReportStateChange(0, MAIN_STATE_RESTARTED, true, 0);
   }
}

void
Main_RunMachine(void)
{
   VMMain *vm = Main_GetVMMain();
   if (vm->runState == MAIN_RUN_QUIT) {
      return;
   }
   gMainStartup.startFlagP = false;
   vm->runState = MAIN_RUN_RUNNING;
   const MonitorOps *monitor = Monitor_Get();
   monitor->runEntry();
   Main_RunVM(vm);
   monitor->runExit();
}

/* One pass of the main poll class: waits up to a second, or not at all. */
static void
Main_PumpPollClass2(bool wait)
{
   Poll_LoopOnce(POLL_CS_MAIN, wait ? MAIN_POLL_WAIT_US : 0, nullptr);
}

/* The machine has stopped running: take it down and act on the state it was left in. */
void
Main_PowerOffAndAct(void)
{
   VMMain *vm = Main_GetVMMain();
   int t = vm->runState;
   if (t == MAIN_RUN_RESET || t == MAIN_RUN_REVERT) {
      vm->powerCycle = true;
   }
   vm->runState = MAIN_RUN_POWERED_OFF;
   {
      STATS_NESTED_SCOPE(STATS_SET_STOP_RUN);
      Poll_PowerOffSweep();
   }
   {
      STATS_NESTED_SCOPE(STATS_SET_STOP_DEVICES);
      Device_UnlinkAll();
      Main_SetMachineLockLive(false);
   }
#if QOR_STATS_BUILD
   /* The stop's own sample, while the record still tells the virtual CPUs. */
   if (t != MAIN_RUN_POWERED_OFF) {
      STATS_NESTED_SCOPE(STATS_SET_STOP_SAMPLE);
      Stats_Sample();
      Stats_ReportCpus();
   }
#endif
   {
      STATS_NESTED_SCOPE(STATS_SET_STOP_FREE);
      delete Main_ReplaceVMMain(nullptr);
   }
   VmVmdb_SetIdle(true);
   Main_ApplyPriority(true);
   Main_PumpPollClass2(false);
   /* The power-off of a reset is not published: the machine runs on. */
   VmVmdb_SetSkipPoweredOff(t == MAIN_RUN_RESET);
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   VmVmdb_SetSkipPoweredOff(false);
   Main_PumpPollClass2(false);
   switch (t) {
   case MAIN_RUN_RESET:
      Main_PowerOn(true);
      break;
   case MAIN_RUN_POWER_OFF:
      break;
   case MAIN_RUN_QUIT:
      Main_Exit(0);
   case MAIN_RUN_REVERT:
      if (Main_RevertToSnapshot(Main_GetRevertSnapshotId()) != 0) {
         Panic("QOR: the revert to snapshot %d failed.\n", Main_GetRevertSnapshotId());
      }
      Main_ClearRevertSnapshotId();
      break;
   default:
      Log_Warning("QOR: unknown run state %d after power-off.\n", t);
      NOT_REACHED();
   }
}

/*
 * SIGINT and SIGTERM ask for what a power-off request asks, and the
 * process ends with the machine: the handler only records the signal, and
 * a tick of the main class acts on it on the main thread once the machine
 * is in a state that takes a stop (a power-on or reset under way finishes
 * first).
 */
/* Set by the handler, which may run on any of the process's threads. */
static std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
static bool stopSignalTaken;
static const int64_t MAIN_STOP_SIGNAL_PERIOD_US = 100000;
/* The host went and none came back within the idle time: the same stop, taken by the tick. */
static bool hostLostStop;
static bool hostLostTimerArmed;

static void
MainOnStopSignal(int signo)
{
   stopSignal = signo;
}

static void
MainStopSignalTick(void *clientData)
{
   VMMain *vm = Main_GetVMMain();
   (void)clientData;
   int signo = stopSignal;
   if ((signo == 0 && !hostLostStop) || stopSignalTaken) {
      return;
   }
   if (vm != nullptr && vm->runState != MAIN_RUN_RUNNING &&
       vm->runState != MAIN_RUN_POWER_OFF && vm->runState != MAIN_RUN_QUIT) {
      return;   /* powering on, resetting or reverting: taken at a later tick */
   }
   stopSignalTaken = true;
   if (signo != 0) {
      Log_Message("QOR: signal %d: the machine powers off and the process ends.\n", signo);
   } else {
      Log_Message("QOR: no host came back: the machine powers off and the process ends.\n");
   }
   gMainStartup.exitAfterPowerOff = true;
   gMainStartup.powerOnRequested = false;
   if (vm == nullptr) {
      Main_Exit(0);
   }
   if (vm->runState == MAIN_RUN_RUNNING) {
      Main_RequestStop();
   }
}

/* Set while the countdown runs with no host (none yet, or one went): a host found is logged. */
static bool hostLostAnnounced;

static void MainHostLostTimeout(void *clientData);

/*
 * (Re)starts the lost-host countdown. It runs from the start of the
 * run-state loop and again after every look that finds a host: a
 * connection that no watch follows (a broker client's) is found gone at
 * the next look, and a watched one restarts it when it goes.
 */
static void
MainArmHostLostTimer(int32_t seconds)
{
   if (hostLostTimerArmed) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, MainHostLostTimeout, nullptr,
                          POLL_REALTIME);
   }
   hostLostTimerArmed =
      Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, MainHostLostTimeout, nullptr,
                       POLL_REALTIME, (int64_t)seconds * 1000000, nullptr) == POLL_STATUS_OK;
}

static void
MainHostLostTimeout(void *clientData)
{
   (void)clientData;
   hostLostTimerArmed = false;
   if (Main_HasAttachedUI()) {
      if (hostLostAnnounced) {
         Log_Message("QOR: a host is attached; the machine goes on.\n");
         hostLostAnnounced = false;
      }
      /* Looks at least a second apart, also with an idle time of 0. */
      MainArmHostLostTimer(std::max<int32_t>(Main_IdleSeconds(), 1));
      return;
   }
   hostLostStop = true;
   MainStopSignalTick(nullptr);
}

static void
MainHostConnectionLost(void)
{
   int32_t seconds = Main_IdleSeconds();
   Log_Message("QOR: a host connection has gone; without a host the machine powers off in %d "
               "seconds.\n", seconds);
   hostLostAnnounced = true;
   MainArmHostLostTimer(seconds);
}

static void
MainInstallStopSignals(void)
{
   struct sigaction sa = {};
   sa.sa_handler = MainOnStopSignal;
   sa.sa_flags = SA_RESTART;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGINT, &sa, nullptr);
   sigaction(SIGTERM, &sa, nullptr);
   Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, MainStopSignalTick,
                    nullptr, POLL_REALTIME, MAIN_STOP_SIGNAL_PERIOD_US, nullptr);
}

/* One record of the guest session's changes that the tools sent. */
static void
MainGuestUpdate(void *, const ToolsUpdateRecord *record)
{
   Log_Message("QOR: guest update of kind %u for item %u.\n", record->kind, record->item);
}

/* The tools' queued update texts, parsed once a second while the tools run. */
static void
MainDrainGuestUpdates(void *)
{
   if (Tools_PendingUpdateCount() > 0 && Tools_GetState()->flags != 0) {
      Tools_DrainUpdates(nullptr, MainGuestUpdate);
   }
}

void
Main_RunStateLoop(void)
{
   /* The watch tick runs in every class the main thread polls. */
   const PollClassSet mainClasses = {{0xF, 0, 0, 0}};
   Poll_AddCallback(mainClasses, POLL_FLAG_PERIODIC, VThread_WatchTick, nullptr, POLL_REALTIME,
                    MAIN_WATCH_PERIOD_US, nullptr);
   Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                    MainDrainGuestUpdates, nullptr, POLL_REALTIME, MAIN_WATCH_PERIOD_US, nullptr);
   MainInstallStopSignals();
   /* A machine that no host ever attaches to powers off as one whose host went. */
   if (!Main_HasAttachedUI()) {
      Log_Message("QOR: no host is attached; without one the machine powers off in %d seconds.\n",
                  Main_IdleSeconds());
      hostLostAnnounced = true;
   }
   MainArmHostLostTimer(Main_IdleSeconds());
   if (gMainStartup.powerOnRequested) {
      Main_PowerOn(false);
      gMainStartup.powerOnRequested = false;
   } else {
      int32_t seconds = Main_IdleSeconds();
      Log_Message("QOR: idle timeout in %d seconds.\n", seconds);
      if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, Main_IdleTimeout, nullptr,
                           POLL_REALTIME, (int64_t)seconds * 1000000, nullptr) == POLL_STATUS_OK) {
         idleTimerArmed = true;
      }
   }
   for (;;) {
      if (gMainStartup.powerOnRequested) {
         Main_PowerOn(false);
         gMainStartup.powerOnRequested = false;
      } else if (Main_IsPoweredOn()) {
         MainRemoveIdleTimer();
         /*
          * The user-interface thread (thread-table entry 1) runs beside the
          * machine; from then on two threads poll and add callbacks, so the
          * loop's lists are kept under its lock.
          */
         if (Main_GetVMMain()->runState != MAIN_RUN_QUIT) {
            Poll_StartMultithreaded();
         }
         bool uiThread = Main_GetVMMain()->runState != MAIN_RUN_QUIT && MksThread_Start();
         Main_RunMachine();
         if (uiThread) {
            UiThread_SignalStop();
            (void)MksThread_Stop();
         }
         Main_PowerOffAndAct();
      } else if (gMainStartup.exitAfterPowerOff) {
         Log_Message("QOR: the machine is off and the process was asked to end with it.\n");
         Main_Exit(lastPowerOnFailed ? 1 : 0);
      } else {
         Main_PumpPollClass2(true);
      }
   }
}

void
Main_InstallRunLoop(void)
{
   (void)Main_SetHostLostHandler(MainHostConnectionLost);
}
