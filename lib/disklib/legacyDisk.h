/*
 * legacyDisk.h --
 *
 *    Disks without a descriptor text of their own: images of other formats
 *    that a path names directly (a dynamic or differencing VHD, a fixed
 *    VHD, a block-table image, a raw image with the block-table image
 *    extension). Each opener asks the image's extent for its header
 *    values and fills the DiskDescriptor as if a descriptor had been read
 *    (extent list, create type, content identifiers, parent hint, and the
 *    "virtualHWVersion", "toolsVersion", "adapterType" and geometry
 *    entries), so that the links above see one model.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

struct DiskDescriptor;
struct DiskExtent;

/* Container kinds of these disks (beside those of diskDescriptor.h). */
enum : uint32_t {
   DISKDESC_VHD = 8,
   DISKDESC_FIXED_VHD = 9,
   DISKDESC_BLOCK_TABLE = 12,
   DISKDESC_BLOCK_TABLE_RAW = 13,
};

/*
 * The kind of a file that holds no descriptor text (desc->path open as
 * file): one of the kinds above, a bundle's image (diskBundle.h), or 0
 * when it is none of them.
 */
uint32_t LegacyDisk_ProbeForeign(const char *path, AioMgrFile *file);
/*
 * Fills desc (of one of the kinds above) from its image's header values;
 * the caller then opens the extents. Failures of the image's open are
 * returned after a log line.
 */
DiskLibError LegacyDisk_OpenForeign(DiskDescriptor *desc, uint32_t flags);

/*
 * A legacy sparse disk that a path names directly (kind 2): its header
 * gives the descriptor values; the disk is the path and its numbered
 * companions, each at most the header's largest extent size. Kind 15 when
 * the path is not the disk's first file.
 */
DiskLibError LegacySparse_Open(DiskDescriptor *desc, uint32_t flags);
/*
 * Writes the descriptor's values (content identifier, versions, adapter,
 * parent or geometry) into the header of every extent from firstExtent on;
 * without a hardware version (or a whole geometry for a base) nothing is
 * written.
 */
DiskLibError LegacySparse_WriteInfo(DiskDescriptor *desc, DiskExtent *firstExtent);

/*
 * The legacy line-based description (kind 1, legacyDesc.cpp): whether the
 * file's first lines name a drive type or a device (one, not both).
 */
bool LegacyDesc_Probe(const char *path);
/* Fills desc from the description (extents, create type, database); kind 15 on bad lines. */
DiskLibError LegacyDesc_Open(DiskDescriptor *desc, uint32_t flags);
/* Rewrites the description's version lines from the database, keeping every other line. */
DiskLibError LegacyDesc_Write(DiskDescriptor *desc);
