/*
 * diskLibStats.cpp --
 *
 *    The installed statistics hooks of the disk library (see
 *    disklib/diskLibStats.h).
 */
#include "disklib/diskLibStats.h"

#include "disklib/diskLibKey.h"
#include "disklib/diskObject.h"

#include <atomic>

namespace {

// Keeps one installed hook table and routes the library's statistics events to it. Opening a chain
// stores the area returned by the open hook in chain->stats, and that area must begin with a
// pointer to its table. Accounting, crossings and close find the table through the area, so an
// open chain is not switched over when another table is installed; library start and exit use the
// one installed at that moment.
std::atomic<const DiskLibStatsHooks *> gHooks{nullptr};

// Reads through chain->stats unchecked, so callers must come only with a chain that has an area.
const DiskLibStatsHooks *
HooksOf(const DiskChain *chain)
{
   return *static_cast<const DiskLibStatsHooks *const *>(chain->stats);
}

}  // namespace

void
DiskLib_SetStatsHooks(const DiskLibStatsHooks *hooks)
{
   // Only the pointer is kept, so the table has to outlive its use. Release pairs with the acquire
   // loads, which makes its filled-in fields visible to other threads.
   gHooks.store(hooks, std::memory_order_release);
}

void
DiskLibStatsOpen(const char *path, DiskChain *chain)
{
   const DiskLibStatsHooks *hooks = gHooks.load(std::memory_order_acquire);
   if (hooks != nullptr) {
      chain->stats = hooks->open(path, chain);
   }
}

void
DiskLibStatsAccountSlow(const DiskChain *chain, const DiskLink *link, DiskExtent *extent,
                        const AioMgrRequest *piece)
{
   const AioMgrFile *file = nullptr;
   if (extent != nullptr) {
      const auto *ops =
         static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(extent)->ops);
      // GetFile is optional for an extent kind; the account hook gets a null file without it.
      file = ops->GetFile != nullptr ? ops->GetFile(extent) : nullptr;
   }
   HooksOf(chain)->account(chain->stats, chain, link, file, piece);
}

void
DiskLibStats_CountCrossings(const DiskChain *chain, uint64_t unit, const AioMgrRequest *piece,
                            const char *extentPath)
{
   const DiskLibStatsHooks *hooks = HooksOf(chain);
   uint64_t n = DiskLibStats_Crossings(unit, piece->startSector * DISKLIB_SECTOR_SIZE,
                                       piece->byteCount);
   // A piece that crosses no unit boundary is not reported.
   if (n != 0 && hooks->crossings != nullptr) {
      hooks->crossings(chain->stats, extentPath != nullptr ? extentPath : "", piece->isWrite != 0,
                       n);
   }
}

void
DiskLibStatsLibInit(void)
{
   const DiskLibStatsHooks *hooks = gHooks.load(std::memory_order_acquire);
   if (hooks != nullptr && hooks->libInit != nullptr) {
      hooks->libInit();
   }
}

void
DiskLibStatsLibExit(void)
{
   const DiskLibStatsHooks *hooks = gHooks.load(std::memory_order_acquire);
   if (hooks != nullptr && hooks->libExit != nullptr) {
      hooks->libExit();
   }
}

void
DiskLibStatsCloseSlow(DiskChain *chain)
{
   // Fetched before the field is cleared, as the lookup goes through it; clearing before close
   // leaves the chain no pointer to an area being given up.
   const DiskLibStatsHooks *hooks = HooksOf(chain);
   void *area = chain->stats;
   chain->stats = nullptr;
   hooks->close(area);
}
