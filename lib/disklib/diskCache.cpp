/*
 * diskCache.cpp --
 *
 *    The block cache (disklib/diskCache.h). Pages live in a hash table of
 *    twice as many buckets as the cache holds pages and on one of two
 *    least-recently-used lists: the demand list (pages a read touched, at
 *    most maxSize of them) and the read-ahead list (pages fetched ahead of
 *    a reader, whose limit grows with the reader's window).
 *
 *    Every request on a page that must wait is a waiter on that page, in
 *    arrival order. A read's byte count (in the cache's copy of the
 *    request) is what is still owed to the caller: bytes copied from a
 *    page at once are taken off it; a waiter remembers the bytes its page
 *    serves (servedBytes) and takes them off when it is credited; the
 *    read completes when nothing is owed, or at once with the error of a
 *    page that failed. A read is served from a valid page at once but
 *    waits when a write that came before it over the same sectors is
 *    still in flight; a page being filled serves its waiting reads when
 *    the fill completes, with the data of the writes that came before
 *    them laid over it (each write's part waits in a bounce buffer of its
 *    own). A read over an uncached page with writes in flight goes to the
 *    chain as it is.
 *
 *    Read-ahead follows a sequential reader: the window [raStart, raEnd]
 *    lies behind the previous read; a read that starts in it (or within
 *    the previous read's length of its start) grows the read-ahead size
 *    from the minimum, doubling it towards the maximum; a read elsewhere
 *    starts over at the minimum and drops queued read-ahead far from it;
 *    a read inside the previous read changes nothing. Read-ahead pages
 *    wait, queued in page order, and go out in runs (at most maxRunPages
 *    pages, cut at grain boundaries) while fewer than
 *    maxReadAheadBusyCount runs are busy. A read that wants a queued page
 *    takes it over as a demand fill. When a read-ahead run completes and
 *    nothing is queued or busy, a reader of large requests gets its window
 *    extended (useExtraReadAhead times per request).
 *
 *    Every I/O the cache sends to the chain is a DiskCacheIO from the
 *    cache's pool, whose embedded completion runs the fill or write
 *    completion; an I/O the chain refuses is logged and completed at once
 *    with the chain's error.
 */
#include "disklib/diskCache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>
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
constexpr uint64_t SPARE_LIMIT = 64;
constexpr uint32_t PAGE_PRESENT = DISKCACHE_PAGE_FILLING | DISKCACHE_PAGE_VALID |
                                  DISKCACHE_PAGE_QUEUED;

}  // namespace

/* Links one request to one page. */
struct DiskCacheWaiter {
   AioMgrRequest *request;        /* none once a write waiter is detached from its write */
   AioMgrRequest *bounce;         /* a write's data that arrived while the page filled */
   DiskLibCompletion *completion;
   uint64_t requestBytes;         /* the request's byte count when the waiter was made */
   uint64_t servedBytes;          /* bytes of the request this page satisfies */
   DiskLibError result;           /* pending until set */
   bool isWrite;
   DiskCacheWaiter *prev;
   DiskCacheWaiter *next;
};

struct DiskCachePage {
   uint64_t page;
   uint32_t bytes;
   uint32_t flags;
   AioMgrRequest fillRequest;   /* the page's side of copies: one entry, its buffer */
   std::list<DiskCachePage *>::iterator lru;   /* demandList, or readAheadList when readAhead */
   DiskCachePage *hashPrev;
   DiskCachePage *hashNext;
   DiskCacheWaiter *waiters;    /* in arrival order */
   DiskCacheWaiter *lastWaiter;
   uint64_t writesInFlight;
};

/* Writes in flight over a page that is not cached. */
struct DiskCacheWriteCount {
   uint64_t page;
   uint64_t count;
   DiskCacheWriteCount *hashPrev;
   DiskCacheWriteCount *hashNext;
   DiskCacheWriteCount *poolNext;
};

/* One I/O the cache sends to the chain. */
struct DiskCacheIO {
   AioMgrRequest *request;
   DiskCache *cache;
   DiskLibCompletion *callerCompletion;   /* a write's caller; none for a fill */
   DiskLibCompletion completion;
   uint64_t firstPage;                    /* a fill: its run of pages */
   uint64_t pageCount;
};

namespace {

/*
 * A table of 2N buckets, each a circular chain whose head is the entry
 * inserted last (T has page, hashPrev and hashNext).
 */
template <typename T>
struct CacheTable {
   std::vector<T *> buckets;
   uint64_t mask = 0;

   void Init(uint64_t pages)
   {
      buckets.assign(2 * pages, nullptr);
      mask = 2 * pages - 1;
   }
   T *&Bucket(uint64_t page) { return buckets[DiskCache_BucketIndex(page, mask)]; }
   void Insert(T *e)
   {
      T *&head = Bucket(e->page);
      if (head == nullptr) {
         e->hashPrev = e->hashNext = e;
      } else {
         e->hashNext = head;
         e->hashPrev = head->hashPrev;
         head->hashPrev->hashNext = e;
         head->hashPrev = e;
      }
      head = e;
   }
   void Remove(T *e)
   {
      T *&head = Bucket(e->page);
      if (e->hashNext == e) {
         head = nullptr;
      } else {
         e->hashPrev->hashNext = e->hashNext;
         e->hashNext->hashPrev = e->hashPrev;
         if (head == e) {
            head = e->hashNext;
         }
      }
      e->hashPrev = e->hashNext = nullptr;
   }
   template <typename Match>
   T *Find(uint64_t page, Match match)
   {
      T *head = Bucket(page);
      T *e = head;
      if (e != nullptr) {
         do {
            if (e->page == page && match(e)) {
               return e;
            }
            e = e->hashNext;
         } while (e != head);
      }
      return nullptr;
   }
};

}  // namespace

