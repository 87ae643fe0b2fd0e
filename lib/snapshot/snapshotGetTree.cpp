/*
 * snapshotGetTree.cpp --
 *
 *    The read-only copy of a virtual machine's snapshot tree handed to
 *    callers (SnapshotTree): entries in depth-first order with parent,
 *    first-child and next-sibling indices, the MRU list pruned to
 *    snapshots that exist, and the flags a caller's menus need.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>

#include "misc/mem.h"

namespace {

// Returns a new zero-terminated copy of a zero-terminated list. A null list counts as empty, so
// the result is still an array holding just the terminator and is never null.
uint32_t *
CopyTiers(const uint32_t *tiers)
{
   size_t n = 0;
   while (tiers != nullptr && tiers[n] != 0) {
      n++;
   }
   // The zeroed extra slot is the copy's terminator: for {5, 7, 0}, n is 2, three slots are
   // allocated and only 5 and 7 are copied.
   uint32_t *copy = static_cast<uint32_t *>(MEM_CALLOC_OR_DIE(n + 1, sizeof(uint32_t)));
   if (n > 0) {
      memcpy(copy, tiers, n * sizeof(uint32_t));
   }
   return copy;
}

SnapshotVPlay *
CopyVPlays(const SnapshotVPlay *vplays, int count)
{
   if (count <= 0) {
      return nullptr;
   }
   SnapshotVPlay *copy =
      static_cast<SnapshotVPlay *>(MEM_CALLOC_OR_DIE((size_t)count, sizeof(SnapshotVPlay)));
   for (int i = 0; i < count; i++) {
      // The struct copy brings over the plain fields but also the source's string pointers. Both
      // strings must be duplicated right after it, or the two arrays would free the same memory.
      copy[i] = vplays[i];
      copy[i].sessionName = MEM_STRDUP_OR_DIE(vplays[i].sessionName);
      copy[i].fileName = MEM_STRDUP_OR_DIE(vplays[i].fileName);
   }
   return copy;
}

SnapshotStringList *
CopyList(const SnapshotStringList *list)
{
   SnapshotStringList *copy = nullptr;
   SnapshotStringList_AppendCopy(&copy, list);
   return copy;
}

// State shared by every recursion level of AddEntries. The entries array is allocated at full size
// before the walk and never grown, so pointers into it stay valid across recursive calls.
struct Builder {
   SnapshotConfigInfo *info;
   SnapshotTree *tree;
   // The next free index, advanced across all levels, so a node's descendants take the indices
   // directly after its own.
   int next = 0;
};

/* Writes node and its later siblings under parentIndex; returns the first's index or -1. */
int
AddEntries(Builder *b, SnapshotTreeNode *node, int parentIndex)
{
   int first = -1;
   int previous = -1;
   for (; node != nullptr; node = node->nextSibling) {
      // Example: siblings A, X, D, where X has no file name and has children B and C. The entries
      // become A=0, B=1, C=2, D=3, all with the same parent and chained 0, 1, 2, 3.
      if (node->fileName == nullptr) {
         /* Not written: its children hang from the nearest written ancestor. */
         int child = AddEntries(b, node->firstChild, parentIndex);
         if (child >= 0) {
            if (previous >= 0) {
               b->tree->entries[previous].nextSibling = child;
            } else {
               first = child;
            }
            // The spliced children may be several, so this steps to the last of them; the next
            // written sibling must be linked after that one, not after the first.
            for (previous = child; b->tree->entries[previous].nextSibling >= 0;
                 previous = b->tree->entries[previous].nextSibling) {
            }
         }
         continue;
      }
      int index = b->next++;
      SnapshotTreeEntry *e = &b->tree->entries[index];
      e->uid = node->uid;
      e->fileName = MEM_STRDUP_OR_DIE(node->fileName);
      /* An empty name is stored as none; callers show it as the empty text it was. */
      e->displayName = MEM_STRDUP_OR_DIE(node->displayName != nullptr ? node->displayName : "");
      e->description = MEM_STRDUP_OR_DIE(node->description);
      e->cloneList = node->cloneList;   /* moved: the record's node loses it */
      node->cloneList = nullptr;
      e->type = node->type;
      e->clientFlags = node->clientFlags;
      e->tiers = CopyTiers(node->tiers);
      e->createTime = node->createTime;
      for (int i = 0; i < node->numDisks; i++) {
         // One disk with a non-zero mode is enough to set the flag for the whole entry.
         e->hasIndependentDisk = e->hasIndependentDisk || node->disks[i].mode != 0;
         SnapshotStringList_Prepend(&e->diskFiles, node->disks[i].fileName);
         SnapshotStringList_Prepend(&e->auxDiskFiles, node->disks[i].auxFileName);
      }
      e->numVPlays = node->numVPlays;
      e->vplays = CopyVPlays(node->vplays, node->numVPlays);
      e->parent = parentIndex;
      // Zero is a valid index, so the zeroed memory can't stand for "none". The links need -1
      // before the recursion and before any walk along nextSibling.
      e->nextSibling = -1;
      e->firstChild = -1;
      if (node == b->info->current) {
         b->tree->current = index;
      }
      if (previous >= 0) {
         b->tree->entries[previous].nextSibling = index;
      } else {
         first = index;
      }
      previous = index;
      e->firstChild = AddEntries(b, node->firstChild, index);
   }
   return first;
}

