/*
 * ruxSnapshotTree.cpp --
 *
 *    The API's walk of a machine's snapshot tree: its roots, its current
 *    and its named snapshot, and a snapshot's children and parent. Each
 *    call reads the VM handle's cached tree (reloaded as its caching mode
 *    says, RuxVM_RefreshSnapshotTree) under the VM handle's lock and
 *    answers with a snapshot handle of RuxVM_GetSnapshotByUID, which the
 *    caller releases. A snapshot handle is read without its own lock: its
 *    machine and uid do not change after it is made.
 */
#include <cstring>

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"

namespace {

/*
 * Runs fn(tree) on the machine's current tree with the VM handle locked;
 * fn gives the uid of the answer (or leaves found false). The answer's
 * handle goes to *out (when out is given).
 */
template <typename Fn>
RuxError
RuxSnapshotTreeWalk(RuxHandle vm, RuxHandle *out, Fn fn)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   RuxVMInfo *info = (RuxVMInfo *)data;
   RuxHandle_Lock(record);
   RuxError err = RuxVM_RefreshSnapshotTree(record, false);
   const SnapshotTree *tree = info->snapshotTree;
   uint32_t uid = 0;
   bool found = false;
   if (err == RUX_OK && tree != nullptr) {
      err = fn(tree, &uid, &found);
   }
   if (err == RUX_OK && out != nullptr) {
      err = found ? RuxVM_GetSnapshotByUID(vm, uid, out)
                  : RUX_LOG_ERROR(RUX_E_SNAPSHOT_NOTFOUND);
   }
   RuxHandle_Unlock(record);
   return err;
}

/* The index of the entry of uid in the tree, or -1. */
int
RuxSnapshotTreeIndexOf(const SnapshotTree *tree, uint32_t uid)
{
   for (int i = 0; i < tree->numEntries; i++) {
      if (tree->entries[i].uid == uid) {
         return i;
      }
   }
   return -1;
}

/* The machine and uid of a snapshot handle. */
RuxError
RuxSnapshotTreeOwner(RuxHandle snapshot, RuxHandle *vm, uint32_t *uid)
{
   void *data = nullptr;
   if (RuxHandle_Lookup(snapshot, RUX_HANDLETYPE_SNAPSHOT, &data) == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   RuxSnapshotInfo *s = (RuxSnapshotInfo *)data;
   *vm = s->vm;
   *uid = s->uid;
   return RUX_OK;
}

/*
 * RuxSnapshotTreeWalk on the machine of snapshot (its handle in *vm),
 * with fn(tree, at, ...) given the index of the snapshot's own entry; a
 * snapshot no longer in the tree is RUX_E_SNAPSHOT_NOTFOUND.
 */
template <typename Fn>
RuxError
RuxSnapshotTreeWalkFrom(RuxHandle snapshot, RuxHandle *vm, RuxHandle *out, Fn fn)
{
   uint32_t uid = 0;
   RuxError err = RuxSnapshotTreeOwner(snapshot, vm, &uid);
   if (err != RUX_OK) {
      return err;
   }
   return RuxSnapshotTreeWalk(*vm, out, [&](const SnapshotTree *tree, uint32_t *answer,
                                            bool *found) -> RuxError {
      int at = RuxSnapshotTreeIndexOf(tree, uid);
      if (at < 0) {
         return RUX_LOG_ERROR(RUX_E_SNAPSHOT_NOTFOUND);
      }
      return fn(tree, at, answer, found);
   });
}

/* The index-th child of entry parent (-1: the index-th root), found in *found. */
void
RuxSnapshotTreeNthChild(const SnapshotTree *tree, int parent, int index, uint32_t *uid,
                        bool *found)
{
   int seen = 0;
   for (int i = 0; i < tree->numEntries; i++) {
      if (tree->entries[i].parent == parent && seen++ == index) {
         *uid = tree->entries[i].uid;
         *found = true;
         return;
      }
   }
}

int
RuxSnapshotTreeChildCount(const SnapshotTree *tree, int parent)
{
   int count = 0;
   for (int i = 0; i < tree->numEntries; i++) {
      count += tree->entries[i].parent == parent ? 1 : 0;
   }
   return count;
}

}  // namespace

