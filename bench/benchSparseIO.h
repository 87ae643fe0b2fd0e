/*
 * benchSparseIO.h --
 *
 *    Benchmark support for the sparse extent: one transfer through the
 *    extent's piece I/O (its grain lookup in the cached tables, then the
 *    transfer at the grain's place), completed before it returns as the
 *    extents of a buffered open complete.
 */
#pragma once

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparseExtent.h"

inline void
BenchSparse_Done(void *data, DiskLibError result)
{
   *static_cast<DiskLibError *>(data) = result;
}

/* sectors sectors at sector into or out of buf (piece: a request of one piece); false on failure. */
inline bool
BenchSparse_PieceIO(SparseExtent *extent, AioMgrRequest *piece, bool isWrite, uint64_t sector,
                    uint64_t sectors, void *buf)
{
   AioMgr_InitSingleRequest(piece, isWrite, sector, sectors, 512, buf);
   DiskLibError result = DISKLIBERR_PENDING;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, sectors * 512, BenchSparse_Done, &result, false);
   SparseExtent_Ops.DoIO(reinterpret_cast<DiskExtent *>(extent), nullptr, piece, &c);
   return result == DISKLIBERR_SUCCESS;
}
