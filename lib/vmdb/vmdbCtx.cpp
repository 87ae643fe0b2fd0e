/*
 * vmdbCtx.cpp --
 *
 *    VMDB contexts: a client's handle on a database, with its current
 *    path, parameters and life, and the path resolution that every context
 *    operation runs: joining with the current path, following reference
 *    nodes (at most 999 redirections), the one-of check of choice nodes,
 *    and the value of a path in the context's view (transaction record,
 *    value node, schema link, default).
 *
 *    Life of a context:
 *
 *       Vmdb_AllocCtxEx / Vmdb_CloneCtx --> idle (life state 0), holding a
 *            database reference, its state at the head of the context list
 *       idle <--> delivering (1): a callback delivery runs on it
 *       Vmdb_FreeCtx --> freed (2); when a delivery was running, the free
 *            returns 1 and the delivery completes it by calling
 *            Vmdb_FreeCtx again when it ends.
 *
 *    Locking: operations take the database lock unless the state carries
 *    VMDB_CTX_NO_LOCK (the caller then holds it). A context has no lock of
 *    its own; only the life state is changed atomically.
 */
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "vmdb/cbtree.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbWin32MsgLoop.h"
#include "vmdb/wqpool.h"

/* Most redirections a path may take through reference nodes. */
enum { VMDB_MAX_REDIRECTIONS = 999 };

/*
 * Most reads nested through schema links and value-based references; a
 * deeper chain is refused as circular instead of exhausting the stack.
 */
enum { VMDB_MAX_READ_NESTING = 64 };

static thread_local int vmdbReadNesting = 0;

/*
 *----------------------------------------------------------------------
 * Small helpers
 *----------------------------------------------------------------------
 */

void
VmdbCtxLock(VmdbCtx *ctx)
{
   if ((ctx->state->flags & VMDB_CTX_NO_LOCK) == 0) {
      VmdbDbLock(ctx->db);
   }
}

void
VmdbCtxUnlock(VmdbCtx *ctx)
{
   if ((ctx->state->flags & VMDB_CTX_NO_LOCK) == 0) {
      VmdbDbUnlock(ctx->db);
   }
}

const char *
VmdbCtxCurrentPath(VmdbCtx *ctx)
{
   return VmdbDbStr(ctx->db, ctx->state->currentPath);
}

VmdbError
VmdbCtxJoin(VmdbCtx *ctx, const char *path, char *out)
{
   return VmdbPathJoin(VmdbCtxCurrentPath(ctx), path, out);
}

/* Frees a state's contents and the state (unlinked already; lock held). */
static void
CtxFreeState(VmdbDb *db, VmdbCtxState *state)
{
   const VmdbAllocator *a = &db->allocator;
   for (VmdbOffset reg = state->registrations; reg != 0;) {
      VmdbOffset next = VmdbDbAt<VmdbCallbackReg>(db, reg)->next;
      VmdbCallbackFreeReg(db, reg);
      reg = next;
   }
   if (state->updateTree != 0) {
      VmdbHeapTree tree;
      VmdbHeapTree_Attach(&tree, a, VmdbDbAt<VmdbHeapTreeHeader>(db, state->updateTree));
      VmdbHeapTree_SetFreeFnEx(&tree, VmdbDbFreeUpdate);
      VmdbHeapTree_Destroy(&tree);
   }
   VmdbHeap_FreeOff(a, state->label);
   VmdbHeap_FreeOff(a, state->currentPath);
   VmdbHeap_FreeOff(a, state->user);
   VmdbHeap_Free(a, state);
}

/*
 *----------------------------------------------------------------------
 * Life
 *----------------------------------------------------------------------
 */

