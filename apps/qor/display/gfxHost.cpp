/*
 * gfxHost.cpp --
 *
 *    The graphics adapter's host half (contract in gfxHost.h): set-up,
 *    register defaults, modes, the dirty scan, updates, the refresh and
 *    its scheduling, visibility, the interrupt line, reset and shutdown.
 */
#include "qor/display/gfxHost.h"
#include "qor/display/gfx3d.h"
#include "qor/locks/lockName.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/display/displayLayer.h"
#include "qor/display/displayMemBlock.h"
#include "qor/host/hostMemBlock.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorState.h"
#include "qor/state/displayCaps.h"
#include "qor/state/displayMem.h"
#include "user/msg.h"

namespace {

// PAGE is both the size covered by one dirty bit and the rounding unit for sizes. FB_TRACED_LIMIT
// caps tracked memory at 16 MiB, or 4096 pages; PlaceEndMarker and Gfx_ScanDirty must use the same
// cap, or the marker would not match the scan's end.
enum : uint32_t {
   PAGE = 4096,
   FB_TRACED_LIMIT = 16u << 20,
   NO_CHANNEL = 0xFFFF,
};
enum : int64_t { RECORD_SYNC_US = 200000 };

GfxAdapter adapter;
bool adapterReady = false;
GfxHostHooks hooks = {};

// Gives access to the one adapter and sets up its locks and its non-zero "none" values on the
// first call. The first call has to finish before other threads come in.
GfxAdapter &
A(void)
{
   if (!adapterReady) {
      UserRecMutex_Init(&adapter.lock, 60);
      QorLock_NameRec("gfxAdapter", &adapter.lock);
      UserMutex_Init(&adapter.regs.irqLock, 61);
      QorLock_Name("gfxIrq", &adapter.regs.irqLock);
      adapter.regs.irqLine = GFX_IRQ_NONE;
      adapter.regs.channel = NO_CHANNEL;
      adapter.visible = true;
      adapterReady = true;
   }
   return adapter;
}

uint64_t
Cycles(int64_t us)
{
   // Negative times count as 0. Multiplying before dividing keeps parts of a millisecond: 100 us
   // gives a tenth of GFX_CYCLES_PER_MS, not 0.
   return (uint64_t)std::max<int64_t>(us, 0) * GFX_CYCLES_PER_MS / 1000;
}

bool
RecordingOrReplaying(void)
{
   return ReplayLog_IsRecording() || ReplayLog_IsReplaying();
}

bool
Traced(const GfxRegisters &r)
{
   // Without the FIFO, page tracing is the way changes are found, so it is on; with the FIFO in
   // use it takes a forced setting or a non-zero traces register.
   return !r.fifoInUse || r.forceTrace || r.reg[GFX_REG_TRACES] != 0;
}

void
SetBit(uint32_t *bitmap, uint32_t bit, bool on)
{
   if (on) {
      bitmap[bit / 32] |= 1u << (bit % 32);
   } else {
      bitmap[bit / 32] &= ~(1u << (bit % 32));
   }
}

/* The dirty bitmap's end marker after the framebuffer's pages. */
void
PlaceEndMarker(GfxRegisters *r)
{
   // The clear bit n ends a run that reaches the last page, and the set bit n + 1 stops NextBit
   // soon after it. With 0x300000 bytes n is 768: bit 768 is cleared, bit 769 set, and the mask 3
   // clears the rest of word 24.
   uint32_t n = std::min<uint32_t>(r->reg[GFX_REG_FB_SIZE], FB_TRACED_LIMIT) / PAGE;
   SetBit(r->dirty, n, false);
   SetBit(r->dirty, n + 1, true);
   uint32_t bit = (n + 1) % 32;
   // At bit 31 the word has no higher bits left to clear.
   if (bit != 31) {
      r->dirty[(n + 1) / 32] &= (2u << bit) - 1;
   }
}

/* The first page at or after p whose bit is set (want) or clear (!want); GFX_DIRTY_WORDS * 32 when none. */
uint32_t
NextBit(const uint32_t *bitmap, uint32_t p, bool want)
{
   const uint32_t total = GFX_DIRTY_WORDS * 32;
   while (p < total) {
      uint32_t w = bitmap[p / 32];
      if (!want) {
         // Inverting the word turns the search for a clear bit into one for a set bit, so one loop
         // serves both.
         w = ~w;
      }
      // Drops the bits below p in its own word. For p = 37 the mask clears bits 0 to 4 of word 1;
      // after the first round p is word-aligned and the mask keeps everything.
      w &= ~0u << (p % 32);
      if (w != 0) {
         return (p & ~31u) + (uint32_t)__builtin_ctz(w);
      }
      p = (p & ~31u) + 32;   // a whole zero (or all-ones) word at a time
   }
   return total;
}

/* pitch x height rounded up to whole pages. */
uint64_t
FbBytes(const DisplayMode &m)
{
   // The product is widened to 64 bits before it can overflow. A pitch of 3200 with 600 lines is
   // 1920000 bytes, which rounds up to 469 pages, or 1921024 bytes.
   return ((uint64_t)m.bytesPerLine * m.height + PAGE - 1) & ~(uint64_t)(PAGE - 1);
}

/* Tells the display the registers' mode; the display memory's state follows it. */
void
TellDisplay(const GfxRegisters *r, const DisplayMode &mode)
{
   // This record is updated even while the display is down; the calls further below need it up.
   DisplayAdapterState *a = DisplayMem_GetAdapter();
   if (a != nullptr) {
      a->width = mode.width;
      a->height = mode.height;
      a->depth = mode.depth;
      a->bitsPerPixel = mode.bitsPerPixel;
      a->pitch = mode.bytesPerLine;
      a->redMask = mode.redMask;
      a->greenMask = mode.greenMask;
      a->blueMask = mode.blueMask;
   }
   if (!Display_IsUp()) {
      return;
   }
   uint32_t size = 0;
   (void)Display_GetFramebuffer(&size);
   // The framebuffer is resized only when the mode needs more than it has, and before the mode is
   // set on it. A smaller mode keeps the larger buffer.
   if ((uint64_t)mode.bytesPerLine * mode.height > size) {
      Display_ResizeFramebuffer(&mode);
   }
   Display_SetMode(&mode);
   if (r->reg[GFX_REG_PSEUDO_COLOR] != 0) {
      Display_SetPalette(r->palette, 256, 0);
   }
}

void
NotifyMonitor(GfxRegisters *r)
{
   if (r->channel != NO_CHANNEL) {
      MonChannel_Send(r->channel, GFX_MSG_REFRESHED, nullptr, 0, 0);
   }
   if (hooks.notified != nullptr) {
      hooks.notified();
   }
}

void
ScheduledRefresh(void *data)
{
   auto *ad = static_cast<GfxAdapter *>(data);
   // Cleared before the work starts, so a request that arrives during the refresh can start a new
   // timer instead of being lost.
   __atomic_store_n(&ad->refreshScheduled, 0, __ATOMIC_SEQ_CST);
   Main_SetGlobalLock(true);
   // Recording or replay may have begun after the timer was started, so the test in
   // Gfx_ScheduleRefresh is repeated here.
   if (!RecordingOrReplaying()) {
      (void)Gfx_ProcessUpdates(false, (uint32_t)ad->fifoCheckCycles, nullptr, 0, nullptr,
                               nullptr);
   }
   Main_SetGlobalLock(false);
}

void
FifoReplayHandler(void *, const ReplayEventRecord *, void *)
{
   /* The FIFO side's sync point: no FIFO processing on this host. */
}

void
RecordingPath(GfxAdapter &ad)
{
   int64_t now = Time_NowUs();
   // Lets at most one event through per interval: a gap of exactly 200000 us is still too short,
   // 200001 us passes.
   if (now - ad.lastRecordUs < RECORD_SYNC_US + 1 || ad.regs.displayBusy) {
      return;
   }
   // With a clean palette, an untraced framebuffer and a non-zero answer from the FIFO hook, no
   // event is posted. lastRecordUs stays as it was, so the next tick tests again without a new
   // wait.
   if (!ad.regs.paletteDirty && ad.regs.fifoInUse && !Traced(ad.regs) &&
       hooks.fifoReady != nullptr && hooks.fifoReady() != 0) {
      return;
   }
   ad.lastRecordUs = now;
   if (ad.deviceEvent != nullptr) {
      ReplayEvent_Post(ad.deviceEvent, 0, 0);
   }
}

}  // namespace

