/*
 * vmdbCtxValue.cpp --
 *
 *    Values through a context: the core read (VmdbCtxGet), which every
 *    typed read builds on, and the unset that the connection code uses
 *    when a peer withdraws mounted paths. Transactions are not built yet,
 *    so Vmdb_Unset works outside a transaction only: it applies the unsets
 *    of the subtree at once, as a commit would (plain unsets first, then
 *    array elements, each in path order).
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbInt.h"

/* Copies a value out as VmdbCtxGet's size asks. */
static VmdbError
ValueCopyOut(const char *value, void *buffer, int32_t size, VmdbDb *allocDb)
{
   if (size == -1) {
      char *copy = nullptr;
      if (value != nullptr) {
         copy = allocDb != nullptr ? VmdbDbStrDup(allocDb, value) : strdup(value);
         if (copy == nullptr) {
            return VMDB_E_NO_MEMORY;
         }
      }
      *static_cast<char **>(buffer) = copy;
      return VMDB_S_OK;
   }
   if (size == 0) {
      return VMDB_S_OK;
   }
   if (size < 0 || buffer == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   char *out = static_cast<char *>(buffer);
   if (value == nullptr) {
      out[0] = '\0';
      return VMDB_S_OK;
   }
   size_t len = strlen(value);
   if (len + 1 > (size_t)size) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   memcpy(out, value, len + 1);
   return VMDB_S_OK;
}

VmdbError
VmdbCtxGet(VmdbCtx *ctx, const char *path, void *buffer, int32_t size, VmdbDb *allocDb)
{
   VmdbDb *db = ctx->db;
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      err = VmdbCtxResolveRefs(ctx, abs);
      if (err == VMDB_S_OK) {
         err = VmdbCtxCheckOneof(ctx, abs);
      }
      const char *value = nullptr;
      if (err == VMDB_S_OK) {
         err = VmdbCtxReadView(ctx, abs, VMDB_VIEW_RECORD_READ | VMDB_VIEW_CHECK_POLICY, &value);
      }
      char target[VMDB_PATH_SIZE];
      if (err >= 0 && value != nullptr) {
         VmdbSchemaRecord *rec = VmdbDbFindSchema(db, abs);
         if (rec->type == VMDB_TYPE_REFERENCE && value[0] != '\0') {
            /* A reference value is returned as the absolute path it designates. */
            VmdbError joined = VmdbPathJoin(abs, value, target);
            if (joined < 0) {
               err = joined;
            }
            value = target;
         }
      }
      if (err >= 0) {
         VmdbError copied = ValueCopyOut(value, buffer, size, allocDb);
         if (copied < 0) {
            err = copied;
         }
      }
      VmdbCtxUnlock(ctx);
   }
   if (err < 0) {
      VmdbDbErrorHook(db, 2);
      if (err != VMDB_E_ONE_OF) {
         Log_Message("VmdbCtxGet: Failed to get %s (%s)\n", path != nullptr ? path : "",
                     Vmdb_GetErrorText(err));
      }
   }
   return err;
}

/* A heap change record for one unset; NULL without memory. */
static VmdbChange *
ValueMakeUnset(VmdbDb *db, const char *path, const VmdbValueNode *node)
{
   auto *change = static_cast<VmdbChange *>(VmdbHeap_Calloc(&db->allocator, 1, sizeof(VmdbChange)));
   if (change == nullptr) {
      return nullptr;
   }
   bool okPath, okValue;
   change->op = VMDB_OP_UNSET;
   change->pathOff = VmdbHeap_StrDupOff(&db->allocator, path, &okPath);
   change->valueOff = VmdbHeap_StrDupOff(&db->allocator, VmdbDbStr(db, node->value), &okValue);
   change->version = node->version + 1;
   if (!okPath || !okValue) {
      VmdbHeap_FreeOff(&db->allocator, change->pathOff);
      VmdbHeap_FreeOff(&db->allocator, change->valueOff);
      VmdbHeap_Free(&db->allocator, change);
      return nullptr;
   }
   return change;
}

static void
ValueFreeChanges(VmdbDb *db, std::vector<VmdbChange *> &changes)
{
   for (VmdbChange *c : changes) {
      VmdbHeap_FreeOff(&db->allocator, c->pathOff);
      VmdbHeap_FreeOff(&db->allocator, c->valueOff);
      VmdbHeap_Free(&db->allocator, c);
   }
   changes.clear();
}

static VmdbError
ValueUnsetLocked(VmdbCtx *ctx, char *abs)
{
   VmdbDb *db = ctx->db;
   VmdbError err = VmdbCtxResolveRefs(ctx, abs);
   if (err == VMDB_S_OK) {
      err = VmdbCtxCheckOneof(ctx, abs);
   }
   if (err == VMDB_S_OK && VmdbDbFindSchema(db, abs) == nullptr) {
      err = VMDB_E_NOT_FOUND;
   }
   if (err < 0) {
      return err;
   }

   VmdbHeapTree values;
   VmdbDbValueTree(db, &values);
   char end[VMDB_PATH_SIZE + 2];
   VmdbPathSubtreeEnd(abs, end);
   std::vector<VmdbChange *> plain;
   std::vector<VmdbChange *> elements;
   VmdbHeapTreeNode *stop = VmdbHeapTree_LowerBound(&values, end);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(&values, abs); n != nullptr && n != stop;
        n = VmdbHeapTree_Next(&values, n)) {
      const char *key = VmdbHeapTree_Key(&values, n);
      VmdbChange *change = ValueMakeUnset(db, key, VmdbDbAt<VmdbValueNode>(db, n->value));
      if (change == nullptr) {
         ValueFreeChanges(db, plain);
         ValueFreeChanges(db, elements);
         return VMDB_E_NO_MEMORY;
      }
      (Vmdb_IsArrayElement(key) ? elements : plain).push_back(change);
   }
   plain.insert(plain.end(), elements.begin(), elements.end());
   if (plain.empty()) {
      return VMDB_S_OK;
   }
   for (size_t i = 0; i + 1 < plain.size(); i++) {
      plain[i]->nextOff = VmdbDbOff(db, plain[i + 1]);
   }
   err = VmdbDbApplyUpdates(db, plain[0], ctx->state);
   ValueFreeChanges(db, plain);
   return err;
}

VmdbError
Vmdb_Unset(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VMDB_E_NOT_IMPLEMENTED;
   if (!ctx->state->inTransaction) {
      err = VmdbCtxJoin(ctx, path, abs);
      if (err == VMDB_S_OK) {
         VmdbCtxLock(ctx);
         err = ValueUnsetLocked(ctx, abs);
         VmdbCtxUnlock(ctx);
      }
   }
   if (err < 0) {
      VmdbDbErrorHook(ctx->db, 2);
      Log_Message("%s failed: %s (%s)\n", "Vmdb_Unset", path != nullptr ? path : "",
                  Vmdb_GetErrorText(err));
   }
   return err;
}
