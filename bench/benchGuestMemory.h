/*
 * benchGuestMemory.h --
 *
 *    Guest memory as it tends to look, for the checkpoint benchmarks:
 *    half the pages zero, a quarter repeated small structures, a quarter
 *    random bytes, in a scratch directory of the benchmark's; and zlib's
 *    deflate of such bytes alone (into a 256 KB buffer that is thrown
 *    away), the reference of a deflated save.
 */
#pragma once

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchTmpDir.h"

inline void
BenchGuestMemory_Fill(std::vector<uint8_t> *memory)
{
   const size_t page = 4096;
   uint32_t x = 2463534242u;
   for (size_t n = 0; n < memory->size() / page; n++) {
      uint8_t *p = memory->data() + n * page;
      if (n % 4 == 1) {
         for (size_t i = 0; i < page; i++) {
            p[i] = (uint8_t)((i % 64 < 16) ? n + i / 64 : 0);
         }
      } else if (n % 4 == 3) {
         for (size_t i = 0; i < page; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p[i] = (uint8_t)x;
         }
      }
   }
}

/* Deflates size bytes at level, the output thrown away 256 KB at a time. */
inline void
BenchGuestMemory_Deflate(const uint8_t *data, size_t size, int level)
{
   std::vector<uint8_t> out(262144);
   z_stream z = {};
   deflateInit(&z, level);
   z.next_in = const_cast<uint8_t *>(data);
   z.avail_in = (uInt)size;
   int err;
   do {
      z.next_out = out.data();
      z.avail_out = (uInt)out.size();
      err = deflate(&z, Z_FINISH);
      benchmark::DoNotOptimize(out.data());
   } while (err == Z_OK);
   deflateEnd(&z);
}

/*
 * size bytes of guest memory (BenchGuestMemory_Fill) and a fresh directory
 * of prefix's under BenchTmpDir() that is also the machine root; the
 * directory goes, with what was written there, when the record does.
 */
struct BenchGuestMemoryScratch {
   std::string dir;
   std::vector<uint8_t> memory;

   BenchGuestMemoryScratch(const char *prefix, size_t size) : memory(size)
   {
      dir = BenchTmpDir() + "/" + prefix + "-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir.c_str(), 1);
      BenchGuestMemory_Fill(&memory);
   }
   ~BenchGuestMemoryScratch()
   {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   }
   BenchGuestMemoryScratch(const BenchGuestMemoryScratch &) = delete;
   BenchGuestMemoryScratch &operator=(const BenchGuestMemoryScratch &) = delete;
};

/* BenchGuestMemory_Deflate of memory at the level the case's argument gives, one an iteration. */
inline void
BenchGuestMemory_DeflateEach(benchmark::State &state, const std::vector<uint8_t> &memory)
{
   for (auto _ : state) {
      BenchGuestMemory_Deflate(memory.data(), memory.size(), (int)state.range(0));
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)memory.size());
}
