/*
 * diskLibPrefetch.cpp --
 *
 *    The presence bitmap of one link and the background copy into a
 *    read-cache link (see diskLibPrefetch.h). Copies are kept in a table
 *    by handle, under one lock; each copy's hold and stop flags are under
 *    its own lock.
 */
#include "disklib/diskLibPrefetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibOpen.h"
#include "disklib/flatExtent.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

constexpr uint64_t SECTOR = 512;
/* Passes over the cache's bitmap before a copy gives up on blocks that stay missing. */
constexpr int PASSES = 3;
/* The most blocks one read of the copy moves. */
constexpr size_t RUN_BLOCKS = 64;

struct Prefetch {
   DiskLibHandle *handle;
   DiskChain *chain;
   DiskLink *from;
   DiskLink *to;
   uint32_t toIndex;
   uint64_t blockSectors;
   DiskLibProgressFunc progress;
   void *progressData;
   DiskLibDoneFunc done;
   void *doneData;
   DiskLibPrefetchPaceFn pace;
   void *paceData;
   std::mutex lock;
   std::condition_variable cv;
   bool goOn = false;
   bool stop = false;
   bool finished = false;        /* the copy ended: done is called, the worker ends */
   bool ended = false;           /* done has returned: the worker queues nothing more */
   bool inIO = false;            /* the worker waits for a request it queued */
   std::thread worker;
};

std::mutex tableLock;
std::map<DiskLibHandle *, Prefetch *> table;

/* The smallest grain of link index, 0 when it has none. */
DiskLibError
LinkBlockSectors(DiskChain *chain, uint32_t index, uint64_t *sectors)
{
   DiskChainInfo *info = nullptr;
   DiskLibError err = DiskChain_Ops.GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   *sectors = index < info->linkCount ? DiskLibSmallestGrain(index, index, info) : 0;
   DiskChain_Ops.FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}

/* The whole bitmap of link index in blocks of blockSectors. */
DiskLibError
LinkBitmap(DiskChain *chain, uint32_t index, uint64_t blockSectors, std::vector<uint8_t> *map)
{
   uint64_t blocks = (chain->capacity + blockSectors - 1) / blockSectors;
   map->assign((size_t)((blocks + 7) / 8) + 1, 0);
   uint64_t metadata = 0;
   return DiskChain_Ops.GetAllocationMap(chain, index, 1, blockSectors, map->data(), &metadata);
}

bool
BitSet(const std::vector<uint8_t> &map, uint64_t b)
{
   return (map[(size_t)(b / 8)] & (1u << (b % 8))) != 0;
}

/*
 * One request of the copy on one link of the chain, waited for. Its
 * completion may come on the poll loop's thread; a stopper waiting on
 * that thread finishes it there instead (End) while inIO is set.
 */
DiskLibError
LinkIO(Prefetch *p, DiskLink *link, bool write, uint64_t start, uint64_t sectors, void *buffer,
       uint32_t flags)
{
   AioMgrRequest *req = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(req, write, start, sectors, SECTOR, buffer);
   DiskLibWait w;
   DiskLibCompletion *c = DiskLibCompletion_New(sectors * SECTOR, DiskLibWaitDone, &w, true);
   (void)DiskLink_OpsOf(link)->QueueIO(link, p->chain, req, c, nullptr, flags);
   AioMgr_FreeRequest(req);
   {
      std::lock_guard<std::mutex> hold(p->lock);
      p->inIO = true;
      p->cv.notify_all();
   }
   DiskLibError err = DiskLibWaitFor(&w);
   std::lock_guard<std::mutex> hold(p->lock);
   p->inIO = false;
   p->cv.notify_all();
   return err;
}

/*
 * The link below the cache read through the page cache: when each of its
 * extents is a plain flat one (no key), its files are opened again
 * buffered, read-only. The copy only reads that link, and a base opened
 * unbuffered would otherwise be read from the device once more, though its
 * data mostly lies in memory already. Empty when the link has any other
 * extent or a file does not open so; the copy then reads through the link.
 */
