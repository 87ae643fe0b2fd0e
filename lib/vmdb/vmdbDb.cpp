/*
 * vmdbDb.cpp --
 *
 *    The VMDB database object: the handle and its shared header in the
 *    heap, allocation and teardown, reference counting, the database lock
 *    with the security-policy hook, the commit mode, the value store with
 *    versions and tombstones, subtree walks, and the mount and connection
 *    helpers. The schema store is in vmdbDbSchema.cpp.
 *
 *    Life of a database:
 *
 *       Vmdb_AllocDbEx --> live (reference count 1)
 *       live --Vmdb_AddDbRef / each context--> count + 1
 *       live --Vmdb_ReleaseDb taking the count to 0--> torn down: the
 *            policy is released, every tree, the callback index, the
 *            work-queue pool, the name and the lock are destroyed, the
 *            header is freed, and the handle too when it is owned.
 *
 *    Locking: the header's recursive mutex guards everything in the heap
 *    except the reference count and the handle counter, which change only
 *    atomically. An installed policy's lock is taken before the mutex and
 *    released after it.
 */
#include <atomic>
#include <cstddef>
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "string/str.h"
#include "vmdb/cbtree.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/wqpool.h"

/*
 *----------------------------------------------------------------------
 * Small helpers
 *----------------------------------------------------------------------
 */

void
VmdbLogFailure(const char *op, const char *path, VmdbError code)
{
   Log_Message("%s failed: %s (%s)\n", op, path != nullptr ? path : "",
               Vmdb_GetErrorText(code));
}

void
VmdbDbErrorHook(VmdbDb *db, int32_t minLevel)
{
   VmdbDbHeader *hdr = db->header;
   if (hdr->errorHook != nullptr && hdr->errorHookLevel >= minLevel) {
      hdr->errorHook();
   }
}

char *
VmdbDbStrDup(VmdbDb *db, const char *str)
{
   return VmdbHeap_StrDup(&db->allocator, str);
}

void
VmdbDbFreeValueNode(const VmdbAllocator *a, uintptr_t value)
{
   auto *node = VmdbHeap_At<VmdbValueNode>(a, value);
   if (node != nullptr) {
      VmdbHeap_FreeOff(a, node->value);
      VmdbHeap_Free(a, node);
   }
}

void
VmdbDbFreeString(const VmdbAllocator *a, uintptr_t value)
{
   VmdbHeap_FreeOff(a, value);
}

void
VmdbDbFreeUpdate(const VmdbAllocator *a, uintptr_t value)
{
   auto *update = VmdbHeap_At<VmdbUpdate>(a, value);
   if (update != nullptr && !update->valueInBlock) {
      VmdbHeap_FreeOff(a, update->value);
   }
}

static void
DbAttachTree(VmdbDb *db, VmdbOffset header, VmdbHeapTree *tree, VmdbHeapValueFreeFnEx freeFn)
{
   VmdbHeapTree_Attach(tree, &db->allocator, VmdbDbAt<VmdbHeapTreeHeader>(db, header));
   VmdbHeapTree_SetFreeFnEx(tree, freeFn);
}

void
VmdbDbValueTree(VmdbDb *db, VmdbHeapTree *tree)
{
   DbAttachTree(db, db->header->valueTree, tree, VmdbDbFreeValueNode);
}

void
VmdbDbSchemaTree(VmdbDb *db, VmdbHeapTree *tree)
{
   DbAttachTree(db, db->header->schemaTree, tree, VmdbDbFreeSchemaRecord);
}

void
VmdbDbRefTable(VmdbDb *db, VmdbHeapTree *tree)
{
   DbAttachTree(db, db->header->refTable, tree, VmdbDbFreeString);
}

/* Mount and connection tables point at connections, which they do not own. */
void
VmdbDbMountTable(VmdbDb *db, VmdbHeapTree *tree)
{
   DbAttachTree(db, db->header->mountTable, tree, nullptr);
}

void
VmdbDbCnxTable(VmdbDb *db, VmdbHeapTree *tree)
{
   DbAttachTree(db, db->header->cnxTable, tree, nullptr);
}

/*
 *----------------------------------------------------------------------
 * Handles, allocation and teardown
 *----------------------------------------------------------------------
 */

