/*
 * sparseExtentInt.h --
 *
 *    Declarations shared by the files of the sparse extent back end only:
 *    the set-up and release of an open extent's table state, the table
 *    load and write-back of the request path, and the copy of an extent
 *    into a new file that defragmentation and shrinking share.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/diskLib.h"

struct AioMgrRequest;
struct DiskChain;
struct DiskLibCompletion;
struct DiskExtentOps;
struct SparseAllocation;
struct SparseExtent;

/* Reads the directory, makes the cache and the write-back state. */
DiskLibError SparseExtentSetUpTables(SparseExtent *extent);
void SparseExtentFreeTables(SparseExtent *extent);

/* The table of directory index d in the cache (loaded on first use); NULL when d has none. */
DiskLibError SparseExtentLoadTable(SparseExtent *extent, uint64_t d, const uint32_t **table);
/* Records a change of table d and writes what the write policies ask for now. */
DiskLibError SparseExtentTableChanged(SparseExtent *extent, uint64_t d);
/* Writes every dirty table (redundant copies first); flushes the file when flush is set. */
DiskLibError SparseExtentWriteBack(SparseExtent *extent, bool flush);
/* Writes table d (both copies) from the cache now. */
DiskLibError SparseExtentWriteTable(SparseExtent *extent, uint64_t d);

/*
 * The free-space probe that decides where the copy of a defragment or
 * shrink goes (NULL: the volume's own answer). Tests put theirs in.
 */
typedef uint64_t (*SparseFreeSpaceFn)(const char *path);
void SparseExtentSetFreeSpaceProbe(SparseFreeSpaceFn probe);

/* Whether n bytes are all zero. */
bool SparseExtentIsAllZero(const uint8_t *p, size_t n);

/* ---- Allocating writes (sparseExtentAlloc.cpp) ---- */

/*
 * Where a copy-on-write reads the parent: the extent's first sector in its
 * link, and the sectors (in link terms) that the parent holds.
 */
struct SparseParentPlace {
   uint64_t linkStart;
   uint64_t capacity;
};

/* Whether [sector, sector + count), widened to whole grains, meets a pending allocation. */
bool SparseExtentPendingOverlap(SparseExtent *extent, uint64_t sector, uint64_t count,
                                SparseAllocation **allocation);
/* Parks a piece (taken over) until the allocation ends; then it is done again. */
void SparseExtentWaitForAllocation(SparseAllocation *allocation, DiskChain *chain,
                                   AioMgrRequest *piece, DiskLibCompletion *completion);
/*
 * Writes a piece (taken over) into grains of one table that are not
 * stored (zeroGrain: zero grains): registers them as pending, reads the
 * rest of the grains from the parent (NULL: zeros), appends them, then
 * sets their entries. Completes the piece when done.
 */
void SparseExtentAllocate(SparseExtent *extent, DiskChain *chain, const SparseParentPlace *parent,
                          AioMgrRequest *piece, DiskLibCompletion *completion, bool zeroGrain);

/*
 * Gathers the data writes of the allocations made from here to the
 * matching end, so that new grains that follow each other on the file and
 * in the disk go out in one write, and each table they touch is written
 * once after it. Nests: only the outermost pair (begin returned true)
 * writes.
 */
bool SparseExtentBeginBatch(SparseExtent *extent);
void SparseExtentEndBatch(SparseExtent *extent, bool outermost);
/* At the extent's end. */
void SparseExtentFreeBatch(SparseExtent *extent);

/* Fills the maintenance slots of the back end's table. */
void SparseExtentMaintenanceOps(DiskExtentOps *ops);
