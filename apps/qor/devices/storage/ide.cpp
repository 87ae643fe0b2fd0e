/*
 * ide.cpp --
 *
 *    The IDE controller's back end: the controller and its channels, the
 *    units over the machine's IDE disks and CD/DVD drives, the non-data
 *    ATA commands and SET FEATURES, reads and writes by PIO and DMA and
 *    ATAPI packets as requests of the SCSI device layer, the bus-master
 *    region-table walk, completions mapped back to ATA results, resets and
 *    the checkpoint. See ide.h. In the statistics build the entry points
 *    also feed the units' and channels' statistics (ideStats.h).
 */

#include "qor/devices/storage/ide.h"
#include "qor/locks/lockName.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/storage/ideInt.h"
#include "qor/devices/storage/ideStats.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/scsiAdapter.h"
#include "qor/state/checkpoint.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "sync/userlock.h"

namespace {

// All of the back end's state hangs from one zeroed record of this type, reached through gIde.
// Ide_ModuleInit allocates it, and Ide_ModuleExit takes it down.
struct IdeController {
   IdeChannel channels[IDE_CHANNELS];
   // Set as the last step of Ide_ChannelInit. A channel that failed part way stays false, and its
   // setup runs again from the start at the next call.
   bool channelUp[IDE_CHANNELS];
   UserRecMutex lock;
   ScsiDevAdapterOps adapterOps;
   ScsiDevAdapter adapter;
   ScsiAdapter table;
   // True if the adapter table was put into the slot by Ide_ModuleInit. Ide_ModuleExit tests it so
   // that it does not unregister a table that belongs to somebody else.
   bool registered;
   // Finished requests wait here for reuse, linked through next alone. Their memory goes back to
   // the heap in Ide_ModuleExit.
   IdeRequest *freeList;
   // Submitted requests, newest first, doubly linked through next and prevOut so that FreeRequest
   // can take one out of the middle. A request is on this list or the free list, not on both,
   // because they share next.
   IdeRequest *outstanding;
   uint64_t requests;
   // Not null once Ide_ModuleInit has run: Ide_SetProtoOps puts kLeastProto in place of a null
   // argument, so callers use it without a test.
   const IdeProtoOps *proto;
};

IdeController *gIde = nullptr;

/* ---- the least protocol layer: results into the task file's registers ---- */

IdeTaskFile *
TaskFileOf(IdeDevice *d)
{
   return &gIde->channels[d->channel].tf[d->unit];
}

// Step 1 means that data waits for the guest, so the status gets the data request bit: 0x58 is
// 0x50 plus 0x08. With step 0 the command is over and 0x50 (ready, seek complete) is left. The
// failure cases set the error bit, 0x51, and ignore the step.
void
LeastResult(IdeDevice *d, int step, uint32_t result)
{
   IdeTaskFile *tf = TaskFileOf(d);
   switch (result) {
   case SCSI_RESULT_COMPLETED:
      tf->status = step == 1 ? 0x58 : 0x50;
      tf->error = 0;
      break;
   case SCSI_RESULT_ATA_SENSE:
      tf->status = 0x51;
      tf->error = 0x40;
      break;
   case SCSI_RESULT_ATAPI_SENSE:
      tf->status = 0x51;
      // An ATAPI unit reports its sense key in the upper four bits of the error register, so key 5
      // reads as 0x50. AdapterComplete or the command handler must have set senseKey before the
      // result is told.
      tf->error = (uint8_t)(d->senseKey << 4);
      break;
   default:
      tf->status = 0x51;
      tf->error = 0x04;
      break;
   }
   // Set for failures as well as successes, since the guest waits for the end of the command in
   // both cases.
   gIde->channels[d->channel].completionPending = true;
}

void
LeastDmaDone(IdeDevice *d, uint32_t result)
{
   LeastResult(d, 0, result);
}

void
LeastResetTaskFile(IdeTaskFile *tf)
{
   // The two numbers are carried over the memset because DeviceOf finds the unit through them.
   // Losing them would turn each task file into that of channel 0, unit 0.
   uint8_t c = tf->channel, u = tf->unit;
   bool present = gIde->channels[c].dev[u].present;
   memset(tf, 0, sizeof *tf);
   tf->channel = c;
   tf->unit = u;
   // An absent unit reads as 0xFF, the same value Ide_ModuleInit gives before any disk is
   // attached.
   tf->status = present ? 0x50 : 0xFF;
   tf->count = 1;
   tf->lba = 1;
}

const IdeProtoOps kLeastProto = {LeastResult, LeastDmaDone, LeastResetTaskFile};

IdeDevice *
DeviceOf(IdeTaskFile *tf)
{
   // The masks keep both indexes at 0 or 1 whatever the two fields hold.
   return &gIde->channels[tf->channel & 1].dev[tf->unit & 1];
}

void
Tell(IdeDevice *d, int step, uint32_t result)
{
   gIde->proto->result(d, step, result);
}

/* A command's end: the completion stamp, its timing (statistics build), the result told. */
void
Complete(IdeDevice *d, int step, uint32_t result)
{
   // The stamps follow a command through its life: 0 at the entry point, 1 at submission, 2 when
   // the data of an ATAPI unit's PIO read has arrived, 3 on entry to Ide_CompleteCommand or
   // Ide_FinishCommand, and 4 here. The last one is taken before the result is told, because the
   // protocol layer may start the next command from that call.
   d->stamps[4] = Hostinfo_SystemTimerUs();
#if QOR_STATS_BUILD
   IdeStats_Complete(d);
#endif
   Tell(d, step, result);
}

/* Every call of the protocol layer is an access of its channel (statistics build). */
void
NoteAccess(int channel)
{
#if QOR_STATS_BUILD
   IdeStats_Access(channel, Hostinfo_SystemTimerUs());
#else
   (void)channel;
#endif
}

/* A command entry point: the mark of the IDE command set, and the channel's access. */
void
EnterCommand(int channel)
{
   STATS_MARK(STATS_SET_IDE_COMMAND);
   NoteAccess(channel);
}

/* ---- requests ---- */

IdeRequest *
Ide_AllocRequest(IdeDevice *d)
{
   // Takes a recycled request or allocates one, and treats lack of memory as a panic, so callers
   // use the result without testing for null. The request comes back unlinked, tied to the unit,
   // and with no scatter entries.
   IdeRequest *r = gIde->freeList;
   if (r != nullptr) {
      gIde->freeList = r->next;
   } else {
      r = (IdeRequest *)calloc(1, sizeof *r);
      if (r == nullptr) {
         MEM_ALLOC_PANIC();
      }
   }
   /* The scatter entries (8 KiB) are written before they are read. */
   memset(r, 0, offsetof(IdeRequest, entries));
   // These fields are set one by one because the memset stops at the entries, and a recycled
   // request still carries its old links.
   r->count = 0;
   r->next = r->prevOut = nullptr;
   r->outstanding = false;
   r->device = d;
   // Unit plus twice the channel is the same number Ide_AttachDisk gives the SCSI target: channel
   // 1, unit 0 adds 2.
   r->id = IDE_REQUEST_ID + d->unit + 2u * d->channel;
   // A copy of the unit's reset count. AdapterComplete compares the two to tell a request of the
   // present from one issued before a reset.
   r->generation = d->generation;
   r->base.cdb = r->cdb;
   r->base.lock = &gIde->lock;
   r->base.context = r->id;
   r->base.lun = 0;
   return r;
}

void
LinkOutstanding(IdeRequest *r)
{
   r->outstanding = true;
   r->prevOut = nullptr;
   r->next = gIde->outstanding;
   if (gIde->outstanding != nullptr) {
      gIde->outstanding->prevOut = r;
   }
   gIde->outstanding = r;
}

void
FreeRequest(IdeRequest *r)
{
   // Also takes requests that were never submitted, as after a failed region-table walk. Those are
   // on no list, so there is nothing to unlink and they go straight to the free list.
   if (r->outstanding) {
      if (r->prevOut != nullptr) {
         r->prevOut->next = r->next;
      } else {
         // With no predecessor the request is the head, so the list itself has to move on.
         gIde->outstanding = r->next;
      }
      if (r->next != nullptr) {
         r->next->prevOut = r->prevOut;
      }
      r->outstanding = false;
   }
   r->next = gIde->freeList;
   gIde->freeList = r;
}

/* Queues a prepared request on its unit's target. */
void
Submit(IdeRequest *r)
{
   IdeDevice *d = r->device;
   d->stamps[1] = Hostinfo_SystemTimerUs();
#if QOR_STATS_BUILD
   IdeStats_CountSubmission(d, r->kind);
#endif
   r->base.dev.transferLength = r->transferLength;
   // A request whose builder set no CDB length is sent with the 12 bytes of an ATAPI packet.
   r->base.cdbLength = r->base.cdbLength == 0 ? 12 : r->base.cdbLength;
   r->base.direction = r->direction;
   gIde->requests++;
   // Linked before the start, so that a completion that comes at once finds the request on the
   // list and can unlink it. For the same reason nothing here touches r after Scsi_StartRequest.
   LinkOutstanding(r);
   Scsi_StartRequest(d->target, &r->base);
}

/* A request over the channel's transfer buffer. */
void
UseBuffer(IdeRequest *r, uint32_t length)
{
   IdeChannel *ch = &gIde->channels[r->device->channel];
   // Tells AdapterCopy to read the entry's address as a host pointer and not as a guest physical
   // address. The buffer belongs to the channel, so both of its units share it.
   r->hostBuffer = true;
   r->entries[0].address = (uint64_t)(uintptr_t)ch->buffer;
   r->entries[0].length = length;
   // A zero length leaves no entries, and AdapterCopy then moves nothing.
   r->count = length > 0 ? 1 : 0;
}

// Builds and queues a sector transfer. With fromTable the data goes straight to the guest regions
// of the bus-master table, otherwise through the channel's buffer. The caller must keep count
// within the buffer in the second case; Ide_StartPioRead and Ide_StartPioWrite do this by their
// own limits.
void
SubmitReadWrite(IdeDevice *d, uint8_t kind, bool write, uint64_t lba, uint32_t count,
                bool fromTable)
{
   IdeRequest *r = Ide_AllocRequest(d);
   r->kind = kind;
   r->direction = write ? SCSI_DIR_OUT : SCSI_DIR_IN;
   // The builder returns 10 or 16, the length of the CDB form it chose for this address and count.
   r->base.cdbLength = Scsi_BuildReadWrite(write, r->cdb, (uint32_t)lba, (uint32_t)(lba >> 32),
                                           count);
   r->transferLength = count * 512u;
   if (fromTable) {
      if (!Ide_MapRegionTable(&gIde->channels[d->channel], r)) {
         // The request was not submitted, so no completion will come for it. The unit's DMA state
         // is therefore cleared here and the protocol layer told directly. The state goes first,
         // so that a new command begun from within dmaDone is not wiped out afterwards.
         FreeRequest(r);
         d->pending = IDE_PENDING_NONE;
         d->dmaStarted = false;
         gIde->proto->dmaDone(d, SCSI_RESULT_ABORTED);
         return;
      }
   } else {
      UseBuffer(r, r->transferLength);
   }
   Submit(r);
}

/* The adapter's completion: the result mapped back and routed by the request's kind. */
void
Route(IdeRequest *r, uint32_t result)
{
   IdeDevice *d = r->device;
   // Cleared before any callback below, since the protocol layer may arm the unit's next DMA
   // command from there.
   d->pending = IDE_PENDING_NONE;
   d->dmaStarted = false;
   switch (r->kind) {
   case IDE_REQ_DMA:
      gIde->proto->dmaDone(d, result);
      break;
   // Step 1 is told, and the command is not completed here. No completion stamp is taken until the
   // protocol layer ends the command through one of the later entry points.
   case IDE_REQ_PACKET_DATA:
      Tell(d, 1, result);
      break;
   // The data now sits in the channel's buffer and the guest has yet to read it, so this is the
   // data step of the command and not its end.
   case IDE_REQ_PIO_READ:
      d->stamps[2] = Hostinfo_SystemTimerUs();
      Tell(d, 1, result);
      break;
   // The other kinds, such as ATA reads and writes through the buffer and ATAPI packets by PIO,
   // end with the request itself.
   default:
      Complete(d, 0, result);
      break;
   }
}

void
AdapterComplete(void *, ScsiRequest *sr)
{
   // The cast back from the base request holds only while base is the first member of IdeRequest.
   // AdapterCopy depends on the same layout.
   auto *r = reinterpret_cast<IdeRequest *>(sr);
   IdeDevice *d = r->device;
   // The unit was reset while this request was in flight. Its result belongs to a command the
   // guest has given up, so neither the unit's state nor the protocol layer hears of it, and only
   // the record is recovered.
   if (r->generation != d->generation) {
      Log_Message("IDE %d:%d: a request ended after a reset of its unit\n", d->channel,
                  d->unit);
      FreeRequest(r);
      return;
   }
   bool failed = sr->targetStatus == SCSI_STATUS_CHECK || sr->dev.result != SCSI_RESULT_COMPLETED;
   uint32_t result = SCSI_RESULT_COMPLETED;
   if (!failed) {
      if (d->atapi) {
         d->senseKey = d->asc = d->ascq = 0;
         if (r->kind == IDE_REQ_ATAPI && r->direction == SCSI_DIR_IN) {
            // For a packet that reads, the bytes really moved become the length the guest may
            // fetch. If 2048 were asked and 512 remain, moved is 1536, residual is 512 and
            // pendingLength is 1536.
            uint64_t moved = sr->dev.transferLength - sr->dev.remaining;
            d->residual = (uint32_t)(r->transferLength - moved);
            d->pendingLength = (uint32_t)moved;
         }
      }
   } else if (sr->targetStatus == SCSI_STATUS_CHECK) {
      result = d->atapi ? SCSI_RESULT_ATAPI_SENSE : SCSI_RESULT_ATA_SENSE;
      if (d->atapi) {
         // Fixed-format sense data: the key is in the low half of byte 2, and the two additional
         // codes are in bytes 12 and 13.
         d->senseKey = sr->sense[2] & 0xF;
         d->asc = sr->sense[12];
         d->ascq = sr->sense[13];
      }
   } else {
      result = SCSI_RESULT_ABORTED;
   }
   // A CD/DVD unit reports errors through sense data, so a transfer that failed without any gets
   // some made up: key 4 (hardware error) with code 4B/00 (data phase error). Without it a guest
   // asking for the sense would find the values of an earlier command.
   if (result == SCSI_RESULT_ABORTED &&
       (r->kind == IDE_REQ_PIO_READ || r->kind == IDE_REQ_ATAPI)) {
      result = SCSI_RESULT_ATAPI_SENSE;
      d->senseKey = 4;
      d->asc = 0x4B;
      d->ascq = 0;
   }
   if (failed && r->kind == IDE_REQ_PIO_READ) {
      IdeTaskFile *tf = TaskFileOf(d);
      Log_Message("IDE %d:%d: read failed (status 0x%x, error 0x%x)\n", d->channel, d->unit,
                  tf->status, tf->error);
   }
   // Routing comes before freeing because Route reads the request, and a command started from its
   // callback must not be handed this same record by Ide_AllocRequest.
   Route(r, result);
   FreeRequest(r);
}

// Copies between the device layer's buffer and the request's entries, treating the entries as one
// continuous run of bytes. It returns the number moved, which is less than length if the entries
// run out or guest memory refuses. With two entries of 4096 bytes, offset 5000 and length 100, the
// first entry is passed over, skip is 904, and 100 bytes are taken from the second.
uint64_t
AdapterCopy(void *, ScsiRequest *sr, uint64_t offset, void *buffer, uint64_t length,
            bool toRequest)
{
   auto *r = reinterpret_cast<IdeRequest *>(sr);
   uint64_t done = 0, at = 0;
   for (uint32_t i = 0; i < r->count && done < length; i++) {
      const ScsiDataEntry &e = r->entries[i];
      // The entry lies wholly ahead of the wanted offset. Here at holds the position in the run
      // where the current entry begins.
      if (offset >= at + e.length) {
         at += e.length;
         continue;
      }
      uint64_t skip = offset > at ? offset - at : 0;
      uint64_t n = e.length - skip;
      if (n > length - done) {
         n = length - done;
      }
      uint8_t *b = (uint8_t *)buffer + done;
      uint64_t addr = e.address + skip;
      if (r->hostBuffer) {
         if (toRequest) {
            memcpy((void *)(uintptr_t)addr, b, n);
         } else {
            memcpy(b, (const void *)(uintptr_t)addr, n);
         }
      } else {
         bool ok = toRequest ? GuestMem_Write((uint32_t)n, (uint32_t)addr, (uint32_t)(addr >> 32), b)
                             : GuestMem_ReadPhys((uint32_t)n, (uint32_t)addr, (uint32_t)(addr >> 32), b);
         if (!ok) {
            // Bytes copied before the failure stay counted, so the caller sees a short transfer
            // and not a complete one.
            break;
         }
      }
      done += n;
      // Moves together with at, so that after a fully used entry the next one begins with a skip
      // of 0.
      offset += n;
      at += e.length;
   }
   return done;
}

/* ---- non-data commands ---- */

uint32_t
Ide_SetFeatures(IdeDevice *d, IdeTaskFile *tf)
{
   // Answers completed or aborted and nothing else. What the guest selects is written into the
   // IDENTIFY words, so that a later IDENTIFY DEVICE can show the mode in force.
   uint16_t *id = d->identify;
   uint32_t value = tf->count & 0xFF;
   switch (tf->feature) {
   case 0x03: {
      // The highest mode accepted is 0x47, which is 71.
      if (value >= 72) {
         return SCSI_RESULT_ABORTED;
      }
      if (value <= 1) {
         return SCSI_RESULT_COMPLETED;
      }
      // The low three bits number the mode and the upper five give its class: 0x45 is class 0x40,
      // mode 5.
      uint32_t n = value & 7;
      switch (value & 0xF8) {
      case 0x08:
         // PIO modes 0 to 2 need no support bit. Modes 3 and 4 are looked up in bits 0 and 1 of
         // word 64.
         if (n <= 2 || (n <= 4 && (id[64] >> (n - 3) & 1))) {
            return SCSI_RESULT_COMPLETED;
         }
         return SCSI_RESULT_ABORTED;
      case 0x10:
      case 0x20:
      case 0x40: {
         int word = (value & 0xF8) == 0x10 ? 62 : (value & 0xF8) == 0x20 ? 63 : 88;
         // The low byte of the class's word lists the modes the unit supports, and the high byte
         // marks the one selected.
         if (!(id[word] >> n & 1)) {
            return SCSI_RESULT_ABORTED;
         }
         // One DMA mode is in force at a time, so the selection is wiped in the three class words
         // before the new one is marked. For 0x45 the word is 88 and the mark is bit 13, 0x2000.
         // The support bits in the low bytes stay as they are.
         id[62] &= 0x00FF;
         id[63] &= 0x00FF;
         id[88] &= 0x00FF;
         id[word] = (uint16_t)(id[word] | (1u << n) << 8);
         return SCSI_RESULT_COMPLETED;
      }
      default:
         return SCSI_RESULT_ABORTED;
      }
   }
   case 0x05:
      // Bit 3 of word 83 says the feature exists, and bit 3 of word86 says it is switched on. The
      // level goes to word 91, so level 0x80 is stored as 0x4080.
      if (!(id[83] & 0x08)) {
         return SCSI_RESULT_ABORTED;
      }
      d->word86 |= 0x08;
      id[91] = (uint16_t)(0x4000 + value);
      return SCSI_RESULT_COMPLETED;
   case 0x85:
      // Switching off what is not on is refused, so a second 0x85 in a row is aborted.
      if (!(d->word86 & 0x08)) {
         return SCSI_RESULT_ABORTED;
      }
      d->word86 &= (uint16_t)~0x08;
      return SCSI_RESULT_COMPLETED;
   case 0x31:
      d->flagByte = 0;
      return SCSI_RESULT_COMPLETED;
   // Accepted with nothing stored, so that a guest that sends them does not see an error.
   case 0x02:
   case 0x66:
   case 0xCC:
      return SCSI_RESULT_COMPLETED;
   default:
      Log_Message("IDE %d:%d: SET FEATURES 0x%x is not supported\n", d->channel, d->unit,
                  tf->feature);
      return SCSI_RESULT_ABORTED;
   }
}

/* IDENTIFY (PACKET) DEVICE: the finished data in the channel's buffer. */
void
Identify(IdeDevice *d)
{
   // Must run before the copy, or the guest would read the words in their unfinished state.
   Ide_FinishIdentify(d);
   IdeChannel *ch = &gIde->channels[d->channel];
   for (int i = 0; i < 256; i++) {
      // The words go out low byte first whatever the host's own order: 0x1234 becomes 0x34, 0x12.
      ch->buffer[2 * i] = (uint8_t)d->identify[i];
      ch->buffer[2 * i + 1] = (uint8_t)(d->identify[i] >> 8);
   }
   d->pendingLength = 512;
}

uint32_t
Ide_AtaCommand(IdeDevice *d, IdeTaskFile *tf)
{
   uint16_t *id = d->identify;
   switch (tf->command) {
   // The 48-bit form of the native maximum address, refused unless bit 10 of word86 marks 48-bit
   // addressing as on. The sector count comes from words 100 to 103, and the answer is the last
   // address, one less than the count.
   case 0x27: {
      if (!(d->word86 & 0x400)) {
         return SCSI_RESULT_ABORTED;
      }
      uint64_t max = (uint64_t)id[100] | (uint64_t)id[101] << 16 | (uint64_t)id[102] << 32 |
                     (uint64_t)id[103] << 48;
      tf->lba = (max - 1) & 0xFFFFFFFFFFFFull;
      return SCSI_RESULT_COMPLETED;
   }
   case 0x70:
      return SCSI_RESULT_COMPLETED;
   case 0x91: {
      uint32_t sectors = tf->count & 0xFF;
      if (sectors == 0) {
         Log_Message("IDE %d:%d: INITIALIZE DEVICE PARAMETERS with no sectors\n", d->channel,
                     d->unit);
         return SCSI_RESULT_ABORTED;
      }
      // The device register's low four bits hold the highest head number, so 15 means 16 heads.
      uint32_t heads = (tf->device & 0x0F) + 1u;
      uint64_t cap = (uint64_t)id[60] | (uint64_t)id[61] << 16;
      if (cap > IDE_CHS_LIMIT) {
         cap = IDE_CHS_LIMIT;
      }
      // Whole cylinders only. With 63 sectors and 16 heads a cylinder is 1008 sectors, so a cap of
      // 1,008,500 gives 1000 cylinders and a capacity of 1,008,000. Sectors is known to be at
      // least 1 here and heads is too, so the division is defined.
      uint64_t c = cap / (sectors * heads);
      d->cylinders = (uint32_t)(c > 0xFFFF ? 0xFFFF : c);
      d->heads = heads;
      d->sectors = sectors;
      d->capacity = (uint64_t)d->cylinders * heads * sectors;
      Log_Message("IDE %d:%d: geometry %u/%u/%u\n", d->channel, d->unit, d->cylinders, heads,
                  sectors);
      return SCSI_RESULT_COMPLETED;
   }
   case 0xC6:
      // The low byte of word 47 is the largest block the unit takes. A count of zero passes and
      // sets multiple back to 0, the value it has after attach.
      if ((tf->count & 0xFF) > (id[47] & 0xFFu)) {
         return SCSI_RESULT_ABORTED;
      }
      d->multiple = tf->count & 0xFF;
      return SCSI_RESULT_COMPLETED;
   case 0xE0:
   case 0xE2:
      // The power commands change just this byte, which command 0xE5 hands back in the count
      // register. The disk itself is not touched.
      d->powerMode = 0x00;
      return SCSI_RESULT_COMPLETED;
   case 0xE1:
   case 0xE3:
      d->powerMode = 0x80;
      return SCSI_RESULT_COMPLETED;
   case 0xE5:
      tf->count = d->powerMode;
      return SCSI_RESULT_COMPLETED;
   case 0xEC:
      Identify(d);
      return SCSI_RESULT_COMPLETED;
   case 0xEF:
      return Ide_SetFeatures(d, tf);
   case 0xF8: {
      // The 28-bit counterpart of 0x27, answered from words 60 and 61 and cut to 28 bits.
      uint32_t max = (uint32_t)id[60] | (uint32_t)id[61] << 16;
      tf->lba = (max - 1) & 0x0FFFFFFF;
      return SCSI_RESULT_COMPLETED;
   }
   default:
      /* The protocol layer hands only the commands above to this handler. */
      Log_Message("IDE %d:%d: non-data command 0x%x\n", d->channel, d->unit, tf->command);
      return SCSI_RESULT_ABORTED;
   }
}

uint32_t
Ide_AtapiCommand(IdeDevice *d, IdeTaskFile *tf)
{
   switch (tf->command) {
   case 0xA1:
      Identify(d);
      // Tells the guest that data comes its way, in one piece of 512 bytes.
      tf->reason = 2;
      tf->byteCount = 512;
      return SCSI_RESULT_COMPLETED;
   case 0xEF:
      return Ide_SetFeatures(d, tf);
   default:
      Log_Message("IDE %d:%d: ATAPI non-data command 0x%x\n", d->channel, d->unit,
                  tf->command);
      return SCSI_RESULT_ABORTED;
   }
}

/* The invalid-opcode answer of a packet. */
int
PacketInvalid(IdeDevice *d, uint8_t opcode, bool tellUser)
{
   // One warning for the whole process, however many units and unsupported commands there are.
   // Opcodes 0xDE and 0xDF are answered in the same way but do not raise it.
   static bool told = false;
   if (tellUser && !told && opcode != 0xDE && opcode != 0xDF) {
      told = true;
      Log_Warning("IDE %d:%d: the guest used CD/DVD command 0x%x, which is not supported.\n",
                  d->channel, d->unit, opcode);
   }
   // Illegal request, invalid command operation code.
   d->senseKey = 5;
   d->asc = 0x20;
   d->ascq = 0;
   Complete(d, 0, SCSI_RESULT_ATAPI_SENSE);
   return IDE_STEP_DONE;
}

}  // namespace

