/*
 * floppyImage.cpp --
 *
 *    The medium of a virtual floppy drive (disklib/floppyImage.h).
 */
#include "disklib/floppyImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "disklib/diskLibDrive.h"
#include "disklib/sparseTables.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint8_t READ_TRACK = 0x42;   /* 'B' */
constexpr uint8_t READ_ID = 0x4A;      /* 'J' */
constexpr uint8_t MULTI_TRACK = 0x80;
// Added to the status by commands that got as far as a transfer: a good write ends with 6 + 8 =
// 14, a failed one with 2 + 8 = 10. Commands refused earlier store a plain 2.
constexpr uint32_t STATUS_TRANSFER = 8;

// False when no medium is inserted, because kindName is then null.
bool
IsImageFile(const FloppyImage *image)
{
   return image->kindName != nullptr && strcmp(image->kindName, "file") == 0;
}

// The drive number is the low two bits of command byte 1; bit 2 of the same byte carries the head.
uint32_t
Drive(const FloppyController *fdc)
{
   return fdc->command[1] & 0x3;
}

/* The sector a command ends its track at: EOT, or the track's length when EOT is 0. */
uint32_t
EndOfTrack(const FloppyImage *image)
{
   // The result is at least 1. FloppyImage_SetResult takes a remainder by it, so a zero here would
   // be a division by zero.
   uint32_t eot = image->fdc->command[6];
   return eot != 0 ? eot : std::max<uint32_t>(image->sectorsPerTrack, 1);
}

/* The data-rate selection must suit the medium's sectors per track. */
bool
MediaCheck(const FloppyImage *image)
{
   const FloppyController *fdc = image->fdc;
   uint32_t spt = image->sectorsPerTrack;
   // Media with more than 48 sectors per track match no rate, so they pass unchecked.
   if (fdc->rateCheckDisabled || spt > 48) {
      return true;
   }
   // A track of 18 sectors needs rate 0, one of 36 needs rate 3, and one of 9 needs rate 1 or 2.
   // Callers turn a mismatch into a failed command before any I/O.
   switch (fdc->dataRate & 0x3) {
   case 0:
      return spt >= 15 && spt <= 29;
   case 3:
      return spt > 29;
   default:
      return spt < 15;
   }
}

/* The byte position of the command's cylinder, head and sector; false for sector 0. */
bool
Position(const FloppyImage *image, uint32_t cylinder, uint32_t head, uint32_t sector,
         uint64_t *position)
{
   // Also fails while the geometry is unknown, and then leaves *position untouched. With 2 heads
   // and 18 sectors per track, cylinder 1, head 0, sector 1 is ((1 * 2 + 0) * 18 + 0) * 512 =
   // 18432. Sectors count from 1, hence the - 1.
   if (sector == 0 || image->heads == 0 || image->sectorsPerTrack == 0) {
      return false;
   }
   *position = (((uint64_t)cylinder * image->heads + head) * image->sectorsPerTrack + sector - 1) *
               SECTOR;
   return true;
}

// The common end of a command. lastResult is stored for Transfer to return, and busy and done are
// cleared before the callback runs, so the callback may start the next command on the same image
// without having its state wiped afterwards.
void
Finish(FloppyImage *image, int64_t result)
{
   image->lastResult = result;
   image->busy = false;
   FloppyDoneFn done = image->done;
   void *data = image->doneData;
   image->done = nullptr;
   if (done != nullptr) {
      done(result, data);
   }
}

