/*
 * floppyImage.h --
 *
 *    The medium of a virtual floppy drive: an image file (or a host
 *    device) read and written through the I/O manager. Given the command
 *    bytes of a floppy-disk-controller command, it carries out the data
 *    phase of read data, write data, read track, read ID and format track
 *    on the image, fills the result bytes and the status byte, and calls
 *    the controller back when the transfer is done.
 *
 *    The controller model owns the FloppyController block and the image
 *    record; calls on one drive come one at a time. A command with a
 *    completion function may complete later (its answer is then -2,
 *    pending); without one it completes before it returns.
 *
 *    States of a drive's medium:
 *
 *       empty --FloppyImage_Insert--> present
 *       present --FloppyImage_Eject--> empty
 *       present --command--> busy (transfer queued) --completion--> present
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"

/* The controller's block: what a command hands the medium and what it gets back. */
struct FloppyController {
   uint8_t command[9];       /* opcode (bit 7 multi-track), drive/head, C, H, R, N, EOT, GPL, DTL */
   uint8_t result[9];        /* ST0, ST1, ST2, C, H, R, N, 27, 255 */
   uint8_t status;
   uint32_t cylinder;        /* current position */
   uint32_t head;
   uint32_t sector;
   uint8_t fillByte;         /* format track */
   uint32_t direction;       /* 1 to memory (read), 2 from memory (write) */
   uint32_t length;          /* bytes of the transfer */
   uint8_t *dmaBuffer;       /* length bytes */
   uint32_t variant;         /* FLOPPY_VARIANT_* */
   uint8_t dataRate;         /* the selection's low two bits count */
   bool rateCheckDisabled;
};

enum : uint32_t {
   FLOPPY_VARIANT_501A = 0x501A,
   FLOPPY_DIRECTION_READ = 1,
   FLOPPY_DIRECTION_WRITE = 2,
   FLOPPY_TEMPLATE_BYTES = 5940,
};

/* Results of a transfer: bytes, or one of these. */
enum : int64_t {
   FLOPPY_FAILED = -1,
   FLOPPY_PENDING = -2,
   FLOPPY_END_OF_MEDIUM = -3,
   FLOPPY_REFUSED = -4,
   FLOPPY_DEVICE_FAILED = -5,
};

/* Result kinds of FloppyImage_SetResult. */
enum : uint32_t {
   FLOPPY_RESULT_DONE = 0,
   FLOPPY_RESULT_NO_DATA = 1,
   FLOPPY_RESULT_PROTECTED = 2,
   FLOPPY_RESULT_FAILED = 3,
   FLOPPY_RESULT_ERROR = 4,     /* format track and a missing medium */
};

typedef void (*FloppyDoneFn)(int64_t result, void *data);

struct FloppyTrackCache {
   uint8_t *buffer;
   int64_t start;            /* byte offset, -1 invalid */
   int64_t end;
};

struct FloppyImage {
   FloppyController *fdc;
   AioMgrFile *file;         /* NULL: no medium */
   const char *kindName;     /* "file" for an image file */
   char *displayName;
   bool busy;
   bool writeProtected;
   bool readOnly;
   uint32_t sectorsPerTrack;
   uint32_t heads;
   uint64_t imageSize;       /* bytes */
   uint64_t position;        /* bytes */
   int64_t lastResult;
   uint32_t lastError;       /* the I/O layer's code of the last failure */
   FloppyTrackCache cache;
   /* The command in progress. */
   FloppyDoneFn done;
   void *doneData;
   uint8_t *buffer;          /* the transfer buffer (the DMA buffer or an owned one) */
   uint8_t *bounce;          /* owned, 4096-aligned, or NULL */
   uint32_t requested;       /* bytes the command asked for */
   bool isWrite;
   void (*finish)(FloppyImage *image, int64_t result);
};

/*
 * Puts a medium in the drive: the image file (kind "file") or a host
 * device, its geometry from its size (1.44 MB: 18 sectors, 2 heads, and
 * the other standard sizes; anything else 18 and 2). False (logged) when
 * it cannot be opened.
 */
bool FloppyImage_Insert(FloppyImage *image, FloppyController *fdc, const char *path,
                        bool readOnly, bool writeProtected);
/* The image must hold a medium (else a stop): closes it and resets the drive's state. */
void FloppyImage_Eject(FloppyImage *image);

/* The data phase of a command; the answer is the transfer's result (or -2 pending). */
int64_t FloppyImage_ReadData(FloppyImage *image, FloppyDoneFn done, void *data);
int64_t FloppyImage_WriteData(FloppyImage *image, FloppyDoneFn done, void *data);
int64_t FloppyImage_FormatTrack(FloppyImage *image, FloppyDoneFn done, void *data);
int64_t FloppyImage_ReadIdOrTrack(FloppyImage *image, FloppyDoneFn done, void *data);
/* Completes a command without a transfer: status 2, ST0 drive + 0x28 (+ 0x40 write protected). */
void FloppyImage_CompleteNoTransfer(FloppyImage *image, FloppyDoneFn done, void *data);
/* Drops the transfer state and calls done with 0. */
void FloppyImage_Reset(FloppyImage *image, FloppyDoneFn done, void *data);

/* Fills the result bytes for the current command; sectors = the sectors transferred. */
void FloppyImage_SetResult(FloppyImage *image, uint32_t kind, uint32_t sectors);
/* The name of floppy type index (0-3); 4 and above give the first. */
const char *FloppyImage_TypeName(uint32_t index);
/* What an image that ends before sector 12 reads there. */
const uint8_t *FloppyImage_Template(void);