struct DiskCache {
   std::string name;                  /* the disk's display path, for log lines */
   DiskChain *chain;
   std::list<DiskCachePage *> demandList;      /* most recently used first */
   uint64_t demandLimit;
   std::map<uint64_t, DiskCachePage *> fillQueue;   /* queued read-ahead, in page order */
   std::vector<DiskCachePage *> sparePages;
   uint64_t spareLimit;
   DiskCacheWaiter *spareWaiters;     /* linked through next */
   uint64_t spareWaiterCount;
   uint64_t spareWaiterLimit;
   DiskCacheWriteCount *spareWriteCounts;
   CacheTable<DiskCachePage> pageTable;
   CacheTable<DiskCacheWriteCount> writeCountTable;
   uint32_t pageShift;
   uint64_t grainPages;       /* runs are cut at multiples of it (0: never) */
   uint64_t capacity;
   uint64_t capacityPages;
   /* Read-ahead. */
   uint64_t raStart;          /* the read-ahead window (pages) */
   uint64_t raEnd;
   uint64_t lastRequestStart;   /* the previous read request */
   uint64_t lastRequestSectors;
   uint64_t lastRequestBytes;
   uint64_t curRA;            /* read-ahead size now (pages) */
   uint64_t curMaxRA;
   uint64_t lastLength;       /* pages of the previous sequential read */
   uint64_t maxRunPages;      /* pages of one read-ahead run */
   uint64_t extraBudget;      /* window extensions left for the current request */
   uint64_t raListStep;
   uint64_t raListCap;
   uint64_t minRA;
   uint64_t maxRA;
   uint64_t seqThresholdPages;
   uint64_t perIOPages;
   uint64_t useExtra;
   std::list<DiskCachePage *> readAheadList;   /* most recently used first */
   uint64_t readAheadLimit;   /* grows with the window, by raListStep up to raListCap */
   DiskCacheBlock params;
   uint64_t readCount;        /* read requests seen */
   uint32_t busyReadAhead;    /* read-ahead runs in flight */
   ObjPool ioPool;            /* DiskCacheIO records */
   DiskCacheStats stats;
};

