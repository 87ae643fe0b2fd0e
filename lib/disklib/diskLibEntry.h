/*
 * diskLibEntry.h --
 *
 *    Entry points that only the VM process calls on an open disk: a
 *    combine that folds links into the child, and the two operations on
 *    a handle's block cache (asking whether there is one, and dropping
 *    it so the disk goes on without). The cache holds no dirty data
 *    (writes go to the chain at once), so dropping it loses nothing.
 *    Beside them, thin forwarders to the disk object's operations.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"

struct DiskLibHandle;

/*
 * DiskLib_CombineEx with the final flag set: the links first .. first +
 * count - 1 are folded into the first of them (the one nearest the
 * child) instead of the last.
 */
DiskLibError DiskLib_CombineReverse(DiskLibHandle *handle, uint32_t first, uint32_t count,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskLibDoneFunc completion, void *completionData,
                                    DiskLibCombineStepFn auxiliary, void *auxiliaryValue);

/* TRUE for an open disk with a block cache; a handle that is not open is logged. */
bool DiskLib_HasCache(DiskLibHandle *handle);

/*
 * Waits for the handle's requests, flushes the chain and releases the
 * block cache; later requests go straight to the chain. Kind 2 when the
 * library is not started, 1 for a handle that is not open, 6 for a disk
 * opened read-only or for information only, kind 60 code 2 when there is
 * no cache (the disk is left as it was), kind 60 with the flush's result
 * as code when the flush failed (the cache is released all the same);
 * else what quiescing the chain answers.
 */
DiskLibError DiskLib_DropCache(DiskLibHandle *handle);

/* ---- forwarders to the disk object ---- */

typedef void (*DiskLibHandleFn)(DiskLibHandle *handle, void *data);
/* Calls fn for every disk open now (none when the library is not started). */
void DiskLib_ForEachOpenDisk(DiskLibHandleFn fn, void *data);
/* The disk's capacity in sectors, 0 for a handle that is not open. */
uint64_t DiskLib_GetCapacity(DiskLibHandle *handle);
/* The sectors the top link's extents take on their volume, 0 when unknown. */
uint64_t DiskLib_GetUsedSectors(DiskLibHandle *handle);
/* A new content identifier for the top link; 0 and nothing done for a disk opened with 0x200. */
DiskLibError DiskLib_RefreshContentId(DiskLibHandle *handle);
/*
 * The grains of grainSize sectors that any link holds: *map (freed by the
 * caller) one bit per grain, *grains the grain count, *allocated the
 * count the links report.
 */
DiskLibError DiskLib_GetAllocationMap(DiskLibHandle *handle, uint64_t grainSize,
                                      uint64_t *grains, uint64_t *allocated, uint8_t **map);
/* The disk kind of the top link (DISKLIB_KIND_*), DISKLIB_KIND_COUNT when unknown. */
uint32_t DiskLib_GetKind(DiskLibHandle *handle);
/* The name of an error kind ("SUCCESS", "FAILED", ...), "UNKNOWN" above 64. */
const char *DiskLib_ErrorKindName(uint32_t kind);

/*
 * The ignore-permissions option ("diskLib.ignorePermissions"): while it is
 * on, requests that an extent's access mode refuses (kind 16) are done.
 * The VM process switches it from its device threads and the completing
 * workers while requests run, so both calls are atomic on the option's
 * byte.
 */
void DiskLib_SetIgnorePermissions(bool on);
bool DiskLib_GetIgnorePermissions(void);