struct PlainSource {
   struct Piece {
      uint64_t start;        /* first sector in the link */
      uint64_t length;       /* sectors */
      uint64_t fileSector;   /* where the piece starts in its file */
      AioMgrFile *file;
   };
   std::vector<Piece> pieces;

   PlainSource() = default;
   PlainSource(const PlainSource &) = delete;
   PlainSource &operator=(const PlainSource &) = delete;
   ~PlainSource() { Clear(); }

   void Clear()
   {
      for (Piece &piece : pieces) {
         AioMgr_Close(piece.file);
      }
      pieces.clear();
   }

   void Open(DiskLink *link)
   {
      for (DiskExtentNode *node = link->extents; node != nullptr; node = node->next) {
         DiskObject *object = reinterpret_cast<DiskObject *>(node->extent);
         FlatExtent *flat = reinterpret_cast<FlatExtent *>(node->extent);
         AioMgrFile *file = nullptr;
         if (object == nullptr || object->ops != &FlatExtent_Ops || flat->key != nullptr ||
             !AioMgr_IsSuccess(DiskLibOpenExtentFile(&file, flat->path, DISKLIB_OPEN_BUFFERED,
                                                     FILEIO_OPEN_ACCESS_READ))) {
            Clear();
            return;
         }
         pieces.push_back({node->start, node->length, flat->offset, file});
      }
   }

   /* Reads sectors from start on; false when some part is not all in the pieces or fails. */
   bool Read(uint64_t start, uint64_t sectors, uint8_t *buffer) const
   {
      for (const Piece &piece : pieces) {
         if (sectors == 0) {
            break;
         }
         if (start < piece.start || start >= piece.start + piece.length) {
            continue;
         }
         uint64_t n = std::min(sectors, piece.start + piece.length - start);
         AioMgrIovec v = {buffer, (uint32_t)(n * SECTOR)};
         if (!AioMgr_IsSuccess(AioMgr_Queue(piece.file, &v, 1, false,
                                            (piece.fileSector + start - piece.start) * SECTOR,
                                            n * SECTOR, nullptr, nullptr, nullptr))) {
            return false;
         }
         start += n;
         sectors -= n;
         buffer += n * SECTOR;
      }
      return sectors == 0;
   }
};

bool
AllZero(const uint8_t *p, size_t n)
{
   return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

/* Asks the pacing hook; false when the copy is to stop. */
bool
Paced(Prefetch *p)
{
   {
      std::lock_guard<std::mutex> hold(p->lock);
      if (p->stop) {
         return false;
      }
      p->goOn = false;
   }
   if (p->pace == nullptr || p->pace(p->paceData)) {
      return true;
   }
   std::unique_lock<std::mutex> hold(p->lock);
   p->cv.wait(hold, [p] { return p->goOn || p->stop; });
   return !p->stop;
}

/*
 * Copies count blocks from block first on: one read from the link below
 * the cache, then one write per stretch of blocks that are not all zeros;
 * the zero blocks are noted.
 */
DiskLibError
CopyRun(Prefetch *p, const PlainSource &source, uint64_t first, uint64_t count, uint8_t *buffer,
        std::vector<uint8_t> *zeroBlocks)
{
   DiskChain *chain = p->chain;
   uint64_t bs = p->blockSectors;
   uint64_t start = first * bs;
   uint64_t sectors = std::min(count * bs, chain->capacity - start);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!source.Read(start, sectors, buffer)) {
      err = LinkIO(p, p->from, false, start, sectors, buffer, DISKLINK_IO_NO_COPY_ON_READ);
   }
   uint64_t stretch = 0, stretchLength = 0;   /* blocks of data not yet written */
   for (uint64_t k = 0; DiskLib_IsSuccess(err) && k <= count; k++) {
      uint64_t offset = k * bs;
      uint64_t n = k < count ? std::min(bs, sectors - offset) : 0;
      bool zero = k < count && AllZero(buffer + offset * SECTOR, (size_t)(n * SECTOR));
      if (zero) {
         uint64_t b = first + k;
         (*zeroBlocks)[(size_t)(b / 8)] |= (uint8_t)(1u << (b % 8));
      }
      if (k < count && !zero) {
         stretchLength += n;
         continue;
      }
      if (stretchLength > 0) {
         err = LinkIO(p, p->to, true, start + stretch, stretchLength,
                      buffer + stretch * SECTOR,
                      DISKLINK_IO_INTERNAL_WRITE | DISKLINK_IO_NO_COPY_ON_READ);
      }
      stretch = offset + n;
      stretchLength = 0;
   }
   return err;
}

