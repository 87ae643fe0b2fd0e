/*
 * diskChain.cpp --
 *
 *    Disk chains (disklib/diskChain.h): opening a chain by following each
 *    descriptor's parent hint, closing, attaching a base chain under a
 *    child chain, and the chain operations that fan out over the links
 *    (information, metadata, content identifiers, statistics, polling,
 *    flushing, modes, change-tracking file names). Routing, copying and
 *    combining are in diskChainIO.cpp.
 *
 *    A parent walk that meets a descriptor it has already opened stops
 *    with kind 15: a loop of parent hints (A -> B -> A) would otherwise
 *    run until no more files could be opened.
 */
#include "disklib/diskChain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

const DiskLinkOps *
Ops(DiskLink *link)
{
   return DiskLink_OpsOf(link);
}

const char *
LinkPath(DiskLink *link)
{
   return link->descriptor->displayPath;
}

// Walks the next pointers to the node whose next is NULL. An empty chain gives NULL, so a caller
// that dereferences the result must know the chain has links.
DiskChainNode *
BaseNode(const DiskChain *chain)
{
   DiskChainNode *n = chain->head;
   while (n != nullptr && n->next != nullptr) {
      n = n->next;
   }
   return n;
}

/* Closes the links from node down to the base; the last failure. */
DiskLibError
CloseLinks(DiskChainNode *node)
{
   // A failed close does not stop the walk, because the remaining links still hold their files
   // open. If links 0 and 2 both fail, the result is link 2's error.
   DiskLibError result = DISKLIBERR_SUCCESS;
   while (node != nullptr) {
      // The next pointer is read before Close because the node belongs to the link: ChainOpen
      // passes sizeof(DiskChainNode) to the link's Open and finds the node through the link's
      // header. It must not be touched once the link is closed.
      DiskChainNode *next = node->next;
      DiskLibError err = Ops(node->link)->Close(node->link);
      if (!DiskLib_IsSuccess(err)) {
         result = err;
      }
      node = next;
   }
   return result;
}

/* The path of the parent a link's hint names, relative to the link's own file. */
DiskLibError
ParentPath(const char *current, const char *hint, uint32_t flags, std::string *parent,
           bool *stop)
{
   *stop = false;
   // The hint is resolved against the full path of the child's file, not the working directory.
   // With current "/vms/a/top.desc" and hint "base.desc", the directory part "/vms/a" is joined to
   // the hint and gives "/vms/a/base.desc".
   char *full = File_FullPath(current);
   if (full == nullptr) {
      Log_Message("DISKLIB-CHAIN: no full path for \"%s\"\n", current);
      return DISKLIBERR_FAILED;
   }
   std::string self = full;
   free(full);
   if (strncmp(hint, "http://", 7) == 0) {
      // An information-only open does not follow a parent reached over HTTP. Setting stop with a
      // success result ends the walk in ChainOpen, and the links opened so far still become a
      // chain.
      if ((flags & DISKLIB_OPEN_INFO_ONLY) != 0) {
         *stop = true;
         return DISKLIBERR_SUCCESS;
      }
      *parent = hint;
   } else if (File_IsFullPath(hint)) {
      *parent = hint;
   } else {
      char *dir = nullptr;
      File_SplitDirBase(self.c_str(), &dir, nullptr);
      char *joined = File_PathJoinSep(dir, hint);
      *parent = joined;
      free(joined);
      free(dir);
   }
   // This compares text, so it catches just the plain case of a file naming itself. The same file
   // reached through "../" or a symbolic link passes here and is caught by the VisitKey set in
   // ChainOpen.
   if (*parent == self) {
      Log_Message("DISKLIB-CHAIN: \"%s\" names itself as its parent\n", current);
      return DISKLIBERR_INVALID_VALUE;
   }
   return DISKLIBERR_SUCCESS;
}

/* The key a walk remembers for a descriptor it opened. */
std::string
VisitKey(const std::string &path)
{
   // Two spellings of one file must give one key, or a loop of hints would go unnoticed. The full
   // path removes the dependence on the working directory, then realpath resolves symbolic links
   // and "..". When realpath fails, for instance because the file does not exist, the key stays
   // the full path, or the path as given if that failed too.
   char *full = File_FullPath(path.c_str());
   std::string key = full != nullptr ? full : path;
   free(full);
   char *real = realpath(key.c_str(), nullptr);
   if (real != nullptr) {
      key = real;
      free(real);
   }
   return key;
}