void
VmdbDbInitHandle(VmdbDb *handle, const VmdbAllocator *allocator, VmdbDbHeader *header,
                 bool owned)
{
   memset(handle, 0, sizeof *handle);
   handle->allocator = *allocator;
   handle->owned = owned ? 1 : 0;
   handle->header = header;
   handle->handleId =
      (int32_t)std::atomic_ref<uint32_t>(header->handleCounter).fetch_add(1);
}

/* Frees whatever of the header has been built. */
static void
DbDestroyHeader(VmdbDb *db, bool lockReady)
{
   VmdbDbHeader *hdr = db->header;
   if (hdr == nullptr) {
      return;
   }
   VmdbDbCbtreeDestroy(db);
   const VmdbOffset VmdbDbHeader::*trees[] = {
      &VmdbDbHeader::valueTree, &VmdbDbHeader::schemaTree, &VmdbDbHeader::refTable,
      &VmdbDbHeader::mountTable, &VmdbDbHeader::cnxTable,
   };
   VmdbHeapValueFreeFnEx freeFns[] = {
      VmdbDbFreeValueNode, VmdbDbFreeSchemaRecord, VmdbDbFreeString, nullptr, nullptr,
   };
   for (size_t i = 0; i < sizeof trees / sizeof trees[0]; i++) {
      if (hdr->*trees[i] != 0) {
         VmdbHeapTree tree;
         DbAttachTree(db, hdr->*trees[i], &tree, freeFns[i]);
         VmdbHeapTree_Destroy(&tree);
      }
   }
   WQPool_Destroy(db);
   VmdbHeap_FreeOff(&db->allocator, hdr->valueIndex);
   VmdbHeap_FreeOff(&db->allocator, hdr->schemaIndex);
   VmdbHeap_FreeOff(&db->allocator, hdr->name);
   if (lockReady) {
      SyncRecMutex_Destroy(&hdr->lock);
   }
   VmdbHeap_Free(&db->allocator, hdr);
   db->header = nullptr;
}

/* Allocates an empty tree and stores its header's offset in *slot. */
static bool
DbCreateTree(VmdbDb *db, VmdbOffset *slot)
{
   VmdbHeapTree tree;
   if (!VmdbHeapTree_Init(&tree, &db->allocator)) {
      return false;
   }
   *slot = VmdbDbOff(db, tree.header);
   return true;
}

/* Frees a handle made by Vmdb_AllocDbEx through a copy of its allocator. */
static void
DbFreeHandle(VmdbDb *db)
{
   VmdbAllocator a = db->allocator;
   memset(db, 0, sizeof *db);
   VmdbHeap_Free(&a, db);
}

static VmdbError
DbBuild(VmdbDb *db, const char *name, bool *lockReady)
{
   VmdbDbHeader *hdr = db->header;
   if (!DbCreateTree(db, &hdr->valueTree) || !DbCreateTree(db, &hdr->schemaTree) ||
       !DbCreateTree(db, &hdr->refTable) || !DbCreateTree(db, &hdr->mountTable) ||
       !DbCreateTree(db, &hdr->cnxTable) || !VmdbDbCbtreeCreate(db)) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbError err = WQPool_Create(db, name);
   if (err < 0) {
      return err;
   }
   bool ok;
   hdr->name = VmdbHeap_StrDupOff(&db->allocator, name, &ok);
   if (!ok) {
      return VMDB_E_NO_MEMORY;
   }
   hdr->commitMode = 1;

   char lockName[VMDB_PATH_SIZE + 64];
   const char *mutexName = nullptr;
   if (name != nullptr) {
      Str_FormatTrunc(lockName, sizeof lockName, "%s/dbMx%d.%p", name, db->handleId,
                      (void *)&hdr->lock);
      mutexName = lockName;
   }
   if (!SyncRecMutex_Init(&hdr->lock, mutexName)) {
      return VMDB_E_FAIL;
   }
   *lockReady = true;

   VmdbSchemaNode root = {};
   root.flags = VMDB_PERM_READ;
   root.type = VMDB_TYPE_DIRECTORY;
   err = VmdbAddSchema(db, "/", &root, false);
   if (err < 0) {
      return err;
   }
   return VmdbDbDeclSchema(db);
}

