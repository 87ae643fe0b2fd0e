/*
 * vmdbCallback.cpp --
 *
 *    Path callbacks of contexts (see vmdbCallback.h): registration and
 *    removal, queueing of matched changes, delivery, and poll delivery.
 *
 *    A registration:
 *
 *       idle --VmdbDbQueueChange--> pending
 *       pending --Vmdb_FireCallbacks serves it--> idle (a deferrable one
 *            stays pending while the context's callbacks are suspended)
 *       any --Vmdb_RemovePathCallback during a delivery--> removal
 *            deferred --end of the outermost delivery--> gone
 *
 *    A context's delivery:
 *
 *       a change matched --> pending --VmdbDbNotify--> scheduled (one
 *            delivery request per batch)
 *       scheduled --Vmdb_FireCallbacks: life state 0 -> 1--> delivering
 *       delivering --the outermost delivery ends: life state 1 -> 0-->
 *            idle, and scheduled again at once when it became pending
 *            meanwhile
 *       delivering --Vmdb_FreeCtx (life state 2)--> freed by the
 *            delivery when it ends
 *
 *    Locking: registrations, pending data and the context state's marks
 *    are read and changed under the database lock; it is released around
 *    every call of a callback. The life state changes only atomically.
 *    Registrations removed during a delivery are only marked, so the list
 *    that the delivery walks keeps its links until the delivery ends.
 */
#include "vmdb/vmdbCallback.h"

#include <atomic>
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "vmdb/cbtree.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbWin32MsgLoop.h"
#include "vmdb/wqpool.h"

/*
 *----------------------------------------------------------------------
 * Records
 *----------------------------------------------------------------------
 */

static void
CallbackFreePending(const VmdbAllocator *a, uintptr_t value)
{
   auto *entry = VmdbHeap_At<VmdbPendingChange>(a, value);
   if (entry != nullptr) {
      VmdbHeap_FreeOff(a, entry->value);
      VmdbHeap_Free(a, entry);
   }
}

/* A handle on a collecting registration's pending changes. */
static void
CallbackPendingTree(VmdbDb *db, const VmdbPathCallback *cb, VmdbHeapTree *tree)
{
   VmdbHeapTree_Attach(tree, &db->allocator, VmdbDbAt<VmdbHeapTreeHeader>(db, cb->pendingChanges));
   VmdbHeapTree_SetFreeFnEx(tree, CallbackFreePending);
}

void
VmdbCallbackFreeReg(VmdbDb *db, VmdbOffset regOff)
{
   auto *reg = VmdbDbAt<VmdbCallbackReg>(db, regOff);
   if (reg == nullptr) {
      return;
   }
   auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
   if (cb != nullptr) {
      if (cb->pendingChanges != 0) {
         VmdbHeapTree tree;
         CallbackPendingTree(db, cb, &tree);
         VmdbHeapTree_Destroy(&tree);
      }
      VmdbHeap_Free(&db->allocator, cb);
   }
   VmdbHeap_FreeOff(&db->allocator, reg->path);
   VmdbHeap_Free(&db->allocator, reg);
}

/*
 *----------------------------------------------------------------------
 * Registration and removal
 *----------------------------------------------------------------------
 */