// Releases a record built by ChainGetInfo: each link's information first, through the link layer
// that made it, then the array, then the record. NULL is accepted.
void
FreeInfoRecord(DiskChainInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < info->linkCount; i++) {
      DiskLink_Ops.FreeLinkInfo(info->links[i]);
   }
   free(info->links);
   free(info);
}

// Gathers the per-link records in a vector first and builds the result once every link has
// answered. A failure half way therefore frees the records already gathered and leaves *out
// untouched. On success the caller owns the record and gives it back through FreeInfo.
DiskLibError
ChainGetInfo(DiskChain *chain, DiskChainInfo **out)
{
   std::vector<DiskLinkInfo *> links;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      DiskLinkInfo *li = nullptr;
      DiskLibError err = Ops(n->link)->GetLinkInfo(n->link, &li);
      if (!DiskLib_IsSuccess(err)) {
         for (DiskLinkInfo *x : links) {
            DiskLink_Ops.FreeLinkInfo(x);
         }
         return err;
      }
      links.push_back(li);
   }
   DiskChainInfo *info = static_cast<DiskChainInfo *>(MEM_CALLOC_OR_DIE(1, sizeof *info));
   info->linkCount = (uint32_t)links.size();
   // This copies the chain's flag as it stands. ChainOpen calls here before it has set that flag,
   // so it works out completeness from the last link's record instead of reading this field.
   info->complete = chain->complete;
   // One entry more than the links is allocated, so the zeroed array ends with a NULL entry.
   info->links = static_cast<DiskLinkInfo **>(
      MEM_CALLOC_OR_DIE(links.size() + 1, sizeof(DiskLinkInfo *)));
   std::copy(links.begin(), links.end(), info->links);
   *out = info;
   return DISKLIBERR_SUCCESS;
}

void FreeChain(DiskChain *chain);