static VmdbError
CtxAlloc(VmdbDb *db, uint32_t flags, const char *user, VmdbCtx **out)
{
   *out = nullptr;
   if (db == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   const VmdbAllocator *a = &db->allocator;
   auto *ctx = static_cast<VmdbCtx *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbCtx)));
   auto *state = static_cast<VmdbCtxState *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbCtxState)));
   VmdbHeapTree tree;
   bool ok = ctx != nullptr && state != nullptr && VmdbHeapTree_Init(&tree, a);
   if (ok) {
      state->updateTree = VmdbHeap_Off(a, tree.header);
      bool pathOk, userOk;
      state->currentPath = VmdbHeap_StrDupOff(a, "/", &pathOk);
      state->user = VmdbHeap_StrDupOff(a, user, &userOk);
      ok = pathOk && userOk;
   }
   if (!ok) {
      if (state != nullptr) {
         VmdbDbLock(db);
         CtxFreeState(db, state);
         VmdbDbUnlock(db);
      }
      VmdbHeap_Free(a, ctx);
      return VMDB_E_NO_MEMORY;
   }
   state->flags = flags;
   ctx->db = db;
   ctx->owned = 1;
   ctx->state = state;

   Vmdb_AddDbRef(db);
   VmdbDbLock(db);
   state->next = db->header->ctxList;
   db->header->ctxList = VmdbDbOff(db, state);
   VmdbDbUnlock(db);
   *out = ctx;
   return VMDB_S_OK;
}

VmdbError
Vmdb_AllocCtxEx(VmdbDb *db, uint32_t flags, const char *user, VmdbCtx **ctx)
{
   VmdbError err = CtxAlloc(db, flags, user, ctx);
   if (err < 0) {
      VmdbLogFailure("Vmdb_AllocCtxEx", "/", err);
   }
   return err;
}

VmdbError
Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx)
{
   return Vmdb_AllocCtxEx(db, 0, nullptr, ctx);
}

VmdbError
Vmdb_AllocCtxForUser(VmdbDb *db, const char *user, VmdbCtx **ctx)
{
   return Vmdb_AllocCtxEx(db, 0, user, ctx);
}

/* Registers clone for poll delivery with the poll object of the source's work item. */
static VmdbError
CtxClonePoll(VmdbCtx *src, VmdbCtx *clone)
{
   VmdbPoll *poll = nullptr;
   VmdbError err = WQPool_GetPoll(src->db, VmdbDbAt<WQPoolNode>(src->db, src->state->deliveryItem),
                                  &poll);
   if (err < 0) {
      return err;
   }
   err = Vmdb_PollRegister(clone, poll);
   poll->ops->release(poll);
   return err;
}

