/*
 * snapshot.h --
 *
 *    The snapshot library: the snapshot tree of a virtual machine kept in
 *    its ".pqsd" database beside the ".qor" configuration, the snapshot
 *    files (".pqsn", checkpoint files) that describe each snapshot, and
 *    the 64-bit SnapshotError every operation returns. Operations take
 *    the configuration path, the key-locator state and the user ring that
 *    unlock an encrypted virtual machine; they open and lock the files,
 *    do their work and close them again, caching nothing between calls.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct KeyLocatorState;
struct KeySafeUserRing;
struct ItemArray;
typedef uint32_t DiskLibError;

/* Kind in the low 32 bits (0 success), the wrapped layer's code in the high 32 bits. */
struct CryptoKey;

typedef uint64_t SnapshotError;

enum SnapshotErrorKind {
   SNAPSHOT_SUCCESS = 0,
   SNAPSHOT_INVAL = 1,
   SNAPSHOT_MEM = 2,
   SNAPSHOT_FILEIO = 3,       /* code: a FileIOResult */
   SNAPSHOT_DUMPER = 4,
   SNAPSHOT_DISKLIB = 5,      /* code: a disk library error */
   SNAPSHOT_DICTIONARY = 6,
   SNAPSHOT_NOTFOUND = 7,
   SNAPSHOT_EXISTS = 8,
   SNAPSHOT_VERSION = 9,
   SNAPSHOT_NOPERM = 10,
   SNAPSHOT_CONFIG = 11,
   SNAPSHOT_NOCHANGE = 12,
   SNAPSHOT_CHECKPOINT = 13,
   SNAPSHOT_LOCKED = 14,
   SNAPSHOT_INCONSISTENT = 15,
   SNAPSHOT_NAMETOOLONG = 16,
   SNAPSHOT_NOTPATH = 17,
   SNAPSHOT_TAMBLORFILE = 18,
   SNAPSHOT_TEMPLATE = 19,
   SNAPSHOT_DISKLOCKED = 20,
   SNAPSHOT_DUPLICATEDISK = 21,
   SNAPSHOT_ENCFILE = 22,     /* code: an encrypted-file result */
   SNAPSHOT_CRYPTO = 23,
   SNAPSHOT_SHADOWCORRUPT = 24,
   SNAPSHOT_MASTERCORRUPT = 25,
   SNAPSHOT_SESSCONFLICT = 26,
   SNAPSHOT_SYNCINPROGRESS = 27,
   SNAPSHOT_SHADOWWRITE = 28,
   SNAPSHOT_MASTERWRITE = 29,
   SNAPSHOT_CACHECONFLICT = 30,
   SNAPSHOT_SESSIONLOST = 31,
   SNAPSHOT_MASTERMISSING = 32,
   SNAPSHOT_INDEPDISK = 33,
   SNAPSHOT_NOSPACE = 34,
   SNAPSHOT_MAXSNAPSHOTS = 35,
   SNAPSHOT_MINFREESPACE = 36,
   SNAPSHOT_UNKNOWNUID = 37,
   SNAPSHOT_INUSE = 38,
   SNAPSHOT_RRSUSPEND = 39,
   SNAPSHOT_NUM_KINDS = 40,
};

inline SnapshotError
SnapshotMakeError(uint32_t kind, uint32_t code = 0)
{
   return (SnapshotError)code << 32 | kind;
}
inline uint32_t
SnapshotErrorKind(SnapshotError err)
{
   return (uint32_t)err;
}
inline uint32_t
SnapshotErrorCode(SnapshotError err)
{
   return (uint32_t)(err >> 32);
}

/* The catalogue message of the kind (for kinds 3 and 22 the wrapped layer's). */
const char *Snapshot_ErrorMsg(SnapshotError err);
/* The same without its "@&!*@*@(id)" prefix. */
const char *Snapshot_ErrorText(SnapshotError err);
/* Both layers' "cancelled": kind 5 with disk code 33, kind 3 with file code 1. */
bool Snapshot_IsCancelError(SnapshotError err);

