/*
 * diskChain.h --
 *
 *    A disk chain: the links of one open disk from the child (link 0, the
 *    top, which takes the writes) down to the base. The handle layer
 *    reaches it only through DiskChain_Ops. A chain opens by following
 *    each descriptor's parent hint, routes the pieces of requests between
 *    its links (a piece the child does not hold goes to the parent; one no
 *    link holds reads as zeros), can pull data read from a parent up into
 *    the top link (copy-on-read), copies itself into another chain and
 *    folds a range of its links into one of them (combine).
 *
 *    States of a chain (chain->combine and its ended flag):
 *
 *       (none) --ChainOpen (DiskChain_Ops)--> idle (combine NULL)
 *       idle --DiskChain_Combine--> combining: DiskChain_CombineStep queues
 *          runs; CombineRunDone resumes it (through the continuation, or
 *          deferred while the chain polls and run by ChainSync through
 *          DiskChainRunDeferredSteps)
 *       combining --the last run, a failed run (CombineRunDone) or
 *          DiskChainCancelCombine: DiskChainEndCombine--> ended (the done
 *          function called once with the result)
 *       ended --the last outstanding run completes (CombineRunDone or
 *          DiskChainEndCombine itself): FreeCombine--> idle
 *       idle, combining --ChainClose (a running combine first ends as
 *          cancelled)--> (none)
 *       base chain --ChainAttach (its links now hang under the child's
 *          base): ChainClose--> (none)
 *       combining, ended --DiskChain_Combine--> refused (a combine runs)
 *
 *    Locks: the chain's mutex guards the combine state and the spans of
 *    copy-on-read, which completions on the I/O manager's threads change
 *    while the caller's thread queues requests. Nothing else of a chain
 *    is changed off the caller's thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "disklib/diskLink.h"
#include "disklib/diskObject.h"

/* Open flags the chain reads (with those of disklib/diskLibInt.h). */
enum : uint32_t {
   DISKCHAIN_OPEN_FOLLOW_PARENTS = 0x2,
   DISKCHAIN_OPEN_PARENTS_WRITABLE = 0x40,
   DISKCHAIN_OPEN_COPY_ON_READ = 0x80,
   DISKCHAIN_OPEN_KEEP_CONTENT_ID = 0x200,
};

/* Combine options (the last argument of the table's Combine). */
enum : uint32_t {
   DISKCHAIN_COMBINE_STEPPED = 0x1,          /* runs of combineSize sectors */
   DISKCHAIN_COMBINE_ALSO_TOP = 0x2,         /* also write into the copy target */
   DISKCHAIN_COMBINE_TOP_EXISTING_ONLY = 0x4,
   DISKCHAIN_COMBINE_INTO_FIRST = 0x8,       /* into the first link of the range, else the last */
};

/* CopyTo options (the last argument of the table's CopyTo). */
enum : uint32_t {
   DISKCHAIN_COPY_WRITE_ZEROS = 0x1,   /* write zeros where the source holds none */
   DISKCHAIN_COPY_TOP_LINK = 0x2,      /* only what the top link holds (its zero grains too) */
   DISKCHAIN_COPY_SKIP_ZEROS = 0x4,    /* no all-zero data is written (thin destinations) */
};

struct DiskChainCombine;
struct DiskChainCopyOnRead;

struct DiskChain {
   DiskObject header;
   DiskChainNode *head;           /* link 0's node */
   uint64_t capacity;             /* sectors: link 0's */
   bool complete;                 /* the base names no parent */
   DiskChainNode *copyTarget;     /* copy-on-read target, or NULL */
   DiskChainNode *usageLink1;     /* the usage link nearest the base, or NULL */
   DiskChainNode *usageLink2;
   std::atomic<bool> polling;     /* ChainPoll's; read by completions on other threads */
   uint32_t openFlags;
   std::mutex *lock;              /* the combine state and copy-on-read spans */
   DiskChainCombine *combine;     /* under lock */
   DiskChainCopyOnRead *cor;      /* spans of copy-on-read; NULL without a copy target */
   void *stats;                   /* statistics area (disklib/diskLibStats.h), or NULL */
};

/* Chain information (GetInfo; freed by FreeInfo). */
struct DiskChainInfo {
   uint32_t linkCount;
   bool complete;
   DiskLinkInfo **links;          /* owned, link 0 first */
};

extern const DiskChainOps DiskChain_Ops;

/* The link of a node and the chain node of a link. */
static inline DiskChainNode *
DiskChain_NodeOf(DiskLink *link)
{
   return static_cast<DiskChainNode *>(link->header.node);
}

/* The number of links. */
uint32_t DiskChain_LinkCount(const DiskChain *chain);
/* The node of link index (0 the top), or NULL past the base. */
DiskChainNode *DiskChain_NodeAt(const DiskChain *chain, uint32_t index);

/*
 * The end of a combine arrives through the completion function; a combine
 * that ran synchronously to its end has called it before Combine returns.
 * Without a continuation function the step completion runs the next step
 * itself.
 */
typedef void (*DiskChainContinueFn)(void *data, DiskLibError result);
DiskLibError DiskChain_Combine(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                               DiskLibProgressFunc progress, void *progressData,
                               DiskLibDoneFunc done, void *doneData,
                               DiskChainContinueFn continuation, void *continuationData,
                               uint32_t options);
/* Runs the next step of the chain's combine (what a continuation calls). */
DiskLibError DiskChain_CombineStep(DiskChain *chain);

/* ---- Inside the chain layer (diskChain.cpp and diskChainIO.cpp) ---- */

DiskLibError DiskChainQueueIO(DiskChain *chain, AioMgrRequest *request,
                              DiskLibCompletion *completion, uint32_t flags);
DiskLibError DiskChainRoutePiece(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                 AioMgrRequest *piece, DiskLibCompletion *completion,
                                 uint32_t state, DiskLibPieceOverride override, uint32_t flags);
DiskLibError DiskChainCopyTo(DiskChain *chain, DiskChain *destination,
                             DiskLibProgressFunc progress, void *progressData,
                             DiskLibDoneFunc done, void *doneData, uint32_t options);
DiskLibError DiskChainCombineSlot(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                                  DiskLibProgressFunc progress, void *progressData,
                                  DiskLibDoneFunc done, void *doneData, uint32_t options);
DiskLibError DiskChainCancelCombine(DiskChain *chain);
/* Runs the steps deferred while the chain polled (Sync calls it). */
void DiskChainRunDeferredSteps(DiskChain *chain);
/* Ends a running combine with the result (Close: kind 33). */
void DiskChainEndCombine(DiskChain *chain, DiskLibError result);
DiskChainCopyOnRead *DiskChainNewCopyOnRead(void);
void DiskChainFreeCopyOnRead(DiskChain *chain);
