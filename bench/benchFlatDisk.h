/*
 * benchFlatDisk.h --
 *
 *    For the disk benchmarks: a flat disk's descriptor over a scratch
 *    file, a fixed random set of aligned request offsets, so that the
 *    sides of a pair read and write the same places, and the reference
 *    side itself: pread or pwrite of the flat file at those places.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "benchScratch.h"

/* Writes "disk.pqdk" beside dataPath, naming it as the one flat extent; its path. */
inline std::string
BenchFlatDiskDescriptor(const std::string &dataPath, uint64_t sectors)
{
   std::string dir = dataPath.substr(0, dataPath.rfind('/'));
   std::string name = dataPath.substr(dataPath.rfind('/') + 1);
   std::string desc = dir + "/disk.pqdk";
   FILE *f = fopen(desc.c_str(), "w");
   if (f == nullptr) {
      abort();
   }
   fprintf(f, "version=1\ncontentId=00000001\nparentContentId=ffffffff\n"
              "createType=\"monolithicFlat\"\nRW %llu FLAT \"%s\" 0\n",
           (unsigned long long)sectors, name.c_str());
   fclose(f);
   return desc;
}

/* 4096 offsets, multiples of count below sectors, from seed. */
inline std::vector<uint64_t>
BenchRandomOffsets(uint64_t seed, uint64_t sectors, uint64_t count)
{
   std::mt19937_64 rng(seed);
   std::vector<uint64_t> v(4096);
   for (uint64_t &s : v) {
      s = rng() % (sectors / count) * count;
   }
   return v;
}

/*
 * A flat disk of size bytes over a scratch file of prefix's (benchScratch.h)
 * and the offsets of its count-sector requests from seed.
 */
class BenchFlatDisk {
public:
   BenchFlatDisk(const char *prefix, uint64_t size, uint64_t seed, uint64_t count)
      : scratch_(prefix, "disk-flat.pqdk", size, 1 << 20), sectors_(size / 512),
        offsets_(BenchRandomOffsets(seed, sectors_, count))
   {
   }
   const std::string &path() const { return scratch_.path(); }
   /* Writes the descriptor afresh (nothing a run left in it stays); its path. */
   std::string Descriptor() const { return BenchFlatDiskDescriptor(scratch_.path(), sectors_); }
   const std::vector<uint64_t> &offsets() const { return offsets_; }

private:
   BenchScratch scratch_;
   uint64_t sectors_;
   std::vector<uint64_t> offsets_;
};

/*
 * Reads (or writes, isWrite) count sectors of the file at path at each
 * offset in turn, one an iteration, and counts the bytes.
 */
inline void
BenchFileTransfers(benchmark::State &state, const std::string &path,
                   const std::vector<uint64_t> &offsets, uint64_t count, bool isWrite)
{
   int fd = open(path.c_str(), isWrite ? O_RDWR : O_RDONLY);
   std::vector<char> buf(count * 512, 'y');
   size_t i = 0;
   for (auto _ : state) {
      off_t at = (off_t)(offsets[i] * 512);
      ssize_t n = isWrite ? pwrite(fd, buf.data(), buf.size(), at)
                          : pread(fd, buf.data(), buf.size(), at);
      if (n != (ssize_t)buf.size()) {
         state.SkipWithError("transfer failed");
         break;
      }
      i = (i + 1) % offsets.size();
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
   close(fd);
}
