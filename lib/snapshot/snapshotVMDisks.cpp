/*
 * snapshotVMDisks.cpp --
 *
 *    The VM process's snapshot operations on disks and tiers while the
 *    machine runs: the plan, chain and end of an online consolidation,
 *    rolling-tier bookkeeping, and the change and read-cache children of
 *    streamed disks. See snapshotVM.h.
 */
#include "snapshot/snapshotVM.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"
#include "snapshot/snapshotInt.h"

namespace {

/* The pairs consolidation would fold, over the record's disk tree (*root freed by the caller). */
SnapshotError
FindPairs(SnapshotConfigInfo *info, SnapshotDiskNode **root,
          std::vector<SnapshotConsolidatePair> *pairs)
{
   // The caller starts with a null root and frees it after a failure as well. The pairs point at
   // nodes of this tree, so they may be followed only until it is freed.
   SnapshotError err = SnapshotDiskTree_Build(info, &kSnapshotDiskTreeDefault, root);
   if (err == 0) {
      SnapshotConsolidateFillArray(info, (*root)->firstChild, nullptr, pairs);
   }
   return err;
}

/* Whether node is below (or is) ancestor in the disk tree. */
bool
IsAtOrBelow(const SnapshotDiskNode *node, const SnapshotDiskNode *ancestor)
{
   // Climbs the parent links, so the cost is the depth of the chain. A null node is below nothing.
   for (; node != nullptr; node = node->parent) {
      if (node == ancestor) {
         return true;
      }
   }
   return false;
}

/* ---- rolling tiers ---- */

bool
InTier(const SnapshotTreeNode *node, uint32_t tier)
{
   // A tier list ends at 0, and a null list means no tiers. Tier 0 can therefore never be found.
   for (const uint32_t *t = node->tiers; t != nullptr && *t != 0; t++) {
      if (*t == tier) {
         return true;
      }
   }
   return false;
}

/* Removes tier from the node's list; true when the node is left in no tier. */
bool
DropTier(SnapshotTreeNode *node, uint32_t tier)
{
   // Compacts the list in place: the write position never overtakes the read position. Dropping 5
   // from {3, 5, 7, 0} writes 3, then 7, then the new end, giving {3, 7, 0}.
   uint32_t *out = node->tiers;
   for (const uint32_t *t = node->tiers; t != nullptr && *t != 0; t++) {
      if (*t != tier) {
         *out++ = *t;
      }
   }
   if (out != nullptr) {
      *out = 0;
   }
   // Also true for a node that was in no tier before the call, so the answer alone does not show
   // that something was removed.
   return node->tiers == nullptr || node->tiers[0] == 0;
}

// Input and result of one ScanTier walk. It must start with a count of 0 and no oldest node;
// oldest points into the tree and is good only while that node lives.
struct TierScan {
   uint32_t tier;
   int count;
   SnapshotTreeNode *oldest;
};

SnapshotError
ScanTier(SnapshotTreeNode *node, void *data)
{
   TierScan *s = static_cast<TierScan *>(data);
   // A node with uid 0, such as the root, is no snapshot and is left out of the count.
   if (node->uid != 0 && InTier(node, s->tier)) {
      s->count++;
      // The comparison is strict, so of several nodes with the same time the one visited first
      // stays the oldest.
      if (s->oldest == nullptr || node->createTime < s->oldest->createTime) {
         s->oldest = node;
      }
   }
   return 0;
}

// Ignores whether the node is left in no tier: here losing the last tier does not delete a
// snapshot, unlike in Snapshot_TrimRollingTier.
SnapshotError
DropTierEverywhere(SnapshotTreeNode *node, void *data)
{
   DropTier(node, *static_cast<uint32_t *>(data));
   return 0;
}

// Returns a pointer into the record's own array, so changes through it change the record, and it
// must not be used after the record is freed. Null when the uid is unknown.
SnapshotRollingTier *
FindTier(SnapshotConfigInfo *info, uint32_t uid)
{
   for (int i = 0; i < info->numRollingTiers; i++) {
      if (info->rollingTiers[i].uid == uid) {
         return &info->rollingTiers[i];
      }
   }
   return nullptr;
}

/* Takes node out of the tier; reports whether it is left in none. */
void
SnapshotRemoveFromRollingTier(SnapshotConfigInfo *info, SnapshotTreeNode *node, uint32_t tier,
                              bool *noTiersLeft)
{
   *noTiersLeft = DropTier(node, tier);
   // This second walk only serves the log line. An emptied tier stays in the record's table.
   TierScan scan = {tier, 0, nullptr};
   SnapshotTree_ForEach(info->root, ScanTier, &scan);
   if (scan.oldest == nullptr) {
      Log_Message("SNAPSHOT: Rolling tier %u has no snapshot left.\n", tier);
   }
}

/* ---- streamed disks ---- */

/*
 * The name of a child of the disk at url beside the machine: the URL's
 * last component less its extension, then suffix. A component holding a
 * "\" names no disk here (it would reach out of the machine's directory).
 */
bool
StreamedChildName(const char *url, const char *suffix, std::string *name)
{
   std::string last = url;
   size_t slash = last.rfind('/');
   if (slash != std::string::npos) {
      last = last.substr(slash + 1);
   }
   // Tested on the last component alone, so a "\" earlier in the URL is no obstacle.
   if (last.find('\\') != std::string::npos) {
      return false;
   }
   // Only the last extension goes: "base/a.b.pqdk" with ".cache.pqdk" becomes "a.b.cache.pqdk".
   size_t dot = last.rfind('.');
   if (dot != std::string::npos) {
      last.resize(dot);
   }
   *name = last + suffix;
   return true;
}

/* Creates the child name of the disk at url beside the machine; the disk library's error. */
DiskLibError
CreateStreamedChild(SnapshotConfigInfo *info, const char *url, const std::string &name)
{
   // The result is allocated and must reach the free below on both outcomes; the log line still
   // needs it.
   char *full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, name.c_str());
   if (full == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError err = SnapshotCreateChildDisk(url, full, info->allDataKeys, nullptr);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("SNAPSHOT: Cannot create '%s' over '%s': %s (%d).\n", full, url,
                  DiskLib_ErrorText(err), (int)err);
   }
   free(full);
   return err;
}