// Walks from the child to the base, one link per turn of the loop: check for a repeat, open, hook
// the node in, verify it against the link above, then resolve the next hint. A break with err
// still successful means the walk is finished; with a failure it leads to the cleanup at the end.
// *out is set just on full success.
DiskLibError
ChainOpen(const char *path, uint32_t flags, size_t nodeBytes, const KeySafeUserRing *ring,
          DiskChain **out)
{
   *out = nullptr;
   // One key list is shared by the opens of the whole walk, so keys added while opening a child
   // are there for its parents. It lives only as long as the walk and is freed on each of the
   // three ways out: probe, success and failure.
   DiskKeyList *keyList = DiskKeyList_New();
   std::string current = path;
   std::set<std::string> visited;
   DiskChainNode *head = nullptr;
   DiskChainNode *last = nullptr;
   DiskChainNode *usageLink1 = nullptr;
   DiskChainNode *usageLink2 = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskChain *chain = nullptr;

   for (;;) {
      bool isParent = head != nullptr;
      uint32_t linkFlags = flags;
      // Writes go to link 0, so parents are opened read-only unless the caller asks for writable
      // ones, as an operation that changes lower links needs.
      if (isParent && (flags & DISKCHAIN_OPEN_PARENTS_WRITABLE) == 0) {
         linkFlags |= DISKLIB_OPEN_READ_ONLY;
      }
      std::string key = VisitKey(current);
      // The test comes before the open, so a repeated file is not opened a second time. With hints
      // A -> B -> A the set holds A and B when A comes up again; insert reports the duplicate and
      // the two open links are closed below.
      if (!visited.insert(key).second) {
         Log_Message("DISKLIB-CHAIN: the parents of \"%s\" lead back to \"%s\"\n", path,
                     current.c_str());
         err = DISKLIBERR_INVALID_VALUE;
         break;
      }
      DiskLink *link = nullptr;
      bool hasUsage = false;
      err = DiskLink_Ops.Open(current.c_str(), linkFlags, sizeof(DiskChainNode), ring, keyList,
                              &link, &hasUsage);
      // A probe ends with the first descriptor, even when the flags ask to follow parents. The
      // caller gets the result of that open and no chain.
      if ((flags & DISKLIB_OPEN_PROBE_ONLY) != 0) {
         DiskLib_FreeKeyList(keyList);
         return err;
      }
      if (!DiskLib_IsSuccess(err)) {
         uint32_t kind = DiskLib_ErrorKind(err);
         // A parent's failure is reported as a parent problem, so the caller can tell it from a
         // failure of the disk it named. A needed key and too many open files pass through
         // unchanged, since the caller can act on those. Link 0's own error is also left as it is.
         if (isParent && kind != DISKLIBERR_NEED_KEY && kind != DISKLIBERR_TOO_MANY_FILES) {
            Log_Message("DISKLIB-CHAIN: \"%s\": its parent \"%s\" failed to open: %s\n", path,
                        current.c_str(), DiskLib_ErrorText(err));
            err = DISKLIBERR_PARENT_OPEN;
         }
         break;
      }
      // The node is linked in before any further check. CloseLinks(head) on the failure path then
      // closes this link too, even if it turns out not to be the parent or its usage file does not
      // match.
      DiskChainNode *node = DiskChain_NodeOf(link);
      node->link = link;
      node->next = nullptr;
      node->previous = last;
      if (last == nullptr) {
         head = node;
      } else {
         last->next = node;
      }
      // A hint is just a file name, and the file behind it may have been replaced or changed. The
      // link itself must confirm that it is the parent of the one above before the chain goes on.
      if (isParent && !Ops(link)->IsParentOf(link, last->link)) {
         err = DISKLIBERR_NOT_PARENT;
         last = node;
         break;
      }
      last = node;
      if (hasUsage) {
         /* usageLink1 is the usage link nearest the base, usageLink2 the one above it. */
         if (usageLink1 == nullptr) {
            usageLink1 = node;
         } else if (usageLink2 == nullptr) {
            // The walk goes downwards, so a newly found usage link is nearer the base than the
            // earlier one, which moves to usageLink2. With usage files on links 1 and 3, link 1 is
            // first stored as usageLink1; at link 3 it moves to usageLink2 and link 3 takes its
            // place.
            usageLink2 = usageLink1;
            usageLink1 = node;
            err = Ops(link)->CompareUsage(link, usageLink2->link, 0u, 1u);
            if (!DiskLib_IsSuccess(err)) {
               break;
            }
         } else {
            Log_Message("DISKLIB-CHAIN: \"%s\" is a third link with a usage file\n",
                        current.c_str());
            err = DISKLIBERR_USAGE_THIRD;
            break;
         }
      }
      // Without this flag the chain consists of link 0 alone, and is complete only if that link
      // has no parent.
      if ((flags & DISKCHAIN_OPEN_FOLLOW_PARENTS) == 0) {
         break;
      }
      const char *hint = link->descriptor->parentFileName;
      // No hint means the base has been reached; err is still success from the checks above.
      if (hint == nullptr || hint[0] == '\0') {
         break;
      }
      std::string parent;
      bool stop = false;
      err = ParentPath(current.c_str(), hint, flags, &parent, &stop);
      if (!DiskLib_IsSuccess(err) || stop) {
         break;
      }
      current = parent;
   }

   // Success here means at least one link was opened, so head and the first and last entries of
   // the information record exist.
   if (DiskLib_IsSuccess(err)) {
      chain = reinterpret_cast<DiskChain *>(
         DiskObject_Alloc(DISKOBJECT_CHAIN, &DiskChain_Ops, sizeof(DiskChain), nodeBytes));
      chain->head = head;
      chain->usageLink1 = usageLink1;
      chain->usageLink2 = usageLink2;
      chain->openFlags = flags;
      // The mutex is held by pointer because the chain is released with free(), which runs no
      // destructor. FreeChain deletes it explicitly.
      chain->lock = new std::mutex;
      chain->cor = DiskChainNewCopyOnRead();
      DiskChainInfo *info = nullptr;
      err = ChainGetInfo(chain, &info);
      if (DiskLib_IsSuccess(err)) {
         chain->capacity = info->links[0]->capacity;
         // A parent content id of 0xFFFFFFFF marks a link without a parent. If the walk stopped
         // early, the last link still carries its parent's id and the chain counts as incomplete,
         // which the strict metadata calls and ChainRekey then refuse.
         chain->complete = info->links[info->linkCount - 1]->parentContentId == 0xFFFFFFFFu;
         FreeInfoRecord(info);
         if ((flags & DISKCHAIN_OPEN_COPY_ON_READ) != 0) {
            chain->copyTarget = head;
         }
         DiskLib_FreeKeyList(keyList);
         *out = chain;
         return DISKLIBERR_SUCCESS;
      }
   }

   Log_Message("DISKLIB-CHAIN: failed to open \"%s\": %s\n",
               current == path ? path : current.c_str(), DiskLib_ErrorText(err));
   // The links are closed here because FreeChain does not close them. The result of closing is
   // dropped so that the caller sees the error that stopped the open.
   CloseLinks(head);
   if (chain != nullptr) {
      FreeChain(chain);
   }
   DiskLib_FreeKeyList(keyList);
   return err;
}

