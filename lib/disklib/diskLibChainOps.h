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

/*
 * Folds links first .. first + count - 1 of the open disk into the last
 * of them (the one nearest the base); waits for the end. count >= 2. The
 * receiving link's volume must hold what moves (kind 13 otherwise,
 * before any data moves).
 */
DiskLibError DiskLib_Combine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                             DiskLibProgressFunc progress, void *progressData);
/* The bytes that combining the links into the receiving link needs. */
DiskLibError DiskLibSpaceForCombine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                                    uint64_t *bytes);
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