/* Maps the I/O layer's answer onto a transfer result and ends the transfer. */
void
TransferDone(void *clientData, void *, uint64_t bytes, AioMgrError err)
{
   // Runs as the I/O layer's completion and is also called directly by Transfer when there is
   // nothing to wait for, so both ways share the same clean-up and the same call of finish.
   FloppyImage *image = static_cast<FloppyImage *>(clientData);
   int64_t result = (int64_t)bytes;
   if (!AioMgr_IsSuccess(err)) {
      image->lastError = err;
      uint32_t cls = AioMgr_Class(err);
      if (cls == AIOMGR_READ_ONLY) {
         result = FLOPPY_REFUSED;
      } else if (cls == AIOMGR_EOF || err == AioMgr_MakeErrorFromFileIO(FILEIO_READ_ERROR_EOF)) {
         result = 0;   /* the end of the medium: no data */
      } else {
         Log_Message("FLOPPY: \"%s\": %s at %llu failed: %s\n", image->displayName,
                     image->isWrite ? "write" : "read", (unsigned long long)image->position,
                     AioMgr_ErrorTextNoMsgId(err));
         // The distinction matters to FinishRead, which reports a device failure with its own
         // status, 18 instead of 2.
         result = IsImageFile(image) ? FLOPPY_FAILED : FLOPPY_DEVICE_FAILED;
      }
   }
   if (result >= 0) {
      // A write is queued in whole sectors, so 700 requested bytes may come back as 1024. The cap
      // restores 700, which FinishWrite needs for its comparison with the command's length.
      result = std::min<int64_t>(result, image->requested);
      if (!image->isWrite && image->bounce != nullptr) {
         memcpy(image->buffer, image->bounce, (size_t)result);
      }
      // Applies only when nothing was read and the position is at or past the image's end. With an
      // empty image, a 512-byte read at 0 returns the template's boot sector. The copy stops at
      // the template's end, and FinishRead zeroes what remains.
      if (!image->isWrite && result == 0 && image->position < FLOPPY_TEMPLATE_BYTES &&
          image->position >= image->imageSize) {
         /* An image that ends before its first sectors reads as a blank medium there. */
         uint64_t n = std::min<uint64_t>(image->requested,
                                         FLOPPY_TEMPLATE_BYTES - image->position);
         memcpy(image->buffer, FloppyImage_Template() + image->position, n);
         result = (int64_t)n;
      }
      // Advances by whole sectors only, so 700 bytes move the position by 512. Formatting relies
      // on this step to reach its next sector.
      image->position += (uint64_t)result / SECTOR * SECTOR;
   }
   // Released before finish runs, because finish may start another transfer, which resets bounce
   // and would lose the pointer.
   free(image->bounce);
   image->bounce = nullptr;
   image->finish(image, result);
}

/*
 * One transfer of length bytes between buffer and the image at the current
 * position; finish runs with the result (now, or from the completion).
 */
int64_t
Transfer(FloppyImage *image, bool isWrite, uint8_t *buffer, uint32_t length,
         void (*finish)(FloppyImage *, int64_t))
{
   // These fields carry the request to TransferDone and to finish, so they are set before any path
   // that can end the transfer.
   image->isWrite = isWrite;
   image->buffer = buffer;
   image->requested = length;
   image->finish = finish;
   image->bounce = nullptr;
   if (isWrite && image->readOnly) {
      Log_Message("FLOPPY: \"%s\" is read only; the write is refused\n", image->displayName);
      // finish must run even for a refused write; it is what sets the controller's result, frees
      // buffers and calls the completion.
      finish(image, FLOPPY_REFUSED);
      return FLOPPY_REFUSED;
   }
   uint32_t n = length;
   // A read is cut at the image's end: with 1000 bytes in the image, 1024 bytes wanted at 512
   // become 488. Devices are not cut here.
   if (IsImageFile(image) && !isWrite) {
      n = image->position >= image->imageSize
             ? 0
             : (uint32_t)std::min<uint64_t>(n, image->imageSize - image->position);
   }
   if (IsImageFile(image) && isWrite && image->position + n > image->imageSize) {
      Log_Message("FLOPPY: \"%s\" grows to %llu bytes\n", image->displayName,
                  (unsigned long long)(image->position + n));
      image->imageSize = image->position + n;
   }
   // No I/O is queued for an empty read; TransferDone still has to run, as it may supply template
   // bytes and it ends the command.
   if (n == 0) {
      TransferDone(image, nullptr, 0, AIOMGR_SUCCESS);
      return image->lastResult;
   }
   uint32_t rounded = (n + SECTOR - 1) / SECTOR * SECTOR;
   void *target = buffer;
   if (rounded != n) {
      // A length that is not a multiple of 512 goes through a zeroed buffer of whole sectors, so
      // 700 bytes are written as 1024 with zeros at the end and without reading past the caller's
      // buffer.
      image->bounce = static_cast<uint8_t *>(SparseTables_AlignedZeroed(rounded));
      if (isWrite) {
         memcpy(image->bounce, buffer, n);
      }
      target = image->bounce;
   }
   /* Writes go out in whole sectors; a read of the image's last bytes stops at its end. */
   uint32_t queued = isWrite ? rounded : n;
   AioMgrIovec e = {target, queued};
   image->busy = true;
   // Decided before queueing, because the completion may run inside AioMgr_Queue and Finish clears
   // done. For the same reason busy is set first. Without a callback the request is made
   // synchronously.
   bool async = image->done != nullptr;
   AioMgrError aerr = AioMgr_Queue(image->file, &e, 1, isWrite, image->position, queued, nullptr,
                                   async ? TransferDone : nullptr, async ? image : nullptr);
   if (async && aerr == AIOMGR_ACCEPTED) {
      // If busy is already clear, the completion ran during the call and lastResult holds the
      // final answer.
      return image->busy ? FLOPPY_PENDING : image->lastResult;
   }
   // The request ended within the call without a completion, so its outcome is passed on here; a
   // failure counts as 0 bytes.
   TransferDone(image, nullptr, AioMgr_IsSuccess(aerr) ? queued : 0, aerr);
   return image->lastResult;
}

