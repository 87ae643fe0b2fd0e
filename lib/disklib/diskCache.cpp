/*
 * diskCache.cpp --
 *
 *    The block cache (disklib/diskCache.h). Pages live in a hash table
 *    and on one least-recently-used list; a read that misses pages
 *    allocates them (filling), attaches itself to each and sends the
 *    missing pages to the chain as runs of consecutive pages; the read
 *    completes when every page it waited for has been filled. Read-ahead
 *    follows a sequential reader with a window that doubles from the
 *    minimum to the maximum read-ahead size and falls back to the minimum
 *    when the reader jumps.
 *
 *    Writes in flight are counted per page (on the page when it is
 *    cached, in a side table when not): a read of such a page waits until
 *    those writes have ended and then goes on as a new read, read-ahead
 *    skips them, and a page whose fill was in
 *    flight when a write covered it serves its waiting reads and is then
 *    dropped, so the cache never keeps data older than a write.
 */
#include "disklib/diskCache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibInt.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr size_t SPARE_LIMIT = 64;

struct ReadOp;

struct Page {
   uint64_t page;
   uint32_t bytes;
   bool valid;             /* else filling */
   bool stale;             /* a write covered it while it filled */
   bool readAhead;
   uint32_t writesInFlight;
   AioMgrRequest fillRequest;   /* the page's side of copies: one entry, its buffer */
   std::vector<ReadOp *> waiters;
   std::list<Page *>::iterator lru;
};

/* A read waiting for pages. */
struct ReadOp {
   AioMgrRequest *request;
   DiskLibCompletion *completion;
   uint32_t pending;
   DiskLibError result;
};

struct WriteOp {
   DiskCache *cache;
   uint64_t first;
   uint64_t last;
   DiskLibCompletion *completion;
   uint64_t bytes;
};

struct FillRun {
   DiskCache *cache;
   std::vector<Page *> pages;
   AioMgrRequest *request;
};

}  // namespace

struct DiskCache {
   DiskChain *chain;
   DiskCacheBlock params;
   uint32_t pageShift;
   uint64_t pageLimit;
   uint64_t capacity;
   uint64_t capacityPages;
   std::unordered_map<uint64_t, Page *> pages;
   std::unordered_map<uint64_t, uint32_t> writeCounts;
   std::list<Page *> lru;   /* most recently used first */
   std::vector<Page *> spare;
   struct Deferred {
      AioMgrRequest *request;
      DiskLibCompletion *completion;
   };
   std::vector<Deferred> deferred;   /* reads waiting for writes over their pages */
   /* Read-ahead. */
   uint64_t minRA;
   uint64_t maxRA;
   uint64_t curRA;
   uint64_t nextSequential;   /* the page after the previous read; UINT64_MAX none */
   DiskCacheStats stats;
};