DiskLibError
Copy(Prefetch *p)
{
   DiskChain *chain = p->chain;
   uint64_t bs = p->blockSectors;
   uint64_t blocks = (chain->capacity + bs - 1) / bs;
   std::vector<uint8_t> zeroBlocks((size_t)((blocks + 7) / 8) + 1, 0);
   void *buffer = nullptr;
   if (posix_memalign(&buffer, 4096, (size_t)(RUN_BLOCKS * bs * SECTOR)) != 0) {
      return DiskLib_MakeError(DISKLIBERR_SYSTEM, 12);
   }
   PlainSource source;
   source.Open(p->from);
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t done = 0, total = 0;
   for (int pass = 0; pass < PASSES && DiskLib_IsSuccess(err); pass++) {
      std::vector<uint8_t> present;
      err = LinkBitmap(chain, p->toIndex, bs, &present);
      std::vector<uint64_t> missing;
      for (uint64_t b = 0; DiskLib_IsSuccess(err) && b < blocks; b++) {
         if (!BitSet(present, b) && !BitSet(zeroBlocks, b)) {
            missing.push_back(b);
         }
      }
      if (!DiskLib_IsSuccess(err) || missing.empty()) {
         break;
      }
      if (pass == PASSES - 1) {
         Log_Message("DISKLIB-PREFETCH: %zu blocks stay missing from the read cache\n",
                     missing.size());
         err = DISKLIBERR_FAILED;
         break;
      }
      total += missing.size();
      for (size_t i = 0; i < missing.size() && DiskLib_IsSuccess(err);) {
         /* A run of missing blocks side by side, each one paced, moves in one read. */
         size_t j = i;
         while (j < missing.size() && j - i < RUN_BLOCKS &&
                (j == i || missing[j] == missing[j - 1] + 1)) {
            if (!Paced(p)) {
               err = DISKLIBERR_CANCELLED;
               break;
            }
            j++;
         }
         if (!DiskLib_IsSuccess(err) || j == i) {
            break;
         }
         err = CopyRun(p, source, missing[i], j - i, static_cast<uint8_t *>(buffer),
                       &zeroBlocks);
         if (!DiskLib_IsSuccess(err)) {
            Log_Message("DISKLIB-PREFETCH: blocks %llu-%llu: %s\n",
                        (unsigned long long)missing[i], (unsigned long long)missing[j - 1],
                        DiskLib_ErrorText(err));
            break;
         }
         done += j - i;
         i = j;
         if (p->progress != nullptr) {
            (void)p->progress(p->progressData, done, total);
         }
      }
   }
   free(buffer);
   return err;
}

void
Run(Prefetch *p)
{
   DiskLibError err = Copy(p);
   Log_Message("DISKLIB-PREFETCH: the copy into the read cache ended: %s\n",
               DiskLib_ErrorText(err));
   {
      std::lock_guard<std::mutex> hold(p->lock);
      p->finished = true;   /* the copy no longer runs once done hears of it */
   }
   if (p->done != nullptr) {
      p->done(p->doneData, err);
   }
   std::lock_guard<std::mutex> hold(p->lock);
   p->ended = true;
   p->cv.notify_all();
}

