/*
 * floppyImg.h --
 *
 *    The floppy controller's image back end: one medium per drive slot,
 *    an image file opened through the disk library's floppy medium
 *    (disklib/floppyImage.h) and its I/O manager. (A host floppy drive
 *    runs on the pass-through back end, floppyPass.h.)
 *
 *    The controller hands it a transfer (command bytes, the transfer
 *    buffer, length and direction) and a completion. The data moves at
 *    once, on the device thread; the completion is held until the next
 *    FloppyImg_Poll of the drive, so that the controller sees the
 *    operation as running until its drives are polled (its poll timer or
 *    a synchronous-completion setting decide when). A started operation
 *    with a completion therefore always answers -2 (pending).
 *
 *    The drive's track-cache window (byte offsets into the medium, start
 *    -1 when empty) is the medium's own cache, which the medium keeps in
 *    step with its writes and empties when it formats a track.
 *
 *    Device thread, under the floppy device's lock.
 */
#pragma once

#include <cstdint>

struct FloppyImgDrive;

enum {
   FLOPPYIMG_PENDING = -2,
   FLOPPYIMG_MEDIUM_PRESENT = 1,
   FLOPPYIMG_MEDIUM_LOST = 3,
   FLOPPYIMG_WINDOW = 0x9000,       /* the cache window's buffer: one transfer's bytes */
   FLOPPYIMG_DIR_TO_MEMORY = 1,
   FLOPPYIMG_DIR_FROM_MEMORY = 2,
};

/* What a data operation of the controller hands the medium. */
struct FloppyImgXfer {
   const uint8_t *cmd;             /* the command bytes (9 are read) */
   uint8_t *res;                   /* 7 result bytes are written */
   uint8_t *buffer;                /* the transfer buffer */
   uint32_t length;                /* bytes */
   uint32_t direction;             /* FLOPPYIMG_DIR_*, 0 none */
   uint32_t cylinder;              /* the drive's present cylinder (format) */
   uint32_t backendOp;             /* 72, 200, 201, 217, 218; 0 read or write data */
   uint8_t dataRate;               /* the effective data rate */
};

/* (status, data): the operation ended; status >= 0 bytes or 0, negative an error. */
typedef void (*FloppyImgDoneFn)(int32_t status, void *data);

/* A completion held for the next poll (the image and the pass-through back ends hold theirs). */
struct FloppyImgHeld {
   bool pending;
   FloppyImgDoneFn done;
   void *data;
   int32_t status;
};
/* Holds done(status) and answers FLOPPYIMG_PENDING; without done, answers status. */
int32_t FloppyImgHeld_Hold(FloppyImgHeld *h, int32_t status, FloppyImgDoneFn done, void *data);
/* Runs the held completion; true when one was. */
bool FloppyImgHeld_Deliver(FloppyImgHeld *h);
/* Drops a held completion unrun. */
void FloppyImgHeld_Drop(FloppyImgHeld *h);

FloppyImgDrive *FloppyImg_Create(uint32_t unit);
/* Closes the medium when one is open and frees the drive. NULL is ignored. */
void FloppyImg_Free(FloppyImgDrive *d);

/*
 * Puts a medium in: an image file, or a host device node. False (logged)
 * when it cannot be opened. The medium's geometry comes back through the
 * pointers: sectors per track, heads and the floppy type index.
 */
bool FloppyImg_OpenFile(FloppyImgDrive *d, const char *path, bool writeProtected,
                        int32_t *sectorsPerTrack, int32_t *heads, int32_t *typeIndex);
bool FloppyImg_OpenDevice(FloppyImgDrive *d, const char *path, int32_t *sectorsPerTrack,
                          int32_t *heads, int32_t *typeIndex);
/* Takes the medium out (a held completion is dropped); nothing when none is in. */
void FloppyImg_Close(FloppyImgDrive *d);
bool FloppyImg_IsOpen(const FloppyImgDrive *d);

/* The medium's state: FLOPPYIMG_MEDIUM_PRESENT, FLOPPYIMG_MEDIUM_LOST (none is in). */
int32_t FloppyImg_Refresh(FloppyImgDrive *d);
/* Status register 3's medium bits: write protected (0x40), two sides (0x08). */
uint8_t FloppyImg_SenseMedia(FloppyImgDrive *d);

/*
 * A data operation: READ/WRITE DATA (backendOp 0 by direction), READ ID
 * (72), VERIFY (200), READ TRACK (201), READ DELETED DATA and SCAN EQUAL
 * (217), FORMAT TRACK and WRITE DELETED DATA (218). Fills the result
 * bytes. With done: FLOPPYIMG_PENDING and done at the next poll; without:
 * the status. A read that runs past the end of the medium is an error.
 */
int32_t FloppyImg_DataOp(FloppyImgDrive *d, const FloppyImgXfer *x, FloppyImgDoneFn done,
                         void *data);
/*
 * Reads length bytes at *window into buffer and advances *window by the
 * bytes read (short at the end of the medium). Status: bytes read, 0
 * none, negative an error; with done, FLOPPYIMG_PENDING and done(status)
 * at the next poll.
 */
int32_t FloppyImg_Read(FloppyImgDrive *d, int32_t *window, uint8_t *buffer, uint32_t length,
                       FloppyImgDoneFn done, void *data);

/* Delivers a held completion; true when one was. */
bool FloppyImg_Poll(FloppyImgDrive *d);
bool FloppyImg_HasPending(const FloppyImgDrive *d);

/* The track-cache window (start -1: empty) and its buffer (NULL without a medium). */
void FloppyImg_GetCache(const FloppyImgDrive *d, int32_t *start, int32_t *end);
void FloppyImg_SetCache(FloppyImgDrive *d, int32_t start, int32_t end);
uint8_t *FloppyImg_CacheBuffer(FloppyImgDrive *d);
/* Window reads so far (what the cache saved shows in it). */
uint32_t FloppyImg_WindowReads(const FloppyImgDrive *d);

/* Result bytes for cmd: an abnormal termination, or a transfer of sectors 512-byte sectors. */
void FloppyImg_FillResult(FloppyImgDrive *d, const uint8_t *cmd, uint8_t *res, bool ok,
                          uint32_t sectors);
