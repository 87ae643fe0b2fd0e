/*
 * gfxMessages.cpp --
 *
 *    The graphics adapter's channel messages and their table
 *    (gfxMessages.h).
 */
#include "qor/devices/display/gfxMessages.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/display/gfxDevice.h"
#include "qor/display/gfxHost.h"
#include "qor/display/vgaRender.h"
#include "user/msg.h"

namespace {

// Carries out the messages the guest's side sends to the adapter, one handler for each code, found
// through a constant table. Handlers read their arguments from the adapter's registers or a small
// body, and most act only while the adapter is enabled or its FIFO runs. The sync handler is the
// central one: it processes the FIFO for a limited time, logs or replays the outcome and leaves a
// stall in the device record for the main-thread caller to charge. Flags such as syncRecorded and
// noticeFlag stay in that record between messages.
enum : int64_t {
   // A timer distance from here up is taken as no deadline at all.
   FAR_DEADLINE = (int64_t)1 << 62,
   TIMING_UNIT_US = 1000,
};

bool
Enabled(const GfxDevice *d)
{
   return d->adapter->regs.reg[GFX_REG_ENABLE] != 0;
}

/* The adapter is on, its FIFO memory exists and the guest uses the FIFO. */
bool
FifoRunning(const GfxDevice *d)
{
   return Enabled(d) && d->adapter->fifo != nullptr && d->adapter->regs.fifoInUse != 0;
}

bool
RecordingOrReplaying(void)
{
   return ReplayLog_IsRecording() || ReplayLog_IsReplaying();
}

// A missing body reads as 0, so Gfx_MsgEnable then disables and Gfx_MsgStateByte takes its zero
// branch.
uint8_t
BodyByte(const void *body)
{
   return body != nullptr ? *static_cast<const uint8_t *>(body) : 0;
}

/* The codes' handlers, their threads and locks. */
const GfxMsgEntry kTable[GFX_MSG_CODES] = {
   {nullptr, 0, 0, 0},
   {Gfx_MsgModeChanged, 1, 1, 0},
   {Gfx_MsgScanDirty, 0, 0, 0},
   {Gfx_MsgSync, 1, 0, 0},
   {Gfx_MsgScheduleRefresh, 0, 0, 0},
   {Gfx_MsgGuestId, 0, 0, 0},
   {Gfx_MsgCursorNotice, 0, 0, 0},
   {Gfx_MsgEnable, 0, 1, 0},
   {Gfx_MsgNotice, 0, 0, 0},
   {Gfx_MsgDebug, 0, 0, 0},
   {Gfx_MsgStateByte, 0, 0, 0},
   {Gfx_MsgProcessNow, 1, 0, 0},
   {Gfx_MsgGuestRegion, 0, 0, 0},
};

// Belongs to the process, not the device: a device created anew does not show the notice again.
bool noticePosted = false;

}  // namespace

const GfxMsgEntry *
Gfx_MessageEntry(uint16_t code)
{
   // The range test must come first, as it guards the index. Code 0 has no handler and gives NULL
   // like a code past the end.
   return code < GFX_MSG_CODES && kTable[code].handler != nullptr ? &kTable[code] : nullptr;
}

bool
Msg_NoticeOnce(void)
{
   if (__atomic_exchange_n(&noticePosted, true, __ATOMIC_SEQ_CST)) {
      return false;
   }
   Msg_PostFmt(MSG_INFO, "@&!*@*@(svga.notice)The guest's display driver asks for a feature of "
               "the graphics adapter that this host does not offer; the display may be slower.");
   return true;
}

void
Log_GuestId(GfxDevice *, uint32_t value)
{
   Log_Message("SVGA: the guest's driver reports the id 0x%08" PRIx32 ".\n", value);
}

uint32_t
Gfx_MsgModeChanged(GfxDevice *d, void *)
{
   // The FIFO's pending commands are dealt with ahead of the new mode; while recording or
   // replaying they are only posted as an event.
   if (FifoRunning(d)) {
      Gfx_ProcessNowOrReplay(0);
   }
   (void)Gfx_ApplyModeInitial();
   if (Enabled(d)) {
      Gfx_NotifyMonitor();
   }
   return 0;
}

uint32_t
Gfx_MsgScanDirty(GfxDevice *, void *)
{
   (void)Gfx_ScanDirtyNow();
   return 0;
}