/* Makes the records and enters them in the list and the index; lock held. */
static VmdbError
CallbackAdd(VmdbCtx *ctx, const char *abs, uint32_t flags, void *value, bool completionKind)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *state = ctx->state;
   const VmdbAllocator *a = &db->allocator;
   if (!VmdbDbSchemaHasPath(db, abs)) {
      return VMDB_E_NOT_FOUND;
   }
   auto *cb = static_cast<VmdbPathCallback *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbPathCallback)));
   auto *reg = static_cast<VmdbCallbackReg *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbCallbackReg)));
   char *path = VmdbDbStrDup(db, abs);
   VmdbHeapTree pending;
   bool ok = cb != nullptr && reg != nullptr && path != nullptr;
   if (ok && (flags & VMDB_CB_COLLECT)) {
      ok = VmdbHeapTree_Init(&pending, a);
      if (ok) {
         cb->pendingChanges = VmdbHeap_Off(a, pending.header);
      }
   }
   if (!ok) {
      VmdbHeap_Free(a, path);
      VmdbHeap_Free(a, reg);
      VmdbHeap_Free(a, cb);
      return VMDB_E_NO_MEMORY;
   }
   cb->value = reinterpret_cast<uintptr_t>(value);
   cb->flags = flags;
   cb->completionKind = completionKind ? 1 : 0;
   reg->callback = VmdbHeap_Off(a, cb);
   reg->path = VmdbHeap_Off(a, path);
   reg->pathLen = (uint32_t)strlen(abs);
   reg->next = state->registrations;
   VmdbOffset regOff = VmdbHeap_Off(a, reg);
   state->registrations = regOff;

   if (!VmdbDbCbtreeAdd(db, abs, reg, state)) {
      Log_Message("FAILED : CbtreeInsert for %s\n", abs);
      state->registrations = reg->next;
      VmdbCallbackFreeReg(db, regOff);
      return VMDB_E_NO_MEMORY;
   }
   return VMDB_S_OK;
}

VmdbError
Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32_t flags, void *value,
                      bool completionKind)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      err = CallbackAdd(ctx, abs, flags, value, completionKind);
      VmdbCtxUnlock(ctx);
   }
   if (err < 0) {
      Log_Message("Vmdb_RegisterCallback failed: %s (%s)\n", path != nullptr ? path : "",
                  Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
Vmdb_AddPathCallback(VmdbCtx *ctx, const char *path, uint32_t flags, void *value)
{
   return Vmdb_RegisterCallback(ctx, path, flags, value, false);
}

VmdbError
Vmdb_AddPathCallbackEx(VmdbCtx *ctx, const char *path, uint32_t flags, void *value)
{
   return Vmdb_RegisterCallback(ctx, path, flags | VMDB_CB_COLLECT, value, true);
}

static VmdbError
CallbackRemove(VmdbCtx *ctx, const char *path, void *value, bool completionKind,
               const char *opName)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err < 0) {
      VmdbLogFailure(opName, path, err);
      return err;
   }
   VmdbDb *db = ctx->db;
   VmdbCtxState *state = ctx->state;
   VmdbError result = VMDB_S_FALSE;

   VmdbCtxLock(ctx);
   VmdbOffset *link = &state->registrations;
   while (*link != 0) {
      VmdbOffset regOff = *link;
      auto *reg = VmdbDbAt<VmdbCallbackReg>(db, regOff);
      auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
      if (strcmp(VmdbDbStr(db, reg->path), abs) == 0 && cb->value == (uintptr_t)value &&
          (cb->completionKind != 0) == completionKind && !cb->removalDeferred) {
         if (state->firingDepth > 0) {
            /* The delivery walking the list drops it when it ends. */
            cb->removalDeferred = 1;
            result = VMDB_S_OK;
         } else if (!VmdbDbCbtreeRemove(db, abs, reg)) {
            Log_Message("FAILED : cbtree remove failed for %s\n", abs);
            result = VMDB_E_FAIL;
         } else {
            *link = reg->next;
            VmdbCallbackFreeReg(db, regOff);
            result = VMDB_S_OK;
         }
         break;
      }
      link = &reg->next;
   }
   VmdbCtxUnlock(ctx);
   return result;
}

VmdbError
Vmdb_RemovePathCallback(VmdbCtx *ctx, const char *path, void *value)
{
   return CallbackRemove(ctx, path, value, false, "Vmdb_RemovePathCallback");
}

VmdbError
Vmdb_RemovePathCallbackEx(VmdbCtx *ctx, const char *path, void *value)
{
   return CallbackRemove(ctx, path, value, true, "Vmdb_RemovePathCallbackEx");
}

