/*
 * benchFlatDisk.h --
 *
 *    For the disk benchmarks: a flat disk's descriptor over a scratch
 *    file, and a fixed random set of aligned request offsets, so that the
 *    sides of a pair read and write the same places.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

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
