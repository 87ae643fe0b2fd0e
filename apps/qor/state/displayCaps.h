/*
 * displayCaps.h --
 *
 *    Three small modules that take part in checkpoints and that the
 *    checkpoint version choice asks about: the display adapter's two
 *    capability masks, the PCI function that exposes a 16 KiB expansion
 *    ROM, and a host feature the guest may request through command 62 of
 *    the guest I/O-port channel.
 *
 *    Capability masks: a start value (extended defaults or not), then per
 *    table entry the disable setting "svga.no<name>" clears its bits and
 *    the enable setting "svga.<name>" sets them; bit 16 brings bit 19; a
 *    mask setting is ANDed last.
 *
 *    The host feature is held while this process holds its named
 *    manual-reset event (signalled: free, taken by waiting on it).
 */
#pragma once

#include "qor/monitor/monitor.h"

#include <cstdint>

struct CheckpointCtx;
struct DeviceDesc;

enum : uint32_t {
   DISPLAYCAPS_A_EXTENDED = 0x23C3E2,
   DISPLAYCAPS_A_PLAIN = 0x3C3E2,
   DISPLAYCAPS_B_EXTENDED = 255,
   DISPLAYCAPS_B_PLAIN = 127,
   DISPLAYCAPS_BIT16 = 0x10000,
   DISPLAYCAPS_BIT19 = 0x80000,
   DISPLAYCAPS_BIT17 = 0x20000,
   DISPLAYCAPS_A_VERSION12 = 0x200000,
   DISPLAYCAPS_B_VERSION12 = 0x80,
};

#define DISPLAYCAPS_SETTING_EXTENDED "svga.extendedCaps"
#define DISPLAYCAPS_SETTING_MASK_A "svga.capsMask"
#define DISPLAYCAPS_SETTING_MASK_B "svga.caps2Mask"
#define DISPLAYCAPS_SETTING_NO_BIT17 "svga.noScreenObjects"
#define DISPLAYCAPS_SETTING_BIT17 "svga.screenObjects"
#define DISPLAYCAPS_SETTING_BACKEND "svga.backendScreenObjects"

/* An entry of a capability table; a mask of 0 ends the table. */
struct DisplayCapsEntry {
   const char *name;
   uint32_t mask;
   bool useDeviceTest;          /* the enable setting through Config_IsDevicePresent */
};

uint32_t DisplayCaps_GetMaskA(void);
uint32_t DisplayCaps_GetMaskB(void);
uint32_t DisplayCaps_GetBit17(void);
/* The display's capabilities need checkpoint data version 12. */
bool DisplayCaps_NeedsVersion12(void);
/* Forgets the logged-once marks (tests). */
void DisplayCaps_Reset(void);

/* ---- the ROM function ---- */

enum {
   ROMFN_ROM_SIZE = 0x4000,
   ROMFN_REGISTERS = 16,
   ROMFN_CORE_RECORD_ENTRIES = 14,   /* the core's 56-byte record of the function */
   ROMFN_READ = 2,                    /* flag value of a configuration read */
};
#define ROMFN_NAME "svgaRom"
#define ROMFN_SETTING_LOCATION "svgaRom.location"

/* The ROM object of the platform devices: 16 KiB and its mapping. */
struct RomObject {
   uint8_t bytes[ROMFN_ROM_SIZE];
   uint32_t size;
   uint32_t location;
   uint32_t mapping;            /* the expansion-ROM value applied last */
   bool mapped;
};

struct RomFunction {
   DeviceDesc *desc;
   uint16_t configWord;
   uint32_t regs[ROMFN_REGISTERS];
   uint8_t memoryEnable;
   uint32_t romValue;
   RomObject *rom;
   uint32_t coreRecord[ROMFN_CORE_RECORD_ENTRIES];
};

/*
 * How the function joins the machine's PCI bus: the platform devices
 * install it with the bus (the bus is theirs). attach gives false when
 * the function gets no slot; detach takes it off the bus again.
 *
 * Filled by the platform devices (apps/qor/devices/platform/romFunctionBus.cpp)
 * and set by RomFunctionBus_Install.
 */
struct RomFunctionBusOps {
   bool (*attach)(RomFunction *fn);
   void (*detach)(RomFunction *fn);
};
void RomFunction_SetBusOps(const RomFunctionBusOps *ops);