/* Starts a command: its completion, and the position of its C, H, R. */
bool
Begin(FloppyImage *image, FloppyDoneFn done, void *data)
{
   // Stored before the position is checked, so that the caller's Fail can still reach the callback
   // when this returns false.
   image->done = done;
   image->doneData = data;
   const uint8_t *c = image->fdc->command;
   uint64_t position = 0;
   if (!Position(image, c[2], c[3], c[4], &position)) {
      Log_Message("FLOPPY: \"%s\": sector %u of cylinder %u head %u does not exist\n",
                  image->displayName, c[4], c[2], c[3]);
      return false;
   }
   image->position = position;
   return true;
}

// Ends a command with FLOPPY_FAILED. The result bytes and the status are set before Finish,
// because the callback may look at them.
void
Fail(FloppyImage *image, uint32_t kind, uint8_t status)
{
   FloppyImage_SetResult(image, kind, 0);
   image->fdc->status = status;
   Finish(image, FLOPPY_FAILED);
}

void
FinishRead(FloppyImage *image, int64_t result)
{
   FloppyController *fdc = image->fdc;
   if (result < 0) {
      FloppyImage_SetResult(image, FLOPPY_RESULT_FAILED, 0);
      fdc->status = (result == FLOPPY_DEVICE_FAILED ? 18 : 2) + STATUS_TRANSFER;
   } else {
      // A short read still counts as complete: if 488 of 1024 bytes arrived, the other 536 are
      // zeroed and 1024 is reported. This keeps old contents of the DMA buffer from passing as
      // disk data.
      if ((uint64_t)result < fdc->length && fdc->direction == FLOPPY_DIRECTION_READ &&
          fdc->dmaBuffer != nullptr) {
         memset(fdc->dmaBuffer + result, 0, fdc->length - (size_t)result);
      }
      FloppyImage_SetResult(image, FLOPPY_RESULT_DONE, fdc->length / SECTOR);
      fdc->status = (fdc->direction == FLOPPY_DIRECTION_READ ? 6 : 2) + STATUS_TRANSFER;
      result = fdc->length;
   }
   // Any buffer other than the DMA buffer was allocated by FloppyImage_ReadData and is owned by
   // this transfer.
   if (image->buffer != fdc->dmaBuffer) {
      free(image->buffer);
   }
   image->buffer = nullptr;
   Finish(image, result);
}

void
FinishWrite(FloppyImage *image, int64_t result)
{
   FloppyController *fdc = image->fdc;
   // Unlike a read, a write must move its full length. A negative result is passed on as it is,
   // while a short count becomes FLOPPY_FAILED.
   if (result != (int64_t)fdc->length) {
      Log_Message("FLOPPY: \"%s\": wrote %lld of %u bytes\n", image->displayName,
                  (long long)result, fdc->length);
      FloppyImage_SetResult(image, FLOPPY_RESULT_FAILED, 0);
      fdc->status = 2 + STATUS_TRANSFER;
      Finish(image, result < 0 ? result : FLOPPY_FAILED);
      return;
   }
   FloppyImage_SetResult(image, FLOPPY_RESULT_DONE, fdc->length / SECTOR);
   fdc->status = 6 + STATUS_TRANSFER;
   Finish(image, result);
}

