/*
 * floppyImg.cpp --
 *
 *    The floppy controller's image back end over the disk library's
 *    floppy medium (contract in floppyImg.h).
 */
#include "qor/devices/legacy/floppyImg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "disklib/floppyImage.h"
#include "disklib/sparseTables.h"
#include "log/log.h"

// Serves one drive slot's floppy commands from a disk image. Opening a medium ties image and block
// together, since the disk library takes its command from the block and leaves its result bytes
// there. Each transfer fills the block, makes one library call or sets a result itself, and passes
// the status to the held completion, which a later poll runs. The image points into this same
// record, so the record must stay at one address for its whole life.
struct FloppyImgDrive {
   uint32_t unit;
   FloppyController block;     /* the medium's command and result block */
   FloppyImage image;
   bool open;
   FloppyImgHeld held;         /* the completion for the next poll */
   // Counts the FloppyImg_Read calls that find a medium and a valid window, even when no whole
   // sector is left to read. Closing the medium does not reset it.
   uint32_t windowReads;
};

namespace {

const uint32_t kSector = 512;
const size_t kResultBytes = 7;

bool
Open(FloppyImgDrive *d, const char *path, bool writeProtected, int32_t *spt, int32_t *heads,
     int32_t *typeIndex)
{
   // The old medium goes first, and with it any held completion, so a failed open leaves the drive
   // empty rather than with its former medium.
   FloppyImg_Close(d);
   if (!FloppyImage_Insert(&d->image, &d->block, path, false, writeProtected)) {
      /* A medium that refuses writing may still be read. */
      if (!FloppyImage_Insert(&d->image, &d->block, path, true, true)) {
         // The wipe also clears the link to the block and would leave the cache window starting at
         // byte 0, a valid offset, so both are set again.
         memset(&d->image, 0, sizeof d->image);
         d->image.fdc = &d->block;
         d->image.cache.start = -1;
         return false;
      }
   }
   d->open = true;
   d->image.cache.buffer = static_cast<uint8_t *>(SparseTables_AlignedZeroed(FLOPPYIMG_WINDOW));
   d->image.cache.start = -1;
   d->image.cache.end = -1;
   *spt = (int32_t)d->image.sectorsPerTrack;
   *heads = (int32_t)d->image.heads;
   // The type index follows the sectors per track alone: 36 or more gives 1, 15 gives 2, 9 gives
   // 3, and the rest, such as 18, give 0.
   uint32_t spt32 = d->image.sectorsPerTrack;
   *typeIndex = spt32 >= 36 ? 1 : spt32 == 15 ? 2 : spt32 == 9 ? 3 : 0;
   Log_Message("FLOPPY%u: \"%s\" is in (%s, %u sectors per track, %u heads).\n", d->unit, path,
               FloppyImage_TypeName((uint32_t)*typeIndex), spt32, d->image.heads);
   return true;
}

/* The byte offset of a command's C, H, R on the medium. */
uint64_t
Offset(const FloppyImgDrive *d, const uint8_t *cmd)
{
   uint64_t spt = std::max<uint32_t>(d->image.sectorsPerTrack, 1);
   // Sectors count from 1. A sector number of 0 is taken as 1, as the subtraction below would
   // otherwise wrap at the start of the medium.
   uint64_t r = cmd[4] != 0 ? cmd[4] : 1;
   // With 18 sectors and 2 heads, C 1, H 1, R 5 is sector (1 * 2 + 1) * 18 + 4 = 58, at byte
   // 29696.
   return ((cmd[2] * (uint64_t)d->image.heads + cmd[3]) * spt + r - 1) * kSector;
}

}  // namespace

FloppyImgDrive *
FloppyImg_Create(uint32_t unit)
{
   FloppyImgDrive *d = new FloppyImgDrive{};
   d->unit = unit;
   d->image.fdc = &d->block;
   d->image.cache.start = -1;
   return d;
}

void
FloppyImg_Free(FloppyImgDrive *d)
{
   if (d == nullptr) {
      return;
   }
   FloppyImg_Close(d);
   delete d;
}

bool
FloppyImg_OpenFile(FloppyImgDrive *d, const char *path, bool writeProtected,
                   int32_t *sectorsPerTrack, int32_t *heads, int32_t *typeIndex)
{
   return Open(d, path, writeProtected, sectorsPerTrack, heads, typeIndex);
}

// Write protection is not asked for here, but the read-only second try in Open still applies.
bool
FloppyImg_OpenDevice(FloppyImgDrive *d, const char *path, int32_t *sectorsPerTrack,
                     int32_t *heads, int32_t *typeIndex)
{
   return Open(d, path, false, sectorsPerTrack, heads, typeIndex);
}