/* Progress of a long operation in percent; false cancels it. */
typedef bool (*SnapshotProgressFunc)(void *data, int percent);

/* A singly linked list of owned strings. */
struct SnapshotStringList {
   char *str;
   SnapshotStringList *next;
};
void SnapshotStringList_Free(SnapshotStringList *list);

/* One recording referenced by a snapshot. */
struct SnapshotVPlay {
   char *sessionName;
   char *fileName;
   int64_t elapsedTime;
   int64_t brCnt;
   int64_t eip;
   int64_t ecx;
};

/* Node types. */
enum {
   SNAPSHOT_TYPE_POWERED_OFF = 0,
   SNAPSHOT_TYPE_POWERED_ON = 1,
   SNAPSHOT_TYPE_SUSPENDED = 2,
   SNAPSHOT_TYPE_SCREENSHOT = 3,
};

/* One snapshot or screenshot of the copy handed to callers; -1 is "none" for the indices. */
struct SnapshotTreeEntry {
   uint32_t uid;
   char *fileName;
   char *displayName;
   char *description;
   SnapshotStringList *cloneList;
   int type;
   uint32_t clientFlags;
   uint32_t *tiers;            /* ended by 0 */
   int64_t createTime;         /* microseconds since 1970 */
   bool hasIndependentDisk;
   int numVPlays;
   SnapshotVPlay *vplays;
   SnapshotStringList *diskFiles;     /* last disk first */
   SnapshotStringList *auxDiskFiles;
   int parent;
   int nextSibling;
   int firstChild;
};

struct SnapshotTree {
   bool hasSuspendState;
   bool hasIndependentDisk;
   bool needsConsolidate;
   SnapshotStringList *cloneOf;
   char *dbPath;
   int current;                /* entry index of the current snapshot, -1 when none */
   int mruCount;
   uint32_t *mru;
   int numEntries;
   SnapshotTreeEntry *entries;
};

SnapshotError Snapshot_GetTree(const char *configPath, KeyLocatorState *ctx,
                               KeySafeUserRing *ring, SnapshotTree **tree);
SnapshotError Snapshot_GetTreeEx(const char *configText, const char *dbText,
                                 SnapshotTree **tree);
void Snapshot_FreeTree(SnapshotTree *tree);
SnapshotTree *Snapshot_CopyTree(const SnapshotTree *tree);

/*
 * The disks of the current state, last disk first: device names ("scsi0:0")
 * and full paths, both lists freed by the caller.
 */
SnapshotError Snapshot_GetCurrentDisks(const char *configPath, KeyLocatorState *ctx,
                                       KeySafeUserRing *ring, SnapshotStringList **devices,
                                       SnapshotStringList **files, int *count);
/*
 * The base disks of the machine: the bottom disk of every chain that its
 * current state and its snapshots use (full paths, last found first; the
 * list freed by the caller with SnapshotStringList_Free).
 */
SnapshotError Snapshot_GetBaseDisks(const char *configPath, KeyLocatorState *ctx,
                                    KeySafeUserRing *ring, SnapshotStringList **files,
                                    int *count);
/* The suspend state file of the machine when it has one (full path), or an empty list. */
SnapshotError Snapshot_GetSuspendFiles(const char *configPath, KeyLocatorState *ctx,
                                       KeySafeUserRing *ring, SnapshotStringList **files);

/* One screenshot of a checkpoint file (an ItemArray of these). */
struct SnapshotScreenshot {
   uint8_t *imageData;         /* PNG bytes, owned */
   uint64_t imageLength;
   uint16_t displayId;
   uint16_t isPrimary;
   int32_t positionX;
   int32_t positionY;
};

/*
 * Reads the machine's snapshot configuration record and gives a copy of
 * its data key (*dataKey NULL for a plain machine; released by the caller
 * with CryptoKey_Release). Kind 9 when snapshots are not allowed on it.
 */