SnapshotError
PrepareStreamedDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *d)
{
   // Both names are worked out before any disk is created, so a refused URL leaves no file behind.
   std::string change, cache;
   if (!StreamedChildName(d->baseUrl, ".change.pqdk", &change) ||
       !StreamedChildName(d->baseUrl, ".cache.pqdk", &cache)) {
      Log_Message("SNAPSHOT: The base URL '%s' of '%s' names no disk beside the VM.\n",
                  d->baseUrl, d->node != nullptr ? d->node : "");
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Each half is made only when it is missing, and its field is set only once the disk exists.
   // The stored name is the bare file name, not the full path used to create it.
   if (d->fileName == nullptr) {
      err = CreateStreamedChild(info, d->baseUrl, change);
      if (DiskLib_IsSuccess(err)) {
         d->fileName = MEM_STRDUP_OR_DIE(change.c_str());
      }
   }
   // Skipped when the change disk failed. The cache is a child of the base URL too, not of the
   // change disk.
   if (DiskLib_IsSuccess(err) && d->rcFileName == nullptr) {
      err = CreateStreamedChild(info, d->baseUrl, cache);
      if (DiskLib_IsSuccess(err)) {
         d->rcFileName = MEM_STRDUP_OR_DIE(cache.c_str());
      }
   }
   return DiskLib_IsSuccess(err) ? 0 : SnapshotMakeDiskLibError(err);
}

}  // namespace

/* ---- online consolidation ---- */