// Unlike the other handlers it needs a body, which gets 1 when the FIFO runs and 0 when it does
// not. That byte does not tell whether the work was finished; the local result and busy carry
// that.
uint32_t
Gfx_MsgSync(GfxDevice *d, void *body)
{
   auto *out = static_cast<uint8_t *>(body);
   GfxRegisters &r = d->adapter->regs;
   d->stallUs = 0;
   if (!FifoRunning(d)) {
      *out = 0;
      if (!d->syncLogged) {
         d->syncLogged = 1;
         Log_Message("SVGA: a sync message while the FIFO does not run is answered 0.\n");
      }
      return 1;
   }
   *out = 1;
   // Keeps the first nonzero sync value; later ones are ignored until the busy register is cleared
   // below.
   if (r.reg[GFX_DEVICE_REG_SYNC] != 0 && !d->syncRecorded) {
      d->syncValue = r.reg[GFX_DEVICE_REG_SYNC];
      d->syncRecorded = 1;
   }
   // The time to the next timer limits the processing: a due timer leaves 1 microsecond, no real
   // deadline gives 5 * 1000 = 5000.
   int64_t t = Timer_TimeToNext();
   if (t <= 0) {
      t = 1;
   } else if (t >= FAR_DEADLINE) {
      t = 5 * TIMING_UNIT_US;
   }
   uint8_t result = 0;
   uint8_t busy = 0;
   int64_t elapsed = 0;
   // In replay the outcome comes from the log, and stays 0 without an entry. Processing still
   // runs, with no time allowed and its own result discarded, so timing on this host cannot alter
   // the replay.
   if (ReplayLog_IsReplaying()) {
      ReplayLog_Begin();
      uint8_t *entry = ReplayLog_Entry(d->stream, GFX_SYNC_ENTRY, 0);
      if (entry != nullptr) {
         result = entry[32];
         busy = entry[36];
         ReplayLog_EndEntry(entry, 0);
      }
      uint8_t ignored = 0;
      Gfx_ProcessWithTimeout(nullptr, 0, 0, nullptr, &ignored);
   } else {
      int64_t start = Time_NowUs();
      Gfx_ProcessWithTimeout(nullptr, (uint32_t)std::min<int64_t>(t, UINT32_MAX), 0, nullptr,
                             &result);
      // Clamped at 0 in case the clock steps back.
      elapsed = std::max<int64_t>(Time_NowUs() - start, 0);
      busy = result != 0 ? 1 : 0;
      if (ReplayLog_IsRecording()) {
         ReplayLog_Begin();
         uint8_t *entry = ReplayLog_Entry(d->stream, GFX_SYNC_ENTRY, 0);
         if (entry != nullptr) {
            // The offsets must match those read in the replay branch, or old and new values would
            // be mixed up.
            entry[32] = result;
            entry[36] = busy;
            ReplayLog_EndEntry(entry, 0);
         }
      }
   }
   if (result != 0) {
      Gfx_ResyncInterrupt(&r);
   }
   if (busy == 0 && r.reg[GFX_DEVICE_REG_BUSY] != 0) {
      r.reg[GFX_DEVICE_REG_BUSY] = 0;
      d->syncRecorded = 0;
      d->syncValue = 0;
   }
   // The charge is capped at the limit plus an eighth: with t = 5000 and 7000 elapsed, 5000 + 625
   // = 5625 is charged. In replay elapsed is 0, so nothing is.
   d->stallUs = std::min<int64_t>(elapsed, t + t / 8);
   return 1;
}

uint32_t
Gfx_MsgScheduleRefresh(GfxDevice *d, void *)
{
   if (FifoRunning(d)) {
      Gfx_ScheduleRefresh(d->adapter);
   }
   return 0;
}

uint32_t
Gfx_MsgGuestId(GfxDevice *d, void *)
{
   Log_GuestId(d, d->adapter->regs.reg[GFX_DEVICE_REG_GUEST_ID]);
   return 0;
}

uint32_t
Gfx_MsgCursorNotice(GfxDevice *d, void *)
{
   Log_Message("SVGA: the guest's cursor changed.\n");
   // Stays set until a state byte of 0 arrives.
   d->noticeFlag = 1;
   if (Enabled(d)) {
      Gfx_NotifyMonitor();
   }
   return 0;
}

