/*
 * vmdbCallback.cpp --
 *
 *    Path callbacks of contexts (see vmdbCallback.h): removing
 *    registrations, freeing their records, leaving poll delivery and
 *    requesting a delivery. Registering callbacks and running deliveries
 *    come with the callback delivery work.
 */
#include "vmdb/vmdbCallback.h"

#include <cstring>

#include "log/log.h"
#include "vmdb/cbtree.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/wqpool.h"

static void
CallbackFreePending(const VmdbAllocator *a, uintptr_t value)
{
   auto *entry = VmdbHeap_At<VmdbPendingChange>(a, value);
   if (entry != nullptr) {
      VmdbHeap_FreeOff(a, entry->value);
      VmdbHeap_Free(a, entry);
   }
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
      auto *pending = VmdbDbAt<VmdbHeapTreeHeader>(db, cb->pendingChanges);
      if (pending != nullptr) {
         VmdbHeapTree tree;
         VmdbHeapTree_Attach(&tree, &db->allocator, pending);
         VmdbHeapTree_SetFreeFnEx(&tree, CallbackFreePending);
         VmdbHeapTree_Destroy(&tree);
      }
      VmdbHeap_Free(&db->allocator, cb);
   }
   VmdbHeap_FreeOff(&db->allocator, reg->path);
   VmdbHeap_Free(&db->allocator, reg);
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

VmdbError
Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *)
{
   VmdbLogFailure("Vmdb_PollRegister", VmdbCtxCurrentPath(ctx), VMDB_E_NOT_IMPLEMENTED);
   return VMDB_E_NOT_IMPLEMENTED;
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

void
VmdbDbRequestDelivery(VmdbDb *db, VmdbCtxState *state)
{
   if (state->deliveryItem != 0) {
      WQPool_Signal(db, VmdbDbAt<WQPoolNode>(db, state->deliveryItem));
   }
   /* Posting to an attached message loop comes with message-loop delivery. */
}