// Frees the chain object and what hangs directly on it, not its links. The links must be closed or
// handed to another chain first, and the lock must be free.
void
FreeChain(DiskChain *chain)
{
   DiskChainFreeCopyOnRead(chain);
   delete chain->lock;
   free(chain);
}

DiskLibError
ChainClose(DiskChain *chain)
{
   bool combining;
   {
      // The combine state is read under the lock because completions on other threads change it.
      // The lock is released before DiskChainEndCombine, which works on the same state; a
      // std::mutex cannot be taken twice by one thread.
      std::lock_guard<std::mutex> hold(*chain->lock);
      combining = chain->combine != nullptr;
   }
   if (combining) {
      Log_Message("DISKLIB-CHAIN: closing a chain while it combines\n");
      DiskChainEndCombine(chain, DISKLIBERR_CANCELLED);
   }
   // A combine still uses the links, so it has to be ended before they are closed.
   DiskLibError result = CloseLinks(chain->head);
   FreeChain(chain);
   return result;
}

DiskLibError ChainCompareUsage(DiskChain *chain, DiskChain *other, uint32_t, uint32_t option);

// Moves the links of base under the child's lowest link and then closes the emptied base. Both
// checks come before any pointer is changed, so a refusal leaves the two chains as they were and
// the caller still owns both. On success base is gone and must not be used again.
DiskLibError
ChainAttach(DiskChain *base, DiskChain *child)
{
   DiskChainNode *childBase = BaseNode(child);
   if (!Ops(base->head->link)->IsParentOf(base->head->link, childBase->link)) {
      Log_Message("DISKLIB-CHAIN: \"%s\" is not the parent of \"%s\"\n",
                  LinkPath(base->head->link), LinkPath(childBase->link));
      return DISKLIBERR_NOT_PARENT;
   }
   /* The usage links: base's nearest-the-base one stays usageLink1. */
   if (base->usageLink1 != nullptr && child->usageLink1 != nullptr) {
      // The comparison also refuses when either chain already has two usage links. Past this point
      // each has exactly one, so the two slots suffice: the child's moves up to usageLink2 and
      // base's becomes usageLink1.
      DiskLibError err = ChainCompareUsage(base, child, 0, 1);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CHAIN: the usage files of \"%s\" and \"%s\" do not match: %s\n",
                     LinkPath(base->head->link), LinkPath(childBase->link),
                     DiskLib_ErrorText(err));
         return err;
      }
      child->usageLink2 = child->usageLink1;
      child->usageLink1 = base->usageLink1;
   } else if (base->usageLink1 != nullptr) {
      child->usageLink1 = base->usageLink1;
      child->usageLink2 = base->usageLink2;
   }
   childBase->next = base->head;
   base->head->previous = childBase;
   child->complete = base->complete;
   if (child->copyTarget == nullptr) {
      child->copyTarget = base->copyTarget;
   }
   // The links now belong to the child. With head cleared, ChainClose finds none to close and
   // releases just the base chain object.
   base->head = nullptr;
   return ChainClose(base);
}

