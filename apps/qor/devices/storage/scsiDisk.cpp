/*
 * scsiDisk.cpp --
 *
 *    The command interpreter of a disk or CD/DVD target and its transfers
 *    through the disk's guest I/O path (contract in scsiDisk.h).
 */
#include "qor/devices/storage/scsiDisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "disklib/aioMgrRequest.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/storage/scsiBusInt.h"
#include "qor/devices/storage/scsiCtl.h"
#include "qor/devices/storage/scsiDevice.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskScsiAdapter.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/scsiAdapter.h"
#include "qor/disk/scsiAdapterConsts.h"
#include "qor/scsiPass.h"
#include "sync/userlock.h"

namespace {

// Three kinds of value share this list: OP_ is byte 0 of a CDB, SA_ the service action in the low
// five bits of byte 1, and PAGE_ the low six bits of byte 2 of MODE SENSE.
enum : uint8_t {
   OP_TEST_UNIT_READY = 0x00,
   OP_REQUEST_SENSE = 0x03,
   OP_READ6 = 0x08,
   OP_WRITE6 = 0x0A,
   OP_INQUIRY = 0x12,
   OP_MODE_SENSE6 = 0x1A,
   OP_START_STOP = 0x1B,
   OP_PREVENT_ALLOW = 0x1E,
   OP_READ_CAPACITY10 = 0x25,
   OP_READ10 = 0x28,
   OP_WRITE10 = 0x2A,
   OP_VERIFY10 = 0x2F,
   OP_SYNC_CACHE10 = 0x35,
   OP_MODE_SENSE10 = 0x5A,
   OP_READ16 = 0x88,
   OP_WRITE16 = 0x8A,
   OP_SYNC_CACHE16 = 0x91,
   OP_SERVICE_IN16 = 0x9E,
   OP_REPORT_LUNS = 0xA0,
   SA_READ_CAPACITY16 = 0x10,
   PAGE_GEOMETRY = 0x04,
   PAGE_CACHING = 0x08,
   PAGE_ALL = 0x3F,
};

// Padded with blanks to the exact field widths of 8, 16, 16 and 4, because Inquiry copies that
// many bytes whatever the text.
const char kVendor[] = "Pelqar  ";
const char kDiskProduct[] = "Virtual disk    ";
const char kCdProduct[] = "Virtual CD-ROM  ";
const char kRevision[] = "1.0 ";

// Of casts a target pointer to this type, which works only while target is the first member. The
// disk is borrowed: DiskDestroy frees this object and leaves the disk alone.
struct ScsiDisk {
   ScsiTargetDev target;   // first
   DiskDevice *disk;
};

ScsiDisk *
Of(ScsiTargetDev *t)
{
   return reinterpret_cast<ScsiDisk *>(t);
}

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t
Be64(const uint8_t *p)
{
   return (uint64_t)Be32(p) << 32 | Be32(p + 4);
}

// Stores the low 16 bits and ignores the rest, which lets PutBe32 pass its whole value for the
// lower half.
void
PutBe16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

void
PutBe32(uint8_t *p, uint32_t v)
{
   PutBe16(p, v >> 16);
   PutBe16(p + 2, v);
}

void
PutBe64(uint8_t *p, uint64_t v)
{
   PutBe32(p, (uint32_t)(v >> 32));
   PutBe32(p + 4, (uint32_t)v);
}

bool
IsCd(ScsiTargetDev *t)
{
   return Of(t)->disk->isCdrom;
}

bool
HasMedium(ScsiTargetDev *t)
{
   DiskDevice *d = Of(t)->disk;
   // Only a CD/DVD drive can be empty; a disk counts as having its medium.
   return d->isCdrom ? d->cdrom.fileOpen : true;
}

uint8_t
DiskDirection(ScsiTargetDev *, uint8_t opcode)
{
   return ScsiDisk_OpcodeDirection(opcode);
}

/*
 * Answers a data-in command with reply (at most allocation bytes of it):
 * the bytes go through the request's data list, the residual is what the
 * list held beyond them.
 */
void
Reply(ScsiRequest *r, const uint8_t *reply, uint32_t length, uint32_t allocation)
{
   uint32_t n = std::min(length, allocation);
   r->expectedLength = allocation;
   ScsiDataList list;
   // An allocation length of zero is a valid request for no data, so it ends well without the data
   // list being fetched.
   if (n == 0) {
      r->residual = 0;
      ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
      return;
   }
   if (!ScsiBusReq_GetData(r, &list)) {
      ScsiBusReq_End(r, SCSI_HOST_INVALID_PARAMETER, SCSI_STATUS_GOOD);
      return;
   }
   // The list may be shorter than the allocation, so it limits the copy as well. A 36-byte reply
   // to an allocation and list of 255 leaves a residual of 219.
   uint64_t total = ScsiDataList_Total(&list);
   uint32_t copy = (uint32_t)std::min<uint64_t>(n, total);
   bool ok = ScsiDataList_Copy(&list, 0, const_cast<uint8_t *>(reply), copy, true);
   // Freed before the result is looked at, so both outcomes release the list once, and before the
   // request ends.
   ScsiDataList_Free(&list);
   if (!ok) {
      ScsiBusReq_End(r, SCSI_HOST_INVALID_PARAMETER, SCSI_STATUS_GOOD);
      return;
   }
   r->residual = total - copy;
   ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
}

void
Inquiry(ScsiTargetDev *t, ScsiRequest *r, const uint8_t *c)
{
   uint32_t allocation = (uint32_t)c[3] << 8 | c[4];
   uint8_t type = IsCd(t) ? 0x05 : 0x00;
   uint8_t data[96] = {};
   // A LUN other than 0 gets a good reply saying that no unit is there, whatever page was asked
   // for.
   if (r->lun != 0) {
      data[0] = 0x7F;   // qualifier 3: no logical unit here
      data[2] = 0x05;
      data[3] = 0x02;
      data[4] = 31;
      Reply(r, data, 36, allocation);
      return;
   }
   if ((c[1] & 0x01) == 0) {
      // A page code is meaningful only with the product data bit set, so it is refused without it.
      if (c[2] != 0) {
         ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD, 0);
         return;
      }
      data[0] = type;
      data[1] = IsCd(t) ? 0x80 : 0x00;
      data[2] = 0x05;
      data[3] = 0x02;
      data[4] = 31;
      data[7] = 0x02;   // command queueing
      memcpy(data + 8, kVendor, 8);
      memcpy(data + 16, IsCd(t) ? kCdProduct : kDiskProduct, 16);
      memcpy(data + 32, kRevision, 4);
      Reply(r, data, 36, allocation);
      return;
   }
   DiskDevice *d = Of(t)->disk;
   // Product data pages share a layout: type, page code, a two-byte length of what follows, then
   // the content from byte 4 on.
   data[0] = type;
   data[1] = c[2];
   switch (c[2]) {
   case 0x00:
      // Names the three pages served below, 0x00, 0x80 and 0x83. A page added to the switch also
      // needs an entry and a higher count here.
      data[3] = 3;
      data[4] = 0x00;
      data[5] = 0x80;
      data[6] = 0x83;
      Reply(r, data, 7, allocation);
      return;
   case 0x80: {
      char serial[64];
      int n = snprintf(serial, sizeof serial, "%s", d->uuid[0] != '\0' ? d->uuid : d->name);
      // snprintf returns the length the full text would have had, so it is capped before the copy.
      // At most 60 characters plus the 4-byte header fill 64 of the 96 bytes.
      n = std::min(n, 60);
      data[3] = (uint8_t)n;
      memcpy(data + 4, serial, (size_t)n);
      Reply(r, data, 4 + (uint32_t)n, allocation);
      return;
   }
   case 0x83: {
      uint64_t naa;
      uint32_t at = 4;
      // A disk with a SAS address is identified by it. Otherwise the name is made of the vendor
      // text and the disk's name, so it changes when the disk is renamed.
      if (ScsiTarget_GetSasAddress(d->controller, d->unit, &naa)) {
         data[at] = 0x01;       // binary
         data[at + 1] = 0x03;   // NAA, of the logical unit
         data[at + 3] = 8;
         PutBe64(data + at + 4, naa);
         at += 12;
      } else {
         char id[40];
         int n = snprintf(id, sizeof id, "%s%s", kVendor, d->name);
         // Capped like the serial number: 8 vendor characters leave room for 28 of the name, and
         // the page ends at byte 44 at the latest.
         n = std::min(n, 36);
         data[at] = 0x02;       // ASCII
         data[at + 1] = 0x01;   // T10 vendor identification
         data[at + 3] = (uint8_t)n;
         memcpy(data + at + 4, id, (size_t)n);
         at += 4 + (uint32_t)n;
      }
      // The length leaves out the 4-byte page header: 12 for the binary form, whose descriptor
      // header and address take 4 and 8 bytes.
      PutBe16(data + 2, at - 4);
      Reply(r, data, at, allocation);
      return;
   }
   default:
      ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD, 0);
      return;
   }
}

