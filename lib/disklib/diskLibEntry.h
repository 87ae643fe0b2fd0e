/*
 * diskLibEntry.h --
 *
 *    Entry points that only the VM process calls on an open disk: a
 *    combine that folds links into the child, and the two operations on
 *    a handle's block cache (asking whether there is one, and dropping
 *    it so the disk goes on without). The cache holds no dirty data
 *    (writes go to the chain at once), so dropping it loses nothing.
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
