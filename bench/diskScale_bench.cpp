// deps: pq_disklib
/*
 * diskScale_bench.cpp --
 *
 *    How a sparse extent's I/O scales with the disk's capacity: disks of
 *    1 GB, 100 GB and 2 TB ("<case>/pq/<GB>", 10^9 bytes a GB, in whole
 *    grains; a 2 TiB extent would not fit its grain tables' 32-bit sector
 *    numbers), each against a flat file of the same size ("<case>/ref/<GiB>"; a sparse file too, so that
 *    all of them fit).
 *
 *    "read_*", "write_*": 64 KiB transfers through the extent's piece I/O
 *    (the grain lookup in the cached tables, then the transfer at the
 *    grain's place) against pread/pwrite of the flat file at the same
 *    places: the 1,024 grains from the middle of the disk on
 *    ("sequential") or 1,024 grains scattered over the whole capacity
 *    ("random"), all of them stored before the timing starts, so the
 *    writes go in place and everything is in the page cache. An item is a
 *    transfer.
 *
 *    "grain_walk": the extent's allocation map of the whole disk (every
 *    grain table walked in the table cache, a bit per grain; the tables
 *    are loaded by one walk at set-up, which at 2 TB takes some 300 ms,
 *    most of it the 120 MB of tables read and their blocks allocated)
 *    against reading the same tables' bytes with pread from the page cache
 *    and testing each entry. An item is a grain.
 *
 *    The disks are made once per size, untimed, under a directory of
 *    $TMPDIR (or /tmp) that goes at exit; they hold 64 MiB of data each.
 *
 *    scaling: read_sequential
 *    scaling: read_random
 *    scaling: write_sequential
 *    scaling: write_random
 *    scaling: grain_walk
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchSparseIO.h"
#include "benchTmpDir.h"
#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseTables.h"

namespace {

const size_t kChunk = 64 << 10;
const uint64_t kGrainSectors = kChunk / 512;
const uint64_t kPlaces = 1024;

/* The directory of the run's disks, also the machine root; it goes at exit. */
struct Root {
   std::string dir;
   Root()
   {
      dir = BenchTmpDir() + "/disk-scale-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      setenv("PELQAR_ROOT", dir.c_str(), 1);
   }
   ~Root()
   {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   }
};

struct Library {
   Library()
   {
      if (!DiskLib_Init()) {
         fprintf(stderr, "diskScale_bench: no disk library\n");
         exit(1);
      }
   }
   ~Library() { DiskLib_Exit(); }
};

/* Ends the run on a failure of the set-up; exit removes the directory. */
[[noreturn]] void
Fail(const char *what)
{
   fprintf(stderr, "diskScale_bench: %s\n", what);
   exit(1);
}

/* The grain of transfer i: from the middle on, or scattered over the disk. */
uint64_t
GrainAt(uint64_t i, uint64_t grains, bool random)
{
   i %= kPlaces;
   if (!random) {
      return grains / 2 + i;
   }
   uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
   x ^= x >> 29;
   return x % grains;
}

/* A sparse extent and a sparse flat file of one capacity, the same grains stored in both. */
struct Disk {
   uint64_t capacity;   /* bytes */
   uint64_t grains;
   std::string path, flatPath;
   SparseExtent *extent = nullptr;
   int flat = -1;