// Writes the records top first and pairs them with the links by position, stopping at the shorter
// of the two. On a failure the links above keep what was written, and the chain's cached capacity
// and completeness are not updated.
DiskLibError
ChainSetInfo(DiskChain *chain, const DiskChainInfo *info)
{
   uint32_t i = 0;
   for (DiskChainNode *n = chain->head; n != nullptr && i < info->linkCount;
        n = n->next, i++) {
      // A link reached over HTTP is not written, and the walk ends there, so the links below it
      // are left alone as well.
      if (strncmp(n->link->descriptor->path, "http://", 7) == 0) {
         break;
      }
      DiskLibError err = Ops(n->link)->SetLinkInfo(n->link, info->links[i]);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CHAIN: \"%s\": information not written: %s\n",
                     LinkPath(n->link), DiskLib_ErrorText(err));
         return err;
      }
   }
   if (info->linkCount > 0) {
      chain->capacity = info->links[0]->capacity;
      chain->complete = info->links[info->linkCount - 1]->parentContentId == 0xFFFFFFFFu;
   }
   return DISKLIBERR_SUCCESS;
}

// These two keys are exempt from the strict rule: they can be read and set even when the chain's
// base is absent.
bool
IsChainKey(const char *key)
{
   return strcmp(key, DISKLIB_DELETABLE_KEY) == 0 || strcmp(key, DISKLIB_LONG_CONTENT_ID_KEY) == 0;
}

// The topmost link that has a value wins, so a child's entry hides its parents'. The caller frees
// the returned string.
DiskLibError
ChainGetMetadata(DiskChain *chain, const char *key, char **value, bool strict)
{
   *value = nullptr;
   if (chain->head == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLibError last = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      char *v = nullptr;
      last = Ops(n->link)->GetMetadata(n->link, key, &v);
      if (DiskLib_IsSuccess(last) && v != nullptr) {
         *value = v;
         return DISKLIBERR_SUCCESS;
      }
      free(v);
   }
   // With parents absent, a key that was not found may exist further down, so a strict caller gets
   // "incomplete" rather than "not found". Otherwise the answer is the lowest link's; it can be
   // success with a NULL value.
   if (!IsChainKey(key) && strict && !chain->complete) {
      return DISKLIBERR_CHAIN_INCOMPLETE;
   }
   return last;
}

DiskLibError
ChainSetMetadata(DiskChain *chain, const char *key, const char *value, bool strict)
{
   // Unlike the read, which can still succeed on a partial chain, a strict write is refused before
   // anything is touched. Values go to link 0 alone, where ChainGetMetadata looks first.
   if (strict && !chain->complete && !IsChainKey(key)) {
      return DISKLIBERR_CHAIN_INCOMPLETE;
   }
   return Ops(chain->head->link)->SetMetadata(chain->head->link, key, value);
}

// Joins the lists of the links, top first, into one array ended by NULL. The strings are moved,
// not copied, so just each link's array is freed here. A key set in two links appears twice.
char **
ChainListMetadataKeys(DiskChain *chain)
{
   std::vector<char *> all;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      char **keys = Ops(n->link)->ListMetadataKeys(n->link);
      for (char **k = keys; k != nullptr && *k != nullptr; k++) {
         all.push_back(*k);
      }
      free(keys);
   }
   char **out = static_cast<char **>(MEM_CALLOC_OR_DIE(all.size() + 1, sizeof(char *)));
   std::copy(all.begin(), all.end(), out);
   return out;
}