// Any nonzero byte enables. Disabling also masks and clears interrupts and lowers the line, so the
// guest is not left with an interrupt from an adapter that is off.
uint32_t
Gfx_MsgEnable(GfxDevice *d, void *body)
{
   uint8_t e = BodyByte(body);
   GfxRegisters &r = d->adapter->regs;
   r.reg[GFX_REG_ENABLE] = e;
   if (e == 0) {
      // The interrupt lock is not taken while recording or replaying.
      bool lock = !RecordingOrReplaying();
      if (lock) {
         UserMutex_Lock(&r.irqLock);
      }
      r.reg[GFX_REG_IRQ_MASK] = 0;
      r.irqStatus = 0;
      if (r.irqLine != GFX_IRQ_NONE) {
         Irq_SetLevel(r.irqLine, &r.irq, 0);
      }
      if (lock) {
         UserMutex_Unlock(&r.irqLock);
      }
   }
   // When the VGA renderer accepts the slow mode setting, its visibility is left alone and only
   // enabling resets the adapter; otherwise a full switch is made.
   if (!VgaRenderer_SetSlowMode(e == 0)) {
      Gfx_SwitchMode(e != 0);
   } else if (e != 0) {
      Gfx_Reset(true);
   }
   return 0;
}

uint32_t
Gfx_MsgNotice(GfxDevice *, void *)
{
   (void)Msg_NoticeOnce();
   return 0;
}

uint32_t
Gfx_MsgDebug(GfxDevice *d, void *body)
{
   // The first word is the value, the second the kind. A missing body gives kind 0, which is
   // merely logged.
   uint16_t words[2] = {0, 0};
   if (body != nullptr) {
      memcpy(words, body, sizeof words);
   }
   uint16_t value = words[0], kind = words[1];
   switch (kind) {
   case 2:
      // Six values are gathered before one line is logged: the sixth goes to index 5, the count
      // reaches 6 and returns to 0.
      d->debugValues[d->debugCount++ % 6] = value;
      if (d->debugCount == 6) {
         Log_Message("SVGA: guest values %u %u %u %u %u %u.\n", d->debugValues[0],
                     d->debugValues[1], d->debugValues[2], d->debugValues[3], d->debugValues[4],
                     d->debugValues[5]);
         d->debugCount = 0;
      }
      break;
   case 3:
   case 4:
      Log_Message("SVGA: guest value %u.\n", value);
      break;
   case 7: {
      GfxAdapter *ad = d->adapter;
      if (ad->vram != nullptr) {
         // Limited to the VRAM's real size, since the length comes from a register.
         memset(ad->vram, 0, std::min<uint64_t>(ad->regs.reg[GFX_REG_FB_SIZE], ad->vramSize));
      }
      break;
   }
   default:
      Log_Message("SVGA: guest debug kind %u, value %u.\n", kind, value);
      break;
   }
   return 0;
}

// The order depends on the byte: a nonzero state is set before updates are processed, while 0 is
// set only after them.
uint32_t
Gfx_MsgStateByte(GfxDevice *d, void *body)
{
   uint8_t c = BodyByte(body);
   if (c != 0) {
      Gfx_SetMonitorState(c);
      if (Enabled(d)) {
         Gfx_ProcessNowOrReplay(1);
      }
      return 0;
   }
   if (Enabled(d)) {
      Gfx_ProcessNowOrReplay(1);
   }
   Gfx_SetMonitorState(0);
   d->noticeFlag = 0;
   if (Enabled(d)) {
      Gfx_NotifyMonitor();
   }
   return 0;
}

uint32_t
Gfx_MsgProcessNow(GfxDevice *, void *)
{
   (void)Gfx_ProcessNow(nullptr);
   return 0;
}

uint32_t
Gfx_MsgGuestRegion(GfxDevice *d, void *)
{
   const GfxRegisters &r = d->adapter->regs;
   uint32_t id = r.reg[GFX_DEVICE_REG_REGION_ID];
   // Valid ids are 0 to 127; 128 and above are logged and dropped before reaching the region
   // table.
   if (id >= GFX_REGION_IDS) {
      Log_Warning("SVGA: guest region %" PRIu32 " is out of range.\n", id);
      return 0;
   }
   if (d->regions != nullptr) {
      GuestRegion_Define(d->regions, id, r.reg[GFX_DEVICE_REG_REGION_DESCRIPTOR]);
   }
   return 0;
}
