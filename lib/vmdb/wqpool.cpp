/*
 * wqpool.cpp --
 *
 *    The work-queue pool's root (see wqpool.h). Queues and nodes are not
 *    built yet: the operations on them report VMDB_E_NOT_IMPLEMENTED, which
 *    no caller can reach before a context is registered for poll delivery.
 */
#include "vmdb/wqpool.h"

#include "string/str.h"
#include "vmdb/vmdbInt.h"

VmdbError
WQPool_Create(VmdbDb *db, const char *name)
{
   auto *root = static_cast<WQPoolRoot *>(VmdbHeap_Calloc(&db->allocator, 1, sizeof(WQPoolRoot)));
   if (root == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   bool ok;
   root->name = VmdbHeap_StrDupOff(&db->allocator, name, &ok);
   if (!ok) {
      VmdbHeap_Free(&db->allocator, root);
      return VMDB_E_NO_MEMORY;
   }
   char lockName[VMDB_PATH_SIZE + 64];
   const char *mutexName = nullptr;
   if (name != nullptr) {
      Str_FormatTrunc(lockName, sizeof lockName, "%s/wqpoolMx%d.%p", name, db->handleId,
                      (void *)&root->lock);
      mutexName = lockName;
   }
   if (!SyncRecMutex_Init(&root->lock, mutexName)) {
      VmdbHeap_FreeOff(&db->allocator, root->name);
      VmdbHeap_Free(&db->allocator, root);
      return VMDB_E_NO_MEMORY;
   }
   db->header->wqpool = VmdbHeap_Off(&db->allocator, root);
   return VMDB_S_OK;
}

void
WQPool_Destroy(VmdbDb *db)
{
   auto *root = VmdbDbAt<WQPoolRoot>(db, db->header->wqpool);
   if (root == nullptr) {
      return;
   }
   SyncRecMutex_Destroy(&root->lock);
   VmdbHeap_FreeOff(&db->allocator, root->name);
   VmdbHeap_Free(&db->allocator, root);
   db->header->wqpool = 0;
}

VmdbError
WQPool_AddCallback(VmdbDb *, VmdbPoll *poll, WQPoolFn fn, void *, WQPoolNode **node)
{
   if (node != nullptr) {
      *node = nullptr;
   }
   if (poll == nullptr || fn == nullptr) {
      return VMDB_E_BAD_POINTER;
   }
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbError
WQPool_RemoveCallback(VmdbDb *, WQPoolNode *)
{
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbError
WQPool_Signal(VmdbDb *, WQPoolNode *)
{
   return VMDB_E_NOT_IMPLEMENTED;
}

VmdbError
WQPool_GetPoll(VmdbDb *, WQPoolNode *, VmdbPoll **poll)
{
   *poll = nullptr;
   return VMDB_E_NOT_IMPLEMENTED;
}