/* Format track: one sector at a time; each completion starts the next. */
void
FinishFormatSector(FloppyImage *image, int64_t result)
{
   FloppyController *fdc = image->fdc;
   // The fill buffer lives for the whole track, so each way out of the format has to free it.
   if (result != SECTOR) {
      Log_Message("FLOPPY: \"%s\": formatting stopped at %llu\n", image->displayName,
                  (unsigned long long)image->position);
      free(image->buffer);
      image->buffer = nullptr;
      Fail(image, FLOPPY_RESULT_ERROR, 2 + STATUS_TRANSFER);
      return;
   }
   // sector runs from 1 to sectorsPerTrack, while TransferDone has already moved the position. The
   // same fill buffer is used again. When I/O is synchronous these calls nest, one level for each
   // sector.
   fdc->sector++;
   if (fdc->sector <= image->sectorsPerTrack) {
      Transfer(image, true, image->buffer, SECTOR, FinishFormatSector);
      return;
   }
   free(image->buffer);
   image->buffer = nullptr;
   FloppyImage_SetResult(image, FLOPPY_RESULT_DONE, 0);
   fdc->result[0] = (uint8_t)Drive(fdc);
   fdc->result[1] = fdc->result[2] = 0;
   fdc->status = 6 + STATUS_TRANSFER;
   // Reports the whole track and not the last sector: 18 sectors give 9216.
   Finish(image, (int64_t)image->sectorsPerTrack * SECTOR);
}

/* Invalidates the track cache where a write changed the medium. */
void
CacheWritten(FloppyImage *image, uint64_t position, uint32_t length)
{
   FloppyTrackCache &c = image->cache;
   // A negative start marks an empty cache; otherwise it covers the bytes from start up to, but
   // not including, end.
   if (c.buffer == nullptr || c.start < 0) {
      return;
   }
   uint64_t end = position + length;
   if (end <= (uint64_t)c.start || position >= (uint64_t)c.end) {
      return;
   }
   // A write wholly inside the cached range is copied into it; one that only overlaps drops the
   // cache. With 0 to 9216 cached, 512 bytes at 1024 are copied, but 1024 bytes at 8704 end at
   // 9728 and empty it.
   if (position >= (uint64_t)c.start && end <= (uint64_t)c.end) {
      memcpy(c.buffer + (position - c.start), image->fdc->dmaBuffer, length);
   } else {
      c.start = -1;
   }
}

/* The blank 1.44 MB medium: a boot sector and the first bytes of both FATs. */
struct Template {
   uint8_t bytes[FLOPPY_TEMPLATE_BYTES];
   Template()
   {
      memset(bytes, 0, sizeof bytes);
      static const uint8_t boot[] = {
         0xEB, 0x3C, 0x90, 'P', 'E', 'L', 'Q', 'A', 'R', ' ', ' ',
         0x00, 0x02,            /* 512 bytes per sector */
         0x01,                  /* 1 sector per cluster */
         0x01, 0x00,            /* 1 reserved sector */
         0x02,                  /* 2 FATs */
         0xE0, 0x00,            /* 224 root entries */
         0x40, 0x0B,            /* 2880 sectors */
         0xF0,                  /* medium */
         0x09, 0x00,            /* 9 sectors per FAT */
         0x12, 0x00,            /* 18 sectors per track */
         0x02, 0x00,            /* 2 heads */
      };
      memcpy(bytes, boot, sizeof boot);
      // The two bytes that mark a valid boot sector, at the end of the first 512.
      bytes[510] = 0x55;
      bytes[511] = 0xAA;
      // The first FAT follows the one reserved sector at 512, and the second starts 9 sectors
      // later at 5120. FLOPPY_TEMPLATE_BYTES must therefore be at least 5123. The first byte of
      // each repeats the medium byte 0xF0 of the boot sector.
      for (size_t fat : {512u, 512u + 9 * 512u}) {
         bytes[fat] = 0xF0;
         bytes[fat + 1] = 0xFF;
         bytes[fat + 2] = 0xFF;
      }
   }
};

}  // namespace

