/*
 * scsiDeviceDisk.cpp --
 *
 *    The SCSI device layer's disk and CD/DVD targets over a running
 *    machine's disk device: the block commands a disk needs (READ and
 *    WRITE (10) and (16) through the disk's request path, READ CAPACITY)
 *    and the CD/DVD commands an image drive needs (READ (10) and (12), READ
 *    CD and READ CD MSF of user data, READ CAPACITY, READ TOC of one data
 *    track, START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL) with their
 *    direction and transfer-length tables; every other opcode goes to the
 *    common handler.
 *
 *    A disk transfer moves through a bounce buffer. Its completion takes
 *    the adapter's lock and compares the request's serial: a request ended
 *    meanwhile (a reset) is not touched.
 */

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"
#include "log/log.h"
#include "qor/devices/storage/ideInt.h"
#include "qor/devices/storage/scsiDeviceInt.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskSlots.h"
#include "qor/scsiPass.h"
#include "sync/userlock.h"

namespace {

// Bounds the bounce buffer a request can make the process allocate: 64 MiB, or 131072 disk blocks
// of 512 bytes.
enum : uint64_t { MAX_TRANSFER = 64u << 20 };

/* Disk transfers whose completion has not run yet (any target). */
std::atomic<uint32_t> gInFlight{0};

// The base has to stay first, because Of casts the target pointer straight to this type.
// Scsi_CreateTarget allocates it from the size passed in ScsiDevDisk_Create.
struct DevDisk {
   ScsiDevTarget base;
   DiskDevice *disk;
   // The adapter's lock, taken by DiskDone; with null the completion runs without locking.
   UserRecMutex *lock;
};

// One transfer on its way to the disk. DiskReadWrite makes it, and once it is handed to the disk
// DiskDone deletes it.
struct DiskIo {
   ScsiRequest *request;
   // The request's serial when the transfer began; a different value at completion means the
   // request has ended since.
   uint64_t serial;
   UserRecMutex *lock;
   ScsiDevQueueFn queue;
   bool write;
   uint64_t bytes;
   std::unique_ptr<uint8_t[]> buffer;   // every byte is written before it is read
};

DevDisk *
Of(ScsiDevTarget *t)
{
   return reinterpret_cast<DevDisk *>(t);
}

uint32_t Be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t Be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | Be24(p + 1); }
uint64_t Be64(const uint8_t *p) { return (uint64_t)Be32(p) << 32 | Be32(p + 4); }

void
PutBe32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

void
Reply(ScsiRequest *r, const uint8_t *bytes, uint64_t n)
{
   ScsiDevReply(r, bytes, n);
}

// Lets Scsi_CommonCommand finish a request through the queue function, which travels as the
// callback's data pointer.
int
QueueThunk(ScsiRequest *r, void *queue)
{
   ((ScsiDevQueueFn)queue)(r);
   return 0;
}

// Counts in the device's own block size. An image is measured anew on each call and a trailing
// part block is dropped: 5000 bytes are 2 blocks. Without an open image the count is 0.
uint64_t
Blocks(DevDisk *d)
{
   if (d->base.type == SCSI_TYPE_CDROM) {
      struct stat st;
      if (!d->disk->cdrom.fileOpen || fstat(d->disk->cdrom.fd, &st) != 0) {
         return 0;
      }
      return (uint64_t)st.st_size / 2048;
   }
   uint64_t sectors = 0;
   uint32_t size = 512;
   Disk_GetCapacity(d->disk, &sectors, &size);
   return sectors;
}

void
Capacity(DevDisk *d, ScsiRequest *r, bool sixteen)
{
   uint64_t blocks = Blocks(d);
   uint32_t bs = d->base.type == SCSI_TYPE_CDROM ? 2048 : 512;
   // The reply carries the address of the last block, not the count: 1000 blocks report 999. An
   // empty device reports 0.
   uint64_t last = blocks > 0 ? blocks - 1 : 0;
   uint8_t out[32] = {};
   if (sixteen) {
      PutBe32(out, (uint32_t)(last >> 32));
      PutBe32(out + 4, (uint32_t)last);
      PutBe32(out + 8, bs);
      // Reads up to byte 13, so the caller checks for a 16-byte CDB before asking for the long
      // form.
      uint32_t alloc = Be32(r->cdb + 10);
      Reply(r, out, alloc < 32 ? alloc : 32);
   } else {
      // A last address beyond 32 bits is reported as 0xFFFFFFFF, the sign to use READ CAPACITY(16)
      // instead.
      PutBe32(out, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)last);
      PutBe32(out + 4, bs);
      Reply(r, out, 8);
   }
}

