/*
 * changeTracker.h --
 *
 *    The change-tracking file of a disk: for every block of the disk the
 *    epoch in which it was last written, behind a 512-byte header (magic
 *    0xF61972A2, little-endian). Between flushes the changes are held in
 *    memory as one bit set per epoch, newest first; a flush labels them
 *    and writes the changed table entries.
 *
 *    States of a tracker:
 *
 *       (none) --ChangeTracker_Create / ChangeTracker_CreateForDisk /
 *                ChangeTracker_Open--> open (file header written unclean,
 *                one epoch begun)
 *       open --ChangeTracker_MarkRange--> open (bits set in the newest epoch)
 *       open --ChangeTracker_Sync (force or countdown)--> open (table
 *                flushed; the flushed epoch retired, a new one begun)
 *       open --ChangeTracker_Resize--> open (table compacted, a new epoch
 *                of the new block count begun at once)
 *       open --ChangeTracker_Rename--> open (its file under the new disk's name)
 *       open --ChangeTracker_CloneTo / ChangeTracker_ForNewDisk--> open,
 *                and a second tracker open on a copy of the flushed file
 *                (or a new or reused file for the new disk)
 *       open --ChangeTracker_Replace--> (none) (closed; with replace, its
 *                file replaced by a clean copy of the other tracker's)
 *       open --ChangeTracker_Close--> (none) (flushed, header written clean)
 *       open --ChangeTracker_Delete--> (none) (file removed)
 *
 *    A header is checked before it is used: its block size and count must
 *    describe the disk's capacity and fit in the file, else the file must
 *    be recreated (code 14), as for a file of another capacity.
 */
#pragma once

#include <cstdint>

struct ChangeTracker;

/* Result codes (0 success; the disk library wraps others as kind 60). */
enum : uint32_t {
   CTK_OK = 0,
   CTK_NO_MEMORY = 3,
   CTK_TOO_MANY_BLOCKS = 4,
   CTK_ID_MISMATCH = 5,
   CTK_UNKNOWN_EPOCH = 6,
   CTK_FILE = 8,
   CTK_IO = 9,
   CTK_DELETE = 10,
   CTK_BAD_MAGIC = 12,
   CTK_VERSION = 13,
   CTK_RECREATE = 14,
   CTK_EXISTS = 15,
   CTK_RENAME = 16,
};

enum : uint32_t { CTK_MAGIC = 0xF61972A2, CTK_HEADER_SIZE = 512 };

/* The tracking file's name for a disk (malloc'd). */
char *ChangeTracker_FileName(const char *diskPath);
/* A new tracker (trackingPath NULL: kept in memory only); blockSize 0: the tracker's choice. */
uint32_t ChangeTracker_Create(const char *trackingPath, const char *diskPath, uint64_t capacity,
                              uint64_t blockSize, ChangeTracker **tracker);
/* Create with the file named after diskPath (NULL: in memory only). */
uint32_t ChangeTracker_CreateForDisk(const char *diskPath, uint64_t capacity, uint64_t blockSize,
                                     ChangeTracker **tracker);
/* Opens an existing file; a missing, unclean or mismatched one is recreated unless readOnly. */
uint32_t ChangeTracker_Open(const char *trackingPath, const char *diskPath, bool readOnly,
                            uint64_t capacity, ChangeTracker **tracker);
uint32_t ChangeTracker_Close(ChangeTracker *tracker);
uint32_t ChangeTracker_Delete(ChangeTracker *tracker);
void ChangeTracker_MarkRange(ChangeTracker *tracker, uint64_t start, uint64_t count);
uint32_t ChangeTracker_Sync(ChangeTracker *tracker, bool force);
/* Moves the file to the name of newDiskPath (15 when it exists and !overwrite). */
uint32_t ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath, bool overwrite);
/*
 * A copy of the tracking file (flushed first) for newDiskPath, opened as a
 * tracker of its own: the copy carries the identifier and epochs, so
 * queries against either keep working. A tracker without a file gets a
 * fresh one of its block size. 15 when the target exists; the target is
 * removed again on any other failure.
 */
uint32_t ChangeTracker_CloneTo(ChangeTracker *tracker, const char *newDiskPath,
                               ChangeTracker **clone);
/*
 * The tracker of a disk that takes this one's place (a combine's receiving
 * link). With a file: reuse opens newDiskPath's tracking file, else create
 * makes a fresh one of this block size, else none. Without a file: reuse
 * deletes newDiskPath's tracking file; none. *out is NULL for none.
 */
uint32_t ChangeTracker_ForNewDisk(ChangeTracker *tracker, const char *newDiskPath, bool create,
                                  bool reuse, ChangeTracker **out);
/*
 * Closes tracker; with replace, its file is replaced by a clean copy of
 * other's (other's changes are flushed first, other stays open). The old
 * file stays in place when the copy fails. Always frees tracker.
 */
uint32_t ChangeTracker_Replace(ChangeTracker *tracker, ChangeTracker *other, bool replace);
uint32_t ChangeTracker_Resize(ChangeTracker *tracker, uint64_t capacity);
const char *ChangeTracker_ErrorText(uint32_t code);

/* What tests and the library read of a tracker. */
const char *ChangeTracker_Path(const ChangeTracker *tracker);
uint64_t ChangeTracker_BlockSize(const ChangeTracker *tracker);
uint32_t ChangeTracker_BlockCount(const ChangeTracker *tracker);
uint32_t ChangeTracker_NextEpoch(const ChangeTracker *tracker);
uint32_t ChangeTracker_LastChangeEpoch(const ChangeTracker *tracker);
bool ChangeTracker_NeedsReset(const ChangeTracker *tracker);
/* The identifier text (47 characters). */
const char *ChangeTracker_Identifier(const ChangeTracker *tracker);
