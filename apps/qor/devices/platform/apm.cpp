/*
 * apm.cpp --
 *
 *    Power-management calls of the guest firmware (contract in apm.h).
 */
#include "qor/devices/platform/apm.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/chipset.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

ApmState apm;
bool watchdogOn = false;

void
Apm_Watchdog(void *)
{
   if (apm.pollCount == apm.lastPollCount) {
      apm.guestPolls = 0;
      apm.events = 0;
   } else if (apm.pollCount - apm.lastPollCount >= 4 && apm.state != APM_STATE_NORMAL &&
              apm.state != APM_STATE_HOST_REQUEST && apm.state != APM_STATE_RESUMED) {
      Log_Message("APM: the guest polls again; back to the normal state.\n");
      apm.state = APM_STATE_NORMAL;
   }
   apm.lastPollCount = apm.pollCount;
}

bool
RequestStop(bool hostRequest)
{
   Log_Message("APM: stopping the machine (reason \"%s\").\n", APM_REASON);
   return Main_RequestStopEx(hostRequest ? 1 : 0, true, 0);
}

/*
 * The command's result is the guest's EAX, so a refused suspend answers
 * its AH error in the result itself (a register write alone would be
 * overwritten by the port read's value); every other case answers -1.
 */
uint32_t
Apm_SetPowerState(void)
{
   uint32_t result = 0xFFFFFFFFu;
   uint32_t requested = GuestReg_Get(GUESTREG_EBX) & 0xFFFF;
   uint32_t previous = apm.state;
   switch (requested) {
   case 1:
      if (apm.state != APM_STATE_NORMAL) {
         Log_Message("APM: the guest is ready again.\n");
         apm.state = APM_STATE_NORMAL;
      }
      break;
   case 4:
      Log_Message("APM: the guest asks for a suspend.\n");
      Apm_QueueEvent(3);
      apm.state = APM_STATE_SUSPENDING;
      if (!RequestStop(previous == APM_STATE_HOST_REQUEST && apm.hostRequest != 0)) {
         uint32_t eax = GuestReg_Get(GUESTREG_EAX);
         result = (eax & 0xFFFF00FFu) | (uint32_t)APM_ERR_STATE << 8;
         GuestReg_Set(GUESTREG_EAX, result);
         apm.state = APM_STATE_NORMAL;
      }
      break;
   case 7:
      Log_Message("APM: the guest powers off.\n");
      Main_RequestStop();
      break;
   case 10:
      if (apm.state != APM_STATE_HOST_REQUEST) {
         break;
      }
      apm.state = APM_STATE_NORMAL;
      if (apm.hostRequest == 0) {
         static const char *const choices[] = {"@&!*@*@(button.yes)Yes",
                                               "@&!*@*@(button.no)No", nullptr};
         int answer = Msg_QuestionF(choices, 0,
                                    "@&!*@*@(msg.apm.suspend)The guest operating system asks "
                                    "to suspend the virtual machine. Suspend it now?");
         if (answer != 0) {
            Log_Message("APM: the user declined the guest's suspend.\n");
            break;
         }
      }
      Log_Message("APM: the guest confirms the suspend.\n");
      (void)RequestStop(apm.hostRequest != 0);
      Apm_QueueEvent(7);
      break;
   default:
      Log_Warning("APM: unsupported power state 0x%x.\n", requested);
      break;
   }
   apm.hostRequest = 0;
   return result;
}

uint32_t
Apm_GetEvent(void)
{
   apm.pollCount++;
   apm.guestPolls = 1;
   if (apm.events == 0) {
      return 0xFFFFFFFFu;
   }
   uint32_t event = 32 - (uint32_t)__builtin_clz(apm.events);
   apm.events &= ~(1u << (event - 1));
   return event;
}

}  // namespace

ApmState *
Apm_Get(void)
{
   return &apm;
}

void
Apm_QueueEvent(uint32_t event)
{
   if (event >= 1 && event <= 12) {
      apm.events |= 1u << (event - 1);
   }
}

uint32_t
Apm_Command(void *)
{
   if (!GuestChan_CheckCaller()) {
      return 0xFFFFFFFFu;
   }
   uint32_t function = GuestReg_Get(GUESTREG_ECX) >> 16;
   switch (function) {
   case APM_FN_SET_POWER_STATE:
      return Apm_SetPowerState();
   case APM_FN_GET_EVENT:
      return Apm_GetEvent();
   case APM_FN_SHIFT_EDX:
      GuestReg_Set(GUESTREG_EDX, GuestReg_Get(GUESTREG_EDX) >> 16);
      return 0;
   default:
      Log_Warning("APM: unsupported function 0x%x.\n", function);
      return 0xFFFFFFFFu;
   }
}

int
Apm_Checkpoint(CheckpointCtx *ctx, void *)
{
   if (Checkpoint_IsSaving(ctx)) {
      Checkpoint_Item32(ctx, "state", -1, -1, &apm.state);
      return CHECKPOINT_DONE;
   }
   if (!Checkpoint_Item32(ctx, "state", -1, -1, &apm.state)) {
      apm.state = APM_STATE_NORMAL;
   }
   if (apm.state == APM_STATE_SUSPENDING) {
      Log_Message("APM: resumed from a suspend the guest asked for.\n");
      Apm_QueueEvent(3);
      apm.state = APM_STATE_RESUMED;
      Chipset_AfterCmosRestore(Main_GetVMDevices());
   }
   return CHECKPOINT_DONE;
}

bool
Apm_Init(void)
{
   apm = ApmState{};
   apm.state = APM_STATE_NORMAL;
   if (!Config_GetBool(true, APM_SETTING_ENABLED)) {
      Log_Message("APM: power management is off in the configuration.\n");
   }
   CheckpointFuncs funcs{};
   funcs.checkpoint = Apm_Checkpoint;
   DeviceName_Add(APM_CHECKPOINT_NAME, &funcs, nullptr, nullptr);
   GuestChan_RegisterCmd(APM_GUEST_COMMAND, APM_SETTING_COMMAND, Apm_Command, Main_GetVMMain(),
                         Main_GetPollLock(), 0);
   watchdogOn = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                                 Apm_Watchdog, nullptr, POLL_REALTIME, (intptr_t)APM_WATCHDOG_US,
                                 Main_GetPollLock()) == POLL_STATUS_OK;
   return true;
}

void
Apm_Teardown(void)
{
   if (watchdogOn) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, Apm_Watchdog,
                          nullptr, POLL_REALTIME);
      watchdogOn = false;
   }
   if (GuestChan_IsRegistered(APM_GUEST_COMMAND)) {
      GuestChan_UnregisterCmd(APM_GUEST_COMMAND);
   }
   DeviceName_Remove(APM_CHECKPOINT_NAME);
   apm = ApmState{};
}