void
RequestSense(ScsiTargetDev *t, ScsiRequest *r, const uint8_t *c)
{
   uint8_t data[SCSI_SENSE_SIZE] = {};
   uint32_t n = 18;
   // The error for a wrong LUN is returned as data of a command that itself succeeds, and the
   // sense kept for LUN 0 is not touched.
   if (r->lun != 0) {
      ScsiBusReq_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LUN_NOT_SUPPORTED, 0);
      memcpy(data, r->sense, 18);
   } else if (t->keptSenseLength > 0) {
      n = t->keptSenseLength;
      memcpy(data, t->keptSense, n);
      // Kept sense is given out once, even if the allocation length in byte 4 cuts it short.
      t->keptSenseLength = 0;
   } else {
      // Nothing is kept, so the answer is fixed-format sense with key 0, no error. The 10 in byte
      // 7 counts the bytes after it, up to 18.
      data[0] = 0x70;
      data[7] = 10;
   }
   Reply(r, data, n, c[4]);
}

void
ModeSense(ScsiTargetDev *t, ScsiRequest *r, const uint8_t *c, bool ten)
{
   uint8_t page = c[2] & 0x3F;
   // Only the changeable form differs; default and saved values are answered with the current
   // ones.
   bool changeable = (c[2] >> 6) == 1;
   if (page != PAGE_GEOMETRY && page != PAGE_CACHING && page != PAGE_ALL) {
      ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD, 0);
      return;
   }
   // The longest reply is an 8-byte header with both pages, 8 + 24 + 20 = 52 bytes, so a new page
   // has to fit in what remains.
   uint8_t data[128] = {};
   uint32_t header = ten ? 8 : 4;
   uint32_t at = header;
   uint32_t cylinders = 0, sectors = 0, heads = 0;
   uint64_t blocks = 0;
   t->ops->geometry(t, &cylinders, &sectors, &heads, &blocks);
   if (page == PAGE_GEOMETRY || page == PAGE_ALL) {
      data[at] = PAGE_GEOMETRY;
      // The page length leaves out the two bytes before the content: 0x16 is 22 of 24 bytes here,
      // and 0x12 is 18 of 20 for the caching page.
      data[at + 1] = 0x16;
      // For the changeable form the content stays zero, which says that no field can be changed.
      if (!changeable) {
         data[at + 2] = (uint8_t)(cylinders >> 16);
         data[at + 3] = (uint8_t)(cylinders >> 8);
         data[at + 4] = (uint8_t)cylinders;
         data[at + 5] = (uint8_t)heads;
         PutBe16(data + at + 20, 7200);
      }
      at += 24;
   }
   if (page == PAGE_CACHING || page == PAGE_ALL) {
      data[at] = PAGE_CACHING;
      data[at + 1] = 0x12;
      if (!changeable) {
         data[at + 2] = 0x04;   // write cache enabled
      }
      at += 20;
   }
   // The length leaves out its own field. With both pages the 10-byte form stores 52 - 2 = 50 and
   // the 6-byte form 48 - 1 = 47.
   if (ten) {
      PutBe16(data, at - 2);
   } else {
      data[0] = (uint8_t)(at - 1);
   }
   uint32_t allocation = ten ? ((uint32_t)c[7] << 8 | c[8]) : c[4];
   Reply(r, data, at, allocation);
}

