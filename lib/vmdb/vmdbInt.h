/*
 * vmdbInt.h --
 *
 *    Records and functions shared by the files of the VMDB module: the
 *    database header and the records it keeps in its heap (schema nodes,
 *    value nodes, context states, transaction records, callback records),
 *    the lock, the schema and value stores, and the path and context
 *    helpers that other VMDB files build on. Every link inside these
 *    records is a heap offset (vmdbHeap.h); real pointers appear only in
 *    handles and in fields that hold process-local objects.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sync/syncRecMutex.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbHeap.h"
#include "vmdb/vmdbHeapTree.h"

/* Source names that assertion messages report. */
#define VMDB_DB_SOURCE "lib/vmdb/vmdbDb.cpp"
#define VMDB_CTX_SOURCE "lib/vmdb/vmdbCtx.cpp"

/* The shared database header, allocated zeroed in the heap. */
struct VmdbDbHeader {
   VmdbOffset valueTree;       /* data path -> VmdbValueNode; plain order */
   VmdbOffset schemaTree;      /* schema path -> VmdbSchemaRecord; plain order */
   VmdbOffset refTable;        /* reference node's schema path -> static target or 0; path-aware */
   VmdbOffset mountTable;      /* mount path -> VmdbCnx; path-aware */
   VmdbOffset cnxTable;        /* connection record path -> VmdbCnx */
   VmdbOffset callbackIndex;   /* Cbtree */
   VmdbOffset ctxList;         /* first VmdbCtxState, newest first */
   VmdbOffset wqpool;          /* WQPoolRoot */
   uint64_t arrayIndexCounter;
   SyncRecMutex lock;
   VmdbOffset name;
   int32_t refCount;           /* atomic */
   uint32_t handleCounter;     /* atomic */
   int32_t errorHookLevel;
   void (*errorHook)(void);
   int32_t commitMode;
   /*
    * The last lookups of each store, because one set or get looks the same
    * path up several times: the value-tree node and the schema record last
    * found (with the data path it was found for). Only the lock's holder
    * reads or fills them, and every deletion from either tree drops them,
    * so an offset here always names a live node. 0 for none.
    */
   VmdbOffset lastValueEntry;
   VmdbOffset lastSchemaRecord;
   char lastSchemaPath[VMDB_PATH_SIZE];
   /*
    * Counts the times those were dropped: a lookup remembered elsewhere
    * (VmdbChangeHints) with the count it was made under names a live
    * node while the count stays the same.
    */
   uint64_t lookupEpoch;
   /*
    * The hash index of the value tree (VmdbValueIndex), 0 for none: every
    * node of the tree by the hash of its whole path, kept with each insert
    * and deletion, so that a lookup reads it without the lock's holder
    * filling anything. Made when the tree's count reaches a power of two
    * and dropped when it cannot grow; the tree serves while there is none.
    */
   VmdbOffset valueIndex;
   /* The same index of the schema tree, by schema path. */
   VmdbOffset schemaIndex;
};

/*
 * A tree's hash index: open addressing with linear probing, never more
 * than three quarters full. A slot holds a value-tree node's offset shifted up by
 * VMDB_INDEX_TAG_BITS with the top bits of its path's hash below; 0 for
 * free.
 */
enum { VMDB_INDEX_TAG_BITS = 16 };
struct VmdbValueIndex {
   uint64_t mask;              /* slot count - 1, a power of two */
   uint64_t used;
   uint64_t slots[1];
};

/* A schema node in the heap: VmdbSchemaNode with offsets. */
struct VmdbSchemaRecord {
   uint32_t flags;
   uint32_t type;
   VmdbOffset defaultValue;
   VmdbOffset target;          /* stored relative to the node, without final '/' */
   VmdbOffset oneOf;           /* array of string offsets */
   uint32_t oneOfCount;
   VmdbOffset linkSource;
   VmdbOffset linkRoot;
   /*
    * For a node that Vmdb_LinkSchema copied, the record it was copied
    * from: the schema record of every data path the node's link source
    * path gives (records stay as long as the database). 0 when not known.
    */
   VmdbOffset linkSourceRecord;
   /*
    * The choice nodes above this one, by depth: bit d - 1 for the ancestor
    * with d '/' in its path ("/" is depth 1), VMDB_CHOICE_ABOVE_DEEP for
    * any deeper than the bits reach. Set when the node is declared: its
    * ancestors are declared before it and never change their type.
    */
   uint64_t choiceAbove;
   /* 1 when this node or one above it is a reference (known the same way). */
   uint8_t referenceAtOrAbove;
};

