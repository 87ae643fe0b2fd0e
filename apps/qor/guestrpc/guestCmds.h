/*
 * guestCmds.h --
 *
 *    The guest channel's own commands beside the version command: the
 *    machine's UUID, the descriptor-table registers and selectors, the
 *    firmware's device classes and boot lists, the guest's snapshot
 *    request, the special-guest test, the firmware phase and the guest
 *    tools installation steps. Each runs under the global device lock with
 *    no context, answers the value of the guest's IN, and is switched off
 *    by its own disabling setting (guestChanConsts.h).
 */
#pragma once

#include <cstdint>

/*
 * Registers the commands in the channel's order (18, 54, 31, 32, 33, 19,
 * 34, 17, 48, 50, 64, 52, 47), clearing command 47's snapshot-done byte
 * first. Called by GuestChan_Init.
 */
void GuestCmds_Register(void);
/* Registers the debug command 25 (with its mask bit) when its setting is on; after the mask's set-up. */
void GuestCmds_RegisterDebug(void);

/*
 * The guest tools installation the firmware's steps start (command 50)
 * and cancel (command 64) in a special guest: the guest tools service
 * registers its own at its start; without one the steps start nothing.
 *
 * Filled by the tools installation (toolsInstall.cpp) and set by
 * ToolsInstall_Init.
 */
struct GuestCmdsToolsInstallOps {
   void (*begin)(void);
   void (*cancel)(void);
};
/* Keeps ops (NULL: none). */
void GuestCmds_SetToolsInstall(const GuestCmdsToolsInstallOps *ops);

/*
 * The bus address of the device named (without case), or -1: the boot
 * lists' device entries (command 50). The device bus registers its own
 * when it is created; without one no device entry is found.
 */
typedef int32_t (*GuestCmdsAddressFn)(const char *deviceName);
void GuestCmds_SetDeviceAddressLookup(GuestCmdsAddressFn fn);

/* Whether the configured guest OS is one of the special guest group (ids 0x5026-0x5029). */
bool GuestOS_InSpecialGroup(void);

/* The handlers (public for the tests' tables). */
uint32_t GuestCmds_DevicePresent(void *context);     // 17
uint32_t GuestCmds_OsNotFound(void *context);        // 18
uint32_t GuestCmds_GetUuid(void *context);           // 19
uint32_t GuestCmds_DebugChar(void *context);         // 25
uint32_t GuestCmds_GetGdtr(void *context);           // 31
uint32_t GuestCmds_GetIdtr(void *context);           // 32
uint32_t GuestCmds_GetSelectors(void *context);      // 33
uint32_t GuestCmds_IdleHint(void *context);          // 34
uint32_t GuestCmds_Snapshot(void *context);          // 47
uint32_t GuestCmds_FirmwareValue(void *context);     // 48
uint32_t GuestCmds_FirmwareLists(void *context);     // 50
uint32_t GuestCmds_SpecialGuest(void *context);      // 52
uint32_t GuestCmds_FirmwareStarted(void *context);   // 54
uint32_t GuestCmds_ToolsStep(void *context);         // 64
