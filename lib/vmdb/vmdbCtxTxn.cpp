/*
 * vmdbCtxTxn.cpp --
 *
 *    Transactions of a context and the commit procedure. A transaction
 *    keeps one record (VmdbUpdate) per path it touched in the context's
 *    update tree; each record expects the version that its change will
 *    give the path (the path's version when the transaction first touched
 *    it, plus one). The commit refuses the whole list with "Stale data"
 *    (-20) when a path has changed meanwhile, checks schema, permission
 *    bits and the security policy, and then applies the list locally or
 *    forwards it over the connection of the mount that covers it. The
 *    same procedure (VmdbDbCommit) serves the changes a connection
 *    receives from its peer.
 *
 *    A context's transaction:
 *
 *       none --Vmdb_BeginTransaction--> open, reads only
 *       open, reads only --a set, unset, local array unset or subtree
 *            copy (VmdbCtxRecord)--> open, with changes
 *       open --Vmdb_EndTransaction / Vmdb_EndTransactionAsync, commit or
 *            discard, successful or not--> none (the update tree emptied)
 *
 *    Locking: records are made and freed under the database lock; the
 *    commit takes the lock itself and drops it only while a connection
 *    carries the list to the peer.
 */
#include <cstring>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"

/*
 *----------------------------------------------------------------------
 * Records
 *----------------------------------------------------------------------
 */

void
VmdbCtxUpdateTree(VmdbCtx *ctx, VmdbHeapTree *tree)
{
   VmdbDb *db = ctx->db;
   VmdbHeapTree_Attach(tree, &db->allocator,
                       VmdbDbAt<VmdbHeapTreeHeader>(db, ctx->state->updateTree));
   VmdbHeapTree_SetFreeFnEx(tree, VmdbDbFreeUpdate);
}

VmdbUpdate *
VmdbCtxFindUpdate(VmdbCtx *ctx, const char *path)
{
   if (!ctx->state->inTransaction) {
      return nullptr;
   }
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&updates, path);
   return entry == nullptr ? nullptr : VmdbDbAt<VmdbUpdate>(ctx->db, entry->value);
}

/* Turns an existing record into op (a read changes nothing). */
static VmdbError
TxnUpdateRecord(VmdbCtx *ctx, VmdbUpdate *update, int32_t op, const char *value,
                uint32_t recordFlags)
{
   const VmdbAllocator *a = &ctx->db->allocator;
   if (op == VMDB_OP_READ) {
      return VMDB_S_OK;
   }
   if (op == VMDB_OP_SET) {
      bool ok;
      VmdbOffset copy = VmdbHeap_StrDupOff(a, value, &ok);
      if (!ok) {
         return VMDB_E_NO_MEMORY;
      }
      if (!update->valueInBlock) {
         VmdbHeap_FreeOff(a, update->value);
      }
      update->value = copy;
      update->valueInBlock = 0;
      update->present = 1;
   } else {
      update->present = 0;   /* keeps the value so that callbacks see what went */
   }
   if (update->op == VMDB_OP_READ) {
      update->readBeforeWrite = 1;
   }
   update->op = op;
   if (recordFlags & VMDB_RECORD_LOCAL_ONLY) {
      update->localOnly = 1;
   }
   if (recordFlags & VMDB_RECORD_FRESH) {
      update->expectedVersion = 1;
   }
   ctx->state->hasChanges = 1;
   return VMDB_S_OK;
}

/*
 * Fills the new record at update, in the block of its entry (of updates)
 * with room bytes after it, of op on path: valueEntry is the path's
 * value-tree entry (NULL for none) and hints its lookups. The value it
 * records lies in the block when it fits in room, else in a copy of its
 * own. On failure the entry goes.
 */