// Runs as the disk's callback, or straight from DiskReadWrite when the transfer could not be
// queued. It frees the transfer in either case.
void
DiskDone(int code, void *data)
{
   auto *io = static_cast<DiskIo *>(data);
   if (io->lock != nullptr) {
      UserRecMutex_Lock(io->lock);
   }
   ScsiRequest *r = io->request;
   // The lock is held from this test until the request is queued, so the request can't be ended in
   // between. The serial is read through the request pointer, so the request's memory has to
   // outlive the transfer.
   if (r->dev.serial == io->serial) {
      if (code != DISK_IO_DONE) {
         Scsi_SetSense(r, SCSI_SENSE_MEDIUM_ERROR,
                       io->write ? SCSI_ASC_WRITE_ERROR : SCSI_ASC_READ_ERROR, 0);
      } else if (!io->write) {
         Reply(r, io->buffer.get(), io->bytes);
      } else {
         // The data of a write was fetched before it was queued, so only the count is left to
         // settle. It is clamped so that the unsigned value can't wrap.
         r->dev.remaining -= io->bytes < r->dev.remaining ? io->bytes : r->dev.remaining;
      }
      io->queue(r);
   } else {
      Log_Message("SCSI: a disk transfer ended after its request\n");
   }
   if (io->lock != nullptr) {
      UserRecMutex_Unlock(io->lock);
   }
   delete io;
   // Lowered last, after the unlock and the delete, so that a zero seen by ScsiDevDisk_WaitIdle
   // means no completion still uses a lock or a buffer.
   gInFlight--;
}

void
DiskReadWrite(DevDisk *d, ScsiRequest *r, ScsiDevQueueFn queue, bool write, uint64_t lba,
              uint64_t blocks)
{
   uint64_t capacity = Blocks(d);
   // Written without adding lba and blocks, whose sum could wrap for a 64-bit address. With 1000
   // blocks, 2 blocks at 998 pass and 3 do not.
   if (lba > capacity || blocks > capacity - lba) {
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE, 0);
      queue(r);
      return;
   }
   uint64_t bytes = blocks * 512;
   if (bytes > MAX_TRANSFER || bytes > r->dev.remaining) {
      // Points the sense at the transfer length field, which starts at byte 10 of a 16-byte CDB
      // and at byte 7 of a 10-byte one.
      Scsi_InvalidField(r, true, r->cdb[0] >= 0x80 ? 10 : 7);
      queue(r);
      return;
   }
   // A length of zero is a valid command that moves nothing. It comes after the range check, so a
   // bad address still fails.
   if (blocks == 0) {
      queue(r);
      return;
   }
   ScsiDev_Count(&d->base, write ? SCSI_DEV_COUNT_WRITE : SCSI_DEV_COUNT_READ);
   auto *io = new DiskIo{r, r->dev.serial, d->lock, queue, write, bytes,
                         std::unique_ptr<uint8_t[]>(new uint8_t[(size_t)bytes])};
   // The whole payload is fetched before the disk is involved, so a short copy writes nothing. The
   // transfer is not yet in flight, hence the plain delete instead of DiskDone.
   if (write && Scsi_CopyData(r, 0, io->buffer.get(), bytes, false) != bytes) {
      delete io;
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD, 0);
      queue(r);
      return;
   }
   // Raised before queueing because the callback may run, and lower the count, before Disk_QueueIO
   // returns.
   gInFlight++;
   AioMgrRequest *desc = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(desc, write, lba, blocks, 512, io->buffer.get());
   DiskLibError err = Disk_QueueIO(d->disk, desc, nullptr, DiskDone, io);   // io may be gone
   AioMgr_FreeRequest(desc);
   // A callback follows only a pending result. Otherwise DiskDone is called here with a failure
   // code, which frees the transfer and reports a medium error.
   if (err != DISKLIBERR_PENDING) {
      Log_Message("SCSI %s: the %s could not be queued (0x%x)\n", d->base.name,
                  write ? "write" : "read", (unsigned)err);
      DiskDone(write ? DISK_IO_WRITE_FAILED : DISK_IO_READ_FAILED, io);
   }
}

