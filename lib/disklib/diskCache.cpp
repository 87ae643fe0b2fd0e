/*
 * diskCache.cpp --
 *
 *    The block cache (disklib/diskCache.h). Pages live in a hash table
 *    and on one of two least-recently-used lists: the demand list (pages
 *    a read touched, at most maxSize of them) and the read-ahead list
 *    (pages fetched ahead of a reader, whose limit grows with the reader's
 *    window). A read that misses pages allocates them (filling), attaches
 *    itself to each and sends the missing pages to the chain as runs of
 *    consecutive pages; the read completes when every page it waited for
 *    has been filled.
 *
 *    Read-ahead follows a sequential reader: the window [raStart, raEnd]
 *    lies behind the previous read; a read that starts in it (or within
 *    the previous read's length of its start) grows the read-ahead size
 *    from the minimum, doubling it towards the maximum; a read elsewhere
 *    starts over at the minimum and drops queued read-ahead far from it;
 *    a read inside the previous read changes nothing.
 *
 *    Read-ahead pages are not read at once: they wait, queued in page
 *    order, and go out in runs (at most maxRunPages pages, cut at grain
 *    boundaries) when no read-ahead is busy, at most
 *    maxReadAheadBusyCount runs at a time. A read that wants a queued page
 *    takes it over as a demand fill. When a read-ahead run completes and
 *    nothing is queued or busy, a reader of large requests gets its window
 *    extended (useExtraReadAhead times per request).
 *
 *    Writes in flight are kept per page (on the page when it is cached,
 *    as counts in a side table when not): a read of such a page waits until
 *    those writes have ended and then goes on as a new read (the page's
 *    state is logged), read-ahead skips them, a queued page is dropped, and
 *    the data of a write over a page whose fill is in flight waits in a
 *    bounce buffer of its own and is laid over the page when the fill
 *    completes (after the reads that came before it were served), so the
 *    cache never keeps data older than a write; when that write failed,
 *    the page is dropped after the fill instead.
 */
#include "disklib/diskCache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLink.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr size_t SPARE_LIMIT = 64;

struct ReadOp;
struct WriteOp;

/*
 * Data of a write that arrived while its page was filling: laid over the
 * page when the fill completes, after the reads that came before it
 * (position: how many read waiters the page had then) were served.
 */
struct Bounce {
   WriteOp *write;
   AioMgrRequest *request;   /* one entry, its own buffer */
   size_t position;
   DiskLibError result;      /* pending until the write completes */
};

struct Page {
   uint64_t page;
   uint32_t bytes;
   bool valid;             /* else filling, or queued */
   bool queued;            /* read-ahead waiting in the fill queue: no fill issued yet */
   bool stale;             /* a write without data covered it while it filled */
   bool readAhead;
   std::vector<WriteOp *> writers;   /* writes in flight over the page */
   AioMgrRequest fillRequest;   /* the page's side of copies: one entry, its buffer */
   std::vector<ReadOp *> waiters;
   std::vector<Bounce> bounces;
   std::list<Page *>::iterator lru;   /* in demandList, or readAheadList when readAhead */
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
   uint64_t startSector;
   uint64_t sectorCount;
};

struct FillRun {
   DiskCache *cache;
   std::vector<Page *> pages;
   AioMgrRequest *request;
   bool busy;              /* a read-ahead run: counted in busyReadAhead */
};

}  // namespace

