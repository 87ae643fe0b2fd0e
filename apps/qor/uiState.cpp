/*
 * uiState.cpp --
 *
 *    State publications and the device connection of the user interfaces
 *    (see uiState.h).
 */
#include "qor/uiState.h"

#include "qor/device.h"
#include "qor/qorState.h"
#include "qor/vmVmdb.h"

#include "log/log.h"

bool
UiState_SetPair(int32_t slot, int32_t code)
{
   (void)slot;
   (void)code;
   return true;
}

void
UiState_PublishConfig(void)
{
   VmVmdb_PublishConfig();
}

int
UiState_ConnectDevice(const char *name, bool connect)
{
   if (Main_GetStateSlot(0) != UISTATE_DISKS_OPEN) {
      Log_Warning("UISTATE: %s %s refused: the machine's disks are not open.\n",
                  connect ? "connecting" : "disconnecting", name != nullptr ? name : "(none)");
      return DEVICE_CONNECT_REFUSED;
   }
   return Device_ConnectByName(name, connect);
}