/* Drops the registrations marked for removal; lock held, no delivery running. */
static void
CallbackDropDeferred(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbOffset *link = &ctx->state->registrations;
   while (*link != 0) {
      VmdbOffset regOff = *link;
      auto *reg = VmdbDbAt<VmdbCallbackReg>(db, regOff);
      auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
      if (!cb->removalDeferred) {
         link = &reg->next;
         continue;
      }
      const char *path = VmdbDbStr(db, reg->path);
      if (!VmdbDbCbtreeRemove(db, path, reg)) {
         Log_Message("FAILED : cbtree remove failed for %s\n", path);
         link = &reg->next;
         continue;
      }
      *link = reg->next;
      VmdbCallbackFreeReg(db, regOff);
   }
}

/*
 *----------------------------------------------------------------------
 * Queueing
 *----------------------------------------------------------------------
 */

VmdbError
VmdbDbQueueChange(VmdbDb *db, VmdbCallbackReg *reg, VmdbCtxState *, VmdbChange *change)
{
   auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
   cb->pending = 1;
   if ((cb->flags & VMDB_CB_COLLECT) == 0) {
      return VMDB_S_OK;
   }
   const VmdbAllocator *a = &db->allocator;
   bool ok;
   VmdbOffset value = VmdbHeap_StrDupOff(a, VmdbDbStr(db, change->valueOff), &ok);
   if (!ok) {
      return VMDB_E_NO_MEMORY;
   }
   VmdbHeapTree tree;
   CallbackPendingTree(db, cb, &tree);
   const char *path = VmdbDbStr(db, change->pathOff);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(&tree, path);
   VmdbPendingChange *entry;
   if (node != nullptr) {
      /* A later change of the same path replaces the earlier one. */
      entry = VmdbDbAt<VmdbPendingChange>(db, node->value);
      VmdbHeap_FreeOff(a, entry->value);
   } else {
      entry = static_cast<VmdbPendingChange *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbPendingChange)));
      if (entry == nullptr || VmdbHeapTree_Insert(&tree, path, VmdbHeap_Off(a, entry)) == nullptr) {
         VmdbHeap_Free(a, entry);
         VmdbHeap_FreeOff(a, value);
         return VMDB_E_NO_MEMORY;
      }
   }
   entry->op = change->op;
   entry->value = value;
   entry->version = change->version;
   entry->token = change->token;
   entry->status = change->status;
   return VMDB_S_OK;
}

void
VmdbDbRequestDelivery(VmdbDb *db, VmdbCtxState *state)
{
   if (state->deliveryItem != 0) {
      WQPool_Signal(db, VmdbDbAt<WQPoolNode>(db, state->deliveryItem));
   }
   VmdbMsgLoopSignal(state);
}

/*
 *----------------------------------------------------------------------
 * Delivery
 *----------------------------------------------------------------------
 */

static bool
CallbackCtxFreed(VmdbCtx *ctx)
{
   return VmdbAtomic(ctx->state->lifeState).load() == VMDB_LIFE_FREED;
}

/* Stops the process when database memory runs out while a change list is built. */
static void *
CallbackCheckAlloc(void *block)
{
   if (block == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", VMDB_CTX_SOURCE, __LINE__);
   }
   return block;
}

/*
 * Takes the pending entries at and below prefix out of the tree as a
 * change list in path order; lock held.
 */
static VmdbChange *
CallbackTakeChanges(VmdbDb *db, VmdbHeapTree *tree, const char *prefix)
{
   const VmdbAllocator *a = &db->allocator;
   char end[VMDB_PATH_SIZE + 2];
   VmdbPathSubtreeEnd(prefix, end);
   VmdbHeapTreeNode *node = VmdbHeapTree_LowerBound(tree, prefix);
   VmdbHeapTreeNode *stop = VmdbHeapTree_LowerBound(tree, end);
   VmdbChange *first = nullptr;
   VmdbChange **link = &first;
   while (node != nullptr && node != stop) {
      VmdbHeapTreeNode *next = VmdbHeapTree_Next(tree, node);
      auto *entry = VmdbDbAt<VmdbPendingChange>(db, node->value);
      auto *c = static_cast<VmdbChange *>(CallbackCheckAlloc(
         VmdbHeap_Calloc(a, 1, sizeof(VmdbChange))));
      char *path = static_cast<char *>(
         CallbackCheckAlloc(VmdbHeap_StrDup(a, VmdbHeapTree_Key(tree, node))));
      c->op = entry->op;
      c->path = path;
      c->pathOff = VmdbHeap_Off(a, path);
      c->valueOff = entry->value;   /* the list takes the value over */
      c->value = VmdbHeap_Str(a, entry->value);
      c->version = entry->version;
      c->status = entry->status;
      c->token = entry->token;
      entry->value = 0;
      VmdbHeapTree_Delete(tree, node);
      *link = c;
      link = &c->next;
      node = next;
   }
   return first;
}

