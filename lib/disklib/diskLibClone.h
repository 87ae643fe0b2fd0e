/*
 * diskLibClone.h --
 *
 *    Clone and grow. A clone writes what an open disk reads (its whole
 *    chain) into a new stand-alone disk described by creation parameters;
 *    the new disk reads the same and carries the source's content
 *    identifier and metadata. Grow makes a disk larger by cloning it into
 *    a larger temporary disk that then takes its place. A failed or
 *    cancelled clone leaves no destination; a failed grow leaves the
 *    original disk at its path.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskObject.h"

struct KeySafeUserRing;

/*
 * Clones the open source into a new disk at params->path. The capacity is
 * the source's; an adapter outside 1..4 is the source's. The progress
 * function sees the creation and then the copy on one scale.
 */
DiskLibError DiskLib_Clone(DiskLibHandle *source, const DiskLibCreateParams *params,
                           DiskLibProgressFunc progress, void *progressData);
/* growMode keeps the params' capacity (at least the source's; kind 42 otherwise). */
DiskLibError DiskLibCloneInt(const DiskLibCreateParams *params, DiskLibHandle *source,
                             DiskLibProgressFunc progress, void *progressData, bool growMode,
                             bool keepUuid, bool keepGeometry);
/*
 * Grows the disk at path to newCapacity sectors (sparse kinds: rounded up
 * to whole grains). keepGeometry keeps the recorded geometry.
 */
DiskLibError DiskLib_Grow(const char *path, const KeySafeUserRing *keys, uint64_t newCapacity,
                          bool keepGeometry, DiskLibProgressFunc progress, void *progressData);