struct DiskCache {
   DiskChain *chain;
   DiskCacheBlock params;
   uint32_t pageShift;
   uint64_t demandLimit;      /* pages on demandList */
   uint64_t capacity;
   uint64_t capacityPages;
   std::unordered_map<uint64_t, Page *> pages;
   std::unordered_map<uint64_t, uint32_t> writeCounts;
   std::list<Page *> demandList;      /* most recently used first */
   std::list<Page *> readAheadList;   /* most recently used first */
   uint64_t readAheadLimit;           /* grows with the window, by raListStep up to raListCap */
   uint64_t raListStep;
   uint64_t raListCap;
   std::vector<Page *> spare;
   size_t spareLimit;
   struct Deferred {
      AioMgrRequest *request;
      DiskLibCompletion *completion;
   };
   std::vector<Deferred> deferred;   /* reads waiting for writes over their pages */
   std::string name;                  /* the disk's display path, for log lines */
   /* Read-ahead. */
   uint64_t minRA;
   uint64_t maxRA;
   uint64_t curRA;            /* read-ahead size now (pages) */
   uint64_t curMaxRA;
   uint64_t lastLength;       /* pages of the previous sequential read */
   uint64_t seqThresholdPages;
   uint64_t raStart;          /* the read-ahead window (pages) */
   std::map<uint64_t, Page *> fillQueue;   /* queued read-ahead, in page order */
   uint32_t busyReadAhead;    /* read-ahead runs in flight */
   uint64_t maxRunPages;      /* pages of one read-ahead run */
   uint64_t perIOPages;
   uint64_t grainPages;       /* runs are cut at multiples of it (0: never) */
   uint64_t raEnd;
   uint64_t lastRequestStart;   /* the previous read request */
   uint64_t lastRequestSectors;
   uint64_t lastRequestBytes;
   uint64_t readCount;        /* read requests seen */
   uint32_t useExtra;
   uint32_t extraBudget;      /* window extensions left for the current request */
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
      return !p->writers.empty();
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
   p->queued = false;
   p->stale = false;
   p->readAhead = readAhead;
   p->writers.clear();
   p->fillRequest.startSector = k * size;
   std::list<Page *> &list = readAhead ? c->readAheadList : c->demandList;
   list.push_front(p);
   p->lru = list.begin();
   c->pages[k] = p;
   return p;
}

void
FreeBounce(Bounce *b)
{
   free(b->request->entries[0].base);
   AioMgr_FreeRequest(b->request);
}

void
ReleasePage(DiskCache *c, Page *p)
{
   for (Bounce &b : p->bounces) {
      FreeBounce(&b);
   }
   p->bounces.clear();
   c->pages.erase(p->page);
   (p->readAhead ? c->readAheadList : c->demandList).erase(p->lru);
   if (p->queued) {
      c->fillQueue.erase(p->page);
      p->queued = false;
   }
   if (!p->writers.empty()) {
      c->writeCounts[p->page] += (uint32_t)p->writers.size();
      p->writers.clear();
   }
   p->waiters.clear();
   if (p->bytes == (SECTOR << c->pageShift) && c->spare.size() < c->spareLimit) {
      c->spare.push_back(p);
   } else {
      free(p->fillRequest.entries[0].base);
      delete p;
   }
}

/* A page a read touched: the head of demandList. */
void
Touch(DiskCache *c, Page *p)
{
   std::list<Page *> &from = p->readAhead ? c->readAheadList : c->demandList;
   c->demandList.splice(c->demandList.begin(), from, p->lru);
   p->lru = c->demandList.begin();
   p->readAhead = false;
}

/*
 * Releases least recently used pages of a list past its limit; pages
 * filling or queued stay, and so do, while read-ahead is on, the pages
 * of the read-ahead window.
 */
void
TrimList(DiskCache *c, std::list<Page *> &list, uint64_t limit)
{
   auto it = list.end();
   while (list.size() > limit && it != list.begin()) {
      --it;
      Page *p = *it;
      if (!p->valid || (c->maxRA != 0 && p->page >= c->raStart && p->page <= c->raEnd)) {
         continue;
      }
      it = std::next(it);   /* stays valid when p's node goes */
      ReleasePage(c, p);
   }
}