void
Gfx_SetHostHooks(const GfxHostHooks *h)
{
   // The table is copied, so the caller's may go away afterwards. NULL clears every hook, and each
   // use tests its pointer first.
   hooks = h != nullptr ? *h : GfxHostHooks{};
}

GfxAdapter *
Gfx_GetAdapter(void)
{
   return &A();
}

uint64_t
Gfx_NowCycles(void)
{
   return Cycles(Time_NowUs());
}

// Writes just these registers and leaves the others as they are. The size of the FIFO memory that
// Gfx_EnsureFifoMemory allocates later comes from GFX_REG_MEM_SIZE.
void
Gfx_SetRegisterDefaults(GfxRegisters *r)
{
   r->marker = 17;
   r->reg[GFX_REG_ID] = GFX_ID_DEFAULT;
   r->reg[GFX_REG_CAPABILITIES] = DisplayCaps_GetMaskA();
   r->reg[GFX_REG_MEM_SIZE] = 0x200000;
   r->reg[GFX_REG_SCRATCH_SIZE] = 64;
   // Depends on the capabilities register, which therefore has to be written first.
   r->reg[GFX_REG_MEM_REGS] = (r->reg[GFX_REG_CAPABILITIES] & GFX_CAP_EXTENDED_FIFO) ? 291 : 4;
   r->reg[GFX_REG_GMR_MAX_IDS] = 128;
   r->reg[GFX_REG_GMR_MAX_DESCRIPTOR_LENGTH] = 4096;
}

