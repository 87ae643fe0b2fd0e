/*
 * uiState.cpp --
 *
 *    State publications and the device connection of the user interfaces
 *    (see uiState.h).
 */
#include "qor/deviceRegistry/uiState.h"

#include "qor/deviceRegistry/device.h"
#include "qor/qorState.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"

// Hands each publication straight to its VMDB counterpart and passes on whatever result that call
// gives; only the device connection adds a check of its own, on state slot 0, before going to the
// device registry.
bool
UiState_SetPair(int32_t slot, int32_t code)
{
   return VmVmdb_SetStatePair(slot, code);
}

int32_t
UiState_SetDeviceState(const char *name, bool connected)
{
   return VmVmdb_SetDeviceConnected(name, connected);
}

bool
UiState_SetEntryInt(int32_t value)
{
   return VmVmdb_SetEntryInt(value);
}

int32_t
UiState_SetDeviceStatus(int32_t index, const char *name, int kind)
{
   return VmVmdb_PublishSlotDevice(index, name, kind);
}

int32_t
UiState_SetDeviceTriState(int32_t index, int state)
{
   return VmVmdb_SetSlotState(index, state);
}

int32_t
UiState_RemoveDeviceStatus(int32_t index)
{
   return VmVmdb_RemoveSlotDevice(index);
}

void
UiState_PublishConfig(void)
{
   VmVmdb_PublishConfig();
}

int
UiState_ConnectDevice(const char *name, bool connect)
{
   // The slot is read again on every call and a refused request is not kept, so a caller that asks
   // too early has to ask again.
   if (Main_GetStateSlot(0) != UISTATE_DISKS_OPEN) {
      // The name is replaced when NULL because it is printed with %s.
      Log_Warning("UISTATE: %s %s refused: the machine's disks are not open.\n",
                  connect ? "connecting" : "disconnecting", name != nullptr ? name : "(none)");
      return DEVICE_CONNECT_REFUSED;
   }
   return Device_ConnectByName(name, connect);
}