VmdbError
Vmdb_AllocDbEx(const VmdbAllocator *allocator, const char *name, VmdbDb **out)
{
   *out = nullptr;
   if (allocator == nullptr) {
      allocator = VmdbHeap_DefaultAllocator();
   }
   auto *db = static_cast<VmdbDb *>(VmdbHeap_Calloc(allocator, 1, sizeof(VmdbDb)));
   if (db == nullptr) {
      VmdbLogFailure("Vmdb_AllocDbEx", name, VMDB_E_NO_MEMORY);
      return VMDB_E_NO_MEMORY;
   }
   db->allocator = *allocator;
   db->owned = 1;
   db->header = static_cast<VmdbDbHeader *>(
      VmdbHeap_Calloc(allocator, 1, sizeof(VmdbDbHeader)));
   bool lockReady = false;
   VmdbError err = db->header == nullptr ? VMDB_E_NO_MEMORY : DbBuild(db, name, &lockReady);
   if (err < 0) {
      DbDestroyHeader(db, lockReady);
      DbFreeHandle(db);
      VmdbLogFailure("Vmdb_AllocDbEx", name, err);
      return err;
   }
   db->handleId =
      (int32_t)std::atomic_ref<uint32_t>(db->header->handleCounter).fetch_add(1);
   VmdbAtomic(db->header->refCount).fetch_add(1);
   *out = db;
   return VMDB_S_OK;
}

VmdbError
Vmdb_AllocDb(VmdbDb **db)
{
   return Vmdb_AllocDbEx(VmdbHeap_DefaultAllocator(), nullptr, db);
}

int32_t
Vmdb_AddDbRef(VmdbDb *db)
{
   return VmdbAtomic(db->header->refCount).fetch_add(1) + 1;
}

int32_t
Vmdb_ReleaseDb(VmdbDb *db)
{
   int32_t count = VmdbAtomic(db->header->refCount).fetch_sub(1) - 1;
   if (count != 0) {
      return count;
   }
   /* Held again for the teardown, so that nothing it calls frees twice. */
   VmdbAtomic(db->header->refCount).fetch_add(1);

   VmdbDbLock(db);
   VmdbSecPolicy *policy = std::atomic_ref<VmdbSecPolicy *>(db->policy).exchange(nullptr);
   VmdbDbUnlock(db);
   if (policy != nullptr) {
      /* Balances the policy lock that VmdbDbLock took above. */
      policy->lock(policy, 0);
      policy->release(policy);
   }
   DbDestroyHeader(db, true);
   if (db->owned) {
      DbFreeHandle(db);
   }
   return 0;
}

void
Vmdb_SetDbMode(VmdbDb *db, int32_t mode)
{
   db->header->commitMode = mode;
}

int32_t
Vmdb_GetDbMode(VmdbDb *db)
{
   return db->header->commitMode;
}

/*
 *----------------------------------------------------------------------
 * Lock and security policy
 *----------------------------------------------------------------------
 */

static VmdbSecPolicy *
DbPolicy(VmdbDb *db)
{
   return std::atomic_ref<VmdbSecPolicy *>(db->policy).load();
}

void
VmdbDbLock(VmdbDb *db)
{
   for (;;) {
      VmdbSecPolicy *policy = DbPolicy(db);
      if (policy != nullptr) {
         policy->lock(policy, 1);
      }
      SyncRecMutex_Lock(&db->header->lock);
      VmdbSecPolicy *now = DbPolicy(db);
      if (now == policy) {
         return;
      }
      if (policy == nullptr) {
         /* Installed meanwhile: take its lock first, as everyone else does. */
         SyncRecMutex_Unlock(&db->header->lock);
         continue;
      }
      Panic("NOT_IMPLEMENTED %s:%d\n", VMDB_DB_SOURCE, __LINE__);
   }
}

bool
VmdbDbUnlock(VmdbDb *db)
{
   VmdbSecPolicy *policy = DbPolicy(db);
   bool ok = SyncRecMutex_Unlock(&db->header->lock);
   if (policy != nullptr) {
      ok = policy->lock(policy, 0);
   }
   return ok;
}