// Rebuilds the record, reads the settings, then allocates display memory and copies its limits
// into the registers. The old memory pointers are dropped without being freed, so Gfx_ExitHost
// must run before a second call. When the allocation fails, active and hostUp are not set.
bool
Gfx_InitHost(GfxAdapter *ad)
{
   /* A fresh record for each adapter made: only the locks stay. */
   (void)A();
   // The locks are carried over by value, so no thread may hold or wait for either one during this
   // call.
   UserRecMutex lock = ad->lock;
   UserMutex irqLock = ad->regs.irqLock;
   // The replay events are carried over as well; a second set-up then reuses the "svgaFifo" event
   // instead of creating another.
   ReplayEvent *event = ad->event;
   ReplayEvent *deviceEvent = ad->deviceEvent;
   *ad = GfxAdapter{};
   ad->event = event;
   ad->deviceEvent = deviceEvent;
   ad->lock = lock;
   ad->regs.irqLock = irqLock;
   // A() sets these values just once, so they must be set again after the record has been
   // replaced.
   ad->regs.irqLine = GFX_IRQ_NONE;
   ad->regs.channel = NO_CHANNEL;
   GfxSettings &s = ad->settings;
   s.weightThreshold = (uint32_t)Config_GetLong(80000, GFX_SETTING_WEIGHT);
   s.ticksVisible = (uint32_t)Config_GetLong(4, GFX_SETTING_TICKS_VISIBLE);
   s.ticksRecording = (uint32_t)Config_GetLong(4, GFX_SETTING_TICKS_RECORDING);
   s.ticksHidden = (uint32_t)Config_GetLong(1, GFX_SETTING_TICKS_HIDDEN);
   s.idleTickLimit = (uint32_t)Config_GetLong(2, GFX_SETTING_IDLE_TICKS);
   s.keepFifoVisibility = Config_GetBool(false, GFX_SETTING_KEEP_FIFO_VISIBILITY);
   s.fifoSync = Config_GetBool(true, GFX_SETTING_FIFO_SYNC);
   s.fifoExtra = Config_GetBool(false, GFX_SETTING_FIFO_EXTRA);
   ad->visible = true;
   if (ad->event == nullptr) {
      ad->event = ReplayEvent_Create("svgaFifo");
      if (ad->event != nullptr) {
         ReplayEvent_SetHandler(ad->event, FifoReplayHandler, ad);
      }
   }
   // The settings are in microseconds and are kept as cycles, to compare directly with
   // Gfx_NowCycles. The default delay of 16666 us is about one frame at 60 Hz.
   ad->fifoCheckCycles = Cycles(Config_GetLong(4000, GFX_SETTING_FIFO_CHECK));
   ad->maxUpdateDelayCycles = Cycles(Config_GetLong(16666, GFX_SETTING_MAX_DELAY));
   ad->mpIntervalCycles = std::thread::hardware_concurrency() > 1
                             ? Cycles(Config_GetLong(100, GFX_SETTING_MP_INTERVAL))
                             : 0;
   GfxRegisters &r = ad->regs;
   r.words[0] = r.words[1] = -1;
   r.heuristic = (uint32_t)Config_GetLong(0, GFX_SETTING_HEURISTIC) & 0xFF;
   // Any trace count other than -1 forces tracing, 0 included.
   r.forceTrace = Config_GetLong(-1, GFX_SETTING_TRACE_COUNT) != -1 ||
                  Config_GetBool(false, GFX_SETTING_FORCE_TRACE);
   r.noTraceGuestSetting = Config_GetBool(false, GFX_SETTING_NO_TRACE_GUEST);
   Gfx_SetRegisterDefaults(&r);
   if (!DisplayMem_Allocate()) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(svga.noVram)The display adapter's memory could not be "
                  "allocated.");
      return false;
   }
   const DisplayAdapterState *mem = DisplayMem_GetAdapter();
   ad->vram = DisplayMem_GetFramebuffer();
   ad->vramSize = mem->memSize;
   // The register has 32 bits, so larger memory is reported as 0xFFFFF000, the highest whole-page
   // value that fits.
   r.reg[GFX_REG_VRAM_SIZE] = (uint32_t)std::min<uint64_t>(ad->vramSize, UINT32_MAX & ~0xFFFu);
   r.reg[GFX_REG_MAX_WIDTH] = mem->maxWidth;
   r.reg[GFX_REG_MAX_HEIGHT] = mem->maxHeight;
   r.reg[GFX_REG_NUM_DISPLAYS] = mem->maxDisplays;
   r.reg[GFX_REG_BITS_PER_PIXEL] = mem->bitsPerPixel;
   memset(r.cursor, 0, sizeof r.cursor);
   Core_SetMaxSize(r.reg[GFX_REG_MAX_WIDTH], r.reg[GFX_REG_MAX_HEIGHT],
                   r.reg[GFX_REG_NUM_DISPLAYS]);
   // Set last: until then Gfx_RefreshTick returns at once.
   r.active = 1;
   ad->hostUp = true;
   return true;
}

