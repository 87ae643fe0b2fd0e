/*
 * gfxHost.h --
 *
 *    The graphics adapter's host half that lives with the display: the
 *    register defaults and settings, a guest mode applied to the display
 *    layer, the framebuffer's dirty-page bitmap turned into damage
 *    rectangles, the rationed refresh with its flushes, the interrupt line
 *    and the reset. The device itself (creation, monitor messages, state
 *    changes, checkpoint of the 46 registers) sits on top of this record.
 *
 *    One adapter per VM (Gfx_GetAdapter). The refresh runs on the main
 *    thread under the process-wide lock; the adapter's recursive lock
 *    guards the registers against the virtual-CPU side and the refresh
 *    only tries it. The FIFO command processing, the memory tracing and
 *    the adapter's other host services are not part of this host: the
 *    FIFO step processes nothing and answers 0 (tests install their own,
 *    Gfx_SetHostHooks), and the tracing's bits are set by whoever traces.
 *
 *    Times are cycle counts: microseconds of the device clock
 *    (Time_NowUs) times GFX_CYCLES_PER_MS / 1000.
 */
#pragma once

#include <cstdint>

#include "lib/mks/rect.h"
#include "qor/deviceCore/irq.h"
#include "sync/userlock.h"

struct ReplayEvent;

enum : uint32_t {
   GFX_REG_COUNT = 46,
   GFX_REG_ID = 0,
   GFX_REG_ENABLE = 1,
   GFX_REG_WIDTH = 2,
   GFX_REG_HEIGHT = 3,
   GFX_REG_MAX_WIDTH = 4,
   GFX_REG_MAX_HEIGHT = 5,
   GFX_REG_DEPTH = 6,
   GFX_REG_BITS_PER_PIXEL = 7,
   GFX_REG_PSEUDO_COLOR = 8,
   GFX_REG_RED_MASK = 9,
   GFX_REG_GREEN_MASK = 10,
   GFX_REG_BLUE_MASK = 11,
   GFX_REG_BYTES_PER_LINE = 12,
   GFX_REG_FB_OFFSET = 14,
   GFX_REG_VRAM_SIZE = 15,
   GFX_REG_FB_SIZE = 16,
   GFX_REG_CAPABILITIES = 17,
   GFX_REG_MEM_SIZE = 19,
   GFX_REG_SCRATCH_SIZE = 29,
   GFX_REG_MEM_REGS = 30,
   GFX_REG_NUM_DISPLAYS = 31,
   GFX_REG_PITCH_LOCK = 32,
   GFX_REG_IRQ_MASK = 33,
   GFX_REG_GMR_MAX_IDS = 43,
   GFX_REG_GMR_MAX_DESCRIPTOR_LENGTH = 44,
   GFX_REG_TRACES = 45,

   GFX_CAP_EXTENDED_FIFO = 0x8000,
   GFX_CAP_PITCH_LOCK = 0x20000,
   GFX_CAP_3D = 0x4000,
   GFX_ID_DEFAULT = 0x90000000u,
   GFX_DIRTY_WORDS = 129,
   GFX_DIRTY_PAGES = 4096,          // the first 16 MB of VRAM
   GFX_IRQ_NONE = 255,
   GFX_CYCLES_PER_MS = 1000,
   GFX_MSG_REFRESHED = 2,           // monitor channel message after a refresh
};

/* Settings (names ours). */
#define GFX_SETTING_FIFO_CHECK "svga.fifoCheckInterval"
#define GFX_SETTING_MAX_DELAY "svga.maxUpdateDelay"
#define GFX_SETTING_MP_INTERVAL "svga.mpInterval"
#define GFX_SETTING_WEIGHT "svga.weightThreshold"
#define GFX_SETTING_TICKS_VISIBLE "svga.ticksVisible"
#define GFX_SETTING_TICKS_RECORDING "svga.ticksRecording"
#define GFX_SETTING_TICKS_HIDDEN "svga.ticksHidden"
#define GFX_SETTING_IDLE_TICKS "svga.idleTicks"
#define GFX_SETTING_KEEP_FIFO_VISIBILITY "svga.keepFifoVisibility"
#define GFX_SETTING_FIFO_SYNC "svga.fifoSync"
#define GFX_SETTING_FIFO_EXTRA "svga.fifoExtra"
#define GFX_SETTING_TRACE_COUNT "svga.traceCount"
#define GFX_SETTING_FORCE_TRACE "svga.forceTrace"
#define GFX_SETTING_NO_TRACE_GUEST "svga.noTraceGuest"
#define GFX_SETTING_HEURISTIC "svga.heuristicCount"

/* The adapter's register state. */
struct GfxRegisters {
   uint32_t marker;                 // 17
   uint32_t reg[GFX_REG_COUNT];
   uint32_t palette[256];           // 0x00RRGGBB
   uint32_t scratch[64];
   uint8_t cursor[208];
   uint32_t dirty[GFX_DIRTY_WORDS];
   uint8_t dirtyPending;
   uint8_t paletteDirty;
   uint8_t fifoInUse;
   uint8_t forceTrace;
   uint8_t noTraceGuestSetting;
   uint8_t displayBusy;
   uint8_t active;                  // the register state is live (the device runs)
   int16_t words[2];
   uint32_t heuristic;              // low byte a count; 0x100 when a guest-OS default is off
   uint32_t updateWeight;           // atomic
   uint32_t irqStatus;
   uint32_t irqLine;                // GFX_IRQ_NONE: none
   IrqState irq;
   UserMutex irqLock;
   uint16_t channel;                // the monitor channel (0xFFFF: none)
};