DiskLibError
ChainGetFragmentation(DiskChain *chain, uint32_t *percentage)
{
   uint64_t fragments = 0, grains = 0;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      uint64_t f = 0, g = 0;
      DiskLibError err = Ops(n->link)->GetFragmentation(n->link, &f, &g);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      fragments += f;
      grains += g;
   }
   *percentage = grains == 0 ? 0 : (uint32_t)(fragments * 100 / grains);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChainDefragment(DiskChain *chain, DiskLibProgressFunc progressFn, void *progressData,
                DiskLibDoneFunc done, void *doneData)
{
   DiskLink *top = chain->head->link;
   if (Ops(top)->Defragment == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   DiskLibProgress progress = {};
   progress.total = chain->capacity;
   // Progress advances in hundredths of the capacity, at least one sector: 204800 sectors give a
   // step of 2048, while 50 would give 0 and are raised to 1.
   progress.step = std::max<uint64_t>(1, progress.total / 100);
   progress.fn = progressFn;
   progress.data = progressData;
   return Ops(top)->Defragment(top, &progress, done, doneData);
}

DiskLibError
ChainShrink(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
            DiskLibDoneFunc done, void *doneData, uint32_t option)
{
   DiskLink *top = chain->head->link;
   return Ops(top)->Shrink != nullptr
             ? Ops(top)->Shrink(top, progress, progressData, done, doneData, option)
             : DISKLIBERR_NOT_SUPPORTED;
}

DiskLibError
ChainSync(DiskChain *chain)
{
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      DiskLibError err = Ops(n->link)->Sync(n->link);
      if (!DiskLib_IsSuccess(err)) {
         result = err;
         break;
      }
   }
   // Steps of a combine deferred during ChainPoll are run here, even when a link failed to sync.
   // While the chain still polls they stay deferred, since running them inside the poll is what
   // the deferral avoids.
   if (!chain->polling) {
      DiskChainRunDeferredSteps(chain);
   }
   return result;
}

// Stops at the first link that refuses; the links above it have already taken the new mode.
DiskLibError
ChainIoctl(DiskChain *chain, uint32_t mode)
{
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      DiskLibError err = Ops(n->link)->Ioctl(n->link, mode);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChainQuiesce(DiskChain *chain)
{
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      DiskLibError err = Ops(n->link)->Quiesce(n->link);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Without a list, the data keys of every encrypted link go into link 0's
 * new key safe, so the child's descriptor keeps opening its parents.
 */
DiskLibError
ChainRekey(DiskChain *chain, DiskKeyList *keys, const KeySafeUserRing *ring)
{
   DiskLink *top = chain->head->link;
   if (keys != nullptr) {
      // With a list from the caller, the top link is rekeyed with just those keys, and the chain
      // need not be complete.
      return Ops(top)->Rekey(top, chain, keys, ring);
   }
   // The keys must be gathered from every encrypted parent. An absent one would be left out of the
   // new key safe.
   if (!chain->complete) {
      return DISKLIBERR_CHAIN_INCOMPLETE;
   }
   DiskKeyList *all = DiskKeyList_New();
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n = chain->head; n != nullptr && DiskLib_IsSuccess(err); n = n->next) {
      DiskLink *link = n->link;
      // A link without a key safe is not encrypted and contributes nothing. One with a key safe
      // but no open key stops the rekey, before link 0 is changed.
      if (link->descriptor->keySafe == nullptr) {
         continue;
      }
      if (link->keys == nullptr) {
         Log_Message("DISKCHAIN: \"%s\" is encrypted but its key is not open\n",
                     link->descriptor->displayPath);
         err = DISKLIBERR_INFO_ONLY;
      } else {
         DiskKeyList_Add(all, link->descriptor->keyId, link->keys);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = Ops(top)->Rekey(top, chain, all, ring);
   }
   DiskLib_FreeKeyList(all);
   return err;
}

/* Every link, top first; the first failure is the result, each is logged. */
DiskLibError
ChainReencryptDescriptor(DiskChain *chain, const KeySafeUserRing *ring)
{
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      DiskLibError err = Ops(n->link)->ReencryptDescriptor(n->link, ring);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKCHAIN: re-encrypting \"%s\": %s\n",
                     n->link->descriptor->displayPath, DiskLib_ErrorText(err));
         // A failure does not end the walk, and the first one is kept, whereas CloseLinks keeps
         // the last.
         if (DiskLib_IsSuccess(result)) {
            result = err;
         }
      }
   }
   return result;
}