// Builds a mode from the registers and has DisplayMode_Complete derive the rest. An initial call
// writes the derived values into the registers; a later one just compares them. Returns 0 when
// applied, 1 when the registers disagree and 2 when refused; on 1 and 2 the registers, the end
// marker and the display's mode stay unchanged.
int
Gfx_ApplyMode(GfxRegisters *r, bool initial)
{
   GfxAdapter &ad = A();
   uint32_t *reg = r->reg;
   /*
    * The register side keeps the size within the maximum, but a restored
    * register file may not: such a mode is refused like one the mode
    * services refuse.
    */
   if (reg[GFX_REG_WIDTH] > reg[GFX_REG_MAX_WIDTH] ||
       reg[GFX_REG_HEIGHT] > reg[GFX_REG_MAX_HEIGHT]) {
      Log_Warning("SVGA: mode %ux%u is above the maximum %ux%u.\n", reg[GFX_REG_WIDTH],
                  reg[GFX_REG_HEIGHT], reg[GFX_REG_MAX_WIDTH], reg[GFX_REG_MAX_HEIGHT]);
      return 2;
   }
   DisplayMsg_Sync();
   DisplayMode m = {};
   m.width = reg[GFX_REG_WIDTH];
   m.height = reg[GFX_REG_HEIGHT];
   m.bitsPerPixel = reg[GFX_REG_BITS_PER_PIXEL];
   uint32_t forced = 0;
   // A pitch lock in the register wins over one in the FIFO memory, which is looked at only if the
   // register gives none.
   if ((reg[GFX_REG_CAPABILITIES] & GFX_CAP_PITCH_LOCK) != 0 && reg[GFX_REG_PITCH_LOCK] > 0) {
      forced = reg[GFX_REG_PITCH_LOCK];
   } else if (ad.fifo != nullptr) {
      const auto *f = (const uint32_t *)ad.fifo;
      // Word 8 lies at byte offset 0x20, so it counts only when the value in word 0 is above that
      // offset.
      if (f[0] > 0x20 && f[8] > 0) {
         forced = f[8];
      }
   }
   uint32_t flags;
   if (initial) {
      // The depth is left at 0 here; its register is filled in from the completed mode further
      // down.
      m.bytesPerLine = forced;
      flags = forced != 0 ? 0x18 : 0x8;
   } else {
      /* A pitch forced since then shows up as a pitch that differs from the register. */
      m.depth = reg[GFX_REG_DEPTH];
      m.bytesPerLine = forced != 0 ? forced : reg[GFX_REG_BYTES_PER_LINE];
      flags = 0x1C;
   }
   /* A framebuffer that does not fit the display memory is refused too. */
   if (!DisplayMode_Complete(&m, flags) ||
       (initial && FbBytes(m) > reg[GFX_REG_VRAM_SIZE])) {
      Log_Warning("SVGA: mode %ux%u depth %u at %u bits (pitch %u) is refused.\n", m.width,
                  m.height, m.depth, m.bitsPerPixel, forced);
      return 2;
   }
   bool pseudo = m.visual == DISPLAY_VISUAL_PSEUDO;
   if (initial) {
      reg[GFX_REG_DEPTH] = m.depth;
      reg[GFX_REG_RED_MASK] = m.redMask;
      reg[GFX_REG_GREEN_MASK] = m.greenMask;
      reg[GFX_REG_BLUE_MASK] = m.blueMask;
      reg[GFX_REG_PSEUDO_COLOR] = pseudo ? 1 : 0;
      reg[GFX_REG_BYTES_PER_LINE] = m.bytesPerLine;
      reg[GFX_REG_FB_OFFSET] = 0;
      // The cast loses nothing: the size was tested above against a 32-bit register.
      reg[GFX_REG_FB_SIZE] = (uint32_t)FbBytes(m);
   } else if (m.bytesPerLine != reg[GFX_REG_BYTES_PER_LINE] || m.depth != reg[GFX_REG_DEPTH] ||
              pseudo != (reg[GFX_REG_PSEUDO_COLOR] != 0) || m.redMask != reg[GFX_REG_RED_MASK] ||
              m.greenMask != reg[GFX_REG_GREEN_MASK] || m.blueMask != reg[GFX_REG_BLUE_MASK]) {
      // For example, a register pitch of 4096 with a lock of 8192 ends here if completion keeps
      // the 8192: the caller gets 1 and the registers still say 4096.
      Log_Warning("SVGA: mode %ux%u: the derived pitch %u, depth %u or masks differ from the "
                  "registers.\n", m.width, m.height, m.bytesPerLine, m.depth);
      return 1;
   }
   // Has to follow the write of GFX_REG_FB_SIZE, from which the marker's place is computed.
   PlaceEndMarker(r);
   TellDisplay(r, m);
   return 0;
}

