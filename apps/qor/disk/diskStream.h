/*
 * diskStream.h --
 *
 *    Streamed disks: a chain of the machine's own links over a local read
 *    cache over the base. The local form names a read cache
 *    ("<slot>.rcFileName") and a write cache ("<slot>.wcFileName") over a
 *    local base (the slot's disk file): the guest writes into the write
 *    cache, the read cache keeps what was read from the base. The remote
 *    form names a remote base ("<slot>.baseUrl") under a read cache.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/disk/disk.h"

#define DISK_STREAM_RC_FMT "%s.rcFileName"
#define DISK_STREAM_WC_FMT "%s.wcFileName"
#define DISK_STREAM_URL_FMT "%s.baseUrl"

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
 * Power-off of a local-form disk: the write cache is merged into the disk
 * file and deleted; the read cache, which only held the disk's old
 * content, is deleted too and both cache settings are removed, so the
 * disk opens as an ordinary one afterwards. False, logged, when the
 * merge fails; the caches stay then.
 */
bool Stream_CommitWriteCache(DiskDevice *device, const char *diskFile);

/* The bytes of the set bits of a presence bitmap (bit i of byte i / 8: block i). */
uint64_t Stream_CachedBytes(const uint8_t *bitmap, size_t bytes, uint64_t blockSectors);
