/*
 * floppyCmd.cpp --
 *
 *    The floppy controller's command table and the execution of each
 *    command once its last parameter byte arrived; the result timer that
 *    ends the commands that take time (records in floppyInt.h).
 */
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/floppyInt.h"

namespace {

/*
 * The enhanced controller's parameter and result counts. Writable: SENSE
 * INTERRUPT STATUS sets its own result count each time it runs, and a
 * replayed delayed completion restores the current entry's fields.
 */
FloppyCmdDesc commandTable[] = {
   {0x03, 3, 0, 1},  /* SPECIFY */
   {0x04, 2, 1, 1},  /* SENSE DRIVE STATUS */
   {0x07, 2, 0, 1},  /* RECALIBRATE */
   {0x08, 1, 2, 1},  /* SENSE INTERRUPT STATUS */
   {0x0E, 1, 10, 1}, /* DUMPREG */
   {0x0F, 3, 0, 1},  /* SEEK */
   {0x10, 1, 1, 1},  /* VERSION */
   {0x12, 2, 0, 1},  /* PERPENDICULAR MODE */
   {0x13, 4, 0, 1},  /* CONFIGURE */
   {0x14, 1, 1, 1},  /* UNLOCK */
   {0x94, 1, 1, 1},  /* LOCK */
   {0x18, 1, 1, 1},  /* PART ID */
   {0x42, 9, 7, 0},  /* READ TRACK */
   {0x45, 9, 7, 0},  /* WRITE DATA */
   {0xC5, 9, 7, 0},
   {0x46, 9, 7, 0},  /* READ DATA */
   {0x66, 9, 7, 0},
   {0xC6, 9, 7, 0},
   {0xE6, 9, 7, 0},
   {0x4A, 2, 7, 0},  /* READ ID */
   {0x4D, 6, 7, 0},  /* FORMAT TRACK */
   {0x8F, 3, 0, 1},  /* RELATIVE SEEK outward */
   {0xCF, 3, 0, 1},  /* RELATIVE SEEK inward */
   {0xC9, 9, 7, 0},  /* WRITE DELETED DATA */
   {0xCC, 9, 7, 0},  /* READ DELETED DATA */
   {0xD1, 9, 7, 0},  /* SCAN EQUAL */
   {0xF1, 9, 7, 0},
   {0xD6, 9, 7, 0},  /* VERIFY */
   {0xF6, 9, 7, 0},
};
// Kept outside the table so that no first byte looks it up; Floppy_DecodeCommand falls back to it.
// Its code 0xFF takes no further parameters and answers the single byte 0x80 in
// Floppy_ExecuteCommand.
FloppyCmdDesc invalidCommand = {0xFF, 1, 1, 1};

// True for the commands whose second byte holds the drive number in bits 0-1. The others, such as
// SPECIFY or DUMPREG, leave the selected drive as it was. A new table row that names a drive must
// be listed here too.
bool
CarriesDrive(uint8_t code)
{
   static const uint8_t codes[] = {0x04, 0x07, 0x0F, 0x42, 0x45, 0x46, 0x4A, 0x4D, 0x66, 0x8F,
                                   0xC5, 0xC6, 0xC9, 0xCC, 0xCF, 0xD1, 0xD6, 0xE6, 0xF1, 0xF6};
   return memchr(codes, code, sizeof codes) != nullptr;
}

// True for the commands that need a disk: the CarriesDrive codes without SENSE DRIVE STATUS,
// RECALIBRATE and the three seeks. The set matches the table rows whose last field is 0, which
// Floppy_FinishDelayed tests as noMediaOk, so the two must change together.
bool
IsTransfer(uint8_t code)
{
   static const uint8_t codes[] = {0x42, 0x45, 0xC5, 0x46, 0x66, 0xC6, 0xE6, 0x4A,
                                   0x4D, 0xC9, 0xCC, 0xD1, 0xF1, 0xD6, 0xF6};
   return memchr(codes, code, sizeof codes) != nullptr;
}

/* The parameters of READ DATA: 512-byte sectors, C, H and R on the medium. */
bool
Floppy_CheckTransferParams(FloppyCtrl *c)
{
   const FloppyUnit *u = c->curDrive;
   const uint8_t *cmd = c->cmd;
   // With N 0 the length comes from the last parameter byte. N 0 with a length of 0x80 or more
   // passes here and is refused by the next test, which accepts N 2 alone (128 << 2 = 512 bytes).
   if (cmd[5] == 0 && cmd[8] < 0x80) {
      Log_Message("FLOPPY: READ DATA of %u-byte sectors (N 0) is not supported.\n", cmd[8]);
      return false;
   }
   if (cmd[5] != 2) {
      Log_Message("FLOPPY: READ DATA with sector size code %u.\n", cmd[5]);
      return false;
   }
   // Sectors count from 1, cylinders and heads from 0: with 18 sectors and 80 cylinders, R may be
   // 1 to 18 and C 0 to 79.
   if (cmd[4] < 1 || cmd[4] > u->sectorsPerTrack) {
      Log_Message("FLOPPY: READ DATA of sector %u (%d per track).\n", cmd[4], u->sectorsPerTrack);
      return false;
   }
   if (cmd[2] >= u->cylinders) {
      Log_Message("FLOPPY: READ DATA of cylinder %u (%d cylinders).\n", cmd[2], u->cylinders);
      return false;
   }
   if (cmd[3] >= u->heads) {
      Log_Message("FLOPPY: READ DATA of head %u (%d heads).\n", cmd[3], u->heads);
      return false;
   }
   return true;
}

// Moves the selected drive to the C, H and R of the command without a range check; only READ DATA
// has had them checked by then. The drive must have been selected first.
void
SetChr(FloppyCtrl *c)
{
   FloppyUnit *u = c->curDrive;
   u->cylinder = c->cmd[2];
   u->head = c->cmd[3];
   u->sector = c->cmd[4];
}

/* A relative seek's sense state and its interrupt, at once. */
void
RelativeSeekDone(FloppyCtrl *c)
{
   FloppyController *hw = c->hw;
   hw->senseDue = 1;
   // The sense answer reports the cylinder actually reached, so the caller has to store the new
   // position before calling.
   c->sensePcn = (uint32_t)c->curDrive->cylinder;
   hw->resetStatus = (uint8_t)((c->cmd[1] & 7) | 0x20);
   Floppy_InterruptOnce(c);
   Floppy_EnterResultPhase(c);
}

// Drops the cached track before the guest's data changes the disk, since a later read served from
// it would return the old contents. An empty or disabled cache is left alone and nothing is
// logged.
void
CacheEmptiedForWrite(FloppyCtrl *c, const char *what)
{
   FloppyUnit *u = c->curDrive;
   if (u->trackCache != 0 && Floppy_CacheFilled(u)) {
      Log_Message("FLOPPY: %s empties the track cache of %s.\n", what,
                  u->slot->name != nullptr ? u->slot->name : "the drive");
      Floppy_EmptyCache(u);
   }
}

}  // namespace