// Frees what an entry points to, not the entry, which lies inside the tree's single array.
// numVPlays must match the length of vplays.
void
FreeEntry(SnapshotTreeEntry *e)
{
   free(e->fileName);
   free(e->displayName);
   free(e->description);
   SnapshotStringList_Free(e->cloneList);
   free(e->tiers);
   for (int i = 0; i < e->numVPlays; i++) {
      free(e->vplays[i].sessionName);
      free(e->vplays[i].fileName);
   }
   free(e->vplays);
   SnapshotStringList_Free(e->diskFiles);
   SnapshotStringList_Free(e->auxDiskFiles);
}

}  // namespace

void
SnapshotPruneMRU(SnapshotConfigInfo *info, int count, uint32_t *uids)
{
   int kept = 0;
   for (int i = 0; i < count; i++) {
      // Zero marks an unused slot, so it is dropped even if a node with that uid is found. With
      // {7, 0, 3, 9} and no node 3, the array becomes {7, 9, 0, 0}.
      if (SnapshotTree_FindByUID(info->root, uids[i]) != nullptr && uids[i] != 0) {
         uids[kept++] = uids[i];
      }
   }
   for (int i = kept; i < count; i++) {
      uids[i] = 0;
   }
}

// Builds the caller's tree from an expanded record and changes that record on the way: cloneOf and
// the nodes' clone lists move to the tree, and the MRU list is pruned in place. A second call on
// the same record would find those lists gone. *out is set only on success.
SnapshotError
SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTree **out)
{
   SnapshotError err = SnapshotConfigInfoExpandVM(info);
   if (err != 0) {
      return err;
   }
   SnapshotTree *tree = static_cast<SnapshotTree *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotTree)));
   // The count must cover every node that has a file name, since AddEntries doesn't check its
   // index against the array size.
   int count = SnapshotCountSnapshots(info->root->firstChild, true);
   tree->numEntries = count;
   tree->entries = static_cast<SnapshotTreeEntry *>(
      MEM_CALLOC_OR_DIE((size_t)count + 1, sizeof(SnapshotTreeEntry)));
   tree->hasSuspendState = info->vmState != nullptr;
   // This flag covers the current state's disks only; each entry carries its own for its
   // snapshot's disks.
   for (int i = 0; i < info->currentState->numDisks; i++) {
      tree->hasIndependentDisk =
         tree->hasIndependentDisk || info->currentState->disks[i].mode != 0;
   }
   tree->needsConsolidate = info->needConsolidate;
   // Ownership moves to the tree; clearing the record's pointer keeps the two from freeing the
   // same list.
   tree->cloneOf = info->cloneOf;
   info->cloneOf = nullptr;
   SnapshotPruneMRU(info, info->mruCount, info->mru);
   // Pruning doesn't lower the count, so mruCount can include trailing zeros that readers must
   // skip.
   tree->mruCount = info->mruCount;
   tree->mru = static_cast<uint32_t *>(
      MEM_CALLOC_OR_DIE((size_t)info->mruCount + 1, sizeof(uint32_t)));
   if (info->mruCount > 0) {
      memcpy(tree->mru, info->mru, (size_t)info->mruCount * sizeof(uint32_t));
   }
   tree->dbPath = MEM_STRDUP_OR_DIE(info->dbPath);
   // Set before the walk, which replaces it only on reaching the record's current node; it stays
   // -1 when that node gets no entry.
   tree->current = -1;
   Builder b;
   b.info = info;
   b.tree = tree;
   AddEntries(&b, info->root->firstChild, -1);
   *out = tree;
   return 0;
}

