/*
 * vmdbCtxValue.cpp --
 *
 *    Values through a context: the core read (VmdbCtxGet) and the typed
 *    reads built on it, and the writes (set, unset, local array unset)
 *    that record into the context's transaction. A write outside a
 *    transaction runs in a transaction of its own, committed when the
 *    write succeeded and discarded otherwise.
 *
 *    Every read and write takes the database lock (unless the context
 *    carries the no-lock flag) for its duration; the lock is recursive, so
 *    a set may unset a choice node's subtree inside it.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "misc/base64.h"
#include "string/str.h"
#include "vmdb/vmdbInt.h"

/*
 *----------------------------------------------------------------------
 * Reads
 *----------------------------------------------------------------------
 */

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

/*
 * The steps every read shares, on the joined path under the lock:
 * references, the choice check, the value in the context's view (recorded
 * inside a transaction, checked by the policy), and a reference value
 * turned into the absolute path it designates (in target). *value is
 * valid while the lock is held.
 */
static VmdbError
ValueReadLocked(VmdbCtx *ctx, char *abs, const char **value, char *target)
{
   VmdbDb *db = ctx->db;
   *value = nullptr;
   VmdbDbPrefetchValue(db, abs);
   const VmdbSchemaRecord *rec;
   VmdbError err = VmdbCtxResolveAndCheck(ctx, abs, &rec);
   if (err == VMDB_S_OK && rec == nullptr) {
      err = VMDB_E_NOT_FOUND;
   }
   if (err < 0) {
      return err;
   }
   /* The record stays the path's while no lookup is dropped (the policy may run code). */
   uint64_t epoch = db->header->lookupEpoch;
   err = VmdbCtxReadView(ctx, abs, VMDB_VIEW_RECORD_READ | VMDB_VIEW_CHECK_POLICY, value, rec);
   if (err >= 0 && *value != nullptr && (*value)[0] != '\0') {
      if (db->header->lookupEpoch != epoch) {
         rec = VmdbDbFindSchema(db, abs);
      }
      if (rec->type == VMDB_TYPE_REFERENCE) {
         VmdbError joined = VmdbPathJoin(abs, *value, target);
         if (joined < 0) {
            return joined;
         }
         *value = target;
      }
   }
   return err;
}

/*
 * Runs the shared read steps on path and hands the value to consume under
 * the lock; the result is consume's when it fails, else the read status.
 */
template <typename Consume>
static VmdbError
ValueRead(VmdbCtx *ctx, const char *path, Consume &&consume)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err < 0) {
      return err;
   }
   char target[VMDB_PATH_SIZE];
   const char *value;
   VmdbCtxLock(ctx);
   err = ValueReadLocked(ctx, abs, &value, target);
   if (err >= 0) {
      VmdbError consumed = consume(value);
      if (consumed < 0) {
         err = consumed;
      }
   }
   VmdbCtxUnlock(ctx);
   return err;
}

static const char *
ValueText(const char *s)
{
   return s != nullptr ? s : "";
}

/* What a failed core read reports: the error hook, and the log unless a choice refused it. */
static void
ValueGetFailed(VmdbCtx *ctx, const char *path, VmdbError err)
{
   VmdbDbErrorHook(ctx->db, 2);
   if (err != VMDB_E_ONE_OF) {
      Log_Message("VmdbCtxGet: Failed to get %s (%s)\n", ValueText(path), Vmdb_GetErrorText(err));
   }
}

VmdbError
VmdbCtxGet(VmdbCtx *ctx, const char *path, void *buffer, int32_t size, VmdbDb *allocDb)
{
   VmdbError err = ValueRead(ctx, path, [&](const char *value) {
      return ValueCopyOut(value, buffer, size, allocDb);
   });
   if (err < 0) {
      ValueGetFailed(ctx, path, err);
   }
   return err;
}