   explicit Disk(const std::string &dir, uint64_t gb)
      : capacity(gb * 1000000000ull / kChunk * kChunk), grains(capacity / kChunk)
   {
      path = dir + "/disk-" + std::to_string(gb) + ".pqdk";
      flatPath = dir + "/flat-" + std::to_string(gb);
      SparseCreateParams p = {};
      p.path = path.c_str();
      p.capacity = capacity / 512;
      p.grainSize = kGrainSectors;
      p.form = SPARSE_CREATE_CURRENT;
      std::string spec = "\"" + path + "\"";
      if (SparseExtent_Create(&p) != DISKLIBERR_SUCCESS ||
          SparseExtent_Open(DISKLIB_OPEN_BUFFERED, spec.c_str(), "", 0, &extent) !=
             DISKLIBERR_SUCCESS) {
         Fail("the sparse extent was not made");
      }
      flat = open(flatPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (flat < 0 || ftruncate(flat, (off_t)capacity) != 0) {
         Fail("the flat file was not made");
      }
      std::vector<char> fill(kChunk, 'x');
      for (bool random : {false, true}) {
         for (uint64_t i = 0; i < kPlaces; i++) {
            uint64_t g = GrainAt(i, grains, random);
            if (SparseExtent_Write(extent, g * kGrainSectors, kGrainSectors, fill.data(), nullptr,
                                   nullptr) != DISKLIBERR_SUCCESS ||
                pwrite(flat, fill.data(), kChunk, (off_t)(g * kChunk)) != (ssize_t)kChunk) {
               Fail("a grain was not stored");
            }
         }
      }
      if (SparseExtent_Sync(extent) != DISKLIBERR_SUCCESS) {
         Fail("the extent was not synced");
      }
      /* One walk loads every table into the cache, as a disk in use has them. */
      std::vector<uint8_t> bitmap((grains + 7) / 8);
      uint64_t metadataEnd = 0;
      if (SparseExtent_Ops.GetAllocationMap(reinterpret_cast<DiskExtent *>(extent), 0,
                                            bitmap.data(), &metadataEnd) != DISKLIBERR_SUCCESS) {
         Fail("no allocation map");
      }
   }
   ~Disk()
   {
      SparseExtent_Close(extent);
      close(flat);
   }
};

Disk &
DiskOf(uint64_t gib)
{
   static Root root;
   static Library library;
   static std::map<uint64_t, std::unique_ptr<Disk>> disks;
   std::unique_ptr<Disk> &disk = disks[gib];
   if (!disk) {
      disk = std::make_unique<Disk>(root.dir, gib);
   }
   return *disk;
}

void
Sizes(benchmark::internal::Benchmark *b)
{
   b->Arg(1)->Arg(100)->Arg(2000)->UseRealTime();
}

void
SparseIO(benchmark::State &state, bool isWrite, bool random)
{
   Disk &d = DiskOf((uint64_t)state.range(0));
   void *buf = SparseTables_AlignedZeroed(kChunk);
   AioMgrRequest *piece = AioMgr_AllocRequest(1);
   uint64_t i = 0;
   for (auto _ : state) {
      uint64_t sector = GrainAt(i++, d.grains, random) * kGrainSectors;
      if (!BenchSparse_PieceIO(d.extent, piece, isWrite, sector, kGrainSectors, buf)) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(buf);
   }
   state.SetItemsProcessed((int64_t)state.iterations());
   AioMgr_FreeRequest(piece);
   free(buf);
}

void
FlatIO(benchmark::State &state, bool isWrite, bool random)
{
   Disk &d = DiskOf((uint64_t)state.range(0));
   void *buf = SparseTables_AlignedZeroed(kChunk);
   uint64_t i = 0;
   for (auto _ : state) {
      off_t at = (off_t)(GrainAt(i++, d.grains, random) * kChunk);
      ssize_t n = isWrite ? pwrite(d.flat, buf, kChunk, at) : pread(d.flat, buf, kChunk, at);
      if (n != (ssize_t)kChunk) {
         state.SkipWithError("transfer failed");
         break;
      }
      benchmark::DoNotOptimize(buf);
   }
   state.SetItemsProcessed((int64_t)state.iterations());
   free(buf);
}

void BM_SparseReadSequential(benchmark::State &s) { SparseIO(s, false, false); }
void BM_SparseReadRandom(benchmark::State &s) { SparseIO(s, false, true); }
void BM_SparseWriteSequential(benchmark::State &s) { SparseIO(s, true, false); }
void BM_SparseWriteRandom(benchmark::State &s) { SparseIO(s, true, true); }
void BM_FlatReadSequential(benchmark::State &s) { FlatIO(s, false, false); }
void BM_FlatReadRandom(benchmark::State &s) { FlatIO(s, false, true); }
void BM_FlatWriteSequential(benchmark::State &s) { FlatIO(s, true, false); }
void BM_FlatWriteRandom(benchmark::State &s) { FlatIO(s, true, true); }

BENCHMARK(BM_SparseReadSequential)->Name("read_sequential/pq")->Apply(Sizes);
BENCHMARK(BM_FlatReadSequential)->Name("read_sequential/ref")->Apply(Sizes);
BENCHMARK(BM_SparseReadRandom)->Name("read_random/pq")->Apply(Sizes);
BENCHMARK(BM_FlatReadRandom)->Name("read_random/ref")->Apply(Sizes);
BENCHMARK(BM_SparseWriteSequential)->Name("write_sequential/pq")->Apply(Sizes);
BENCHMARK(BM_FlatWriteSequential)->Name("write_sequential/ref")->Apply(Sizes);
BENCHMARK(BM_SparseWriteRandom)->Name("write_random/pq")->Apply(Sizes);
BENCHMARK(BM_FlatWriteRandom)->Name("write_random/ref")->Apply(Sizes);

void
BM_GrainWalk(benchmark::State &state)
{
   Disk &d = DiskOf((uint64_t)state.range(0));
   DiskExtent *x = reinterpret_cast<DiskExtent *>(d.extent);
   std::vector<uint8_t> bitmap((d.grains + 7) / 8);
   for (auto _ : state) {
      uint64_t metadataEnd = 0;
      if (SparseExtent_Ops.GetAllocationMap(x, 0, bitmap.data(), &metadataEnd) !=
          DISKLIBERR_SUCCESS) {
         state.SkipWithError("no allocation map");
         break;
      }
      benchmark::DoNotOptimize(bitmap.data());
   }
   state.SetItemsProcessed((int64_t)(state.iterations() * d.grains));
}
BENCHMARK(BM_GrainWalk)->Name("grain_walk/pq")->Apply(Sizes)->Unit(benchmark::kMillisecond);

/*
 * The floor of the walk: the grain tables' bytes (as the directory places
 * them, read in runs of up to 32 tables as the walk does) and a bit set
 * for each entry that is not zero.
 */
void
BM_TableRead(benchmark::State &state)
{
   Disk &d = DiskOf((uint64_t)state.range(0));
   SparseTables *t = d.extent->tables;
   size_t gtBytes = SparseTables_GTBytes(t);
   uint64_t perTable = gtBytes / sizeof(uint32_t);
   uint64_t tables = (d.grains + perTable - 1) / perTable;
   std::vector<uint32_t> gd(tables);
   int fd = open(d.path.c_str(), O_RDONLY);
   uint64_t gdOffset = t->gdOffset * 512;
   if (fd < 0 || pread(fd, gd.data(), tables * 4, (off_t)gdOffset) != (ssize_t)(tables * 4)) {
      state.SkipWithError("no directory");
      close(fd);
      return;
   }
   std::vector<uint32_t> run(32 * perTable);
   std::vector<uint8_t> bitmap((d.grains + 7) / 8);
   for (auto _ : state) {
      for (uint64_t i = 0; i < tables;) {
         if (gd[i] == 0) {   /* an absent table: all its grains unstored */
            i++;
            continue;
         }
         uint64_t n = 1;
         while (n < 32 && i + n < tables && gd[i + n] == gd[i] + n * (gtBytes / 512)) {
            n++;
         }
         if (pread(fd, run.data(), n * gtBytes, (off_t)((uint64_t)gd[i] * 512)) !=
             (ssize_t)(n * gtBytes)) {
            state.SkipWithError("table read failed");
            break;
         }
         for (uint64_t e = 0; e < n * perTable && i * perTable + e < d.grains; e++) {
            uint64_t g = i * perTable + e;
            if (run[e] != 0) {
               bitmap[g / 8] |= (uint8_t)(1u << (g % 8));
            }
         }
         i += n;
      }
      benchmark::DoNotOptimize(bitmap.data());
   }
   state.SetItemsProcessed((int64_t)(state.iterations() * d.grains));
   close(fd);
}
BENCHMARK(BM_TableRead)->Name("grain_walk/ref")->Apply(Sizes)->Unit(benchmark::kMillisecond);

}  // namespace
