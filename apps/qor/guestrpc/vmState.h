/*
 * vmState.h --
 *
 *    Single values of the VM's own VMDB tree for the modules that own a
 *    piece of run-time state (the guest-request handlers, the tools
 *    installation, the device registry's guest commands). Each call opens
 *    a context of its own on the VM's tree, does one operation, frees the
 *    context and logs a failure with the VMDB error text. Main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * One of three booleans by name: the system agent's, the session agent's
 * (their listener names) or the upgrader's (the 14-character name, which
 * always reads true). Names compare byte for byte; another name: a log
 * line and false.
 */
bool VmState_SetNamedBool(const char *name, bool value);
bool VmState_GetNamedBool(const char *name);

/* The tools installation's state: kind 0 and 12 write their texts, 5 nothing, others a third. */
bool VmState_SetInstallState(int kind);
bool VmState_UnsetInstallState(void);
bool VmState_SetInstallFlag(bool value);
bool VmState_GetInstallFlag(void);

/* The guest tools version; the read leaves *out alone on failure or while the value is -1. */
bool VmState_SetToolsVersion(int32_t version);
bool VmState_ReadToolsVersion(int32_t *out);

/* A device record of a, b, the text's length and the text (NULL: ""); over 254 characters: false. */
bool VmState_SetDeviceRecord(int32_t a, int32_t b, const char *text);

/* The configuration element of a device (name compared without case); its path in path. */
bool VmState_FindDeviceEntry(const char *deviceName, char *path, size_t size);
/* Whether the guest may list and switch the device: its element's boolean; false when missing. */
bool VmState_DeviceGuestControl(const char *deviceName);

/*
 * The request handlers' single values: two integer levels (the data
 * exchange's two directions, guestXfer.h: it needs a level of at least 3
 * for its requests), an integer C, a
 * boolean D, texts G (read only), H and L, and the integer I that goes
 * with text H. Integer getters answer -1 and the boolean false on a
 * failure (logged); text getters fill buffer (size bytes) and answer
 * false on a failure, logged except for G.
 */
bool VmState_SetLevelA(int32_t level);
int32_t VmState_GetLevelA(void);
bool VmState_SetLevelB(int32_t level);
int32_t VmState_GetLevelB(void);
bool VmState_SetIntC(int32_t value);
int32_t VmState_GetIntC(void);
bool VmState_SetBoolD(bool value);
bool VmState_GetStringG(char *buffer, size_t size);
bool VmState_SetStringH(const char *text);
bool VmState_GetStringH(char *buffer, size_t size);
bool VmState_SetIntI(int32_t value);
int32_t VmState_GetIntI(void);
bool VmState_SetStringL(const char *text);
bool VmState_GetStringL(char *buffer, size_t size);

/*
 * The platform device's text under the tree root: removed, or read into
 * buffer (size bytes); a failed read is logged and leaves buffer empty.
 */
bool VmState_UnsetDeviceText(void);
bool VmState_GetDeviceText(char *buffer, size_t size);