/* Takes the copy of handle out of the table (the caller holds tableLock); NULL when none. */
Prefetch *
Take(DiskLibHandle *handle)
{
   auto it = table.find(handle);
   if (it == table.end()) {
      return nullptr;
   }
   Prefetch *p = it->second;
   table.erase(it);
   return p;
}

/*
 * Stops p (when it still runs) and waits for its worker. The worker may
 * be waiting for a request whose completion comes on the poll loop's
 * thread, and this may be that thread: as a synchronous request of the
 * library does, the wait finishes the queued requests itself (the
 * chain's Quiesce waits for every link's I/O, read-only links included)
 * while the worker waits for one.
 */
void
End(Prefetch *p)
{
   std::unique_lock<std::mutex> hold(p->lock);
   p->stop = true;
   p->cv.notify_all();
   for (;;) {
      p->cv.wait(hold, [p] { return p->ended || p->inIO; });
      if (p->ended) {
         break;
      }
      hold.unlock();
      (void)DiskChain_Ops.Quiesce(p->chain);
      hold.lock();
      /* A request that the wait could not reach ends on another thread: look again soon. */
      p->cv.wait_for(hold, std::chrono::milliseconds(10), [p] { return p->ended || !p->inIO; });
   }
   hold.unlock();
   p->worker.join();
   delete p;
}

bool
Finished(Prefetch *p)
{
   std::lock_guard<std::mutex> inner(p->lock);
   return p->finished;
}

}  // namespace

DiskLibError
DiskLib_GetPresenceBitmap(DiskLibHandle *handle, uint32_t link, uint64_t firstBlock,
                          uint64_t count, uint8_t **bitmap, size_t *bytes,
                          uint64_t *blockSectors)
{
   if (DiskLibZeroBuffer() == nullptr) {
      return DISKLIBERR_NOINIT;   /* the library is not started */
   }
   DiskChain *chain = DiskLib_IsOpenHandle(handle) ? DiskLib_ChainOf(handle) : nullptr;
   if (chain == nullptr || bitmap == nullptr || bytes == nullptr || blockSectors == nullptr) {
      return DISKLIBERR_FAILED;
   }
   *bitmap = nullptr;
   *bytes = 0;
   uint64_t bs = 0;
   DiskLibError err = LinkBlockSectors(chain, link, &bs);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (bs == 0) {
      return DISKLIBERR_FAILED;
   }
   std::vector<uint8_t> whole;
   err = LinkBitmap(chain, link, bs, &whole);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   uint64_t blocks = (chain->capacity + bs - 1) / bs;
   uint64_t first = std::min(firstBlock, blocks);
   uint64_t n = count == 0 ? blocks - first : std::min(count, blocks - first);
   size_t outBytes = (size_t)((n + 7) / 8);
   uint8_t *out = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(outBytes + 1, 1));
   for (uint64_t i = 0; i < n; i++) {
      if (BitSet(whole, first + i)) {
         out[i / 8] |= (uint8_t)(1u << (i % 8));
      }
   }
   *bitmap = out;
   *bytes = outBytes;
   *blockSectors = bs;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Prefetch(DiskLibHandle *handle, uint32_t fromLink, uint32_t toLink,
                 DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc done,
                 void *doneData, DiskLibPrefetchPaceFn pace, void *paceData)
{
   if (DiskLibZeroBuffer() == nullptr) {
      return DISKLIBERR_NOINIT;   /* the library is not started */
   }
   DiskChain *chain = DiskLib_IsOpenHandle(handle) ? DiskLib_ChainOf(handle) : nullptr;
   DiskChainNode *to = chain != nullptr ? DiskChain_NodeAt(chain, toLink) : nullptr;
   DiskChainNode *from = chain != nullptr ? DiskChain_NodeAt(chain, fromLink) : nullptr;
   if (to == nullptr || from == nullptr || fromLink != toLink + 1) {
      Log_Message("DISKLIB-PREFETCH: no copy from link %u into link %u\n", fromLink, toLink);
      return DISKLIBERR_FAILED;
   }
   uint64_t bs = 0;
   DiskLibError err = LinkBlockSectors(chain, toLink, &bs);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (bs == 0) {
      Log_Message("DISKLIB-PREFETCH: link %u has no grains to fill\n", toLink);
      return DISKLIBERR_FAILED;
   }
   std::lock_guard<std::mutex> hold(tableLock);
   auto it = table.find(handle);
   if (it != table.end()) {
      if (!Finished(it->second)) {
         return DISKLIBERR_EXISTS;
      }
      End(Take(handle));   /* a copy that ended: its worker is done */
   }
   Prefetch *p = new Prefetch{};
   p->handle = handle;
   p->chain = chain;
   p->from = from->link;
   p->to = to->link;
   p->toIndex = toLink;
   p->blockSectors = bs;
   p->progress = progress;
   p->progressData = progressData;
   p->done = done;
   p->doneData = doneData;
   p->pace = pace;
   p->paceData = paceData;
   table[handle] = p;
   p->worker = std::thread(Run, p);
   return DISKLIBERR_PENDING;
}