SnapshotError
Snapshot_OnlineConsolidatePrepare(const char *configPath, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, SnapshotConsolidatePlan **out)
{
   const char *fn = "Snapshot_OnlineConsolidatePrepare";
   if (out == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *out = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   // Zeroed memory matters: every failure below ends in Snapshot_OnlineConsolidateFree, which then
   // meets null pointers and no links. ctx and ring are only borrowed and must outlive the plan,
   // since the finishing step reads the record through them.
   SnapshotConsolidatePlan *plan = static_cast<SnapshotConsolidatePlan *>(
      MEM_CALLOC_OR_DIE(1, sizeof(SnapshotConsolidatePlan)));
   plan->configPath = MEM_STRDUP_OR_DIE(configPath);
   plan->ctx = ctx;
   plan->ring = ring;
   if (info->allDataKeys != nullptr) {
      // The plan outlives the record, so it takes its own copy of the keys. A failure only sets
      // err, leaving the cleanup to the common end.
      KeySafeError kerr = KeySafeUserRing_Clone(info->allDataKeys, &plan->keys);
      if (kerr != 0) {
         Log_Message("SNAPSHOT: %s: Cannot copy the data keys: %s\n", fn,
                     KeyLocatorError_ToString((KeyLocatorError)kerr));
         err = SnapshotMakeError(SNAPSHOT_CRYPTO);
      }
   }
   SnapshotDiskNode *root = nullptr;
   std::vector<SnapshotConsolidatePair> pairs;
   if (err == 0) {
      err = FindPairs(info, &root, &pairs);
   }
   // Only the first pair is planned; further ones need another round. With no pairs the call still
   // succeeds, with a plan of no links.
   if (err == 0 && !pairs.empty()) {
      const SnapshotConsolidatePair &p = pairs.front();
      /* The running disk whose chain holds the pair, if one does: the chain starts there. */
      const SnapshotDiskNode *start = p.bottom;
      const SnapshotTreeNode *cs = info->currentState;
      for (int i = 0; i < cs->numDisks; i++) {
         const SnapshotDiskInfo *d = &cs->disks[i];
         SnapshotDiskNode *n = d->fileName != nullptr ? SnapshotDiskTree_Find(root, d->fileName)
                                                       : nullptr;
         // The first disk of the current state that matches wins. Without a match the chain starts
         // at the bottom of the pair, and first stays 0.
         if (n != nullptr && IsAtOrBelow(n, p.bottom)) {
            start = n;
            plan->found = true;
            plan->deviceName = MEM_STRDUP_OR_DIE(d->node);
            break;
         }
      }
      std::vector<const char *> links;
      // Suppose the running disk D has the parents C, B and A, and the pair reaches from C up to
      // A. The links become D, C, B, A with first 1, so combineCount is 4 - 1 = 3 and A receives
      // the data.
      for (const SnapshotDiskNode *n = start; n != nullptr; n = n->parent) {
         // Has to come before the push, while the size is still the index this link is about to
         // get.
         if (n == p.bottom) {
            plan->first = (int)links.size();
         }
         links.push_back(n->path);
         // The top belongs to the chain, but whatever lies above it does not.
         if (n == p.top) {
            break;
         }
      }
      plan->numLinks = (int)links.size();
      plan->combineCount = plan->numLinks - plan->first;
      plan->links = static_cast<char **>(MEM_CALLOC_OR_DIE(links.size(), sizeof(char *)));
      // The paths belong to the disk tree, which is freed just below, so the plan needs copies.
      for (size_t i = 0; i < links.size(); i++) {
         plan->links[i] = MEM_STRDUP_OR_DIE(links[i]);
      }
   }
   SnapshotDiskTree_Free(root);
   SnapshotConfigInfoFree(info);
   if (err != 0) {
      Snapshot_OnlineConsolidateFree(plan);
      return SnapshotLogFailure(fn, err);
   }
   *out = plan;
   return 0;
}

uint32_t
Snapshot_OnlineConsolidateLinkFlags(uint32_t flags, int index, int count)
{
   if (index > 0) {
      flags |= DISKLIB_FLAG_READ_ONLY;
   }
   // Comes after the read-only step to override it: the receiving link and the one below it must
   // be writable. For 4 links opened with flags 0, only index 1 stays read-only. For 2 links index
   // 0 is covered as well, so even a read-only flag from the caller is cleared.
   if (index >= count - 2) {
      flags &= ~(uint32_t)DISKLIB_FLAG_READ_ONLY;
   }
   if (index == count - 1) {
      flags |= DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_KEEP_CONTENT_ID;
   }
   return flags;
}

DiskLibError
Snapshot_OnlineConsolidateOpenChain(SnapshotConsolidatePlan *plan, uint32_t flags,
                                    DiskLibHandle **handle)
{
   if (handle != nullptr) {
      *handle = nullptr;
   }
   // The follow-parents flag is refused because here the links are opened one by one and joined by
   // hand; the last link alone gets it. A refusal leaves lastOpen as it was.
   if (plan == nullptr || plan->configPath == nullptr || handle == nullptr ||
       (flags & DISKLIB_FLAG_FOLLOW_PARENTS) != 0) {
      return DISKLIBERR_FAILED;
   }
   DiskLibHandle *chain = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (int i = 0; i < plan->numLinks && DiskLib_IsSuccess(err); i++) {
      DiskLibHandle *h = nullptr;
      err = DiskLib_Open(plan->links[i], Snapshot_OnlineConsolidateLinkFlags(flags, i,
                                                                            plan->numLinks),
                         plan->keys, &h);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("SNAPSHOT: Cannot open '%s' for consolidation: %s (%d).\n", plan->links[i],
                     DiskLib_ErrorText(err), (int)err);
         break;
      }
      // The first link becomes the handle that stands for the whole chain; each later one is
      // attached to it as the next parent.
      if (chain == nullptr) {
         chain = h;
         continue;
      }
      // Once attached, h belongs to the chain and is closed with it.
      err = DiskLib_Attach(h, chain);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("SNAPSHOT: Cannot attach '%s' for consolidation: %s (%d).\n",
                     plan->links[i], DiskLib_ErrorText(err), (int)err);
         // A link that could not be attached is not yet part of the chain, so it needs its own
         // close; the chain itself is closed after the loop.
         DiskLib_Close(h);
      }
   }
   // No half-built chain is handed out: on failure the caller gets a null handle, on success it
   // owns the chain and must close it.
   if (!DiskLib_IsSuccess(err) && chain != nullptr) {
      DiskLib_Close(chain);
      chain = nullptr;
   }
   plan->lastOpen = err;
   *handle = chain;
   return err;
}