/* ---- module and channels ---- */

bool
Ide_ModuleInit(void)
{
   // Repeated calls are harmless and cheap, which lets Ide_ChannelInit call this each time without
   // keeping track.
   if (gIde != nullptr) {
      return true;
   }
   gIde = (IdeController *)calloc(1, sizeof *gIde);
   if (gIde == nullptr) {
      Log_Warning("IDE: the controller state could not be allocated.\n");
      return false;
   }
   UserRecMutex_Init(&gIde->lock, IDE_LOCK_RANK);
   QorLock_NameRec("ide", &gIde->lock);
   gIde->proto = &kLeastProto;
   gIde->adapterOps = {AdapterComplete, nullptr, nullptr, AdapterCopy};
   gIde->adapter.ops = &gIde->adapterOps;
   gIde->adapter.adapter = gIde;
   gIde->table.index = IDE_ADAPTER_SLOT;
   // A taken slot is not a failure. The units reach their targets through their own pointers, so
   // the controller goes on without being in the table.
   if (!ScsiAdapter_Exists(IDE_ADAPTER_SLOT)) {
      ScsiAdapter_Register(&gIde->table);
      gIde->registered = true;
   } else {
      Log_Message("IDE: SCSI adapter slot %d is taken; the controller is not in the table\n",
                  IDE_ADAPTER_SLOT);
   }
   for (int c = 0; c < IDE_CHANNELS; c++) {
      IdeChannel *ch = &gIde->channels[c];
      ch->number = c;
      for (int u = 0; u < IDE_UNITS; u++) {
         // Both records learn their numbers here, so that DeviceOf and TaskFileOf can go from one
         // to the other.
         ch->tf[u].channel = (uint8_t)c;
         ch->tf[u].unit = (uint8_t)u;
         ch->tf[u].status = 0xFF;
         ch->dev[u].channel = (uint8_t)c;
         ch->dev[u].unit = (uint8_t)u;
      }
   }
   return true;
}

