/*
 * diskLibPrefetch.h --
 *
 *    Read caches of an open disk: which blocks one link of the chain
 *    holds (its presence bitmap), and the background copy that fills a
 *    read-cache link with every block it lacks from the links below it.
 *
 *    A copy runs on a worker thread of its own, block by block (a block
 *    is the cache link's grain). Before each block it asks the caller's
 *    pacing hook; a hook that answers false holds the copy until
 *    DiskLib_PrefetchGoOn (or DiskLib_PrefetchStop). Copied blocks are
 *    read from the link below the cache without being pulled up anywhere
 *    else (up to 64 neighbouring ones, each asked for, in one read) and
 *    written into the cache link; a block that reads
 *    as zeros is not written (the cache reads zeros where it holds
 *    nothing once it stands alone). At the end the cache link's bitmap
 *    is read again: a block still missing (the copy raced a guest read
 *    that filled it, or a write failed) is copied again, so success
 *    means the cache alone holds the whole disk.
 *
 *       (none) --DiskLib_Prefetch--> copying
 *       copying --pace answers false--> held --GoOn--> copying
 *       copying/held --Stop--> (none), done(kind 33)
 *       copying --last block / failure--> (none), done(result)
 *
 *    Once the copy is complete the cache can stand alone in its files
 *    (DiskLib_SettleReadCache): it names no parent, and the link above
 *    it names the cache as its parent.
 *
 *    Hooks run on the worker thread; the done hook is its last call and
 *    must neither close the disk nor start another copy on it. DiskLib_PrefetchStop waits for the worker
 *    to end (done included), so it is not to be called from a hook. The
 *    worker's requests may complete on the poll loop's thread; a stop
 *    called there finishes them itself while it waits (the chain's quiesce), as
 *    the library's synchronous requests do.
 *    Closing the disk stops a copy that still runs.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskObject.h"

/* true: copy the next block now; false: wait for DiskLib_PrefetchGoOn. */
typedef bool (*DiskLibPrefetchPaceFn)(void *data);

/*
 * The blocks of link (0 the top) from firstBlock on, count of them (0:
 * to the end of the disk): *bitmap (freed by the caller) holds bit i of
 * byte i / 8 for block firstBlock + i, *bytes its length, *blockSectors
 * the block size (the link's smallest grain). Kind 1 for a link past the
 * base or one without grains (a flat link); kind 2 before the library
 * starts.
 */
DiskLibError DiskLib_GetPresenceBitmap(DiskLibHandle *handle, uint32_t link, uint64_t firstBlock,
                                       uint64_t count, uint8_t **bitmap, size_t *bytes,
                                       uint64_t *blockSectors);

/*
 * Starts copying into link toLink (the read cache) what link fromLink
 * (toLink + 1, the first one below it) and its parents hold. progress
 * (may be NULL) gets (blocks done, blocks in all); done gets the result
 * once. Answers 3 (queued) when the copy started, kind 1 for bad links
 * or a cache link without grains, kind 39 when one runs already on the
 * disk.
 */
DiskLibError DiskLib_Prefetch(DiskLibHandle *handle, uint32_t fromLink, uint32_t toLink,
                              DiskLibProgressFunc progress, void *progressData,
                              DiskLibDoneFunc done, void *doneData, DiskLibPrefetchPaceFn pace,
                              void *paceData);
/* Lets a held copy go on (nothing when none is held). */
void DiskLib_PrefetchGoOn(DiskLibHandle *handle);
/* Ends the disk's copy (done gets kind 33) and waits for it; false when none runs. */
bool DiskLib_PrefetchStop(DiskLibHandle *handle);
/* Whether a copy runs on the disk. */
bool DiskLib_PrefetchRunning(DiskLibHandle *handle);

/*
 * After a complete copy: link cacheLink of the open disk becomes a disk of
 * its own in its files: its descriptor names no parent any more, and the
 * link right above it (when there is one) names it as its parent (by its
 * file name when both lie in one directory). The links below stay in the
 * open chain, which reads the same data, until the disk closes.
 */
DiskLibError DiskLib_SettleReadCache(DiskLibHandle *handle, uint32_t cacheLink);