static VmdbError
TxnNewRecord(VmdbCtx *ctx, VmdbHeapTree *updates, VmdbHeapTreeNode *entry, VmdbUpdate *update,
             size_t room, int32_t op, const char *value, uint32_t recordFlags,
             const VmdbChangeHints *hints, VmdbHeapTreeNode *valueEntry)
{
   VmdbDb *db = ctx->db;
   VmdbValueNode *node =
      valueEntry != nullptr ? VmdbDbAt<VmdbValueNode>(db, valueEntry->value) : nullptr;
   bool nodePresent = node != nullptr && node->present;
   const char *recorded = op == VMDB_OP_SET ? value
                          : nodePresent    ? VmdbDbStr(db, node->value)
                                           : nullptr;
   memset(update, 0, sizeof *update);
   if (recorded != nullptr) {
      size_t size = strlen(recorded) + 1;
      if (size <= room) {
         char *copy = reinterpret_cast<char *>(update + 1);
         memcpy(copy, recorded, size);
         update->value = VmdbDbOff(db, copy);
         update->valueInBlock = 1;
      } else {
         bool ok;
         update->value = VmdbHeap_StrDupOff(&db->allocator, recorded, &ok);
         if (!ok) {
            VmdbHeapTree_Delete(updates, entry);
            return VMDB_E_NO_MEMORY;
         }
      }
   }
   update->hints = *hints;
   update->op = op;
   update->present = op == VMDB_OP_SET || (op == VMDB_OP_READ && nodePresent);
   update->localOnly = (recordFlags & VMDB_RECORD_LOCAL_ONLY) ? 1 : 0;
   update->expectedVersion =
      (recordFlags & VMDB_RECORD_FRESH) || node == nullptr ? 1 : node->version + 1;
   entry->value = VmdbDbOff(db, update);
   if (op != VMDB_OP_READ) {
      ctx->state->hasChanges = 1;
   }
   return VMDB_S_OK;
}