// Brings a channel up on the first call and just hands it back afterwards. The buffer, ports and
// interrupt number are set once.
bool
Ide_ChannelInit(int controller, int channel, IdeChannel **out)
{
   if (!Ide_ModuleInit() || channel < 0 || channel >= IDE_CHANNELS) {
      return false;
   }
   IdeChannel *ch = &gIde->channels[channel];
   if (!gIde->channelUp[channel]) {
      // The fixed addresses and interrupts of the PC's primary and secondary IDE channels.
      ch->base = channel == 0 ? 0x1F0 : 0x170;
      ch->irq = channel == 0 ? 14 : 15;
      ch->completionPending = false;
      ch->buffer = (uint8_t *)calloc(1, IDE_BUFFER_SIZE);
      if (ch->buffer == nullptr) {
         Log_Warning("IDE: the transfer buffer of channel %d could not be allocated.\n", channel);
         return false;
      }
      if (Config_GetBool(false, IDE_SETTING_SPLIT, controller) &&
          !Config_GetBool(false, IDE_SETTING_SPLIT_OK, controller)) {
         Log_Warning("IDE: controller %d is configured in a way this machine cannot run.\n",
                     controller);
         // The buffer is given back and cleared because channelUp is still false, and the next
         // attempt allocates another.
         free(ch->buffer);
         ch->buffer = nullptr;
         return false;
      }
      for (int u = 0; u < IDE_UNITS; u++) {
         ch->tf[u].status = 0xFF;
      }
#if QOR_STATS_BUILD
      IdeStats_InitChannel(channel);
#endif
      gIde->channelUp[channel] = true;
   }
   if (out != nullptr) {
      *out = ch;
   }
   return true;
}