/* ---- transfers ---- */

void StepIO(ScsiTargetDev *t, ScsiIO *io);

// Does no work on the request itself: it passes the disk's result to the bus layer, and
// DiskIOStepDone then finds the outcome in io->code.
void
DiskIODone(int code, void *data)
{
   ScsiBusIO_Complete(static_cast<ScsiIO *>(data), code);
}

// Ends the request of a failed transfer. The key and code count only when host is SCSI_HOST_OK.
// The transfer is gone afterwards, so callers return at once.
void
FailIO(ScsiIO *io, uint32_t host, uint8_t key, uint8_t asc)
{
   // Fetched first, because the transfer that holds the pointer is freed on the next line.
   ScsiRequest *r = io->request;
   ScsiBusIO_Free(io);
   if (host != SCSI_HOST_OK) {
      ScsiBusReq_End(r, host, SCSI_STATUS_GOOD);
   } else {
      ScsiBusReq_Check(r, key, asc, 0);
   }
}

/* Reads a CD/DVD image's blocks into the bounce buffer; false on a short read. */
bool
ReadImage(DiskDevice *d, ScsiIO *io)
{
   // The buffer's size is the length of the read, so StepIO sizes it before calling.
   size_t want = io->buffer.size();
   off_t at = (off_t)(io->lba * SCSI_CDROM_BLOCK);
   ssize_t n = pread(d->cdrom.fd, io->buffer.data(), want, at);
   return n == (ssize_t)want;
}