void
Trim(DiskCache *c)
{
   TrimList(c, c->readAheadList, c->readAheadLimit);
   TrimList(c, c->demandList, c->demandLimit);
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

void IssueFromQueue(DiskCache *c);
uint64_t QueueReadAhead(DiskCache *c, uint64_t after, uint64_t count);

/*
 * A reader of large requests whose window is small gets more read ahead
 * when nothing else is queued or busy: up to one request's pages (at most
 * perIOPages) behind the window, which then ends that many pages further
 * on, so that a later extension begins behind it.
 */
void
ExtendReadAhead(DiskCache *c)
{
   uint64_t pageSize = (uint64_t)1 << c->pageShift;
   uint64_t window = c->raEnd >= c->raStart ? c->raEnd - c->raStart + 1 : 0;
   if (c->extraBudget == 0 || !c->fillQueue.empty() || c->busyReadAhead != 0 || c->curRA == 0 ||
       window * pageSize >= 16 * c->lastRequestSectors ||
       c->readAheadList.size() >= c->readAheadLimit ||
       c->lastRequestSectors < c->perIOPages * pageSize) {
      return;
   }
   uint64_t w = std::min(c->lastRequestSectors >> c->pageShift, c->perIOPages);
   if (c->raEnd + w >= c->capacityPages) {
      w = c->capacityPages > c->raEnd + 1 ? c->capacityPages - c->raEnd - 1 : 0;
   }
   if (w == 0) {
      return;
   }
   uint64_t queued = QueueReadAhead(c, c->raEnd, w);
   if (queued != 0) {
      c->extraBudget--;
      c->raEnd += queued;
   }
}

void
FillDone(void *data, DiskLibError result)
{
   FillRun *run = static_cast<FillRun *>(data);
   DiskCache *c = run->cache;
   if (run->busy) {
      c->busyReadAhead--;
   }
   std::vector<ReadOp *> done;
   for (Page *p : run->pages) {
      /* Writes that came while the page filled are laid over it in their order among the reads. */
      bool writeFailed = false;
      size_t next = 0;
      auto layOver = [&](size_t position) {
         for (; next < p->bounces.size() && p->bounces[next].position <= position; next++) {
            Bounce &b = p->bounces[next];
            if (!DiskLib_IsSuccess(b.result) && b.result != DISKLIBERR_PENDING) {
               writeFailed = true;   /* the disk may hold either: the page goes afterwards */
            } else if (b.request->byteCount == p->bytes) {
               std::swap(b.request->entries[0].base, p->fillRequest.entries[0].base);
            } else {
               AioMgr_CopyOverlap(b.request, &p->fillRequest, 9);
            }
         }
      };
      for (size_t i = 0; i < p->waiters.size(); i++) {
         ReadOp *op = p->waiters[i];
         if (DiskLib_IsSuccess(result)) {
            layOver(i);
            AioMgr_CopyOverlap(&p->fillRequest, op->request, 9);
         } else {
            op->result = result;
         }
         if (--op->pending == 0) {
            done.push_back(op);
         }
      }
      p->waiters.clear();
      if (DiskLib_IsSuccess(result)) {
         layOver(SIZE_MAX);
      }
      for (Bounce &b : p->bounces) {
         FreeBounce(&b);
      }
      p->bounces.clear();
      if (!DiskLib_IsSuccess(result) || p->stale || writeFailed) {
         ReleasePage(c, p);
      } else {
         p->valid = true;
      }
   }
   if (run->pages.size() > 1) {
      AioMgr_FreeRequest(run->request);
   }
   delete run;
   if (c->maxRA != 0) {
      ExtendReadAhead(c);
      IssueFromQueue(c);
   }
   for (ReadOp *op : done) {
      FinishRead(op);
   }
}

/* One read of consecutive pages (one scatter entry per page). */
void
IssueRun(DiskCache *c, std::vector<Page *> pages, bool busy)
{
   FillRun *run = new FillRun{c, std::move(pages), nullptr, busy};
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
   if (busy) {
      c->busyReadAhead++;
   }
   DiskLibCompletion *done = DiskLibCompletion_New(bytes, FillDone, run, true);
   AioMgrRequest *copy = AioMgr_CopyRequest(run->request);
   ChainOps(c->chain)->QueueIO(c->chain, copy, done, 0);
   AioMgr_FreeRequest(copy);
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
      IssueRun(c, std::vector<Page *>(batch.begin() + i, batch.begin() + j), false);
      i = j;
   }
}

