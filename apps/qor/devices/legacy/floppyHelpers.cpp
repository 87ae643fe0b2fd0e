/*
 * floppyHelpers.cpp --
 *
 *    Helper operations on the floppy controller's state (contract in
 *    floppyHelpers.h).
 */
#include "qor/devices/legacy/floppyHelpers.h"

#include "log/log.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/floppyConsts.h"
#include "qor/monitor/monitor.h"
#include "user/msg.h"

#include <cstdlib>

namespace {

/* Raises the line when the digital output register enables it and a line is assigned. */
void
FloppyRaiseLine(FloppyController *fdc)
{
   if ((fdc->dor & FLOPPY_DOR_IRQ_DMA) != 0 && fdc->irqLine != FLOPPY_NO_LINE) {
      Irq_Raise(fdc->irqLine);
   }
}

}  // namespace

// The pending flag is set before the enable bit and the line are looked at. An interrupt the
// register holds back therefore still counts as pending, and later calls return at the first test,
// leaving the line alone until irqPending is cleared.
void
Floppy_RaiseIrq(FloppyController *fdc)
{
   if (fdc->irqPending != 0) {
      return;
   }
   fdc->irqPending = 1;
   FloppyRaiseLine(fdc);
}

void
Floppy_ResetState(FloppyController *fdc)
{
   fdc->mainStatus = FLOPPY_MSR_READY;
   fdc->resultCount = 0;
   fdc->resultWords[0] = 0;
   fdc->resultWords[1] = 0;
   fdc->resetStatus = FLOPPY_RESET_STATUS;
   fdc->senseDue = FLOPPY_RESET_SENSE_DUE;
   // Set directly, not through Floppy_RaiseIrq: an interrupt still pending from before the reset
   // would make that call return without raising the line.
   fdc->irqPending = 1;
   FloppyRaiseLine(fdc);
}

void
Floppy_ReleaseResources(FloppyDevice *device)
{
   FloppyController *fdc = &device->controller;
   // The base is kept aside because the ports are computed from it after the controller has
   // forgotten it. A second release finds FLOPPY_NO_IO_BASE and unregisters nothing.
   uint16_t base = fdc->ioBase;
   fdc->ioBase = FLOPPY_NO_IO_BASE;
   fdc->irqLine = FLOPPY_NO_LINE;
   fdc->dmaChannel = FLOPPY_NO_DMA;
   if (base == FLOPPY_NO_IO_BASE) {
      return;
   }
   for (uint16_t offset : {FLOPPY_PORT_DOR, FLOPPY_PORT_MSR, FLOPPY_PORT_DATA, FLOPPY_PORT_DIR}) {
      IOPort_Unregister((uint16_t)(base + offset), 1);
   }
}

void
Floppy_LatchDriveStatus(FloppyController *fdc)
{
   const FloppyDrive *drive = &fdc->drives[fdc->currentDrive % FLOPPY_DRIVES];
   fdc->latch[0] = drive->status;
   // A zero status leaves both latch bytes zero. Otherwise the second byte joins the unit's low
   // two bits and the flag: unit 1 with its flag set gives 0x41.
   if (drive->status != 0) {
      fdc->latch[1] = (uint8_t)((drive->unit & 3) | (drive->flag != 0 ? 0x40 : 0));
   } else {
      fdc->latch[1] = 0;
   }
}

void
Floppy_ReplayDriveState(FloppyController *fdc)
{
   FloppyDrive *drive = &fdc->drives[fdc->currentDrive % FLOPPY_DRIVES];
   bool recording = ReplayLog_IsRecording();
   if (!recording && !ReplayLog_IsReplaying()) {
      return;
   }
   uint8_t *entry = ReplayLog_Entry(drive->replayStream, FLOPPY_REPLAY_ENTRY_SIZE, 0);
   if (entry == nullptr) {
      return;
   }
   uint8_t *body = entry + REPLAYLOG_HEADER;
   if (recording) {
      // Body layout, in words: the kind at 0, the values from 4 on, then the closing zero word, at
      // 24 with five values. The replaying branch must read the same offsets.
      MonitorRecord_PutWord(body, FLOPPY_REPLAY_KIND);
      for (int i = 0; i < FLOPPY_DRIVE_VALUES; i++) {
         MonitorRecord_PutWord(body + 4 + 4 * i, drive->values[i]);
      }
      MonitorRecord_PutWord(body + 4 + 4 * FLOPPY_DRIVE_VALUES, 0);
   } else if (MonitorRecord_GetWord(body) == FLOPPY_REPLAY_KIND) {
      for (int i = 0; i < FLOPPY_DRIVE_VALUES; i++) {
         drive->values[i] = MonitorRecord_GetWord(body + 4 + 4 * i);
      }
   } else {
      // An entry of another kind leaves the drive's values as they were; it is still ended below,
      // like a good one.
      Log_Warning("Floppy: replayed drive entry of kind %u.\n", MonitorRecord_GetWord(body));
      ReplayLog_Mismatch();
   }
   ReplayLog_EndEntry(entry, 0);
}

void
Floppy_RemoveDrive(DeviceDesc *desc)
{
   FloppyDrive *drive = reinterpret_cast<FloppyDrive *>(desc);
   if (drive->connected != 0) {
      (void)Device_Connect(desc, false);
   }
   /* The descriptor's name may be the drive's: the clean-up goes first. */
   Device_Cleanup(desc);
   free(drive->name);
   // Floppy_DisconnectAll skips a drive without a name, so the cleared pointer also keeps it from
   // using freed memory.
   drive->name = nullptr;
}

// The result is handed back unchanged in both cases, and failures to disconnect do not alter it.
// The drive argument only supplies the warning's text and may be null.
int
Floppy_DisconnectAll(int result, FloppyController *fdc, FloppyDrive *drive, bool warn)
{
   if (!warn) {
      return result;
   }
   Msg_PostFmt(MSG_WARNING, FLOPPY_MSG_DISCONNECT,
               drive != nullptr && drive->name != nullptr ? drive->name : "",
               FLOPPY_DISCONNECT_REASON);
   for (FloppyDrive &d : fdc->drives) {
      if (d.connected != 0 && d.name != nullptr) {
         (void)Device_ConnectByName(d.name, false);
      }
   }
   return result;
}

bool
Floppy_ProbeMedia(FloppyDrive *drive)
{
   bool ok = false;
   do {
      if (drive->medium == nullptr || drive->medium->probe == nullptr) {
         return false;
      }
      // Cleared before the probe so that a change during it shows in the loop's test. The medium
      // is checked again on each round, as a change may have taken it away.
      drive->mediaChanged = 0;
      ok = drive->medium->probe(drive->medium, drive);
   } while (drive->mediaChanged != 0);
   return ok;
}
