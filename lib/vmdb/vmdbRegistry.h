/*
 * vmdbRegistry.h --
 *
 *    A process-local table from integer keys to objects. Poll callbacks of
 *    work queues and connections carry a key from such a table instead of
 *    a pointer, so that a callback that fires after its object went finds
 *    nothing instead of freed memory.
 *
 *    Keys start at 1, are never 0 and are not handed out again while in
 *    use. Add, Remove and Find must be called between VmdbRegistry_Lock
 *    and VmdbRegistry_Unlock.
 */
#pragma once

#include <cstdint>

#include "sync/syncMutex.h"
#include "vmdb/vmdbHeapTree.h"

struct VmdbRegistry {
   SyncMutex lock;
   VmdbHeapIntTree *tree;      /* key -> object, on the run time's heap */
   uint32_t counter;           /* the last key handed out */
};

/* An empty registry; NULL without memory. */
VmdbRegistry *VmdbRegistry_Create(void);
void VmdbRegistry_Destroy(VmdbRegistry *registry);
void VmdbRegistry_Lock(VmdbRegistry *registry);
void VmdbRegistry_Unlock(VmdbRegistry *registry);
/* Enters object under a new key; false without memory. */
bool VmdbRegistry_Add(VmdbRegistry *registry, void *object, uint32_t *key);
/* Forgets the key (nothing for an unknown key). */
void VmdbRegistry_Remove(VmdbRegistry *registry, uint32_t key);
/* The object of the key, or NULL. */
void *VmdbRegistry_Find(VmdbRegistry *registry, uint32_t key);

/*
 * The registry in *slot, created and installed with a compare-and-swap on
 * first use (a thread that loses the race destroys its copy). NULL only
 * when it cannot be created.
 */
VmdbRegistry *VmdbRegistry_GetOnce(VmdbRegistry **slot);
