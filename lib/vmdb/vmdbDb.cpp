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
   if (update != nullptr) {
      VmdbHeap_FreeOff(a, update->value);
      VmdbHeap_Free(a, update);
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
 * The value tree's entry of path, or NULL; when the caller holds the lock
 * the entry last found is asked first, then the path's value slot (see
 * VmdbDbHeader).
 */
static VmdbHeapTreeNode *
DbFindValueEntry(VmdbDb *db, VmdbHeapTree *tree, const char *path)
{
   VmdbDbHeader *hdr = db->header;
   bool held = VmdbDbLockHeld(db);
   if (!held) {
      return VmdbHeapTree_Find(tree, path);
   }
   if (hdr->lastValueEntry != 0) {
      auto *last = VmdbDbAt<VmdbHeapTreeNode>(db, hdr->lastValueEntry);
      if (strcmp(VmdbHeapTree_Key(tree, last), path) == 0) {
         return last;
      }
   }
   VmdbOffset *slot = &hdr->valueSlots[VmdbDbPathHash(path) % VMDB_VALUE_SLOTS];
   VmdbHeapTreeNode *entry = nullptr;
   if (*slot != 0) {
      entry = VmdbDbAt<VmdbHeapTreeNode>(db, *slot);
      if (strcmp(VmdbHeapTree_Key(tree, entry), path) != 0) {
         entry = nullptr;
      }
   }
   if (entry == nullptr) {
      entry = VmdbHeapTree_Find(tree, path);
   }
   if (entry != nullptr) {
      hdr->lastValueEntry = VmdbDbOff(db, entry);
      *slot = hdr->lastValueEntry;
   }
   return entry;
}

VmdbValueNode *
VmdbDbFindValue(VmdbDb *db, const char *path)
{
   VmdbHeapTree tree;
   VmdbDbValueTree(db, &tree);
   VmdbHeapTreeNode *node = DbFindValueEntry(db, &tree, path);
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

VmdbError
VmdbDbApplyUpdate(VmdbDb *db, int32_t op, const char *path, uint64_t version, const char *value)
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
   VmdbHeapTreeNode *entry = DbFindValueEntry(db, &tree, path);
   VmdbValueNode *node;
   if (entry == nullptr) {
      node = static_cast<VmdbValueNode *>(
         VmdbHeap_Calloc(&db->allocator, 1, sizeof(VmdbValueNode)));
      if (node == nullptr ||
          VmdbHeapTree_Insert(&tree, path, VmdbDbOff(db, node)) == nullptr) {
         VmdbHeap_Free(&db->allocator, node);
         VmdbHeap_Free(&db->allocator, copy);
         return VMDB_E_NO_MEMORY;
      }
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
VmdbDbApplyUpdates(VmdbDb *db, VmdbChange *changes, VmdbCtxState *committer)
{
   VmdbError err = VMDB_S_OK;
   VmdbDbLock(db);
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      if (c->op == VMDB_OP_READ || c->skip) {
         continue;
      }
      err = VmdbDbApplyUpdate(db, c->op, VmdbDbStr(db, c->pathOff), c->version,
                              VmdbDbStr(db, c->valueOff));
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