int
DiskExecute(ScsiDevTarget *t, ScsiRequest *r, ScsiDevQueueFn queue, void *)
{
   DevDisk *d = Of(t);
   const uint8_t *c = r->cdb;
   // An empty CDB is taken as 0xFF so that it matches no case here and goes to the common handler.
   switch (r->cdbLength > 0 ? c[0] : 0xFF) {
   case 0x28:
   case 0x2A:
      // A CDB too short for its opcode leaves the switch, and the common handler then refuses the
      // opcode as invalid.
      if (r->cdbLength < 10) {
         break;
      }
      DiskReadWrite(d, r, queue, c[0] == 0x2A, Be32(c + 2), Be16(c + 7));
      return 0;
   case 0x88:
   case 0x8A:
      if (r->cdbLength < 16) {
         break;
      }
      DiskReadWrite(d, r, queue, c[0] == 0x8A, Be64(c + 2), Be32(c + 10));
      return 0;
   case 0x25:
      Capacity(d, r, false);
      queue(r);
      return 0;
   case 0x9E:
      // Opcode 0x9E covers several services; the low five bits of byte 1 pick one, and 0x10 is
      // READ CAPACITY(16).
      if (r->cdbLength >= 16 && (c[1] & 0x1F) == 0x10) {
         Capacity(d, r, true);
         queue(r);
         return 0;
      }
      break;
   default:
      break;
   }
   return Scsi_CommonCommand(t, r, QueueThunk, (void *)queue);
}

/* ---- CD/DVD ---- */

bool
CdRead(DevDisk *d, ScsiRequest *r, uint64_t lba, uint64_t blocks)
{
   // Reads in the calling thread and sends data as it goes. On false the sense is already set; the
   // request is left for the caller to queue in both cases.
   uint64_t capacity = Blocks(d);
   if (lba > capacity || blocks > capacity - lba) {
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_LBA_OUT_OF_RANGE, 0);
      return false;
   }
   uint64_t bytes = blocks * 2048;
   // A read larger than the request's room is cut to whole blocks, where DiskReadWrite refuses it:
   // 5000 bytes of room give 4096.
   if (bytes > r->dev.remaining) {
      bytes = r->dev.remaining - r->dev.remaining % 2048;
   }
   ScsiDev_Count(&d->base, SCSI_DEV_COUNT_READ);
   std::vector<uint8_t> buf(65536);
   uint64_t done = 0;
   while (done < bytes) {
      size_t n = (size_t)(bytes - done < buf.size() ? bytes - done : buf.size());
      ssize_t got = pread(d->disk->cdrom.fd, buf.data(), n, (off_t)(lba * 2048 + done));
      // A short read counts as a failure too. Pieces sent before it stay in the request's data and
      // in its count.
      if (got != (ssize_t)n) {
         Scsi_SetSense(r, SCSI_SENSE_MEDIUM_ERROR, SCSI_ASC_READ_ERROR, 0);
         return false;
      }
      Reply(r, buf.data(), n);
      done += n;
   }
   return true;
}

void
ReadToc(DevDisk *d, ScsiRequest *r)
{
   const uint8_t *c = r->cdb;
   bool msf = (c[1] & 0x02) != 0;
   // Only format 0 is answered, and the starting track has to be 0, 1 or the lead-out number 0xAA.
   if ((c[2] & 0x0F) != 0 || (c[6] > 1 && c[6] != 0xAA)) {
      Scsi_InvalidField(r, true, (c[2] & 0x0F) != 0 ? 2 : 6);
      return;
   }
   uint8_t out[20] = {};
   // The length leaves out its own two bytes: a 4-byte header and two 8-byte descriptors make 20,
   // so 18.
   out[1] = 18;
   out[2] = 1;
   out[3] = 1;
   uint64_t blocks = Blocks(d);
   auto address = [&](uint8_t *p, uint64_t lba) {
      if (msf) {
         // Disc time runs 150 frames (two seconds) ahead of block addresses, at 75 frames a
         // second. Block 10000 is frame 10150, which is 2 minutes, 15 seconds, 25 frames.
         uint64_t f = lba + 150;
         p[1] = (uint8_t)(f / 4500);
         p[2] = (uint8_t)(f / 75 % 60);
         p[3] = (uint8_t)(f % 75);
      } else {
         PutBe32(p, (uint32_t)lba);
      }
   };
   out[5] = 0x14;
   out[6] = 1;
   address(out + 8, 0);
   out[13] = 0x14;
   out[14] = 0xAA;
   // The lead-out starts right behind the last block, so its address tells the size of the track.
   address(out + 16, blocks);
   uint32_t alloc = Be16(c + 7);
   Reply(r, out, alloc < 20 ? alloc : 20);
}

/*
 * A command of a drive that a host drive backs: the host backing's media
 * tracking answers it or forwards it to the host drive; the data moves
 * through a bounce buffer of the request's transfer length.
 */