// Compares the whole byte, modifier bits included, so 0x46 and 0xE6 need rows of their own. The
// result points into the shared writable table, and is null for an unknown byte.
FloppyCmdDesc *
Floppy_LookupCommand(uint8_t first)
{
   for (FloppyCmdDesc &e : commandTable) {
      if (e.code == first) {
         return &e;
      }
   }
   return nullptr;
}

FloppyCmdDesc *
Floppy_InvalidCommand(void)
{
   return &invalidCommand;
}

// Runs on a command's first byte. The previous command must have been ended, with desc back to
// null, or the VM stops; only a leftover invalid command may be replaced.
void
Floppy_DecodeCommand(FloppyCtrl *c)
{
   c->hw->mainStatus |= FLOPPY_MSR_CB;
   if (c->desc != nullptr && c->desc != &invalidCommand) {
      Panic("FLOPPY: command 0x%02x begins while 0x%02x is current.\n", c->cmd[0], c->desc->code);
   }
   FloppyCmdDesc *e = Floppy_LookupCommand(c->cmd[0]);
   c->desc = e != nullptr ? e : &invalidCommand;
}

void
Floppy_ScheduleResult(FloppyCtrl *c)
{
   // No timer runs in a replay: the completion comes from the log, at the point where it was
   // recorded.
   if (ReplayLog_IsReplaying()) {
      return;
   }
   (void)Timer_Start(Floppy_ResultTimer, c, FLOPPY_RESULT_DELAY_US, 0,
                     c->device->base.desc.lock, 1);
}