// A refused mode is logged by Gfx_ApplyMode; the result here is true either way.
bool
Gfx_ApplyModeInitial(void)
{
   (void)Gfx_ApplyMode(&A().regs, true);
   return true;
}

// Returns 0 when the layout is applied or no mode was ever set, 1 when display memory is too
// small, 2 when the mode's derived values differ from the registers and 3 when the mode is
// refused. On 1 nothing has changed; on 2 and 3 the new limits stay in the registers.
int
Gfx_SetMemoryLayout(uint32_t maxWidth, uint32_t maxHeight, uint32_t vramSize)
{
   GfxAdapter &ad = A();
   uint32_t *reg = ad.regs.reg;
   // Rounded up in 64 bits, so a size just below 4 GiB does not wrap to 0.
   uint64_t want = ((uint64_t)vramSize + PAGE - 1) & ~(uint64_t)(PAGE - 1);
   if (ad.vramSize < want) {
      Log_Warning("SVGA: the restored layout needs %llu bytes of display memory; %llu are "
                  "there.\n", (unsigned long long)want, (unsigned long long)ad.vramSize);
      return 1;
   }
   // A larger maximum is reported but still taken over by the loop below.
   if (maxWidth > reg[GFX_REG_MAX_WIDTH] || maxHeight > reg[GFX_REG_MAX_HEIGHT]) {
      Log_Warning("SVGA: the restored maximum %ux%u is above %ux%u.\n", maxWidth, maxHeight,
                  reg[GFX_REG_MAX_WIDTH], reg[GFX_REG_MAX_HEIGHT]);
   }
   struct {
      const char *name;
      uint32_t index, value;
   } items[] = {{"maximum width", GFX_REG_MAX_WIDTH, maxWidth},
                {"maximum height", GFX_REG_MAX_HEIGHT, maxHeight},
                {"memory size", GFX_REG_VRAM_SIZE, vramSize}};
   for (const auto &it : items) {
      if (reg[it.index] != it.value) {
         Log_Message("SVGA: %s %u -> %u.\n", it.name, reg[it.index], it.value);
         reg[it.index] = it.value;
      }
   }
   Log_Message("SVGA: layout %ux%u in %u bytes.\n", maxWidth, maxHeight, vramSize);
   /* A guest that never set a mode (the VGA side ran alone) leaves nothing to apply. */
   if (reg[GFX_REG_WIDTH] == 0 || reg[GFX_REG_HEIGHT] == 0) {
      return 0;
   }
   // Shifts Gfx_ApplyMode's codes up by one, because 1 already means too little memory here.
   switch (Gfx_ApplyMode(&ad.regs, false)) {
   case 0: return 0;
   case 2: return 3;
   default: return 2;
   }
}

void
Gfx_GetMaxSize(uint32_t *width, uint32_t *height)
{
   *width = A().regs.reg[GFX_REG_MAX_WIDTH];
   *height = A().regs.reg[GFX_REG_MAX_HEIGHT];
}

void
Gfx_Reset(bool enable)
{
   if (!enable) {
      return;
   }
   GfxAdapter &ad = A();
   // Run phase 4 keeps the memory's contents. Elsewhere the clear is bounded by both the register
   // and the real allocation, since a restored register need not match it.
   if (Main_GetRunPhase() != 4 && ad.vram != nullptr) {
      memset(ad.vram, 0, std::min<uint64_t>(ad.regs.reg[GFX_REG_VRAM_SIZE], ad.vramSize));
   }
   (void)Gfx_ApplyMode(&ad.regs, false);
   NotifyMonitor(&ad.regs);
   Display_NotifyChange(-1, 2);
}

// Allocates on first need and keeps the block until Gfx_ExitHost, so a later change of
// GFX_REG_MEM_SIZE does not resize it. After a failure fifoBytes is 0 and the next call tries
// again.
bool
Gfx_EnsureFifoMemory(GfxAdapter *ad)
{
   if (ad->fifo == nullptr) {
      uint32_t size = ad->regs.reg[GFX_REG_MEM_SIZE];
      if (size == 0) {
         return false;
      }
      ad->fifo = (uint8_t *)HostMem_Alloc("svgaFifo", size, 0, nullptr, 2);
      ad->fifoBytes = ad->fifo != nullptr ? size : 0;
   }
   return ad->fifo != nullptr;
}

