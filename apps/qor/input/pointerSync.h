/*
 * pointerSync.h --
 *
 *    One pointer position that host and guest agree on while the guest
 *    runs its pointer integration: the guest asks where its pointer should
 *    be (guest-channel command 4) and reports where it is (command 5); the
 *    host side sets targets from its own pointer reports and warps the
 *    host cursor after the guest where needed (a deferred main-thread job).
 *
 *    Which position is current (PointerSync_State, T = the staleness
 *    limit, "pref.pointer.syncStaleUs", default 200000 us):
 *       0 no view and no guest position
 *       1 a view holds the pointer, no target pending: the target
 *       2 a target pending, the cursor image and the guest followed it within T
 *       3 the guest cursor image, reported within T of the guest's report
 *       4 the guest's position;  5 none of them
 *
 *    Phase: 0 normal --the host side changed or lost the guest position
 *    (PointerSync_GuestMoved, PointerSync_GuestLost)--> 1 --command 4
 *    tells the guest "unknown" (-100, -100)--> 2 --command 5, the clients
 *    told of the resynchronisation--> 0.
 *
 *    Everything runs under the process-wide lock; the guest-channel
 *    handlers only try it and answer the last value when it is busy.
 */
#pragma once

#include <cstdint>

#include "lib/mks/rect.h"

#define POINTERSYNC_PREF_STALE_US "pref.pointer.syncStaleUs"
#define POINTERSYNC_SETTING_HOLD_OFF "mks.pointerSyncHoldOffUs"

enum : uint32_t {
   POINTERSYNC_CMD_GET = 4,
   POINTERSYNC_CMD_SET = 5,
   POINTERSYNC_UNKNOWN = 0xFF9CFF9Cu,   // (-100, -100)
   POINTERSYNC_CURSOR_TARGET = 33,
   POINTERSYNC_CURSOR_MSG_FLAG = 0x40000000u,
};

/* What the host side does for pointer synchronisation (each entry may be NULL). */
struct PointerSyncHooks {
   /* A window of another process lies at the view point (view 0 only). */
   bool (*overForeignWindow)(Point local, int32_t viewId);
   /* Brings the host cursor to a view point. */
   void (*warp)(int32_t viewId, Point local);
   /* The view point held while a drag waits out the hold-off, and the drag's end outside. */
   void (*publishDragPoint)(Point local);
   void (*publishDragEnded)(void);
};
void PointerSync_SetHooks(const PointerSyncHooks *hooks);

/* Registers the input listener and the topology observer, reads the two time settings. */
bool PointerSync_Init(void);
void PointerSync_Exit(void);
void PointerSync_Reset(void);

bool PointerSync_SetTarget(int32_t viewId, Point local, bool notWarpAllowed);
bool PointerSync_SetTargetThen(int32_t viewId, Point local,
                               void (*completion)(int32_t viewId, Point local));
void PointerSync_GuestMoved(Point desktop);
void PointerSync_GuestLost(void);
void PointerSync_SetDragOption(bool on);
bool PointerSync_CurrentViewPoint(int32_t *viewId, Point *local);
int PointerSync_State(void);
int PointerSync_Phase(void);
bool PointerSync_WarpScheduled(void);

/* Guest-channel commands 4 and 5 (the caller holds the process-wide lock). */
uint32_t PointerSync_GuestGetPosition(void);
void PointerSync_GuestSetPosition(uint32_t packed);
/* The channel handlers: try the lock; command 4 answers its last value when it is busy. */
uint32_t PointerSync_ChannelGet(void);
void PointerSync_ChannelSet(uint32_t packed);

/* The display layer's report of the guest cursor image (a message with the flag, naming target 33). */
void PointerSync_OnCursorTarget(uint32_t messageFlags, int32_t target);

/* Tests: the wall clock in microseconds (NULL: the real one). */
void PointerSync_SetClock(int64_t (*now)(void));
