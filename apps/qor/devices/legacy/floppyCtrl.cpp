/*
 * floppyCtrl.cpp --
 *
 *    The floppy controller's four ports and the phases they drive: DOR
 *    (base + 2), MSR/DSR (+ 4), the FIFO (+ 5) and DIR/CCR (+ 7), the
 *    controller reset, the data rate, and the bytes the guest reads that
 *    the record/replay log keeps (contract in floppyCtrl.h, records in
 *    floppyInt.h).
 */
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/floppyHelpers.h"
#include "qor/devices/legacy/floppyInt.h"
#include "qor/monitor/monitor.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"

namespace {

// A logged guest byte takes the entry header and two words: the kind at body offset 0 and the
// byte, widened to a word, at offset 4.
const uint32_t kReplayByteEntry = REPLAYLOG_HEADER + 8;

bool
IsRead(uint32_t direction)
{
   return (direction & IOPORT_DIR_READ) != 0;
}

// Replaces the low eight bits and keeps the rest of the guest's register: 0x12345678 answered with
// 0xD0 becomes 0x123456D0.
void
Answer(uint32_t *value, uint8_t byte)
{
   *value = (*value & ~0xFFu) | byte;
}

FloppyCtrl *
CtrlOf(void *context)
{
   return static_cast<FloppyDev *>(context)->ctrl;
}

/* While replaying, the events due before this access are delivered first. */
void
ReplaySync(void)
{
   if (ReplayLog_IsReplaying()) {
      ReplayLog_Begin();
   }
}

// Both tests are needed: busy is also set while a medium is connected or refreshed with no command
// running, and SENSE DRIVE STATUS sets op without busy.
bool
OpInProgress(const FloppyCtrl *c)
{
   return c->op != FLOPPY_OP_NONE || c->device->busy != 0;
}

/* A running operation is completed at once (reset paths). */
void
SettleForReset(FloppyCtrl *c, const char *why)
{
   if (OpInProgress(c)) {
      Log_Message("FLOPPY: %s while \"%s\" runs; it is completed now.\n", why,
                  c->opName != nullptr ? c->opName : "an operation");
      // Has to come before Floppy_ControllerReset, which clears desc: a read or write that
      // completes without its descriptor panics in OpCompleteNow.
      Floppy_FinishAll(c->device);
   }
   c->doneFlags = 0;
}

int
Floppy_DorAccess(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *v)
{
   STATS_MARK(STATS_SET_FLOPPY_CONTROL);
   FloppyCtrl *c = CtrlOf(context);
   FloppyController *hw = c->hw;
   uint32_t *value = static_cast<uint32_t *>(v);
   (void)IOPort_CheckByteAccess(FLOPPY_DEVICE_NAME, port, size, direction, value);
   if (IsRead(direction)) {
      if (OpInProgress(c)) {
         Floppy_PollDrives(c->device);
      }
      Answer(value, hw->dor);
      return 1;
   }
   uint8_t old = hw->dor;
   uint8_t now = (uint8_t)*value;
   hw->dor = now;
   hw->currentDrive = now & 3;
   c->curDrive = &c->device->drives[now & 3];
   if ((old & FLOPPY_DOR_IRQ_DMA) != 0 && (now & FLOPPY_DOR_IRQ_DMA) == 0 &&
       hw->irqPending == 0 && hw->irqLine != FLOPPY_NO_LINE) {
      Irq_Pulse(hw->irqLine);
   }
   // Bit 2 acts on its edges. Clearing it settles the running operation and withdraws RQM and DIO
   // (0xD0 becomes 0x10); setting it again performs the reset. Writing the same value twice does
   // neither.
   if ((old & 4) == 0 && (now & 4) != 0) {
      Floppy_ControllerReset(c);
   } else if ((old & 4) != 0 && (now & 4) == 0) {
      SettleForReset(c, "reset");
      (void)Timer_Cancel(Floppy_ResultTimer, c, 0);
      hw->mainStatus &= 0x3F;
      hw->irqPending = 0;
   }
   return 1;
}

int
Floppy_MsrDsrAccess(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *v)
{
   STATS_MARK(STATS_SET_FLOPPY_STATUS);
   FloppyCtrl *c = CtrlOf(context);
   uint32_t *value = static_cast<uint32_t *>(v);
   (void)IOPort_CheckByteAccess(FLOPPY_DEVICE_NAME, port, size, direction, value);
   if (IsRead(direction)) {
      ReplaySync();
      uint8_t msr = c->hw->mainStatus;
      // The entry works on a local copy, so a replayed byte reaches the guest without changing
      // mainStatus itself.
      Floppy_ReplayByte(c->device, FLOPPY_ENTRY_MSR, &msr);
      Answer(value, msr);
      return 1;
   }
   uint8_t byte = (uint8_t)*value;
   // Bit 7 asks for a reset and is not kept: writing 0x82 stores 2 and then resets.
   c->dsr = byte & 0x7F;
   c->dsrWritten = 1;
   Floppy_RecomputeRate(c);
   if ((byte & 0x80) != 0) {
      SettleForReset(c, "software reset");
      Floppy_ControllerReset(c);
   } else if (OpInProgress(c)) {
      Floppy_PollDrives(c->device);
   }
   return 1;
}

int
Floppy_DataAccess(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *v)
{
   STATS_MARK(STATS_SET_FLOPPY_DATA);
   FloppyCtrl *c = CtrlOf(context);
   FloppyController *hw = c->hw;
   uint32_t *value = static_cast<uint32_t *>(v);
   bool read = IsRead(direction);
   (void)IOPort_CheckByteAccess(FLOPPY_DEVICE_NAME, port, size, direction, value);
   if ((hw->dor & 4) == 0) {
      Log_Message("FLOPPY: FIFO %s while the controller is held in reset.\n",
                  read ? "read" : "write");
      if (read) {
         Answer(value, c->lastData);
      }
      return 1;
   }
   ReplaySync();
   if (OpInProgress(c)) {
      Floppy_PollDrives(c->device);
   }
   // An access out of reset acknowledges a pending interrupt even if it is then refused because
   // RQM is clear.
   hw->irqPending = 0;
   if ((hw->mainStatus & FLOPPY_MSR_RQM) == 0) {
      Log_Message("FLOPPY: FIFO %s while not ready (last 0x%02x, MSR 0x%02x).\n",
                  read ? "read" : "write", c->lastData, hw->mainStatus);
      if (read) {
         Answer(value, c->lastData);
      }
      return 1;
   }
   uint8_t byte;
   if ((hw->mainStatus & FLOPPY_MSR_DIO) != 0) {
      byte = c->res[c->pos % FLOPPY_CMD_BYTES];
      c->pos++;
      Floppy_ReplayByte(c->device, FLOPPY_ENTRY_RESULT, &byte);
      if (c->desc == nullptr || c->pos >= c->desc->resultCount) {
         c->pos = 0;
         c->desc = nullptr;
         // The last result byte returns the controller to idle: 0xD0 loses its high nibble and
         // gains RQM, which gives 0x80.
         hw->mainStatus = (uint8_t)((hw->mainStatus & 0x0F) | FLOPPY_MSR_RQM);
      }
   } else {
      byte = read ? c->lastData : (uint8_t)*value;
      c->cmd[c->pos % FLOPPY_CMD_BYTES] = byte;
      c->pos++;
      if (c->pos == 1) {
         Floppy_DecodeCommand(c);
      }
      // paramCount includes the opcode, because pos is already 1 when the command is decoded; a
      // command with paramCount 1 therefore executes on this same access.
      if (c->desc != nullptr && c->pos >= c->desc->paramCount) {
         Floppy_ExecuteCommand(c);
      }
   }
   c->lastData = byte;
   if (read) {
      Answer(value, byte);
   }
   return 1;
}

int
Floppy_DirCcrAccess(void *context, uint16_t port, uint32_t, uint32_t size, uint32_t direction, void *v)
{
   STATS_MARK(STATS_SET_FLOPPY_CONTROL);
   FloppyCtrl *c = CtrlOf(context);
   FloppyDev *d = c->device;
   uint32_t *value = static_cast<uint32_t *>(v);
   (void)IOPort_CheckByteAccess(FLOPPY_DEVICE_NAME, port, size, direction, value);
   if (!IsRead(direction)) {
      if (OpInProgress(c)) {
         Floppy_PollDrives(d);
      }
      // The two rate bits change and the other DSR bits survive: 0x1C written with 1 becomes 0x1D.
      c->dsr = (uint8_t)((c->dsr & ~3u) | (*value & 3));
      c->dsrWritten = 1;
      Floppy_RecomputeRate(c);
      return 1;
   }
   ReplaySync();
   FloppyUnit *u = c->curDrive;
   uint8_t dir = 0;
   // While an operation runs the guest reads 0 and a noted change is dropped. Otherwise a motor
   // bit must be on before the change line is reported, and mediaChanged counts for 1 (new medium)
   // as well as for 2 (nothing connected yet, or a host drive let go).
   if (OpInProgress(c) && d->settling == 0) {
      u->mediaChanged = 0;
   } else if ((c->hw->dor & 0xF0) != 0) {
      if (u->mediaPresent != 0 && u->mediaChanged != 1) {
         Floppy_RefreshMedia(d, u);
      }
      dir = u->mediaChanged != 0 ? 0x80 : 0;
   }
   // The byte passes the log before the cache is emptied, so a replay drops its cache by the
   // recorded answer and not by its own media state.
   Floppy_ReplayByte(d, FLOPPY_ENTRY_DIR, &dir);
   if (dir != 0) {
      Floppy_EmptyCache(u);
   }
   Answer(value, dir);
   return 1;
}

}  // namespace