void
Gfx_MarkDirtyPage(GfxRegisters *r, uint32_t page)
{
   // Pages outside the bitmap are ignored. dirtyPending is what makes the next Gfx_ScanDirty look
   // at the bitmap at all.
   if (page < GFX_DIRTY_PAGES) {
      SetBit(r->dirty, page, true);
      r->dirtyPending = 1;
   }
}

bool
Gfx_ScanDirty(GfxRegisters *r)
{
   if (!r->dirtyPending) {
      return false;
   }
   // Cleared before the bitmap is read, so a page marked during the scan sets it again for the
   // next one.
   r->dirtyPending = 0;
   GfxAdapter &ad = A();
   const uint32_t *reg = r->reg;
   // This is bytes per pixel; a depth below 8 bits gives 0 and ends the scan below.
   uint64_t bpp = reg[GFX_REG_BITS_PER_PIXEL] / 8;
   uint64_t pitch = reg[GFX_REG_BYTES_PER_LINE];
   uint64_t off = reg[GFX_REG_FB_OFFSET];
   uint64_t fbEnd = std::min<uint32_t>(reg[GFX_REG_FB_SIZE], FB_TRACED_LIMIT);
   /* Restored or not yet set registers: nothing to scan rather than a read past the bitmap. */
   if (off >= fbEnd || pitch == 0 || bpp == 0) {
      return false;
   }
   uint32_t last = (uint32_t)((fbEnd - off + PAGE - 1) / PAGE);
   uint32_t p = (uint32_t)(off / PAGE);
   Rect acc = {};
   bool have = false;
   for (;;) {
      p = NextBit(r->dirty, p, true);
      if (p >= last) {
         break;
      }
      uint32_t q = std::min(NextBit(r->dirty, p, false), last);
      // An offset inside a page makes the first page begin before the framebuffer: offset 100
      // gives -100, which is raised to 0.
      int64_t start = std::max<int64_t>((int64_t)p * PAGE - (int64_t)off, 0);
      int64_t end = (int64_t)q * PAGE - (int64_t)off - 1;
      p = q;
      if (end < start) {
         continue;
      }
      Rect run;
      run.top = (int32_t)(start / pitch);
      run.left = (int32_t)((start % pitch) / bpp);
      run.bottom = (int32_t)(end / pitch + 1);
      if ((uint64_t)start / pitch == (uint64_t)end / pitch) {
         run.right = (int32_t)((end % pitch) / bpp + 1);
      } else {
         run.left = 0;
         run.right = (int32_t)(pitch / bpp);
      }
      run.right = std::min<int32_t>(run.right, (int32_t)reg[GFX_REG_WIDTH]);
      run.bottom = std::min<int32_t>(run.bottom, (int32_t)reg[GFX_REG_HEIGHT]);
      // Runs come in rising order, so one that overlaps or touches the collected rectangle can
      // only extend it downwards; a gap closes the rectangle and starts another.
      if (have && run.top <= acc.bottom) {
         acc.left = std::min(acc.left, run.left);
         acc.right = std::max(acc.right, run.right);
         acc.bottom = run.bottom;
      } else {
         if (have && acc.bottom > 0) {
            Rect_Union(&ad.damage, &acc);
         }
         acc = run;
         have = true;
      }
   }
   if (have && acc.bottom > 0) {
      Rect_Union(&ad.damage, &acc);
   }
   // At the threshold, the weight lets the next Gfx_RefreshTick without a FIFO go ahead at once,
   // unless Gfx_ProcessUpdates resets it first.
   __atomic_store_n(&r->updateWeight, ad.settings.weightThreshold, __ATOMIC_SEQ_CST);
   return true;
}

bool
Gfx_ScanDirtyNow(void)
{
   (void)Gfx_ScanDirty(&A().regs);
   return true;
}

void
Gfx_MarkUpdatePending(void)
{
   GfxAdapter &ad = A();
   // The start time stays that of the first mark, so a steady stream of changes cannot keep
   // pushing the flush back.
   if (!ad.updatePending) {
      ad.updatePending = true;
      ad.updateStart = Gfx_NowCycles();
   }
}

void
Gfx_FlushUpdate(void)
{
   DisplayMsg_Sync();
   // Covers the whole screen at any size, while right minus left is 0x7FFFFFFF and still fits a
   // signed 32-bit value.
   DisplayMsg msg = {DISPLAY_MSG_INVALIDATE, {-0x40000000, -0x40000000, 0x3FFFFFFF, 0x3FFFFFFF},
                     nullptr};
   (void)DisplayMsg_Post(&msg);
   A().updatePending = false;
}

void
Gfx_FlushUpdateIfDue(bool force)
{
   GfxAdapter &ad = A();
   if (!ad.updatePending) {
      return;
   }
   if (force || Gfx_NowCycles() - ad.updateStart > ad.maxUpdateDelayCycles) {
      Gfx_FlushUpdate();
   }
}