VmdbError
Vmdb_Get(VmdbCtx *ctx, const char *path, char *buffer, int32_t size)
{
   if (size == -1) {
      VmdbLogFailure("Vmdb_Get", path, VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
   return VmdbCtxGet(ctx, path, buffer, size, nullptr);
}

VmdbError
Vmdb_GetAlloc(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char **out)
{
   *out = nullptr;
   return VmdbCtxGet(ctx, path, out, -1, allocDb);
}

VmdbError
Vmdb_ReadNoCopy(VmdbCtx *ctx, const char *path)
{
   return VmdbCtxGet(ctx, path, nullptr, 0, nullptr);
}

VmdbError
Vmdb_IsUnset(VmdbCtx *ctx, const char *path)
{
   VmdbError err = VmdbCtxGet(ctx, path, nullptr, 0, nullptr);
   if (err < 0) {
      return err;
   }
   return err == VMDB_S_OK ? 0 : 1;
}

/* The text as "%I64d" converts it: true when it holds a number (which may be followed by more). */
static bool
ValueParseInt64(const char *text, int64_t *out)
{
   if (text == nullptr) {
      return false;
   }
   const char *p = text;
   while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
      p++;
   }
   const char *digits = p + (*p == '+' || *p == '-');
   if (*digits < '0' || *digits > '9') {
      return false;
   }
   /* Out-of-range numbers saturate, so they stay out of range for the 32-bit form. */
   *out = strtoll(p, nullptr, 10);
   return true;
}

/*
 * A read followed by a conversion (of the value in place, under the lock):
 * the read status, or -11 when the value does not convert.
 */
static VmdbError
ValueGetNumber(VmdbCtx *ctx, const char *path, const char *opName, int64_t *out)
{
   bool converted = false;
   VmdbError err = ValueRead(ctx, path, [&](const char *value) {
      converted = ValueParseInt64(value, out);
      return VMDB_S_OK;
   });
   if (err < 0) {
      ValueGetFailed(ctx, path, err);
   } else if (!converted) {
      err = VMDB_E_TYPE_MISMATCH;
      VmdbLogFailure(opName, path, err);
   }
   return err;
}

VmdbError
Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *out)
{
   int64_t number = 0;
   VmdbError err = ValueGetNumber(ctx, path, "Vmdb_GetInt64", &number);
   if (err >= 0) {
      *out = number;
   }
   return err;
}

VmdbError
Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *out)
{
   int64_t number = 0;
   VmdbError err = ValueGetNumber(ctx, path, "Vmdb_GetInt", &number);
   if (err >= 0 && number > (int64_t)UINT32_MAX) {
      err = VMDB_E_TYPE_MISMATCH;
      VmdbLogFailure("Vmdb_GetInt", path, err);
   }
   if (err >= 0) {
      *out = (int32_t)(uint32_t)(uint64_t)number;
   }
   return err;
}

VmdbError
Vmdb_GetBool(VmdbCtx *ctx, const char *path, bool *out)
{
   int32_t number = 0;
   VmdbError err = Vmdb_GetInt(ctx, path, &number);
   if (err >= 0) {
      *out = number != 0;
   }
   return err;
}

VmdbError
Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buffer, size_t *length)
{
   bool tooSmall = false;
   bool absent = false;
   VmdbError err = ValueRead(ctx, path, [&](const char *value) -> VmdbError {
      if (value == nullptr) {
         *length = 0;
         absent = true;
         return VMDB_S_OK;
      }
      size_t needed = Base64_DecodedLength(value, strlen(value));
      if (needed > *length) {
         *length = needed;
         tooSmall = true;
         return VMDB_E_BUFFER_TOO_SMALL;
      }
      size_t decoded = 0;
      if (!Base64_Decode(value, static_cast<uint8_t *>(buffer), *length, &decoded)) {
         return VMDB_E_FAIL;
      }
      *length = decoded;
      return VMDB_S_OK;
   });
   if (err < 0 && !tooSmall) {
      VmdbDbErrorHook(ctx->db, 2);
      Log_Message("Vmdb_GetBinary: Failed to get %s (%s)\n", ValueText(path),
                  Vmdb_GetErrorText(err));
   }
   return absent && err >= 0 ? VMDB_S_OK : err;
}