enum { VMDB_CHOICE_ABOVE_BITS = 63 };
static constexpr uint64_t VMDB_CHOICE_ABOVE_DEEP = 1ull << VMDB_CHOICE_ABOVE_BITS;

/* One per path that has been set or unset with a version. */
struct VmdbValueNode {
   VmdbOffset value;
   uint64_t version;
   uint8_t present;            /* 0: a tombstone keeping the version */
   uintptr_t policyWords[2];
};

/* A context's state in the heap. */
struct VmdbCtxState {
   VmdbOffset label;
   VmdbOffset currentPath;
   uint8_t suspendCount;
   int32_t firingDepth;
   int32_t lifeState;          /* VMDB_LIFE_*; atomic */
   VmdbOffset next;
   uint8_t inTransaction;
   uint8_t hasChanges;
   VmdbOffset updateTree;      /* absolute path -> VmdbUpdate; plain order */
   VmdbOffset registrations;   /* first VmdbCallbackReg */
   uint8_t ignoreOwnChanges;
   uint8_t scheduled;
   VmdbOffset deliveryItem;    /* WQPoolNode, 0 when not registered with a poll object */
   uint32_t flags;             /* VMDB_CTX_NO_LOCK */
   uint32_t policyBypass;      /* bit 0 */
   uint8_t pending;
   uintptr_t msgWindow;        /* message-loop delivery: thread/window, message, argument */
   uintptr_t msg;
   uintptr_t msgArg;
   uintptr_t policyCache[2];
   VmdbOffset user;
};

enum { VMDB_LIFE_IDLE = 0, VMDB_LIFE_DELIVERING = 1, VMDB_LIFE_FREED = 2 };

/*
 * A transaction's record of one path, in the block of its update-tree
 * entry (which goes with the entry); freeing it frees its value.
 */
struct VmdbUpdate {
   int32_t op;
   VmdbOffset value;
   uint64_t expectedVersion;
   uint8_t present;
   uint8_t localOnly;
   uint8_t readBeforeWrite;
   VmdbChangeHints hints;      /* the lookups made when the path was recorded, for its change */
   uint8_t valueInBlock;       /* value lies in the block, right after the record */
};

/* One callback registration. */
struct VmdbPathCallback {
   uintptr_t value;
   uint32_t flags;             /* 1 subtree, 2 collect lists, 4 deferrable */
   uint8_t completionKind;
   uint8_t pending;
   VmdbOffset pendingChanges;  /* path -> VmdbPendingChange; plain order */
   uint8_t removalDeferred;
};

/* A change waiting for delivery to a collecting registration. */
struct VmdbPendingChange {
   int32_t op;
   VmdbOffset value;
   uint64_t version;
   void *token;
   int32_t status;
};

/* The context's list entry of a registration. */
struct VmdbCallbackReg {
   VmdbOffset callback;        /* VmdbPathCallback */
   VmdbOffset path;
   uint32_t pathLen;
   VmdbOffset next;
};

static inline std::atomic_ref<int32_t>
VmdbAtomic(int32_t &word)
{
   return std::atomic_ref<int32_t>(word);
}

/*
 * Heap access through a database handle.
 */
static inline VmdbDbHeader *
VmdbDbHdr(VmdbDb *db)
{
   return db->header;
}

template <typename T>
static inline T *
VmdbDbAt(VmdbDb *db, VmdbOffset o)
{
   return VmdbHeap_At<T>(&db->allocator, o);
}

static inline const char *
VmdbDbStr(VmdbDb *db, VmdbOffset o)
{
   return VmdbHeap_Str(&db->allocator, o);
}

static inline VmdbOffset
VmdbDbOff(VmdbDb *db, const void *p)
{
   return VmdbHeap_Off(&db->allocator, p);
}