void
HostCommand(DevDisk *d, CdromBacking *pass, ScsiRequest *r)
{
   int direction = r->direction == SCSI_DIR_IN    ? SCSIPASS_DIR_IN
                   : r->direction == SCSI_DIR_OUT ? SCSIPASS_DIR_OUT
                                                  : SCSIPASS_DIR_NONE;
   uint64_t room = direction == SCSIPASS_DIR_NONE ? 0 : r->dev.remaining;
   if (room > MAX_TRANSFER) {
      Scsi_InvalidField(r, true, 0);
      return;
   }
   std::vector<uint8_t> buffer((size_t)room);   // sent or filled before it is read
   if (direction == SCSIPASS_DIR_OUT &&
       Scsi_CopyData(r, 0, buffer.data(), room, false) != room) {
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD, 0);
      return;
   }
   ScsiDev_Count(&d->base, SCSI_DEV_COUNT_OTHER);
   uint8_t sense[SCSIPASS_SENSE_SIZE];
   // Goes in as the buffer's size and comes back as the bytes moved. It is clamped afterwards so
   // that Reply can't read past the buffer.
   uint32_t length = (uint32_t)room;
   int code = CdromPass_RunGuest(pass, r->cdb, r->cdbLength, sense, buffer.data(), &length,
                                 direction);
   if (length > room) {
      length = (uint32_t)room;
   }
   // Data is passed on before the result is judged, so a command that ends in a check condition
   // still delivers what it read.
   if (direction == SCSIPASS_DIR_IN) {
      Reply(r, buffer.data(), length);
   } else if (direction == SCSIPASS_DIR_OUT) {
      r->dev.remaining -= length;
   }
   if (code == SCSIPASS_CHECK) {
      Scsi_SetRequestSense(r, sense, SCSIPASS_SENSE_SIZE);
      // Counted here because Scsi_SetRequestSense does not do it; the failure branch below uses
      // Scsi_SetSense, which does.
      ScsiDev_Count(&d->base, SCSI_DEV_COUNT_SENSE);
   } else if (code != SCSIPASS_GOOD) {
      Log_Message("SCSI %s: the host drive failed the command %s (%d)\n", d->base.name,
                  Scsi_OpcodeName(r->cdb[0]), code);
      Scsi_SetSense(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
   }
}

int
CdExecute(ScsiDevTarget *t, ScsiRequest *r, ScsiDevQueueFn queue, void *)
{
   DevDisk *d = Of(t);
   const uint8_t *c = r->cdb;
   // A host-backed drive gets the whole command set, INQUIRY included, before anything is decoded
   // here.
   if (CdromBacking *pass = CdromPass_GuestBacking(&d->disk->cdrom)) {
      HostCommand(d, pass, r);
      queue(r);
      return 0;
   }
   uint8_t op = r->cdbLength > 0 ? c[0] : 0xFF;
   bool media = op == 0x28 || op == 0xA8 || op == 0xBE || op == 0xB9 || op == 0x25 || op == 0x43;
   // The length is tested before the cases below read up to byte 9 directly, and before the
   // medium, so a malformed command is reported as such even with an empty drive.
   if (media && r->cdbLength < 10) {
      Scsi_SetSense(r, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_OPCODE, 0);
   } else if (media && !d->disk->cdrom.fileOpen) {
      Scsi_SetSense(r, SCSI_SENSE_NOT_READY, SCSI_ASC_NO_MEDIUM, 0);
   } else {
      switch (op) {
      case 0x28:
         CdRead(d, r, Be32(c + 2), Be16(c + 7));
         break;
      case 0xA8:
         CdRead(d, r, Be32(c + 2), r->cdbLength >= 12 ? Be32(c + 6) : 0);
         break;
      case 0xBE:
         if ((c[9] & 0xF8) == 0 && (r->cdbLength < 11 || c[10] == 0)) {
            break;   // no selection: nothing to transfer
         }
         CdRead(d, r, Be32(c + 2), Be24(c + 6));
         break;
      case 0xB9: {
         if ((c[9] & 0xF8) == 0 && (r->cdbLength < 11 || c[10] == 0)) {
            break;
         }
         // Turns minutes, seconds and frames into a frame number: 00:02:16 is 166, and less the
         // 150-frame offset that is block 16. The end is exclusive, so equal times read nothing.
         uint64_t start = ((uint64_t)c[3] * 60 + c[4]) * 75 + c[5];
         uint64_t end = ((uint64_t)c[6] * 60 + c[7]) * 75 + c[8];
         if (start < 150 || end < start) {
            Scsi_InvalidField(r, true, start < 150 ? 3 : 6);
            break;
         }
         CdRead(d, r, start - 150, end - start);
         break;
      }
      case 0x25:
         Capacity(d, r, false);
         break;
      case 0x43:
         ReadToc(d, r);
         break;
      case 0x1B:
      case 0x1E:
         break;
      default:
         // Returns here because the thunk already queues the request; going on to the call below
         // would queue it twice.
         return Scsi_CommonCommand(t, r, QueueThunk, (void *)queue);
      }
   }
   queue(r);
   return 0;
}