// Runs one update: palette, cursor, FIFO step, dirty scan, copy of the damage, notice to the
// monitor, then the flush. Returns the FIFO hook's result, or 0 without a hook or when the adapter
// lock is busy.
uint8_t
Gfx_ProcessUpdates(bool force, uint32_t timeout, void *outA, uint32_t b, void *outC,
                   bool *outLockHandedOff)
{
   GfxAdapter &ad = A();
   GfxRegisters &r = ad.regs;
   // Read once, so the lock, the scan and the notice follow the same answer even if the FIFO step
   // changes the registers.
   bool traced = Traced(r);
   bool took = false;
   if (!force && traced) {
      // A busy lock ends the run before anything is consumed, so all pending work waits for the
      // next call.
      if (!UserRecMutex_TryLock(&ad.lock)) {
         return 0;
      }
      took = true;
   }
   if (outLockHandedOff != nullptr) {
      // Released only once the adapter lock question is settled, so an early return leaves the
      // caller's locks and flag alone. The caller has to take the state lock back.
      Main_SetStateLock(false);
      *outLockHandedOff = true;
   }
   if (r.paletteDirty) {
      if (r.reg[GFX_REG_PSEUDO_COLOR] != 0) {
         Display_SetPalette(r.palette, 256, 0);
         Gfx_MarkUpdatePending();
      }
      r.paletteDirty = 0;
   }
   if (hooks.cursorPending != nullptr && hooks.cursorPending()) {
      Gfx_MarkUpdatePending();
   }
   uint8_t result = hooks.fifoStep != nullptr ? hooks.fifoStep(timeout, outA, b, outC) : 0;
   if (traced) {
      (void)Gfx_ScanDirty(&r);   // the traced framebuffer's pages become damage
   }
   if (!Rect_IsEmpty(&ad.damage)) {
      // d refers to the adapter's own rectangle, so it must be used before the damage is emptied
      // below.
      const Rect &d = ad.damage;
      DisplayMem_UpdateArea(d.left, d.top, (uint32_t)(d.right - d.left),
                            (uint32_t)(d.bottom - d.top));
      Gfx_MarkUpdatePending();
      ad.damage = Rect{};
   }
   // While the display is busy the weight stays, and a later tick comes back for the notice.
   if (traced && !r.displayBusy) {
      NotifyMonitor(&r);
      __atomic_store_n(&r.updateWeight, 0, __ATOMIC_SEQ_CST);
   }
   if (ad.updatePending) {
      // Flushes at once after a non-zero FIFO result or without a FIFO; otherwise changes are
      // gathered until the maximum delay has passed.
      if (result != 0 || !r.fifoInUse ||
          Gfx_NowCycles() - ad.updateStart > ad.maxUpdateDelayCycles) {
         Gfx_FlushUpdate();
      }
   }
   if (took) {
      UserRecMutex_Unlock(&ad.lock);
   }
   return result;
}

uint8_t
Gfx_ProcessNow(void *c)
{
   uint8_t r = Gfx_ProcessUpdates(true, 0, nullptr, 0, c, nullptr);
   // Restarts the tick count, so the next periodic refresh does not follow right behind this one.
   A().tickCount = 0;
   return r;
}

void
Gfx_ProcessWithTimeout(void *a, uint32_t timeout, uint32_t b, void *c, uint8_t *out)
{
   (void)a;
   uint8_t value = Gfx_ProcessUpdates(true, timeout, nullptr, b, c, nullptr);
   if (out != nullptr) {
      *out = value;
   }
}

// Decides on each timer tick whether an update is due. With the FIFO it counts ticks: a limit of 4
// skips three and runs on the fourth. Without it, the weight and the quiet ticks can bring the
// update forward.
uint8_t
Gfx_RefreshTick(GfxAdapter *ad, bool *outLockHandedOff)
{
   GfxRegisters &r = ad->regs;
   uint32_t limit = ad->visible ? ad->settings.ticksVisible : ad->settings.ticksHidden;
   if (!r.active || Main_GetRunPhase() != 0 || ReplayLog_IsReplaying()) {
      return 0;
   }
   bool recording = ReplayLog_IsRecording();
   if (recording) {
      limit = ad->settings.ticksRecording;
   }
   if (r.fifoInUse) {
      if (++ad->tickCount < limit) {
         return 0;
      }
   } else {
      uint32_t weight = __atomic_load_n(&r.updateWeight, __ATOMIC_SEQ_CST);
      if (weight == 0) {
         return 0;
      }
      ad->tickCount++;
      ad->idleTicks = (r.dirtyPending || r.paletteDirty) ? 0 : ad->idleTicks + 1;
      // With the defaults and a small weight, a change seen on tick 1 leaves idleTicks at 0; quiet
      // ticks 2 and 3 raise it to 2, so the update runs on tick 3 instead of 4.
      if (weight < ad->settings.weightThreshold && ad->tickCount < limit &&
          ad->idleTicks < ad->settings.idleTickLimit) {
         return 0;
      }
   }
   // While recording, an event is posted in place of the update. tickCount is not reset, so later
   // ticks keep arriving here and RecordingPath's interval sets the pace.
   if (recording) {
      RecordingPath(*ad);
      return 0;
   }
   bool handed = false;
   uint8_t result = Gfx_ProcessUpdates(false, (uint32_t)ad->fifoCheckCycles, nullptr, 0, nullptr,
                                       outLockHandedOff != nullptr ? &handed : nullptr);
   ad->tickCount = 0;
   // The state lock was given up during the update. The global lock is released before taking it
   // back, so no wait for the state lock happens with the global one held; the flag tells the
   // caller that the global lock is gone.
   if (handed) {
      Main_SetGlobalLock(false);
      *outLockHandedOff = true;
      Main_SetStateLock(true);
   }
   return result;
}

