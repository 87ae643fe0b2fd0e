/*
 * snapshotInt.h --
 *
 *    Inside the snapshot library: the rest of what the operations share
 *    about the in-memory record of one virtual machine's configuration and
 *    snapshot database (SnapshotConfigInfo, snapshot/snapshotConfig.h):
 *    the tree's changes, the error constructors and the helpers. A record lives for one operation:
 *
 *       SnapshotConfigInfoGet/Read (files opened, locked per lock mode)
 *          --> tree read and changed
 *          --> SnapshotConfigInfoWrite (lock mode 2 only)
 *          --> SnapshotConfigInfoFree (descriptors closed, locks released)
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotConfig.h"

struct CryptoKey;
struct Dictionary;
struct DumperState;
struct DiskLibOpParams;

/* ---- errors ---- */

SnapshotError SnapshotMakeFileIOError(int code);
SnapshotError SnapshotMakeDiskLibError(uint32_t diskError);
/* A run-time library error number (errno). */
SnapshotError SnapshotErrnoToError(int err);
/* A file-lock result: 0 held by another, 1 and 13 no permission, 38 name too long. */
SnapshotError SnapshotLockError(int lockResult);
/* Logs "SNAPSHOT: <function> failed: <text> (<kind>)" for a failure; returns err. */
SnapshotError SnapshotLogFailure(const char *function, SnapshotError err);

/* ---- the tree ---- */


SnapshotTreeNode *SnapshotTree_AllocNode(void);
SnapshotTreeNode *SnapshotTree_AddChild(SnapshotTreeNode *parent);
typedef SnapshotError (*SnapshotTreeFunc)(SnapshotTreeNode *node, void *data);
SnapshotError SnapshotTree_ForEach(SnapshotTreeNode *node, SnapshotTreeFunc fn, void *data);
void SnapshotTree_RemoveNode(SnapshotTreeNode *node);
/* Frees the node, its descendants and its later siblings. */
void SnapshotTree_FreeChain(SnapshotTreeNode *node);
void SnapshotTree_FreeNode(SnapshotTreeNode *node);
int SnapshotCountSnapshots(const SnapshotTreeNode *node, bool allTypes);
void SnapshotFreeDisks(SnapshotDiskInfo *disks, int count);

/* Copies of every element of from at the end of *list. */
void SnapshotStringList_AppendCopy(SnapshotStringList **list, const SnapshotStringList *from);
bool SnapshotStringList_Contains(const SnapshotStringList *list, const char *str);
/* Unlinks and frees the first element equal to str; true when one was. */
bool SnapshotStringList_RemoveFirst(SnapshotStringList **list, const char *str);
int SnapshotStringList_Count(const SnapshotStringList *list);

/* Recording files and how many snapshots name each. */
struct SnapshotVPlayRef {
   char *fileName;
   int count;
   SnapshotVPlayRef *next;
};
void SnapshotAddVPlayRef(SnapshotVPlayRef **refs, const char *fileName);
SnapshotVPlayRef *SnapshotFindVPlayRef(SnapshotVPlayRef *refs, const char *fileName);
void SnapshotFreeVPlayRefs(SnapshotVPlayRef *refs);

/* Progress of a long operation made of steps. */
struct SnapshotProgress {
   SnapshotProgressFunc callback;
   void *data;
   int totalSteps;
   int step;
};
/* The step's own progress (done of total) as a percent of the whole; false to cancel. */
bool SnapshotProgressReport(SnapshotProgress *progress, uint64_t done, uint64_t total);

/* ---- the configuration record ---- */