void
DiskLib_PrefetchGoOn(DiskLibHandle *handle)
{
   std::lock_guard<std::mutex> hold(tableLock);
   auto it = table.find(handle);
   if (it != table.end()) {
      std::lock_guard<std::mutex> inner(it->second->lock);
      it->second->goOn = true;
      it->second->cv.notify_all();
   }
}

bool
DiskLib_PrefetchStop(DiskLibHandle *handle)
{
   Prefetch *p = nullptr;
   {
      std::lock_guard<std::mutex> hold(tableLock);
      p = Take(handle);
   }
   if (p == nullptr) {
      return false;
   }
   bool ran = !Finished(p);
   End(p);
   return ran;
}

bool
DiskLib_PrefetchRunning(DiskLibHandle *handle)
{
   std::lock_guard<std::mutex> hold(tableLock);
   auto it = table.find(handle);
   return it != table.end() && !Finished(it->second);
}

DiskLibError
DiskLib_SettleReadCache(DiskLibHandle *handle, uint32_t cacheLink)
{
   DiskChain *chain = DiskLib_IsOpenHandle(handle) ? DiskLib_ChainOf(handle) : nullptr;
   DiskChainNode *node = chain != nullptr ? DiskChain_NodeAt(chain, cacheLink) : nullptr;
   if (node == nullptr) {
      return DISKLIBERR_FAILED;
   }
   DiskLink *cache = node->link;
   const DiskLinkOps *ops = DiskLink_OpsOf(cache);
   DiskLinkInfo *info = nullptr;
   DiskLibError err = ops->GetLinkInfo(cache, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   std::string cachePath = info->descriptorPath;
   free(info->parentHint);
   info->parentHint = nullptr;
   info->parentContentId = 0xFFFFFFFFu;
   err = ops->SetLinkInfo(cache, info);
   ops->FreeLinkInfo(info);
   if (!DiskLib_IsSuccess(err) || node->previous == nullptr) {
      return err;
   }
   DiskLink *child = node->previous->link;
   info = nullptr;
   err = ops->GetLinkInfo(child, &info);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   char *cacheDir = nullptr, *cacheBase = nullptr, *childDir = nullptr;
   File_SplitDirBase(cachePath.c_str(), &cacheDir, &cacheBase);
   File_SplitDirBase(info->descriptorPath, &childDir, nullptr);
   bool sameDir = cacheDir != nullptr && childDir != nullptr && strcmp(cacheDir, childDir) == 0;
   free(info->parentHint);
   info->parentHint = MEM_STRDUP_OR_DIE(sameDir ? cacheBase : cachePath.c_str());
   free(cacheDir);
   free(cacheBase);
   free(childDir);
   err = ops->SetLinkInfo(child, info);
   ops->FreeLinkInfo(info);
   return err;
}