VmdbError
Vmdb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy)
{
   if (policy == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", VMDB_DB_SOURCE, __LINE__);
   }
   policy->lock(policy, 1);
   VmdbDbLock(db);
   if (DbPolicy(db) != nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", VMDB_DB_SOURCE, __LINE__);
   }
   policy->attach(policy);
   std::atomic_ref<VmdbSecPolicy *>(db->policy).store(policy);
   SyncRecMutex_Unlock(&db->header->lock);
   policy->lock(policy, 0);
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Value store
 *----------------------------------------------------------------------
 */

/*
 * The hash of a whole path of len bytes, as the value index keys it: eight
 * bytes at a time, each reaching every bit, then MurmurHash3's 64-bit
 * finaliser.
 */
static uint64_t
DbValueHash(const char *path, size_t len)
{
   uint64_t h = len * 0x9E3779B97F4A7C15ull;
   size_t i = 0;
   for (; i + sizeof(uint64_t) <= len; i += sizeof(uint64_t)) {
      uint64_t word;
      memcpy(&word, path + i, sizeof word);
      h = (h ^ word) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
   }
   if (i < len) {
      /* The last eight bytes (fewer in a short path), read as one word where there are eight. */
      uint64_t word = 0;
      if (len >= sizeof word) {
         memcpy(&word, path + len - sizeof word, sizeof word);
      } else {
         for (size_t k = 0; k < len; k++) {
            word = word << 8 | (unsigned char)path[k];
         }
      }
      h = (h ^ word) * 0xFF51AFD7ED558CCDull;
   }
   h ^= h >> 33;
   h *= 0xC4CEB9FE1A85EC53ull;
   return h ^ (h >> 33);
}

/* The index kept in *slot, or NULL. */
static VmdbValueIndex *
DbIndexAt(VmdbDb *db, VmdbOffset slot)
{
   return VmdbDbAt<VmdbValueIndex>(db, slot);
}

static VmdbValueIndex *
DbValueIndex(VmdbDb *db)
{
   return DbIndexAt(db, db->header->valueIndex);
}

/* The slot word of a node: its offset and the top bits of its hash. */
static uint64_t
DbIndexWord(VmdbOffset node, uint64_t hash)
{
   return ((uint64_t)node << VMDB_INDEX_TAG_BITS) | (hash >> (64 - VMDB_INDEX_TAG_BITS));
}

static VmdbOffset
DbIndexNode(uint64_t word)
{
   return (VmdbOffset)(word >> VMDB_INDEX_TAG_BITS);
}

/* An empty index of slots (a power of two) slots, or NULL. */
static VmdbValueIndex *
DbIndexAlloc(VmdbDb *db, uint64_t slots)
{
   size_t size = offsetof(VmdbValueIndex, slots) + slots * sizeof(uint64_t);
   auto *index = static_cast<VmdbValueIndex *>(VmdbHeap_Calloc(&db->allocator, 1, size));
   if (index != nullptr) {
      index->mask = slots - 1;
   }
   return index;
}

static void
DbIndexDrop(VmdbDb *db, VmdbOffset *slot)
{
   VmdbHeap_FreeOff(&db->allocator, *slot);
   *slot = 0;
}

static uint64_t
DbNodeHash(VmdbDb *db, VmdbOffset node)
{
   const char *key = VmdbDbStr(db, VmdbDbAt<VmdbHeapTreeNode>(db, node)->key);
   return DbValueHash(key, strlen(key));
}

/* Enters a node that the index lacks; there is room. */
static void
DbIndexPut(VmdbValueIndex *index, VmdbOffset node, uint64_t hash)
{
   uint64_t i = hash & index->mask;
   while (index->slots[i] != 0) {
      i = (i + 1) & index->mask;
   }
   index->slots[i] = DbIndexWord(node, hash);
   index->used++;
}

/* Whether the index has room for one more node. */
static bool
DbIndexRoom(const VmdbValueIndex *index)
{
   return (index->used + 1) * 4 <= (index->mask + 1) * 3;
}

/*
 * Indexes every node of the tree into *slot, in twice as many slots or
 * more; no index when that fails or when an offset does not fit a slot.
 */
static void
DbIndexBuild(VmdbDb *db, VmdbOffset *slot, VmdbHeapTree *tree)
{
   uint64_t slots = 16;
   while (slots < 2 * VmdbHeapTree_Count(tree)) {
      slots *= 2;
   }
   VmdbValueIndex *index = DbIndexAlloc(db, slots);
   if (index == nullptr) {
      return;
   }
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(tree); n != nullptr;
        n = VmdbHeapTree_Next(tree, n)) {
      VmdbOffset off = VmdbDbOff(db, n);
      if (DbIndexNode(DbIndexWord(off, 0)) != off) {
         VmdbHeap_Free(&db->allocator, index);
         return;
      }
      DbIndexPut(index, off, DbNodeHash(db, off));
   }
   *slot = VmdbDbOff(db, index);
}