/*
 * Sends queued read-ahead in runs while the busy allowance lasts: a run
 * ends at a gap, at maxRunPages pages or at a grain boundary; after
 * maxSeqReadAhead - 1 such cuts (0: no limit) the pass stops.
 */
void
IssueFromQueue(DiskCache *c)
{
   uint32_t maxBusy = c->params.maxReadAheadBusyCount;
   if (c->fillQueue.empty() || c->busyReadAhead >= maxBusy) {
      return;
   }
   uint32_t allowance = maxBusy - c->busyReadAhead;
   uint32_t cutsLeft = c->params.maxSeqReadAhead;
   std::vector<std::vector<Page *>> runs;
   std::vector<Page *> run;
   for (auto it = c->fillQueue.begin(); it != c->fillQueue.end();) {
      Page *p = it->second;
      if (!run.empty()) {
         bool follows = p->page == run.back()->page + 1;
         bool cut = follows && (run.size() >= c->maxRunPages ||
                                (c->grainPages != 0 && p->page % c->grainPages == 0));
         if (cut && cutsLeft != 0 && --cutsLeft == 0) {
            break;
         }
         if (!follows || cut) {
            runs.push_back(std::move(run));
            run.clear();
         }
      }
      if (run.empty()) {
         if (allowance == 0) {
            break;
         }
         allowance--;
      }
      p->queued = false;
      run.push_back(p);
      it = c->fillQueue.erase(it);
   }
   if (!run.empty()) {
      runs.push_back(std::move(run));
   }
   for (std::vector<Page *> &r : runs) {
      bool busy = r[0]->readAhead;
      IssueRun(c, std::move(r), busy);
   }
}

/*
 * Queues read-ahead of the count pages after page after (none when a
 * write is in flight over one of them): the number of pages allocated
 * here or already queued. A page a read touched stays as it is; another
 * cached page becomes the most recently used read-ahead page.
 */
uint64_t
QueueReadAhead(DiskCache *c, uint64_t after, uint64_t count)
{
   uint64_t end = std::min(after + 1 + count, c->capacityPages);
   for (uint64_t k = after + 1; k < end; k++) {
      if (WritesOver(c, k)) {
         return 0;
      }
   }
   bool wasEmpty = c->fillQueue.empty();
   uint64_t lastQueued = wasEmpty ? 0 : c->fillQueue.rbegin()->first;
   uint64_t queued = 0;
   uint64_t lastAdded = 0;
   bool added = false;
   for (uint64_t k = after + 1; k < end; k++) {
      Page *p = Lookup(c, k);
      if (p == nullptr) {
         p = AllocPage(c, k, true);
         p->queued = true;
         c->fillQueue[k] = p;
         c->stats.readAheadPages++;
         lastAdded = k;
         added = true;
      } else if (p->readAhead) {
         c->readAheadList.splice(c->readAheadList.begin(), c->readAheadList, p->lru);
         p->lru = c->readAheadList.begin();
      }
      if (p->queued) {
         queued++;
      }
   }
   if (added && (wasEmpty || lastAdded > lastQueued)) {
      c->raEnd = std::max(c->raEnd, lastAdded);
   }
   return queued;
}

/* Drops queued read-ahead below page low and at or above page high. */
void
DropQueued(DiskCache *c, uint64_t low, uint64_t high)
{
   while (!c->fillQueue.empty() && c->fillQueue.begin()->first < low) {
      ReleasePage(c, c->fillQueue.begin()->second);
   }
   while (!c->fillQueue.empty() && c->fillQueue.rbegin()->first >= high) {
      ReleasePage(c, c->fillQueue.rbegin()->second);
   }
}