void
FloppyImg_Close(FloppyImgDrive *d)
{
   // Dropped before the open test, because an operation on an empty drive also holds a completion.
   FloppyImgHeld_Drop(&d->held);
   if (!d->open) {
      return;
   }
   d->open = false;
   FloppyImage_Eject(&d->image);   /* frees the cache buffer with the medium */
}

bool
FloppyImg_IsOpen(const FloppyImgDrive *d)
{
   return d->open;
}

int32_t
FloppyImg_Refresh(FloppyImgDrive *d)
{
   return d->open ? FLOPPYIMG_MEDIUM_PRESENT : FLOPPYIMG_MEDIUM_LOST;
}

uint8_t
FloppyImg_SenseMedia(FloppyImgDrive *d)
{
   if (!d->open) {
      return 0;
   }
   return (uint8_t)((d->image.writeProtected ? 0x40 : 0) | (d->image.heads > 1 ? 0x08 : 0));
}

// The result bytes are copied to x->res before this returns, even when the answer is
// FLOPPYIMG_PENDING; only the completion waits for the poll.
int32_t
FloppyImg_DataOp(FloppyImgDrive *d, const FloppyImgXfer *x, FloppyImgDoneFn done, void *data)
{
   FloppyController *b = &d->block;
   memset(b->command, 0, sizeof b->command);
   memcpy(b->command, x->cmd, sizeof b->command);
   memset(b->result, 0, sizeof b->result);
   b->cylinder = x->cylinder;
   // The head comes from bit 2 of the second command byte: 0x05 selects head 1 of unit 1.
   b->head = (x->cmd[1] >> 2) & 1;
   b->sector = x->cmd[4];
   b->fillByte = x->cmd[5];
   b->direction = x->direction;
   b->length = x->length;
   b->dmaBuffer = x->buffer;
   b->variant = FLOPPY_VARIANT_501A;
   b->dataRate = x->dataRate;
   b->rateCheckDisabled = false;
   int64_t r;
   if (!d->open) {
      FloppyImage_SetResult(&d->image, FLOPPY_RESULT_ERROR, 0);
      r = FLOPPY_FAILED;
   } else if (x->backendOp == 72 || x->backendOp == 201) {
      // The command byte is replaced by one fixed form per operation, so the flag bits of the
      // caller's byte do not reach the medium.
      b->command[0] = x->backendOp == 72 ? 0x4A : 0x42;
      r = FloppyImage_ReadIdOrTrack(&d->image, nullptr, nullptr);
   } else if (x->backendOp == 218 && x->cmd[0] == 0x4D) {
      // Operation 218 also carries WRITE DELETED DATA. With a command byte other than 0x4D it
      // falls through and is written as ordinary data by its direction.
      r = FloppyImage_FormatTrack(&d->image, nullptr, nullptr);
   } else if (x->backendOp == 200 || (x->backendOp == 217 && x->direction != 1)) {
      /* Verify and scan compare nothing here: the sectors are there. */
      FloppyImage_SetResult(&d->image, FLOPPY_RESULT_DONE, x->length / kSector);
      r = 0;
   } else if (x->direction == FLOPPYIMG_DIR_FROM_MEMORY) {
      r = FloppyImage_WriteData(&d->image, nullptr, nullptr);
   } else if (Offset(d, x->cmd) + x->length > d->image.imageSize) {
      /* The medium ends before the sectors asked for: no data there. */
      Log_Message("FLOPPY%u: read of %u bytes at %llu beyond the medium's %llu bytes.\n",
                  d->unit, x->length, (unsigned long long)Offset(d, x->cmd),
                  (unsigned long long)d->image.imageSize);
      // On a medium of 1474560 bytes, 1024 bytes from the last sector at 1474048 would end at
      // 1475072, so the whole read is refused rather than shortened.
      FloppyImage_SetResult(&d->image, FLOPPY_RESULT_FAILED, 0);
      r = FLOPPY_FAILED;
   } else {
      r = FloppyImage_ReadData(&d->image, nullptr, nullptr);
   }
   memcpy(x->res, b->result, kResultBytes);
   // A negative status is clamped before narrowing, so that a large one cannot turn positive and
   // pass for success.
   int32_t status = r < 0 ? (int32_t)std::max<int64_t>(r, INT32_MIN) : (int32_t)r;
   return FloppyImgHeld_Hold(&d->held, status, done, data);
}

