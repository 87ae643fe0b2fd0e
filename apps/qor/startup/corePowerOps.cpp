/*
 * corePowerOps.cpp --
 *
 *    The core's own power operations (see corePowerOps.h): the five guest
 *    operations handed to the guest tools, the suspend request and the
 *    table the start-up installs.
 */
#include "qor/startup/corePowerOps.h"

#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/startup/qorRunLoop.h"
#include "qor/state/suspend.h"
#include "qor/tools/tools.h"

#include "log/log.h"

namespace {

bool
MainGuestOp(int kind, PowerReqDoneFn done, void *data)
{
   int slot0 = Main_GetStateSlot(0);
   int slot1 = Main_GetStateSlot(1);
   bool allowed = false;
   switch (kind) {
   case POWER_GUEST_HALT:
   case POWER_GUEST_REBOOT:
   case POWER_GUEST_SUSPEND:
      allowed = slot0 == MAIN_STATE_POWERED_ON;
      break;
   case POWER_GUEST_POWER_ON:
      allowed = slot0 == MAIN_STATE_POWERED_OFF && slot1 != MAIN_STATE_SUSPENDED &&
                slot1 != MAIN_STATE_SUSPENDED_FLAGGED;
      break;
   case POWER_GUEST_RESUME:
      allowed = slot0 == MAIN_STATE_POWERED_OFF;
      break;
   default:
      break;
   }
   if (!allowed) {
      Log_Warning("QOR: guest operation %d refused in state %d/%d.\n", kind, slot0, slot1);
      return false;
   }
   ToolsPowerRequest *req = PowerReq_New(kind, done, data);
   if (!Tools_RequestPowerOp(req)) {
      Log_Warning("QOR: the guest tools cannot take guest operation %d.\n", kind);
      PowerReq_Free(req);
      return false;
   }
   if (kind == POWER_GUEST_POWER_ON || kind == POWER_GUEST_RESUME) {
      Main_RequestPowerOn();
   }
   return true;
}

int
MainRunState(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr ? vm->runState : -1;
}

const MainPowerOps kCoreOps = {
   Main_RequestPowerOn, Main_RequestStop,  Main_RequestReset, Main_RequestPowerOp,
   MainGuestOp,         MainRunState,      Main_GetStateSlot,
};

}  // namespace

bool
UI_RequestMode1(PowerReqDoneFn done, void *data)
{
   return MainGuestOp(POWER_GUEST_HALT, done, data);
}

bool
UI_RequestMode2(PowerReqDoneFn done, void *data)
{
   return MainGuestOp(POWER_GUEST_REBOOT, done, data);
}

bool
UI_RequestMode3(PowerReqDoneFn done, void *data)
{
   return MainGuestOp(POWER_GUEST_POWER_ON, done, data);
}

bool
UI_RequestMode4(PowerReqDoneFn done, void *data)
{
   return MainGuestOp(POWER_GUEST_RESUME, done, data);
}

bool
UI_RequestMode5(PowerReqDoneFn done, void *data)
{
   return MainGuestOp(POWER_GUEST_SUSPEND, done, data);
}

bool
Main_RequestPowerOp(bool fast, bool unused, bool fromUI)
{
   (void)unused;
   (void)fromUI;
   VMMain *vm = Main_GetVMMain();
   if (vm == nullptr || vm->runState == MAIN_RUN_POWERING_ON) {
      Log_Message("QOR: %s suspend refused: the machine is not running.\n", fast ? "fast" : "a");
      return false;
   }
   /* The checkpoint code has one suspend; the fast form shares it. */
   return Main_RequestSuspend(false, false, false);
}

const MainPowerOps *
Main_GetCorePowerOps(void)
{
   return &kCoreOps;
}

const MainPowerOps *
Main_InstallPowerOps(void)
{
   return Main_SetPowerOps(&kCoreOps);
}
