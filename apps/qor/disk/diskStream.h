/*
 * diskStream.h --
 *
 *    Streamed disks: a chain of the machine's own links over a local read
 *    cache over the base. The local form names a read cache
 *    ("<slot>.rcFileName") and a write cache ("<slot>.wcFileName") over a
 *    local base (the slot's disk file): the guest writes into the write
 *    cache, the read cache keeps what was read from the base. The remote
 *    form names a remote base ("<slot>.baseUrl") under a read cache
 *    ("<slot>.rcFileName"): blocks the guest reads are kept in the read
 *    cache, and a background prefetch copies the rest while the guest is
 *    idle. Once the copy is complete the read cache stands alone: the
 *    machine's lowest link names it as its parent, both settings go and
 *    the disk is an ordinary one from then on.
 *
 *    A remote-form disk (streamedLinks > 0):
 *
 *       open --Stream_OpenRemote--> streamed, cache-usage timer each second
 *       streamed --Stream_Prefetch(true)--> prefetching
 *       prefetching --pacing: guest busy or cache below 25 MiB--> held,
 *                     looked at again every 500 ms until one idle period
 *       prefetching --copy complete--> settled (settings gone, saved)
 *       prefetching --Stream_Prefetch(false) / close--> streamed
 *
 *    The copy runs on a disk-library worker; its pacing and done hooks
 *    hand their work to the main thread, where the timers, the settings
 *    and the publications are handled. The pending-write bookkeeping runs
 *    where the guest's requests are queued and completed, under the
 *    device's stream lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/disk/disk.h"

#define DISK_STREAM_RC_FMT "%s.rcFileName"
#define DISK_STREAM_WC_FMT "%s.wcFileName"
#define DISK_STREAM_URL_FMT "%s.baseUrl"
/* Power-on starts the prefetch of remote-form disks only when this is true. */
#define DISK_STREAM_PERSIST_CACHES "stream.persistReadCaches"

/* Both "%s.rcFileName" and "%s.wcFileName" are set. */
bool Stream_HasLocalCaches(const DiskDevice *device);
/* "%s.rcFileName" and "%s.baseUrl" are set and not empty. */
bool Stream_HasRemoteBase(const DiskDevice *device);

/*
 * Opens base (diskFile and its parents), read cache (copy on read) and
 * write cache and joins them: the write cache's handle and its path
 * (owned). On failure, logged, nothing stays open.
 */
DiskLibError Stream_OpenLocal(DiskDevice *device, const char *diskFile, uint32_t flags,
                              DiskLibHandle **handle, char **name);

/*
 * Opens the machine's own links (diskFile and its local parents), the read
 * cache (copy on read) and the remote base ("<slot>.baseUrl") and joins
 * them, top to bottom; starts the cache-usage timer. A link that names the
 * base URL or is the read cache itself is refused with kind 1. The chain's
 * handle and diskFile's path (owned). On failure, logged, nothing stays
 * open.
 */
DiskLibError Stream_OpenRemote(DiskDevice *device, const char *diskFile, uint32_t flags,
                               DiskLibHandle **handle, char **name);

/*
 * Starts (start) or stops the background prefetch of a remote-form disk:
 * 3 when it started, kind 1 for a disk that is not open and streamed,
 * kind 39 when one runs already; stopping answers success either way.
 */
DiskLibError Stream_Prefetch(DiskDevice *device, bool start);
/* Every hard disk of the machine: Stream_Prefetch(on) until one fails with other than 3. */
void Stream_PrefetchAll(bool on);
/* The device's disk closes: the prefetch stops, the timers go, the streaming fields clear. */
void Stream_Forget(DiskDevice *device);

/*
 * The guest-write bookkeeping of a streamed disk: a write queued while the
 * prefetch runs that touches a block not in the read cache is pending
 * until it completes; completed ones are counted for the pacing.
 */
void Stream_NoteWrite(DiskDevice *device, uint64_t serial, uint64_t startSector,
                      uint64_t sectorCount);
void Stream_WriteDone(DiskDevice *device, uint64_t serial);

/*
 * What the VM core gives the streamed disks; tests replace it.
 *
 * Filled by this module with the running machine's calls (diskStream.cpp);
 * Stream_SetCoreOps puts another in only for tests.
 */
struct StreamCoreOps {
   /* The read cache's present bytes and their growth per second. */
   void (*publishCached)(const char *device, uint64_t bytes, uint64_t growthPerSecond);
   /* The prefetch's progress message: start (percent 1), update, end (percent -1). */
   void (*progress)(const char *device, int percent);
};
/* Installs ops (NULL: the machine's own); returns the table replaced. */
const StreamCoreOps *Stream_SetCoreOps(const StreamCoreOps *ops);

/* The cache-usage timer's period and the pacing's look-again delay. */
enum : uint64_t { STREAM_CACHE_TICK_US = 1000000, STREAM_PACE_RETRY_US = 500000 };
/* The read cache's size above which it counts as warm. */
enum : uint64_t { STREAM_WARM_BYTES = 0x1900000 };

/*
 * Power-off of a local-form disk: the write cache is merged into the disk
 * file and deleted; the read cache, which only held the disk's old
 * content, is deleted too and both cache settings are removed, so the
 * disk opens as an ordinary one afterwards. False, logged, when the
 * merge fails; the caches stay then.
 */
bool Stream_CommitWriteCache(DiskDevice *device, const char *diskFile);

/* The bytes of the set bits of a presence bitmap (bit i of byte i / 8: block i). */
uint64_t Stream_CachedBytes(const uint8_t *bitmap, size_t bytes, uint64_t blockSectors);