/* Starts the next step of a transfer (the request is running, its lock held). */
void
StepIO(ScsiTargetDev *t, ScsiIO *io)
{
   DiskDevice *d = Of(t)->disk;
   uint32_t bs = ScsiDisk_BlockSize(t);
   // A long transfer is cut into steps of at most SCSI_DISK_STEP bytes in whole blocks, which
   // bounds the bounce buffer.
   io->blocksNow = std::min<uint64_t>(io->blocksLeft, SCSI_DISK_STEP / bs);
   io->buffer.resize((size_t)(io->blocksNow * bs));   // every byte is written before it is read
   // The data for this step alone is fetched, from where the last one stopped. If that fails,
   // earlier steps are already on the disk.
   if (io->isWrite &&
       !ScsiDataList_Copy(io->list, io->dataOffset, io->buffer.data(), io->buffer.size(), false)) {
      FailIO(io, SCSI_HOST_INVALID_PARAMETER, 0, 0);
      return;
   }
   // An image is read right here, but it completes through the same call as a disk's transfer, so
   // DiskIOStepDone handles both.
   if (d->isCdrom) {
      ScsiBusIO_Complete(io, ReadImage(d, io) ? DISK_IO_DONE : DISK_IO_READ_FAILED);
      return;
   }
   /* One entry fits the descriptor's own inline room; Disk_QueueIO keeps a copy. */
   AioMgrRequest desc;
   AioMgr_InitSingleRequest(&desc, io->isWrite, io->lba, io->blocksNow, bs, io->buffer.data());
   // Copied out before queueing, since the transfer may already be finished and freed when the
   // error is logged.
   bool isWrite = io->isWrite;
   DiskLibError err = Disk_QueueIO(d, &desc, nullptr, DiskIODone, io);   // io may be gone now
   // The disk's callback follows only a pending result, so any other one is completed here as a
   // failed read or write.
   if (err != DISKLIBERR_PENDING) {
      Log_Message("SCSI: %s: the %s could not be queued (0x%x).\n", d->name,
                  isWrite ? "write" : "read", (unsigned)err);
      ScsiBusIO_Complete(io, isWrite ? DISK_IO_WRITE_FAILED : DISK_IO_READ_FAILED);
   }
}

// Finishes one step and starts the next, taking turns with StepIO until no blocks are left. A
// transfer of two and a half steps comes through here three times.
void
DiskIOStepDone(ScsiTargetDev *t, ScsiIO *io)
{
   if (io->code != DISK_IO_DONE) {
      const DiskDevice *d = Of(t)->disk;
      // The disk error is reported to the SCSI adapter only for a drive that is not on an IDE
      // adapter.
      if (d->adapterKind != DISK_ADAPTER_IDE) {
         ScsiAdapter_ReportDiskError(d->controller, d->unit);
      }
      FailIO(io, SCSI_HOST_OK, SCSI_SENSE_MEDIUM_ERROR,
             io->isWrite ? SCSI_ASC_WRITE_ERROR : SCSI_ASC_READ_ERROR);
      return;
   }
   // Read data goes to the guest only after the step succeeded, at the offset that is moved
   // forward just below.
   if (!io->isWrite &&
       !ScsiDataList_Copy(io->list, io->dataOffset, io->buffer.data(), io->buffer.size(), true)) {
      FailIO(io, SCSI_HOST_INVALID_PARAMETER, 0, 0);
      return;
   }
   io->dataOffset += io->buffer.size();
   io->lba += io->blocksNow;
   io->blocksLeft -= io->blocksNow;
   if (io->blocksLeft > 0) {
      StepIO(t, io);
      return;
   }
   // The request and the list's total are taken before the free, because both are reached through
   // the transfer.
   ScsiRequest *r = io->request;
   uint64_t total = ScsiDataList_Total(io->list);
   // What the data list held beyond the transfer: a 4096-byte list for a 512-byte read leaves
   // 3584.
   r->residual = total - io->dataOffset;
   ScsiBusIO_Free(io);
   ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
}

void
ReadWrite(ScsiTargetDev *t, ScsiRequest *r, const uint8_t *c, bool isWrite, bool verify)
{
   uint64_t lba, blocks;
   switch (c[0]) {
   case OP_READ6:
   case OP_WRITE6:
      // The 6-byte form has a 21-bit address, five bits of it in byte 1. The bytes 08 01 00 00 00
      // read 256 blocks from block 65536.
      lba = ((uint32_t)(c[1] & 0x1F) << 16) | (uint32_t)c[2] << 8 | c[3];
      // A length of 0 means 256 blocks in this form only; in the longer ones it means none.
      blocks = c[4] == 0 ? 256 : c[4];
      break;
   case OP_READ16:
   case OP_WRITE16:
      lba = Be64(c + 2);
      blocks = Be32(c + 10);
      break;
   // READ(10), WRITE(10) and VERIFY(10) share this layout.
   default:
      lba = Be32(c + 2);
      blocks = (uint32_t)c[7] << 8 | c[8];
      break;
   }
   // The order decides which error is reported: a write to an empty CD/DVD drive says there is no
   // medium, not that writing is unsupported.
   if (!HasMedium(t)) {
      ScsiBusReq_Check(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
      return;
   }
   if (isWrite && IsCd(t)) {
      ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
      return;
   }
   uint64_t capacity = ScsiDisk_Blocks(t);
   // Compares by subtraction because the sum of a 64-bit address and a length could wrap. A length
   // of zero right at the end is accepted.
   if (lba > capacity || blocks > capacity - lba) {
      ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE, 0);
      return;
   }
   uint32_t bs = ScsiDisk_BlockSize(t);
   r->expectedLength = verify ? 0 : blocks * bs;
   // VERIFY ends here once its range has been checked; no block is read and no data moves.
   if (verify || blocks == 0) {
      r->residual = 0;
      ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
      return;
   }
   // From here on each failure frees the transfer before it ends the request.
   ScsiIO *io = ScsiBusIO_New(r);
   if (!ScsiBusReq_GetData(r, io->list)) {
      ScsiBusIO_Free(io);
      ScsiBusReq_End(r, SCSI_HOST_INVALID_PARAMETER, SCSI_STATUS_GOOD);
      return;
   }
   // A data list too short for the command is refused before the first step, so a write never
   // stops halfway for lack of data. A longer list is fine and leaves a residual.
   if (ScsiDataList_Total(io->list) < r->expectedLength) {
      ScsiBusIO_Free(io);
      ScsiBusReq_End(r, SCSI_HOST_DATA_OVERRUN, SCSI_STATUS_GOOD);
      return;
   }
   io->isWrite = isWrite;
   io->lba = lba;
   io->blocksLeft = blocks;
   StepIO(t, io);
}

