/*
 * diskCache.h --
 *
 *    The block cache of an open disk: copies of fixed-size pages of the
 *    disk in memory, between DiskLib_QueueIO and the chain. Reads are
 *    served from valid pages; missing pages are fetched from the chain
 *    in runs of consecutive pages (one request, one scatter entry per
 *    page), and sequential readers get pages read ahead of them. Writes
 *    are never held back: each goes to the chain at once and the cache
 *    only updates the pages it holds.
 *
 *    States of a page:
 *
 *       (none) --a read misses it--> filling
 *       (none) --read-ahead--> queued --issued, or a read wants it--> filling
 *       filling --fill completes--> valid (its waiting reads are served)
 *       filling --a write covers it--> filling (its data laid over at the fill's end)
 *       filling --fill fails, or a write that covered it meanwhile failed--> (none)
 *       queued/valid read-ahead --a write covers it--> (none)
 *       valid --a write covers it--> valid (the written data copied in)
 *       valid --the write fails--> (none) (no stale copy survives)
 *       valid --least recently used past the cache's size--> (none)
 *
 *    A read served from a page that a write queued before it is still
 *    writing completes only when that write has ended; a read over an
 *    uncached page with writes in flight goes to the chain as it is.
 *    Calls into one cache, completions included, come one at a time (the
 *    handle layer's rule).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"
#include "disklib/diskObject.h"

struct DiskCache;
struct DiskCachePage;
struct DiskChain;

/* Flags of a cached page. */
enum : uint32_t {
   DISKCACHE_PAGE_DEMAND = 0x01,      /* on the demand list (a read touched it) */
   DISKCACHE_PAGE_HASHED = 0x02,      /* in the page table */
   DISKCACHE_PAGE_FILLING = 0x04,     /* contents not valid yet: its fill is in flight or next */
   DISKCACHE_PAGE_VALID = 0x08,
   DISKCACHE_PAGE_READ_AHEAD = 0x10,  /* fetched ahead of a reader; on the read-ahead list */
   DISKCACHE_PAGE_NO_RECYCLE = 0x20,  /* freed, not pooled, when released (alone: a pooled page) */
   DISKCACHE_PAGE_QUEUED = 0x40,      /* waits in the fill queue, fill not issued */
   DISKCACHE_PAGE_RUN_START = 0x80,   /* first page of a read-ahead run in flight */
};

/* The parameter block a cache receives (sizes in sectors). */
struct DiskCacheBlock {
   uint64_t maxSize;
   uint32_t pageSize;
   uint32_t minReadAheadSize;
   uint32_t maxReadAheadSize;   /* 0: no read-ahead */
   uint32_t maxSeqReadAhead;
   uint32_t maxReadAheadBusyCount;
   uint32_t sequentialThreshold;
   uint32_t useExtraReadAhead;
   uint32_t updateFrequency;
};

/* The block from the library's options. */
void DiskCache_BlockFromOptions(const DiskCacheParams *options, DiskCacheBlock *block);

/*
 * A cache for the chain. Kind 1 for a page size that is not a power of
 * two in 1..128, a maxSize below the page size, or a read-ahead size
 * that is below the page or above maxSize. The block is updated in place
 * (a page size lowered to a sparse disk's grain, a busy count of 0
 * raised to 1).
 */
DiskLibError DiskCache_Create(DiskChain *chain, DiskCacheBlock *block, DiskCache **cache);
/* Queues a request; always pending: the completion record gets the outcome. */
DiskLibError DiskCache_QueueIO(DiskCache *cache, const AioMgrRequest *request,
                               DiskLibCompletion *completion);
/* Syncs the chain and frees every page (no request may be outstanding). */
void DiskCache_Destroy(DiskCache *cache);
/* The adjusted block the cache works with. */
const DiskCacheBlock *DiskCache_Params(const DiskCache *cache);
/* The cached page (filling, valid or queued) of a page number, or NULL. */
DiskCachePage *DiskCache_Lookup(DiskCache *cache, uint64_t page);
uint32_t DiskCache_PageFlags(const DiskCachePage *page);
/*
 * The bucket of a page number in a table whose mask is its bucket count
 * less one: the page number's two 32-bit halves exclusive-or'd, times
 * 16308 modulo 2^32, masked.
 */
uint64_t DiskCache_BucketIndex(uint64_t page, uint64_t tableMask);

/* Counters for tests and statistics. */
struct DiskCacheStats {
   uint64_t hits;            /* pages served from memory */
   uint64_t fills;           /* page runs read from the chain */
   uint64_t readAheadPages;
   uint64_t waitedForWrites; /* reads served from a page but held behind a write */
   uint64_t pages;           /* pages held now */
   uint64_t demandPages;     /* ... of them on the demand list */
   uint64_t readAheadListPages;
   uint64_t readAheadLimit;  /* the read-ahead list's limit now */
   uint64_t readCount;       /* read requests seen */
   uint64_t curReadAhead;    /* pages read ahead of the next sequential read */
   uint64_t raStart;         /* the read-ahead window (pages) */
   uint64_t raEnd;
   uint64_t queuedPages;     /* read-ahead waiting to be issued */
   uint32_t busyReadAhead;   /* read-ahead runs in flight */
};
void DiskCache_GetStats(const DiskCache *cache, DiskCacheStats *stats);

/*
 * Logs the state of a page a read waits behind: lines that each fit one
 * log message (4096 bytes): the label with the cache's name, the page part,
 * then the entries of the requests on the page; entries that do not fit
 * go on in continuation lines.
 */
void DiskCache_LogDump(const char *name, const char *pagePart,
                       const std::vector<std::string> &entries);
/* The lines DiskCache_LogDump logs. */
std::vector<std::string> DiskCache_DumpLines(const char *name, const char *pagePart,
                                             const std::vector<std::string> &entries);