SnapshotError Snapshot_GetDataKey(const char *configPath, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, CryptoKey **dataKey);

/* The configuration text stored in snapshot uid; *text is freed by the caller. */
SnapshotError Snapshot_GetConfig(const char *configPath, KeyLocatorState *ctx,
                                 KeySafeUserRing *ring, uint32_t uid, char **text);
/* Replaces that text in place; the snapshot database is not changed. */
SnapshotError Snapshot_SetConfig(const char *configPath, KeyLocatorState *ctx,
                                 KeySafeUserRing *ring, uint32_t uid, const char *text);

/*
 * Screenshots are appended to *shots, an ItemArray of SnapshotScreenshot
 * (a zeroed ItemArray will do); on failure nothing is appended.
 */
SnapshotError Snapshot_GetSnapshotScreenshotEx(const char *configPath, KeyLocatorState *ctx,
                                               KeySafeUserRing *ring, uint32_t uid,
                                               ItemArray *shots);
SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *configPath, KeyLocatorState *ctx,
                                                KeySafeUserRing *ring, ItemArray *shots);
SnapshotError Snapshot_GetSnapshotScreenshotFromBuffers(const char *configText,
                                                        const char *dbText, uint32_t uid,
                                                        ItemArray *shots);
/* Frees the image bytes of every record and the array's storage. */
void Snapshot_FreeScreenshots(ItemArray *shots);

/* ---- library set-up, MRU list, rolling tiers, whole machines ---- */

/* One rolling tier: snapshots taken every interval, at most maximum kept. */
struct SnapshotRollingTier {
   uint32_t uid;
   int32_t interval;
   int32_t timeSinceLast;
   int32_t maximum;
   uint32_t baseTier;
   int32_t baseTierInterval;
   int32_t baseTierSnapshotCount;
   bool recording;
   bool replaying;
   bool live;
   uint32_t clientFlags;
   char *displayName;
   char *description;
};

/*
 * Starts the disk library and installs the library's way of creating
 * files; withoutConfigDict is the default of every record read. False
 * when the disk library did not start.
 */
bool Snapshot_Init(bool withoutConfigDict);
SnapshotError Snapshot_SetMRU(const char *configPath, KeyLocatorState *ctx,
                              KeySafeUserRing *ring, int count, const uint32_t *uids);
/* uid first, then the old list without it, count entries in all. */
SnapshotError Snapshot_PushMRU(const char *configPath, KeyLocatorState *ctx,
                               KeySafeUserRing *ring, uint32_t uid, int count);
SnapshotError Snapshot_AddRollingTier(const char *configPath, KeyLocatorState *ctx,
                                      KeySafeUserRing *ring, const char *displayName,
                                      const char *description, int32_t interval,
                                      uint32_t baseTier, int32_t baseTierInterval,
                                      int32_t maximum, uint32_t clientFlags, bool recording,
                                      bool replaying, bool live, uint32_t *uid);
SnapshotError Snapshot_RemoveRollingTier(const char *configPath, KeyLocatorState *ctx,
                                         KeySafeUserRing *ring, uint32_t uid);
/* *tiers is freed with Snapshot_FreeRollingTiers. */
SnapshotError Snapshot_ListRollingTiers(const char *configPath, KeyLocatorState *ctx,
                                        KeySafeUserRing *ring, SnapshotRollingTier **tiers,
                                        int *count);
void Snapshot_FreeRollingTiers(SnapshotRollingTier *tiers, int count);
/* The snapshot database's modification time (seconds since 1970), or -1. */
int64_t Snapshot_GetModifiedTime(const char *configPath);

/* ---- the machine's disks ---- */

/* A file a check found missing: kind 0 a disk or its parent, 1 a snapshot file, 2 a clone-of parent. */
struct SnapshotMissingFile {
   int kind;
   char *path;
   SnapshotError err;
};
void Snapshot_FreeMissingFile(SnapshotMissingFile *missing);