// Recording stores the byte, replaying overwrites it, and with neither active it passes untouched.
// An entry of another kind is reported as a mismatch and leaves the caller's byte as it was.
void
Floppy_ReplayByte(FloppyDev *d, uint32_t kind, uint8_t *value)
{
   bool recording = ReplayLog_IsRecording();
   if (!recording && !ReplayLog_IsReplaying()) {
      return;
   }
   uint8_t *entry = ReplayLog_Entry(d->replayStream, kReplayByteEntry, 0);
   if (entry == nullptr) {
      return;
   }
   uint8_t *body = entry + REPLAYLOG_HEADER;
   if (recording) {
      MonitorRecord_PutWord(body, kind);
      MonitorRecord_PutWord(body + 4, *value);
   } else if (MonitorRecord_GetWord(body) == kind) {
      *value = (uint8_t)MonitorRecord_GetWord(body + 4);
   } else {
      Log_Warning("FLOPPY: replayed entry of kind %u where kind %u was due.\n",
                  MonitorRecord_GetWord(body), kind);
      ReplayLog_Mismatch();
   }
   ReplayLog_EndEntry(entry, 0);
}

void
Floppy_ControllerReset(FloppyCtrl *c)
{
   Floppy_ResetState(c->hw);      /* MSR 0x80, ST0 0xC0, four answers, interrupt */
   c->desc = nullptr;
   c->pos = 0;
   c->sensePcn = 0;
}

