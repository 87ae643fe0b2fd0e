/*
 * benchNullDisk.h --
 *
 *    For the storage adapter benchmarks: disk library calls under which
 *    every disk has 2^20 sectors and completes each request at once
 *    without moving bytes, and the direct side of their pairs, the disk
 *    device's own request (Disk_QueueIO) of the same reads called directly,
 *    each followed by the copy of its bytes into guest memory that an
 *    adapter's completion makes (from the buffer the disk filled to the
 *    guest's pages); and the limit of any adapter's read, that copy alone.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInfo.h"
#include "qor/disk/disk.h"

inline DiskLibError
BenchNullDiskGetInfo(DiskLibHandle *, DiskLibInfo **info)
{
   *info = new DiskLibInfo{};
   (*info)->capacity = 1 << 20;
   return DISKLIBERR_SUCCESS;
}

inline void
BenchNullDiskFreeInfo(DiskLibInfo *info)
{
   delete info;
}

inline DiskLibError
BenchNullDiskQueue(DiskLibHandle *, const AioMgrRequest *, DiskLibIOFn fn, void *data)
{
   fn(data, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}

/* Installs the null disk's calls over the running ones; ops lives as long as they are used. */
inline void
BenchNullDisk_Install(DiskLibOps *ops)
{
   *ops = *Disk_LibOps();
   ops->getInfo = BenchNullDiskGetInfo;
   ops->freeInfo = BenchNullDiskFreeInfo;
   ops->queueIO = BenchNullDiskQueue;
   Disk_SetLibOps(ops);
}

inline void
BenchNullDiskDone(int, void *)
{
}

/* The buffer the direct reads' disk fills, the source of every copy into guest memory. */
inline char *
BenchNullDiskBuffer(void)
{
   alignas(64) static char buffer[65536];
   return buffer;
}

/*
 * Reads of sectors (at most 64 KiB) at start through Disk_QueueIO of disk,
 * one an iteration, each completed read's bytes then copied to guest (the
 * guest memory the adapter's request names).
 */
inline void
BenchNullDisk_DirectReads(benchmark::State &state, DiskDevice *disk, uint64_t start,
                          uint32_t sectors, uint8_t *guest)
{
   char *buffer = BenchNullDiskBuffer();
   AioMgrRequest *r = AioMgr_AllocRequest(1);
   for (auto _ : state) {
      AioMgr_InitSingleRequest(r, false, start, sectors, 512, buffer);
      if (Disk_QueueIO(disk, r, nullptr, BenchNullDiskDone, nullptr) != DISKLIBERR_PENDING) {
         state.SkipWithError("queueing failed");
         break;
      }
      memcpy(guest, buffer, (size_t)sectors * 512);
      benchmark::ClobberMemory();
   }
   AioMgr_FreeRequest(r);
   state.SetBytesProcessed((int64_t)state.iterations() * sectors * 512);
}

/*
 * The limit of a read of sectors (at most 64 KiB): only the copy of its
 * bytes into guest memory, one an iteration, as the direct reads make it.
 */
inline void
BenchNullDisk_CopyOnly(benchmark::State &state, uint32_t sectors, uint8_t *guest)
{
   char *buffer = BenchNullDiskBuffer();
   for (auto _ : state) {
      benchmark::DoNotOptimize(buffer);
      memcpy(guest, buffer, (size_t)sectors * 512);
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * sectors * 512);
}
