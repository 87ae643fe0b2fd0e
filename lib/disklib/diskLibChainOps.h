/*
 * diskLibChainOps.h --
 *
 *    Operations on a disk as a whole and on its files: combining links of
 *    an open chain, pointing a child at another parent, renaming a disk
 *    with all its files, deleting a disk unless its metadata protects it,
 *    and listing the files of a disk. Rename, reparent, unlink and the
 *    listing open only the disk's own link, never its parents.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskObject.h"

struct KeySafeUserRing;

struct DiskChainInfo;
struct DiskLibCreateParams;

/*
 * Folds links first .. first + count - 1 of the open disk into the last
 * of them (the one nearest the base); waits for the end. count >= 2. The
 * receiving link's volume must hold what moves (kind 13 otherwise, with
 * the shortfall in 64 KiB units, before any data moves).
 */
DiskLibError DiskLib_Combine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                             DiskLibProgressFunc progress, void *progressData);
/*
 * The chain's step function for a combine whose caller runs the steps:
 * called after each step, it calls DiskChain_CombineStep to go on.
 */
typedef void (*DiskLibCombineStepFn)(void *data, DiskLibError result);
/*
 * DiskLib_Combine with an asynchronous end: with both a completion and a
 * step function the call answers 3 and the result (failures included)
 * reaches completion; the extents' modes are then the caller's. Without
 * both it waits, as DiskLib_Combine.
 */
DiskLibError DiskLib_CombineEx(DiskLibHandle *handle, uint32_t first, uint32_t count,
                               DiskLibProgressFunc progress, void *progressData,
                               DiskLibDoneFunc completion, void *completionData,
                               DiskLibCombineStepFn auxiliary, void *auxiliaryValue);
/* towardsChild folds the links into the first of them instead. */
DiskLibError DiskLibCombineInt(DiskLibHandle *handle, uint32_t first, uint32_t count,
                               DiskLibProgressFunc progress, void *progressData,
                               DiskLibDoneFunc completion, void *completionData,
                               DiskLibCombineStepFn auxiliary, void *auxiliaryValue,
                               bool towardsChild);
/* The bytes that combining the links into the receiving link needs (count 0: all from first). */
DiskLibError DiskLibSpaceForCombine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                                    bool towardsChild, uint64_t *bytes);
/* The smallest grain size of the extents of links first .. last (0 when none has one). */
uint64_t DiskLibSmallestGrain(uint32_t last, uint32_t first, const DiskChainInfo *info);
/*
 * The bytes a clone of the open disk into params' kind (the base's kind
 * without params) takes: for sparse into sparse the grains allocated
 * anywhere in the chain, the safety margin and the metadata; else the
 * capacity.
 */
DiskLibError DiskLib_GetSpaceForClone(DiskLibHandle *handle, const DiskLibCreateParams *params,
                                      uint64_t *bytes);
/* Rewrites the sparse extents of the disk's top link without gaps; waits for the end. */
DiskLibError DiskLib_Defragment(DiskLibHandle *handle, DiskLibProgressFunc progress,
                                void *progressData);
/*
 * Gives back the space of the top link's unused grains (option: 0 or 2
 * by copying, 1 in place). With a completion the result goes there and
 * the call answers 3; without one it waits.
 */
DiskLibError DiskLib_Shrink(DiskLibHandle *handle, DiskLibProgressFunc progress,
                            void *progressData, DiskLibDoneFunc completion,
                            void *completionData, uint32_t option);
/* Names newParent as the parent of child; content identifiers stay. */
DiskLibError DiskLib_Reparent(const char *childPath, const char *newParentPath,
                              const KeySafeUserRing *keys);
/*
 * Moves a one-link disk and all its files to newPath. A failure moves the
 * files already moved back and restores the old descriptor text.
 */
DiskLibError DiskLib_Rename(const char *oldPath, const char *newPath,
                            const KeySafeUserRing *keys);
/*
 * Deletes a one-link disk: its extent files (regular files only, never a
 * device), its tracking file and its descriptor. A "deletable" value of
 * "false" refuses with kind 59, a value other than "true" with kind 15.
 */
DiskLibError DiskLib_Unlink(const char *path, const KeySafeUserRing *keys);

typedef void (*DiskLibFileFn)(void *data, const char *fileName, uint32_t count, uint32_t index);
/* Calls fn for each extent file of a one-link disk (full paths). */
DiskLibError DiskLib_EnumerateChainFiles(const char *path, const KeySafeUserRing *keys,
                                         DiskLibFileFn fn, void *data);

/*
 * Puts the one-link disk at newPath in the place of the one at path, which
 * is deleted (force: even when its "deletable" key says "false"). A whole
 * disk is at path at every moment: two one-file disks in one directory
 * swap in one rename (the new disk's descriptor names its final file
 * first); others move the old disk to asidePath, the new one into place,
 * and only then delete the old one; a failure moves the old one back.
 * A process that dies on the way leaves a journal: the next open of path
 * puts the old disk back, or, once the new one is in place, deletes the
 * old one.
 */
DiskLibError DiskLibReplaceDisk(const char *path, const KeySafeUserRing *keys,
                                const char *newPath, const KeySafeUserRing *newKeys,
                                const char *asidePath, bool force);
/*
 * Deletes a disk that an operation left behind at path. One that was cut
 * off while taking another disk's place names that disk's file: only its
 * own file goes.
 */
DiskLibError DiskLibRemoveLeftover(const char *path, const KeySafeUserRing *keys);
/* Moves the disk at asidePath back to path when a replacement was cut off between its moves. */
DiskLibError DiskLibRestoreAside(const char *path, const char *asidePath,
                                 const KeySafeUserRing *keys);
