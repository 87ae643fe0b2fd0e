/*
 * hostIntegration.cpp --
 *
 *    Power-on and power-off of the host integration services (contract in
 *    hostIntegration.h).
 */
#include "qor/devices/platform/hostIntegration.h"

#include "log/log.h"
#include "qor/devices/platform/fwTables.h"
#include "qor/devices/platform/guestAction.h"
#include "qor/devices/platform/hostCmds.h"
#include "qor/devices/platform/hostFacility.h"
#include "qor/devices/platform/hostPower.h"
#include "qor/vcpu/cpuStats.h"
#include "qor/tools/custDelivery.h"
#include "qor/tools/guestXfer.h"
#include "qor/host/memSize.h"

bool
HostIntegration_PowerOn(void)
{
   if (!HostCmds_Create() || !HostPower_Create() || !GuestAction_Create()) {
      Log_Message("Platform: a host integration device could not be created.\n");
      return false;
   }
   GuestAction_InstallDiskQueries(true);
   (void)FwTables_Create();
   (void)MemCmd_Register();
   (void)CpuStats_Start(nullptr);
   (void)CpuStats_StartPolling();
   /* Without a VMDB link the machine runs without the host facility. */
   if (!HostFacility_Create()) {
      Log_Message("Platform: the host facility switch is not available.\n");
   }
   if (!GuestXfer_Init()) {
      Log_Message("Platform: the data exchange with the guest tools is not available.\n");
   }
   /* After the policy's power-on: the package is named in the machine's policy state. */
   (void)Cust_Init();
   Cust_WatchTools();
   return true;
}

void
HostIntegration_PowerOff(void)
{
   GuestAction_InstallDiskQueries(false);
   FwTables_Remove();
   MemCmd_Unregister();
   CpuStats_StopPolling();
   CpuStats_Stop();
   GuestXfer_Exit();
   Cust_Exit();
}
