/*
 * diskLibStats.h --
 *
 *    Hooks through which a program counts the requests of every open
 *    disk. With no hooks installed (the default) a chain's statistics
 *    area stays NULL and a request pays one pointer test. The program
 *    that installs hooks owns the areas: open makes one for a disk that
 *    DiskLib_Open opened, account runs for every piece a link of the
 *    chain serves (on the thread that queues it, no lock held), and close
 *    reports and frees the area before the chain is closed.
 *
 *    Hooks are installed before the disks they should count are opened
 *    and removed after those are closed; an area begins with a pointer to
 *    the table that made it, which serves it to the end.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"

struct DiskLibStatsHooks {
   /* The area of the disk at path (chain just opened), or NULL to count nothing. */
   void *(*open)(const char *path, DiskChain *chain);
   /* link serves piece (read or write) for the chain. */
   void (*account)(void *area, const DiskChain *chain, const DiskLink *link,
                   const AioMgrRequest *piece);
   void (*close)(void *area);
};

/* Installs hooks (NULL removes them); the table must outlive every area it made. */
void DiskLib_SetStatsHooks(const DiskLibStatsHooks *hooks);

/* Called by the library itself. */
void DiskLibStatsOpen(const char *path, DiskChain *chain);
void DiskLibStatsAccountSlow(const DiskChain *chain, const DiskLink *link,
                             const AioMgrRequest *piece);
void DiskLibStatsCloseSlow(DiskChain *chain);

static inline void
DiskLibStats_Account(const DiskChain *chain, const DiskLink *link, const AioMgrRequest *piece)
{
   if (chain->stats != nullptr) {
      DiskLibStatsAccountSlow(chain, link, piece);
   }
}

static inline void
DiskLibStats_Close(DiskChain *chain)
{
   if (chain->stats != nullptr) {
      DiskLibStatsCloseSlow(chain);
   }
}
