/*
 * recordingLink.h --
 *
 *    Test support for the extent back ends: a link that records the pieces
 *    an extent's MapRequest hands it (start, count and the piece's state)
 *    and completes each one at once, so that a test can compare an extent's
 *    map of a range with the runs it expects.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskObject.h"

struct MapRun {
   uint64_t start;
   uint64_t count;
   uint32_t state;
   bool operator==(const MapRun &o) const
   {
      return start == o.start && count == o.count && state == o.state;
   }
};

/* The link: a disk object whose PieceReady appends to *runs. */
struct FakeLink {
   DiskObject header;
   std::vector<MapRun> *runs;
};

inline DiskLibError
RecordPiece(DiskLink *link, DiskChain *, DiskExtent *, AioMgrRequest *piece,
            DiskLibCompletion *completion, uint32_t state, DiskLibPieceOverride, uint32_t)
{
   reinterpret_cast<FakeLink *>(link)->runs->push_back(
      {piece->startSector, piece->sectorCount, state});
   DiskLibIO_CompletePart(completion, piece->byteCount, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}

inline const DiskLinkOps fakeLinkOps = [] {
   DiskLinkOps ops = {};
   ops.PieceReady = RecordPiece;
   return ops;
}();