uint8_t
CdDirection(ScsiDevTarget *, uint8_t op)
{
   return ScsiCd_Direction(op);
}

int64_t
CdExpected(ScsiDevTarget *, const uint8_t *cdb, uint32_t bs)
{
   return ScsiCd_ExpectedLength(cdb, bs);
}

}  // namespace

uint8_t
ScsiCd_Direction(uint8_t op)
{
   switch (op) {
   case 0x00: case 0x1B: case 0x1E: case 0x16: case 0x17: case 0x40:
   case 0x45: case 0x47: case 0x4B:
      return SCSI_DIR_NONE;
   case 0x03: case 0x12: case 0x1A: case 0x5A: case 0x25: case 0x28: case 0xA8:
   case 0xBE: case 0xB9: case 0x43:
   case 0x42: case 0x46: case 0x4A: case 0x51: case 0x52:
      return SCSI_DIR_IN;
   case 0x15: case 0x55: case 0x1D:
      return SCSI_DIR_OUT;
   default:
      return 0;
   }
}

// Works out the bytes a command moves from its CDB alone, or -1 when that can't be told. It reads
// as far as byte 10 without knowing the length, so the caller passes a buffer that long.
int64_t
ScsiCd_ExpectedLength(const uint8_t *c, uint32_t bs)
{
   switch (c[0]) {
   case 0x00: case 0x1B: case 0x1E: case 0x16: case 0x17: case 0x40:
   case 0x45: case 0x47: case 0x4B:
      return 0;
   case 0x03: case 0x12: case 0x1A: case 0x15:
      return c[4];
   case 0x5A: case 0x55: case 0x43:
   case 0x42: case 0x46: case 0x4A: case 0x51: case 0x52:
      return Be16(c + 7);
   case 0x1D:
      return Be16(c + 3);
   case 0x25:
      return 8;
   case 0x28:
      return (int64_t)Be16(c + 7) * bs;
   case 0xA8:
      return (int64_t)Be32(c + 6) * bs;
   case 0xBE:
      return (c[9] & 0xF8) == 0 && c[10] == 0 ? 0 : (int64_t)Be24(c + 6) * bs;
   case 0xB9: {
      int64_t start = ((int64_t)c[3] * 60 + c[4]) * 75 + c[5];
      int64_t end = ((int64_t)c[6] * 60 + c[7]) * 75 + c[8];
      if (end < start) {
         return -1;
      }
      // From 00:02:00 to 00:02:10 is 10 frames, or 20480 bytes at 2048 a block. With nothing
      // selected the time range does not matter.
      return (c[9] & 0xF8) == 0 && c[10] == 0 ? 0 : (end - start) * bs;
   }
   default:
      return -1;
   }
}

// Polls the count shared by the targets of this layer, so one busy disk holds up the wait for the
// others. Don't hold an adapter's lock here: DiskDone needs it before it can lower the count.
bool
ScsiDevDisk_WaitIdle(uint32_t ms)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (gInFlight.load() != 0) {
      if (std::chrono::steady_clock::now() >= end) {
         Log_Message("SCSI: %u disk transfers still in flight\n", gInFlight.load());
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

ScsiDevTarget *
ScsiDevDisk_Create(const char *name, ScsiDevAdapter *adapter, uint32_t number, DiskDevice *disk,
                   UserRecMutex *lock)
{
   bool cd = Disk_IsCdrom(disk);
   ScsiDevTarget *t = Scsi_CreateTarget(name, adapter, number,
                                        cd ? SCSI_TYPE_CDROM : SCSI_TYPE_DISK, sizeof(DevDisk));
   if (t == nullptr) {
      return nullptr;
   }
   Of(t)->disk = disk;
   Of(t)->lock = lock;
   ScsiDevOps over{};
   // A plain disk brings only its command handler. A CD/DVD drive also brings its own direction
   // and length tables.
   over.execute = cd ? CdExecute : DiskExecute;
   if (cd) {
      over.direction = CdDirection;
      over.expectedLength = CdExpected;
   }
   Scsi_InheritOps(&t->ops, &over, nullptr);
   return t;
}