/* Stack handles on the database's trees, with the free functions that suit their values. */
void VmdbDbValueTree(VmdbDb *db, VmdbHeapTree *tree);
void VmdbDbSchemaTree(VmdbDb *db, VmdbHeapTree *tree);
void VmdbDbRefTable(VmdbDb *db, VmdbHeapTree *tree);
void VmdbDbMountTable(VmdbDb *db, VmdbHeapTree *tree);
void VmdbDbCnxTable(VmdbDb *db, VmdbHeapTree *tree);

/* Tree value free functions (the handle passed is the tree's allocator). */
void VmdbDbFreeValueNode(const VmdbAllocator *a, uintptr_t value);
void VmdbDbFreeSchemaRecord(const VmdbAllocator *a, uintptr_t value);
void VmdbDbFreeString(const VmdbAllocator *a, uintptr_t value);
void VmdbDbFreeUpdate(const VmdbAllocator *a, uintptr_t value);

/*
 * Makes a further handle on an existing header: copies the allocator,
 * draws a handle id from the header's counter, sets the owned byte.
 */
void VmdbDbInitHandle(VmdbDb *handle, const VmdbAllocator *allocator, VmdbDbHeader *header,
                      bool owned);

/* The database lock, with the policy's lock taken first (see vmdbDb.cpp). */
void VmdbDbLock(VmdbDb *db);
bool VmdbDbUnlock(VmdbDb *db);

/* Whether the calling thread holds the database lock. */
static inline bool
VmdbDbLockHeld(VmdbDb *db)
{
   return SyncRecMutex_IsHeldByCaller(&db->header->lock);
}

/*
 * Drops the remembered lookups; called before any node of the value or
 * schema tree goes (the value index is kept apart, node by node).
 */
static inline void
VmdbDbForgetLookups(VmdbDb *db)
{
   db->header->lastValueEntry = 0;
   db->header->lastSchemaRecord = 0;
   db->header->lookupEpoch++;
}

/* A heap copy of str in the database's heap (NULL for NULL or on failure). */
char *VmdbDbStrDup(VmdbDb *db, const char *str);

/* Logs "<op> failed: <path> (<text of code>)". */
void VmdbLogFailure(const char *op, const char *path, VmdbError code);

/* Calls the database's errorHook when its level is at least minLevel. */
void VmdbDbErrorHook(VmdbDb *db, int32_t minLevel);

/*
 * Schema store (vmdbDbSchema.cpp).
 */
VmdbError VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaNode *definition,
                        bool checkOnly);
/* 0, -10 or -11 (logged); node is the heap record, path the data path. */
VmdbError VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaRecord *node, const char *path,
                              const char *value);
/* True when the schema path of the data path is declared (takes the lock). */
bool VmdbDbSchemaHasPath(VmdbDb *db, const char *path);
/* The schema record of an absolute data path (with final '/'), or NULL; lock held. */
VmdbSchemaRecord *VmdbDbFindSchema(VmdbDb *db, const char *path);
/*
 * Secrets in log lines. What a log line shows in place of a secret value.
 * A record is secret when it lacks the read bit. A data path is secret
 * when its record is or, for an undeclared path, its nearest declared
 * ancestor is; one below a reference node, whose target is not looked
 * up, and one that is not absolute count as secret (takes the lock). VmdbDbLogValue gives the text a log line shows for value set at
 * path: "" for none, kVmdbSecretText for a secret, else value itself.
 */
extern const char kVmdbSecretText[];
/*
 * While one is alive on a thread, every value that the functions below
 * judge counts as secret (Vmdb_SetSecret).
 */
class VmdbHiddenValues {
public:
   VmdbHiddenValues();
   ~VmdbHiddenValues();
   VmdbHiddenValues(const VmdbHiddenValues &) = delete;
   VmdbHiddenValues &operator=(const VmdbHiddenValues &) = delete;
};
bool VmdbDbIsSecretRecord(const VmdbSchemaRecord *rec);
bool VmdbDbPathIsSecret(VmdbDb *db, const char *path);
const char *VmdbDbLogValue(VmdbDb *db, const char *path, const char *value);

/* The built-in schema every database declares (vmdbDbDeclSchema.cpp). */
VmdbError VmdbDbDeclSchema(VmdbDb *db);

/*
 * The hash index kept in *slot (VmdbDbHeader) of a tree: enters a node
 * just inserted in the tree (building the index when the tree's count
 * reaches a power of two, growing it when it would be more than three
 * quarters full, dropping it when it cannot), or takes out a node that is
 * about to go. The lock is held.
 */