const uint8_t *
FloppyImage_Template(void)
{
   // Built once, on the first call; later calls return the same bytes, so the pointer stays valid
   // until the program ends.
   static const Template t;
   return t.bytes;
}

bool
FloppyImage_Insert(FloppyImage *image, FloppyController *fdc, const char *path, bool readOnly,
                   bool writeProtected)
{
   // Wipes the structure without releasing what it held, so an image with a medium must go through
   // FloppyImage_Eject first.
   memset(image, 0, sizeof *image);
   image->fdc = fdc;
   // Zero would be a valid cache position, so the cleared structure needs -1 to mean empty.
   image->cache.start = -1;
   bool device = DiskLib_IsPhysicalDrivePath(path);
   uint32_t access = FILEIO_OPEN_ACCESS_READ | (readOnly ? 0u : (uint32_t)FILEIO_OPEN_ACCESS_WRITE);
   AioMgrError aerr = AioMgr_Open(&image->file, path, access, 0, nullptr);
   if (!AioMgr_IsSuccess(aerr)) {
      Log_Message("FLOPPY: cannot open \"%s\": %s\n", path, AioMgr_ErrorTextNoMsgId(aerr));
      // A null file is how the commands recognise a drive without a medium.
      image->file = nullptr;
      return false;
   }
   uint64_t size = 0;
   AioMgr_GetSize(image->file, &size);
   image->kindName = device ? "device" : "file";
   image->displayName = MEM_STRDUP_OR_DIE(path);
   image->readOnly = readOnly;
   // A medium opened read only also counts as write protected, so the write and format commands
   // refuse it before they start a transfer.
   image->writeProtected = writeProtected || readOnly;
   image->imageSize = size;
   static const struct {
      uint64_t bytes;
      uint32_t spt, heads;
   } sizes[] = {{368640, 9, 2}, {737280, 9, 2}, {1228800, 15, 2}, {1474560, 18, 2},
                {1720320, 21, 2}, {2949120, 36, 2}};
   // A size that is not in the table keeps the 1.44 MB geometry of 18 sectors and 2 heads. The
   // match is exact: 1474560 bytes fit, one byte more does not.
   image->sectorsPerTrack = 18;
   image->heads = 2;
   for (const auto &s : sizes) {
      if (s.bytes == size) {
         image->sectorsPerTrack = s.spt;
         image->heads = s.heads;
      }
   }
   return true;
}

void
FloppyImage_Eject(FloppyImage *image)
{
   if (image->file == nullptr) {
      // Ejecting an empty drive is a caller's error and stops the program.
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
   }
   image->busy = true;
   AioMgr_Close(image->file);
   image->file = nullptr;
   image->cache.start = -1;
   free(image->cache.buffer);
   free(image->displayName);
   // The controller outlives the medium, so its pointer is carried across the memset; the commands
   // use it even when the drive is empty.
   FloppyController *fdc = image->fdc;
   memset(image, 0, sizeof *image);
   image->fdc = fdc;
   image->cache.start = -1;
}

int64_t
FloppyImage_ReadData(FloppyImage *image, FloppyDoneFn done, void *data)
{
   FloppyController *fdc = image->fdc;
   if (image->file == nullptr) {
      // The callback is stored before each early Fail, as Fail reports through image->done and
      // Begin has not run yet.
      image->done = done;
      image->doneData = data;
      Fail(image, FLOPPY_RESULT_ERROR, 2);
      return FLOPPY_FAILED;
   }
   if (!MediaCheck(image)) {
      image->done = done;
      image->doneData = data;
      Fail(image, FLOPPY_RESULT_FAILED, 2);
      return FLOPPY_FAILED;
   }
   if (!Begin(image, done, data)) {
      Fail(image, FLOPPY_RESULT_NO_DATA, 2);
      return FLOPPY_FAILED;
   }
   // Data goes straight to the DMA buffer only when the command's direction is a read. Otherwise
   // the medium is still read, but into a scratch buffer that FinishRead discards.
   uint8_t *buffer = fdc->direction == FLOPPY_DIRECTION_READ && fdc->dmaBuffer != nullptr
                        ? fdc->dmaBuffer
                        : static_cast<uint8_t *>(SparseTables_AlignedZeroed(fdc->length));
   return Transfer(image, false, buffer, fdc->length, FinishRead);
}