SnapshotError SnapshotConfigInfoRead(const char *cfgPath, KeyLocatorState *ctx,
                                     KeySafeUserRing *ring, bool withoutConfigDict,
                                     int lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoReadFromBuffers(const char *cfgText, const char *dbText,
                                                KeyLocatorState *ctx, KeySafeUserRing *ring,
                                                SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGetEx(const char *cfgPath, KeyLocatorState *ctx,
                                      KeySafeUserRing *ring, bool withoutConfigDict,
                                      bool continueOnMissing, int lockMode,
                                      SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool continueOnMissing,
                                       SnapshotMissingFile *missing = nullptr);
SnapshotError SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigWrite(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info);
/* The expanded record of configPath (kind 1 without one), read as the library was started to. */
SnapshotError SnapshotReadRecord(const char *configPath, KeyLocatorState *ctx,
                                 KeySafeUserRing *ring, int lockMode, SnapshotConfigInfo **info);
/* Writes the record when asked and err is 0, frees it, logs a failure as fn's; the result. */
SnapshotError SnapshotFinishOp(const char *fn, SnapshotConfigInfo *info, SnapshotError err,
                               bool write);
/* The record Snapshot_PinConfig keeps, or NULL. */
SnapshotConfigInfo *SnapshotPinnedConfig(void);

/* The library flag that lets a record be read without the configuration dictionary. */
void SnapshotSetNoConfigDictAllowed(bool allowed);
bool SnapshotNoConfigDictAllowed(void);

/* Typed accessors; names are printf formats. A string get returns a new copy or NULL. */
int64_t SnapshotConfigGetInt64(SnapshotConfigDict *d, int64_t def, const char *fmt, ...);
bool SnapshotConfigGetBool(SnapshotConfigDict *d, bool def, const char *fmt, ...);
SnapshotStringList *SnapshotConfigGetStringList(SnapshotConfigDict *d, const char *countName,
                                                const char *prefix);
void SnapshotConfigSetInt(SnapshotConfigDict *d, int32_t value, int32_t def, const char *fmt, ...);
void SnapshotConfigSetInt64(SnapshotConfigDict *d, int64_t value, int64_t def, const char *fmt,
                            ...);
void SnapshotConfigSetBool(SnapshotConfigDict *d, bool value, bool def, const char *fmt, ...);
void SnapshotConfigSetString(SnapshotConfigDict *d, const char *value, const char *def,
                             const char *fmt, ...);
void SnapshotConfigSetStringList(SnapshotConfigDict *d, const SnapshotStringList *list,
                                 const char *countName, const char *prefix);

/* The base name of a configuration path less its extension (new); *dir gets its directory. */
char *SnapshotSplitConfigPath(const char *cfgPath, char **dir);
/* "<base>-Snapshot<uid>.pqsn" and kin. */
std::string SnapshotFileName(const SnapshotConfigInfo *info, const char *kind, uint32_t uid,
                             const char *extension);

/* ---- snapshot file contents (group "Snapshot") ---- */

struct SnapshotConfigData {
   char *cfgText;
   uint64_t cfgLength;            /* all ones: absent */
   char *extendedText;
   uint64_t extendedLength;
   uint8_t *nvram;
   uint64_t nvramLength;
};
const uint64_t SNAPSHOT_ABSENT = ~(uint64_t)0;

void SnapshotConfigDataFree(SnapshotConfigData *data);
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData *data);
SnapshotError SnapshotGetDictData(const char *path, KeyLocatorState *ctx, KeySafeUserRing *ring,
                                  char **text, uint64_t *length);
SnapshotError SnapshotGetFileData(const char *path, CryptoKey *key, uint8_t **bytes,
                                  uint64_t *length);
SnapshotError SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain,
                                  const uint8_t *bytes, uint64_t length);
SnapshotError SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                  uint64_t length);
SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 SnapshotConfigData *data, bool dump, bool configOnly);
SnapshotError SnapshotDumperDataWithDumper(DumperState *dumper, SnapshotConfigData *data,
                                           bool dump, bool configOnly);
DumperState *SnapshotDumperOpen(SnapshotConfigInfo *info);
SnapshotError SnapshotReadScreenshots(const char *path, CryptoKey *key, ItemArray *shots);

/* ---- the tree handed to callers ---- */

/* Keeps, in order, the uids that name a node; packs them and zero-fills the rest. */
void SnapshotPruneMRU(SnapshotConfigInfo *info, int count, uint32_t *uids);
SnapshotError SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTree **tree);