namespace {

typedef std::vector<DiskCacheWaiter *> WaiterList;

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

uint64_t
FirstPage(const DiskCache *c, const AioMgrRequest *r)
{
   return r->startSector >> c->pageShift;
}

uint64_t
LastPage(const DiskCache *c, const AioMgrRequest *r)
{
   return (r->startSector + r->sectorCount - 1) >> c->pageShift;
}

bool
SectorsOverlap(const AioMgrRequest *a, const AioMgrRequest *b)
{
   return a->startSector < b->startSector + b->sectorCount &&
          b->startSector < a->startSector + a->sectorCount;
}

DiskCachePage *
Lookup(DiskCache *c, uint64_t page)
{
   return c->pageTable.Find(page,
                            [](const DiskCachePage *p) { return (p->flags & PAGE_PRESENT) != 0; });
}

DiskCacheWriteCount *
FindWriteCount(DiskCache *c, uint64_t page)
{
   return c->writeCountTable.Find(page, [](const DiskCacheWriteCount *) { return true; });
}

void
AddWriteCount(DiskCache *c, uint64_t page, uint64_t count)
{
   DiskCacheWriteCount *wc = FindWriteCount(c, page);
   if (wc == nullptr) {
      wc = c->spareWriteCounts;
      if (wc != nullptr) {
         c->spareWriteCounts = wc->poolNext;
      } else {
         wc = new DiskCacheWriteCount;
      }
      *wc = DiskCacheWriteCount{page, 0, nullptr, nullptr, nullptr};
      c->writeCountTable.Insert(wc);
   }
   wc->count += count;
}

/* Subtracts a write that ended from the counts of its pages. */
void
SubtractWrite(DiskCache *c, const AioMgrRequest *write)
{
   for (uint64_t k = FirstPage(c, write); k <= LastPage(c, write); k++) {
      DiskCachePage *p = Lookup(c, k);
      if (p != nullptr && p->writesInFlight != 0) {
         p->writesInFlight--;
         continue;
      }
      DiskCacheWriteCount *wc = FindWriteCount(c, k);
      if (wc != nullptr && --wc->count == 0) {
         c->writeCountTable.Remove(wc);
         wc->poolNext = c->spareWriteCounts;
         c->spareWriteCounts = wc;
      }
   }
}

/* ---- Waiters ---- */

DiskCacheWaiter *
NewWaiter(DiskCache *c, bool isWrite, AioMgrRequest *request, DiskLibCompletion *completion)
{
   DiskCacheWaiter *w = c->spareWaiters;
   if (w != nullptr) {
      c->spareWaiters = w->next;
      c->spareWaiterCount--;
   } else {
      w = new DiskCacheWaiter;
   }
   *w = DiskCacheWaiter{request, nullptr, completion, request->byteCount, 0, DISKLIBERR_PENDING,
                        isWrite, nullptr, nullptr};
   return w;
}

void
FreeBounce(DiskCacheWaiter *w)
{
   if (w->bounce != nullptr) {
      free(w->bounce->entries[0].base);
      AioMgr_FreeRequest(w->bounce);
      w->bounce = nullptr;
   }
}

void
FreeWaiter(DiskCache *c, DiskCacheWaiter *w)
{
   FreeBounce(w);
   if (c->spareWaiterCount < c->spareWaiterLimit) {
      w->next = c->spareWaiters;
      c->spareWaiters = w;
      c->spareWaiterCount++;
   } else {
      delete w;
   }
}

void
AttachWaiter(DiskCachePage *p, DiskCacheWaiter *w)
{
   w->next = nullptr;
   w->prev = p->lastWaiter;
   if (p->lastWaiter != nullptr) {
      p->lastWaiter->next = w;
   } else {
      p->waiters = w;
   }
   p->lastWaiter = w;
}

void
UnlinkWaiter(DiskCachePage *p, DiskCacheWaiter *w)
{
   (w->prev != nullptr ? w->prev->next : p->waiters) = w->next;
   (w->next != nullptr ? w->next->prev : p->lastWaiter) = w->prev;
   w->prev = w->next = nullptr;
}

/*
 * Whether a write still in flight that came before the waiter (all of
 * the page's waiters when before is none) covers sectors of the request.
 */
bool
WriteBefore(const DiskCachePage *p, const DiskCacheWaiter *before, const AioMgrRequest *request)
{
   for (const DiskCacheWaiter *w = p->waiters; w != nullptr && w != before; w = w->next) {
      if (w->isWrite && w->request != nullptr && SectorsOverlap(w->request, request)) {
         return true;
      }
   }
   return false;
}

/* Copies the page's part of a read waiter's request out; the bytes copied. */
uint64_t
CopyOut(DiskCachePage *p, DiskCacheWaiter *w)
{
   uint64_t owed = w->request->byteCount;
   w->request->byteCount = w->requestBytes;
   uint64_t n = AioMgr_CopyOverlap(&p->fillRequest, w->request, 9);
   w->request->byteCount = owed;
   return n;
}

/*
 * Takes the bytes a read waiter's page served off its request: a request
 * with nothing more owed joins the completion list, else the waiter goes.
 */
void
Credit(DiskCache *c, DiskCacheWaiter *w, WaiterList *done)
{
   AioMgrRequest *r = w->request;
   if (w->servedBytes == 0 || w->servedBytes > r->byteCount) {
      Panic("DISKLIB-CACHE: a page served %llu bytes of a read owed %llu\n",
            (unsigned long long)w->servedBytes, (unsigned long long)r->byteCount);
   }
   r->byteCount -= w->servedBytes;
   if (r->byteCount == 0) {
      w->result = DISKLIBERR_SUCCESS;
      done->push_back(w);
   } else {
      FreeWaiter(c, w);
   }
}

/*
 * Completes the reads of a list (each waiter's request is the cache's
 * copy of the read, freed here) with the I/O's status bytes.
 */
void
CompleteWaiters(DiskCache *c, const WaiterList &done, bool flag1, bool flag2)
{
   for (DiskCacheWaiter *w : done) {
      DiskLibCompletion *completion = w->completion;
      DiskLibError result = w->result;
      bool finished = w->request->byteCount == 0 || !DiskLib_IsSuccess(result);
      if (flag1) {
         completion->flag1 = true;
      }
      if (flag2) {
         completion->flag2 = true;
      }
      if (finished) {
         AioMgr_FreeRequest(w->request);
      }
      FreeWaiter(c, w);
      if (finished) {
         DiskLibIO_CompletePart(completion, completion->remaining.load(), result);
      }
   }
}

/* Removes a read's waiters from its pages other than except. */
void
DetachRead(DiskCache *c, const AioMgrRequest *request, const DiskCachePage *except)
{
   for (uint64_t k = FirstPage(c, request); k <= LastPage(c, request); k++) {
      DiskCachePage *p = Lookup(c, k);
      if (p == nullptr || p == except) {
         continue;
      }
      for (DiskCacheWaiter *w = p->waiters; w != nullptr; w = w->next) {
         if (!w->isWrite && w->request == request) {
            UnlinkWaiter(p, w);
            FreeWaiter(c, w);
            break;
         }
      }
   }
}

/* ---- Pages ---- */

DiskCachePage *
NewPage(uint64_t sectors)
{
   DiskCachePage *p = new DiskCachePage{};
   p->bytes = (uint32_t)(sectors * SECTOR);
   AioMgr_InitSingleRequest(&p->fillRequest, false, 0, sectors, SECTOR,
                            AlignedZeroed(p->bytes));
   return p;
}

void
FreePage(DiskCachePage *p)
{
   free(p->fillRequest.entries[0].base);
   delete p;
}

std::list<DiskCachePage *> &
ListOf(DiskCache *c, const DiskCachePage *p)
{
   return (p->flags & DISKCACHE_PAGE_READ_AHEAD) != 0 ? c->readAheadList : c->demandList;
}

/* A page for page k, with the flags demand or readAhead, filling, hashed. */
DiskCachePage *
AllocPage(DiskCache *c, uint64_t k, uint32_t kind)
{
   uint64_t size = (uint64_t)1 << c->pageShift;
   uint64_t sectors = std::min(size, c->capacity - k * size);
   DiskCachePage *p;
   if (sectors < size) {
      p = NewPage(sectors);
      p->flags = DISKCACHE_PAGE_NO_RECYCLE;
   } else if (!c->sparePages.empty()) {
      p = c->sparePages.back();
      c->sparePages.pop_back();
      p->flags = 0;
   } else {
      p = NewPage(size);
   }
   p->page = k;
   p->flags |= kind | DISKCACHE_PAGE_FILLING;
   p->fillRequest.startSector = k * size;
   p->fillRequest.byteCount = p->bytes;
   std::list<DiskCachePage *> &list = ListOf(c, p);
   list.push_front(p);
   p->lru = list.begin();
   c->pageTable.Insert(p);
   p->flags |= DISKCACHE_PAGE_HASHED;
   return p;
}

/*
 * Takes a page out of the cache (never one filling or queued, nor a
 * demand page with reads waiting): its write waiters go, its writes in
 * flight become a write count, and the page is pooled unless it is
 * noRecycle or the pool is full.
 */
void
ReleasePage(DiskCache *c, DiskCachePage *p)
{
   p->flags &= ~DISKCACHE_PAGE_VALID;
   while (p->waiters != nullptr) {
      DiskCacheWaiter *w = p->waiters;
      UnlinkWaiter(p, w);
      FreeWaiter(c, w);
   }
   c->pageTable.Remove(p);
   ListOf(c, p).erase(p->lru);
   if (p->writesInFlight != 0) {
      AddWriteCount(c, p->page, p->writesInFlight);
      p->writesInFlight = 0;
   }
   if ((p->flags & DISKCACHE_PAGE_NO_RECYCLE) == 0 && c->sparePages.size() < c->spareLimit) {
      p->flags = DISKCACHE_PAGE_NO_RECYCLE;
      c->sparePages.push_back(p);
   } else {
      FreePage(p);
   }
}

/*
 * Drops a page with an error: a queued page leaves the queue; otherwise
 * its reads take the error (collected in done, taken off their other
 * pages) and its writes' waiters go. Then the page is released.
 */
void
DropPage(DiskCache *c, DiskCachePage *p, DiskLibError err, WaiterList *done)
{
   if ((p->flags & DISKCACHE_PAGE_QUEUED) != 0) {
      c->fillQueue.erase(p->page);
      p->flags &= ~DISKCACHE_PAGE_QUEUED;
   } else {
      p->flags &= ~(DISKCACHE_PAGE_FILLING | DISKCACHE_PAGE_VALID);
      DiskCacheWaiter *next;
      for (DiskCacheWaiter *w = p->waiters; w != nullptr; w = next) {
         next = w->next;
         if (!w->isWrite) {
            UnlinkWaiter(p, w);
            DetachRead(c, w->request, p);
            w->result = err;
            done->push_back(w);
         }
      }
   }
   ReleasePage(c, p);
}

/* A page a read touched: a demand page at the head of demandList. */
void
MakeDemand(DiskCache *c, DiskCachePage *p)
{
   c->demandList.splice(c->demandList.begin(), ListOf(c, p), p->lru);
   p->lru = c->demandList.begin();
   p->flags = (p->flags & ~DISKCACHE_PAGE_READ_AHEAD) | DISKCACHE_PAGE_DEMAND;
}

bool
Releasable(const DiskCache *c, const DiskCachePage *p)
{
   if ((p->flags & (DISKCACHE_PAGE_FILLING | DISKCACHE_PAGE_QUEUED)) != 0) {
      return false;
   }
   if ((p->flags & DISKCACHE_PAGE_DEMAND) != 0) {
      for (const DiskCacheWaiter *w = p->waiters; w != nullptr; w = w->next) {
         if (!w->isWrite) {
            return false;
         }
      }
   }
   return c->maxRA == 0 || p->page < c->raStart || p->page > c->raEnd;
}

/* Releases least recently used pages of a list past its limit. */
void
TrimList(DiskCache *c, std::list<DiskCachePage *> &list, uint64_t limit)
{
   auto it = list.end();
   while (list.size() > limit && it != list.begin()) {
      --it;
      DiskCachePage *p = *it;
      if (!Releasable(c, p)) {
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

/* ---- I/O to the chain ---- */

/*
 * Sends a request to the chain through a pooled DiskCacheIO whose
 * completion runs done; a refusal is logged and completes it at once.
 */
void
IssueIO(DiskCache *c, AioMgrRequest *request, DiskLibCompletion *caller, DiskLibCompletionFn done,
        uint64_t firstPage, uint64_t pageCount)
{
   DiskCacheIO *io = new (ObjPool_Alloc(&c->ioPool)) DiskCacheIO{};
   io->request = request;
   io->cache = c;
   io->callerCompletion = caller;
   io->firstPage = firstPage;
   io->pageCount = pageCount;
   DiskLibCompletion_Init(&io->completion, request->byteCount, done, io, false);
   uint64_t start = request->startSector;
   uint64_t sectors = request->sectorCount;
   bool isWrite = request->isWrite != 0;
   AioMgrRequest *copy = AioMgr_CopyRequest(request);
   DiskLibError err = ChainOps(c->chain)->QueueIO(c->chain, copy, &io->completion, 0);
   AioMgr_FreeRequest(copy);
   if (err != DISKLIBERR_PENDING) {
      Log_Message("DISKLIB-CACHE: \"%s\": %s of %llu sectors at %llu refused: %s\n",
                  c->name.c_str(), isWrite ? "write" : "read", (unsigned long long)sectors,
                  (unsigned long long)start, DiskLib_ErrorText(err));
      DiskLibIO_CompletePart(&io->completion, io->completion.remaining.load(), err);
   }
}

/* A request passed to the chain as it is, with the caller's completion. */
void
PassThrough(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   AioMgrRequest *copy = AioMgr_CopyRequest(request);
   uint64_t bytes = copy->byteCount;
   DiskLibError err = ChainOps(c->chain)->QueueIO(c->chain, copy, completion, 0);
   AioMgr_FreeRequest(copy);
   if (err != DISKLIBERR_PENDING) {
      DiskLibIO_CompletePart(completion, bytes, err);
   }
}

/* What a completed I/O carried, taken out of its record (which goes back to the pool). */
struct EndedIO {
   DiskCache *cache;
   AioMgrRequest *request;
   DiskLibCompletion *caller;
   uint64_t firstPage;
   uint64_t pageCount;
   bool flag1;
   bool flag2;
};

EndedIO
TakeIO(void *data)
{
   DiskCacheIO *io = static_cast<DiskCacheIO *>(data);
   EndedIO e{io->cache,     io->request,           io->callerCompletion, io->firstPage,
             io->pageCount, io->completion.flag1, io->completion.flag2};
   ObjPool_Free(io);
   return e;
}

/* ---- Fills ---- */

void FillDone(void *data, DiskLibError result);

/* One read of consecutive pages (one scatter entry per page). */
void
IssueRun(DiskCache *c, const std::vector<DiskCachePage *> &pages)
{
   DiskCachePage *first = pages[0];
   first->flags |= DISKCACHE_PAGE_RUN_START;
   if ((first->flags & DISKCACHE_PAGE_READ_AHEAD) != 0) {
      c->busyReadAhead++;   /* runStart stays until the run completes */
   } else {
      first->flags &= ~DISKCACHE_PAGE_RUN_START;
   }
   AioMgrRequest *request;
   if (pages.size() == 1) {
      request = &first->fillRequest;
   } else {
      request = AioMgr_AllocRequest((uint32_t)pages.size());
      request->isWrite = 0;
      request->startSector = first->fillRequest.startSector;
      request->entries = request->inlineEntries;
      request->entryCount = (uint32_t)pages.size();
      uint64_t bytes = 0;
      for (size_t k = 0; k < pages.size(); k++) {
         request->inlineEntries[k] = pages[k]->fillRequest.entries[0];
         bytes += pages[k]->bytes;
      }
      request->byteCount = bytes;
      request->sectorCount = bytes / SECTOR;
   }
   c->stats.fills++;
   IssueIO(c, request, nullptr, FillDone, first->page, pages.size());
}

/* Sends pages (ascending) to the chain in runs of consecutive pages. */
void
IssueFills(DiskCache *c, const std::vector<DiskCachePage *> &batch)
{
   std::vector<std::vector<DiskCachePage *>> runs;
   for (DiskCachePage *p : batch) {
      if (runs.empty() || p->page != runs.back().back()->page + 1) {
         runs.emplace_back();
      }
      runs.back().push_back(p);
   }
   for (const std::vector<DiskCachePage *> &run : runs) {
      IssueRun(c, run);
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
   std::vector<std::vector<DiskCachePage *>> runs;
   std::vector<DiskCachePage *> run;
   for (auto it = c->fillQueue.begin(); it != c->fillQueue.end();) {
      DiskCachePage *p = it->second;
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
      p->flags = (p->flags & ~DISKCACHE_PAGE_QUEUED) | DISKCACHE_PAGE_FILLING;
      run.push_back(p);
      it = c->fillQueue.erase(it);
   }
   if (!run.empty()) {
      runs.push_back(std::move(run));
   }
   for (const std::vector<DiskCachePage *> &r : runs) {
      IssueRun(c, r);
   }
}

/*
 * Queues read-ahead of the count pages after page after (none when a
 * write is in flight over one of them that is not cached): the number of
 * pages allocated here or already queued. A page a read touched stays as
 * it is; another cached page becomes the most recently used read-ahead
 * page.
 */
uint64_t
QueueReadAhead(DiskCache *c, uint64_t after, uint64_t count)
{
   uint64_t end = std::min(after + 1 + count, c->capacityPages);
   for (uint64_t k = after + 1; k < end; k++) {
      if (FindWriteCount(c, k) != nullptr) {
         return 0;
      }
   }
   bool wasEmpty = c->fillQueue.empty();
   uint64_t lastQueued = wasEmpty ? 0 : c->fillQueue.rbegin()->first;
   uint64_t queued = 0;
   uint64_t lastAdded = 0;
   bool added = false;
   for (uint64_t k = after + 1; k < end; k++) {
      DiskCachePage *p = Lookup(c, k);
      if (p == nullptr) {
         p = AllocPage(c, k, DISKCACHE_PAGE_READ_AHEAD);
         p->flags = (p->flags & ~DISKCACHE_PAGE_FILLING) | DISKCACHE_PAGE_QUEUED;
         c->fillQueue[k] = p;
         c->stats.readAheadPages++;
         lastAdded = k;
         added = true;
      } else if ((p->flags & DISKCACHE_PAGE_DEMAND) == 0) {
         c->readAheadList.splice(c->readAheadList.begin(), c->readAheadList, p->lru);
         p->lru = c->readAheadList.begin();
      }
      if ((p->flags & DISKCACHE_PAGE_QUEUED) != 0) {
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
   WaiterList none;
   while (!c->fillQueue.empty() && c->fillQueue.begin()->first < low) {
      DropPage(c, c->fillQueue.begin()->second, DISKLIBERR_FAILED, &none);
   }
   while (!c->fillQueue.empty() && c->fillQueue.rbegin()->first >= high) {
      DropPage(c, c->fillQueue.rbegin()->second, DISKLIBERR_FAILED, &none);
   }
}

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

/*
 * A filled page serves its waiters in order: a read gets its part (and is
 * credited unless a write before it is still in flight over its sectors);
 * a write's bounce data is laid over the page, and its waiter goes when
 * the write has already succeeded. When a write over the page failed, the
 * disk may hold either data: the page goes once nothing waits on it (or
 * at once, failing what still waits, when something does).
 */
void
FinishPage(DiskCache *c, DiskCachePage *p, WaiterList *done)
{
   DiskLibError failedWrite = DISKLIBERR_SUCCESS;
   DiskCacheWaiter *next;
   for (DiskCacheWaiter *w = p->waiters; w != nullptr; w = next) {
      next = w->next;
      if (!w->isWrite) {
         w->servedBytes = CopyOut(p, w);
         if (!WriteBefore(p, w, w->request)) {
            UnlinkWaiter(p, w);
            Credit(c, w, done);
         }
         continue;
      }
      if (w->result != DISKLIBERR_PENDING && !DiskLib_IsSuccess(w->result)) {
         failedWrite = w->result;
      } else if (w->bounce != nullptr) {
         if (w->bounce->byteCount == p->bytes) {
            std::swap(w->bounce->entries[0].base, p->fillRequest.entries[0].base);
         } else {
            AioMgr_CopyOverlap(w->bounce, &p->fillRequest, 9);
         }
      }
      FreeBounce(w);
      if (w->result != DISKLIBERR_PENDING) {
         UnlinkWaiter(p, w);
         FreeWaiter(c, w);
      }
   }
   p->flags = (p->flags & ~DISKCACHE_PAGE_FILLING) | DISKCACHE_PAGE_VALID;
   if (!DiskLib_IsSuccess(failedWrite)) {
      if (p->waiters == nullptr) {
         ReleasePage(c, p);
      } else {
         DropPage(c, p, failedWrite, done);
      }
   }
}

void
FillDone(void *data, DiskLibError result)
{
   EndedIO e = TakeIO(data);
   DiskCache *c = e.cache;
   uint64_t firstPage = e.firstPage;
   uint64_t pageCount = e.pageCount;
   DiskCachePage *first = Lookup(c, firstPage);
   if (first != nullptr && (first->flags & DISKCACHE_PAGE_RUN_START) != 0) {
      first->flags &= ~DISKCACHE_PAGE_RUN_START;
      c->busyReadAhead--;
   }
   if (c->maxRA != 0) {
      ExtendReadAhead(c);
      IssueFromQueue(c);
   }
   WaiterList done;
   for (uint64_t k = firstPage; k < firstPage + pageCount; k++) {
      DiskCachePage *p = Lookup(c, k);
      if (p == nullptr || (p->flags & DISKCACHE_PAGE_FILLING) == 0) {
         continue;
      }
      p->fillRequest.byteCount = p->bytes;
      if (DiskLib_IsSuccess(result)) {
         FinishPage(c, p, &done);
      } else {
         DropPage(c, p, result, &done);
      }
   }
   if (pageCount > 1) {
      AioMgr_FreeRequest(e.request);
   }
   CompleteWaiters(c, done, e.flag1, e.flag2);
}

/* ---- Read-ahead window ---- */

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
DumpPage(DiskCache *c, const DiskCachePage *p)
{
   std::vector<std::string> entries;
   char entry[64];
   for (const DiskCacheWaiter *w = p->waiters; w != nullptr; w = w->next) {
      const AioMgrRequest *r = w->request != nullptr ? w->request : w->bounce;
      if (r != nullptr) {
         snprintf(entry, sizeof entry, " %s %llu+%llu", w->isWrite ? "W" : "R",
                  (unsigned long long)r->startSector, (unsigned long long)r->sectorCount);
         entries.push_back(entry);
      }
   }
   uint32_t f = p->flags;
   char head[96];
   snprintf(head, sizeof head, "page %llu%s%s%s%s%s%s [", (unsigned long long)p->page,
            (f & DISKCACHE_PAGE_DEMAND) != 0 ? " D" : "",
            (f & DISKCACHE_PAGE_HASHED) != 0 ? " H" : "",
            (f & DISKCACHE_PAGE_FILLING) != 0 ? " L" : "",
            (f & DISKCACHE_PAGE_VALID) != 0 ? " V" : "",
            (f & DISKCACHE_PAGE_READ_AHEAD) != 0 ? " R" : "",
            (f & DISKCACHE_PAGE_NO_RECYCLE) != 0 ? " F" : "");
   DiskCache_LogDump(c->name.c_str(), head, entries);
}

/* ---- Requests ---- */

void
Read(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   uint64_t first = FirstPage(c, request);
   uint64_t last = LastPage(c, request);
   for (uint64_t k = first; k <= last; k++) {
      if (FindWriteCount(c, k) != nullptr) {
         PassThrough(c, request, completion);
         return;
      }
   }
   uint64_t readAhead = 0;
   if (c->maxRA != 0) {
      c->extraBudget = c->useExtra;
      readAhead = ReadAheadSize(c, request, first, last);
   }
   c->readCount++;
   AioMgrRequest *op = AioMgr_CopyRequest(request);   /* its byte count: what is still owed */
   uint64_t bytes = op->byteCount;
   bool behindWrite = false;
   std::vector<DiskCachePage *> batch;
   for (uint64_t k = first; k <= last; k++) {
      DiskCachePage *p = Lookup(c, k);
      DiskCacheWaiter *w;
      if (p == nullptr) {
         p = AllocPage(c, k, DISKCACHE_PAGE_DEMAND);
         batch.push_back(p);
         w = NewWaiter(c, false, op, completion);
         w->requestBytes = bytes;
         AttachWaiter(p, w);
         continue;
      }
      MakeDemand(c, p);
      if ((p->flags & DISKCACHE_PAGE_QUEUED) != 0) {
         /* Wanted now: read as part of this request. */
         c->fillQueue.erase(k);
         p->flags = (p->flags & ~DISKCACHE_PAGE_QUEUED) | DISKCACHE_PAGE_FILLING;
         batch.push_back(p);
      }
      if ((p->flags & DISKCACHE_PAGE_FILLING) != 0) {
         w = NewWaiter(c, false, op, completion);
         w->requestBytes = bytes;
         AttachWaiter(p, w);
         continue;
      }
      uint64_t owed = op->byteCount;
      op->byteCount = bytes;
      uint64_t served = AioMgr_CopyOverlap(&p->fillRequest, op, 9);
      op->byteCount = owed;
      c->stats.hits++;
      if (WriteBefore(p, nullptr, op)) {
         /* Served, but done only once the writes before it have ended. */
         behindWrite = true;
         DumpPage(c, p);
         w = NewWaiter(c, false, op, completion);
         w->requestBytes = bytes;
         w->servedBytes = served;
         AttachWaiter(p, w);
      } else {
         op->byteCount -= served;
      }
   }
   if (behindWrite) {
      c->stats.waitedForWrites++;
   }
   if (readAhead != 0) {
      QueueReadAhead(c, last, readAhead);
   }
   if (!batch.empty()) {
      IssueFills(c, batch);   /* op may be complete and gone from here on */
   } else {
      bool served = op->byteCount == 0;   /* nothing else can complete it then */
      if (c->busyReadAhead == 0) {
         IssueFromQueue(c);
      }
      if (served) {
         AioMgr_FreeRequest(op);
         DiskLibIO_CompletePart(completion, completion->remaining.load(), DISKLIBERR_SUCCESS);
      }
   }
   Trim(c);
}

/* A write with no cached page: only the counts of its pages. */
void
PlainWriteDone(void *data, DiskLibError result)
{
   EndedIO e = TakeIO(data);
   if (DiskLib_IsSuccess(result)) {
      e.request->byteCount = 0;
   }
   SubtractWrite(e.cache, e.request);
   AioMgr_FreeRequest(e.request);
   DiskLibIO_CompletePart(e.caller, e.caller->remaining.load(), result);
}

/*
 * A write over cached pages: on a page still filling, its waiter keeps
 * the result for the fill's end; on a valid page a failure drops the
 * page, and a success lets the reads behind it that no other write holds
 * complete.
 */
void
WriteDone(void *data, DiskLibError result)
{
   EndedIO e = TakeIO(data);
   DiskCache *c = e.cache;
   AioMgrRequest *write = e.request;
   DiskLibCompletion *caller = e.caller;
   bool flag1 = e.flag1;
   bool flag2 = e.flag2;
   if (DiskLib_IsSuccess(result)) {
      write->byteCount = 0;
   }
   if (c->maxRA != 0) {
      IssueFromQueue(c);
   }
   SubtractWrite(c, write);
   WaiterList done;
   for (uint64_t k = FirstPage(c, write); k <= LastPage(c, write); k++) {
      DiskCachePage *p = Lookup(c, k);
      DiskCacheWaiter *w = p != nullptr ? p->waiters : nullptr;
      while (w != nullptr && !(w->isWrite && w->request == write)) {
         w = w->next;
      }
      if (w == nullptr) {
         continue;
      }
      if ((p->flags & DISKCACHE_PAGE_FILLING) != 0) {
         w->result = result;   /* the fill's end lays its bounce data over, or drops the page */
         w->request = nullptr;
         w->completion = nullptr;
      } else if (!DiskLib_IsSuccess(result)) {
         DropPage(c, p, result, &done);   /* it may not match the disk now */
      } else {
         DiskCacheWaiter *next = w->next;
         UnlinkWaiter(p, w);
         FreeWaiter(c, w);
         for (DiskCacheWaiter *r = next; r != nullptr; r = next) {
            next = r->next;
            if (!r->isWrite && !WriteBefore(p, r, r->request)) {
               UnlinkWaiter(p, r);
               Credit(c, r, &done);
            }
         }
      }
   }
   if (flag1) {
      caller->flag1 = true;
   }
   if (flag2) {
      caller->flag2 = true;
   }
   AioMgr_FreeRequest(write);
   DiskLibIO_CompletePart(caller, caller->remaining.load(), result);
   CompleteWaiters(c, done, flag1, flag2);
}

/* The part of a write over a page, in a zero-filled buffer of its own. */
AioMgrRequest *
MakeBounce(const DiskCachePage *p, const AioMgrRequest *request, bool zeros)
{
   uint64_t pageStart = p->fillRequest.startSector;
   uint64_t start = std::max(request->startSector, pageStart);
   uint64_t end = std::min(request->startSector + request->sectorCount,
                           pageStart + p->bytes / SECTOR);
   AioMgrRequest *b = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(b, false, start, end - start, SECTOR,
                            AlignedZeroed((end - start) * SECTOR));
   if (!zeros) {
      AioMgr_CopyOverlap(request, b, 9);
   }
   return b;
}

/* Writes a request's part into a valid page (a request without buffers writes zeros). */
void
WriteIntoPage(DiskCachePage *p, const AioMgrRequest *request, bool zeros)
{
   if (!zeros) {
      AioMgr_CopyOverlap(request, &p->fillRequest, 9);
      return;
   }
   uint64_t pageStart = p->fillRequest.startSector;
   uint64_t start = std::max(request->startSector, pageStart);
   uint64_t end = std::min(request->startSector + request->sectorCount,
                           pageStart + p->bytes / SECTOR);
   memset(static_cast<uint8_t *>(p->fillRequest.entries[0].base) + (start - pageStart) * SECTOR, 0,
          (end - start) * SECTOR);
}

void
Write(DiskCache *c, const AioMgrRequest *request, DiskLibCompletion *completion)
{
   if (c->maxRA != 0) {
      IssueFromQueue(c);
   }
   AioMgrRequest *write = AioMgr_CopyRequest(request);
   bool zeros = DiskLib_IsNullRequest(write);
   bool counted = false;
   WaiterList none;
   for (uint64_t k = FirstPage(c, write); k <= LastPage(c, write); k++) {
      DiskCachePage *p = Lookup(c, k);
      if (p != nullptr && (p->flags & DISKCACHE_PAGE_READ_AHEAD) != 0) {
         if ((p->flags & DISKCACHE_PAGE_FILLING) != 0) {
            counted = true;
         } else {
            DropPage(c, p, DISKLIBERR_FAILED, &none);   /* forget it rather than keep it current */
            p = nullptr;
         }
      }
      if (p == nullptr) {
         AddWriteCount(c, k, 1);
         continue;
      }
      p->writesInFlight++;
      DiskCacheWaiter *w = NewWaiter(c, true, write, completion);
      AttachWaiter(p, w);
      if ((p->flags & DISKCACHE_PAGE_FILLING) != 0) {
         /* Its fill may bring older data: the write's part goes over it when the fill ends. */
         w->bounce = MakeBounce(p, write, zeros);
         if ((p->flags & DISKCACHE_PAGE_DEMAND) != 0) {
            counted = true;
         }
      } else {
         WriteIntoPage(p, write, zeros);
         counted = true;
      }
   }
   IssueIO(c, write, completion, counted ? WriteDone : PlainWriteDone, 0, 0);
}

}  // namespace

uint64_t
DiskCache_BucketIndex(uint64_t page, uint64_t tableMask)
{
   uint32_t folded = (uint32_t)page ^ (uint32_t)(page >> 32);
   return (uint64_t)(uint32_t)(folded * 16308u) & tableMask;
}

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
   c->spareWaiterLimit = SPARE_LIMIT;
   c->pageTable.Init(n);
   c->writeCountTable.Init(n);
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
   ObjPool_Init(&c->ioPool, sizeof(DiskCacheIO));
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
   WaiterList done;
   while (!c->fillQueue.empty()) {
      DropPage(c, c->fillQueue.begin()->second, DISKLIBERR_FAILED, &done);
   }
   ChainOps(c->chain)->Sync(c->chain);
   /* Nothing is pooled from here on: read-ahead pages go first, then demand pages. */
   c->spareLimit = 0;
   c->spareWaiterLimit = 0;
   for (std::list<DiskCachePage *> *list : {&c->readAheadList, &c->demandList}) {
      while (!list->empty()) {
         DiskCachePage *p = list->back();
         if ((p->flags & DISKCACHE_PAGE_FILLING) != 0) {
            Log_Message("DISKLIB-CACHE: \"%s\": page %llu still filling at teardown\n",
                        c->name.c_str(), (unsigned long long)p->page);
         }
         p->flags |= DISKCACHE_PAGE_NO_RECYCLE;
         DropPage(c, p, DISKLIBERR_FAILED, &done);
      }
   }
   CompleteWaiters(c, done, false, false);
   for (DiskCachePage *p : c->sparePages) {
      FreePage(p);
   }
   while (c->spareWaiters != nullptr) {
      DiskCacheWaiter *w = c->spareWaiters;
      c->spareWaiters = w->next;
      delete w;
   }
   for (DiskCacheWriteCount *&head : c->writeCountTable.buckets) {
      while (head != nullptr) {
         DiskCacheWriteCount *wc = head;
         c->writeCountTable.Remove(wc);
         delete wc;
      }
   }
   while (c->spareWriteCounts != nullptr) {
      DiskCacheWriteCount *wc = c->spareWriteCounts;
      c->spareWriteCounts = wc->poolNext;
      delete wc;
   }
   ObjPool_Destroy(&c->ioPool);
   delete c;
}

const DiskCacheBlock *
DiskCache_Params(const DiskCache *c)
{
   return &c->params;
}

DiskCachePage *
DiskCache_Lookup(DiskCache *c, uint64_t page)
{
   return Lookup(c, page);
}

uint32_t
DiskCache_PageFlags(const DiskCachePage *p)
{
   return p->flags;
}

void
DiskCache_GetStats(const DiskCache *c, DiskCacheStats *stats)
{
   *stats = c->stats;
   stats->demandPages = c->demandList.size();
   stats->readAheadListPages = c->readAheadList.size();
   stats->pages = stats->demandPages + stats->readAheadListPages;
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