struct GfxSettings {
   uint32_t weightThreshold;        // 80000
   uint32_t ticksVisible;           // 4
   uint32_t ticksRecording;         // 4
   uint32_t ticksHidden;            // 1
   uint32_t idleTickLimit;          // 2
   bool keepFifoVisibility;         // false
   bool fifoSync;                   // true
   bool fifoExtra;                  // false
};

/* The cursor the guest defined through the FIFO (commands 19 and 22). */
struct GfxCursorImage {
   uint8_t present;
   uint32_t command;
   uint32_t paramCount;             // at most 64
   uint32_t params[64];
   uint32_t dataSize;               // 32-bit words of image
   uint32_t wordCount;
   uint32_t *image;                 // 4 x dataSize bytes (malloc), NULL when none
};

struct GfxAdapter {
   GfxRegisters regs;
   uint8_t *fifo;                   // regMemSize bytes, made on first use
   uint32_t fifoBytes;              // the size fifo was allocated with
   uint8_t *vram;
   uint64_t vramSize;
   bool fifoPresent;
   Rect damage;
   uint64_t fifoCheckCycles, maxUpdateDelayCycles, mpIntervalCycles;
   bool updatePending;
   uint64_t updateStart;
   uint32_t tickCount, idleTicks;
   GfxSettings settings;
   bool visible;
   uint32_t refreshScheduled;       // atomic exchange
   ReplayEvent *event;              // made here
   ReplayEvent *deviceEvent;        // made by the device
   int64_t lastRecordUs;
   UserRecMutex lock;
   bool hostUp;
   GfxCursorImage cursorImage;
   struct Gfx3DTables *tables3D;    // the 3D side's tables (Gfx3D_CreateTables), NULL when none
};

/* The FIFO side and the host services this host does not have; every entry may be NULL. */
struct GfxHostHooks {
   /* The FIFO step: its byte result (NULL: nothing processed, 0). */
   uint8_t (*fifoStep)(uint32_t timeout, void *outA, uint32_t b, void *outC);
   /* The FIFO side's readiness test of the recording path (0: go on). */
   int (*fifoReady)(void);
   /* The display reports a pending cursor change. */
   bool (*cursorPending)(void);
   /* The FIFO side's copy of the visible flag: false when it cannot answer. */
   bool (*fifoVisible)(bool *visible);
   /* The monitor was sent GFX_MSG_REFRESHED (tests count it; the channel send happens too). */
   void (*notified)(void);
};
void Gfx_SetHostHooks(const GfxHostHooks *hooks);

GfxAdapter *Gfx_GetAdapter(void);
/* The adapter's VRAM (GfxVram_Setup), settings and registers; false (severity 3) without VRAM. */
bool Gfx_InitHost(GfxAdapter *adapter);
void Gfx_SetRegisterDefaults(GfxRegisters *regs);
/* 0 applied, 1 derived fields differ from the registers, 2 refused. */
int Gfx_ApplyMode(GfxRegisters *regs, bool initial);
bool Gfx_ApplyModeInitial(void);
/* 0, 1 VRAM too small (no register changed), 2 derived fields differ, 3 refused. */
int Gfx_SetMemoryLayout(uint32_t maxWidth, uint32_t maxHeight, uint32_t vramSize);
void Gfx_GetMaxSize(uint32_t *width, uint32_t *height);
void Gfx_Reset(bool enable);
bool Gfx_EnsureFifoMemory(GfxAdapter *adapter);
/* Adds the dirty pages' rectangles to the damage; false when nothing was pending. */
bool Gfx_ScanDirty(GfxRegisters *regs);
bool Gfx_ScanDirtyNow(void);
/* Marks page in the dirty bitmap (what the memory tracing does) and sets dirtyPending. */
void Gfx_MarkDirtyPage(GfxRegisters *regs, uint32_t page);
uint8_t Gfx_ProcessUpdates(bool force, uint32_t timeout, void *outA, uint32_t b, void *outC,
                           bool *outLockHandedOff);
uint8_t Gfx_ProcessNow(void *c);
void Gfx_ProcessWithTimeout(void *a, uint32_t timeout, uint32_t b, void *c, uint8_t *out);
uint8_t Gfx_RefreshTick(GfxAdapter *adapter, bool *outLockHandedOff);
void Gfx_ScheduleRefresh(GfxAdapter *adapter);
void Gfx_SetVisible(bool visible);
void Gfx_RaiseInterrupt(GfxRegisters *regs, uint32_t bits);
void Gfx_ResyncInterrupt(GfxRegisters *regs);
void Gfx_MarkUpdatePending(void);
void Gfx_FlushUpdate(void);
void Gfx_FlushUpdateIfDue(bool force);
bool Gfx_ExitHost(void);
/* The adapter's cycle clock (device clock microseconds in cycles). */
uint64_t Gfx_NowCycles(void);
