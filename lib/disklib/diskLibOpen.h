/*
 * diskLibOpen.h --
 *
 *    Open disks: a user's program opens a virtual disk by the path of its
 *    descriptor, queues sector reads and writes (with a completion
 *    function, or waiting for the result), drains them, switches the
 *    extents' modes, joins two open chains and closes the disk. Every
 *    call but the two I/O entries checks its handle against the list of
 *    open disks.
 *
 *    States of a handle:
 *
 *       (none) --DiskLib_Open--> open (in the open-disk list)
 *       open --DiskLib_QueueIO--> open, requests queued -> completed
 *       open --DiskLib_Attach (as the base)--> (none): its links now
 *                                  belong to the child's chain
 *       open --DiskLib_Close / DiskLib_Exit--> (none)
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"

struct ChangeTracker;
struct DiskChain;
struct KeySafeUserRing;

/* Open flags (values of 0x1000000 and above are refused). */
enum : uint32_t {
   DISKLIB_FLAG_INFO_ONLY = 0x1,
   DISKLIB_FLAG_FOLLOW_PARENTS = 0x2,
   DISKLIB_FLAG_READ_ONLY = 0x4,
   DISKLIB_FLAG_LOCK = 0x8,
   DISKLIB_FLAG_BUFFERED = 0x10,
   DISKLIB_FLAG_WRITE_THROUGH = 0x20,
   DISKLIB_FLAG_PARENTS_SAME_ACCESS = 0x40,
   DISKLIB_FLAG_COPY_ON_READ = 0x80,
   DISKLIB_FLAG_KEEP_CONTENT_ID = 0x200,
   DISKLIB_FLAG_LENIENT = 0x400,
};

typedef void (*DiskLibIOFn)(void *data, DiskLibError result);

/*
 * Opens the disk whose descriptor is path. keys may be NULL (the disk is
 * then not encrypted). On failure nothing stays open.
 */
DiskLibError DiskLib_Open(const char *path, uint32_t flags, const KeySafeUserRing *keys,
                          DiskLibHandle **handle);
/* Kind 1 when the handle is not open (a second close, say). */
DiskLibError DiskLib_Close(DiskLibHandle *handle);
/* Hangs base's chain under child's; base is no handle any more on success. */
DiskLibError DiskLib_Attach(DiskLibHandle *base, DiskLibHandle *child);

/*
 * Queues a request (the caller keeps request; its buffers must live until
 * the result is delivered). With fn the result is 3 and fn gets the final
 * result once, possibly before the call returns; without fn the call
 * waits and returns it.
 */
DiskLibError DiskLib_QueueIO(DiskLibHandle *handle, const AioMgrRequest *request, DiskLibIOFn fn,
                             void *data);
/* One read of count sectors into buffer, through DiskLib_QueueIO. */
DiskLibError DiskLib_ReadSectors(DiskLibHandle *handle, uint64_t start, uint64_t count,
                                 void *buffer, DiskLibIOFn fn, void *data);
/* The same for a write (the buffer is only read). */
DiskLibError DiskLib_WriteSectors(DiskLibHandle *handle, uint64_t start, uint64_t count,
                                  const void *buffer, DiskLibIOFn fn, void *data);
/* Waits for and flushes every outstanding request. */
DiskLibError DiskLib_Sync(DiskLibHandle *handle);
/* Modes 0..3 go to the extents (write policies, back-end option off/on). */
DiskLibError DiskLib_Ioctl(DiskLibHandle *handle, uint32_t mode);
/* Owned, NULL-terminated keys (free each and the array), or NULL. */
char **DiskLib_GetMetadataKeys(DiskLibHandle *handle);
DiskLibError DiskLib_GetFragmentation(DiskLibHandle *handle, uint32_t *percentage);

/*
 * Locks the data keys of the chain's encrypted links into a new key safe
 * of link 0 for keys (kind 29 when keys is NULL or empty).
 */
DiskLibError DiskLib_Rekey(DiskLibHandle *handle, const KeySafeUserRing *keys);
/*
 * Seals every link's descriptor in an encrypted container under a new
 * key for keys, or (keys NULL) writes it as plain text again.
 */
DiskLibError DiskLib_ReencryptDescriptor(DiskLibHandle *handle, const KeySafeUserRing *keys);

/*
 * Starts change tracking: with withFile a tracking file beside link 0's
 * descriptor (named in it), else a tracker kept in memory. blockSize 0:
 * the tracker's choice. Kind 60 code 1 when tracking already runs.
 */
DiskLibError DiskLib_EnableTracking(DiskLibHandle *handle, uint64_t blockSize, bool withFile);
/* how 1 closes the tracker, 2 deletes its file and clears link 0's name; 0 does nothing. */
DiskLibError DiskLibStopTracking(DiskLibHandle *handle, uint32_t how);
/* The handle's block cache, or NULL. */
struct DiskCache *DiskLib_CacheOf(DiskLibHandle *handle);
/* Takes the block cache from an open handle, which then works without one; NULL when none. */
struct DiskCache *DiskLibDetachCache(DiskLibHandle *handle);
/* The handle's tracker, or NULL. */
ChangeTracker *DiskLib_TrackerOf(DiskLibHandle *handle);

/* The chain below an open handle (for the library's own layers), or NULL. */
DiskChain *DiskLib_ChainOf(DiskLibHandle *handle);
/* The handle's statistics. */
void DiskLib_GetCounters(DiskLibHandle *handle, uint32_t *completed, uint32_t *fragmented,
                         uint32_t *spanning);