// Repeats whole passes over the links until one pass finds no work, because serving one link may
// give another something to do. Returns whether any pass found work. While the polling flag is
// set, completions defer the next combine step, which ChainSync later runs.
bool
ChainPoll(DiskChain *chain)
{
   chain->polling = true;
   bool any = false;
   for (;;) {
      bool work = false;
      for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
         if (Ops(n->link)->Poll(n->link)) {
            work = true;
         }
      }
      if (!work) {
         break;
      }
      any = true;
   }
   chain->polling = false;
   return any;
}

DiskLibError
ChainRefreshContentId(DiskChain *chain)
{
   DiskLink *top = chain->head->link;
   DiskLinkInfo *info = nullptr;
   DiskLibError err = Ops(top)->GetLinkInfo(top, &info);
   if (DiskLib_IsSuccess(err)) {
      uint32_t old = info->contentId;
      info->contentId = DiskLib_CycleWord();
      // The new id is copied out because the record is freed before the id is logged and turned
      // into text.
      uint32_t fresh = info->contentId;
      err = Ops(top)->SetLinkInfo(top, info);
      Ops(top)->FreeLinkInfo(info);
      if (DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CHAIN: \"%s\": content id %08x -> %08x\n", LinkPath(top), old,
                     fresh);
         char *text = DiskLib_ContentIdText(fresh);
         // The long content id is derived from the same new value and is written after the short
         // one has been stored, so a failed first write leaves both old ids in place.
         err = Ops(top)->SetMetadata(top, DISKLIB_LONG_CONTENT_ID_KEY, text);
         free(text);
      }
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CHAIN: \"%s\": content id not refreshed: %s\n", LinkPath(top),
                  DiskLib_ErrorText(err));
   }
   return err;
}

