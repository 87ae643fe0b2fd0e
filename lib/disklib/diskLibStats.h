/*
 * diskLibStats.h --
 *
 *    Hooks through which a program counts the requests of every open
 *    disk. With no hooks installed (the default) a chain's statistics
 *    area stays NULL and a request pays one pointer test. The program
 *    that installs hooks owns the areas: open makes one for a disk that
 *    DiskLib_Open opened, account runs for every piece a link of the
 *    chain serves (on the thread that queues it, no lock held; with the
 *    file of the extent that serves it, whose stats field names the
 *    serving back end's record), and close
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
   /* link serves piece (read or write) for the chain, from file (NULL: not known). */
   void (*account)(void *area, const DiskChain *chain, const DiskLink *link,
                   const AioMgrFile *file, const AioMgrRequest *piece);
   void (*close)(void *area);
   /*
    * A piece of the extent at extentPath crossed `crossings` (at least
    * one) boundaries of the extent's units (DiskLibStats_CountCrossings).
    */
   void (*crossings)(void *area, const char *extentPath, bool isWrite, uint64_t crossings);
   /* The library starts (DiskLib_Init) and ends (DiskLib_Exit). */
   void (*libInit)(void);
   void (*libExit)(void);
};

/* Installs hooks (NULL removes them); the table must outlive every area it made. */
void DiskLib_SetStatsHooks(const DiskLibStatsHooks *hooks);

/* Called by the library itself. */
void DiskLibStatsOpen(const char *path, DiskChain *chain);
void DiskLibStatsAccountSlow(const DiskChain *chain, const DiskLink *link, DiskExtent *extent,
                             const AioMgrRequest *piece);
void DiskLibStatsCloseSlow(DiskChain *chain);
void DiskLibStatsLibInit(void);
void DiskLibStatsLibExit(void);

/* The unit boundaries that lie inside [offset, offset + length), unit bytes apart. */
static inline uint64_t
DiskLibStats_Crossings(uint64_t unit, uint64_t offset, uint64_t length)
{
   if (unit == 0 || length == 0) {
      return 0;
   }
   return (offset + length - 1) / unit - offset / unit;
}

/*
 * Counts the unit boundaries (unit bytes apart) that the piece crosses,
 * for the extent at extentPath of a chain whose disk is counted.
 */
void DiskLibStats_CountCrossings(const DiskChain *chain, uint64_t unit,
                                 const AioMgrRequest *piece, const char *extentPath);

/* extent (of link) serves the piece. */
static inline void
DiskLibStats_Account(const DiskChain *chain, const DiskLink *link, DiskExtent *extent,
                     const AioMgrRequest *piece)
{
   if (chain->stats != nullptr) {
      DiskLibStatsAccountSlow(chain, link, extent, piece);
   }
}

static inline void
DiskLibStats_ExtentPiece(const DiskChain *chain, uint64_t unit, const AioMgrRequest *piece,
                         const char *extentPath)
{
   if (chain != nullptr && chain->stats != nullptr) {
      DiskLibStats_CountCrossings(chain, unit, piece, extentPath);
   }
}

static inline void
DiskLibStats_Close(DiskChain *chain)
{
   if (chain->stats != nullptr) {
      DiskLibStatsCloseSlow(chain);
   }
}