/*
 * A command of a CD/DVD drive that a host drive backs: the host backing's
 * media tracking answers it or forwards it to the host drive, the data
 * through a bounce buffer of the request's data list.
 */
void
HostCommand(CdromBacking *pass, ScsiRequest *r)
{
   // SCSI_DIR_TARGET leaves the direction to the device, so it is looked up by opcode.
   uint8_t dir = r->direction != SCSI_DIR_TARGET ? r->direction : ScsiCd_Direction(r->cdb[0]);
   int direction = dir == SCSI_DIR_OUT ? SCSIPASS_DIR_OUT
                   : dir == SCSI_DIR_IN ? SCSIPASS_DIR_IN
                                        : SCSIPASS_DIR_NONE;
   ScsiDataList list;
   uint64_t room = 0;
   bool haveList = direction != SCSIPASS_DIR_NONE && ScsiBusReq_GetData(r, &list);
   if (direction != SCSIPASS_DIR_NONE && !haveList) {
      ScsiBusReq_End(r, SCSI_HOST_INVALID_PARAMETER, SCSI_STATUS_GOOD);
      return;
   }
   if (haveList) {
      // Caps the bounce buffer at 64 MiB. A larger list is not refused; the command gets that much
      // room.
      room = std::min<uint64_t>(ScsiDataList_Total(&list), 64u << 20);
   }
   std::vector<uint8_t> buffer((size_t)room);   // sent or filled before it is read
   if (direction == SCSIPASS_DIR_OUT && !ScsiDataList_Copy(&list, 0, buffer.data(), room, false)) {
      ScsiDataList_Free(&list);
      ScsiBusReq_End(r, SCSI_HOST_INVALID_PARAMETER, SCSI_STATUS_GOOD);
      return;
   }
   uint8_t sense[SCSIPASS_SENSE_SIZE];
   uint32_t length = (uint32_t)room;
   int code = CdromPass_RunGuest(pass, r->cdb, r->cdbLength, sense, buffer.data(), &length,
                                 direction);
   // The host's count is limited to the buffer, which keeps the copy within it and the residual
   // from wrapping.
   length = std::min<uint32_t>(length, (uint32_t)room);
   // Read data is copied before the result is examined, so a command that ends with sense still
   // delivers what arrived.
   bool copied = direction != SCSIPASS_DIR_IN ||
                 ScsiDataList_Copy(&list, 0, buffer.data(), length, true);
   if (haveList) {
      ScsiDataList_Free(&list);
   }
   r->expectedLength = room;
   r->residual = room - length;
   // A failed copy outranks the drive's own result, because the guest did not get its data.
   if (!copied) {
      ScsiBusReq_End(r, SCSI_HOST_INVALID_PARAMETER, SCSI_STATUS_GOOD);
   } else if (code == SCSIPASS_CHECK) {
      // Key, code and qualifier are picked from their fixed-format positions 2, 12 and 13; the
      // remaining sense bytes are not passed on.
      ScsiBusReq_Check(r, sense[2] & 0xF, sense[12], sense[13]);
   } else if (code != SCSIPASS_GOOD) {
      Log_Message("SCSI: the host drive failed the command %#04x (%d).\n", r->cdb[0], code);
      ScsiBusReq_Check(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
   } else {
      ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
   }
}

void
DiskStart(ScsiTargetDev *t, ScsiRequest *r)
{
   // Commands for a host-backed drive branch off before the LUN check and the decoding below.
   if (CdromBacking *pass = IsCd(t) ? CdromPass_GuestBacking(&Of(t)->disk->cdrom) : nullptr) {
      r->senseLength = 0;
      HostCommand(pass, r);
      return;
   }
   // The CDB is copied into a zeroed buffer of full size, so the handlers can read any position of
   // a short one.
   uint8_t c[SCSI_MAX_CDB] = {};
   memcpy(c, r->cdb, std::min<uint32_t>(r->cdbLength, SCSI_MAX_CDB));
   r->expectedLength = 0;
   r->senseLength = 0;
   // INQUIRY and REQUEST SENSE are let through because they have their own answers for a LUN that
   // isn't there.
   if (r->lun != 0 && c[0] != OP_INQUIRY && c[0] != OP_REQUEST_SENSE) {
      ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LUN_NOT_SUPPORTED, 0);
      return;
   }
   uint8_t data[32] = {};
   switch (c[0]) {
   case OP_INQUIRY:
      Inquiry(t, r, c);
      return;
   case OP_REQUEST_SENSE:
      RequestSense(t, r, c);
      return;
   case OP_TEST_UNIT_READY:
      if (!HasMedium(t)) {
         ScsiBusReq_Check(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
         return;
      }
      ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
      return;
   case OP_READ_CAPACITY10: {
      if (!HasMedium(t)) {
         ScsiBusReq_Check(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
         return;
      }
      uint64_t last = ScsiDisk_Blocks(t) == 0 ? 0 : ScsiDisk_Blocks(t) - 1;
      // An address that does not fit in 32 bits becomes 0xFFFFFFFF, which tells the guest to ask
      // with the 16-byte form.
      PutBe32(data, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)last);
      PutBe32(data + 4, ScsiDisk_BlockSize(t));
      Reply(r, data, 8, 8);
      return;
   }
   case OP_SERVICE_IN16: {
      // Another service action leaves the switch and is refused as an invalid opcode.
      if ((c[1] & 0x1F) != SA_READ_CAPACITY16) {
         break;
      }
      if (!HasMedium(t)) {
         ScsiBusReq_Check(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
         return;
      }
      uint64_t blocks = ScsiDisk_Blocks(t);
      PutBe64(data, blocks == 0 ? 0 : blocks - 1);
      PutBe32(data + 8, ScsiDisk_BlockSize(t));
      Reply(r, data, 32, Be32(c + 10));
      return;
   }
   case OP_READ6:
   case OP_READ10:
   case OP_READ16:
      ReadWrite(t, r, c, false, false);
      return;
   case OP_WRITE6:
   case OP_WRITE10:
   case OP_WRITE16:
      ReadWrite(t, r, c, true, false);
      return;
   case OP_VERIFY10:
      ReadWrite(t, r, c, false, true);
      return;
   case OP_MODE_SENSE6:
      ModeSense(t, r, c, false);
      return;
   case OP_MODE_SENSE10:
      ModeSense(t, r, c, true);
      return;
   case OP_START_STOP:
   case OP_PREVENT_ALLOW:
   case OP_SYNC_CACHE10:
   case OP_SYNC_CACHE16:
      ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_GOOD);
      return;
   case OP_REPORT_LUNS:
      // The list length counts entries only; with the 8-byte header the reply is 16 bytes. The
      // entry itself stays zero, which is LUN 0.
      data[3] = 8;   // one LUN, 0
      Reply(r, data, 16, Be32(c + 6));
      return;
   default:
      break;
   }
   ScsiBusReq_Check(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
}

void
DiskGeometry(ScsiTargetDev *t, uint32_t *cylinders, uint32_t *sectors, uint32_t *heads,
             uint64_t *blocks)
{
   // The block count comes from the medium, so it need not equal the product of the three geometry
   // values.
   DiskDevice *d = Of(t)->disk;
   *cylinders = d->cylinders;
   *sectors = d->sectors;
   *heads = d->heads;
   *blocks = ScsiDisk_Blocks(t);
}

void
DiskReset(ScsiTargetDev *t)
{
   // Sense kept from before a reset is not reported after it.
   t->keptSenseLength = 0;
}

void
DiskDestroy(ScsiTargetDev *t)
{
   delete Of(t);
}

// Filled by position, so the order has to match the members of ScsiTargetDevOps.
const ScsiTargetDevOps kDiskOps = {DiskDirection, DiskStart, DiskIOStepDone, DiskGeometry,
                                   DiskReset, DiskDestroy};

// Makes two objects for one disk: the device the bus runs commands on, and the entry for the
// adapter's table that is returned. CtlDetach takes both away again.
ScsiTarget *
CtlAttach(void *busContext, int target, const char *)
{
   ScsiHostCtl *ctl = static_cast<ScsiHostCtl *>(busContext);
   DiskDevice *d = DiskScsi_DefineTarget(ctl->table.index, target);
   if (d == nullptr) {
      return nullptr;
   }
   ScsiTargetDev *t = ScsiDisk_Create(d);
   if (!ScsiBus_AttachTarget(ctl->bus, (uint32_t)target, t)) {
      // The bus did not take the device, so it is still ours to destroy.
      t->ops->destroy(t);
      return nullptr;
   }
   return DiskScsi_NewTarget(d);
}

// Marks the target as present in the mask the controller supplied: target 3 sets bit 0x8.
void
CtlEnter(void *busContext, int target, ScsiTarget *)
{
   ScsiHostCtl *ctl = static_cast<ScsiHostCtl *>(busContext);
   *ctl->targetMask |= 1u << target;
}

void
CtlDetach(ScsiAdapter *adapter, int target)
{
   ScsiHostCtl *ctl = static_cast<ScsiHostCtl *>(adapter->busContext);
   (void)ScsiBus_DetachTarget(ctl->bus, (uint32_t)target);
   delete adapter->targets[target];
   // Cleared so that ScsiHostCtl_Destroy does not delete the entry a second time.
   adapter->targets[target] = nullptr;
}

const ScsiBusOps kCtlBus = {CtlAttach, CtlEnter, CtlDetach};

}  // namespace

uint8_t
ScsiDisk_OpcodeDirection(uint8_t opcode)
{
   switch (opcode) {
   case OP_REQUEST_SENSE:
   case OP_READ6:
   case OP_INQUIRY:
   case OP_MODE_SENSE6:
   case OP_READ_CAPACITY10:
   case OP_READ10:
   case OP_MODE_SENSE10:
   case OP_READ16:
   case OP_SERVICE_IN16:
   case OP_REPORT_LUNS:
      return SCSI_DIR_IN;
   case OP_WRITE6:
   case OP_WRITE10:
   case OP_WRITE16:
      return SCSI_DIR_OUT;
   // VERIFY(10) falls here as well, in line with ReadWrite, which moves no data for it.
   default:
      return SCSI_DIR_NONE;
   }
}

// Returns the embedded target, or null for a null disk. It is released through ops->destroy, never
// by deleting the returned pointer.
ScsiTargetDev *
ScsiDisk_Create(DiskDevice *disk)
{
   if (disk == nullptr) {
      return nullptr;
   }
   ScsiDisk *sd = new ScsiDisk();
   sd->target.ops = &kDiskOps;
   sd->target.desc = &disk->desc;
   sd->disk = disk;
   return &sd->target;
}

uint32_t
ScsiDisk_BlockSize(ScsiTargetDev *t)
{
   return IsCd(t) ? SCSI_CDROM_BLOCK : SCSI_DISK_BLOCK;
}

// The size of the medium in blocks, 0 for an empty CD/DVD drive. ReadWrite checks its ranges
// against it, so it is worked out anew for each command.
uint64_t
ScsiDisk_Blocks(ScsiTargetDev *t)
{
   DiskDevice *d = Of(t)->disk;
   if (d->isCdrom) {
      struct stat st;
      if (!d->cdrom.fileOpen || fstat(d->cdrom.fd, &st) != 0) {
         return 0;
      }
      return (uint64_t)st.st_size / SCSI_CDROM_BLOCK;
   }
   // An open disk is asked for its real capacity. The geometry product below serves when the disk
   // is not open or the query fails.
   if (d->handle != nullptr) {
      DiskLibInfo *info = nullptr;
      if (Disk_LibOps()->getInfo(d->handle, &info) == DISKLIBERR_SUCCESS && info != nullptr) {
         uint64_t capacity = info->capacity;
         Disk_LibOps()->freeInfo(info);
         return capacity;
      }
   }
   // The first factor is widened so that the product is computed in 64 bits.
   return (uint64_t)d->cylinders * d->heads * d->sectors;
}

// Replaces the top four bits of the disk's id with 5, the NAA type of a registered address: a high
// half of 0x12345678 becomes 0x52345678. On false the output is left unwritten.
bool
ScsiTarget_GetSasAddress(int adapterIndex, int targetId, uint64_t *out)
{
   uint32_t high = 0, low = 0;
   if (!Disk_GetScsiId(adapterIndex, targetId, &high, &low)) {
      return false;
   }
   *out = ((uint64_t)high << 32 | low) & 0x0FFFFFFFFFFFFFFFull;
   *out |= 0x5000000000000000ull;
   return true;
}

// The table keeps a pointer back to ctl, through which the bus hooks find it, so ctl must not be
// moved or copied afterwards. The mask stays the caller's.
void
ScsiHostCtl_Init(ScsiHostCtl *ctl, int index, ScsiBus *bus, uint32_t *targetMask)
{
   ctl->table = ScsiAdapter{};
   ctl->table.index = index;
   ctl->table.eventQueue = 0xFFFF;
   ctl->table.bus = &kCtlBus;
   ctl->table.busContext = ctl;
   ctl->bus = bus;
   ctl->targetMask = targetMask;
}

// Numbers the configured adapters of one kind without gaps and gives the rest -1. If only adapters
// 0 and 2 match, slotOf becomes 0, -1, 1, -1 and the result is 2.
int
ScsiHostCtl_AssignSlots(int kind, int slotOf[4])
{
   int count = 0;
   for (int i = 0; i < 4; i++) {
      slotOf[i] = -1;
      if (Config_GetBool(false, DISK_SCSI_PRESENT_FMT, i) && ScsiCtl_GetKind(i) == kind) {
         slotOf[i] = count++;
      }
   }
   return count;
}

// Only the attach itself runs under the lock. The handle is the target's desc, and it is written
// only on success.
bool
ScsiHostCtl_Attach(ScsiHostCtl *ctl, UserRecMutex *lock, int target, void **handle)
{
   UserRecMutex_Lock(lock);
   ScsiTarget *t = ScsiCtl_AttachTarget(&ctl->table, target);
   UserRecMutex_Unlock(lock);
   if (t == nullptr) {
      return false;
   }
   *handle = t->desc;
   return true;
}

void
ScsiHostCtl_AttachConfigured(ScsiHostCtl *ctl, UserRecMutex *lock)
{
   // A target that can't be attached is passed over, and the loop goes on with the next one.
   for (int t = 0; t < SCSI_TARGETS; t++) {
      if (Config_GetBool(false, SCSI_TARGET_PRESENT_FMT, ctl->table.index, t)) {
         void *handle = nullptr;
         (void)ScsiHostCtl_Attach(ctl, lock, t, &handle);
      }
   }
}

void
ScsiHostCtl_Destroy(ScsiHostCtl *ctl)
{
   // Unregistered first, so the table is out of use before its entries go. The bus follows last;
   // ctl itself belongs to the caller.
   ScsiCtl_Unregister(&ctl->table);
   for (ScsiTarget *&t : ctl->table.targets) {
      delete t;
      t = nullptr;
   }
   ScsiBus_Destroy(ctl->bus);
   ctl->bus = nullptr;
}

// Clears the configuration space and fills in the identity registers. The highest byte written is
// 0x3D, so size has to be at least 0x3E.
void
ScsiHostPci_InitHeader(uint8_t *config, uint32_t size, int32_t vendorDefault,
                       const char *vendorSetting, int32_t deviceDefault, const char *deviceSetting,
                       uint32_t pciClass)
{
   memset(config, 0, size);
   uint32_t vendor = (uint32_t)Config_GetLong(vendorDefault, "%s", vendorSetting);
   uint32_t device = (uint32_t)Config_GetLong(deviceDefault, "%s", deviceSetting);
   // The vendor takes the low half: vendor 0x1234 and device 0x5678 give 0x56781234. The same
   // value serves as the subsystem id below.
   uint32_t ids = (vendor & 0xFFFF) | (device & 0xFFFF) << 16;
   ByteOrder_PutLE32(config, ids);
   // The class code fills the upper three bytes and the low byte is the revision, 1.
   ByteOrder_PutLE32(config + 0x08, pciClass << 8 | 0x01);
   // Bit 0 marks the first base address register as I/O space; no address is assigned yet.
   ByteOrder_PutLE32(config + 0x10, 0x1);
   ByteOrder_PutLE32(config + 0x2C, ids);
   // Interrupt pin 1 is INTA.
   config[0x3D] = 1;
}

// One guest access to a register: a read returns false, a write true, even when no bit changed.
// The caller learns from true that a side effect may be due.
bool
ScsiHostPci_Access(uint8_t *config, const ScsiHostPciReg *regs, uint32_t count, uint32_t reg,
                   uint32_t flags, uint32_t *value)
{
   // Covers just the bytes of this access; on a read they stay at their place in the register
   // instead of being shifted down.
   uint32_t mask = PciConfig_ByteMask(flags);
   uint32_t old = ByteOrder_GetLE32(config + reg);
   if ((flags & PCI_FLAG_WRITE) == 0) {
      *value = old & mask;
      return false;
   }
   const ScsiHostPciReg *r = nullptr;
   for (uint32_t i = 0; i < count; i++) {
      if (regs[i].reg == reg) {
         r = &regs[i];
      }
   }
   // A register that the table does not list takes no writes.
   uint32_t writable = r != nullptr ? r->writable : 0;
   // Changes only bits that are both accessed and writable. With old 0x02900007, writable 0x147,
   // mask 0xFFFF and value 0x0104, the result is 0x02900104.
   uint32_t v = (old & ~(mask & writable)) | (*value & mask & writable);
   // This lets a guest find the size of the region: with writable 0xFFFFFF00 and low bits 1,
   // writing all ones reads back 0xFFFFFF01, which means 256 bytes.
   if (r != nullptr && r->bar) {
      v = (v & writable) | r->barLowBits;
   }
   ByteOrder_PutLE32(config + reg, v);
   return true;
}