void
Gfx_ScheduleRefresh(GfxAdapter *ad)
{
   if (RecordingOrReplaying()) {
      return;
   }
   // The exchange lets one caller through; the others rely on the timer already waiting.
   if (__atomic_exchange_n(&ad->refreshScheduled, 1, __ATOMIC_SEQ_CST) != 0) {
      return;
   }
   if (!Timer_Start(ScheduledRefresh, ad, 0, 0, nullptr, 1)) {
      // Without this a failed start would leave the flag set and block every later request.
      __atomic_store_n(&ad->refreshScheduled, 0, __ATOMIC_SEQ_CST);
   }
}

void
Gfx_SetVisible(bool visible)
{
   GfxAdapter &ad = A();
   if (ad.visible == visible) {
      return;
   }
   ad.visible = visible;
   Log_Message("SVGA: the display is %s.\n", visible ? "visible" : "hidden");
   // Has no value until the hook fills it in; the order of the tests reads it only after the hook
   // returned true.
   bool fifoCopy;
   if (!ad.settings.keepFifoVisibility && hooks.fifoVisible != nullptr &&
       hooks.fifoVisible(&fifoCopy) && fifoCopy != visible) {
      Log_Message("SVGA: the FIFO side's visibility is set to %d.\n", (int)visible);
   }
}

void
Gfx_RaiseInterrupt(GfxRegisters *r, uint32_t bits)
{
   // While recording or replaying, just the status bits are gathered; Gfx_ResyncInterrupt sets the
   // line from them later.
   if (RecordingOrReplaying()) {
      __atomic_fetch_or(&r->irqStatus, bits, __ATOMIC_SEQ_CST);
      return;
   }
   // Keeps the status and the line's level in step when two threads raise bits together.
   UserMutex_Lock(&r->irqLock);
   r->irqStatus |= bits;
   if (r->irqLine != GFX_IRQ_NONE) {
      // The line is high while any status bit is also in the mask: status 5 with mask 4 raises it,
      // with mask 2 lowers it.
      Irq_SetLevel(r->irqLine, &r->irq, (r->irqStatus & r->reg[GFX_REG_IRQ_MASK]) != 0);
   }
   UserMutex_Unlock(&r->irqLock);
}

void
Gfx_ResyncInterrupt(GfxRegisters *r)
{
   // In a normal run Gfx_RaiseInterrupt has already set the level, so there is nothing to do.
   if (!RecordingOrReplaying() || r->irqLine == GFX_IRQ_NONE) {
      return;
   }
   Irq_SetLevel(r->irqLine, &r->irq, (r->irqStatus & r->reg[GFX_REG_IRQ_MASK]) != 0);
}

bool
Gfx_ExitHost(void)
{
   GfxAdapter &ad = A();
   (void)Timer_Cancel(ScheduledRefresh, &ad, 0);
   // A cancelled timer does not clear its own flag, and one left set would block refreshes.
   __atomic_store_n(&ad.refreshScheduled, 0, __ATOMIC_SEQ_CST);
   if (ad.vram != nullptr) {
      DisplayMem_Free();
      // Clearing each pointer after its release lets this function run twice and lets
      // Gfx_EnsureFifoMemory allocate again. Locks and replay events stay for the next
      // Gfx_InitHost.
      ad.vram = nullptr;
      ad.vramSize = 0;
   }
   if (ad.fifo != nullptr) {
      HostMem_Free(ad.fifo);
      ad.fifo = nullptr;
      ad.fifoBytes = 0;
   }
   free(ad.cursorImage.image);
   ad.cursorImage = GfxCursorImage{};
   Gfx3D_DestroyTables(&ad);
   ad.regs.active = 0;
   ad.hostUp = false;
   return true;
}