// Tears down in a fixed order: targets first, so that no new work reaches the disks, then the wait
// for transfers in flight, then the requests, buffers, table and lock, and the controller record
// last.
void
Ide_ModuleExit(void *)
{
   if (gIde == nullptr) {
      return;
   }
   for (int c = 0; c < IDE_CHANNELS; c++) {
      for (int u = 0; u < IDE_UNITS; u++) {
         IdeDevice *d = &gIde->channels[c].dev[u];
         if (d->target != nullptr) {
            Scsi_FreeTarget(d->target);
            d->target = nullptr;
         }
      }
   }
#if QOR_STATS_BUILD
   IdeStats_Exit();
#endif
   /* A transfer ended by the resets above still has its completion to run on the records. */
   if (!ScsiDevDisk_WaitIdle(IDE_EXIT_WAIT_MS)) {
      Log_Message("IDE: the controller's records are kept for the transfers in flight\n");
      if (gIde->registered) {
         ScsiAdapter_Unregister(&gIde->table);
      }
      gIde = nullptr;
      return;
   }
   // FreeRequest moves the head over to the free list, so this loop ends, and the loop below
   // releases both kinds of request.
   while (gIde->outstanding != nullptr) {
      FreeRequest(gIde->outstanding);
   }
   while (gIde->freeList != nullptr) {
      IdeRequest *r = gIde->freeList;
      gIde->freeList = r->next;
      free(r);
   }
   for (auto &ch : gIde->channels) {
      free(ch.buffer);
   }
   if (gIde->registered) {
      ScsiAdapter_Unregister(&gIde->table);
   }
   UserRecMutex_Destroy(&gIde->lock);
   free(gIde);
   gIde = nullptr;
}

IdeChannel *
Ide_GetChannel(int channel)
{
   return gIde != nullptr && channel >= 0 && channel < IDE_CHANNELS ? &gIde->channels[channel]
                                                                    : nullptr;
}

IdeDevice *
Ide_GetDevice(int channel, int unit)
{
   IdeChannel *ch = Ide_GetChannel(channel);
   return ch != nullptr && unit >= 0 && unit < IDE_UNITS ? &ch->dev[unit] : nullptr;
}

// Installs a protocol layer and returns the one before it, so that the caller can put it back.
// Null brings back the least layer. The module must be initialised first, since gIde is used
// without a test.
const IdeProtoOps *
Ide_SetProtoOps(const IdeProtoOps *ops)
{
   const IdeProtoOps *old = gIde->proto;
   gIde->proto = ops != nullptr ? ops : &kLeastProto;
   return old;
}

uint32_t
Ide_Outstanding(void)
{
   uint32_t n = 0;
   for (IdeRequest *r = gIde != nullptr ? gIde->outstanding : nullptr; r != nullptr; r = r->next) {
      n++;
   }
   return n;
}

