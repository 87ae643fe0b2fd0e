/*
 * gfxMessages.h --
 *
 *    The graphics adapter's channel messages: one code per handler, the
 *    table that says which run on the main thread and which under the
 *    global lock, and the handlers. Each handler takes the device and the
 *    message body and returns 0 unless stated.
 */
#pragma once

#include <cstdint>

struct GfxDevice;

enum : uint16_t {
   GFX_MSG_MODE_CHANGED = 1,
   GFX_MSG_SCAN_DIRTY = 2,
   GFX_MSG_SYNC = 3,
   GFX_MSG_SCHEDULE_REFRESH = 4,
   GFX_MSG_GUEST_ID = 5,
   GFX_MSG_CURSOR_NOTICE = 6,
   GFX_MSG_ENABLE = 7,
   GFX_MSG_NOTICE = 8,
   GFX_MSG_DEBUG = 9,
   GFX_MSG_STATE_BYTE = 10,
   GFX_MSG_PROCESS_NOW = 11,
   GFX_MSG_GUEST_REGION = 12,
   GFX_MSG_CODES = 13,
};

typedef uint32_t (*GfxMsgHandler)(GfxDevice *device, void *body);

struct GfxMsgEntry {
   GfxMsgHandler handler;
   uint8_t mainThread;
   uint8_t globalLock;
   uint32_t pollFlags;      // when the handler runs on the main thread
};

/* The entry of code, NULL for a code without one. */
const GfxMsgEntry *Gfx_MessageEntry(uint16_t code);

uint32_t Gfx_MsgModeChanged(GfxDevice *device, void *body);
uint32_t Gfx_MsgScanDirty(GfxDevice *device, void *body);
/* body: the out byte (1 when the FIFO was run). Returns 1. */
uint32_t Gfx_MsgSync(GfxDevice *device, void *body);
uint32_t Gfx_MsgScheduleRefresh(GfxDevice *device, void *body);
uint32_t Gfx_MsgGuestId(GfxDevice *device, void *body);
uint32_t Gfx_MsgCursorNotice(GfxDevice *device, void *body);
/* body: the enable byte. */
uint32_t Gfx_MsgEnable(GfxDevice *device, void *body);
uint32_t Gfx_MsgNotice(GfxDevice *device, void *body);
/* body: {16-bit value, 16-bit kind}. */
uint32_t Gfx_MsgDebug(GfxDevice *device, void *body);
/* body: the state byte. */
uint32_t Gfx_MsgStateByte(GfxDevice *device, void *body);
uint32_t Gfx_MsgProcessNow(GfxDevice *device, void *body);
uint32_t Gfx_MsgGuestRegion(GfxDevice *device, void *body);

/* Posts the adapter's notice to the user once per process; true when it was posted now. */
bool Msg_NoticeOnce(void);
/* Writes the guest's id value to the log. */
void Log_GuestId(GfxDevice *device, uint32_t value);
