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
/*
 * The new disk becomes a child of the source's parent (kinds 2, 7 and
 * 22) that holds the source's own sectors; it reads as the source does.
 */
DiskLibError DiskLib_CloneWithParams(DiskLibHandle *source, const DiskLibCreateParams *params,
                                     DiskLibProgressFunc progress, void *progressData);
/*
 * growMode keeps the params' capacity (at least the source's; kind 42
 * otherwise); without standAlone the clone is a child of the source's
 * parent (kind 1 for a source without one). With keyCache, the copy of a
 * source whose descriptor is encrypted gets its descriptor encrypted
 * with those keys.
 */
DiskLibError DiskLibCloneInt(const DiskLibCreateParams *params, DiskLibHandle *source,
                             DiskLibProgressFunc progress, void *progressData,
                             const KeySafeUserRing *keyCache, bool growMode, bool standAlone,
                             bool keepUuid, bool keepGeometry);
/* Creates params' disk as a child of the parent of the source's top link. */
DiskLibError DiskLibCreateChildOfParent(const DiskLibCreateParams *params,
                                        DiskLibHandle *source);
/*
 * Grows the disk at path to newCapacity sectors (sparse kinds: rounded up
 * to whole grains). keepGeometry keeps the recorded geometry.
 */
DiskLibError DiskLib_Grow(const char *path, const KeySafeUserRing *keys, uint64_t newCapacity,
                          bool keepGeometry, DiskLibProgressFunc progress, void *progressData);