static void
CallbackFreeChanges(VmdbDb *db, VmdbChange *changes)
{
   const VmdbAllocator *a = &db->allocator;
   while (changes != nullptr) {
      VmdbChange *next = changes->next;
      VmdbHeap_FreeOff(a, changes->pathOff);
      VmdbHeap_FreeOff(a, changes->valueOff);
      VmdbHeap_Free(a, changes);
      changes = next;
   }
}

/* path cut after its depth-th '/' into out. */
static void
CallbackCutPath(const char *path, int depth, char *out)
{
   size_t len = 0;
   for (int seen = 0; path[len] != '\0' && seen < depth; len++) {
      seen += path[len] == '/';
   }
   memcpy(out, path, len);
   out[len] = '\0';
}

/*
 * Serves a collecting registration: one call per matched node; lock held
 * on entry and on return. False when the context was freed by a callback.
 */
static bool
CallbackServeCollecting(VmdbCtx *ctx, VmdbCallbackReg *reg, VmdbPathCallback *cb)
{
   VmdbDb *db = ctx->db;
   int depth = VmdbPathDepth(VmdbDbStr(db, reg->path));
   cb->pending = 0;
   for (;;) {
      VmdbHeapTree tree;
      CallbackPendingTree(db, cb, &tree);
      VmdbHeapTreeNode *first = VmdbHeapTree_First(&tree);
      if (cb->removalDeferred || first == nullptr) {
         return true;
      }
      char prefix[VMDB_PATH_SIZE];
      CallbackCutPath(VmdbHeapTree_Key(&tree, first), depth, prefix);
      VmdbChange *changes = CallbackTakeChanges(db, &tree, prefix);
      void *value = reinterpret_cast<void *>(cb->value);
      bool completion = cb->completionKind != 0;

      VmdbCtxUnlock(ctx);
      if (completion) {
         if (ctx->completionFn != nullptr) {
            ctx->completionFn(ctx->clientData, value, changes->token, changes->status);
         }
      } else if (ctx->callbackFn != nullptr) {
         ctx->callbackFn(ctx->clientData, value, changes);
      }
      VmdbCtxLock(ctx);
      CallbackFreeChanges(db, changes);
      if (CallbackCtxFreed(ctx)) {
         return false;
      }
      if (ctx->state->suspendCount > 0 && (cb->flags & VMDB_CB_DEFERRABLE)) {
         /* Suspended meanwhile: the rest waits for a later delivery. */
         CallbackPendingTree(db, cb, &tree);
         cb->pending = VmdbHeapTree_Count(&tree) > 0 ? 1 : 0;
         return true;
      }
   }
}

