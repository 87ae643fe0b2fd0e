/*
 * floppyPass.h --
 *
 *    The floppy controller's pass-through back end: a drive slot backed by
 *    a host floppy drive, reached through the host's floppy driver (its
 *    device node and the <linux/fd.h> requests: FDGETPRM for the medium's
 *    geometry, FDPOLLDRVSTAT for the drive's state, FDFLUSH to drop the
 *    driver's buffers of a changed medium, FDFMTBEG/FDFMTTRK/FDFMTEND to
 *    format a track). Every call on the host goes through a table of
 *    functions (FloppyPassHost) that a test replaces by a fake drive.
 *
 *    A drive's states:
 *
 *       closed --FloppyPass_Open--> ready (geometry from FDGETPRM)
 *       ready --FloppyPass_Refresh: no medium (FD_DISK_CHANGED)--> empty
 *       empty --FloppyPass_Refresh: a medium (new generation): FDFLUSH,
 *              FDGETPRM, the change noted--> ready
 *       ready/empty --FloppyPass_Refresh or a transfer: the node fails
 *              (ENODEV, ENXIO)--> lost
 *       any --FloppyPass_Disconnect--> closed (FDFLUSH, the node closed)
 *       ready/empty --FloppyPass_Checkpoint restore--> empty (re-learnt at
 *              the next refresh, reported as a medium change)
 *
 *    Like the image back end, a started operation moves its data at once
 *    and holds its completion until the next FloppyPass_Poll.
 *
 *    Device thread, under the floppy device's lock.
 */
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "qor/devices/legacy/floppyImg.h"

struct CheckpointCtx;
struct FloppyPassDrive;

/* How the back end reaches the host; every call answers as its system call does (errno). */
struct FloppyPassHost {
   int (*open)(const char *path, int flags);
   int (*ioctl)(int fd, unsigned long request, void *arg);
   ssize_t (*pread)(int fd, void *buffer, size_t length, off_t offset);
   ssize_t (*pwrite)(int fd, const void *buffer, size_t length, off_t offset);
   int (*close)(int fd);
};

/* Puts host in place (NULL: the host's own calls); the previous table. */
const FloppyPassHost *FloppyPass_SetHost(const FloppyPassHost *host);

enum {
   FLOPPYPASS_CLOSED = 0,
   FLOPPYPASS_READY = 1,
   FLOPPYPASS_EMPTY = 2,
   FLOPPYPASS_LOST = 3,
   /* FloppyPass_Start's kinds. */
   FLOPPYPASS_READ = 0,
   FLOPPYPASS_WRITE = 1,
   FLOPPYPASS_OTHER = 2,
   FLOPPYPASS_FORMAT = 3,
};

/* Whether a backing name is a host drive: anything but a regular file (a node, or nothing). */
bool FloppyPass_IsHostDrive(const char *name);

FloppyPassDrive *FloppyPass_Create(uint32_t unit);
/* Closes the host drive when open and frees the record. NULL is ignored. */
void FloppyPass_Free(FloppyPassDrive *p);

/*
 * Opens the host drive at path read-write (read-only when the medium
 * refuses writing) and learns its geometry: true and the geometry (sectors
 * per track, heads, the floppy type index), or false with *why a new text
 * that says what failed (the caller frees it).
 */
bool FloppyPass_Open(FloppyPassDrive *p, const char *path, int32_t *sectorsPerTrack,
                     int32_t *heads, int32_t *typeIndex, char **why);
/* The drive's state (FLOPPYPASS_*). */
int FloppyPass_State(const FloppyPassDrive *p);
/* The geometry the drive knows now. */
void FloppyPass_Geometry(const FloppyPassDrive *p, int32_t *sectorsPerTrack, int32_t *heads,
                         int32_t *cylinders);

/*
 * Polls the host drive: FLOPPYIMG_MEDIUM_PRESENT (1), 2 no medium,
 * FLOPPYIMG_MEDIUM_LOST (3, the drive is gone or closed). *changed (when
 * given) says whether a new medium came in since the last refresh.
 */
int32_t FloppyPass_Refresh(FloppyPassDrive *p, bool *changed);
/* Status register 3's medium bits: write protected (0x40), two sides (0x08). */
uint8_t FloppyPass_SenseMedia(FloppyPassDrive *p);

/*
 * A data operation of the kind FLOPPYPASS_* (name for the log): the bytes
 * move at once through the host drive and the result bytes are filled;
 * FLOPPYIMG_PENDING and done(status) at the next poll (status: bytes, or
 * negative an error).
 */
int32_t FloppyPass_Start(FloppyPassDrive *p, uint32_t kind, const char *name,
                         const FloppyImgXfer *x, FloppyImgDoneFn done, void *data);
/* Delivers a held completion; true when one was. */
bool FloppyPass_Poll(FloppyPassDrive *p);
bool FloppyPass_HasPending(const FloppyPassDrive *p);

/* Lets the host drive go: its buffers flushed, the node closed, a held completion dropped. */
void FloppyPass_Disconnect(FloppyPassDrive *p);

/*
 * The back end's checkpoint items of drive index: its medium generation
 * and change flag. A restored drive has its medium re-learnt at the next
 * refresh, which reports a change. False when an item failed.
 */
bool FloppyPass_Checkpoint(FloppyPassDrive *p, CheckpointCtx *ctx, int32_t index);