void VmdbDbIndexInsert(VmdbDb *db, VmdbOffset *slot, VmdbHeapTree *tree, VmdbHeapTreeNode *node);
void VmdbDbIndexRemove(VmdbDb *db, VmdbOffset *slot, VmdbHeapTreeNode *node);
/* The tree's node of path (len bytes), through the index at slot or, without one, the tree. */
VmdbHeapTreeNode *VmdbDbIndexFind(VmdbDb *db, VmdbOffset slot, VmdbHeapTree *tree,
                                  const char *path, size_t len);

/*
 * Value store (vmdbDb.cpp); the lock is held.
 */
VmdbValueNode *VmdbDbFindValue(VmdbDb *db, const char *path);
/* The value tree's node of path (its value a VmdbValueNode), or NULL. */
VmdbHeapTreeNode *VmdbDbFindValueEntry(VmdbDb *db, const char *path);

/* hints, emptied first when they were made under another lookup epoch. */
static inline VmdbChangeHints *
VmdbDbCurrentHints(VmdbDb *db, VmdbChangeHints *hints)
{
   if (hints->epoch != db->header->lookupEpoch) {
      hints->schemaRecord = 0;
      hints->valueEntry = 0;
      hints->epoch = db->header->lookupEpoch;
   }
   return hints;
}

/* find(db, path), through and into the hints' slot. */
template <typename T>
static inline T *
VmdbDbHinted(VmdbDb *db, VmdbChangeHints *hints, VmdbOffset VmdbChangeHints::*slot,
             T *(*find)(VmdbDb *, const char *), const char *path)
{
   VmdbDbCurrentHints(db, hints);
   if (hints->*slot != 0) {
      return VmdbDbAt<T>(db, hints->*slot);
   }
   T *found = find(db, path);
   hints->*slot = VmdbDbOff(db, found);
   return found;
}

/* VmdbDbFindSchema, through and into hints. */
static inline VmdbSchemaRecord *
VmdbDbHintedSchema(VmdbDb *db, VmdbChangeHints *hints, const char *path)
{
   return VmdbDbHinted(db, hints, &VmdbChangeHints::schemaRecord, VmdbDbFindSchema, path);
}

/* VmdbDbFindValueEntry, through and into hints. */
static inline VmdbHeapTreeNode *
VmdbDbHintedValueEntry(VmdbDb *db, VmdbChangeHints *hints, const char *path)
{
   return VmdbDbHinted(db, hints, &VmdbChangeHints::valueEntry, VmdbDbFindValueEntry, path);
}

/*
 * Starts loading the value index's slot of path, for a lookup that follows
 * after other work (nothing else changes).
 */
void VmdbDbPrefetchValue(VmdbDb *db, const char *path);
VmdbError VmdbDbApplyUpdate(VmdbDb *db, int32_t op, const char *path, uint64_t version,
                            const char *value);
/*
 * Links the changes of count groups into one heap list (through nextOff),
 * group after group, each in its order; the first change or NULL.
 */
VmdbChange *VmdbDbLinkChanges(VmdbDb *db, const std::vector<VmdbChange *> *groups, size_t count);
/*
 * Frees a heap change list (linked by nextOff); with copies also the path
 * and value strings the changes own. Lock held.
 */
void VmdbDbFreeChanges(VmdbDb *db, VmdbChange *changes, bool copies);
/* Applies a heap change list (linked by nextOff), then notifies. Takes the lock. */
VmdbError VmdbDbApplyUpdates(VmdbDb *db, VmdbChange *changes, VmdbCtxState *committer);
/*
 * Matches the changes (no reads, no unsets below a local array element)
 * against the callback index and requests delivery for every context that
 * became pending. The changes are applied already, so a change whose
 * callbacks cannot be queued is logged and the result stays 0.
 */
VmdbError VmdbDbNotify(VmdbDb *db, VmdbChange *changes, VmdbCtxState *committer);

struct VmdbCnx;
/*
 * Drops the paths of the set (a tree of paths) from a connection whose peer
 * withdrew them; for a subscriber also unmounts them, unsetting them when
 * unset is true.
 */