VmdbError
VmdbCtxRecord(VmdbCtx *ctx, const char *path, int32_t op, const char *value, uint32_t recordFlags,
              const VmdbSchemaRecord *schema)
{
   VmdbDb *db = ctx->db;
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   /*
    * The path's entry, or a new one (value 0 until its record is made)
    * whose block holds the record, and a set's value after it.
    */
   size_t setSize = op == VMDB_OP_SET && value != nullptr ? strlen(value) + 1 : 0;
   void *block;
   bool found;
   VmdbHeapTreeNode *entry = VmdbHeapTree_FindOrInsertWith(
      &updates, path, 0, sizeof(VmdbUpdate) + setSize, &block, &found);
   if (entry == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   if (found) {
      auto *update = VmdbDbAt<VmdbUpdate>(db, entry->value);
      if (schema != nullptr) {
         VmdbDbCurrentHints(db, &update->hints)->schemaRecord = VmdbDbOff(db, schema);
      }
      return TxnUpdateRecord(ctx, update, op, value, recordFlags);
   }

   /* The lookups of the path go with the record, for its commit. */
   VmdbChangeHints hints = {};
   VmdbDbCurrentHints(db, &hints);
   hints.schemaRecord = VmdbDbOff(db, schema);
   VmdbHeapTreeNode *valueEntry = VmdbDbHintedValueEntry(db, &hints, path);
   return TxnNewRecord(ctx, &updates, entry, static_cast<VmdbUpdate *>(block), setSize, op, value,
                       recordFlags, &hints, valueEntry);
}

VmdbUpdate *
VmdbCtxFindOrRecordRead(VmdbCtx *ctx, const char *path, VmdbHeapTreeNode *valueEntry,
                        const VmdbSchemaRecord *schema)
{
   VmdbDb *db = ctx->db;
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   /* A new entry's block holds the record and the present value it records. */
   VmdbValueNode *node =
      valueEntry != nullptr ? VmdbDbAt<VmdbValueNode>(db, valueEntry->value) : nullptr;
   const char *present = node != nullptr && node->present ? VmdbDbStr(db, node->value) : nullptr;
   size_t room = present != nullptr ? strlen(present) + 1 : 0;
   void *block;
   bool found;
   VmdbHeapTreeNode *entry = VmdbHeapTree_FindOrInsertWith(
      &updates, path, 0, sizeof(VmdbUpdate) + room, &block, &found);
   if (entry == nullptr) {
      return nullptr;
   }
   if (!found) {
      VmdbChangeHints hints = {};
      VmdbDbCurrentHints(db, &hints);
      hints.schemaRecord = VmdbDbOff(db, schema);
      hints.valueEntry = VmdbDbOff(db, valueEntry);
      if (TxnNewRecord(ctx, &updates, entry, static_cast<VmdbUpdate *>(block), room,
                       VMDB_OP_READ, nullptr, 0, &hints, valueEntry) < 0) {
         return nullptr;
      }
   }
   return VmdbDbAt<VmdbUpdate>(db, entry->value);
}

/*
 *----------------------------------------------------------------------
 * Begin and end
 *----------------------------------------------------------------------
 */

void
VmdbCtxBeginLocked(VmdbCtx *ctx)
{
   ctx->state->inTransaction = 1;
   ctx->state->hasChanges = 0;
}

VmdbError
Vmdb_BeginTransaction(VmdbCtx *ctx)
{
   VmdbError err = VMDB_S_OK;
   VmdbCtxLock(ctx);
   if (ctx->state->inTransaction) {
      err = VMDB_E_IN_TRANSACTION;
   } else {
      VmdbCtxBeginLocked(ctx);
   }
   VmdbCtxUnlock(ctx);
   if (err < 0) {
      VmdbLogFailure("Vmdb_BeginTransaction", VmdbCtxCurrentPath(ctx), err);
   }
   return err;
}

bool
Vmdb_NotInTransaction(VmdbCtx *ctx)
{
   return !ctx->state->inTransaction;
}

VmdbChange *
VmdbDbLinkChanges(VmdbDb *db, const std::vector<VmdbChange *> *groups, size_t count)
{
   VmdbChange *first = nullptr;
   VmdbChange *last = nullptr;
   for (size_t g = 0; g < count; g++) {
      for (VmdbChange *c : groups[g]) {
         if (last == nullptr) {
            first = c;
         } else {
            last->nextOff = VmdbDbOff(db, c);
         }
         last = c;
      }
   }
   return first;
}

/* Frees a change list; copies says whether the changes own their strings. */
void
VmdbDbFreeChanges(VmdbDb *db, VmdbChange *changes, bool copies)
{
   const VmdbAllocator *a = &db->allocator;
   for (VmdbChange *c = changes; c != nullptr;) {
      VmdbChange *next = VmdbDbAt<VmdbChange>(db, c->nextOff);
      if (copies) {
         VmdbHeap_FreeOff(a, c->pathOff);
         VmdbHeap_FreeOff(a, c->valueOff);
      }
      VmdbHeap_Free(a, c);
      c = next;
   }
}

/* Frees a list that TxnBuildChanges makes. */
static void
TxnFreeChanges(VmdbDb *db, VmdbChange *changes, VmdbChange *block)
{
   if (block != nullptr) {
      VmdbHeap_Free(&db->allocator, block);
   } else {
      VmdbDbFreeChanges(db, changes, true);
   }
}

/*
 * The change list of the open transaction: one change per record, in four
 * groups each in path order: unsets of paths that are not array elements,
 * unsets of array elements, reads and sets, local-only changes. The
 * elements' unsets remove whole subtrees, so the plain unsets below them
 * go first, and sets after every unset, so that a set below an unset path
 * survives. A synchronous list points at the records' strings and lies in
 * one block (*block, which TxnFreeChanges frees); an asynchronous one owns
 * copies, carries the token and has a block per change (*block NULL), as
 * the connection that may queue it frees it.
 */
static VmdbError
TxnBuildChanges(VmdbCtx *ctx, bool async, void *token, VmdbChange **out, VmdbChange **block)
{
   VmdbDb *db = ctx->db;
   const VmdbAllocator *a = &db->allocator;
   /* Each group's first and last change, linked through nextOff as they come. */
   VmdbChange *heads[4] = {};
   VmdbChange *tails[4] = {};
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   size_t count = VmdbHeapTree_Count(&updates);
   *block = nullptr;
   if (!async && count != 0) {
      *block = static_cast<VmdbChange *>(VmdbHeap_Calloc(a, count, sizeof(VmdbChange)));
      if (*block == nullptr) {
         return VMDB_E_NO_MEMORY;
      }
   }
   bool ok = true;
   size_t index = 0;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&updates); ok && n != nullptr;
        n = VmdbHeapTree_Next(&updates, n)) {
      auto *update = VmdbDbAt<VmdbUpdate>(db, n->value);
      auto *change = async ? static_cast<VmdbChange *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbChange)))
                           : &(*block)[index++];
      if (change == nullptr) {
         ok = false;
         break;
      }
      change->op = update->op;
      change->localOnly = update->localOnly;
      change->readBeforeWrite = update->readBeforeWrite;
      change->version = update->expectedVersion;
      change->hints = update->hints;
      if (async) {
         bool okPath, okValue;
         change->pathOff = VmdbHeap_StrDupOff(a, VmdbHeapTree_Key(&updates, n), &okPath);
         change->valueOff = VmdbHeap_StrDupOff(a, VmdbDbStr(db, update->value), &okValue);
         change->token = token;
         ok = okPath && okValue;
      } else {
         change->pathOff = n->key;
         change->valueOff = update->value;
      }
      int group = update->localOnly                                      ? 3
                  : update->op != VMDB_OP_UNSET                          ? 2
                  : Vmdb_IsArrayElement(VmdbHeapTree_Key(&updates, n)) ? 1
                                                                         : 0;
      if (tails[group] != nullptr) {
         tails[group]->nextOff = VmdbDbOff(db, change);
      } else {
         heads[group] = change;
      }
      tails[group] = change;
   }

   VmdbChange *first = nullptr;
   VmdbChange *last = nullptr;
   for (int g = 0; g < 4; g++) {
      if (heads[g] == nullptr) {
         continue;
      }
      if (last != nullptr) {
         last->nextOff = VmdbDbOff(db, heads[g]);
      } else {
         first = heads[g];
      }
      last = tails[g];
   }
   if (!ok) {
      TxnFreeChanges(db, first, *block);
      return VMDB_E_NO_MEMORY;
   }
   *out = first;
   return VMDB_S_OK;
}

