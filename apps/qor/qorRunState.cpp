/*
 * qorRunState.cpp --
 *
 *    The run-state loop of the VM process, its idle timeout and the power-on
 *    entry (see qorRunState.h). Runs on the main thread only.
 */
#include "qor/qorRunState.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/qorMain.h"
#include "qor/qorState.h"
#include "qor/vmVmdb.h"
#include "thread/vthread.h"
#include "user/msg.h"

#include <cstdlib>

/* The largest whole number of seconds whose microseconds fit a signed 32-bit period. */
static const int32_t MAIN_IDLE_MAX_SECONDS = 2147;
static const int64_t MAIN_WATCH_PERIOD_US = 1000000;
static const int64_t MAIN_POLL_WAIT_US = 1000000;

static VMMain *vmMain;
static bool idleTimerArmed;

VMMain *
Main_GetVMMain(void)
{
   return vmMain;
}

bool
Main_IsPoweredOn(void)
{
   return vmMain != nullptr;
}

bool
Main_HasAttachedUI(void)
{
   return VmVmdb_CountEntries("ui/attached/#") > 0;
}

void
Main_PowerOn(bool restart)
{
   gMainStartup.exitAfterPowerOff = true;
   Log_Message("QOR: power-on%s requested.\n", restart ? " after a reset" : "");
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.powerOn.notYet)This virtual machine cannot be powered on "
               "by this program yet.");
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
}

int32_t
Main_IdleSeconds(void)
{
   int64_t seconds = Config_GetInt64(300, MAIN_IDLE_SETTING);
   if (seconds >= MAIN_IDLE_MAX_SECONDS || seconds > INT32_MAX || seconds < INT32_MIN) {
      return MAIN_IDLE_MAX_SECONDS;
   }
   /* A negative time would be a timer due in the past, which the poll loop refuses. */
   return seconds < 0 ? 0 : (int32_t)seconds;
}

void
Main_IdleTimeout(void *clientData)
{
   (void)clientData;
   idleTimerArmed = false;
   if (!gMainStartup.exitAfterPowerOff) {
      Log_Message("QOR: idle time is up; the process ends at the next power-off.\n");
      gMainStartup.exitAfterPowerOff = true;
   }
   if (!Main_HasAttachedUI() && !Main_IsPoweredOn() &&
       (vmMain == nullptr || !vmMain->powerCycle)) {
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

/* One pass of poll class 0: waits up to a second, or not at all. */
static void
MainPollOnce(bool wait)
{
   Poll_LoopOnce(POLL_CS_MAIN, wait ? MAIN_POLL_WAIT_US : 0);
}

/* The machine has stopped running: take it down and act on the state it was left in. */
static void
MainPowerOff(void)
{
   int t = vmMain->runState;
   if (t == MAIN_RUN_RESET || t == MAIN_RUN_REVERT) {
      vmMain->powerCycle = true;
   }
   vmMain->runState = MAIN_RUN_POWERED_OFF;
   delete vmMain;
   vmMain = nullptr;
   VmVmdb_SetIdle(true);
   Main_ApplyPriority(true);
   MainPollOnce(false);
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   MainPollOnce(false);
   switch (t) {
   case MAIN_RUN_RESET:
      Main_PowerOn(true);
      break;
   case MAIN_RUN_POWER_OFF:
      break;
   case MAIN_RUN_QUIT:
      Main_Exit(0);
   default:
      Log_Warning("QOR: unknown run state %d after power-off.\n", t);
      NOT_REACHED();
   }
}

void
Main_RunStateLoop(void)
{
   /* The default poll loop runs timers in class 0 only; the watch tick sits there. */
   Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, VThread_WatchTick,
                    nullptr, POLL_REALTIME, MAIN_WATCH_PERIOD_US, nullptr);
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
         if (vmMain->runState != MAIN_RUN_QUIT) {
            gMainStartup.startFlagP = false;
            vmMain->runState = MAIN_RUN_RUNNING;
         }
         MainPowerOff();
      } else if (gMainStartup.exitAfterPowerOff) {
         Log_Message("QOR: the machine is off and the process was asked to end with it.\n");
         Main_Exit(0);
      } else {
         MainPollOnce(true);
      }
   }
}