VmdbError VmdbDbDropCnxPaths(VmdbCnx *cnx, VmdbHeapTree *paths, bool unset);

/*
 * Path internals (vmdbPath.cpp); none of them logs.
 */
VmdbError VmdbPathJoin(const char *base, const char *path, char *out);
/*
 * The join of base (baseLen bytes, absolute, ending in '/') with a
 * relative path that climbs ("../" each) and then names components
 * without a doubled '/', ending in '/': base's first *keep bytes followed
 * by *rest (the end of rel), which is what VmdbPathJoin gives. False for
 * any other path or a join that would fail (VmdbPathJoin tells).
 */
bool VmdbPathClimb(const char *base, size_t baseLen, const char *rel, size_t *keep,
                   const char **rest);
/* refForm: the path's last component is never shared, so the result ends with a name. */
VmdbError VmdbPathMakeRel(const char *path, const char *base, char *out, bool refForm);
VmdbError VmdbPathToSchema(const char *path, char *out);
/* The key just past path's subtree: path (ending '/') with its final '/' replaced by '0'. */
void VmdbPathSubtreeEnd(const char *path, char *out);
/* Number of '/' in path. */
int VmdbPathDepth(const char *path);
/* True when some component of path begins with "#" (local: with "##"). */
bool VmdbPathHasElement(const char *path, bool localOnly);
/* True when prefix is a prefix of path. */
bool VmdbPathStartsWith(const char *path, const char *prefix);

/*
 * Context internals (vmdbCtx.cpp).
 */
void VmdbCtxLock(VmdbCtx *ctx);
void VmdbCtxUnlock(VmdbCtx *ctx);
const char *VmdbCtxCurrentPath(VmdbCtx *ctx);
/* Joins path with the current path (no references followed). */
VmdbError VmdbCtxJoin(VmdbCtx *ctx, const char *path, char *out);
/* Joins path with the current path and follows references, taking the lock. */
VmdbError VmdbCtxJoinAndResolve(VmdbCtx *ctx, const char *path, char *out);
/* Follows reference nodes on the absolute path in place; lock held. */
VmdbError VmdbCtxResolveRefs(VmdbCtx *ctx, char *path);
/*
 * The one-of check of an absolute, resolved path; rec, when the caller has
 * it, is the path's schema record. Lock held.
 */
VmdbError VmdbCtxCheckOneof(VmdbCtx *ctx, const char *path,
                            const VmdbSchemaRecord *rec = nullptr);
/*
 * VmdbCtxResolveRefs and VmdbCtxCheckOneof on the absolute path, with *rec
 * the schema record of the path they leave (NULL when it is not
 * declared). A declared node with no reference at or above it and no
 * choice above it resolves to itself and passes the check, so its one
 * lookup serves both steps and what follows them. Lock held.
 */
VmdbError VmdbCtxResolveAndCheck(VmdbCtx *ctx, char *path, const VmdbSchemaRecord **rec);

enum {
   VMDB_VIEW_RECORD_READ = 0x1,   /* inside a transaction, record a read */
   VMDB_VIEW_CHECK_POLICY = 0x2,  /* ask the security policy */
};
/*
 * The value of an absolute, resolved path in the context's view, falling
 * back on a schema link or the default: 0 own value, 1 default or linked
 * value, or an error. *value points into the heap (valid under the lock)
 * or is NULL. rec, when the caller has it, is the path's schema record.
 * Lock held.
 */
VmdbError VmdbCtxReadView(VmdbCtx *ctx, const char *path, int viewFlags, const char **value,
                          const VmdbSchemaRecord *rec = nullptr);

/*
 * The roots of the schema link that a linked node's data path lies under:
 * sourceRoot the data path of the link source, linkRoot the data path of
 * the node under which the copy was made (both VMDB_PATH_SIZE bytes);
 * -16 when path does not lie below its link root.
 */
VmdbError VmdbCtxLinkRoots(VmdbDb *db, const VmdbSchemaRecord *rec, const char *path,
                           char *sourceRoot, char *linkRoot);

/*
 * The core read (vmdbCtxValue.cpp): buffer of size bytes; size 0 copies
 * nothing; size -1 stores a new copy in *(char **)buffer, made in allocDb's
 * heap or, when allocDb is NULL, with malloc. 0, 1 or an error.
 */