// The links of the range mark their blocks in one shared bitmap. A range that reaches past the
// base is cut there: in a chain of 3 links, first link 1 with a count of 5 visits links 1 and 2.
DiskLibError
ChainMarkBlocks(DiskChain *chain, uint32_t firstLink, uint32_t linkCount, uint64_t grainSize,
                DiskLibProgressFunc progress, void *progressData, uint8_t *bitmap)
{
   (void)progress;
   (void)progressData;
   DiskChainNode *n = DiskChain_NodeAt(chain, firstLink);
   for (uint32_t i = 0; i < linkCount && n != nullptr; i++, n = n->next) {
      DiskLibError err = Ops(n->link)->MarkBlocks(n->link, grainSize, nullptr, bitmap);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChainGetAllocationMap(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                      uint64_t grainSize, uint8_t *bitmap, uint64_t *count)
{
   *count = 0;
   DiskChainNode *n = DiskChain_NodeAt(chain, firstLink);
   for (uint32_t i = 0; i < linkCount && n != nullptr; i++, n = n->next) {
      uint64_t c = 0;
      DiskLibError err = Ops(n->link)->GetAllocationMap(n->link, grainSize, bitmap, &c);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      *count = std::max(*count, c);
   }
   return DISKLIBERR_SUCCESS;
}

/* The usage list of usageLink1 (the one nearest the base); usageLink2's is not returned here. */
DiskLibError
ChainReadUsage(DiskChain *chain, DiskLibUsageList **usage)
{
   *usage = nullptr;
   if (chain->usageLink1 == nullptr) {
      return DISKLIBERR_FAILED;
   }
   return Ops(chain->usageLink1->link)->ReadUsage(chain->usageLink1->link, usage);
}

DiskLibError
ChainCompareUsage(DiskChain *chain, DiskChain *other, uint32_t, uint32_t option)
{
   // Two chains can be compared only while each has at most one usage link, because a joined chain
   // has room for two.
   if (chain->usageLink2 != nullptr || other->usageLink2 != nullptr) {
      return DISKLIBERR_USAGE_THIRD;
   }
   if (chain->usageLink1 == nullptr || other->usageLink1 == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLink *link = chain->usageLink1->link;
   return Ops(link)->CompareUsage(link, other->usageLink1->link, 0u, option);
}

/* Reads the counters of the listed blocks from usageLink1. */
DiskLibError
ChainApplyUsage(DiskChain *chain, DiskLibUsageList *usage)
{
   if (chain->usageLink1 == nullptr) {
      return DISKLIBERR_FAILED;
   }
   return Ops(chain->usageLink1->link)->ApplyUsage(chain->usageLink1->link, true, usage);
}

DiskLibError
ChainFlushUsage(DiskChain *chain)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The link nearest the base is flushed first; if that fails, the one above it is not flushed.
   for (DiskChainNode *n : {chain->usageLink1, chain->usageLink2}) {
      if (n != nullptr && DiskLib_IsSuccess(err)) {
         err = Ops(n->link)->FlushUsage(n->link);
      }
   }
   return err;
}

DiskLibError
ChainSetUsageIds(DiskChain *chain, uint32_t linkIndex, uint32_t first, uint32_t second)
{
   DiskChainNode *n = DiskChain_NodeAt(chain, linkIndex);
   if (n == nullptr) {
      return DISKLIBERR_FAILED;
   }
   return Ops(n->link)->SetUsageIds(n->link, first, second);
}

DiskLibError
ChainReserved(DiskChain *, uintptr_t, uintptr_t, uintptr_t)
{
   return DiskLibLinkUnsupported();
}

DiskLibError
ChainSetChangeTrackingFile(DiskChain *chain, uint32_t linkIndex, const char *fileName)
{
   DiskChainNode *n = DiskChain_NodeAt(chain, linkIndex);
   if (n == nullptr) {
      return DISKLIBERR_FAILED;
   }
   if (Ops(n->link)->SetChangeTrackingFile == nullptr) {
      return DISKLIBERR_NOT_SUPPORTED;
   }
   return Ops(n->link)->SetChangeTrackingFile(n->link, fileName);
}

}  // namespace

uint32_t
DiskChain_LinkCount(const DiskChain *chain)
{
   uint32_t count = 0;
   for (DiskChainNode *n = chain->head; n != nullptr; n = n->next) {
      count++;
   }
   return count;
}

// An index equal to the link count already gives NULL: in a chain of 3 links, index 2 is the base.
// Callers use NULL to reject a bad index or to end a range.
DiskChainNode *
DiskChain_NodeAt(const DiskChain *chain, uint32_t index)
{
   DiskChainNode *n = chain->head;
   for (uint32_t i = 0; i < index && n != nullptr; i++) {
      n = n->next;
   }
   return n;
}

// The table starts zeroed and is filled by name, so the order of the slots in DiskChainOps does
// not matter here, and a slot that is not assigned stays NULL.
const DiskChainOps DiskChain_Ops = [] {
   DiskChainOps ops = {};
   ops.Open = ChainOpen;
   ops.Close = ChainClose;
   ops.QueueIO = DiskChainQueueIO;
   ops.RoutePiece = DiskChainRoutePiece;
   ops.Attach = ChainAttach;
   ops.Combine = DiskChainCombineSlot;
   ops.CancelCombine = DiskChainCancelCombine;
   ops.CopyTo = DiskChainCopyTo;
   ops.GetInfo = ChainGetInfo;
   ops.SetInfo = ChainSetInfo;
   ops.FreeInfo = FreeInfoRecord;
   ops.GetMetadata = ChainGetMetadata;
   ops.SetMetadata = ChainSetMetadata;
   ops.GetFragmentation = ChainGetFragmentation;
   ops.Defragment = ChainDefragment;
   ops.Shrink = ChainShrink;
   ops.ListMetadataKeys = ChainListMetadataKeys;
   ops.Sync = ChainSync;
   ops.Ioctl = ChainIoctl;
   ops.Poll = ChainPoll;
   ops.RefreshContentId = ChainRefreshContentId;
   ops.MarkBlocks = ChainMarkBlocks;
   ops.GetAllocationMap = ChainGetAllocationMap;
   ops.CompareUsage = ChainCompareUsage;
   ops.ApplyUsage = ChainApplyUsage;
   ops.FlushUsage = ChainFlushUsage;
   ops.ReadUsage = ChainReadUsage;
   ops.Reserved = ChainReserved;
   ops.SetUsageIds = ChainSetUsageIds;
   ops.SetChangeTrackingFile = ChainSetChangeTrackingFile;
   ops.Quiesce = ChainQuiesce;
   ops.Rekey = ChainRekey;
   ops.ReencryptDescriptor = ChainReencryptDescriptor;
   return ops;
}();
