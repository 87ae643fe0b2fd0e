/*
 * snapshotRoaming.h --
 *
 *    Roaming virtual machines: the master copy lives in a directory that
 *    may be remote, the machine runs from a local cache (a shadow copy of
 *    its configuration and state files in a per-machine cache directory,
 *    every disk given a local read cache and write cache on top of the
 *    master's disk). The master's configuration lists the sessions of the
 *    hosts that use it. Every operation returns a SnapshotError.
 *
 *    Shadow levels ("roamingVM.shadowLevel" in the shadow configuration):
 *
 *       0 --Snapshot_SessionShadow--> 1 (configuration copied; locked, so
 *                                        disks not yet pointed at the master)
 *       1 --Snapshot_SessionShadow / Snapshot_UnlockRoamingVM--> 2 (disks
 *                                        pointed at the master copy)
 *       2 --Snapshot_SessionShadow--> 3 (disk caches made, session listed)
 *       3 --Snapshot_SessionShadow--> 4 (state files copied in as well)
 *       3, 4 --Snapshot_SessionCommit / Snapshot_SessionDiscard--> 0
 *       3, 4 --Snapshot_SessionCommitPartial--> same level, fresh caches
 *
 *    A session carries a syncing mark in the master's list while its
 *    merge runs, so that a merge cut short is finished by the next
 *    initialisation (a recovery sync) and refused to other hosts.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"

struct KeyLocatorState;
struct KeySafeUserRing;
struct RoamingVMInfo;

/* Progress by bytes: (data, percent); false asks to stop where that is possible. */
typedef bool (*RoamingVMProgressFunc)(void *data, int percent);

/*
 * The disk operations the cache is built and merged with. Paths are full
 * paths of disk descriptors; keys unlock encrypted disks (NULL: plain).
 * Every entry returns a DiskLibError (0 success).
 *
 * Filled by this module with the disk library's calls
 * (snapshotRoamingDisks.cpp); Snapshot_SetRoamingVMDiskOps puts another in
 * only for tests.
 */
struct RoamingVMDiskOps {
   /* A new child disk at childPath over the disk at parentPath. */
   DiskLibError (*createChild)(void *data, const char *parentPath, const char *childPath,
                               KeySafeUserRing *keys);
   /* The parent's path of a disk (NULL *parent: none); *parent is freed by the caller. */
   DiskLibError (*getParent)(void *data, const char *path, KeySafeUserRing *keys, char **parent);
   /* The bytes the disk's own link holds. */
   DiskLibError (*allocatedSize)(void *data, const char *path, KeySafeUserRing *keys,
                                 uint64_t *bytes);
   /*
    * Writes the child's data, and that of any link between them, into its
    * ancestor parentPath, which then reads as the child did; the child's
    * files stay until unlinked. progress (may be NULL) hears how much of
    * the fold is done; its answer is ignored.
    */
   DiskLibError (*combine)(void *data, const char *parentPath, const char *childPath,
                           KeySafeUserRing *keys,
                           bool (*progress)(void *data, uint64_t done, uint64_t total),
                           void *progressData);
   /* A copy of the disk's own link at targetPath, with the same parent. */
   DiskLibError (*cloneLink)(void *data, const char *path, const char *targetPath,
                             KeySafeUserRing *keys);
   /* Makes parentPath (which reads as the old parent) the parent of the disk at childPath. */
   DiskLibError (*reparent)(void *data, const char *childPath, const char *parentPath,
                            KeySafeUserRing *keys);
   /* Deletes the disk's own files. */
   DiskLibError (*unlink)(void *data, const char *path, KeySafeUserRing *keys);
   void *data;
   /*
    * Releases the file locks that processes which have ended left on the
    * disk's own files (NULL: nothing to release). A lock still held by a
    * live process of this host is a failure.
    */
   DiskLibError (*releaseLocks)(void *data, const char *path, KeySafeUserRing *keys);
};

/*
 * Installs the disk operations (NULL: the built-in ones over the disk
 * library, which the caller has started). Set once at start-up, before
 * any roaming operation runs.
 */
void Snapshot_SetRoamingVMDiskOps(const RoamingVMDiskOps *ops);

bool Snapshot_IsRoamingVM(const char *configPath);
/* *info is NULL (and the result success) for a machine that is not roaming. */
SnapshotError Snapshot_InitRoamingVMCache(const char *configPath, bool processConfig,
                                          RoamingVMInfo **info);
void Snapshot_FreeRoamingVMInfo(RoamingVMInfo *info);
char *Snapshot_GetRoamingVMMasterPath(const RoamingVMInfo *info);
char *Snapshot_GetRoamingVMCachePath(const RoamingVMInfo *info);
int Snapshot_GetRoamingVMShadowLevel(const RoamingVMInfo *info);
bool Snapshot_RoamingVMNeedsRecovery(const RoamingVMInfo *info);
/* The cache root: "pref.roamingVM.cacheDir", else "Roaming VM cache" in the user's data. */
char *Snapshot_GetRoamingVMCacheDir(void);

SnapshotError Snapshot_SessionShadow(RoamingVMInfo *info, int level,
                                     RoamingVMProgressFunc progress, void *data);
SnapshotError Snapshot_SessionCommit(RoamingVMInfo *info, RoamingVMProgressFunc progress,
                                     void *data);
SnapshotError Snapshot_SessionCommitPartial(RoamingVMInfo *info, bool unlocked,
                                            RoamingVMProgressFunc progress, void *data);
SnapshotError Snapshot_SessionDiscard(RoamingVMInfo *info);
SnapshotError Snapshot_SessionCommitPolicyFiles(const char *configPath);
SnapshotError Snapshot_CombinePendingDisks(RoamingVMInfo *info, RoamingVMProgressFunc progress,
                                           void *data);
SnapshotError Snapshot_DiscardAndCreateNewCaches(RoamingVMInfo *info);
SnapshotError Snapshot_ValidateRoamingVMSessions(RoamingVMInfo *info);
SnapshotError Snapshot_UnlockRoamingVM(RoamingVMInfo *info, KeyLocatorState *keyRing,
                                       KeySafeUserRing *keyCache);

/*
 * The pending-link name beside a master disk: "<name>-pendingNNN.<ext>"
 * with the first number 0-99 whose file does not exist (an existing
 * "-pendingNNN" suffix of the name is dropped first); NULL when all are taken.
 */
char *Snapshot_RoamingVMPendingName(const char *diskPath);