/* Leaves the transaction: records freed, both bytes cleared; lock held. */
static void
TxnClearLocked(VmdbCtx *ctx)
{
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   VmdbHeapTree_Clear(&updates);
   ctx->state->inTransaction = 0;
   ctx->state->hasChanges = 0;
}

static VmdbError
TxnEnd(VmdbCtx *ctx, bool commit, bool async, void *token, const char *opName)
{
   VmdbCtxState *state = ctx->state;
   VmdbDb *db = ctx->db;
   VmdbError err = VMDB_S_OK;
   VmdbChange *spent = nullptr;   /* the list to free with the records */
   VmdbChange *block = nullptr;   /* its block, when it is synchronous */
   if (!state->inTransaction) {
      if (!commit) {
         return VMDB_S_FALSE;
      }
      err = VMDB_E_NOT_IN_TRANSACTION;
   } else if (commit && state->hasChanges) {
      VmdbChange *changes = nullptr;
      VmdbCtxLock(ctx);
      err = TxnBuildChanges(ctx, async, token, &changes, &block);
      VmdbCtxUnlock(ctx);
      if (err == VMDB_S_OK) {
         bool local = false;
         err = VmdbDbCommit(db, changes, ctx, nullptr, async, &local);
         if (!async || local || err < 0) {
            spent = changes;
         }
      }
   }
   if (spent != nullptr || state->inTransaction) {
      /* One locked section frees the list and leaves the transaction. */
      VmdbCtxLock(ctx);
      TxnFreeChanges(db, spent, block);
      if (state->inTransaction) {
         TxnClearLocked(ctx);
      }
      VmdbCtxUnlock(ctx);
   }
   if (err < 0) {
      VmdbLogFailure(opName, VmdbCtxCurrentPath(ctx), err);
   }
   return err;
}

