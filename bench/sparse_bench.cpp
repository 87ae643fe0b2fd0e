// deps: pq_disklib
/*
 * sparse_bench.cpp --
 *
 *    64 KiB reads and writes of a sparse extent through its piece I/O
 *    (grain lookup in the cached tables, then the transfer at the grain's
 *    place), sequential and at pseudo-random grain-aligned places,
 *    against plain pread/pwrite of a flat file of the same size at the
 *    same places. Both files stay in the page cache; every grain of the
 *    extent is stored before the timing starts, so the writes go in place.
 *    The flat file is written in 64 KiB writes, a grain's size: the page
 *    cache keeps a file in pieces of the size it was written in, and a
 *    file written in larger ones reads back with fewer lookups a read.
 *
 *    pair: sparse_read_sequential/pq read_sequential/ref
 *    pair: sparse_read_random/pq read_random/ref
 *    pair: sparse_write_sequential/pq write_sequential/ref
 *    pair: sparse_write_random/pq write_random/ref
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "benchScratch.h"
#include "benchSparseIO.h"
#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparseExtent.h"

namespace {

const size_t kChunk = 64 << 10;
const uint64_t kFileSize = 64ULL << 20;
const uint64_t kChunks = kFileSize / kChunk;
const uint64_t kSectors = kFileSize / 512;

BenchScratch &
Flat()
{
   static BenchScratch scratch("sparse-bench", "flat", kFileSize, kChunk);
   return scratch;
}

/* The chunk of iteration i: in order, or scattered over the whole extent. */
uint64_t
ChunkAt(uint64_t i, bool random)
{
   if (!random) {
      return i % kChunks;
   }
   uint64_t x = i * 0x9E3779B97F4A7C15ull;
   x ^= x >> 29;
   return x % kChunks;
}

struct Sparse {
   Sparse()
   {
      if (!DiskLib_Init()) {
         abort();
      }
      path = Flat().path() + "-sparse.pqdk";
      SparseCreateParams p = {};
      p.path = path.c_str();
      p.capacity = kSectors;
      p.grainSize = kChunk / 512;
      p.form = SPARSE_CREATE_CURRENT;
      std::string spec = "\"" + path + "\"";
      if (SparseExtent_Create(&p) != DISKLIBERR_SUCCESS ||
          SparseExtent_Open(DISKLIB_OPEN_BUFFERED, spec.c_str(), "", 0, &extent) !=
             DISKLIBERR_SUCCESS) {
         abort();
      }
      std::vector<char> fill(1 << 20, 'x');
      for (uint64_t s = 0; s < kSectors; s += fill.size() / 512) {
         if (SparseExtent_Write(extent, s, fill.size() / 512, fill.data(), nullptr, nullptr) !=
             DISKLIBERR_SUCCESS) {
            abort();
         }
      }
   }
   ~Sparse()
   {
      SparseExtent_Close(extent);
      DiskLib_Exit();
   }
   std::string path;
   SparseExtent *extent = nullptr;
};

Sparse &
TheSparse()
{
   static Sparse s;
   return s;
}

void
SparseIO(benchmark::State &state, bool isWrite, bool random)
{
   Sparse &s = TheSparse();
   void *buf = SparseTables_AlignedZeroed(kChunk);
   AioMgrRequest *piece = AioMgr_AllocRequest(1);
   uint64_t i = 0;
   for (auto _ : state) {
      uint64_t sector = ChunkAt(i++, random) * (kChunk / 512);
      if (!BenchSparse_PieceIO(s.extent, piece, isWrite, sector, kChunk / 512, buf)) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(buf);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   AioMgr_FreeRequest(piece);
   free(buf);
}

void
PlainIO(benchmark::State &state, bool isWrite, bool random)
{
   int fd = open(Flat().path().c_str(), O_RDWR);
   void *buf = SparseTables_AlignedZeroed(kChunk);
   uint64_t i = 0;
   for (auto _ : state) {
      off_t at = (off_t)(ChunkAt(i++, random) * kChunk);
      ssize_t n = isWrite ? pwrite(fd, buf, kChunk, at) : pread(fd, buf, kChunk, at);
      if (n != (ssize_t)kChunk) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(buf);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   free(buf);
   close(fd);
}

void BM_SparseReadSequential(benchmark::State &s) { SparseIO(s, false, false); }
void BM_SparseReadRandom(benchmark::State &s) { SparseIO(s, false, true); }
void BM_SparseWriteSequential(benchmark::State &s) { SparseIO(s, true, false); }
void BM_SparseWriteRandom(benchmark::State &s) { SparseIO(s, true, true); }
void BM_PlainReadSequential(benchmark::State &s) { PlainIO(s, false, false); }
void BM_PlainReadRandom(benchmark::State &s) { PlainIO(s, false, true); }
void BM_PlainWriteSequential(benchmark::State &s) { PlainIO(s, true, false); }
void BM_PlainWriteRandom(benchmark::State &s) { PlainIO(s, true, true); }

}  // namespace

BENCHMARK(BM_SparseReadSequential)->Name("sparse_read_sequential/pq");
BENCHMARK(BM_PlainReadSequential)->Name("read_sequential/ref");
BENCHMARK(BM_SparseReadRandom)->Name("sparse_read_random/pq");
BENCHMARK(BM_PlainReadRandom)->Name("read_random/ref");
BENCHMARK(BM_SparseWriteSequential)->Name("sparse_write_sequential/pq");
BENCHMARK(BM_PlainWriteSequential)->Name("write_sequential/ref");
BENCHMARK(BM_SparseWriteRandom)->Name("sparse_write_random/pq");
BENCHMARK(BM_PlainWriteRandom)->Name("write_random/ref");