int64_t
FloppyImage_WriteData(FloppyImage *image, FloppyDoneFn done, void *data)
{
   FloppyController *fdc = image->fdc;
   image->done = done;
   image->doneData = data;
   if (image->file == nullptr) {
      Log_Message("FLOPPY: write data without a medium\n");
      Fail(image, FLOPPY_RESULT_ERROR, 2);
      return FLOPPY_FAILED;
   }
   if (!MediaCheck(image)) {
      Fail(image, FLOPPY_RESULT_FAILED, 2);
      return FLOPPY_FAILED;
   }
   // Checked before the direction and the position, so a protected medium is reported as such even
   // when the sector is invalid too.
   if (image->writeProtected) {
      Fail(image, FLOPPY_RESULT_PROTECTED, 2);
      return FLOPPY_FAILED;
   }
   if (fdc->direction != FLOPPY_DIRECTION_WRITE) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   if (!Begin(image, done, data)) {
      Fail(image, FLOPPY_RESULT_NO_DATA, 2);
      return FLOPPY_FAILED;
   }
   // Has to follow Begin, which sets the position, and uses the DMA buffer while it holds the data
   // about to be written.
   CacheWritten(image, image->position, fdc->length);
   return Transfer(image, true, fdc->dmaBuffer, fdc->length, FinishWrite);
}

int64_t
FloppyImage_FormatTrack(FloppyImage *image, FloppyDoneFn done, void *data)
{
   FloppyController *fdc = image->fdc;
   image->done = done;
   image->doneData = data;
   if (image->file == nullptr || image->sectorsPerTrack == 0) {
      Fail(image, FLOPPY_RESULT_ERROR, 2);
      return FLOPPY_FAILED;
   }
   if (image->writeProtected) {
      Fail(image, FLOPPY_RESULT_PROTECTED, 2);
      return FLOPPY_FAILED;
   }
   // Format takes the head from bit 2 of command byte 1 and the cylinder from the controller's
   // current position, not from the C, H, R bytes that reads and writes use.
   uint32_t head = (fdc->command[1] >> 2) & 1;
   Position(image, fdc->cylinder, head, 1, &image->position);
   // The whole track is about to change, so the cache is dropped instead of being updated sector
   // by sector.
   image->cache.start = -1;
   fdc->sector = 1;
   // One sector of the fill byte serves the whole track; FinishFormatSector takes over and frees
   // it.
   uint8_t *fill = static_cast<uint8_t *>(SparseTables_AlignedZeroed(SECTOR));
   memset(fill, fdc->fillByte, SECTOR);
   return Transfer(image, true, fill, SECTOR, FinishFormatSector);
}

int64_t
FloppyImage_ReadIdOrTrack(FloppyImage *image, FloppyDoneFn done, void *data)
{
   FloppyController *fdc = image->fdc;
   // The multi-track bit does not change which command it is: 0xC2 becomes 0x42, read track.
   uint8_t op = fdc->command[0] & (uint8_t)~MULTI_TRACK;
   if (op == READ_TRACK) {
      fdc->status = 1;
      return FloppyImage_ReadData(image, done, data);
   }
   image->done = done;
   image->doneData = data;
   if (op != READ_ID) {
      Log_Message("FLOPPY: command 0x%02x is not read ID or read track\n", fdc->command[0]);
      Finish(image, 0);
      return 0;
   }
   if (image->file == nullptr) {
      Fail(image, FLOPPY_RESULT_ERROR, 2);
      return FLOPPY_FAILED;
   }
   if (!MediaCheck(image)) {
      Fail(image, FLOPPY_RESULT_FAILED, 2);
      return FLOPPY_FAILED;
   }
   bool variant = fdc->variant == FLOPPY_VARIANT_501A;
   fdc->status = 2;
   // For the 501A variant the answer names the real drive, cylinder and head. Otherwise cylinder 0
   // and head 1 are fixed and 4 is added to the drive number, so drive 1 answers 5. No medium is
   // read in either case.
   fdc->result[0] = (uint8_t)(variant ? Drive(fdc) : (fdc->command[1] & 0x3) + 4);
   fdc->result[1] = 0;
   fdc->result[2] = 0;
   fdc->result[3] = (uint8_t)(variant ? fdc->cylinder : 0);
   fdc->result[4] = (uint8_t)(variant ? (fdc->command[1] >> 2) & 1 : 1);
   fdc->result[5] = 6;
   fdc->result[6] = 2;
   fdc->result[7] = 27;
   fdc->result[8] = 255;
   Finish(image, 0);
   return 0;
}