/* ---- the disk tree ---- */

/* One disk file of the tree of every disk the machine and its snapshots use. */
struct SnapshotDiskNode {
   SnapshotDiskNode *parent;
   SnapshotDiskNode *nextSibling;
   SnapshotDiskNode *firstChild;
   char *path;                   /* NULL for the root */
   bool auxiliary;               /* the current state's read- or write-cache disk */
   bool hasParent;               /* the disk names a parent */
   bool deletable;
   SnapshotTreeNode *owner;      /* the first snapshot (or current state) listing it */
};

struct SnapshotDiskTreeOptions {
   bool skipIndependent;
   bool honourSentinels;
   bool ignoreUrlParents;
   bool writable;                /* the current state's persistent disks */
   bool continueOnMissing;
   SnapshotMissingFile *missing; /* may be NULL */
};
extern const SnapshotDiskTreeOptions kSnapshotDiskTreeDefault;

SnapshotError SnapshotDiskTree_Build(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *opts,
                                     SnapshotDiskNode **root);
SnapshotDiskNode *SnapshotDiskTree_AddChild(SnapshotDiskNode *parent);
SnapshotDiskNode *SnapshotDiskTree_Find(SnapshotDiskNode *node, const char *path);
typedef int (*SnapshotDiskTreeFunc)(SnapshotDiskNode *node, void *data);
/* Pre-order over node, its descendants and its later siblings; non-zero stops. */
int SnapshotDiskTree_Walk(SnapshotDiskNode *node, SnapshotDiskTreeFunc fn, void *data);
void SnapshotDiskTree_Free(SnapshotDiskNode *node);
void SnapshotPropagateDeletable(SnapshotDiskNode *node);
/* The child disks of node that may go with it (walkUp: and their private parents). */
SnapshotStringList *SnapshotCollectDiskFiles(SnapshotConfigInfo *info, SnapshotTreeNode *node,
                                             bool walkUp);
void SnapshotDeleteDisks(bool walkUp, SnapshotTreeNode *node, SnapshotConfigInfo *info);
/* The recording files no other snapshot uses once node goes (counts taken). */
SnapshotStringList *SnapshotCollectVPlayFiles(SnapshotConfigInfo *info, SnapshotTreeNode *node);
/* Whether path's directory is the VM directory or the working directory. */
bool SnapshotIsInVMDir(const SnapshotConfigInfo *info, const char *path);
const SnapshotDiskOps *SnapshotDisks(void);
/* data: {old path, new path}; every disk entry of node naming the old path names the new. */
SnapshotError SnapshotReplaceDiskNames(SnapshotTreeNode *node, void *data);

/* ---- deleting a whole machine ---- */

enum SnapshotNameTokenKind {
   SNAPSHOT_NAME_LITERAL,
   SNAPSHOT_NAME_DIGITS,      /* one or more decimal digits */
   SNAPSHOT_NAME_SEPARATOR,   /* one "-" or "_" */
   SNAPSHOT_NAME_REST,        /* anything: the match ends here */
};
struct SnapshotNameToken {
   SnapshotNameTokenKind kind;
   const char *text;          /* literals */
};
/* Whether the tokens consume name entirely. */
bool SnapshotMatchName(const char *name, const SnapshotNameToken *tokens, int count);
/* A relative name is taken in the VM directory; both only log. */
void SnapshotDeleteFile(const char *name, const SnapshotConfigInfo *info);
void SnapshotDeleteDirectoryTree(const char *name, const SnapshotConfigInfo *info);
/* Takes cfgPath out of the parent's snapshot clone lists; failures are ignored. */
void SnapshotUnclone(const char *parentCfgPath, const char *cfgPath);
void SnapshotDeleteSnapshotFiles(SnapshotTreeNode *node, SnapshotConfigInfo *info);
SnapshotError SnapshotDeleteVMDiskCheck(SnapshotDiskNode *node);
void SnapshotDeleteVMDisk(SnapshotDiskNode *node, SnapshotConfigInfo *info);
void SnapshotDeleteNonPersistentDisks(SnapshotConfigInfo *info);
void SnapshotDeleteCoreFiles(const SnapshotConfigInfo *info);
void SnapshotDeleteTamblorFiles(const char *cfgPath, const SnapshotConfigInfo *info);