void
VmdbDbIndexInsert(VmdbDb *db, VmdbOffset *slot, VmdbHeapTree *tree, VmdbHeapTreeNode *node)
{
   VmdbValueIndex *index = DbIndexAt(db, *slot);
   VmdbOffset off = VmdbDbOff(db, node);
   if (index != nullptr && DbIndexNode(DbIndexWord(off, 0)) != off) {
      DbIndexDrop(db, slot);
      return;
   }
   if (index == nullptr) {
      uint64_t count = VmdbHeapTree_Count(tree);
      if (count >= 8 && (count & (count - 1)) == 0) {
         DbIndexBuild(db, slot, tree);
      }
      return;
   }
   if (!DbIndexRoom(index)) {
      VmdbValueIndex *larger = DbIndexAlloc(db, (index->mask + 1) * 2);
      if (larger == nullptr) {
         DbIndexDrop(db, slot);
         return;
      }
      for (uint64_t i = 0; i <= index->mask; i++) {
         if (index->slots[i] != 0) {
            VmdbOffset n = DbIndexNode(index->slots[i]);
            DbIndexPut(larger, n, DbNodeHash(db, n));
         }
      }
      DbIndexDrop(db, slot);
      *slot = VmdbDbOff(db, larger);
      index = larger;
   }
   DbIndexPut(index, off, DbNodeHash(db, off));
}

void
VmdbDbIndexRemove(VmdbDb *db, VmdbOffset *slot, VmdbHeapTreeNode *node)
{
   VmdbValueIndex *index = DbIndexAt(db, *slot);
   if (index == nullptr) {
      return;
   }
   VmdbOffset off = VmdbDbOff(db, node);
   uint64_t mask = index->mask;
   uint64_t *slots = index->slots;
   uint64_t i = DbNodeHash(db, off) & mask;
   while (DbIndexNode(slots[i]) != off) {
      if (slots[i] == 0) {
         DbIndexDrop(db, slot);   /* not indexed: the index cannot be trusted */
         return;
      }
      i = (i + 1) & mask;
   }
   for (uint64_t j = i;;) {
      slots[i] = 0;
      uint64_t home;
      do {
         j = (j + 1) & mask;
         if (slots[j] == 0) {
            index->used--;
            return;
         }
         home = DbNodeHash(db, DbIndexNode(slots[j])) & mask;
         /* An entry whose home lies cyclically in (i, j] stays where it is. */
      } while (i <= j ? i < home && home <= j : i < home || home <= j);
      slots[i] = slots[j];
      i = j;
   }
}

VmdbHeapTreeNode *
VmdbDbIndexFind(VmdbDb *db, VmdbOffset slot, VmdbHeapTree *tree, const char *path, size_t len)
{
   const VmdbValueIndex *index = DbIndexAt(db, slot);
   if (index == nullptr) {
      return VmdbHeapTree_Find(tree, path);
   }
   uint64_t hash = DbValueHash(path, len);
   uint64_t tag = DbIndexWord(0, hash);
   const uint64_t tagMask = DbIndexWord(0, ~0ull);
   for (uint64_t i = hash & index->mask; index->slots[i] != 0; i = (i + 1) & index->mask) {
      uint64_t word = index->slots[i];
      if ((word & tagMask) == tag) {
         auto *node = VmdbDbAt<VmdbHeapTreeNode>(db, DbIndexNode(word));
         if (strcmp(VmdbHeapTree_Key(tree, node), path) == 0) {
            return node;
         }
      }
   }
   return nullptr;
}

/* Takes a node of the value tree out of its index before it goes. */
static void
DbIndexRemove(VmdbDb *db, VmdbHeapTreeNode *node)
{
   VmdbDbIndexRemove(db, &db->header->valueIndex, node);
}

/*
 * The value tree's entry of path, or NULL: when the caller holds the lock
 * the entry last found is asked first, then the value index, or the tree
 * while there is no index.
 */
