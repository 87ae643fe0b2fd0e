/*
 * snapshotConfig.h --
 *
 *    The in-memory record of one virtual machine's configuration and
 *    snapshot database (SnapshotConfigInfo) and the snapshot tree it
 *    holds, as the library's clients read it: the automation client lists
 *    a machine's files from it. A record lives for one operation:
 *
 *       SnapshotConfigInfoGet (files opened, locked per lock mode)
 *          --> tree read (and, inside the library, changed and written)
 *          --> SnapshotConfigInfoFree (descriptors closed, locks released)
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"
#include "snapshot/snapshot.h"

struct CryptoKey;
struct Dictionary;
struct SnapshotVPlayRef;

/* ---- the tree ---- */

enum SnapshotDiskMode {
   SNAPSHOT_DISK_PERSISTENT = 0,
   SNAPSHOT_DISK_INDEPENDENT_PERSISTENT = 1,
   SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT = 2,
};

struct SnapshotDiskInfo {
   char *node;              /* "scsi0:0" */
   char *fileName;
   char *baseUrl;
   char *wcFileName;
   char *rcFileName;
   char *redo;
   char *auxFileName;       /* auxiliary delta disk */
   int mode;
   struct SnapshotDiskNode *treeNode;   /* while a disk tree is built */
};

struct SnapshotTreeNode {
   SnapshotTreeNode *parent;
   SnapshotTreeNode *firstChild;
   SnapshotTreeNode *nextSibling;
   uint32_t uid;
   char *fileName;
   char *displayName;
   char *description;
   int type;
   uint32_t clientFlags;
   int numDisks;
   SnapshotDiskInfo *disks;
   int numVPlays;
   SnapshotVPlay *vplays;
   int64_t createTime;
   SnapshotStringList *cloneList;
   uint32_t *tiers;          /* ended by 0, always allocated */
   SnapshotTreeNode *queueNext;   /* SnapshotTree_ForEach only */
};

SnapshotTreeNode *SnapshotTree_FindByUID(SnapshotTreeNode *node, uint32_t uid);

/* Copies str (NULL stays NULL) to the front of *list. */
void SnapshotStringList_Prepend(SnapshotStringList **list, const char *str);

/* ---- the configuration record ---- */

struct SnapshotConfigDict {
   Dictionary *dict;
   bool changed;
};


enum {
   SNAPSHOT_LOCK_NONE = 0,       /* read, unlocked */
   SNAPSHOT_LOCK_READ = 1,       /* read, locked */
   SNAPSHOT_LOCK_WRITE = 2,      /* read-write, locked */
};

struct SnapshotConfigInfo {
   char *cfgPath;
   char *dbPath;
   char *cfgVersion;
   char *dbVersion;
   KeyLocatorState *ctx;
   KeySafeUserRing *ring;
   SnapshotConfigDict cfg;       /* cfg.dict NULL: read without it */
   SnapshotConfigDict db;
   int lockMode;
   FileIODescriptor cfgFd;
   FileIODescriptor dbFd;
   bool dbCreated;               /* the open made the (empty) database file */
   bool borrowedFds;             /* cfgFd and dbFd are the pinned record's */
   char *baseName;
   char *vmDir;
   int numRollingTiers;
   SnapshotRollingTier *rollingTiers;
   KeySafeUserRing *dataKeys;
   KeySafeUserRing *allDataKeys;
   CryptoKey *dataKey;
   KeySafeUserRing *ancestorDataKeys;
   bool roaming;
   bool persistReadCaches;
   char *replayFile;
   SnapshotTreeNode *root;
   SnapshotTreeNode *currentState;
   SnapshotTreeNode *current;
   uint32_t lastUID;
   int mruCount;
   uint32_t *mru;
   char *workingDir;
   char *fileSearchPath;         /* as the configuration has it */
   char *searchPath;             /* with the working directory in front */
   char *vmState;
   bool vmStateReadOnly;
   char *nvram;
   char *nvramFullPath;
   char *extendedConfig;
   char *extendedConfigFullPath;
   SnapshotVPlayRef *vplayRefs;
   uint64_t minFreeSpace;
   int32_t maxSnapshots;
   bool applianceViewEnabled;
   char *applianceLogo;
   char *applianceName;
   char *applianceAuthor;
   char *applianceVersion;
   char *applianceText;
   bool needConsolidate;
   bool templateVM;
   SnapshotStringList *cloneOf;
   char *displayName;
   SnapshotStringList *sentinels;
   char *logFileName;
   char *migrateHostLog;
   char *swapDerivedName;
   char *uuidLocation;
   char *uuidFt;
};

SnapshotError SnapshotConfigInfoGet(const char *cfgPath, KeyLocatorState *ctx,
                                    KeySafeUserRing *ring, int lockMode,
                                    SnapshotConfigInfo **info);
/* Frees the record and releases its files (the pinned record stays; see Snapshot_PinConfig). */
void SnapshotConfigInfoFree(SnapshotConfigInfo *info);

/* Typed accessors; names are printf formats. A string get returns a new copy or NULL. */
int32_t SnapshotConfigGetInt(SnapshotConfigDict *d, int32_t def, const char *fmt, ...);
char *SnapshotConfigGetString(SnapshotConfigDict *d, const char *def, const char *fmt, ...);

/* Finds name through the search path and the VM directory; *path is new. */
bool SnapshotGetFullPath(const SnapshotConfigInfo *info, const char *name, char **path);
char *Snapshot_MakeFullPath(const char *workingDir, const char *vmDir, const char *name);