RuxError
RuxVM_GetNumRootSnapshots(RuxHandle vm, int *result)
{
   if (result == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *result = 0;
   return RuxSnapshotTreeWalk(vm, nullptr, [&](const SnapshotTree *tree, uint32_t *, bool *) -> RuxError {
      *result = RuxSnapshotTreeChildCount(tree, -1);
      return RUX_OK;
   });
}

RuxError
RuxVM_GetRootSnapshot(RuxHandle vm, int index, RuxHandle *snapshot)
{
   if (snapshot == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *snapshot = RUX_INVALID_HANDLE;
   return RuxSnapshotTreeWalk(vm, snapshot, [&](const SnapshotTree *tree, uint32_t *uid,
                                                bool *found) -> RuxError {
      RuxSnapshotTreeNthChild(tree, -1, index, uid, found);
      return *found ? RUX_OK : RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   });
}

RuxError
RuxVM_GetCurrentSnapshot(RuxHandle vm, RuxHandle *snapshot)
{
   if (snapshot == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *snapshot = RUX_INVALID_HANDLE;
   return RuxSnapshotTreeWalk(vm, snapshot, [&](const SnapshotTree *tree, uint32_t *uid,
                                                bool *found) -> RuxError {
      if (tree->current >= 0 && tree->current < tree->numEntries) {
         *uid = tree->entries[tree->current].uid;
         *found = true;
      }
      return RUX_OK;
   });
}

/* The first snapshot in tree order whose display name is name exactly. */
RuxError
RuxVM_GetNamedSnapshot(RuxHandle vm, const char *name, RuxHandle *snapshot)
{
   if (snapshot == nullptr || name == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *snapshot = RUX_INVALID_HANDLE;
   return RuxSnapshotTreeWalk(vm, snapshot, [&](const SnapshotTree *tree, uint32_t *uid,
                                                bool *found) -> RuxError {
      for (int i = 0; i < tree->numEntries && !*found; i++) {
         const char *display = tree->entries[i].displayName;
         if (display != nullptr && strcmp(display, name) == 0) {
            *uid = tree->entries[i].uid;
            *found = true;
         }
      }
      return RUX_OK;
   });
}

RuxError
RuxSnapshot_GetNumChildren(RuxHandle parent, int *count)
{
   if (count == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *count = 0;
   RuxHandle vm = 0;
   return RuxSnapshotTreeWalkFrom(parent, &vm, nullptr, [&](const SnapshotTree *tree, int at,
                                                            uint32_t *, bool *) -> RuxError {
      *count = RuxSnapshotTreeChildCount(tree, at);
      return RUX_OK;
   });
}

RuxError
RuxSnapshot_GetChild(RuxHandle parent, int index, RuxHandle *child)
{
   if (child == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *child = RUX_INVALID_HANDLE;
   RuxHandle vm = 0;
   return RuxSnapshotTreeWalkFrom(parent, &vm, child, [&](const SnapshotTree *tree, int at,
                                                          uint32_t *childUid,
                                                          bool *found) -> RuxError {
      RuxSnapshotTreeNthChild(tree, at, index, childUid, found);
      return *found ? RUX_OK : RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   });
}

/* A root's parent is RUX_INVALID_HANDLE, with success. */
RuxError
RuxSnapshot_GetParent(RuxHandle snapshot, RuxHandle *parent)
{
   if (parent == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *parent = RUX_INVALID_HANDLE;
   RuxHandle vm = 0;
   uint32_t parentUid = 0;
   bool root = false;
   RuxError err = RuxSnapshotTreeWalkFrom(snapshot, &vm, nullptr,
                                          [&](const SnapshotTree *tree, int at, uint32_t *,
                                              bool *) -> RuxError {
      int up = tree->entries[at].parent;
      root = up < 0 || up >= tree->numEntries;
      if (!root) {
         parentUid = tree->entries[up].uid;
      }
      return RUX_OK;
   });
   if (err != RUX_OK || root) {
      return err;
   }
   return RuxVM_GetSnapshotByUID(vm, parentUid, parent);
}