VmdbError
VmdbCtxCommitAlone(VmdbCtx *ctx, VmdbChange *change)
{
   bool local = false;
   VmdbError err = VmdbDbCommit(ctx->db, change, ctx, nullptr, false, &local);
   VmdbCtxLock(ctx);
   TxnClearLocked(ctx);
   VmdbCtxUnlock(ctx);
   if (err < 0) {
      VmdbLogFailure("Vmdb_EndTransaction", VmdbCtxCurrentPath(ctx), err);
   }
   return err;
}

VmdbError
Vmdb_EndTransaction(VmdbCtx *ctx, bool commit)
{
   bool async = Vmdb_GetDbMode(ctx->db) == 0;
   return TxnEnd(ctx, commit, async, nullptr, "Vmdb_EndTransaction");
}

VmdbError
Vmdb_EndTransactionAsync(VmdbCtx *ctx, bool commit, void *token)
{
   return TxnEnd(ctx, commit, true, token, "Vmdb_EndTransactionAsync");
}

/*
 *----------------------------------------------------------------------
 * The commit procedure
 *----------------------------------------------------------------------
 */

/* Low 32 bits of a version, as the stale messages print them. */
static int
TxnLow(uint64_t version)
{
   return (int)(uint32_t)version;
}

static const char *
ChangePath(VmdbDb *db, const VmdbChange *c)
{
   return VmdbDbStr(db, c->pathOff);
}

static const char *
ChangeValue(VmdbDb *db, const VmdbChange *c)
{
   return VmdbDbStr(db, c->valueOff);
}

static void
CommitLogUnknown(VmdbDb *db, const VmdbChange *c)
{
   const char *path = ChangePath(db, c);
   if (c->op == VMDB_OP_SET) {
      Log_Message("[Vmdb_Set] Setting unknown path: %s to %s\n", path,
                  VmdbDbLogValue(db, path, ChangeValue(db, c)));
   } else if (c->op == VMDB_OP_UNSET) {
      Log_Message("[Vmdb_Unset] Unsetting unknown path: %s\n", path);
   } else {
      Log_Message("[Vmdb_Get] Reading unknown path: %s\n", path);
   }
}

/* Fills the real-pointer fields for the policy (and anyone else who walks the list). */
static void
CommitFillPointers(VmdbDb *db, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      c->next = VmdbDbAt<VmdbChange>(db, c->nextOff);
      c->path = ChangePath(db, c);
      c->value = ChangeValue(db, c);
   }
}

/*
 * Step 2: every change under the same mount, or all under none. *target is
 * the mount's connection (a reference taken) when it is not the
 * connection that sent the list, and *mountKey its mount path.
 */
static VmdbError
CommitFindMount(VmdbDb *db, VmdbChange *changes, VmdbCnx *from, VmdbCnx **target,
                const char **mountKey)
{
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   *target = nullptr;
   *mountKey = nullptr;
   if (VmdbHeapTree_Count(&mounts) == 0) {
      return VMDB_S_OK;
   }
   VmdbHeapTreeNode *firstEntry = nullptr;
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      const char *path = ChangePath(db, c);
      VmdbHeapTreeNode *entry = VmdbHeapTree_FindPath(&mounts, path);
      if (entry != nullptr && strlen(VmdbHeapTree_Key(&mounts, entry)) > strlen(path)) {
         entry = nullptr;   /* a mount below the path does not cover it */
      }
      if (c == changes) {
         firstEntry = entry;
      } else if (entry != firstEntry) {
         Log_Message("Distributed commit between %s and %s\n", ChangePath(db, changes), path);
         return VMDB_E_DISTRIBUTED_COMMIT;
      }
   }
   if (firstEntry != nullptr) {
      auto *cnx = VmdbDbAt<VmdbCnx>(db, firstEntry->value);
      if (cnx != from) {
         VmdbCnx_AddRef(cnx);
         *target = cnx;
         *mountKey = VmdbHeapTree_Key(&mounts, firstEntry);
      }
   }
   return VMDB_S_OK;
}