static VmdbHeapTreeNode *
DbFindValueEntry(VmdbDb *db, VmdbHeapTree *tree, const char *path)
{
   VmdbDbHeader *hdr = db->header;
   bool held = VmdbDbLockHeld(db);
   if (held && hdr->lastValueEntry != 0) {
      auto *last = VmdbDbAt<VmdbHeapTreeNode>(db, hdr->lastValueEntry);
      if (strcmp(VmdbHeapTree_Key(tree, last), path) == 0) {
         return last;
      }
   }
   VmdbHeapTreeNode *entry = VmdbDbIndexFind(db, hdr->valueIndex, tree, path, strlen(path));
   if (held && entry != nullptr) {
      hdr->lastValueEntry = VmdbDbOff(db, entry);
   }
   return entry;
}

void
VmdbDbPrefetchValue(VmdbDb *db, const char *path)
{
   const VmdbValueIndex *index = DbValueIndex(db);
   if (index != nullptr) {
      __builtin_prefetch(&index->slots[DbValueHash(path, strlen(path)) & index->mask]);
   }
}

VmdbHeapTreeNode *
VmdbDbFindValueEntry(VmdbDb *db, const char *path)
{
   VmdbHeapTree tree;
   VmdbDbValueTree(db, &tree);
   return DbFindValueEntry(db, &tree, path);
}

VmdbValueNode *
VmdbDbFindValue(VmdbDb *db, const char *path)
{
   VmdbHeapTreeNode *node = VmdbDbFindValueEntry(db, path);
   return node == nullptr ? nullptr : VmdbDbAt<VmdbValueNode>(db, node->value);
}

/* The nodes of the value tree at and below path: [*first, *stop). */
static void
DbValueRange(VmdbDb *db, VmdbHeapTree *tree, const char *path, VmdbHeapTreeNode **first,
             VmdbHeapTreeNode **stop)
{
   char end[VMDB_PATH_SIZE + 2];
   VmdbPathSubtreeEnd(path, end);
   VmdbDbValueTree(db, tree);
   *first = VmdbHeapTree_LowerBound(tree, path);
   *stop = VmdbHeapTree_LowerBound(tree, end);
}

/* VmdbDbApplyUpdate, with the path's lookups that a change brings (or NULL). */
static VmdbError
DbApplyUpdate(VmdbDb *db, int32_t op, const char *path, uint64_t version, const char *value,
              VmdbChangeHints *hints)
{
   if (op == VMDB_OP_READ) {
      return VMDB_S_FALSE;
   }
   VmdbHeapTree tree;
   VmdbHeapTreeNode *first;
   VmdbHeapTreeNode *stop;

   if (op == VMDB_OP_UNSET && version != 0 && Vmdb_IsArrayElement(path)) {
      /* An element goes with everything below it. */
      VmdbDbForgetLookups(db);
      DbValueRange(db, &tree, path, &first, &stop);
      for (VmdbHeapTreeNode *n = first; n != nullptr && n != stop;
           n = VmdbHeapTree_Next(&tree, n)) {
         DbIndexRemove(db, n);
      }
      VmdbHeapTree_EraseRange(&tree, first, stop);
      return VMDB_S_OK;
   }
   if (op == VMDB_OP_UNSET && version == 0) {
      /* Versions are reset: present values stay, tombstones go. */
      VmdbDbForgetLookups(db);
      DbValueRange(db, &tree, path, &first, &stop);
      while (first != nullptr && first != stop) {
         VmdbHeapTreeNode *next = VmdbHeapTree_Next(&tree, first);
         auto *node = VmdbDbAt<VmdbValueNode>(db, first->value);
         if (node->present) {
            node->version = 0;
         } else {
            DbIndexRemove(db, first);
            VmdbHeapTree_Delete(&tree, first);
         }
         first = next;
      }
      return VMDB_S_OK;
   }

   char *copy = nullptr;
   if (value != nullptr && value[0] != '\0') {
      copy = VmdbDbStrDup(db, value);
      if (copy == nullptr) {
         return VMDB_E_NO_MEMORY;
      }
   }
   VmdbDbValueTree(db, &tree);
   VmdbHeapTreeNode *entry = hints != nullptr ? VmdbDbHintedValueEntry(db, hints, path)
                                              : DbFindValueEntry(db, &tree, path);
   VmdbValueNode *node;
   if (entry == nullptr) {
      node = static_cast<VmdbValueNode *>(
         VmdbHeap_Calloc(&db->allocator, 1, sizeof(VmdbValueNode)));
      entry = node != nullptr ? VmdbHeapTree_Insert(&tree, path, VmdbDbOff(db, node)) : nullptr;
      if (entry == nullptr) {
         VmdbHeap_Free(&db->allocator, node);
         VmdbHeap_Free(&db->allocator, copy);
         return VMDB_E_NO_MEMORY;
      }
      VmdbDbIndexInsert(db, &db->header->valueIndex, &tree, entry);
   } else {
      node = VmdbDbAt<VmdbValueNode>(db, entry->value);
      VmdbHeap_FreeOff(&db->allocator, node->value);
   }
   node->value = VmdbDbOff(db, copy);
   node->version = version;
   node->present = op == VMDB_OP_SET ? 1 : 0;
   return VMDB_S_OK;
}