SnapshotError
Snapshot_GetTree(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                 SnapshotTree **tree)
{
   const char *fn = "Snapshot_GetTree";
   if (configPath == nullptr || tree == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *tree = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(), SNAPSHOT_LOCK_READ,
                                              &info);
   if (err == 0) {
      err = SnapshotDoGetTree(info, tree);
   }
   // Runs on success and failure alike. The tree survives it because it holds only copies and
   // lists moved out of the record.
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Works as Snapshot_GetTree does, but from configuration and database text the caller already has,
// with no key locator or key ring. Only configText and tree are checked for null here.
SnapshotError
Snapshot_GetTreeEx(const char *configText, const char *dbText, SnapshotTree **tree)
{
   const char *fn = "Snapshot_GetTreeEx";
   if (configText == nullptr || tree == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *tree = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoReadFromBuffers(configText, dbText, nullptr, nullptr,
                                                         &info);
   if (err == 0) {
      err = SnapshotDoGetTree(info, tree);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Releases a tree from Snapshot_GetTree, Snapshot_GetTreeEx or Snapshot_CopyTree, including the
// clone lists taken from the record. Null is accepted.
void
Snapshot_FreeTree(SnapshotTree *tree)
{
   if (tree == nullptr) {
      return;
   }
   for (int i = 0; i < tree->numEntries; i++) {
      FreeEntry(&tree->entries[i]);
   }
   free(tree->entries);
   SnapshotStringList_Free(tree->cloneOf);
   free(tree->dbPath);
   free(tree->mru);
   free(tree);
}

// Makes a deep copy to be freed separately with Snapshot_FreeTree. Each struct is copied whole and
// then every pointer that Snapshot_FreeTree releases is replaced, so a new owned field needs
// handling in both functions.
SnapshotTree *
Snapshot_CopyTree(const SnapshotTree *tree)
{
   if (tree == nullptr) {
      return nullptr;
   }
   SnapshotTree *copy = static_cast<SnapshotTree *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotTree)));
   *copy = *tree;
   copy->cloneOf = CopyList(tree->cloneOf);
   copy->dbPath = MEM_STRDUP_OR_DIE(tree->dbPath);
   copy->mru = static_cast<uint32_t *>(
      MEM_CALLOC_OR_DIE((size_t)tree->mruCount + 1, sizeof(uint32_t)));
   if (tree->mruCount > 0) {
      memcpy(copy->mru, tree->mru, (size_t)tree->mruCount * sizeof(uint32_t));
   }
   copy->entries = static_cast<SnapshotTreeEntry *>(
      MEM_CALLOC_OR_DIE((size_t)tree->numEntries + 1, sizeof(SnapshotTreeEntry)));
   // Entries keep their positions, so the parent, child, sibling and current indices remain right
   // in the copy without adjustment.
   for (int i = 0; i < tree->numEntries; i++) {
      const SnapshotTreeEntry *from = &tree->entries[i];
      SnapshotTreeEntry *e = &copy->entries[i];
      *e = *from;
      e->fileName = MEM_STRDUP_OR_DIE(from->fileName);
      e->displayName = MEM_STRDUP_OR_DIE(from->displayName);
      e->description = MEM_STRDUP_OR_DIE(from->description);
      e->cloneList = CopyList(from->cloneList);
      e->tiers = CopyTiers(from->tiers);
      e->vplays = CopyVPlays(from->vplays, from->numVPlays);
      e->diskFiles = CopyList(from->diskFiles);
      e->auxDiskFiles = CopyList(from->auxDiskFiles);
   }
   return copy;
}