namespace {

const DiskChainOps *
ChainOps(DiskChain *chain)
{
   return static_cast<const DiskChainOps *>(chain->header.ops);
}

void *
AlignedZeroed(size_t bytes)
{
   void *p = nullptr;
   if (posix_memalign(&p, 4096, (bytes + 4095) & ~(size_t)4095) != 0) {
      Panic("DISKLIB-CACHE: no memory for a %zu-byte page\n", bytes);
   }
   memset(p, 0, bytes);
   return p;
}

Page *
Lookup(DiskCache *c, uint64_t page)
{
   auto it = c->pages.find(page);
   return it != c->pages.end() ? it->second : nullptr;
}

bool
WritesOver(DiskCache *c, uint64_t page)
{
   Page *p = Lookup(c, page);
   if (p != nullptr) {
      return p->writesInFlight != 0;
   }
   return c->writeCounts.count(page) != 0;
}

Page *
AllocPage(DiskCache *c, uint64_t k, bool readAhead)
{
   uint64_t size = (uint64_t)1 << c->pageShift;
   uint64_t sectors = std::min(size, c->capacity - k * size);
   Page *p;
   if (sectors == size && !c->spare.empty()) {
      p = c->spare.back();
      c->spare.pop_back();
   } else {
      p = new Page{};
      p->bytes = (uint32_t)(sectors * SECTOR);
      void *buffer = AlignedZeroed(p->bytes);
      AioMgr_InitSingleRequest(&p->fillRequest, false, 0, sectors, SECTOR, buffer);
   }
   p->page = k;
   p->valid = false;
   p->stale = false;
   p->readAhead = readAhead;
   p->writesInFlight = 0;
   p->fillRequest.startSector = k * size;
   c->lru.push_front(p);
   p->lru = c->lru.begin();
   c->pages[k] = p;
   return p;
}

void
ReleasePage(DiskCache *c, Page *p)
{
   c->pages.erase(p->page);
   c->lru.erase(p->lru);
   if (p->writesInFlight != 0) {
      c->writeCounts[p->page] += p->writesInFlight;
   }
   p->waiters.clear();
   if (p->bytes == (SECTOR << c->pageShift) && c->spare.size() < SPARE_LIMIT) {
      c->spare.push_back(p);
   } else {
      free(p->fillRequest.entries[0].base);
      delete p;
   }
}

void
Touch(DiskCache *c, Page *p)
{
   c->lru.splice(c->lru.begin(), c->lru, p->lru);
   p->lru = c->lru.begin();
   p->readAhead = false;
}

void
Trim(DiskCache *c)
{
   auto it = c->lru.end();
   while (c->pages.size() > c->pageLimit && it != c->lru.begin()) {
      --it;
      Page *p = *it;
      if (!p->valid) {
         continue;   /* a fill in flight keeps its page */
      }
      it = std::next(it);   /* stays valid when p's node goes */
      ReleasePage(c, p);
   }
}

void
FinishRead(ReadOp *op)
{
   DiskLibCompletion *c = op->completion;
   uint64_t bytes = op->request->byteCount;
   DiskLibError result = op->result;
   AioMgr_FreeRequest(op->request);
   delete op;
   DiskLibIO_CompletePart(c, bytes, result);
}

void
FillDone(void *data, DiskLibError result)
{
   FillRun *run = static_cast<FillRun *>(data);
   DiskCache *c = run->cache;
   std::vector<ReadOp *> done;
   for (Page *p : run->pages) {
      for (ReadOp *op : p->waiters) {
         if (DiskLib_IsSuccess(result)) {
            AioMgr_CopyOverlap(&p->fillRequest, op->request, 9);
         } else {
            op->result = result;
         }
         if (--op->pending == 0) {
            done.push_back(op);
         }
      }
      p->waiters.clear();
      if (!DiskLib_IsSuccess(result) || p->stale) {
         ReleasePage(c, p);
      } else {
         p->valid = true;
      }
   }
   if (run->pages.size() > 1) {
      AioMgr_FreeRequest(run->request);
   }
   delete run;
   for (ReadOp *op : done) {
      FinishRead(op);
   }
}

/* Sends the pages (ascending) to the chain in runs of consecutive pages. */
void
IssueFills(DiskCache *c, const std::vector<Page *> &batch)
{
   size_t i = 0;
   while (i < batch.size()) {
      size_t j = i + 1;
      while (j < batch.size() && batch[j]->page == batch[j - 1]->page + 1) {
         j++;
      }
      FillRun *run = new FillRun{c, std::vector<Page *>(batch.begin() + i, batch.begin() + j),
                                 nullptr};
      uint64_t bytes = 0;
      if (run->pages.size() == 1) {
         run->request = &run->pages[0]->fillRequest;
         bytes = run->request->byteCount;
      } else {
         run->request = AioMgr_AllocRequest((uint32_t)run->pages.size());
         run->request->isWrite = 0;
         run->request->startSector = run->pages[0]->fillRequest.startSector;
         run->request->entries = run->request->inlineEntries;
         run->request->entryCount = (uint32_t)run->pages.size();
         for (size_t k = 0; k < run->pages.size(); k++) {
            run->request->inlineEntries[k] = run->pages[k]->fillRequest.entries[0];
            bytes += run->pages[k]->bytes;
         }
         run->request->byteCount = bytes;
         run->request->sectorCount = bytes / SECTOR;
      }
      c->stats.fills++;
      DiskLibCompletion *done = DiskLibCompletion_New(bytes, FillDone, run, true);
      AioMgrRequest *copy = AioMgr_CopyRequest(run->request);
      ChainOps(c->chain)->QueueIO(c->chain, copy, done, 0);
      AioMgr_FreeRequest(copy);
      i = j;
   }
}

void
PassThrough(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   AioMgrRequest *copy = AioMgr_CopyRequest(request);
   ChainOps(c->chain)->QueueIO(c->chain, copy, completion, 0);
   AioMgr_FreeRequest(copy);
}

void
Read(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   uint64_t first = request->startSector >> c->pageShift;
   uint64_t last = (request->startSector + request->sectorCount - 1) >> c->pageShift;
   for (uint64_t k = first; k <= last; k++) {
      if (WritesOver(c, k)) {
         c->stats.waitedForWrites++;
         c->deferred.push_back({AioMgr_CopyRequest(request), completion});
         return;
      }
   }
   ReadOp *op = new ReadOp{AioMgr_CopyRequest(request), completion, 1, DISKLIBERR_SUCCESS};
   std::vector<Page *> batch;
   for (uint64_t k = first; k <= last; k++) {
      Page *p = Lookup(c, k);
      if (p == nullptr) {
         p = AllocPage(c, k, false);
         batch.push_back(p);
      } else {
         Touch(c, p);
      }
      if (p->valid) {
         AioMgr_CopyOverlap(&p->fillRequest, op->request, 9);
         c->stats.hits++;
      } else {
         p->waiters.push_back(op);
         op->pending++;
      }
   }
   /* Read-ahead for a reader that goes on where its last read ended. */
   if (c->maxRA != 0) {
      if (first == c->nextSequential) {
         c->curRA = std::min(std::max<uint64_t>(c->curRA * 2, 1), c->maxRA);
      } else {
         c->curRA = c->minRA;
      }
      for (uint64_t k = last + 1; k <= last + c->curRA && k < c->capacityPages; k++) {
         if (Lookup(c, k) != nullptr || WritesOver(c, k)) {
            continue;
         }
         batch.push_back(AllocPage(c, k, true));
         c->stats.readAheadPages++;
      }
   }
   c->nextSequential = last + 1;
   if (!batch.empty()) {
      IssueFills(c, batch);
   }
   if (--op->pending == 0) {
      FinishRead(op);
   }
   Trim(c);
}

void
WriteDone(void *data, DiskLibError result)
{
   WriteOp *w = static_cast<WriteOp *>(data);
   DiskCache *c = w->cache;
   for (uint64_t k = w->first; k <= w->last; k++) {
      Page *p = Lookup(c, k);
      if (p != nullptr && p->writesInFlight != 0) {
         p->writesInFlight--;
         if (!DiskLib_IsSuccess(result)) {
            if (p->valid) {
               ReleasePage(c, p);   /* it may not match the disk now */
            } else {
               p->stale = true;
            }
         }
      } else {
         auto it = c->writeCounts.find(k);
         if (it != c->writeCounts.end() && --it->second == 0) {
            c->writeCounts.erase(it);
         }
      }
   }
   DiskLibCompletion *completion = w->completion;
   uint64_t bytes = w->bytes;
   delete w;
   DiskLibIO_CompletePart(completion, bytes, result);
   /* Reads that waited for writes try again (a read still behind one waits on). */
   std::vector<DiskCache::Deferred> waiting;
   waiting.swap(c->deferred);
   for (DiskCache::Deferred &d : waiting) {
      Read(c, d.request, d.completion);
      AioMgr_FreeRequest(d.request);
   }
}

void
Write(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   uint64_t first = request->startSector >> c->pageShift;
   uint64_t last = (request->startSector + request->sectorCount - 1) >> c->pageShift;
   bool isNull = DiskLib_IsNullRequest(request);
   for (uint64_t k = first; k <= last; k++) {
      Page *p = Lookup(c, k);
      if (p != nullptr && p->valid && (isNull || p->readAhead)) {
         ReleasePage(c, p);   /* forget it rather than keep it current */
         p = nullptr;
      }
      if (p == nullptr) {
         c->writeCounts[k]++;
      } else if (!p->valid) {
         p->stale = true;     /* its fill may bring older data: dropped when it ends */
         p->writesInFlight++;
      } else {
         p->writesInFlight++;
         AioMgr_CopyOverlap(request, &p->fillRequest, 9);
      }
   }
   WriteOp *w = new WriteOp{c, first, last, completion, request->byteCount};
   DiskLibCompletion *done = DiskLibCompletion_New(request->byteCount, WriteDone, w, true);
   PassThrough(c, request, done);
}

}  // namespace

