/*
 * ruxFolderStore.cpp --
 *
 *    The shared-folder store's slot (ruxFolderStore.h): empty unless a
 *    store is installed.
 */
#include "qor/rux/ruxFolderStore.h"

namespace {

const RuxFolderStoreOps *store;

}  // namespace

const RuxFolderStoreOps *
RuxFolderStore_Get(void)
{
   return store;
}

const RuxFolderStoreOps *
RuxFolderStore_Set(const RuxFolderStoreOps *ops)
{
   const RuxFolderStoreOps *old = store;
   store = ops;
   return old;
}