/* ---- taking snapshots and branching disks ---- */

enum : uint32_t {
   SNAPSHOT_BRANCH_OVERWRITE = 0x2,   /* a name taken in the VM directory is overwritten */
};
SnapshotError SnapshotAllowTakeWithState(SnapshotConfigInfo *info);
SnapshotError SnapshotCheckSpaceAndSnapshotNum(SnapshotConfigInfo *info);
/* A roaming machine takes none (kind 1); then the checks of SnapshotAllowTakeWithState (types 1, 2) and space. */
SnapshotError SnapshotCreateCheck(int type, SnapshotConfigInfo *info);
SnapshotError SnapshotAllocUID(SnapshotConfigInfo *info, int type, uint32_t *uid);
SnapshotError SnapshotNewNode(SnapshotConfigInfo *info, const char *displayName,
                              const char *description, int type, uint32_t clientFlags,
                              SnapshotTreeNode **node);
SnapshotError SnapshotCreate(SnapshotConfigInfo *info, SnapshotTreeNode *node);
void SnapshotUndoCreate(SnapshotConfigInfo *info, SnapshotTreeNode *node, const char *oldState);
/* A full path for a new child of disk, or NULL when every name is taken. */
char *SnapshotDiskName(uint32_t flags, const SnapshotDiskInfo *disk, SnapshotConfigInfo *info,
                       bool cloneNaming);
/* opts NULL: crypto property 0 (a new disk is encrypted as its parent is). */
SnapshotError SnapshotBranchDisk(SnapshotDiskInfo *disk, uint32_t flags, bool linked,
                                 const SnapshotCloneOptions *opts, bool auxiliary,
                                 SnapshotConfigInfo *info);
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, uint32_t flags, bool linked, bool auxiliary,
                             SnapshotTreeNode *node, const SnapshotCloneOptions *opts);
/*
 * What a new disk made from a source disk encrypts: its data with crypto
 * property 3, or 0 and source data encrypted; its descriptor with 2 or 3,
 * or 0 and the source descriptor encrypted.
 */
void SnapshotCryptoWanted(const SnapshotCloneOptions *opts, bool sourceData,
                          bool sourceDescriptor, bool *data, bool *descriptor);
/*
 * Fills op to encrypt a new disk's data under the machine's data keys
 * with the cipher of the caller's key ring; a disk-library error of kind
 * 11 with the key code when the ring names none.
 */
SnapshotError SnapshotDiskCryptParams(SnapshotConfigInfo *info, const char *fn,
                                      const char *disk, DiskLibOpParams *op);
/*
 * Seals the descriptor of the new disk at path under the machine's data
 * keys; what is "child" or "clone" in the log lines. On failure the disk
 * is deleted.
 */
SnapshotError SnapshotEncryptDescriptor(SnapshotConfigInfo *info, const char *fn, const char *what,
                                        const char *path);
/* A new child of the disk at parentPath at childPath; op (or NULL) encrypts its data. */
DiskLibError SnapshotCreateChildDisk(const char *parentPath, const char *childPath,
                                     KeySafeUserRing *keys, DiskLibOpParams *op);
SnapshotError SnapshotBranchCurrent(uint32_t *uid, SnapshotConfigInfo *info,
                                    SnapshotTreeNode *node, bool auxiliary);

/* ---- reverting ---- */

SnapshotError SnapshotExtract(uint32_t uid, SnapshotConfigInfo *info, const std::string &tmpCfg,
                              const std::string &tmpNvram, const std::string &tmpExtended,
                              std::string *extendedTarget, int *type);
/*
 * Writes the configuration and the nvram kept in the snapshot file at
 * snapPath to cfgPath and nvramPath, and its extended configuration to
 * extendedPath unless that is NULL.
 */