/* What the snapshot library needs of a disk without following its chain. */
struct SnapshotDiskMeta {
   char *parentName;             /* as the disk names it; NULL: none (freed by the caller) */
   bool hasParent;
   char *deletable;              /* the disk's "deletable" metadata entry, NULL when absent */
   uint32_t contentId;
   uint32_t parentContentId;     /* 0xFFFFFFFF: none */
   bool dataEncrypted;           /* the disk's own link */
   bool descriptorEncrypted;
};
/*
 * Filled by this module with the disk library's calls (snapshotDiskTree.cpp);
 * Snapshot_SetDiskOps puts another in only for tests.
 */
struct SnapshotDiskOps {
   DiskLibError (*getMeta)(void *data, const char *path, bool writable, KeySafeUserRing *keys,
                           SnapshotDiskMeta *meta);
   /* Makes parentPath the parent of the disk at childPath. */
   DiskLibError (*reparent)(void *data, const char *childPath, const char *parentPath,
                            KeySafeUserRing *keys);
   /* A new, empty child disk at childPath over the disk at parentPath (kind 39: exists). */
   DiskLibError (*createChild)(void *data, const char *parentPath, const char *childPath,
                               KeySafeUserRing *keys);
   /* Deletes the disk's descriptor and extents. */
   DiskLibError (*unlink)(void *data, const char *path, KeySafeUserRing *keys);
   void *data;
};
/* Installs the disk operations (NULL: the built-in ones over the disk library). */
void Snapshot_SetDiskOps(const SnapshotDiskOps *ops);

/*
 * Checks that every file the machine needs is there; on kinds 7, 10, 21
 * and 5 with disk codes 25 or 38 *missing names the file (freed with
 * Snapshot_FreeMissingFile), else it is NULL.
 */
SnapshotError Snapshot_CheckMissingFiles(const char *configPath, KeyLocatorState *ctx,
                                         KeySafeUserRing *ring, bool writable,
                                         SnapshotMissingFile **missing);
/* Points every entry naming the missing file at newPath (absolute, existing). */
SnapshotError Snapshot_UpdateFilePath(const char *configPath, KeyLocatorState *ctx,
                                      KeySafeUserRing *ring, const SnapshotMissingFile *missing,
                                      const char *newPath);
/* The disks of snapshot uid, last disk first. */
SnapshotError Snapshot_GetDisks(const char *configPath, KeyLocatorState *ctx,
                                KeySafeUserRing *ring, uint32_t uid,
                                SnapshotStringList **devices, SnapshotStringList **files,
                                int *count);

/*
 * Deletes the machine and its files (keepDisks: all but its disks and its
 * directory); a linked clone leaves its parent's clone list and
 * *cloneOfParent (NULL on entry) gets the parent's configuration path.
 */
SnapshotError Snapshot_DeleteVM(const char *configPath, bool keepDisks, KeyLocatorState *ctx,
                                KeySafeUserRing *ring, char **cloneOfParent);

/*
 * Takes a snapshot of a machine that is not running: the configuration
 * files (or the suspend state) go into the snapshot file and every
 * persistent disk goes on in a new child disk; *uid gets the new uid.
 */
SnapshotError Snapshot_Create(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                              const char *displayName, const char *description,
                              uint32_t clientFlags, bool auxiliaryDisks, uint32_t *uid);
/* numTiers -1 keeps the snapshot's tiers. */
SnapshotError Snapshot_SetInfo(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                               uint32_t uid, const char *displayName, const char *description,
                               uint32_t clientFlags, int numTiers, const uint32_t *tiers);

/*
 * Reverts a machine that is not running to snapshot uid; *type gets the
 * snapshot's type (2: the machine now has a suspend state to resume).
 */
SnapshotError Snapshot_Revert(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                              uint32_t uid, int *type);