// Joins the two rate bits with 0x40 for perpendicular mode: dsr 2 with perpendicular set gives
// 0x42. Until a rate has been written the result is 0 and rateSet is 0 too, which keeps this case
// apart from a written rate of 0.
void
Floppy_RecomputeRate(FloppyCtrl *c)
{
   c->rateSet = c->dsrWritten;
   if (c->rateSet == 0) {
      c->effectiveRate = 0;
      return;
   }
   c->effectiveRate = (uint8_t)((c->dsr & 3) | (c->perpendicular != 0 ? 0x40 : 0));
}

void
Floppy_InterruptOnce(FloppyCtrl *c)
{
   Floppy_RaiseIrq(c->hw);
}

// Opens the FIFO for reading when the command has result bytes; with none it drops the descriptor
// and goes straight to idle. pos restarts at 0 because both phases share the index.
void
Floppy_EnterResultPhase(FloppyCtrl *c)
{
   FloppyController *hw = c->hw;
   hw->mainStatus &= (uint8_t)~FLOPPY_MSR_NDMA;
   c->pos = 0;
   if (c->desc != nullptr && c->desc->resultCount > 0) {
      hw->mainStatus |= FLOPPY_MSR_RQM | FLOPPY_MSR_DIO;
   } else {
      hw->mainStatus = (uint8_t)((hw->mainStatus & 0x0F) | FLOPPY_MSR_RQM);
      c->desc = nullptr;
   }
}

// The pointer is cast straight to FloppyDev, so the descriptor has to stay at its start. A
// controller that already has a base is unplaced first, so a second call moves it. The handlers
// reach the controller through d->ctrl, which must exist before the guest can use the ports.
void
Floppy_RegisterPorts(DeviceDesc *device, uint16_t base, uint32_t line, uint32_t channel)
{
   FloppyDev *d = reinterpret_cast<FloppyDev *>(device);
   FloppyController *hw = &d->base.controller;
   if (hw->ioBase != FLOPPY_NO_IO_BASE) {
      Floppy_UnregisterPorts(device);
   }
   hw->ioBase = base;
   hw->irqLine = line;
   hw->dmaChannel = channel;
   IOPort_Register((uint16_t)(base + FLOPPY_PORT_DOR), Floppy_DorAccess, d, "floppy.dor", 0, nullptr,
                   d->base.desc.lock);
   IOPort_Register((uint16_t)(base + FLOPPY_PORT_MSR), Floppy_MsrDsrAccess, d, "floppy.msr", 0,
                   nullptr, d->base.desc.lock);
   IOPort_Register((uint16_t)(base + FLOPPY_PORT_DATA), Floppy_DataAccess, d, "floppy.data", 0,
                   nullptr, d->base.desc.lock);
   IOPort_Register((uint16_t)(base + FLOPPY_PORT_DIR), Floppy_DirCcrAccess, d, "floppy.dir", 0,
                   nullptr, d->base.desc.lock);
}

void
Floppy_UnregisterPorts(DeviceDesc *device)
{
   Floppy_ReleaseResources(reinterpret_cast<FloppyDevice *>(device));
}

void
Floppy_GetResources(DeviceDesc *device, uint16_t *base, uint32_t *line, uint32_t *channel)
{
   const FloppyController *hw = &reinterpret_cast<FloppyDevice *>(device)->controller;
   *base = hw->ioBase;
   *line = hw->irqLine;
   *channel = hw->dmaChannel;
}