SnapshotError SnapshotRestoreFiles(SnapshotConfigInfo *info, const char *snapPath,
                                   const char *cfgPath, const char *nvramPath,
                                   const char *extendedPath);
/* Each disk of cs takes the file name of node's disk on the same device. */
void SnapshotTakeSnapshotDisks(SnapshotTreeNode *cs, const SnapshotTreeNode *node);
/* Copies the settings a machine keeps across a revert and writes newInfo's configuration. */
void SnapshotCarryOverSettings(SnapshotConfigInfo *oldInfo, SnapshotConfigInfo *newInfo);
/* The disks and suspend state of the state being left. */
void SnapshotDeleteCurrentState(SnapshotConfigInfo *info);
/*
 * Whether a revert of the machine at vmDir/baseName moved its
 * configuration into place and left the rest: the temporary nvram,
 * extended configuration and database it wrote before. When so, moves
 * them over nvramPath, extendedPath (either NULL: none) and dbPath.
 * True when the database was moved.
 */
bool SnapshotFinishRevert(const char *vmDir, const char *baseName, const char *nvramPath,
                          const char *extendedPath, const char *dbPath);

/* ---- deleting snapshots ---- */

SnapshotError SnapshotDelete(SnapshotConfigInfo *info, const uint32_t *uids, int count,
                             bool withChildren, bool force);
/* Removes the node, writes the record, then deletes the files only it used. */
SnapshotError SnapshotDeleteNode(SnapshotTreeNode *node, SnapshotConfigInfo *info, bool force);
SnapshotError SnapshotDeleteScreenshot(SnapshotConfigInfo *info, SnapshotTreeNode *node);

/* ---- consolidating and defragmenting ---- */

/* {bottom, top}: top is the highest disk of an unowned run, bottom the disk that ends it. */
struct SnapshotConsolidatePair {
   SnapshotDiskNode *bottom;
   SnapshotDiskNode *top;
};
/* Appends the pairs under node and its later siblings (runTop: the open run's top). */
void SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskNode *node,
                                  SnapshotDiskNode *runTop,
                                  std::vector<SnapshotConsolidatePair> *pairs);
/* Folds the disks from bottom up to top's child into top. */
SnapshotError SnapshotCombineDisks(SnapshotDiskNode *top, SnapshotConfigInfo *info,
                                   SnapshotDiskNode *bottom, SnapshotProgress *progress);
/* Re-points entries and children at top, writes the record, then deletes the folded disks. */
SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskNode *bottom,
                                           SnapshotDiskNode *top);
SnapshotError SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFunc callback,
                                  void *data);

/* ---- cloning ---- */

struct DiskLibCreateParams;
struct DiskLibHandle;
SnapshotError SnapshotClone(int type, SnapshotConfigInfo *src, uint32_t uid, uint32_t flags,
                            const char *newConfigPath, const char *displayName,
                            const SnapshotCloneOptions *opts, SnapshotProgressFunc callback,
                            void *data);
/* Copies every current-state disk; a failure deletes the copies made. */
SnapshotError SnapshotCloneDisks(SnapshotProgress *progress, SnapshotConfigInfo *info,
                                 const SnapshotCloneOptions *opts);
SnapshotError SnapshotCloneDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                SnapshotProgress *progress, const SnapshotCloneOptions *opts);
/* The creation record of a copy of the open disk at newName, of the options' disk type. */
SnapshotError SnapshotCloneDiskParam(DiskLibHandle *disk, const char *newName,
                                     const SnapshotCloneOptions *opts,
                                     DiskLibCreateParams *params);
SnapshotError SnapshotGetSpaceRequiredForClone(uint32_t uid, SnapshotConfigInfo *info,
                                               const SnapshotCloneOptions *opts,
                                               uint64_t *bytes);
SnapshotError SnapshotGetSpaceNeededForDisk(SnapshotConfigInfo *info, const SnapshotDiskInfo *disk,
                                            const SnapshotCloneOptions *opts, uint64_t *bytes);
/* The machine's data key goes to its ancestors' ring and a new one takes its place. */
SnapshotError SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info);
