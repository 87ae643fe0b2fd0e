/*
 * sparseExtentInt.h --
 *
 *    Declarations shared by the files of the sparse extent back end only:
 *    the set-up and release of an open extent's table state, the table
 *    load and write-back of the request path, and the copy of an extent
 *    into a new file that defragmentation and shrinking share.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"

struct SparseExtent;
struct DiskExtentOps;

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

/* Fills the maintenance slots of the back end's table. */
void SparseExtentMaintenanceOps(DiskExtentOps *ops);
