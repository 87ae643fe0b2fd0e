/*
 * sparseCrash.h --
 *
 *    The stream of writes shared by the sparse extent crash test and its
 *    helper process: write n of a seed covers a pseudo-random range of a
 *    small extent, and every sector it writes says which write and which
 *    sector it is, so that a reader can tell old data, new data and
 *    garbage apart.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibCreate.h"

enum : uint64_t { SPARSE_CRASH_CAPACITY = 8192, SPARSE_CRASH_GRAIN = 16 };

struct SparseCrashWrite {
   uint32_t round;
   uint64_t sector;
   uint64_t count;
};

inline uint32_t
SparseCrashMix(uint32_t x)
{
   x ^= x >> 16;
   x *= 0x7feb352d;
   x ^= x >> 15;
   x *= 0x846ca68b;
   x ^= x >> 16;
   return x;
}

inline SparseCrashWrite
SparseCrash_Round(uint32_t seed, uint32_t round)
{
   uint32_t r = SparseCrashMix(seed * 2654435761u + round);
   uint64_t count = 1 + r % 40;
   uint64_t sector = SparseCrashMix(r) % (SPARSE_CRASH_CAPACITY - count);
   return {round, sector, count};
}

/* The content of sector s written by round r: r, s, then a byte pattern of both. */
inline void
SparseCrash_Sector(uint32_t round, uint64_t sector, uint8_t *out)
{
   uint64_t r = round;
   memcpy(out, &r, 8);
   memcpy(out + 8, &sector, 8);
   memset(out + 16, (int)((sector * 31 + round) & 0xFF), 512 - 16);
}

/* A new one-file sparse disk at path of the crash stream's size and grain. */
inline DiskLibError
SparseCrash_MakeDisk(const std::string &path)
{
   DiskLibCreateParams p = {};
   p.adapter = 1;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = path.c_str();
   p.capacity = SPARSE_CRASH_CAPACITY;
   p.grainSize = SPARSE_CRASH_GRAIN;
   return DiskLib_Create(&p, nullptr, nullptr);
}

inline void
SparseCrash_Fill(const SparseCrashWrite &w, std::vector<uint8_t> *buffer)
{
   buffer->assign(w.count * 512, 0);
   for (uint64_t i = 0; i < w.count; i++) {
      SparseCrash_Sector(w.round, w.sector + i, buffer->data() + i * 512);
   }
}

/*
 * Checks what a disk holds after the writer of seed was killed once
 * write acked had returned and before write lastStarted + 1 began: every
 * sector holds the newest acknowledged write of it or a later one that
 * was under way, zeros only where nothing was acknowledged, nothing
 * else. "" when it does, else what is wrong where.
 */
inline std::string
SparseCrash_Verify(uint32_t seed, uint32_t acked, uint32_t lastStarted, const uint8_t *disk,
                   uint64_t sectors)
{
   std::vector<uint32_t> newest(sectors, 0);
   for (uint32_t n = 1; n <= acked; n++) {
      SparseCrashWrite w = SparseCrash_Round(seed, n);
      for (uint64_t i = 0; i < w.count && w.sector + i < sectors; i++) {
         newest[w.sector + i] = n;
      }
   }
   uint8_t want[512];
   static const uint8_t zero[512] = {};
   for (uint64_t s = 0; s < sectors; s++) {
      const uint8_t *got = disk + s * 512;
      uint64_t round = 0;
      memcpy(&round, got, 8);
      std::string where = " at sector " + std::to_string(s);
      if (memcmp(got, zero, 512) == 0) {
         if (newest[s] != 0) {
            return "acknowledged data lost" + where;
         }
         continue;
      }
      if (round < newest[s]) {
         return "old data came back" + where;
      }
      if (round > lastStarted || round == 0) {
         return "garbage" + where;
      }
      SparseCrash_Sector((uint32_t)round, s, want);
      if (memcmp(got, want, 512) != 0) {
         return "garbage" + where;
      }
   }
   return "";
}