// Ties a disk to a unit: chooses ATA or ATAPI from the disk, builds the IDENTIFY data, takes the
// unit's geometry from it and creates the SCSI target that will carry its transfers. A unit that
// has a target already is refused.
bool
Ide_AttachDisk(DiskDevice *disk, int channel, int unit, IdeDevice **out)
{
   IdeChannel *ch = nullptr;
   if (disk == nullptr || unit < 0 || unit >= IDE_UNITS || !Ide_ChannelInit(0, channel, &ch)) {
      return false;
   }
   IdeDevice *d = &ch->dev[unit];
   IdeTaskFile *tf = &ch->tf[unit];
   tf->status = 0xFF;
   tf->device = 0;
   if (d->target != nullptr) {
      return false;
   }
   d->disk = disk;
#if QOR_STATS_BUILD
   Ide_InitDeviceStats(d);
#endif
   d->atapi = Disk_IsCdrom(disk);
   // DMA is on unless the unit's setting turns it off. The choice is passed into the IDENTIFY
   // data, which is how the guest learns of it.
   d->dma = !Config_GetBool(false, IDE_SETTING_NO_DMA, channel, unit);
   if (!d->dma) {
      Log_Message("IDE %d:%d: DMA is off\n", channel, unit);
   }
   if (d->atapi) {
      Ide_BuildAtapiIdentify(d->identify, channel, unit, d->dma);
   } else {
      uint64_t sectors = 0;
      uint32_t size = 512, heads = 0, spt = 0;
      Disk_GetCapacity(disk, &sectors, &size);
      heads = disk->heads;
      spt = disk->sectors;
      bool lba48 = Config_GetBool(false, IDE_SETTING_LBA48, channel, unit);
      Ide_BuildAtaIdentify(d->identify, channel, unit, sectors, heads, spt, lba48, d->dma);
   }
   uint16_t *id = d->identify;
   // The geometry is read back from the finished words and not from the disk, so that what the
   // guest is told and what the unit uses cannot differ at the start. Words 57 and 58 hold the
   // capacity, low word first.
   d->cylinders = id[54];
   d->heads = id[55];
   d->sectors = id[56];
   d->capacity = (uint64_t)id[57] | (uint64_t)id[58] << 16;
   d->word86 = id[86];
   // Bit 10 marks 48-bit addressing as enabled, the same bit Ide_AtaCommand tests for 0x27.
   d->lba48 = (id[86] & 0x400) != 0;
   d->multiple = 0;
   char name[16];
   snprintf(name, sizeof name, "ide%d:%d", channel, unit);
   // The targets share one adapter, so the channel is folded into the target number: ide1:0 is
   // target 2 and ide1:1 is target 3. Ide_DiskMessage uses the same rule.
   d->target = ScsiDevDisk_Create(name, &gIde->adapter, (uint32_t)(unit + 2 * channel), disk,
                                  &gIde->lock);
   if (d->target == nullptr) {
      Log_Message("IDE: %s could not be attached\n", name);
#if QOR_STATS_BUILD
      IdeStats_DeviceGone(d);
#endif
      return false;
   }
   // Marked only after the target exists. Ide_DmaCommand asserts this flag, and LeastResetTaskFile
   // uses it to choose between a ready and an empty unit.
   d->present = true;
   tf->status = 0x50;
   if (out != nullptr) {
      *out = d;
   }
   return true;
}

// The fourth character of the name gives the channel, as the 1 in ide1:0. The unit is taken from
// the argument and not from the name, so the caller must keep the two in step.
bool
Ide_CreateDevice(const char *name, int unit, IdeDevice **out)
{
   if (name == nullptr || strlen(name) < 4 || name[3] < '0' || name[3] > '1') {
      return false;
   }
   DiskDevice *disk = Disk_FindDevice(name);
   // Callers are expected to check that the disk exists first, as Ide_PowerOn does.
   if (disk == nullptr) {
      NOT_IMPLEMENTED();
   }
   return Ide_AttachDisk(disk, name[3] - '0', unit, out);
}

static int
IdeCheckpointFn(CheckpointCtx *ctx, void *)
{
   return Ide_Checkpoint(ctx) ? 1 : 0;
}

bool
Ide_PowerOn(void)
{
   if (!Ide_ModuleInit()) {
      return false;
   }
   static const CheckpointFuncs funcs = {IdeCheckpointFn, nullptr, nullptr, nullptr, 0};
   DeviceName_Add(IDE_CHECKPOINT_NAME, &funcs, nullptr, nullptr);
   for (int c = 0; c < IDE_CHANNELS; c++) {
      if (!Ide_ChannelInit(0, c, nullptr)) {
         // Undoes the checkpoint name and any channel brought up so far, so a failed power-on
         // leaves nothing behind for the next try.
         Ide_PowerOff();
         return false;
      }
      for (int u = 0; u < IDE_UNITS; u++) {
         char name[16];
         snprintf(name, sizeof name, "ide%d:%d", c, u);
         // A disk that cannot be attached costs the machine that unit and not the controller.
         if (Disk_FindDevice(name) != nullptr && !Ide_CreateDevice(name, u, nullptr)) {
            Log_Message("IDE: %s is left out\n", name);
         }
      }
   }
   return true;
}

void
Ide_PowerOff(void)
{
   // The name goes first, so that no checkpoint is called by name while the controller is being
   // taken down.
   DeviceName_Remove(IDE_CHECKPOINT_NAME);
   Ide_ModuleExit(nullptr);
}

/* ---- entry points ---- */

int
Ide_AtaNonData(IdeTaskFile *tf)
{
   IdeDevice *d = DeviceOf(tf);
   EnterCommand(d->channel);
   // Busy while the command runs. The protocol layer replaces it when Complete tells the result.
   tf->status = 0x80;
   d->stamps[0] = Hostinfo_SystemTimerUs();
   uint32_t result;
   if (d->atapi) {
      d->senseKey = d->asc = d->ascq = 0;
      d->residual = 0;
      result = Ide_AtapiCommand(d, tf);
      // An ATAPI unit's failure is told as sense, so the error register is filled from the sense
      // key and not with the plain abort code 0x04.
      if (result != SCSI_RESULT_COMPLETED) {
         d->senseKey = 1;
         result = SCSI_RESULT_ATAPI_SENSE;
      }
   } else {
      result = Ide_AtaCommand(d, tf);
   }
   // The two identify commands leave 512 bytes in the buffer, so a success is told as step 1, data
   // waiting. If they fail there is nothing to read, and the command simply ends.
   bool dataPhase = (tf->command == 0xEC || tf->command == 0xA1) && result == SCSI_RESULT_COMPLETED;
   Complete(d, dataPhase ? 1 : 0, result);
   return IDE_STEP_DONE;
}

int
Ide_StartPioRead(IdeTaskFile *tf)
{
   IdeDevice *d = DeviceOf(tf);
   EnterCommand(d->channel);
   d->stamps[0] = Hostinfo_SystemTimerUs();
   // Zero is refused and not read as 256, so the protocol layer must have put the real number of
   // sectors into count.
   if (tf->count == 0 || tf->count > IDE_MAX_PIO_SECTORS) {
      Log_Message("IDE %d:%d: a PIO read of %u sectors\n", d->channel, d->unit, tf->count);
      Tell(d, 0, SCSI_RESULT_ABORTED);
      return IDE_STEP_DONE;
   }
   d->previousLba = d->pendingLba;
   d->pendingLba = tf->lba;
   d->pendingCount = tf->count;
   // The kind decides the route at completion: for an ATAPI unit the result is told as a data
   // step, for a disk it completes the command.
   SubmitReadWrite(d, d->atapi ? IDE_REQ_PIO_READ : IDE_REQ_ATA_READ, false, tf->lba, tf->count,
                   false);
   return IDE_STEP_WAIT;
}