VmdbError
Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *text)
{
   bool equal = false;
   VmdbError err = ValueRead(ctx, path, [&](const char *value) {
      equal = strcmp(ValueText(value), ValueText(text)) == 0;
      return VMDB_S_OK;
   });
   if (err < 0) {
      VmdbDbErrorHook(ctx->db, 2);
      VmdbLogFailure("Vmdb_TestEqual", path, err);
      return err;
   }
   return equal ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbError
Vmdb_Exists(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      const VmdbSchemaRecord *rec;
      err = VmdbCtxResolveAndCheck(ctx, abs, &rec);
      if (err == VMDB_S_OK && rec == nullptr) {
         err = VMDB_E_NOT_FOUND;
      }
      if (err == VMDB_S_OK) {
         bool exists;
         if (Vmdb_IsArrayElement(abs)) {
            exists = VmdbCtxElementExists(ctx, abs);
         } else if (VmdbUpdate *update = VmdbCtxFindUpdate(ctx, abs)) {
            exists = update->present != 0;
         } else {
            VmdbValueNode *node = VmdbDbFindValue(ctx->db, abs);
            exists = node != nullptr && node->present;
         }
         err = exists ? VMDB_S_OK : VMDB_S_FALSE;
      }
      VmdbCtxUnlock(ctx);
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_Exists", path, err);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Writes
 *----------------------------------------------------------------------
 */

/*
 * Runs write under the lock, which the caller took, in the open
 * transaction, or in one of its own (begun in the same locked section):
 * committed when the write succeeded, discarded when it failed. The lock
 * is released.
 */
template <typename Write>
static VmdbError
ValueInTransactionLocked(VmdbCtx *ctx, Write &&write)
{
   bool own = !ctx->state->inTransaction;
   if (own) {
      VmdbCtxBeginLocked(ctx);
   }
   VmdbError err = write();
   VmdbCtxUnlock(ctx);
   if (!own) {
      return err;
   }
   VmdbError end = Vmdb_EndTransaction(ctx, err >= 0);
   return err < 0 ? err : end;
}

/* ValueInTransactionLocked, taking the lock. */
template <typename Write>
static VmdbError
ValueInTransaction(VmdbCtx *ctx, Write &&write)
{
   VmdbCtxLock(ctx);
   return ValueInTransactionLocked(ctx, std::forward<Write>(write));
}

/* Whether a plain-order tree of paths holds path or any path below it. */
static bool
TreeHoldsSubtree(VmdbHeapTree *tree, const char *path)
{
   VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(tree, path);
   return n != nullptr && VmdbPathStartsWith(VmdbHeapTree_Key(tree, n), path);
}

/* Whether path or a path below it has a value, or an update in the open transaction. */
static bool
SubtreeHoldsAnything(VmdbCtx *ctx, const char *path)
{
   VmdbHeapTree tree;
   VmdbDbValueTree(ctx->db, &tree);
   if (TreeHoldsSubtree(&tree, path)) {
      return true;
   }
   if (!ctx->state->inTransaction) {
      return false;
   }
   VmdbCtxUpdateTree(ctx, &tree);
   return TreeHoldsSubtree(&tree, path);
}

VmdbError
VmdbCtxUnsetLocked(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = ctx->db;
   if (VmdbDbFindSchema(db, path) == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   /* Depth first over the subtree; each node's children in key order. */
   std::vector<std::string> pending{path};
   std::vector<std::string> children;
   while (!pending.empty()) {
      std::string node = std::move(pending.back());
      pending.pop_back();
      /*
       * A declared subtree that holds no value and no update of this
       * transaction has nothing to unset: its walk is left out. (An array
       * element is listed only from what exists below it.)
       */
      if (!Vmdb_IsArrayElement(node.c_str()) && !SubtreeHoldsAnything(ctx, node.c_str())) {
         continue;
      }
      if (VmdbCtxFindUpdate(ctx, node.c_str()) != nullptr ||
          VmdbDbFindValue(db, node.c_str()) != nullptr || Vmdb_IsArrayElement(node.c_str())) {
         VmdbError err = VmdbCtxRecord(ctx, node.c_str(), VMDB_OP_UNSET, nullptr, 0);
         if (err < 0) {
            return err;
         }
      }
      children.clear();
      VmdbError err = VmdbCtxChildren(ctx, node.c_str(), 0, &children);
      if (err < 0) {
         return err;
      }
      pending.insert(pending.end(), children.rbegin(), children.rend());
   }
   return VMDB_S_OK;
}

/* A set of the joined path in the open transaction; lock held. */
static VmdbError
ValueSetLocked(VmdbCtx *ctx, char *abs, const char *value)
{
   VmdbDb *db = ctx->db;
   VmdbDbPrefetchValue(db, abs);
   const VmdbSchemaRecord *rec;
   VmdbError err = VmdbCtxResolveAndCheck(ctx, abs, &rec);
   if (err < 0) {
      return err;
   }
   if (rec == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   if (rec->type == VMDB_TYPE_CHOICE) {
      /*
       * Another child selected: the old child's subtree goes first. The
       * comparison is with the value the choice check sees (own, linked or
       * default), so confirming the default selection keeps its subtree.
       */
      const char *current;
      err = VmdbCtxReadView(ctx, abs, 0, &current, rec);
      if (err < 0) {
         return err;
      }
      if (strcmp(ValueText(current), ValueText(value)) != 0) {
         err = VmdbCtxUnsetLocked(ctx, abs);
         if (err < 0) {
            return err;
         }
      }
   }
   char relative[VMDB_PATH_SIZE];
   if (rec->type == VMDB_TYPE_REFERENCE && value != nullptr && value[0] == '/') {
      err = VmdbPathMakeRel(value, abs, relative, true);
      if (err < 0) {
         return err;
      }
      value = relative;
   }
   err = VmdbDbCheckDataType(db, rec, abs, value);
   if (err < 0) {
      return err;
   }
   return VmdbCtxRecord(ctx, abs, VMDB_OP_SET, value, 0, rec);
}

/*
 * A synchronous set outside a transaction that brings no record but its
 * own: a declared node that neither selects (choice) nor designates
 * (reference), with no reference at or above it and no choice above it,
 * so that no read or unset joins the set. Its own transaction would hold
 * that one record and commit it as one change; the change is made here on
 * the stack instead, with the record's version, and pointing at the
 * caller's path and value (unless the value lies in the path's own, which
 * the commit replaces), and committed the same way. Called with the lock
 * held; false, nothing done and the lock still held, when the set does not
 * qualify.
 */
static bool
ValueSetAlone(VmdbCtx *ctx, char *abs, const char *value, VmdbError *result)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *state = ctx->state;
   if (state->inTransaction || Vmdb_GetDbMode(db) == 0) {
      return false;
   }
   VmdbDbPrefetchValue(db, abs);
   VmdbSchemaRecord *rec = VmdbDbFindSchema(db, abs);
   VmdbHeapTree refs;
   VmdbDbRefTable(db, &refs);
   if (rec == nullptr || (rec->referenceAtOrAbove && VmdbHeapTree_Count(&refs) != 0) ||
       rec->choiceAbove != 0 || rec->type == VMDB_TYPE_CHOICE ||
       rec->type == VMDB_TYPE_REFERENCE) {
      return false;
   }
   VmdbValueNode *node = VmdbDbFindValue(db, abs);
   const char *old = node != nullptr ? VmdbDbStr(db, node->value) : nullptr;
   if (old != nullptr && value != nullptr && (uintptr_t)value >= (uintptr_t)old &&
       (uintptr_t)value <= (uintptr_t)(old + strlen(old))) {
      return false;
   }
   VmdbError err = VmdbDbCheckDataType(db, rec, abs, value);
   if (err < 0) {
      VmdbCtxUnlock(ctx);
      *result = err;
      return true;
   }
   VmdbChange change = {};
   change.op = VMDB_OP_SET;
   change.version = node == nullptr ? 1 : node->version + 1;
   change.pathOff = VmdbDbOff(db, abs);
   change.valueOff = VmdbDbOff(db, value);
   VmdbCtxBeginLocked(ctx);
   state->hasChanges = 1;
   VmdbCtxUnlock(ctx);
   *result = VmdbCtxCommitAlone(ctx, &change);
   return true;
}

VmdbError
Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value)
{
   /* On failure abs is the path the set reached (references resolved), or "". */
   char abs[VMDB_PATH_SIZE] = "";
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      if (!ValueSetAlone(ctx, abs, value, &err)) {
         err = ValueInTransactionLocked(ctx, [&] { return ValueSetLocked(ctx, abs, value); });
      }
   }
   if (err < 0) {
      VmdbDbErrorHook(ctx->db, 2);
      Log_Message("Vmdb_Set: Failed to set %s to %s (%s)\n", ValueText(path),
                  VmdbDbLogValue(ctx->db, abs, value), Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
Vmdb_SetSecret(VmdbCtx *ctx, const char *path, const char *value)
{
   VmdbHiddenValues hidden;
   return Vmdb_Set(ctx, path, value);
}

VmdbError
Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t number)
{
   char text[32];
   Str_FormatTrunc(text, sizeof text, "%I64d", number);
   return Vmdb_Set(ctx, path, text);
}

VmdbError
Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t number)
{
   return Vmdb_SetInt64(ctx, path, (int64_t)number);
}

VmdbError
Vmdb_SetUint(VmdbCtx *ctx, const char *path, uint32_t number)
{
   char text[32];
   Str_FormatTrunc(text, sizeof text, "%I64u", (uint64_t)number);
   return Vmdb_Set(ctx, path, text);
}

VmdbError
Vmdb_SetBool(VmdbCtx *ctx, const char *path, bool flag)
{
   return Vmdb_Set(ctx, path, flag ? "1" : "0");
}

VmdbError
Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, size_t count)
{
   size_t size = Base64_EncodedLength(count);
   char *text = static_cast<char *>(malloc(size));
   if (text == nullptr) {
      VmdbLogFailure("Vmdb_SetBinary", path, VMDB_E_NO_MEMORY);
      return VMDB_E_NO_MEMORY;
   }
   Base64_Encode(static_cast<const uint8_t *>(bytes), count, text, size, nullptr);
   VmdbError err = Vmdb_Set(ctx, path, text);
   free(text);
   return err;
}

VmdbError
Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, bool *changed)
{
   *changed = false;
   VmdbError err = Vmdb_TestEqual(ctx, path, value);
   if (err != VMDB_S_FALSE) {
      return err;
   }
   err = Vmdb_Set(ctx, path, value);
   *changed = err >= 0;
   return err;
}