int32_t
FloppyImg_Read(FloppyImgDrive *d, int32_t *window, uint8_t *buffer, uint32_t length,
               FloppyImgDoneFn done, void *data)
{
   int32_t status;
   if (!d->open || *window < 0) {
      status = -1;
   } else {
      d->windowReads++;
      uint64_t start = (uint64_t)*window;
      uint64_t size = d->image.imageSize;
      // The test against the size comes first because the unsigned subtraction would wrap for a
      // start past the end.
      uint32_t n = start >= size ? 0 : (uint32_t)std::min<uint64_t>(length, size - start);
      // Only whole sectors are read: a length of 1000 becomes 512, and one below 512 reads
      // nothing, with status 0.
      n = n / kSector * kSector;
      status = 0;
      if (n > 0) {
         /* The window as one read of whole tracks from sector 1 of its cylinder's head 0. */
         FloppyController *b = &d->block;
         uint64_t track = (uint64_t)std::max<uint32_t>(d->image.sectorsPerTrack, 1) * kSector;
         memset(b->command, 0, sizeof b->command);
         b->command[0] = 0x46;
         // With 18 sectors and 2 heads a track is 9216 bytes, so a window at 18432 gives cylinder
         // 18432 / 9216 / 2 = 1. The head byte stays 0 from the memset.
         b->command[2] = (uint8_t)(start / track / std::max<uint32_t>(d->image.heads, 1));
         b->command[4] = 1;
         b->command[5] = 2;
         b->command[6] = (uint8_t)d->image.sectorsPerTrack;
         b->direction = FLOPPY_DIRECTION_READ;
         b->length = n;
         b->dmaBuffer = buffer;
         // The block may still hold the data rate of an earlier command, which has no bearing on a
         // window read. The check is turned on again below, whether or not the read took place.
         b->rateCheckDisabled = true;
         // Turning the address back into an offset catches a window that does not start on a
         // cylinder: 9216 gives cylinder 0, hence offset 0, and the read fails. It also catches a
         // cylinder number cut to eight bits.
         if (Offset(d, b->command) != start) {
            status = -1;
         } else {
            int64_t r = FloppyImage_ReadData(&d->image, nullptr, nullptr);
            status = r < 0 ? -1 : (int32_t)n;
         }
         b->rateCheckDisabled = false;
      }
      // The window moves now, not at the poll, and stays where it was after a failure or an empty
      // read.
      if (status > 0) {
         *window += status;
      }
   }
   return FloppyImgHeld_Hold(&d->held, status, done, data);
}

// There is a single slot, so holding a second completion before the first is delivered replaces
// it.
int32_t
FloppyImgHeld_Hold(FloppyImgHeld *h, int32_t status, FloppyImgDoneFn done, void *data)
{
   if (done == nullptr) {
      return status;
   }
   h->pending = true;
   h->done = done;
   h->data = data;
   h->status = status;
   return FLOPPYIMG_PENDING;
}

bool
FloppyImgHeld_Deliver(FloppyImgHeld *h)
{
   if (!h->pending) {
      return false;
   }
   // The slot is emptied before the callback runs, so the callback can start another operation and
   // have its completion held; clearing it afterwards would lose that one.
   h->pending = false;
   FloppyImgDoneFn done = h->done;
   h->done = nullptr;
   done(h->status, h->data);
   return true;
}

void
FloppyImgHeld_Drop(FloppyImgHeld *h)
{
   h->pending = false;
   h->done = nullptr;
}

bool
FloppyImg_Poll(FloppyImgDrive *d)
{
   return FloppyImgHeld_Deliver(&d->held);
}

bool
FloppyImg_HasPending(const FloppyImgDrive *d)
{
   return d->held.pending;
}

void
FloppyImg_GetCache(const FloppyImgDrive *d, int32_t *start, int32_t *end)
{
   *start = d->open ? (int32_t)d->image.cache.start : -1;
   *end = d->open ? (int32_t)d->image.cache.end : -1;
}

void
FloppyImg_SetCache(FloppyImgDrive *d, int32_t start, int32_t end)
{
   d->image.cache.start = start;
   // A negative start means an empty window, so the end is made -1 too, whatever the caller
   // passed. The buffer's bytes are left alone.
   d->image.cache.end = start < 0 ? -1 : end;
}

uint8_t *
FloppyImg_CacheBuffer(FloppyImgDrive *d)
{
   return d->open ? d->image.cache.buffer : nullptr;
}

uint32_t
FloppyImg_WindowReads(const FloppyImgDrive *d)
{
   return d->windowReads;
}

void
FloppyImg_FillResult(FloppyImgDrive *d, const uint8_t *cmd, uint8_t *res, bool ok,
                     uint32_t sectors)
{
   // Builds the bytes in the shared block, so the last operation's command and result there are
   // overwritten. No medium needs to be open.
   FloppyController *b = &d->block;
   memcpy(b->command, cmd, sizeof b->command);
   FloppyImage_SetResult(&d->image, ok ? FLOPPY_RESULT_DONE : FLOPPY_RESULT_FAILED, sectors);
   memcpy(res, b->result, kResultBytes);
}