int
Ide_StartPioWrite(IdeTaskFile *tf)
{
   IdeDevice *d = DeviceOf(tf);
   EnterCommand(d->channel);
   IdeChannel *ch = &gIde->channels[d->channel];
   // The protocol layer has filled the buffer before this call, and bufferBytes says how far. Less
   // than one whole sector gives 0 and is refused.
   uint32_t n = ch->bufferBytes / 512;
   d->stamps[0] = Hostinfo_SystemTimerUs();
   if (n == 0 || n > tf->count) {
      Tell(d, 0, SCSI_RESULT_ABORTED);
      return IDE_STEP_DONE;
   }
   d->pendingLba = tf->lba;
   d->pendingCount = n;
   // The address is saved before the registers move on to what is left, so that the next call
   // continues from there. With address 100, count 10 and 4096 bytes in the buffer, sectors 100 to
   // 107 are written and the registers are left at 108 and 2.
   uint64_t lba = tf->lba;
   tf->lba += n;
   tf->count -= n;
   SubmitReadWrite(d, IDE_REQ_ATA_WRITE, true, lba, n, false);
   return IDE_STEP_WAIT;
}

int
Ide_DmaCommand(IdeTaskFile *tf)
{
   IdeDevice *d = DeviceOf(tf);
   EnterCommand(d->channel);
   ASSERT_BUG(4968, d->present);
   // Busy, ready and data request together. Nothing is transferred yet: the command is only
   // remembered here, and Ide_DmaStart runs it when the bus master is started.
   tf->status = 0xC8;
   d->stamps[0] = Hostinfo_SystemTimerUs();
   // 0xCA and 0x35 are the 28-bit and 48-bit DMA writes. Any other command that gets here is taken
   // as a read.
   d->pending = (tf->command == 0xCA || tf->command == 0x35) ? IDE_PENDING_WRITE
                                                              : IDE_PENDING_READ;
   d->pendingLba = tf->lba;
   d->pendingCount = tf->count;
   return IDE_STEP_WAIT;
}

// Starts the transfer armed by Ide_DmaCommand or by a packet with the DMA bit. False means that
// nothing was started: no command is armed, one is already running, or the direction does not
// match. The armed command survives a refusal, so a later start with the right direction can still
// run it.
bool
Ide_DmaStart(IdeDevice *d, uint32_t tableLow, uint32_t tableHigh, bool write)
{
   NoteAccess(d->channel);
   IdeChannel *ch = &gIde->channels[d->channel];
   // Kept before the tests because Ide_MapRegionTable reads the table's address from the channel,
   // and the checkpoint saves it for requests that are run again.
   ch->prdAddress = (uint64_t)tableHigh << 32 | tableLow;
   if (d->pending == IDE_PENDING_NONE || d->dmaStarted) {
      return false;
   }
   bool pendingWrite = d->pending == IDE_PENDING_WRITE;
   // A packet's direction comes from its opcode, so the bus master's direction is not compared for
   // it.
   if (d->pending != IDE_PENDING_PACKET && pendingWrite != write) {
      return false;
   }
   // Set before the submission. The completion clears it, so setting it afterwards could leave the
   // unit marked as started for good.
   d->dmaStarted = true;
   if (d->pending == IDE_PENDING_PACKET) {
      IdeRequest *r = Ide_AllocRequest(d);
      r->kind = IDE_REQ_PACKET_DATA;
      memcpy(r->cdb, ch->tf[d->unit].packet, 12);
      r->base.cdbLength = 12;
      r->direction = ScsiCd_Direction(r->cdb[0]);
      int64_t expected = ScsiCd_ExpectedLength(r->cdb, 2048);
      // An unknown length becomes 0, for which Ide_MapRegionTable succeeds without reading the
      // table.
      r->transferLength = (uint32_t)(expected < 0 ? 0 : expected);
      if (!Ide_MapRegionTable(ch, r)) {
         FreeRequest(r);
         d->pending = IDE_PENDING_NONE;
         d->dmaStarted = false;
         gIde->proto->dmaDone(d, SCSI_RESULT_ABORTED);
         // Still true: the start was accepted, and its failure has been told through dmaDone.
         return true;
      }
      Submit(r);
      return true;
   }
   SubmitReadWrite(d, IDE_REQ_DMA, write, d->pendingLba, d->pendingCount, true);
   return true;
}

/* A packet start: the guest's, or the next round of a READ CD. */
static int
StartPacket(IdeTaskFile *tf)
{
   IdeDevice *d = DeviceOf(tf);
   STATS_MARK(STATS_SET_IDE_COMMAND);
   d->stamps[0] = Hostinfo_SystemTimerUs();
   uint8_t op = tf->packet[0];
   uint8_t dir = ScsiCd_Direction(op);
   // A direction of 0 means the opcode is not known, and the guest gets the invalid-opcode sense.
   if (dir == 0) {
      Log_Message("IDE %d:%d: unknown packet %s\n", d->channel, d->unit, Scsi_OpcodeName(op));
      return PacketInvalid(d, op, true);
   }
   int64_t expected = ScsiCd_ExpectedLength(tf->packet, 2048);
   // A packet that writes by PIO needs its data in the buffer before it can run, so its length
   // must be known and fit. Feature bit 0 chooses DMA, where the data does not pass through the
   // buffer.
   if (dir == SCSI_DIR_OUT && !(tf->feature & 1)) {
      if (expected < 0 || expected > IDE_BUFFER_SIZE) {
         Log_Message("IDE %d:%d: data-out packet of %lld bytes\n", d->channel, d->unit,
                     (long long)expected);
         return PacketInvalid(d, op, true);
      }
      d->pendingLength = (uint32_t)expected;
      if (expected != tf->byteCount) {
         if (tf->flagWord != 0) {
            // The byte count in the registers does not match what the command takes. The
            // difference is kept, the data request bit alone is shown, and no request is made:
            // with 24 bytes expected and a byte count of 8, flagWord becomes 16.
            tf->flagWord = (uint32_t)(expected - tf->byteCount);
            tf->status = 0x08;
            tf->reason = 0;
            return IDE_STEP_WAIT;
         }
         Log_Message("IDE %d:%d: data-out packet of %lld bytes for %u\n", d->channel, d->unit,
                     (long long)expected, tf->byteCount);
         return PacketInvalid(d, op, false);
      }
   }
   if (tf->feature & 1) {
      // As with Ide_DmaCommand, the packet is only armed. Ide_DmaStart copies the CDB from the
      // task file later, so the packet bytes must stay unchanged until then.
      d->pending = IDE_PENDING_PACKET;
      tf->status = 0xC8;
      return IDE_STEP_WAIT;
   }
   uint32_t length;
   if (expected < 0) {
      Log_Message("IDE %d:%d: %s of no known length\n", d->channel, d->unit,
                  Scsi_OpcodeName(op));
      // The buffer is the most one PIO round can carry, so it serves as the limit when the length
      // is unknown and when it is too large.
      length = IDE_BUFFER_SIZE;
   } else if (expected > IDE_BUFFER_SIZE) {
      Log_Message("IDE %d:%d: %s of %lld bytes is cut to the buffer\n", d->channel, d->unit,
                  Scsi_OpcodeName(op), (long long)expected);
      length = IDE_BUFFER_SIZE;
   } else {
      length = (uint32_t)expected;
   }
   IdeRequest *r = Ide_AllocRequest(d);
   r->kind = IDE_REQ_ATAPI;
   memcpy(r->cdb, tf->packet, 12);
   r->base.cdbLength = 12;
   r->direction = dir;
   r->transferLength = length;
   UseBuffer(r, length);
   // Cleared so that an old length is not taken for this command's data. AdapterComplete sets the
   // new one when a read succeeds.
   d->pendingLength = 0;
   Submit(r);
   return IDE_STEP_WAIT;
}

// Moves a READ CD packet on by one sector in place, leaving other opcodes untouched.
void
Ide_AdvanceReadCd(uint8_t p[12])
{
   if (p[0] == 0xBE) {
      // Adds one to the big-endian address in bytes 2 to 5 and stops at the first byte that does
      // not wrap: 00 00 01 FF becomes 00 00 02 00.
      for (int i = 5; i >= 2; i--) {
         if (++p[i] != 0) {
            break;
         }
      }
      uint32_t n = (uint32_t)p[6] << 16 | (uint32_t)p[7] << 8 | p[8];
      // The length in bytes 6 to 8 goes down by one and stays at 0 once it is there.
      n = n > 0 ? n - 1 : 0;
      p[6] = (uint8_t)(n >> 16);
      p[7] = (uint8_t)(n >> 8);
      p[8] = (uint8_t)n;
   } else if (p[0] == 0xB9) {
      // This form gives the start as minute, second and frame in bytes 3 to 5, with 75 frames to a
      // second and 60 seconds to a minute: 00:59:74 becomes 01:00:00.
      if (++p[5] >= 75) {
         p[5] = 0;
         if (++p[4] >= 60) {
            p[4] = 0;
            p[3]++;
         }
      }
   }
}