VmdbError
Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32_t number, bool *changed)
{
   char text[32];
   Str_FormatTrunc(text, sizeof text, "%I64d", (int64_t)number);
   return Vmdb_SetIfChanged(ctx, path, text, changed);
}

VmdbError
Vmdb_Unset(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      err = ValueInTransaction(ctx, [&] {
         const VmdbSchemaRecord *rec;
         VmdbError unsetErr = VmdbCtxResolveAndCheck(ctx, abs, &rec);
         if (unsetErr == VMDB_S_OK) {
            unsetErr = VmdbCtxUnsetLocked(ctx, abs);
         }
         return unsetErr;
      });
   }
   if (err < 0) {
      VmdbDbErrorHook(ctx->db, 2);
      Log_Message("%s failed: %s (%s)\n", "Vmdb_Unset", ValueText(path), Vmdb_GetErrorText(err));
   }
   return err;
}

/* Whether some "##" component of path has no '_' in its name. */
static bool
ValueHasUnnamedLocalElement(const char *path)
{
   for (const char *p = path; *p != '\0'; p++) {
      if (p[0] == '#' && p[1] == '#' && (p == path || p[-1] == '/')) {
         size_t len = strcspn(p, "/");
         if (memchr(p, '_', len) == nullptr) {
            return true;
         }
         p += len - 1;
      }
   }
   return false;
}

VmdbError
Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, bool force)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK && !force && ValueHasUnnamedLocalElement(abs)) {
      return VMDB_S_OK;
   }
   if (err == VMDB_S_OK) {
      err = ValueInTransaction(ctx, [&] {
         if (!Vmdb_IsLocalArrayElement(abs)) {
            return (VmdbError)VMDB_E_BAD_PATH;
         }
         const VmdbSchemaRecord *rec;
         VmdbError unsetErr = VmdbCtxResolveAndCheck(ctx, abs, &rec);
         if (unsetErr == VMDB_S_OK) {
            /* The element alone: its subtree goes with it when the change is applied. */
            unsetErr = VmdbCtxRecord(ctx, abs, VMDB_OP_UNSET, nullptr, VMDB_RECORD_LOCAL_ONLY);
         }
         return unsetErr;
      });
   }
   if (err < 0) {
      Log_Message("Vmdb_LocalArrayUnset failed: %s (%s)\n", ValueText(path),
                  Vmdb_GetErrorText(err));
   }
   return err;
}