VmdbError
Vmdb_CloneCtx(VmdbCtx *src, uint32_t flags, VmdbCtx **out)
{
   *out = nullptr;
   if (src == nullptr || src->state == nullptr) {
      VmdbLogFailure("Vmdb_CloneCtx", "", VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
   VmdbDb *db = src->db;
   VmdbCtxState *from = src->state;
   VmdbCtx *clone;
   VmdbCtxLock(src);
   VmdbError err = CtxAlloc(db, from->flags,
                            (flags & VMDB_CLONE_USER) ? VmdbDbStr(db, from->user) : nullptr,
                            &clone);
   if (err == VMDB_S_OK && (flags & VMDB_CLONE_CALLBACKS)) {
      clone->callbackFn = src->callbackFn;
      clone->clientData = src->clientData;
      clone->callerWord = src->callerWord;
      clone->state->ignoreOwnChanges = from->ignoreOwnChanges;
      clone->state->policyBypass = from->policyBypass;
   }
   if (err == VMDB_S_OK && (flags & VMDB_CLONE_PATH)) {
      char *path = VmdbDbStrDup(db, VmdbDbStr(db, from->currentPath));
      if (path == nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else {
         VmdbHeap_FreeOff(&db->allocator, clone->state->currentPath);
         clone->state->currentPath = VmdbDbOff(db, path);
      }
   }
   if (err == VMDB_S_OK && (flags & VMDB_CLONE_POLL)) {
      clone->callerWord = src->callerWord;
      if (from->deliveryItem != 0) {
         err = CtxClonePoll(src, clone);
      }
   }
   if (err == VMDB_S_OK && from->msgWindow != 0 &&
       (flags & (VMDB_CLONE_CALLBACKS | VMDB_CLONE_POLL))) {
      err = Vmdb_MsgLoopRegister(clone, from->msgWindow);
      if (err > 0) {
         err = VMDB_S_OK;
      }
   }
   VmdbCtxUnlock(src);
   if (err < 0) {
      if (clone != nullptr && clone->state != nullptr) {
         Vmdb_FreeCtx(clone);
      }
      VmdbLogFailure("Vmdb_CloneCtx", VmdbCtxCurrentPath(src), err);
      return err;
   }
   *out = clone;
   return VMDB_S_OK;
}

int32_t
Vmdb_FreeCtx(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return 0;
   }
   if (ctx->state == nullptr) {
      Panic("ASSERT %s:%d bugNr=%d\n", VMDB_CTX_SOURCE, __LINE__, 0);
   }
   VmdbCtxState *state = ctx->state;
   VmdbDb *db = ctx->db;
   if (VmdbAtomic(state->lifeState).load() != VMDB_LIFE_FREED) {
      Vmdb_PollUnregister(ctx);
      Vmdb_MsgLoopUnregister(ctx);
   }
   if (VmdbAtomic(state->lifeState).exchange(VMDB_LIFE_FREED) == VMDB_LIFE_DELIVERING) {
      return 1;
   }

   VmdbDbLock(db);
   VmdbDbCbtreeRemoveCtx(db, state);
   VmdbOffset self = VmdbDbOff(db, state);
   for (VmdbOffset *link = &db->header->ctxList; *link != 0;
        link = &VmdbDbAt<VmdbCtxState>(db, *link)->next) {
      if (*link == self) {
         *link = state->next;
         break;
      }
   }
   CtxFreeState(db, state);
   VmdbDbUnlock(db);

   bool owned = ctx->owned != 0;
   memset(ctx, 0, sizeof *ctx);
   if (owned) {
      VmdbHeap_Free(&db->allocator, ctx);
   }
   return Vmdb_ReleaseDb(db);
}

VmdbDb *
Vmdb_GetDb(VmdbCtx *ctx)
{
   return ctx->db;
}

VmdbError
Vmdb_SetCtxParam(VmdbCtx *ctx, int32_t param, uintptr_t value)
{
   VmdbCtxState *state = ctx->state;
   switch (param) {
   case VMDB_CTXPARAM_CALLBACK_FN:
      ctx->callbackFn = reinterpret_cast<VmdbCallbackFn>(value);
      return VMDB_S_OK;
   case VMDB_CTXPARAM_CALLBACK_CTX:
      ctx->clientData = reinterpret_cast<void *>(value);
      return VMDB_S_OK;
   case VMDB_CTXPARAM_IGNORE_OWN:
      state->ignoreOwnChanges = value != 0;
      return VMDB_S_OK;
   case VMDB_CTXPARAM_CALLER_WORD:
      ctx->callerWord = value;
      return VMDB_S_OK;
   case VMDB_CTXPARAM_LABEL: {
      VmdbError err = VMDB_S_OK;
      VmdbCtxLock(ctx);
      char *label = VmdbDbStrDup(ctx->db, reinterpret_cast<const char *>(value));
      if (value != 0 && label == nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else {
         VmdbHeap_FreeOff(&ctx->db->allocator, state->label);
         state->label = VmdbDbOff(ctx->db, label);
      }
      VmdbCtxUnlock(ctx);
      if (err < 0) {
         VmdbLogFailure("Vmdb_SetCtxParam", VmdbCtxCurrentPath(ctx), err);
      }
      return err;
   }
   case VMDB_CTXPARAM_POLICY_BYPASS:
      state->policyBypass = (state->policyBypass & ~1u) | (value != 0 ? 1u : 0u);
      return VMDB_S_OK;
   case VMDB_CTXPARAM_COMPLETION_FN:
      ctx->completionFn = reinterpret_cast<VmdbCompletionFn>(value);
      return VMDB_S_OK;
   default:
      VmdbLogFailure("Vmdb_SetCtxParam", VmdbCtxCurrentPath(ctx), VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
}

VmdbError
Vmdb_GetCtxParam(VmdbCtx *ctx, int32_t param, uintptr_t *value)
{
   VmdbCtxState *state = ctx->state;
   switch (param) {
   case VMDB_CTXPARAM_CALLBACK_FN:
      *value = reinterpret_cast<uintptr_t>(ctx->callbackFn);
      return VMDB_S_OK;
   case VMDB_CTXPARAM_CALLBACK_CTX:
      *value = reinterpret_cast<uintptr_t>(ctx->clientData);
      return VMDB_S_OK;
   case VMDB_CTXPARAM_IGNORE_OWN:
      *value = state->ignoreOwnChanges;
      return VMDB_S_OK;
   case VMDB_CTXPARAM_CALLER_WORD:
      *value = ctx->callerWord;
      return VMDB_S_OK;
   case VMDB_CTXPARAM_LABEL:
      *value = reinterpret_cast<uintptr_t>(VmdbDbStr(ctx->db, state->label));
      return VMDB_S_OK;
   case VMDB_CTXPARAM_POLICY_BYPASS:
      *value = state->policyBypass & 1u;
      return VMDB_S_OK;
   default:
      VmdbLogFailure("Vmdb_GetCtxParam", VmdbCtxCurrentPath(ctx), VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
}

VmdbError
Vmdb_SuspendCallbacks(VmdbCtx *ctx, bool suspend)
{
   VmdbCtxState *state = ctx->state;
   if (suspend) {
      state->suspendCount++;
   } else if (state->suspendCount > 0 && --state->suspendCount == 0) {
      /* Only the context's own state: no lock (signalling a work item needs none). */
      VmdbDbRequestDelivery(ctx->db, state);
   }
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * The context's view, references and choice nodes
 *----------------------------------------------------------------------
 */

VmdbError
VmdbCtxLinkRoots(VmdbDb *db, const VmdbSchemaRecord *rec, const char *path, char *sourceRoot,
                 char *linkRoot)
{
   if (VmdbPathJoin(path, VmdbDbStr(db, rec->linkSource), sourceRoot) < 0 ||
       VmdbPathJoin(path, VmdbDbStr(db, rec->linkRoot), linkRoot) < 0 ||
       !VmdbPathStartsWith(path, linkRoot)) {
      return VMDB_E_BAD_PATH;
   }
   return VMDB_S_OK;
}

/* The path below a link source that a linked node's data path corresponds to. */
static VmdbError
CtxLinkedPath(VmdbDb *db, const VmdbSchemaRecord *rec, const char *path, char *out)
{
   /*
    * Both roots climb from path and name what follows (as Vmdb_LinkSchema
    * makes them): path's head and the root's rest, without joining.
    */
   size_t len = strlen(path);
   size_t sourceKeep;
   size_t rootKeep;
   const char *sourceRest;
   const char *rootRest;
   if (VmdbPathClimb(path, len, VmdbDbStr(db, rec->linkSource), &sourceKeep, &sourceRest) &&
       VmdbPathClimb(path, len, VmdbDbStr(db, rec->linkRoot), &rootKeep, &rootRest)) {
      /* The link root lies on path when its rest goes on where the climb stopped. */
      size_t rootRestLen = strlen(rootRest);
      if (rootKeep + rootRestLen > len || memcmp(path + rootKeep, rootRest, rootRestLen) != 0) {
         return VMDB_E_BAD_PATH;
      }
      size_t tail = rootKeep + rootRestLen;
      size_t sourceRestLen = strlen(sourceRest);
      if (sourceKeep + sourceRestLen + (len - tail) > VMDB_PATH_MAX_LEN) {
         return VMDB_E_BAD_PATH;
      }
      memcpy(out, path, sourceKeep);
      memcpy(out + sourceKeep, sourceRest, sourceRestLen);
      memcpy(out + sourceKeep + sourceRestLen, path + tail, len - tail + 1);
      return VMDB_S_OK;
   }
   char source[VMDB_PATH_SIZE];
   char linkRoot[VMDB_PATH_SIZE];
   if (VmdbCtxLinkRoots(db, rec, path, source, linkRoot) < 0) {
      return VMDB_E_BAD_PATH;
   }
   const char *tail = path + strlen(linkRoot);
   if (strlen(source) + strlen(tail) > VMDB_PATH_MAX_LEN) {
      return VMDB_E_BAD_PATH;
   }
   strcpy(out, source);
   strcat(out, tail);
   return VMDB_S_OK;
}

/* Whether path has a present value in the context's view. */
static bool
CtxHasPresentValue(VmdbCtx *ctx, const char *path)
{
   VmdbUpdate *update = VmdbCtxFindUpdate(ctx, path);
   if (update != nullptr) {
      return update->present != 0;
   }
   VmdbValueNode *node = VmdbDbFindValue(ctx->db, path);
   return node != nullptr && node->present;
}

static VmdbError CtxReadNested(VmdbCtx *ctx, char *path, int viewFlags, const char **value,
                               const VmdbSchemaRecord *known);

VmdbError
VmdbCtxReadView(VmdbCtx *ctx, const char *path, int viewFlags, const char **value,
                const VmdbSchemaRecord *rec)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *state = ctx->state;
   *value = nullptr;
   if (rec == nullptr) {
      rec = VmdbDbFindSchema(db, path);
      if (rec == nullptr) {
         return VMDB_E_NOT_FOUND;
      }
   }
   VmdbHeapTreeNode *valueEntry = VmdbDbFindValueEntry(db, path);
   VmdbValueNode *node =
      valueEntry != nullptr ? VmdbDbAt<VmdbValueNode>(db, valueEntry->value) : nullptr;
   bool present = node != nullptr && node->present;
   const char *current = present ? VmdbDbStr(db, node->value) : nullptr;
   const char *v = current;

   if (state->inTransaction) {
      /*
       * The transaction's record of the path gives the view; a read that
       * is recorded finds or makes it in one step (a new record gives the
       * same view as the value node).
       */
      VmdbUpdate *update;
      if (viewFlags & VMDB_VIEW_RECORD_READ) {
         update = VmdbCtxFindOrRecordRead(ctx, path, valueEntry, rec);
         if (update == nullptr) {
            return VMDB_E_NO_MEMORY;
         }
      } else {
         update = VmdbCtxFindUpdate(ctx, path);
      }
      if (update != nullptr) {
         present = update->present != 0;
         v = present ? VmdbDbStr(db, update->value) : nullptr;
      }
   }

   VmdbSecPolicy *policy = db->policy;
   if ((viewFlags & VMDB_VIEW_CHECK_POLICY) && policy != nullptr &&
       (state->policyBypass & 1u) == 0 && (state->flags & VMDB_CTX_NO_LOCK) == 0) {
      VmdbError err = policy->checkAccess(policy, VmdbDbStr(db, state->user), path, VMDB_OP_READ,
                                          current, state->policyCache,
                                          node != nullptr ? node->policyWords : nullptr);
      if (err < 0) {
         return err;
      }
   }

   if (present) {
      *value = v;
      return VMDB_S_OK;
   }
   if (rec->type == VMDB_TYPE_DIRECTORY) {
      return VMDB_S_OK;
   }
   if (rec->linkSource != 0) {
      char linked[VMDB_PATH_SIZE];
      VmdbError err = CtxLinkedPath(db, rec, path, linked);
      if (err == VMDB_S_OK) {
         err = CtxReadNested(ctx, linked, viewFlags, value,
                             VmdbDbAt<VmdbSchemaRecord>(db, rec->linkSourceRecord));
      }
      return err < 0 ? err : VMDB_S_FALSE;
   }
   *value = VmdbDbStr(db, rec->defaultValue);
   return VMDB_S_FALSE;
}

/*
 * A read of another absolute path (resolved in place) from inside a read:
 * resolution, choice check, view. known, when the caller has it, is the
 * path's schema record; a declared node with no reference at or above it
 * and no choice above it then needs neither step, as
 * VmdbCtxResolveAndCheck finds.
 */
static VmdbError
CtxReadNested(VmdbCtx *ctx, char *path, int viewFlags, const char **value,
              const VmdbSchemaRecord *known)
{
   if (vmdbReadNesting >= VMDB_MAX_READ_NESTING) {
      return VMDB_E_CIRCULAR_REF;
   }
   vmdbReadNesting++;
   const VmdbSchemaRecord *rec = known;
   VmdbError err = VMDB_S_OK;
   size_t len = strlen(path);
   if (known == nullptr || known->referenceAtOrAbove || known->choiceAbove != 0 || len == 0 ||
       path[len - 1] != '/') {
      err = VmdbCtxResolveAndCheck(ctx, path, &rec);
   }
   if (err == VMDB_S_OK) {
      err = rec != nullptr ? VmdbCtxReadView(ctx, path, viewFlags, value, rec)
                           : VMDB_E_NOT_FOUND;
   }
   vmdbReadNesting--;
   return err;
}

VmdbError
VmdbCtxResolveRefs(VmdbCtx *ctx, char *path)
{
   VmdbDb *db = ctx->db;
   VmdbHeapTree refs;
   VmdbDbRefTable(db, &refs);
   if (VmdbHeapTree_Count(&refs) == 0) {
      return VMDB_S_OK;
   }
   /*
    * A declared node with no reference at or above it has no entry of
    * the table on its path: it resolves to itself. (The record found
    * stays the last one looked up, for the reads that follow.)
    */
   const VmdbSchemaRecord *declared = VmdbDbFindSchema(db, path);
   if (declared != nullptr && !declared->referenceAtOrAbove) {
      return VMDB_S_OK;
   }
   for (int redirections = 0;;) {
      char schema[VMDB_PATH_SIZE];
      if (VmdbPathToSchema(path, schema) < 0) {
         return VMDB_E_BAD_PATH;
      }
      VmdbHeapTreeNode *entry = VmdbHeapTree_FindPath(&refs, schema);
      if (entry == nullptr) {
         return VMDB_S_OK;
      }
      const char *key = VmdbHeapTree_Key(&refs, entry);
      size_t keyLen = strlen(key);
      if (keyLen > strlen(schema) || strncmp(key, schema, keyLen) != 0) {
         return VMDB_S_OK;   /* the entry lies below the path, not on it */
      }

      /* The head is the reference node's own data path: as many components as its key. */
      int depth = VmdbPathDepth(key);
      size_t headLen = 0;
      for (int seen = 0; path[headLen] != '\0' && seen < depth; headLen++) {
         seen += path[headLen] == '/';
      }
      char head[VMDB_PATH_SIZE];
      char tail[VMDB_PATH_SIZE];
      memcpy(head, path, headLen);
      head[headLen] = '\0';
      strcpy(tail, path + headLen);

      char target[VMDB_PATH_SIZE];
      const char *staticTarget = VmdbDbStr(db, entry->value);
      if (staticTarget != nullptr) {
         strcpy(target, staticTarget);
      } else {
         if (tail[0] == '\0') {
            return VMDB_S_OK;   /* the reference node itself */
         }
         const char *value;
         VmdbError err = VMDB_S_OK;
         if (vmdbReadNesting >= VMDB_MAX_READ_NESTING) {
            err = VMDB_E_CIRCULAR_REF;
         } else {
            vmdbReadNesting++;
            err = VmdbCtxReadView(ctx, head, VMDB_VIEW_RECORD_READ | VMDB_VIEW_CHECK_POLICY,
                                  &value);
            vmdbReadNesting--;
         }
         if (err < 0) {
            return err;
         }
         if (value == nullptr || value[0] == '\0') {
            return VMDB_E_NULL_REF;
         }
         if (strlen(value) > VMDB_PATH_MAX_LEN) {
            return VMDB_E_BAD_PATH;
         }
         strcpy(target, value);
      }

      if (++redirections > VMDB_MAX_REDIRECTIONS) {
         return VMDB_E_CIRCULAR_REF;
      }
      char next[VMDB_PATH_SIZE];
      if (VmdbPathJoin(head, target, next) < 0 ||
          strlen(next) + strlen(tail) > VMDB_PATH_MAX_LEN) {
         return VMDB_E_BAD_PATH;
      }
      strcpy(path, next);
      strcat(path, tail);
   }
}

VmdbError
VmdbCtxCheckOneof(VmdbCtx *ctx, const char *path, const VmdbSchemaRecord *rec)
{
   VmdbDb *db = ctx->db;
   size_t len = strlen(path);
   /*
    * A declared node knows the depths of the choices above it, so only
    * those ancestors are looked at; any other path has each ancestor's
    * schema looked up.
    */
   uint64_t choices = ~0ull;
   int depth = 0;
   if (len > 0 && path[len - 1] == '/') {
      if (rec == nullptr) {
         rec = VmdbDbFindSchema(db, path);
      }
      if (rec != nullptr && (rec->choiceAbove & VMDB_CHOICE_ABOVE_DEEP) == 0) {
         if (rec->choiceAbove == 0) {
            return VMDB_S_OK;
         }
         choices = rec->choiceAbove;
         depth = VmdbPathDepth(path);
      }
   }
   if (CtxHasPresentValue(ctx, path)) {
      return VMDB_S_OK;
   }
   char ancestor[VMDB_PATH_SIZE];
   memcpy(ancestor, path, len + 1);
   while (len > 1) {
      /* Cut the last component: ancestor becomes the parent, child its name. */
      size_t end = len - 1;
      size_t start = end;
      while (start > 0 && ancestor[start - 1] != '/') {
         start--;
      }
      char child[VMDB_PATH_SIZE];
      memcpy(child, ancestor + start, end - start);
      child[end - start] = '\0';
      ancestor[start] = '\0';
      len = start;
      if (depth > 0) {
         /* The ancestor has one '/' less than the node below it. */
         depth--;
         if ((choices & (1ull << (depth - 1))) == 0) {
            continue;
         }
      }

      const VmdbSchemaRecord *choice = VmdbDbFindSchema(db, ancestor);
      if (choice == nullptr || choice->type != VMDB_TYPE_CHOICE) {
         continue;
      }
      const char *value;
      VmdbError err = VmdbCtxReadView(ctx, ancestor, 0, &value, choice);
      if (err < 0) {
         return err;
      }
      if (value == nullptr || strcmp(value, child) != 0) {
         Log_Message("VmdbCtxCheckOneof: One-of: %s %s [%s]\n", ancestor, child,
                     value != nullptr ? value : "");
         return VMDB_E_ONE_OF;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmdbCtxResolveAndCheck(VmdbCtx *ctx, char *path, const VmdbSchemaRecord **rec)
{
   VmdbDb *db = ctx->db;
   *rec = nullptr;
   const VmdbSchemaRecord *found = VmdbDbFindSchema(db, path);
   /* Resolution leaves a declared node with no reference at or above it as it is. */
   bool resolvesToItself = found != nullptr && !found->referenceAtOrAbove;
   if (!resolvesToItself) {
      VmdbError err = VmdbCtxResolveRefs(ctx, path);
      if (err < 0) {
         return err;
      }
   }
   size_t len = strlen(path);
   if (!resolvesToItself || found->choiceAbove != 0 || len == 0 || path[len - 1] != '/') {
      /* The record found stays the path's while no lookup is dropped. */
      uint64_t epoch = db->header->lookupEpoch;
      VmdbError err = VmdbCtxCheckOneof(ctx, path, resolvesToItself ? found : nullptr);
      if (err < 0) {
         return err;
      }
      if (!resolvesToItself || db->header->lookupEpoch != epoch) {
         found = VmdbDbFindSchema(db, path);
      }
   }
   *rec = found;
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * Paths through a context
 *----------------------------------------------------------------------
 */

VmdbError
VmdbCtxJoinAndResolve(VmdbCtx *ctx, const char *path, char *out)
{
   VmdbError err = VmdbCtxJoin(ctx, path, out);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      err = VmdbCtxResolveRefs(ctx, out);
      VmdbCtxUnlock(ctx);
   }
   return err;
}

VmdbError
Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      err = VmdbCtxResolveRefs(ctx, abs);
      if (err == VMDB_S_OK && VmdbDbFindSchema(ctx->db, abs) == nullptr) {
         err = VMDB_E_NOT_FOUND;
      }
      if (err == VMDB_S_OK) {
         char *copy = VmdbDbStrDup(ctx->db, abs);
         if (copy == nullptr) {
            err = VMDB_E_NO_MEMORY;
         } else {
            VmdbHeap_FreeOff(&ctx->db->allocator, ctx->state->currentPath);
            ctx->state->currentPath = VmdbDbOff(ctx->db, copy);
         }
      }
      VmdbCtxUnlock(ctx);
   }
   if (err < 0) {
      VmdbDbErrorHook(ctx->db, 1);
      Log_Message("Vmdb_SetCurrentPath Failed: %s (%s)\n", path != nullptr ? path : "",
                  Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out)
{
   strcpy(out, VmdbCtxCurrentPath(ctx));
   return VMDB_S_OK;
}

VmdbError
Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoinAndResolve(ctx, path, abs);
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetAbsPath", path, err);
      return err;
   }
   strcpy(out, abs);
   return VMDB_S_OK;
}

VmdbError
Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      err = VmdbPathMakeRel(abs, VmdbCtxCurrentPath(ctx), out, false);
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetRelPath", path, err);
   }
   return err;
}

VmdbError
Vmdb_GetParentPath(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoinAndResolve(ctx, path, abs);
   if (err == VMDB_S_OK) {
      size_t len = strlen(abs);
      if (len <= 1) {
         err = VMDB_E_BAD_PATH;
      } else {
         len--;
         while (abs[len - 1] != '/') {
            len--;
         }
         abs[len] = '\0';
         err = VmdbPathMakeRel(abs, VmdbCtxCurrentPath(ctx), out, false);
      }
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetParentPath", path, err);
   }
   return err;
}