/*
 * Creates the ROM and registers the function's device; unless a restore
 * of data version 8 or older runs, its configuration handler joins the
 * PCI bus (without a bus, or without a slot on it, messages and false).
 */
bool RomFunction_Init(DeviceDesc **desc);
/* The configuration-space handler: a read answers, a write stores (see the registers). */
uint32_t RomFunction_Config(uint32_t address, uint32_t flags, uint32_t value, RomFunction *fn);
RomFunction *RomFunction_Get(void);
int RomFunction_Checkpoint(CheckpointCtx *ctx, void *data);
/* The configuration handler is registered (the checkpoint version choice asks). */
bool DisplayRom_IsRegistered(void);

/* ---- the guest-requested host feature ---- */

enum { HOSTFEATURE_GUEST_CMD = 62, HOSTFEATURE_REQUEST_BLOCK = 52 };
/*
 * What the recorder keeps per guest request: one word after its header,
 * HOSTFEATURE_RECORD_WANTED | HOSTFEATURE_RECORD_SUPPORTED as it was.
 */
enum {
   HOSTFEATURE_RECORD_KIND = 6,
   HOSTFEATURE_RECORD_WANTED = 1,
   HOSTFEATURE_RECORD_SUPPORTED = 2,
   HOSTFEATURE_RECORD_SIZE = MONITOR_RECORD_HEADER_SIZE + 4,
};
#define HOSTFEATURE_NAME "hostFeature"
#define HOSTFEATURE_EVENT "PelqarHostFeatureLock"
#define HOSTFEATURE_SETTING_SUPPORT "hostFeature.hostSupported"
#define HOSTFEATURE_SETTING_CMD "hostFeature.guestCommandDisable"
#define HOSTFEATURE_VMDB_STATE "qor/runtimeState/xpMode/active"
#define HOSTFEATURE_VMDB_REQUEST "qor/cfgState/val/xpMode/enabled"
#define HOSTFEATURE_MSG_NO_SUPPORT \
   "@&!*@*@(hostFeature.noSupport)This host does not support %s, which the saved state uses."
#define HOSTFEATURE_MSG_BUSY \
   "@&!*@*@(hostFeature.busy)%s is used by another virtual machine."
#define HOSTFEATURE_MSG_NO_SUPPORT_LIVE \
   "@&!*@*@(hostFeature.noSupportLive)The guest asked for %s, which this host does not support."
#define HOSTFEATURE_MSG_NO_SUPPORT_REPLAY \
   "@&!*@*@(hostFeature.noSupportReplay)The recording used %s, which this replay cannot give."
#define HOSTFEATURE_MSG_DIVERGED "HOSTFEATURE: the replay diverged: recorded %s, now %s.\n"
#define HOSTFEATURE_MSG_NOT_REQUESTED \
   "@&!*@*@(hostFeature.notRequested)The guest asked for %s without a request."

/*
 * The guest channel's side of the feature: attach registers command 62
 * (HOSTFEATURE_GUEST_CMD, switched off by HOSTFEATURE_SETTING_CMD) under
 * the global device lock, its requests going to HostFeature_GuestRequest
 * with feature; detach drops it. The guest channel installs its own when
 * it starts (HostFeatureGuest_Install, qor/guestrpc/hostFeatureGuest.h);
 * without one the feature takes no guest requests.
 *
 * Filled by the guest channel (hostFeatureGuest.cpp).
 */
struct HostFeatureCmdOps {
   void (*attach)(void *feature);
   void (*detach)(void);
};
/* Keeps ops (NULL: none) for the features initialised after it. */
void HostFeature_SetCmdOps(const HostFeatureCmdOps *ops);

/* The feature's device, its recorder's number and its guest command (through the ops). */
bool HostFeature_Init(void);
bool HostFeature_IsHeld(void);
/*
 * A guest request of command 62 (the command always answers -1).
 * Recording, it records whether the feature was wanted and supported;
 * replaying, it takes both from the recording (a live answer that
 * differs from the recorded support stops the process).
 */
void HostFeature_GuestRequest(void *feature);
int HostFeature_Checkpoint(CheckpointCtx *ctx, void *data);
/* Whether the host supports the feature (the setting, default false). */
bool HostFeature_HostSupported(void);
/* The recorder's number of the feature (0 without a recorder). */
uint16_t HostFeature_GetChannel(void);