void
DiskCache_BlockFromOptions(const DiskCacheParams *o, DiskCacheBlock *b)
{
   b->maxSize = o->maxSize;
   b->pageSize = o->pageSize;
   b->minReadAheadSize = o->minReadAheadSize;
   b->maxReadAheadSize = o->maxReadAheadSize;
   b->maxSeqReadAhead = o->maxSeqReadAhead;
   b->maxReadAheadBusyCount = o->maxReadAheadBusyCount;
   b->sequentialThreshold = o->sequentialThreshold;
   b->useExtraReadAhead = o->useExtraReadAhead;
   b->updateFrequency = o->updateFrequency;
}

DiskLibError
DiskCache_Create(DiskChain *chain, DiskCacheBlock *b, DiskCache **out)
{
   *out = nullptr;
   uint32_t p = b->pageSize;
   if (p == 0 || p > 128 || (p & (p - 1)) != 0 || b->maxSize < p ||
       (b->maxReadAheadSize != 0 && (b->maxReadAheadSize < p || b->maxReadAheadSize > b->maxSize))) {
      Log_Message("DISKLIB-CACHE: parameters refused (page %u, size %llu, read-ahead %u)\n", p,
                  (unsigned long long)b->maxSize, b->maxReadAheadSize);
      return DISKLIBERR_FAILED;
   }
   DiskChainInfo *info = nullptr;
   DiskLibError err = ChainOps(chain)->GetInfo(chain, &info);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CACHE: no chain information: %s\n", DiskLib_ErrorText(err));
      return err;
   }
   uint64_t grain = 0;
   uint32_t kind = info->links[0]->kind;
   for (uint32_t i = 0; i < info->linkCount; i++) {
      const DiskLinkInfo *li = info->links[i];
      uint64_t g = li->extentCount > 0 ? li->extents[0]->grainSize : 0;
      if (g != 0 && (grain == 0 || g < grain)) {
         grain = g;
         kind = li->kind;
      }
   }
   if (DiskLibKind_IsSparse(kind)) {
      if (grain == 0) {
         grain = kind == DISKLIB_KIND_LEGACY_SPLIT_SPARSE ? 64 : 128;
      }
      if (grain < b->pageSize) {
         b->pageSize = (uint32_t)grain;
      }
   }
   if (b->maxReadAheadBusyCount == 0) {
      b->maxReadAheadBusyCount = 1;
   }
   DiskCache *c = new DiskCache{};
   c->chain = chain;
   c->params = *b;
   c->capacity = chain->capacity;
   ChainOps(chain)->FreeInfo(info);
   c->pageShift = (uint32_t)__builtin_ctz(b->pageSize);
   c->pageLimit = std::max<uint64_t>(b->maxSize >> c->pageShift, 1);
   c->pages.reserve(2 * c->pageLimit);
   c->capacityPages = (c->capacity + b->pageSize - 1) >> c->pageShift;
   if (b->maxReadAheadSize != 0) {
      c->maxRA = std::max<uint64_t>(1, b->maxReadAheadSize >> c->pageShift);
      c->minRA = std::min<uint64_t>(b->minReadAheadSize >> c->pageShift, c->maxRA);
      c->curRA = c->minRA;
   }
   c->nextSequential = UINT64_MAX;
   *out = c;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskCache_QueueIO(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   if (request->sectorCount == 0 || request->startSector >= c->capacity ||
       request->sectorCount > c->capacity - request->startSector) {
      DiskLibIO_CompletePart(completion, request->byteCount,
                             request->sectorCount == 0 ? DISKLIBERR_SUCCESS
                                                       : DISKLIBERR_OUT_OF_RANGE);
      return DISKLIBERR_PENDING;
   }
   if (request->isWrite != 0) {
      Write(c, request, completion);
   } else if (DiskLib_IsNullRequest(request)) {
      PassThrough(c, request, completion);
   } else {
      Read(c, request, completion);
   }
   return DISKLIBERR_PENDING;
}

void
DiskCache_Destroy(DiskCache *c)
{
   if (c == nullptr) {
      return;
   }
   ChainOps(c->chain)->Sync(c->chain);
   std::vector<Page *> all(c->lru.begin(), c->lru.end());
   for (Page *p : all) {
      if (!p->valid) {
         Log_Message("DISKLIB-CACHE: page %llu still filling at teardown\n",
                     (unsigned long long)p->page);
      }
      c->pages.erase(p->page);
      free(p->fillRequest.entries[0].base);
      delete p;
   }
   for (Page *p : c->spare) {
      free(p->fillRequest.entries[0].base);
      delete p;
   }
   delete c;
}

const DiskCacheBlock *
DiskCache_Params(const DiskCache *c)
{
   return &c->params;
}

void
DiskCache_GetStats(const DiskCache *c, DiskCacheStats *stats)
{
   *stats = c->stats;
   stats->pages = c->pages.size();
}