SnapshotError
Snapshot_OnlineConsolidateFinish(SnapshotConsolidatePlan *plan)
{
   const char *fn = "Snapshot_OnlineConsolidateFinish";
   // A plan without links has nothing to finish and is refused here, although opening it succeeds.
   if (plan == nullptr || plan->numLinks == 0) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   // The record is read afresh, because the plan keeps only paths from the earlier reading and the
   // tree they came from is gone.
   SnapshotError err = SnapshotReadRecord(plan->configPath, plan->ctx, plan->ring, SNAPSHOT_LOCK_WRITE,
                                  &info);
   SnapshotDiskNode *root = nullptr;
   if (err == 0) {
      err = SnapshotDiskTree_Build(info, &kSnapshotDiskTreeDefault, &root);
   }
   if (err == 0) {
      // The links in front of first, such as a running disk below the pair, are not looked up. If
      // the bottom or the top is no longer in the tree, the plan does not fit the record any more
      // and no disk is folded. The plan stays allocated for the caller to free.
      SnapshotDiskNode *bottom = SnapshotDiskTree_Find(root, plan->links[plan->first]);
      SnapshotDiskNode *top = SnapshotDiskTree_Find(root, plan->links[plan->numLinks - 1]);
      err = bottom == nullptr || top == nullptr ? SnapshotMakeError(SNAPSHOT_NOTFOUND)
                                                : SnapshotFixDisksAfterCombine(info, bottom, top);
   }
   SnapshotDiskTree_Free(root);
   return SnapshotFinishOp(fn, info, err, false);
}

SnapshotError
Snapshot_ClearNeedConsolidate(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      info->needConsolidate = false;
   }
   return SnapshotFinishOp("Snapshot_ClearNeedConsolidate", info, err, true);
}