void
FloppyImage_CompleteNoTransfer(FloppyImage *image, FloppyDoneFn done, void *data)
{
   FloppyController *fdc = image->fdc;
   fdc->status = 2;
   // Write protection adds 0x40 to the byte: drive 1 gives 0x29, or 0x69 when protected.
   fdc->result[0] = (uint8_t)(Drive(fdc) + (image->writeProtected ? 0x68 : 0x28));
   image->done = done;
   image->doneData = data;
   Finish(image, 0);
}

void
FloppyImage_Reset(FloppyImage *image, FloppyDoneFn done, void *data)
{
   // A reset starts no I/O, so the callback runs with result 0 before this returns.
   image->busy = false;
   image->requested = 0;
   image->lastResult = 0;
   image->done = done;
   image->doneData = data;
   Finish(image, 0);
}

void
FloppyImage_SetResult(FloppyImage *image, uint32_t kind, uint32_t sectors)
{
   FloppyController *fdc = image->fdc;
   const uint8_t *c = fdc->command;
   uint8_t *r = fdc->result;
   uint32_t drive = Drive(fdc);
   uint32_t cylinder = c[2], head = c[3], sector = c[4];
   switch (kind) {
   case FLOPPY_RESULT_DONE: {
      r[0] = (uint8_t)drive;
      r[1] = r[2] = 0;
      uint32_t eot = EndOfTrack(image);
      // For a finished transfer C, H, R name where it stopped. With 18 sectors per track, 4
      // sectors from sector 17 give end 21 and next 3. Without the multi-track bit that is sector
      // 3 of the next cylinder; with it, sector 3 under head 1.
      uint32_t end = sector + sectors;
      uint32_t next = end % eot;
      if (end > eot) {
         if ((c[0] & MULTI_TRACK) == 0) {
            // Multi-track moves from head 0 to head 1 up to twice the track length: end 36 stays
            // on head 1, while 37 goes to sector 1 of the next cylinder under head 0.
            cylinder++;
         } else if (head == 0 && end <= 2 * eot) {
            head = 1;
         } else {
            cylinder++;
            head = 0;
         }
      }
      // An end exactly on the last sector leaves no remainder and is reported as that sector,
      // since sector 0 does not exist.
      sector = next == 0 ? eot : next;
      break;
   }
   // The failure cases set 0x40 in the first byte and tell the causes apart in the next two;
   // cylinder, head and sector go back as the command gave them.
   case FLOPPY_RESULT_NO_DATA:
      r[0] = (uint8_t)(0x40 + drive);
      r[1] = 4;
      r[2] = 0;
      break;
   case FLOPPY_RESULT_PROTECTED:
      r[0] = (uint8_t)(0x40 + drive);
      r[1] = 2;
      r[2] = 0;
      break;
   default:
      r[0] = (uint8_t)(0x40 + drive);
      r[1] = 1;
      r[2] = 1;
      break;
   }
   r[3] = (uint8_t)cylinder;
   r[4] = (uint8_t)head;
   r[5] = (uint8_t)sector;
   r[6] = 2;
   r[7] = 27;
   r[8] = 255;
}

const char *
FloppyImage_TypeName(uint32_t index)
{
   static const char *const names[] = {"3.5\" 1.44 MB", "3.5\" 2.88 MB", "5.25\" 1.2 MB",
                                       "3.5\" 720 KB"};
   // An index above 3 falls back to the first name, so the result is never null.
   return names[index < 4 ? index : 0];
}
