/*
 * vhdExtent.h --
 *
 *    The back end of extent type 4: a dynamic or differencing image in the
 *    published VHD layout. The file starts with a copy of the footer and
 *    the 1024-byte dynamic header; the block allocation table (BAT) maps
 *    each block to its sector in the file; a block is one sector bitmap
 *    (bit set: the sector is stored here) and then the block's data. New
 *    blocks are appended where the footer stands, and the footer is
 *    written again after them.
 *
 *    Every request on one open extent comes from one thread at a time (the
 *    chain above serialises them). Bitmap loads, block allocations and
 *    metadata writes are synchronous; in-place data transfers are queued
 *    with the I/O manager and complete through the piece's record.
 *
 *    Order of a write into a new block: bitmap, data and footer in one
 *    request at the end of the file, then the BAT. Into an allocated
 *    block whose bitmap bit is clear: the data, then the bitmap (whose
 *    bits revert when the data write fails). The BAT never points at a
 *    block whose bytes are not on the file.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskObject.h"
#include "disklib/flatExtent.h"

struct VhdBlockState;

struct VhdExtent {
   DiskObject header;
   char *path;
   char *directory;
   AioMgrFile *file;
   uint32_t openFlags;
   uint64_t allocationPoint;   /* sector of the footer at the end: where a new block goes */
   uint64_t extentStart;
   uint64_t capacity;          /* sectors */
   DiskLibVhdFooter footer;    /* the copy at offset 0, in host order */
   VhdDynHeader dynHeader;     /* in host order */
   uint8_t rawFooter[512];     /* as stored: written after each new block */
   VhdBlockState *blocks;      /* NULL after an information-only open */
};

enum : uint32_t {
   VHDEXTENT_BLOCK_2M = 0x200000,
   VHDEXTENT_BLOCK_512K = 0x80000,
   VHDEXTENT_UNALLOCATED = 0xFFFFFFFF,
};

/*
 * Opens the image named between the spec's quotes (relative to
 * directory). A file shorter than 1536 bytes is kind 1; a header that is
 * not a dynamic or differencing one, an unsupported block size or a BAT
 * that does not cover the capacity or lies outside the file is kind 15;
 * a failed BAT read is the I/O manager's error. With
 * DISKLIB_OPEN_INFO_ONLY the BAT is not loaded.
 */
DiskLibError VhdExtent_Open(uint32_t openFlags, uint32_t access, const char *spec,
                            const char *directory, size_t extraBytes, uint64_t extentStart,
                            uint64_t size, DiskLibKey *key, DiskExtent **extent);
DiskLibError VhdExtent_Close(DiskExtent *extent);
/*
 * Hands the piece to the link's PieceReady in runs of one state: 1 for
 * sectors this file does not hold in a differencing image (the parent
 * has them) and for blocks not allocated, 2 for sectors of an allocated
 * block of a dynamic image that are not stored (zeros), 0 for stored
 * ones. Each run is a new request that lives only during the call. A
 * bitmap that cannot be read completes the rest of the piece with the
 * error.
 */
DiskLibError VhdExtent_MapRequest(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                  AioMgrRequest *piece, DiskLibCompletion *completion,
                                  DiskLibPieceOverride override, uint32_t flags);
/* Reads or writes the piece (sectors from the extent's start); pending. */
DiskLibError VhdExtent_DoIO(DiskExtent *extent, DiskChain *chain, AioMgrRequest *piece,
                            DiskLibCompletion *completion);
DiskLibError VhdExtent_GetInfo(DiskExtent *extent, DiskExtentInfo **info);
DiskLibError VhdExtent_SetInfo(DiskExtent *extent, const DiskExtentInfo *info);
/*
 * A differencing image is a child whose parent file name comes from the
 * parent locators (a relative one joined to this image's directory wins)
 * or the parent's stored name; a dynamic image is a root with the VHD
 * geometry of its capacity.
 */
DiskLibError VhdExtent_GetParams(DiskExtent *extent, DiskExtentParams *params);
DiskLibError VhdExtent_Ioctl(DiskExtent *extent, uint32_t mode);
/*
 * Sets bit (extentStart + sector) / grainSize (LSB first in each byte) of
 * every group that holds a stored sector; *count is 0.
 */
DiskLibError VhdExtent_GetAllocationMap(DiskExtent *extent, uint64_t grainSize,
                                        uint8_t *bitmap, uint64_t *count);
/* Whether the open file is a dynamic or differencing image (both headers checked). */
bool VhdExtent_Probe(AioMgrFile *file);

extern const DiskExtentOps VhdExtent_Ops;
void VhdExtent_Install(void);
