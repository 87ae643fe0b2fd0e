/*
 * gfxDevice.h --
 *
 *    The graphics adapter as a device of the VM process: its creation at
 *    power-on (after the VGA device), its monitor channel and the
 *    dispatch of the channel's messages to their handlers
 *    (gfxMessages.h), some of them on the main thread with the caller's
 *    stall charged to its virtual CPU, the sync message's replay event,
 *    the memory regions of VRAM and FIFO, the reaction to the VM's state
 *    changes (the display is claimed and guest regions unmapped while a
 *    checkpoint runs), its checkpoint record (gfxCheckpoint.h) and its
 *    teardown.
 *
 *    The adapter's monitor side (the register traps, the monitor's view of
 *    VRAM and FIFO, its cursor and display halves) is not part of this
 *    host: each of its steps records nothing and succeeds, unless a test
 *    installs its own (Gfx_SetMonitorSideOps).
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/poll/mainCall.h"

struct DisplayClaim;
struct GfxAdapter;
struct GuestRegionTable;
struct ReplayEvent;

#define GFX_DEVICE_NAME "svga"
#define GFX_REPLAY_STREAM "svgaSync"
#define GFX_REPLAY_EVENT "svgaSync"
#define GFX_REPLAY_EVENT2 "svgaNotice"
/* Disables a configured adapter (bool, default false). */
#define GFX_SETTING_DISABLE "svga.disable"
/* Whether the VM has the adapter; its per-guest default is in the guest OS table. */
#define GFX_SETTING_PRESENT "svga.present"
/* An integer kept for the monitor side (default 0). */
#define GFX_SETTING_MONITOR_WORD "svga.monitorWord"

enum : uint32_t {
   GFX_DEVICE_REG_SYNC = 21,
   GFX_DEVICE_REG_BUSY = 22,
   GFX_DEVICE_REG_GUEST_ID = 23,
   GFX_DEVICE_REG_REGION_ID = 41,
   GFX_DEVICE_REG_REGION_DESCRIPTOR = 42,
   GFX_REGION_IDS = 128,
   GFX_SYNC_ENTRY = 40,              // replay entry: result at byte 32, busy byte at 36
   GFX_CHECKPOINT_BASE_BYTES = 0x10000,
   GFX_MAIN_CALL_RANK = 101,
   GFX_NO_SLOT = 0xFFFFFFFFu,
};

/*
 * The monitor side's steps; every entry may be NULL (nothing to do).
 *
 * Filled by nobody in the running process (the empty table of gfxDevice.cpp);
 * Gfx_SetMonitorSideOps puts one in only for tests.
 */
struct GfxMonitorSideOps {
   void (*prepare)(void);
   bool (*registerSide)(void);
   void (*start)(void);
   void (*notify)(void);
   void (*setState)(uint8_t state);
   void (*setDisplayRegions)(uint32_t fifoSlot, uint32_t fifoPages, uint32_t vramSlot,
                             uint32_t vramPages);
   void (*stateChange)(int step);
   void (*resume)(void);
   void (*runMode)(int mode);      // 0 neither, 1 recording, 2 replaying
   void (*stop)(void);
};
/* Installs ops (NULL: none) and returns the ones it replaced. */
const GfxMonitorSideOps *Gfx_SetMonitorSideOps(const GfxMonitorSideOps *ops);

struct GfxDevice {
   DeviceDesc desc;                 // first: the registry frees the record through it
   GfxAdapter *adapter;
   MainCall mainCall;
   DisplayClaim *claim;
   GuestRegionTable *regions;
   ReplayEvent *event;              // the sync's replay event (the adapter's deviceEvent)
   ReplayEvent *noticeEvent;
   uint16_t channel;
   uint16_t stream;
   uint16_t stream2;
   uint32_t vramSlot, fifoSlot;
   int32_t monitorWord;
   uint8_t stepOne;                 // a state change's step 1 is in progress
   uint8_t inMainCall;
   uint8_t noticeFlag;
   uint8_t syncRecorded;
   uint8_t syncLogged;
   uint32_t syncValue;
   int64_t stallUs;                 // left by a main-thread handler for its caller
   uint8_t monitorBlock[16];        // the monitor side's block, saved with the checkpoint
   uint32_t debugValues[6];
   uint32_t debugCount;
};

/* Creates and registers the adapter; false (pending user messages) when it cannot. */
bool Gfx_CreateDevice(void *ignored1, void *ignored2, DeviceDesc **out);
/* The adapter's device while it exists, else NULL. */
GfxDevice *Gfx_GetDevice(void);
/* The power-on and power-off entries of the platform devices. */
bool Gfx_PowerOn(void);
void Gfx_PowerOff(void);

uint32_t Gfx_ChannelMessage(void *device, uint16_t code, void *body);
uint32_t Gfx_RunOnMainThread(void *body, GfxDevice *device, uint16_t code);
/* The sync's replay event: runs the sync message on the main thread, logs and re-drives. */
void Gfx_ReplayEvent(void *token, const struct ReplayEventRecord *record, void *device);
bool Gfx_MapMemoryRegions(void);
uint64_t Gfx_CheckpointSizeEstimate(void);
/* Processes updates now, or posts the replay event while recording or replaying. */
void Gfx_ProcessNowOrReplay(uint8_t c);
/* Off the VGA side and reset for the adapter's own mode (enable), or the reverse. */
void Gfx_SwitchMode(bool enable);
/* A read of a port the adapter does not implement: all ones of its width. */
uint32_t Gfx_UnimplementedPort(uint32_t size, bool write);

/* Device-registry operations. */
void Gfx_Destroy(DeviceDesc *desc);
int Gfx_DeviceCheckpoint(struct CheckpointCtx *ctx, void *data);
int Gfx_StateChange(struct CheckpointCtx *ctx, void *data);

/* The monitor side's steps (Gfx_SetMonitorSideOps). */
void Gfx_NotifyMonitor(void);
void Gfx_SetMonitorState(uint8_t state);
void MonChannel_SetDisplayRegions(uint32_t fifoSlot, uint32_t fifoPages, uint32_t vramSlot,
                                  uint32_t vramPages);
void Gfx_StartMonitorSide(void);