/*
 * The read-ahead size for a read of pages first..last, moving the window:
 * nothing for a read inside the previous one; else the reader is
 * sequential when it starts in the window or within the previous read's
 * length of its start, and its read-ahead grows; any other read starts
 * over at the minimum.
 */
uint64_t
ReadAheadSize(DiskCache *c, const AioMgrRequest *request, uint64_t first, uint64_t last)
{
   uint64_t next = last + 1;
   uint64_t remaining = c->capacityPages > next ? c->capacityPages - next : 0;
   uint64_t len = next - first;
   uint64_t start = request->startSector * SECTOR;
   uint64_t bytes = request->byteCount;
   uint64_t prevStart = c->lastRequestStart * SECTOR;
   uint64_t prevEnd = prevStart + c->lastRequestBytes;
   uint64_t overlap = std::min(start + bytes, prevEnd) > std::max(start, prevStart)
                         ? std::min(start + bytes, prevEnd) - std::max(start, prevStart)
                         : 0;
   uint64_t result;
   if (c->readCount != 0 && bytes != 0 && overlap == bytes) {
      result = 0;
   } else {
      uint64_t distance = first > c->raStart ? first - c->raStart : c->raStart - first;
      bool sequential = c->readCount != 0 && remaining != 0 &&
                        ((first >= c->raStart && first <= c->raEnd) || distance <= c->lastLength);
      if (!sequential) {
         c->curMaxRA = c->maxRA;
         if (c->curRA > c->minRA) {
            c->curRA = c->minRA;
            DropQueued(c, first, next + c->maxRA);
         }
         c->raStart = next;
         c->raEnd = std::min(next + c->curRA, c->capacityPages);
      } else {
         c->lastLength = len;
         if (c->curRA == c->minRA && len < c->maxRunPages) {
            c->curRA++;
         } else if (c->curRA < c->curMaxRA) {
            if (c->curRA == c->minRA) {
               c->curRA++;
            }
            len = std::min(len, c->curMaxRA);
            do {
               c->curRA = std::min(std::max<uint64_t>(c->curRA * 2, 1), c->curMaxRA);
               if (c->readAheadLimit < c->raListCap) {
                  c->readAheadLimit += c->raListStep;
               }
            } while (c->curRA < len);
         }
         uint64_t windowEnd = std::max(c->raEnd, next + c->curRA - 1);
         if (first + 1 > c->maxRunPages) {
            DropQueued(c, first + 1 - c->maxRunPages, UINT64_MAX);
         }
         if (!c->fillQueue.empty() && next > c->fillQueue.begin()->first) {
            next = c->fillQueue.begin()->first + 1;
         }
         c->raStart = next;
         c->raEnd = std::min(windowEnd, c->capacityPages);
      }
      result = std::min(c->curRA, remaining);
   }
   c->lastRequestStart = request->startSector;
   c->lastRequestSectors = request->sectorCount;
   c->lastRequestBytes = request->byteCount;
   return result;
}