int
Ide_AtapiPacket(IdeTaskFile *tf)
{
   NoteAccess(tf->channel & 1);
   return StartPacket(tf);
}

int
Ide_AtapiReadContinue(IdeTaskFile *tf)
{
   IdeDevice *d = DeviceOf(tf);
   NoteAccess(d->channel);
   uint8_t *p = tf->packet;
   // For any other packet there is no next round. Nothing is told, and the return value alone says
   // so.
   if (p[0] != 0xBE && p[0] != 0xB9) {
      return IDE_STEP_DONE;
   }
   // The packet selects neither main-channel nor subchannel data, so there is nothing to fetch and
   // the command ends well at once.
   if ((p[9] & 0xF8) == 0 && p[10] == 0) {
      Tell(d, 0, SCSI_RESULT_COMPLETED);
      return IDE_STEP_DONE;
   }
   Ide_AdvanceReadCd(p);
   return StartPacket(tf);
}

void
Ide_ResetDevice(IdeDevice *d)
{
   // The target is reset first, then the generation is raised, so that a request which ends later
   // fails the comparison in AdapterComplete and is dropped. The registers and the armed DMA
   // command are cleared after that.
   if (d->target != nullptr) {
      Scsi_ResetTarget(d->target, true, 0);
   }
   d->generation++;
   gIde->proto->resetTaskFile(&gIde->channels[d->channel].tf[d->unit]);
   d->pending = IDE_PENDING_NONE;
   d->dmaStarted = false;
}

int
Ide_Reset(IdeTaskFile *tf)
{
   EnterCommand(tf->channel & 1);
   Ide_ResetDevice(DeviceOf(tf));
   return IDE_STEP_DONE;
}

void
Ide_CompleteCommand(IdeDevice *d, uint32_t result)
{
   EnterCommand(d->channel);
   // Ends a command but leaves an armed DMA command as it is. Ide_FinishCommand is the variant
   // that also disarms it and logs the sense of an ATAPI unit.
   d->stamps[3] = Hostinfo_SystemTimerUs();
   Complete(d, 0, result);
}

void
Ide_FinishCommand(IdeDevice *d, uint32_t result)
{
   NoteAccess(d->channel);
   d->stamps[3] = Hostinfo_SystemTimerUs();
   if (d->atapi && d->senseKey != 0) {
      Log_Message("IDE %d:%d: sense %x/%02x/%02x\n", d->channel, d->unit, d->senseKey, d->asc,
                  d->ascq);
   }
   // Disarmed before the result is told, for a command armed from within that call must survive.
   d->pending = IDE_PENDING_NONE;
   Complete(d, 0, result);
}

int
Ide_DiskMessage(int channel, int unit, int kind)
{
   int target = unit + 2 * channel;
   const DeviceDesc *device = nullptr;
   // The target number is checked against the table's size, and a missing adapter or target leaves
   // the device null. The message is passed on even then.
   if (target >= 0 && target < SCSI_TARGETS && ScsiAdapter_Exists(IDE_ADAPTER_SLOT)) {
      const ScsiTarget *t = ScsiAdapter_Get(IDE_ADAPTER_SLOT)->targets[target];
      device = t != nullptr ? t->desc : nullptr;
   }
   Log_Message("IDE %d:%d: disk message %d for target %d\n", channel, unit, kind, target);
   ScsiAdapter_FatalDiskMessage(device, kind);
   return 0;
}

/* ---- the region table ---- */

bool
Ide_MapRegionTable(IdeChannel *ch, IdeRequest *r)
{
   // Turns the bus-master table at prdAddress into the request's scatter entries. It succeeds only
   // if an end mark is found and each region up to it is guest memory. On failure the count goes
   // back to 0, so no half-built list is left. The entries array must hold IDE_PRD_ENTRIES items.
   r->count = 0;
   r->hostBuffer = false;
   if (r->transferLength == 0) {
      return true;
   }
   uint64_t table = ch->prdAddress;
   if (!GuestMem_ContainsRange(table, IDE_PRD_ENTRIES * 8)) {
      /* The table's own page must be guest memory; entries past its end are not read. */
      if (!GuestMem_ContainsRange(table, 8)) {
         Log_Message("IDE %d: the region table at 0x%llx is not in guest memory\n", ch->number,
                     (unsigned long long)table);
         return false;
      }
   }
   for (uint32_t i = 0; i < IDE_PRD_ENTRIES; i++) {
      uint8_t e[8];
      uint64_t at = table + 8ull * i;
      if (!GuestMem_ReadPhys(8, (uint32_t)at, (uint32_t)(at >> 32), e)) {
         Log_Message("IDE %d: region table entry %u is not in guest memory\n", ch->number, i);
         r->count = 0;
         return false;
      }
      // An entry is eight bytes, low byte first: a 32-bit base, a 16-bit length and 16 bits of
      // flags. The bytes 00 00 10 00 00 10 00 80 mean 0x1000 bytes at 0x00100000, with the end
      // mark set.
      uint32_t base = (uint32_t)e[0] | (uint32_t)e[1] << 8 | (uint32_t)e[2] << 16 |
                      (uint32_t)e[3] << 24;
      uint32_t bytes = (uint32_t)e[4] | (uint32_t)e[5] << 8;
      uint16_t flags = (uint16_t)(e[6] | e[7] << 8);
      // A length field of 0 stands for 64 KiB, which does not fit in its 16 bits.
      if (bytes == 0) {
         bytes = 65536;
      }
      if (!GuestMem_ContainsRange(base, bytes)) {
         Log_Message("IDE %d: region %u (0x%x, %u bytes) is not guest memory\n", ch->number, i,
                     base, bytes);
         r->count = 0;
         return false;
      }
      r->entries[r->count].address = base;
      r->entries[r->count].length = bytes;
      r->count++;
      // The top flag bit marks the last region. It is tested after the region has been stored,
      // because the marked entry carries data too.
      if (flags & 0x8000) {
         return true;
      }
   }
   Log_Message("IDE %d: the region table has no end mark in %d entries\n", ch->number,
               IDE_PRD_ENTRIES);
   r->count = 0;
   return false;
}

// Writes a SCSI READ or WRITE CDB and returns its length. The 10-byte form is used while the
// address fits in 28 bits and the count in 16. Address 0x10000000 or count 0x10000 takes the
// 16-byte form, so the array must have room for 16 bytes.
uint32_t
Scsi_BuildReadWrite(bool write, uint8_t *c, uint32_t lbaLow, uint32_t lbaHigh, uint32_t count)
{
   if (lbaHigh != 0 || lbaLow > 0x0FFFFFFF || count > 0xFFFF) {
      memset(c, 0, 16);
      c[0] = write ? 0x8A : 0x88;
      for (int i = 0; i < 4; i++) {
         // Big-endian fields: the address fills bytes 2 to 9, high half first, and the count bytes
         // 10 to 13.
         c[2 + i] = (uint8_t)(lbaHigh >> (24 - 8 * i));
         c[6 + i] = (uint8_t)(lbaLow >> (24 - 8 * i));
         c[10 + i] = (uint8_t)(count >> (24 - 8 * i));
      }
      return 16;
   }
   memset(c, 0, 10);
   c[0] = write ? 0x2A : 0x28;
   for (int i = 0; i < 4; i++) {
      c[2 + i] = (uint8_t)(lbaLow >> (24 - 8 * i));
   }
   c[7] = (uint8_t)(count >> 8);
   c[8] = (uint8_t)count;
   return 10;
}

/* ---- checkpoint ---- */

