/*
 * cbtree.cpp --
 *
 *    The database's callback index (see cbtree.h): its header and root for
 *    now. With no registrations in the tree, removal and matching have
 *    nothing to do.
 */
#include "vmdb/cbtree.h"

#include "vmdb/vmdbInt.h"

bool
VmdbDbCbtreeCreate(VmdbDb *db)
{
   const VmdbAllocator *a = &db->allocator;
   auto *hdr = static_cast<CbtreeHeader *>(VmdbHeap_Calloc(a, 1, sizeof(CbtreeHeader)));
   auto *root = static_cast<CbtreeNode *>(VmdbHeap_Calloc(a, 1, sizeof(CbtreeNode)));
   if (hdr == nullptr || root == nullptr) {
      VmdbHeap_Free(a, hdr);
      VmdbHeap_Free(a, root);
      return false;
   }
   hdr->root = VmdbHeap_Off(a, root);
   hdr->nodeCount = 1;
   hdr->separator = '/';
   hdr->arrayCapacity = 10;
   hdr->arrayStep = 10;
   db->header->callbackIndex = VmdbHeap_Off(a, hdr);
   return true;
}

void
VmdbDbCbtreeDestroy(VmdbDb *db)
{
   auto *hdr = VmdbDbAt<CbtreeHeader>(db, db->header->callbackIndex);
   if (hdr == nullptr) {
      return;
   }
   VmdbHeap_FreeOff(&db->allocator, hdr->root);
   VmdbHeap_Free(&db->allocator, hdr);
   db->header->callbackIndex = 0;
}

bool
VmdbDbCbtreeRemove(VmdbDb *, const char *, VmdbCallbackReg *)
{
   return true;
}

void
VmdbDbCbtreeRemoveCtx(VmdbDb *, VmdbCtxState *)
{
}

VmdbError
VmdbDbCbtreeMatch(VmdbDb *, VmdbChange *, VmdbCtxState *)
{
   return VMDB_S_OK;
}