/* Step 3: each change must bring the version that follows the path's own. */
static VmdbError
CommitCheckVersions(VmdbDb *db, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      const char *path = ChangePath(db, c);
      const char *value = VmdbDbLogValue(db, path, ChangeValue(db, c));
      VmdbHeapTreeNode *entry = VmdbDbHintedValueEntry(db, &c->hints, path);
      VmdbValueNode *node = entry != nullptr ? VmdbDbAt<VmdbValueNode>(db, entry->value) : nullptr;
      if (node != nullptr) {
         if (c->version == node->version + 1) {
            continue;
         }
         const char *current =
            node->present ? VmdbDbLogValue(db, path, VmdbDbStr(db, node->value)) : "_UNSET_";
         int have = TxnLow(node->version);
         int want = TxnLow(c->version);
         if (c->op == VMDB_OP_SET) {
            Log_Message("[Vmdb_Set] Stale data for path: %s (current value '%s' -> new value "
                        "'%s') [%d->%d]\n", path, current, value, have, want);
         } else if (c->op == VMDB_OP_UNSET) {
            Log_Message("[Vmdb_Unset] Stale data for path: %s (current value '%s') [%d->%d]\n",
                        path, current, have, want);
         } else {
            Log_Message("[Vmdb_Get] Stale data for path: %s (current value '%s' -> new value "
                        "'%s') [%d->%d]\n", path, current, value, have, want);
         }
         return VMDB_E_STALE;
      }
      if (VmdbDbHintedSchema(db, &c->hints, path) == nullptr) {
         CommitLogUnknown(db, c);
         return VMDB_E_NOT_FOUND;
      }
      if (c->version == 1) {
         continue;
      }
      for (VmdbChange *d = changes; d != nullptr; d = VmdbDbAt<VmdbChange>(db, d->nextOff)) {
         Log_Message("%d %s = %s [%d]\n", d->op, ChangePath(db, d),
                     VmdbDbLogValue(db, ChangePath(db, d), ChangeValue(db, d)),
                     TxnLow(d->version));
      }
      int want = TxnLow(c->version);
      if (c->op == VMDB_OP_SET) {
         Log_Message("[Vmdb_Set] Stale data for path: %s (current value is unset -> new value "
                     "'%s') [0->%d]\n", path, value, want);
      } else if (c->op == VMDB_OP_UNSET) {
         Log_Message("[Vmdb_Unset] Stale data for path: %s (current value unset) [0->%d]\n",
                     path, want);
      } else {
         Log_Message("[Vmdb_Get] Stale data for path: %s (current value is unset -> new value "
                     "'%s') [0->%d]\n", path, value, want);
      }
      return VMDB_E_STALE;
   }
   return VMDB_S_OK;
}

/* Step 4: declared paths (or tolerated ones, skipped), permission bits, data types. */
static VmdbError
CommitCheckSchema(VmdbDb *db, VmdbChange *changes, VmdbCnx *from)
{
   for (VmdbChange *c = changes; c != nullptr; c = VmdbDbAt<VmdbChange>(db, c->nextOff)) {
      const char *path = ChangePath(db, c);
      VmdbSchemaRecord *rec = VmdbDbHintedSchema(db, &c->hints, path);
      if (rec == nullptr) {
         if (from != nullptr && (from->flags & VMDB_CNX_TOLERATE_UNKNOWN)) {
            c->skip = 1;
            continue;
         }
         CommitLogUnknown(db, c);
         return VMDB_E_NOT_FOUND;
      }
      if (from != nullptr && from->role == VMDB_CNX_PUBLISHER) {
         uint32_t bit = c->op == VMDB_OP_READ  ? VMDB_PERM_READ
                        : c->op == VMDB_OP_SET ? VMDB_PERM_SET
                                               : VMDB_PERM_UNSET;
         if ((rec->flags & bit) == 0) {
            Log_Message("Attempt to violate field protection bit: %s\n", path);
            return VMDB_E_ACCESS_DENIED;
         }
      }
      if (c->op == VMDB_OP_SET) {
         VmdbError err = VmdbDbCheckDataType(db, rec, path, ChangeValue(db, c));
         if (err < 0) {
            return err;
         }
      }
   }
   return VMDB_S_OK;
}

