/*
 * vmdbRegistry.cpp --
 *
 *    The integer-key registry (see vmdbRegistry.h).
 */
#include "vmdb/vmdbRegistry.h"

#include <atomic>
#include <new>


// Hands out integer keys for objects and finds the objects again by key, using a tree guarded by
// one mutex and a counter that remembers the last key. Add, Remove and Find do not take the lock
// themselves, so callers bracket them with Lock and Unlock. The objects stay the caller's:
// removing a key or destroying the registry drops only the table entry.
VmdbRegistry *
VmdbRegistry_Create(void)
{
   auto *registry = new (std::nothrow) VmdbRegistry();
   if (registry == nullptr) {
      return nullptr;
   }
   registry->tree = VmdbHeapIntTree_Alloc();
   // The mutex is set up only once the tree exists, so the failure path has at most the tree to
   // release.
   if (registry->tree == nullptr || !SyncMutex_Init(&registry->lock, nullptr)) {
      if (registry->tree != nullptr) {
         VmdbHeapIntTree_Destroy(registry->tree);
      }
      delete registry;
      return nullptr;
   }
   return registry;
}

void
VmdbRegistry_Destroy(VmdbRegistry *registry)
{
   if (registry == nullptr) {
      return;
   }
   VmdbHeapIntTree_Destroy(registry->tree);
   SyncMutex_Destroy(&registry->lock);
   delete registry;
}

void
VmdbRegistry_Lock(VmdbRegistry *registry)
{
   SyncMutex_Lock(&registry->lock);
}

void
VmdbRegistry_Unlock(VmdbRegistry *registry)
{
   SyncMutex_Unlock(&registry->lock);
}

// With counter at 0xffffffff the next step gives 0, which is skipped, then 1, or 2 if 1 is still
// taken. *key is written only on success.
bool
VmdbRegistry_Add(VmdbRegistry *registry, void *object, uint32_t *key)
{
   /* Skip 0 after a wrap-around and every key still in use. */
   do {
      registry->counter++;
   } while (registry->counter == 0 ||
            VmdbHeapIntTree_Find(registry->tree, (int32_t)registry->counter) != nullptr);
   if (VmdbHeapIntTree_Insert(registry->tree, (int32_t)registry->counter,
                              reinterpret_cast<uintptr_t>(object)) == nullptr) {
      return false;
   }
   *key = registry->counter;
   return true;
}

void
VmdbRegistry_Remove(VmdbRegistry *registry, uint32_t key)
{
   VmdbHeapTreeNode *node = VmdbHeapIntTree_Find(registry->tree, (int32_t)key);
   if (node != nullptr) {
      VmdbHeapIntTree_Delete(registry->tree, node);
   }
}

void *
VmdbRegistry_Find(VmdbRegistry *registry, uint32_t key)
{
   VmdbHeapTreeNode *node = VmdbHeapIntTree_Find(registry->tree, (int32_t)key);
   return node != nullptr ? reinterpret_cast<void *>(node->value) : nullptr;
}

VmdbRegistry *
VmdbRegistry_GetOnce(VmdbRegistry **slot)
{
   std::atomic_ref<VmdbRegistry *> installed(*slot);
   VmdbRegistry *registry = installed.load();
   if (registry != nullptr) {
      return registry;
   }
   VmdbRegistry *fresh = VmdbRegistry_Create();
   if (fresh == nullptr) {
      return nullptr;
   }
   // A failed exchange overwrites expected with the pointer another thread installed, and that is
   // what the loser returns.
   VmdbRegistry *expected = nullptr;
   if (!installed.compare_exchange_strong(expected, fresh)) {
      VmdbRegistry_Destroy(fresh);
      return expected;
   }
   return fresh;
}