/* Delivery; started says whether the caller moved the life state from 0 to 1 already. */
static void
CallbackFire(VmdbCtx *ctx, bool started)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *state = ctx->state;
   /* One hold of the lock clears the request and enters the delivery. */
   VmdbCtxLock(ctx);
   state->pending = 0;
   bool nested = false;
   if (!started) {
      int32_t expected = VMDB_LIFE_IDLE;
      if (!VmdbAtomic(state->lifeState).compare_exchange_strong(expected, VMDB_LIFE_DELIVERING)) {
         if (expected == VMDB_LIFE_FREED) {
            /*
             * Freed while this delivery waited. Inside a running delivery
             * (a callback calling in again) the outer one finishes the free.
             */
            bool inside = state->firingDepth > 0;
            VmdbCtxUnlock(ctx);
            if (!inside) {
               Vmdb_FreeCtx(ctx);
            }
            return;
         }
         nested = true;
      }
   }
   state->firingDepth++;
   bool freed = false;
   for (VmdbOffset regOff = state->registrations; regOff != 0 && !freed;) {
      auto *reg = VmdbDbAt<VmdbCallbackReg>(db, regOff);
      auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
      bool served = cb->pending && !cb->removalDeferred &&
                    (state->suspendCount == 0 || (cb->flags & VMDB_CB_DEFERRABLE) == 0);
      if (served && (cb->flags & VMDB_CB_COLLECT)) {
         freed = !CallbackServeCollecting(ctx, reg, cb);
      } else if (served) {
         cb->pending = 0;
         void *value = reinterpret_cast<void *>(cb->value);
         VmdbCtxUnlock(ctx);
         if (ctx->callbackFn != nullptr) {
            ctx->callbackFn(ctx->clientData, value, nullptr);
         }
         VmdbCtxLock(ctx);
         freed = CallbackCtxFreed(ctx);
      }
      regOff = reg->next;
   }
   state->firingDepth--;
   if (nested) {
      VmdbCtxUnlock(ctx);
      return;
   }

   /*
    * The outermost delivery: drop what was removed meanwhile and settle
    * the marks before the life state goes back to 0, after which another
    * thread may free the context.
    */
   CallbackDropDeferred(ctx);
   state->scheduled = 0;
   if (state->pending && !freed) {
      state->pending = 0;
      state->scheduled = 1;
      VmdbDbRequestDelivery(db, state);
   }
   VmdbCtxUnlock(ctx);
   int32_t expected = VMDB_LIFE_DELIVERING;
   if (!VmdbAtomic(state->lifeState).compare_exchange_strong(expected, VMDB_LIFE_IDLE)) {
      Vmdb_FreeCtx(ctx);   /* freed by a callback: finish the free now */
   }
}

void
Vmdb_FireCallbacks(VmdbCtx *ctx)
{
   CallbackFire(ctx, false);
}

void
VmdbCallbackFireMarked(VmdbCtx *ctx)
{
   CallbackFire(ctx, true);
}

/*
 *----------------------------------------------------------------------
 * Poll delivery
 *----------------------------------------------------------------------
 */

static void
CallbackWorkItem(void *data)
{
   Vmdb_FireCallbacks(static_cast<VmdbCtx *>(data));
}

VmdbError
Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll)
{
   VmdbError err = VmdbCtxPollRegisterFn(ctx, poll, CallbackWorkItem, ctx);
   if (err < 0) {
      VmdbLogFailure("Vmdb_PollRegister", VmdbCtxCurrentPath(ctx), err);
   }
   return err;
}

VmdbError
VmdbCtxPollRegisterFn(VmdbCtx *ctx, VmdbPoll *poll, void (*fn)(void *), void *data)
{
   Vmdb_PollUnregister(ctx);
   WQPoolNode *node = nullptr;
   VmdbError err = WQPool_AddCallback(ctx->db, poll, fn, data, &node);
   if (err < 0) {
      return err;
   }
   VmdbCtxLock(ctx);
   ctx->state->deliveryItem = VmdbDbOff(ctx->db, node);
   if (ctx->state->scheduled) {
      /* A delivery requested before there was an item to wake. */
      WQPool_Signal(ctx->db, node);
   }
   VmdbCtxUnlock(ctx);
   return VMDB_S_OK;
}

void
Vmdb_PollUnregister(VmdbCtx *ctx)
{
   ctx->reserved[0] = 0;
   ctx->reserved[1] = 0;
   VmdbCtxLock(ctx);
   VmdbOffset item = ctx->state->deliveryItem;
   ctx->state->deliveryItem = 0;
   VmdbCtxUnlock(ctx);
   if (item != 0) {
      WQPool_RemoveCallback(ctx->db, VmdbDbAt<WQPoolNode>(ctx->db, item));
   }
}