void
Floppy_ResultTimer(void *context)
{
   FloppyCtrl *c = static_cast<FloppyCtrl *>(context);
   if (c->desc == nullptr) {
      Log_Message("FLOPPY: result timer without a command.\n");
      return;
   }
   if (ReplayLog_IsRecording()) {
      // One event carries all the pending bits, so it is posted only when the mask was empty; a
      // second post would log the same completion twice.
      bool empty = c->replayEventMask == 0;
      c->replayEventMask |= FLOPPY_EVENT_POSTED | FLOPPY_EVENT_DELAYED;
      if (empty) {
         ReplayEvent_Post(c->replayEvent, 0, 0);
      }
      return;
   }
   if (ReplayLog_IsReplaying()) {
      return;
   }
   Floppy_FinishDelayed(c);
}

void
Floppy_FinishDelayed(FloppyCtrl *c)
{
   FloppyController *hw = c->hw;
   if (c->curDrive->mediaPresent == 0 && (c->desc == nullptr || c->desc->noMediaOk == 0)) {
      /* A drive without a disk never completes: busy, no RQM, no interrupt. */
      hw->mainStatus = (uint8_t)((hw->mainStatus & 0x0F) | 0x50);
      memset(c->res, 0, sizeof c->res);
      return;
   }
   // The guest reads the result from its first byte, so the position that counted parameters
   // starts over.
   c->pos = 0;
   // A result whose status 0 has either of its top two bits set, such as 0x40 for an abnormal end,
   // also stays busy without an interrupt. Seeks and RECALIBRATE have no result bytes and pass on
   // to the interrupt.
   if (c->desc != nullptr && c->desc->resultCount > 0 && (c->res[0] & 0xC0) != 0) {
      hw->mainStatus = (uint8_t)((hw->mainStatus & 0x0F) | 0x50);
      return;
   }
   Floppy_InterruptOnce(c);
   Floppy_EnterResultPhase(c);
}