bool
Ide_Checkpoint(CheckpointCtx *ctx)
{
   // With no controller there is no state to save or restore, which counts as success.
   if (gIde == nullptr) {
      return true;
   }
   // The same item calls serve both directions: they write the fields when saving and fill them
   // when restoring. Names and indexes must therefore stay the same for both.
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t format = 3;
   Checkpoint_Item32(ctx, "ide.format", -1, -1, &format);
   bool ok = true;
   for (int c = 0; c < IDE_CHANNELS; c++) {
      IdeChannel *ch = &gIde->channels[c];
      if (ch->buffer != nullptr) {
         // The call stands before the test of ok, so that a block is still handled after an
         // earlier one failed.
         ok = Checkpoint_Block(ctx, "ide.buffer", c, -1, ch->buffer, IDE_BUFFER_SIZE, 0) && ok;
      }
      // These go through byte-sized copies and are written back below. When saving, that puts the
      // same values back.
      uint8_t pend = ch->completionPending, cur = ch->currentUnit;
      Checkpoint_Item8(ctx, "ide.intrPending", c, -1, &pend);
      Checkpoint_Item8(ctx, "ide.unit", c, -1, &cur);
      Checkpoint_Item32(ctx, "ide.bufferBytes", c, -1, &ch->bufferBytes);
      Checkpoint_Item64(ctx, "ide.prd", c, -1, &ch->prdAddress);
      ch->completionPending = pend != 0;
      ch->currentUnit = cur;
      for (int u = 0; u < IDE_UNITS; u++) {
         IdeDevice *d = &ch->dev[u];
         IdeTaskFile *tf = &ch->tf[u];
         // Numbers the units 0 to 3 across both channels, so channel 1, unit 0 is saved under
         // index 2.
         int32_t i = c * 2 + u;
         ok = Checkpoint_Block(ctx, "ide.identify", i, -1, d->identify, 512, 0) && ok;
         ok = Checkpoint_Block(ctx, "ide.packet", i, -1, tf->packet, 12, 0) && ok;
         // A checkpoint may lack this item. The unit then keeps its present value, unless the code
         // further down works the length out from the command.
         if (saving || Checkpoint_ItemExists(ctx, "ide.pendingLength", i, -1)) {
            Checkpoint_Item32(ctx, "ide.pendingLength", i, -1, &d->pendingLength);
         }
         Checkpoint_Item32(ctx, "ide.residual", i, -1, &d->residual);
         Checkpoint_Item8(ctx, "ide.reason", i, -1, &tf->reason);
         Checkpoint_Item8(ctx, "ide.feature", i, -1, &tf->feature);
         Checkpoint_Item8(ctx, "ide.status", i, -1, &tf->status);
         Checkpoint_Item8(ctx, "ide.error", i, -1, &tf->error);
         Checkpoint_Item8(ctx, "ide.device", i, -1, &tf->device);
         Checkpoint_Item8(ctx, "ide.command", i, -1, &tf->command);
         Checkpoint_Item32(ctx, "ide.count", i, -1, &tf->count);
         Checkpoint_Item64(ctx, "ide.lba", i, -1, &tf->lba);
         Checkpoint_Item16(ctx, "ide.byteCount", i, -1, &tf->byteCount);
         // Bit 0 is atapi and bit 1 is lba48, so a disk with 48-bit addressing gives 2.
         uint8_t flags = (uint8_t)(d->atapi | d->lba48 << 1);
         Checkpoint_Item8(ctx, "ide.flags", i, -1, &flags);
         Checkpoint_Item8(ctx, "ide.senseKey", i, -1, &d->senseKey);
         Checkpoint_Item8(ctx, "ide.asc", i, -1, &d->asc);
         Checkpoint_Item8(ctx, "ide.ascq", i, -1, &d->ascq);
         Checkpoint_Item8(ctx, "ide.pending", i, -1, &d->pending);
         Checkpoint_Item64(ctx, "ide.pendingLba", i, -1, &d->pendingLba);
         Checkpoint_Item32(ctx, "ide.pendingCount", i, -1, &d->pendingCount);
         Checkpoint_Item16(ctx, "ide.word86", i, -1, &d->word86);
         Checkpoint_Item32(ctx, "ide.multiple", i, -1, &d->multiple);
         if (d->target != nullptr) {
            ok = Scsi_CheckpointTarget(d->target, ctx) && ok;
         }
         if (!saving) {
            /* The transfer length of an interrupted command. */
            if (tf->command == 0xA1 || tf->command == 0xEC) {
               // The guest was in the middle of reading identify data, so the buffer is filled
               // again from the restored words, in the byte order Identify uses.
               d->pendingLength = 512;
               for (int w = 0; w < 256; w++) {
                  ch->buffer[2 * w] = (uint8_t)d->identify[w];
                  ch->buffer[2 * w + 1] = (uint8_t)(d->identify[w] >> 8);
               }
            } else if (tf->command == 0xA0 && tf->reason == 1) {
               // Command 0xA0 with reason 1 is waiting for the guest to send its packet of 12
               // bytes.
               d->pendingLength = 12;
            }
         }
      }
   }
   /* The requests in flight: saved by unit and CDB, re-created and run again at restore. */
   uint32_t n = 0;
   // The number must be known before the requests themselves, since it is stored ahead of them and
   // steers the loop at restore.
   if (saving) {
      for (IdeRequest *r = gIde->outstanding; r != nullptr; r = r->next) {
         n++;
      }
   }
   Checkpoint_Item32(ctx, "ide.requests", -1, -1, &n);
   if (saving) {
      int32_t k = 0;
      for (IdeRequest *r = gIde->outstanding; r != nullptr; r = r->next, k++) {
         uint8_t unitIndex = (uint8_t)(r->device->channel * 2 + r->device->unit);
         Checkpoint_Item8(ctx, "ide.req.unit", k, -1, &unitIndex);
         Checkpoint_Item8(ctx, "ide.req.kind", k, -1, &r->kind);
         ok = Checkpoint_Block(ctx, "ide.req.cdb", k, -1, r->cdb, 16, 0) && ok;
         Checkpoint_Item32(ctx, "ide.req.length", k, -1, &r->transferLength);
      }
      return ok;
   }
   // Runs after the channel loop because the requests depend on what it restored: the buffers, the
   // region table addresses and the targets.
   for (uint32_t k = 0; k < n && k < 16; k++) {
      uint8_t unitIndex = 0, kind = 0;
      uint8_t cdb[16] = {};
      uint32_t length = 0;
      Checkpoint_Item8(ctx, "ide.req.unit", (int32_t)k, -1, &unitIndex);
      Checkpoint_Item8(ctx, "ide.req.kind", (int32_t)k, -1, &kind);
      ok = Checkpoint_Block(ctx, "ide.req.cdb", (int32_t)k, -1, cdb, 16, 0) && ok;
      Checkpoint_Item32(ctx, "ide.req.length", (int32_t)k, -1, &length);
      if (kind < IDE_REQ_DMA || kind > IDE_REQ_ATAPI) {
         NOT_IMPLEMENTED();
      }
      // Undoes the index made when saving: 3 is channel 1, unit 1.
      IdeDevice *d = &gIde->channels[(unitIndex >> 1) & 1].dev[unitIndex & 1];
      // Skipped only after the items of this request have been read. A unit without a target has
      // nothing to run it on.
      if (d->target == nullptr) {
         continue;
      }
      IdeRequest *r = Ide_AllocRequest(d);
      r->kind = kind;
      memcpy(r->cdb, cdb, 16);
      // The length is not saved, so it is worked out again: 16 for the long read and write
      // opcodes, 12 for packets and 10 for the rest.
      r->base.cdbLength = (cdb[0] == 0x88 || cdb[0] == 0x8A) ? 16 : (kind == IDE_REQ_ATAPI ||
                                                                     kind == IDE_REQ_PACKET_DATA)
                                                                        ? 12
                                                                        : 10;
      r->direction = (cdb[0] == 0x2A || cdb[0] == 0x8A) ? SCSI_DIR_OUT : SCSI_DIR_IN;
      r->transferLength = length;
      // DMA kinds walk the guest's region table again, because the scatter entries are not part of
      // the checkpoint. The other kinds go back to the channel's buffer.
      if (kind == IDE_REQ_DMA || kind == IDE_REQ_PACKET_DATA) {
         if (kind == IDE_REQ_PACKET_DATA && length > IDE_BUFFER_SIZE) {
            NOT_IMPLEMENTED();
         }
         if (!Ide_MapRegionTable(&gIde->channels[d->channel], r)) {
            FreeRequest(r);
            continue;
         }
      } else {
         UseBuffer(r, length);
      }
      // From here the request is like a fresh one: it is linked again, carries the unit's present
      // generation, and ends through AdapterComplete and Route.
      Submit(r);
   }
   return ok;
}