int
Snapshot_CountConsolidatePairs(const char *configPath, KeyLocatorState *ctx,
                               KeySafeUserRing *ring)
{
   SnapshotConfigInfo *info = nullptr;
   // Counting changes nothing, so the read lock is enough.
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_READ, &info);
   SnapshotDiskNode *root = nullptr;
   std::vector<SnapshotConsolidatePair> pairs;
   if (err == 0) {
      err = FindPairs(info, &root, &pairs);
   }
   SnapshotDiskTree_Free(root);
   SnapshotConfigInfoFree(info);
   // The nodes are freed by now, so only the number of pairs may be used, not their pointers. 0
   // means nothing to fold, -1 that the record or tree could not be read.
   return err == 0 ? (int)pairs.size() : -1;
}

// Takes a partly filled plan as well. The borrowed ctx and ring are left alone, and an opened
// chain is not closed here.
void
Snapshot_OnlineConsolidateFree(SnapshotConsolidatePlan *plan)
{
   if (plan == nullptr) {
      return;
   }
   for (int i = 0; i < plan->numLinks; i++) {
      free(plan->links[i]);
   }
   free(plan->links);
   free(plan->configPath);
   KeySafeUserRing_Destroy(plan->keys);
   free(plan->deviceName);
   free(plan);
}

/* ---- rolling tiers ---- */

SnapshotError
Snapshot_AddToRollingTier(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                          uint32_t uid, uint32_t tier)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   SnapshotTreeNode *node = nullptr;
   if (err == 0) {
      node = SnapshotTree_FindByUID(info->root, uid);
      // Uid 0 finds the root itself, which is not a snapshot and cannot join a tier.
      if (node == nullptr || node == info->root) {
         // Tier 0 would read as the end of the list, and a second entry for the same tier would
         // add nothing, so both are refused.
         err = SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
      } else if (InTier(node, tier) || tier == 0) {
         err = SnapshotMakeError(SNAPSHOT_INVAL);
      }
   }
   if (err == 0) {
      size_t n = 0;
      // n counts the entries without the closing 0. Adding 7 to {3, 5, 0} gives n = 2 and room for
      // 4 values: {3, 5, 7, 0}. A null list gives n = 0 and a fresh array of two.
      while (node->tiers != nullptr && node->tiers[n] != 0) {
         n++;
      }
      node->tiers = static_cast<uint32_t *>(MEM_REALLOC_OR_DIE(node->tiers, (n + 2) * sizeof(uint32_t)));
      node->tiers[n] = tier;
      node->tiers[n + 1] = 0;
   }
   return SnapshotFinishOp("Snapshot_AddToRollingTier", info, err, true);
}

SnapshotError
Snapshot_TrimRollingTier(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                         uint32_t tier, bool force, int *deleted)
{
   const char *fn = "Snapshot_TrimRollingTier";
   if (deleted != nullptr) {
      *deleted = 0;
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   const SnapshotRollingTier *t = err == 0 ? FindTier(info, tier) : nullptr;
   // An unknown tier is treated like one without a maximum: nothing is trimmed and no error is
   // raised.
   int32_t maximum = t != nullptr ? t->maximum : 0;
   // Each round takes one member out, so the loop ends. With a maximum of 3 and five members the
   // count goes 5, 4, 3 and the two oldest leave. The scan is repeated because a delete can change
   // the tree and leave old node pointers stale.
   while (err == 0 && maximum > 0) {
      TierScan scan = {tier, 0, nullptr};
      SnapshotTree_ForEach(info->root, ScanTier, &scan);
      if (scan.count <= maximum || scan.oldest == nullptr) {
         break;
      }
      bool noTiersLeft = false;
      SnapshotRemoveFromRollingTier(info, scan.oldest, tier, &noTiersLeft);
      // A snapshot still held by another tier only loses this membership and is not counted in
      // *deleted.
      if (noTiersLeft) {
         // Copied out so that the delete gets a uid list of its own, not a pointer into the node
         // it is about to remove.
         uint32_t uid = scan.oldest->uid;
         // An error ends the loop; by then the node has already left the tier in the record held
         // in memory.
         err = SnapshotDelete(info, &uid, 1, false, force);
         if (err == 0 && deleted != nullptr) {
            (*deleted)++;
         }
      }
   }
   return SnapshotFinishOp(fn, info, err, true);
}

SnapshotError
Snapshot_RemoveRollingTierRefs(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                               uint32_t tier)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      // Only memberships go. The snapshots stay, and so does the tier's own entry with its
      // maximum.
      SnapshotTree_ForEach(info->root, DropTierEverywhere, &tier);
   }
   return SnapshotFinishOp("Snapshot_RemoveRollingTierRefs", info, err, true);
}