void
Floppy_ExecuteCommand(FloppyCtrl *c)
{
   FloppyController *hw = c->hw;
   FloppyDev *d = c->device;
   memset(c->res, 0, sizeof c->res);
   // pos is the number of bytes received. Clearing the rest keeps parameters of an earlier, longer
   // command from being read as this one's.
   for (uint32_t i = c->pos; i < FLOPPY_CMD_BYTES; i++) {
      c->cmd[i] = 0;
   }
   // Bit 0 of the stored second SPECIFY byte selects non-DMA mode. It is tested before the switch,
   // so a SPECIFY that changes it takes effect with the next command.
   if ((c->specify2 & 1) != 0) {
      hw->mainStatus |= FLOPPY_MSR_NDMA;
   }
   // Without RQM the guest moves no command or result bytes while the command executes.
   hw->mainStatus &= (uint8_t)~FLOPPY_MSR_RQM;
   const uint8_t *cmd = c->cmd;
   // This still concerns the previously selected drive, as the command's own drive bits are
   // decoded further down. SENSE INTERRUPT STATUS and SPECIFY leave the flag set.
   if (c->curDrive->mediaPresent != 0 && c->curDrive->mediaChanged == 1 && cmd[0] != 0x08 &&
       cmd[0] != 0x03) {
      c->curDrive->mediaChanged = 0;
   }
   uint8_t code = c->desc->code;
   if (CarriesDrive(code)) {
      hw->currentDrive = cmd[1] & 3;
      c->curDrive = &d->drives[cmd[1] & 3];
   }
   FloppyUnit *u = c->curDrive;
   // Bit 2 of the second byte is the head: 0x05 means drive 1, head 1.
   int32_t hs = (cmd[1] >> 2) & 1;
   bool endNow = false;
   // Checked before SetChr, so a refused read leaves the drive's position unchanged and ends at
   // once, without the timer.
   if (code == 0x46 || code == 0x66 || code == 0xC6 || code == 0xE6) {
      if (!Floppy_CheckTransferParams(c)) {
         FloppyImg_SetErrorResult(c);
         Floppy_EnterResultPhase(c);
         return;
      }
   }
   // Has to precede the general test below, which would also catch this drive but end it through
   // the timer. Here the result is all zeros and immediate.
   if (code == 0x4A && u->present == 0) {
      Log_Warning("FLOPPY: READ ID of drive %u, which is not configured.\n", cmd[1] & 3);
      Floppy_EnterResultPhase(c);
      return;
   }
   if (IsTransfer(code) && (u->present == 0 || u->mediaPresent == 0)) {
      /* No disk in the slot (or no slot): an abnormal end when the timer fires. */
      FloppyImg_SetErrorResult(c);
      Floppy_ScheduleResult(c);
      return;
   }
   switch (code) {
   case 0x03:
      c->specify1 = cmd[1];
      c->specify2 = cmd[2];
      endNow = true;
      break;
   case 0x04:
      if (u->present != 0) {
         Floppy_SenseDriveStatus(c);
      } else {
         Log_Message("FLOPPY: SENSE DRIVE STATUS of drive %u, which is not configured.\n",
                     cmd[1] & 3);
         c->res[0] = (uint8_t)((cmd[1] & 7) | 0x78);
      }
      endNow = true;
      break;
   case 0x07:
      if (u->present != 0) {
         u->cylinder = 0;
         // 0x20 is the seek-end bit; 0x60 adds an abnormal end for a missing drive. Drive 1 thus
         // reports 0x21 or 0x61.
         hw->resetStatus = (uint8_t)(cmd[1] | 0x20);
      } else {
         hw->resetStatus = (uint8_t)(cmd[1] | 0x60);
      }
      hw->senseDue = 1;
      c->sensePcn = 0;
      Floppy_ScheduleResult(c);
      break;
   case 0x08:
      // Each answer uses up one that is due and steps the status to the next drive: after a reset,
      // with four due from 0xC0, the guest reads 0xC0, 0xC1, 0xC2 and 0xC3. With none due, the
      // answer is the single byte 0x80, hence the changed result count.
      if (hw->senseDue > 0) {
         c->desc->resultCount = 2;
         c->res[0] = hw->resetStatus;
         c->res[1] = (uint8_t)c->sensePcn;
         hw->resetStatus++;
         hw->senseDue--;
      } else {
         c->desc->resultCount = 1;
         c->res[0] = 0x80;
      }
      endNow = true;
      break;
   case 0x0E:
      for (uint32_t i = 0; i < FLOPPY_DRIVES; i++) {
         c->res[i] = d->drives[i].present != 0 ? (uint8_t)d->drives[i].cylinder : 0;
      }
      c->res[4] = c->specify1;
      c->res[5] = c->specify2;
      c->res[6] = (uint8_t)u->sectorsPerTrack;
      c->res[7] = c->perpendicular;
      c->res[8] = c->config2;
      c->res[9] = c->config3;
      endNow = true;
      break;
   case 0x0F:
      u->head = hs;
      // The position is held to the last cylinder while the sense answer keeps the requested
      // number: a seek to 85 on 80 cylinders stops at 79 and reports 85.
      u->cylinder = cmd[2] < u->cylinders ? cmd[2] : u->cylinders - 1;
      hw->senseDue = 1;
      c->sensePcn = cmd[2];
      hw->resetStatus = (uint8_t)((cmd[1] & 7) | 0x20);
      Floppy_ScheduleResult(c);
      break;
   case 0x10:
      c->res[0] = 0x81;
      endNow = true;
      break;
   case 0x12:
      c->perpendicular = cmd[1];
      Floppy_RecomputeRate(c);
      endNow = true;
      break;
   case 0x13:
      c->config2 = cmd[2];
      c->config3 = cmd[3];
      endNow = true;
      break;
   case 0x14:
      c->res[0] = 0x00;
      endNow = true;
      break;
   case 0x94:
      c->res[0] = 0x10;
      endNow = true;
      break;
   case 0x18:
   case 0xFF:
      c->res[0] = 0x80;
      endNow = true;
      break;
   case 0x42:
      u->head = hs;
      u->cylinder = cmd[2];
      u->sector = cmd[4];
      Floppy_StartDataOp(c, 201, FLOPPY_KIND_TO_MEMORY, 0);
      break;
   case 0x45:
   case 0xC5:
      SetChr(c);
      Floppy_WriteData(c);
      break;
   case 0x46:
   case 0x66:
   case 0xC6:
   case 0xE6:
      SetChr(c);
      Floppy_ReadData(c);
      break;
   case 0x4A:
      u->head = hs;
      Floppy_ReadId(c);
      break;
   case 0x4D:
      // FORMAT TRACK carries no C, H and R in its parameters, so the head comes from the drive
      // byte and the cylinder stays where the last seek left it.
      u->head = hs;
      CacheEmptiedForWrite(c, "FORMAT TRACK");
      Floppy_StartDataOp(c, 218, FLOPPY_KIND_FROM_MEMORY, 2);
      break;
   case 0x8F: {
      u->head = hs;
      // Outward moves stop at cylinder 0: from 10 by 15 gives 0.
      int32_t cyl = u->cylinder - cmd[2];
      if (cyl < 0) {
         cyl = 0;
      }
      u->cylinder = cyl < u->cylinders ? cyl : u->cylinders - 1;
      RelativeSeekDone(c);
      break;
   }
   case 0xCF: {
      u->head = hs;
      int32_t cyl = u->cylinder + cmd[2];
      // Inward moves past the last cylinder land on 0: from 75 by 10 on 80 cylinders gives 0.
      u->cylinder = cyl >= u->cylinders ? 0 : cyl;
      RelativeSeekDone(c);
      break;
   }
   case 0xC9:
      SetChr(c);
      CacheEmptiedForWrite(c, "WRITE DELETED DATA");
      Floppy_StartDataOp(c, 218, FLOPPY_KIND_FROM_MEMORY, 2);
      break;
   case 0xCC:
      SetChr(c);
      Floppy_StartDataOp(c, 217, FLOPPY_KIND_TO_MEMORY, 0);
      break;
   case 0xD1:
   case 0xF1:
      SetChr(c);
      Floppy_StartDataOp(c, 217, FLOPPY_KIND_FROM_MEMORY, 0);
      break;
   case 0xD6:
   case 0xF6:
      SetChr(c);
      Floppy_StartDataOp(c, 200, FLOPPY_KIND_NONE, 0);
      break;
   default:
      // Reached only by a table row without a case above, so a new row needs both.
      Panic("FLOPPY: command 0x%02x has no execution.\n", code);
   }
   // Commands that finish within the switch go to their result without a timer or an interrupt
   // raised here; the others are completed by the routine they started.
   if (endNow) {
      Floppy_EnterResultPhase(c);
   }
}
