// deps: pq_disklib
/*
 * diskOpen_bench.cpp --
 *
 *    4 KiB random reads through an open disk against pread of the same
 *    flat file in the page cache, at the same offsets. "disk" goes through
 *    the block cache, warmed by one pass over the offsets first (a hit is
 *    the handle's request record, the cache lookup and a copy);
 *    "disk_uncached" through the request record, the chain, the link's
 *    cut, the flat extent and the I/O manager. Disks are opened buffered,
 *    so the uncached side reads from the page cache too. The cached reads'
 *    reference does a hit's work alone: the page found by its number in a
 *    hash table under a lock, and its 4 KiB copied out.
 *
 *    pair: read4k/disk read4k/cachedPages
 *    pair: read4k/disk_uncached read4k/ref
 */
#include "disklib/diskLibOpen.h"

#include <benchmark/benchmark.h>

#include "benchFlatDisk.h"
#include "benchScratch.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>
#include <string>
#include <vector>

namespace {

const uint64_t kFileSize = 64ULL << 20;
const uint64_t kSectors = kFileSize / 512;
const uint64_t kRead = 8;   /* sectors: 4 KiB */

const BenchFlatDisk &
TheDisk()
{
   static BenchFlatDisk disk("diskopen-bench", kFileSize, 7, kRead);
   return disk;
}

void
BM_Disk(benchmark::State &state, bool cached)
{
   std::string path = TheDisk().Descriptor();
   if (!DiskLib_Init()) {
      abort();
   }
   DiskCacheParams &cache = DiskLib_Options()->dataCache;
   cache.pageSize = 8;
   cache.maxSize = cached ? kSectors : 0;
   cache.maxReadAheadSize = 0;
   DiskLibHandle *h = nullptr;
   if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_BUFFERED, nullptr, &h) != DISKLIBERR_SUCCESS) {
      state.SkipWithError("open failed");
      DiskLib_Exit();
      return;
   }
   std::vector<uint64_t> offsets = TheDisk().offsets();
   std::vector<char> buf(kRead * 512);
   for (uint64_t s : offsets) {
      DiskLib_ReadSectors(h, s, kRead, buf.data(), nullptr, nullptr);   /* warm the cache */
   }
   size_t i = 0;
   for (auto _ : state) {
      if (DiskLib_ReadSectors(h, offsets[i], kRead, buf.data(), nullptr, nullptr) !=
          DISKLIBERR_SUCCESS) {
         state.SkipWithError("read failed");
         break;
      }
      i = (i + 1) % offsets.size();
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
   DiskLib_Close(h);
   DiskLib_Exit();
}

void
BM_Pread(benchmark::State &state)
{
   BenchFileTransfers(state, TheDisk().path(), TheDisk().offsets(), kRead, false);
}

/*
 * The cached read's reference: the file's pages held in memory as a block
 * cache holds them, each 4 KiB page found by its number in a hash table
 * under a lock and copied out.
 */
void
BM_CachedPages(benchmark::State &state)
{
   const uint64_t pageBytes = kRead * 512;
   std::vector<char> bytes(kFileSize);
   FILE *f = fopen(TheDisk().path().c_str(), "rb");
   if (f == nullptr || fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      if (f != nullptr) {
         fclose(f);
      }
      state.SkipWithError("the file could not be read");
      return;
   }
   fclose(f);
   std::unordered_map<uint64_t, const char *> pages;
   std::vector<uint64_t> offsets = TheDisk().offsets();
   for (uint64_t s : offsets) {
      pages.emplace(s / kRead, bytes.data() + s * 512);
   }
   std::mutex lock;
   std::vector<char> buf(pageBytes);
   size_t i = 0;
   for (auto _ : state) {
      {
         std::lock_guard<std::mutex> hold(lock);
         auto it = pages.find(offsets[i] / kRead);
         if (it == pages.end()) {
            state.SkipWithError("a page is missing");
            break;
         }
         memcpy(buf.data(), it->second, pageBytes);
      }
      i = (i + 1) % offsets.size();
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Disk, cached, true)->Name("read4k/disk");
BENCHMARK_CAPTURE(BM_Disk, uncached, false)->Name("read4k/disk_uncached");
BENCHMARK(BM_Pread)->Name("read4k/ref");
BENCHMARK(BM_CachedPages)->Name("read4k/cachedPages");