/* Step 5: the policy's change-list check, or one access check per change. */
static VmdbError
CommitCheckPolicy(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx)
{
   VmdbSecPolicy *policy = db->policy;
   if (policy == nullptr || changes == nullptr ||
       (ctx != nullptr && (ctx->state->policyBypass & 1u))) {
      return VMDB_S_OK;
   }
   uintptr_t noCache[2] = {0, 0};
   const char *user = ctx != nullptr ? VmdbDbStr(db, ctx->state->user) : nullptr;
   uintptr_t *cache = ctx != nullptr ? ctx->state->policyCache : noCache;
   VmdbError answer = policy->checkChanges != nullptr
                         ? policy->checkChanges(policy, user, cache, changes)
                         : VMDB_S_FALSE;
   if (answer < 0) {
      return answer;
   }
   if (answer != VMDB_S_FALSE) {
      return VMDB_S_OK;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      VmdbHeapTreeNode *entry = VmdbDbHintedValueEntry(db, &c->hints, c->path);
      VmdbValueNode *node = entry != nullptr ? VmdbDbAt<VmdbValueNode>(db, entry->value) : nullptr;
      VmdbError err = policy->checkAccess(policy, user, c->path, c->op, c->value, cache,
                                          node != nullptr ? node->policyWords : nullptr);
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/* Step 6, forwarding: the lock is dropped while the connection talks to its peer. */
static VmdbError
CommitForward(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx, VmdbCnx *target,
              const char *mountKey, bool async)
{
   char *mountPath = VmdbDbStrDup(db, mountKey);
   if (mountPath == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbDbUnlock(db);
   VmdbError err = VmdbCnx_Commit(target, ctx, mountPath, changes,
                                  changes != nullptr ? changes->token : nullptr, async);
   VmdbDbLock(db);
   if (!async || err < 0) {
      VmdbHeap_Free(&db->allocator, mountPath);
   }
   return err == VMDB_E_BAD_SUBSCRIPTION ? VMDB_E_STALE : err;
}

VmdbError
VmdbDbCommit(VmdbDb *db, VmdbChange *changes, VmdbCtx *ctx, VmdbCnx *cnx, bool async,
             bool *appliedLocally)
{
   if (cnx != nullptr && !VmdbCnxCarriesTraffic(cnx)) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDbLock(db);
   CommitFillPointers(db, changes);
   VmdbCnx *target;
   const char *mountKey;
   VmdbError err = CommitFindMount(db, changes, cnx, &target, &mountKey);
   if (err == VMDB_S_OK && target == nullptr &&
       (cnx == nullptr || cnx->role == VMDB_CNX_PUBLISHER)) {
      err = CommitCheckVersions(db, changes);
   }
   if (err == VMDB_S_OK) {
      err = CommitCheckSchema(db, changes, cnx);
   }
   if (err == VMDB_S_OK) {
      err = CommitCheckPolicy(db, changes, ctx);
   }
   if (err == VMDB_S_OK) {
      if (target == nullptr || (changes != nullptr && changes->localOnly)) {
         err = VmdbDbApplyUpdates(db, changes, ctx != nullptr ? ctx->state : nullptr);
         if (err >= 0) {
            *appliedLocally = true;
         }
      } else {
         err = CommitForward(db, changes, ctx, target, mountKey, async);
      }
   }
   VmdbDbUnlock(db);
   if (target != nullptr) {
      /* Outside the lock: the last reference closes the connection on its owner's thread. */
      VmdbCnx_Release(target, db);
   }
   return err;
}