VmdbError
VmdbDbApplyUpdate(VmdbDb *db, int32_t op, const char *path, uint64_t version, const char *value)
{
   return DbApplyUpdate(db, op, path, version, value, nullptr);
}

VmdbError
VmdbDbApplyUpdates(VmdbDb *db, VmdbChange *changes, VmdbCtxState *committer)
{
   VmdbError err = VMDB_S_OK;
   VmdbDbLock(db);
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      if (c->op == VMDB_OP_READ || c->skip) {
         continue;
      }
      err = DbApplyUpdate(db, c->op, VmdbDbStr(db, c->pathOff), c->version,
                          VmdbDbStr(db, c->valueOff), &c->hints);
      if (err < 0) {
         break;
      }
   }
   if (err >= 0) {
      err = VmdbDbNotify(db, changes, committer);
   }
   VmdbDbUnlock(db);
   return err;
}

VmdbError
VmdbDbNotify(VmdbDb *db, VmdbChange *changes, VmdbCtxState *committer)
{
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      if (c->op == VMDB_OP_READ ||
          (c->op == VMDB_OP_UNSET && VmdbPathHasElement(VmdbDbStr(db, c->pathOff), true))) {
         continue;
      }
      VmdbError err = VmdbDbCbtreeMatch(db, c, committer);
      if (err < 0) {
         /*
          * The changes are applied already: a callback that cannot be
          * queued is no reason to report the commit as failed. The
          * registrations queued so far are still delivered.
          */
         Log_Message("VmdbDbNotify: cannot queue the callbacks of %s (%s)\n",
                     VmdbDbStr(db, c->pathOff), Vmdb_GetErrorText(err));
      }
   }
   for (auto *state = VmdbDbAt<VmdbCtxState>(db, db->header->ctxList); state != nullptr;
        state = VmdbDbAt<VmdbCtxState>(db, state->next)) {
      if (!state->scheduled && state->pending) {
         state->pending = 0;
         state->scheduled = 1;
         VmdbDbRequestDelivery(db, state);
      }
   }
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Walks, mounts and connections
 *----------------------------------------------------------------------
 */

VmdbError
Vmdb_WalkDb(VmdbDb *db, const char *path, int which, VmdbWalkDbFn fn, void *userData)
{
   char start[VMDB_PATH_SIZE];
   VmdbError err = path != nullptr && path[0] == '/' ? VmdbPathJoin("/", path, start)
                                                      : VMDB_E_INVALID_ARG;
   if (err == VMDB_S_OK && fn == nullptr) {
      err = VMDB_E_INVALID_ARG;
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_WalkDb", path, err);
      return err;
   }
   char end[VMDB_PATH_SIZE + 2];
   VmdbPathSubtreeEnd(start, end);

   VmdbDbLock(db);
   VmdbHeapTree tree;
   if (which == VMDB_WALK_SCHEMA) {
      VmdbDbSchemaTree(db, &tree);
   } else {
      VmdbDbValueTree(db, &tree);
   }
   VmdbHeapTreeNode *node = VmdbHeapTree_LowerBound(&tree, start);
   VmdbHeapTreeNode *stop = VmdbHeapTree_LowerBound(&tree, end);
   while (node != nullptr && node != stop) {
      VmdbHeapTreeNode *next = VmdbHeapTree_Next(&tree, node);
      if (fn(userData, start, VmdbHeapTree_Key(&tree, node),
             VmdbHeap_Ptr(&db->allocator, node->value)) < 0) {
         break;
      }
      node = next;
   }
   VmdbDbUnlock(db);
   return VMDB_S_OK;
}