/* Logs a page that a read waits behind, with the requests on it. */
void
DumpPage(DiskCache *c, const Page *p)
{
   std::vector<std::string> entries;
   char entry[64];
   for (const ReadOp *op : p->waiters) {
      snprintf(entry, sizeof entry, " R %llu+%llu", (unsigned long long)op->request->startSector,
               (unsigned long long)op->request->sectorCount);
      entries.push_back(entry);
   }
   for (const WriteOp *w : p->writers) {
      snprintf(entry, sizeof entry, " W %llu+%llu", (unsigned long long)w->startSector,
               (unsigned long long)w->sectorCount);
      entries.push_back(entry);
   }
   char head[96];
   snprintf(head, sizeof head, "page %llu%s H%s%s%s%s [", (unsigned long long)p->page,
            p->readAhead ? "" : " D", !p->valid && !p->queued ? " L" : "", p->valid ? " V" : "",
            p->readAhead ? " R" : "", p->bytes != (SECTOR << c->pageShift) ? " F" : "");
   DiskCache_LogDump(c->name.c_str(), head, entries);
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
         if (Page *p = Lookup(c, k)) {
            DumpPage(c, p);
         }
         c->deferred.push_back({AioMgr_CopyRequest(request), completion});
         return;
      }
   }
   uint64_t readAhead = 0;
   if (c->maxRA != 0) {
      c->extraBudget = c->useExtra;
      readAhead = ReadAheadSize(c, request, first, last);
   }
   c->readCount++;
   ReadOp *op = new ReadOp{AioMgr_CopyRequest(request), completion, 1, DISKLIBERR_SUCCESS};
   std::vector<Page *> batch;
   for (uint64_t k = first; k <= last; k++) {
      Page *p = Lookup(c, k);
      if (p == nullptr) {
         p = AllocPage(c, k, false);
         batch.push_back(p);
      } else {
         Touch(c, p);
         if (p->queued) {
            /* Wanted now: read as part of this request. */
            c->fillQueue.erase(k);
            p->queued = false;
            batch.push_back(p);
         }
      }
      if (p->valid) {
         AioMgr_CopyOverlap(&p->fillRequest, op->request, 9);
         c->stats.hits++;
      } else {
         p->waiters.push_back(op);
         op->pending++;
      }
   }
   if (readAhead != 0) {
      QueueReadAhead(c, last, readAhead);
   }
   if (!batch.empty()) {
      IssueFills(c, batch);
   } else if (c->busyReadAhead == 0) {
      IssueFromQueue(c);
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
      auto mine = p != nullptr ? std::find(p->writers.begin(), p->writers.end(), w)
                               : std::vector<WriteOp *>::iterator();
      if (p != nullptr && mine != p->writers.end()) {
         p->writers.erase(mine);
         for (Bounce &b : p->bounces) {
            if (b.write == w) {
               b.result = result;   /* the fill completion lays it over, or drops the page */
               b.write = nullptr;
            }
         }
         if (!DiskLib_IsSuccess(result) && p->valid) {
            ReleasePage(c, p);   /* it may not match the disk now */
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

/* The part of a write over a page, in a buffer of its own. */
AioMgrRequest *
MakeBounce(const Page *p, const AioMgrRequest *request)
{
   uint64_t pageStart = p->fillRequest.startSector;
   uint64_t start = std::max(request->startSector, pageStart);
   uint64_t end = std::min(request->startSector + request->sectorCount,
                           pageStart + p->bytes / SECTOR);
   AioMgrRequest *b = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(b, false, start, end - start, SECTOR,
                            AlignedZeroed((end - start) * SECTOR));
   AioMgr_CopyOverlap(request, b, 9);
   return b;
}

void
Write(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   uint64_t first = request->startSector >> c->pageShift;
   uint64_t last = (request->startSector + request->sectorCount - 1) >> c->pageShift;
   bool isNull = DiskLib_IsNullRequest(request);
   if (c->maxRA != 0) {
      IssueFromQueue(c);
   }
   WriteOp *w = new WriteOp{c,          first, last, completion, request->byteCount,
                            request->startSector, request->sectorCount};
   for (uint64_t k = first; k <= last; k++) {
      Page *p = Lookup(c, k);
      if (p != nullptr && (p->queued || (p->valid && (isNull || p->readAhead)))) {
         ReleasePage(c, p);   /* forget it rather than keep it current */
         p = nullptr;
      }
      if (p == nullptr) {
         c->writeCounts[k]++;
      } else if (!p->valid) {
         /* Its fill may bring older data: the write's data goes over it when the fill ends. */
         p->writers.push_back(w);
         if (isNull) {
            p->stale = true;
         } else {
            p->bounces.push_back({w, MakeBounce(p, request), p->waiters.size(),
                                  DISKLIBERR_PENDING});
         }
      } else {
         p->writers.push_back(w);
         AioMgr_CopyOverlap(request, &p->fillRequest, 9);
      }
   }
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
   uint64_t n = b->maxSize >> c->pageShift;
   c->demandLimit = n;
   c->spareLimit = SPARE_LIMIT;
   c->pages.reserve(2 * n);
   c->grainPages = grain >> c->pageShift;
   if (b->maxReadAheadSize != 0) {
      c->useExtra = b->useExtraReadAhead;
      c->maxRA = std::max<uint64_t>(1, b->maxReadAheadSize >> c->pageShift);
      uint64_t q = std::max<uint64_t>(1, n >> 2);
      c->raListStep = q;
      uint64_t limit = q;
      c->raListCap = std::max(n, 4 * c->maxRA);
      c->perIOPages = std::min<uint64_t>(128 >> c->pageShift, c->maxRA);
      c->minRA = b->minReadAheadSize >> c->pageShift;
      c->seqThresholdPages = b->sequentialThreshold >> c->pageShift;
      if (c->minRA != 0) {
         c->raListStep = std::max(c->raListStep, c->minRA);
         limit = std::max(limit, 4 * c->minRA);
         c->perIOPages = std::max(c->perIOPages, c->minRA);
      }
      c->extraBudget = c->useExtra;
      c->lastLength = c->seqThresholdPages;
      c->curRA = c->minRA;
      c->readAheadLimit = limit;
      c->curMaxRA = c->maxRA;
      c->maxRunPages = std::min(c->perIOPages, c->maxRA);
   }
   c->capacityPages = (c->capacity + b->pageSize - 1) >> c->pageShift;
   char *name = DiskLib_GetDisplayPath(chain->head->link->descriptor->path);
   c->name = name;
   free(name);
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
   while (!c->fillQueue.empty()) {
      ReleasePage(c, c->fillQueue.begin()->second);
   }
   ChainOps(c->chain)->Sync(c->chain);
   /* Nothing is pooled from here on: read-ahead pages go first, then demand pages. */
   c->spareLimit = 0;
   for (std::list<Page *> *list : {&c->readAheadList, &c->demandList}) {
      while (!list->empty()) {
         Page *p = list->back();
         if (!p->valid) {
            Log_Message("DISKLIB-CACHE: page %llu still filling at teardown\n",
                        (unsigned long long)p->page);
         }
         p->valid = false;
         ReleasePage(c, p);
      }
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
   stats->demandPages = c->demandList.size();
   stats->readAheadListPages = c->readAheadList.size();
   stats->readAheadLimit = c->readAheadLimit;
   stats->readCount = c->readCount;
   stats->curReadAhead = c->curRA;
   stats->raStart = c->raStart;
   stats->raEnd = c->raEnd;
   stats->queuedPages = c->fillQueue.size();
   stats->busyReadAhead = c->busyReadAhead;
}

std::vector<std::string>
DiskCache_DumpLines(const char *name, const char *pagePart,
                    const std::vector<std::string> &entries)
{
   /* One log message is formatted in 4096 bytes: each part, its " ]" and newline fit in that. */
   enum : size_t { TEXT_ROOM = 4096, HEAD_LIMIT = TEXT_ROOM - 4, ENTRY_LIMIT = TEXT_ROOM - 6 };
   std::vector<std::string> lines;
   std::string label = std::string("DISKLIB-CACHE 3779 \"") + name + "\": ";
   std::string text = label;
   if (label.size() + strlen(pagePart) > HEAD_LIMIT) {
      lines.push_back(label.substr(0, HEAD_LIMIT));
      text.clear();
   }
   text += pagePart;
   text = text.substr(0, HEAD_LIMIT);
   for (const std::string &e : entries) {
      if (text.size() + e.size() > ENTRY_LIMIT) {
         lines.push_back(text);
         text = "DISKLIB-CACHE 3779 ...";
      }
      text += e;
   }
   lines.push_back(text + " ]");
   return lines;
}

void
DiskCache_LogDump(const char *name, const char *pagePart, const std::vector<std::string> &entries)
{
   for (const std::string &line : DiskCache_DumpLines(name, pagePart, entries)) {
      Log_Message("%s\n", line.c_str());
   }
}