/*
 * Deletes the snapshots (withChildren: and their descendants) with the
 * files and disks only they use; force also deletes a snapshot file that
 * is the machine's suspend state. The machine then needs consolidation.
 */
SnapshotError Snapshot_Delete(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                              const uint32_t *uids, int count, bool withChildren, bool force);

/*
 * Folds every chain of disks that no snapshot owns into its highest disk
 * and re-points the machine at the result; the machine then no longer
 * needs consolidation. callback may be NULL.
 */
SnapshotError Snapshot_Consolidate(const char *configPath, KeyLocatorState *ctx,
                                   KeySafeUserRing *ring, SnapshotProgressFunc callback,
                                   void *data);

/*
 * Defragments the disk of device deviceName ("scsi0:0") of the current
 * state and each of its parents whose fragmentation in percent is above
 * threshold; kind 7 when no current disk is on that device.
 */
SnapshotError Snapshot_DefragmentDisks(const char *configPath, KeyLocatorState *ctx,
                                       KeySafeUserRing *ring, const char *deviceName,
                                       uint32_t threshold, SnapshotProgressFunc callback,
                                       void *data);

/* ---- cloning ---- */

enum {
   SNAPSHOT_CLONE_FULL = 0,     /* every disk copied */
   SNAPSHOT_CLONE_LINKED = 1,   /* new child disks over the source's */
};
enum : uint32_t {
   SNAPSHOT_CLONE_RECORD = 0x1,      /* the clone relation goes into both machines */
   SNAPSHOT_CLONE_OVERWRITE = 0x2,   /* existing target files are replaced (linked only) */
};
/* Disk types of a full clone's disks. */
enum {
   SNAPSHOT_CLONE_DISK_KEEP = 0,
   SNAPSHOT_CLONE_DISK_PREALLOCATED = 1,   /* in 2 GB pieces */
   SNAPSHOT_CLONE_DISK_SPARSE = 2,         /* in 2 GB pieces */
   SNAPSHOT_CLONE_DISK_COMPRESSED = 3,     /* sparse in 2 GB pieces, compressed */
};
struct SnapshotCloneOptions {
   bool skipSpaceCheck;
   bool noLock;                 /* the source is read without locking it */
   /*
    * 0 as the source, 1 plain, 2 new keys with only descriptors
    * encrypted, 3 new keys with data and descriptors encrypted.
    */
   int cryptoProperty;
   int diskType;                /* SNAPSHOT_CLONE_DISK_* */
};

/*
 * Clones the machine from snapshot uid (0: its current state) into a new
 * machine at newConfigPath, recording the clone relation. callback is
 * required (a linked clone reports no progress).
 */
SnapshotError Snapshot_CloneVM(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                               uint32_t uid, int type, const char *newConfigPath,
                               const char *displayName, const SnapshotCloneOptions *opts,
                               SnapshotProgressFunc callback, void *data);
/* The same with SNAPSHOT_CLONE_* flags. */
SnapshotError Snapshot_CloneWithFlags(const char *configPath, KeyLocatorState *ctx,
                                      KeySafeUserRing *ring, uint32_t uid, int type,
                                      uint32_t flags, const char *newConfigPath,
                                      const char *displayName, const SnapshotCloneOptions *opts,
                                      SnapshotProgressFunc callback, void *data);
/* The bytes a full clone of snapshot uid (0: the current state) needs for its disks. */
SnapshotError Snapshot_GetSpaceRequiredForClone(const char *configPath, KeyLocatorState *ctx,
                                                KeySafeUserRing *ring, uint32_t uid,
                                                const SnapshotCloneOptions *opts,
                                                uint64_t *bytes);

/*
 * The memory-image file that belongs to a state file: ".pqss" or ".pqsn"
 * at the end replaced by ".pqem" (else ".pqem" appended); a new string.
 */
char *Snapshot_GetMemFileName(const char *statePath);