VmdbError
Vmdb_GetMountName(VmdbDb *db, const char *path, char *out)
{
   out[0] = '\0';
   if (path == nullptr) {
      VmdbLogFailure("Vmdb_GetMountName", path, VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
   VmdbError result = VMDB_S_FALSE;
   VmdbDbLock(db);
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   VmdbHeapTreeNode *entry = VmdbHeapTree_FindPath(&mounts, path);
   if (entry != nullptr && strlen(VmdbHeapTree_Key(&mounts, entry)) <= strlen(path)) {
      auto *cnx = VmdbDbAt<VmdbCnx>(db, entry->value);
      const char *name = VmdbDbStr(db, cnx->recordPath);
      if (name != nullptr) {
         Str_FormatTrunc(out, VMDB_PATH_SIZE, "%s", name);
      }
      result = VMDB_S_OK;
   }
   VmdbDbUnlock(db);
   return result;
}

/* Shrinks a heap array of string offsets to count entries (0 frees it). */
static VmdbOffset
DbShrinkArray(VmdbDb *db, VmdbOffset array, uint32_t count)
{
   void *old = VmdbHeap_Ptr(&db->allocator, array);
   if (count == 0) {
      VmdbHeap_Free(&db->allocator, old);
      return 0;
   }
   void *block = VmdbHeap_Realloc(&db->allocator, old, count * sizeof(VmdbOffset));
   /* A failed shrink keeps the larger block. */
   return block == nullptr ? array : VmdbDbOff(db, block);
}

VmdbError
VmdbDbDropCnxPaths(VmdbCnx *cnx, VmdbHeapTree *paths, bool unset)
{
   VmdbCtx *ctx = cnx->ctx;
   VmdbDb *db = ctx->db;
   uintptr_t bypass = 0;
   Vmdb_GetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, &bypass);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   VmdbDbLock(db);

   auto *local = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
   auto *remote = VmdbDbAt<VmdbOffset>(db, cnx->remotePaths);
   bool subscriber = cnx->role == VMDB_CNX_SUBSCRIBER;
   std::vector<std::string> dropped;
   uint32_t kept = 0;
   for (uint32_t i = 0; i < cnx->mountCount; i++) {
      const char *path = VmdbDbStr(db, local[i]);
      if (VmdbHeapTree_Find(paths, path) == nullptr) {
         local[kept] = local[i];
         if (subscriber && remote != nullptr) {
            remote[kept] = remote[i];
         }
         kept++;
         continue;
      }
      if (!subscriber) {
         /* The publisher registered its change callback with the path as value. */
         Vmdb_RemovePathCallback(ctx, path, (void *)path);
      }
      dropped.push_back(path);
      VmdbHeap_FreeOff(&db->allocator, local[i]);
      if (subscriber && remote != nullptr) {
         VmdbHeap_FreeOff(&db->allocator, remote[i]);
      }
   }
   if (kept != cnx->mountCount) {
      cnx->mountCount = kept;
      cnx->localPaths = DbShrinkArray(db, cnx->localPaths, kept);
      if (subscriber) {
         cnx->remotePaths = DbShrinkArray(db, cnx->remotePaths, kept);
      }
   }

   VmdbError result = VMDB_S_OK;
   if (subscriber) {
      /* The mount-table entries go first, or the unsets would travel to the publisher. */
      VmdbHeapTree mounts;
      VmdbDbMountTable(db, &mounts);
      for (const std::string &path : dropped) {
         VmdbHeapTreeNode *entry = VmdbHeapTree_FindPath(&mounts, path.c_str());
         if (entry != nullptr && strcmp(VmdbHeapTree_Key(&mounts, entry), path.c_str()) == 0 &&
             entry->value == VmdbDbOff(db, cnx)) {
            VmdbHeapTree_Delete(&mounts, entry);
         }
      }
      for (const std::string &path : dropped) {
         VmdbError err = unset ? Vmdb_Unset(ctx, path.c_str()) : VMDB_S_OK;
         if (err < 0 && result == VMDB_S_OK) {
            result = err;
         }
      }
   }

   VmdbDbUnlock(db);
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_POLICY_BYPASS, bypass);
   return result;
}
