// deps: pq_qor
/*
 * diskQueue_bench.cpp --
 *
 *    4 KiB random reads and writes of a guest through Disk_QueueIO and its
 *    completion (a pooled request record, the serial, the completion code)
 *    against DiskLib_QueueIO alone on the same disk, and against pread and
 *    pwrite of a flat file of the same size in the page cache.
 *
 *    pair: BM_Queue/read4k/device BM_Queue/read4k/disklib
 *    pair: BM_Queue/write4k/device BM_Queue/write4k/disklib
 *    pair: BM_Queue/read4k/device BM_Ref/read4k/ref
 *    pair: BM_Queue/write4k/device BM_Ref/write4k/ref
 */
#include "qor/disk/disk.h"

#include <benchmark/benchmark.h>

#include "benchFlatDisk.h"
#include "benchScratch.h"


#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const uint64_t kFileSize = 64ULL << 20;
const uint64_t kCount = 8;   /* sectors: 4 KiB */

const BenchFlatDisk &
TheDisk()
{
   static BenchFlatDisk disk("diskqueue-bench", kFileSize, 11, kCount);
   return disk;
}

std::atomic<int> pending;

void
DeviceDone(int, void *)
{
   pending.fetch_sub(1, std::memory_order_release);
}

void
LibraryDone(void *, DiskLibError)
{
   pending.fetch_sub(1, std::memory_order_release);
}

void
Wait()
{
   while (pending.load(std::memory_order_acquire) != 0) {
   }
}

void
BM_Queue(benchmark::State &state, bool isWrite, bool throughDevice)
{
   std::string path = TheDisk().Descriptor();
   if (!DiskLib_Init()) {
      abort();
   }
   DiskLib_Options()->dataCache.maxSize = 0;
   DiskDevice *d = new DiskDevice();
   snprintf(d->name, sizeof d->name, "scsi0:0");
   d->adapterKind = DISK_ADAPTER_LSILOGIC;
   d->pool = Disk_NewPool();
   if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_BUFFERED, nullptr, &d->handle) !=
       DISKLIBERR_SUCCESS) {
      state.SkipWithError("open failed");
      DiskLib_Exit();
      return;
   }
   std::vector<uint64_t> offsets = TheDisk().offsets();
   std::vector<char> buf(kCount * 512, 'y');
   AioMgrRequest *r = AioMgr_AllocRequest(1);
   size_t i = 0;
   for (auto _ : state) {
      AioMgr_InitSingleRequest(r, isWrite, offsets[i], kCount, 512, buf.data());
      pending.store(1);
      DiskLibError err = throughDevice ? Disk_QueueIO(d, r, nullptr, DeviceDone, nullptr)
                                       : DiskLib_QueueIO(d->handle, r, LibraryDone, nullptr);
      if (err != DISKLIBERR_PENDING) {
         state.SkipWithError("queueing failed");
         break;
      }
      Wait();
      i = (i + 1) % offsets.size();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
   AioMgr_FreeRequest(r);
   DiskLib_Close(d->handle);
   Disk_FreePool(d->pool);
   delete d;
   DiskLib_Exit();
}

void
BM_Ref(benchmark::State &state, bool isWrite)
{
   BenchFileTransfers(state, TheDisk().path(), TheDisk().offsets(), kCount, isWrite);
}

BENCHMARK_CAPTURE(BM_Queue, read4k/device, false, true);
BENCHMARK_CAPTURE(BM_Queue, read4k/disklib, false, false);
BENCHMARK_CAPTURE(BM_Ref, read4k/ref, false);
BENCHMARK_CAPTURE(BM_Queue, write4k/device, true, true);
BENCHMARK_CAPTURE(BM_Queue, write4k/disklib, true, false);
BENCHMARK_CAPTURE(BM_Ref, write4k/ref, true);

}  // namespace

BENCHMARK_MAIN();
