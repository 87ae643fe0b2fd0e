/*
 * uiState.h --
 *
 *    State publications for the user interfaces through VMDB (the state
 *    pair, the entry value, the configuration, the removable-device
 *    slots), and the device
 *    connection they ask for. The pair of a state slot and its code is
 *    published once the VMDB link is up (VmVmdb_Init publishes the codes
 *    set before it); the configuration is published as the
 *    link does; a device is connected by name only while the machine's
 *    disks are open (state slot 0 holding UISTATE_DISKS_OPEN).
 */
#pragma once

#include <cstdint>

enum { UISTATE_DISKS_OPEN = 1872 };

/* The code of a state slot, at "qor/values/stateSlot/#<slot>/code" (VmVmdb_SetStatePair). */
bool UiState_SetPair(int32_t slot, int32_t code);
/* The entry value, at "qor/values/entryInt" (VmVmdb_SetEntryInt); false (logged) on failure. */
bool UiState_SetEntryInt(int32_t value);
/* A device's connected flag in the published device list (VmVmdb_SetDeviceConnected). */
int32_t UiState_SetDeviceState(const char *name, bool connected);
/*
 * The removable-device slot index ("qor/slotDev/"): its device name and
 * kind (1 to 10 one of the slot kinds, any other the generic kind), its
 * state (0 connected, 1 connecting, 2 disconnected; any other is left
 * alone) and its removal. A VMDB failure is logged and returned.
 */
int32_t UiState_SetDeviceStatus(int32_t index, const char *name, int kind);
int32_t UiState_SetDeviceTriState(int32_t index, int state);
int32_t UiState_RemoveDeviceStatus(int32_t index);
void UiState_PublishConfig(void);
/*
 * Connects (or disconnects) the named device: Device_ConnectByName's
 * result, or DEVICE_CONNECT_REFUSED (with a warning) before the disks are
 * open.
 */
int UiState_ConnectDevice(const char *name, bool connect);