VmdbError VmdbCtxGet(VmdbCtx *ctx, const char *path, void *buffer, int32_t size, VmdbDb *allocDb);

/*
 *----------------------------------------------------------------------
 * Transactions (vmdbCtxTxn.cpp); the lock is held unless stated
 *----------------------------------------------------------------------
 */

/* A stack handle on the context's update tree (frees records when entries go). */
void VmdbCtxUpdateTree(VmdbCtx *ctx, VmdbHeapTree *tree);
/* Opens the context's transaction (none is open); lock held. */
void VmdbCtxBeginLocked(VmdbCtx *ctx);
/* The open transaction's record of path, or NULL (also outside a transaction). */
VmdbUpdate *VmdbCtxFindUpdate(VmdbCtx *ctx, const char *path);

enum {
   VMDB_RECORD_LOCAL_ONLY = 0x1,  /* the change is applied to this database only */
   VMDB_RECORD_FRESH = 0x2,       /* expect a path without version (version 1) */
};
/*
 * Records op on the absolute path in the open transaction. A new record
 * expects the path's version plus one (1 without value node, or with
 * VMDB_RECORD_FRESH); a read or unset takes the path's present value, a
 * set the given one. An existing record keeps its expected version; a set
 * replaces its value, an unset keeps it; a read record that becomes a
 * write is marked read before write. A read never changes an existing
 * record. Every set or unset marks the transaction as having changes.
 * schema, when the caller has it, is the path's schema record, which the
 * commit then need not look up again. 0 or -7 (nothing changed).
 */
VmdbError VmdbCtxRecord(VmdbCtx *ctx, const char *path, int32_t op, const char *value,
                        uint32_t recordFlags, const VmdbSchemaRecord *schema = nullptr);

/*
 * The open transaction's record of path, or, when it has none, a new
 * read record of it (as VmdbCtxRecord makes one), made from valueEntry and
 * schema: the path's value-tree entry (or NULL for none) and schema record,
 * which the caller has looked up. One walk of the update tree serves both.
 * NULL when the record cannot be made (no memory).
 */
VmdbUpdate *VmdbCtxFindOrRecordRead(VmdbCtx *ctx, const char *path, VmdbHeapTreeNode *valueEntry,
                                    const VmdbSchemaRecord *schema);

/*
 * Ends a transaction of the context that holds no record but change (one
 * synchronous change, which the caller made, with the version a record
 * would expect, before it opened the transaction with changes and let the
 * lock go): commits change as Vmdb_EndTransaction would commit the
 * record's, and leaves the transaction. Takes the lock itself.
 */
VmdbError VmdbCtxCommitAlone(VmdbCtx *ctx, VmdbChange *change);

/*
 * The commit procedure for a heap change list (linked through nextOff):
 * mount, version, schema and policy checks, then the local apply or the
 * forwarding over the mount's connection. Takes the lock itself and drops
 * it while forwarding, so the caller must not hold it. cnx is the
 * connection whose peer sent the changes, or NULL. *appliedLocally is set
 * only on success.
 */
VmdbError VmdbDbCommit(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx, VmdbCnx *cnx, bool async,
                       bool *appliedLocally);

/*
 *----------------------------------------------------------------------
 * Values and trees through a context (vmdbCtxValue.cpp, vmdbCtxTree.cpp);
 * paths are absolute and resolved, the lock is held
 *----------------------------------------------------------------------
 */

/* Records the unsets of path and its subtree in the open transaction. */
VmdbError VmdbCtxUnsetLocked(VmdbCtx *ctx, const char *path);

enum {
   VMDB_CHILDREN_LINKS = 0x1,    /* elements of a schema link's source count as well */
   VMDB_CHILDREN_CHOICE = 0x2,   /* of a choice node, only the child its value selects */
};
/*
 * Appends the children of the data path, in key order: its schema
 * children, with each element pattern replaced by the array's existing
 * elements in the context's view. -2 when path is not declared.
 */
VmdbError VmdbCtxChildren(VmdbCtx *ctx, const char *path, uint32_t flags,
                          std::vector<std::string> *children);
/* Whether the element (an element path) exists in the context's view. */
bool VmdbCtxElementExists(VmdbCtx *ctx, const char *element);