SnapshotError
Snapshot_UpdateRollingTierTimes(const char *configPath, KeyLocatorState *ctx,
                                KeySafeUserRing *ring, const uint32_t *tierUids,
                                const int32_t *timesSinceLast, const int32_t *values, int count)
{
   (void)values;   /* the record keeps no table for them */
   const char *fn = "Snapshot_UpdateRollingTierTimes";
   if (configPath == nullptr || tierUids == nullptr || timesSinceLast == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   // Uids without a tier in the record are passed over without an error, so one outdated entry
   // does not block the others.
   for (int i = 0; err == 0 && i < count; i++) {
      SnapshotRollingTier *t = FindTier(info, tierUids[i]);
      if (t != nullptr) {
         t->timeSinceLast = timesSinceLast[i];
      }
   }
   return SnapshotFinishOp(fn, info, err, true);
}

/* ---- streamed disks ---- */

SnapshotError
Snapshot_PrepareStreamedDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   // cs is null only when err is set, and the loop tests err before it touches cs.
   SnapshotTreeNode *cs = err == 0 ? info->currentState : nullptr;
   for (int i = 0; err == 0 && i < cs->numDisks; i++) {
      SnapshotDiskInfo *d = &cs->disks[i];
      // A disk that has both children is passed over, so calling this again creates nothing new
      // for it.
      if (d->baseUrl != nullptr && (d->fileName == nullptr || d->rcFileName == nullptr)) {
         // The first failure ends the loop, leaving the later disks as they were.
         err = PrepareStreamedDisk(info, d);
      }
   }
   return SnapshotFinishOp("Snapshot_PrepareStreamedDisks", info, err, true);
}

SnapshotError
Snapshot_DeleteReadCaches(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotReadRecord(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   // Stays false when caches persist or no disk has one, so the finishing step is not told of a
   // change that did not happen.
   bool changed = false;
   if (err == 0 && !info->persistReadCaches) {
      SnapshotTreeNode *cs = info->currentState;
      for (int i = 0; i < cs->numDisks; i++) {
         SnapshotDiskInfo *d = &cs->disks[i];
         if (d->rcFileName == nullptr) {
            continue;
         }
         char *full = nullptr;
         // When the record cannot resolve the name, the path is built the way CreateStreamedChild
         // built it.
         if (!SnapshotGetFullPath(info, d->rcFileName, &full)) {
            full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, d->rcFileName);
         }
         // Without a path there is nothing to delete, and the 0 keeps the log line below from
         // printing a null name.
         DiskLibError derr = full != nullptr ? DiskLib_Unlink(full, info->allDataKeys) : 0;
         // A failed delete is only logged and does not stop the loop: the record lets go of the
         // cache either way.
         if (!DiskLib_IsSuccess(derr)) {
            Log_Message("SNAPSHOT: Cannot delete the read cache '%s': %s.\n", full,
                        DiskLib_ErrorText(derr));
         }
         free(full);
         free(d->rcFileName);
         // A null name marks the cache as missing, which is what makes
         // Snapshot_PrepareStreamedDisks create a new one.
         d->rcFileName = nullptr;
         changed = true;
      }
   }
   return SnapshotFinishOp("Snapshot_DeleteReadCaches", info, err, changed);
}
