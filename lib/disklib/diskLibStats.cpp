/*
 * diskLibStats.cpp --
 *
 *    The installed statistics hooks of the disk library (see
 *    disklib/diskLibStats.h).
 */
#include "disklib/diskLibStats.h"

#include <atomic>

namespace {

std::atomic<const DiskLibStatsHooks *> gHooks{nullptr};

const DiskLibStatsHooks *
HooksOf(const DiskChain *chain)
{
   return *static_cast<const DiskLibStatsHooks *const *>(chain->stats);
}

}  // namespace

void
DiskLib_SetStatsHooks(const DiskLibStatsHooks *hooks)
{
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
DiskLibStatsAccountSlow(const DiskChain *chain, const DiskLink *link, const AioMgrRequest *piece)
{
   HooksOf(chain)->account(chain->stats, chain, link, piece);
}

void
DiskLibStatsCloseSlow(DiskChain *chain)
{
   const DiskLibStatsHooks *hooks = HooksOf(chain);
   void *area = chain->stats;
   chain->stats = nullptr;
   hooks->close(area);
}
