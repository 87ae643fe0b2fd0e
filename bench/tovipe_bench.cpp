// deps: pq_tovi
/*
 * tovipe_bench.cpp --
 *
 *    64 KiB of a relocated code section read through the host PE image
 *    reader at another base than the file's (section lookup, a view, the
 *    relocation blocks) against a plain copy of the same bytes from a view
 *    of the file (the pair): at most twice the copy.
 */
#include "lib/tovi/toviPEImage.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchTmpDir.h"
#include "platform/platFile.h"
#include "platform/platFileMap.h"

namespace {

constexpr uint32_t kLength = 64 * 1024;

/* The fixtures of the reader's tests, with a .text of 68 KiB. */
struct Fixture {
   std::string dir;
   std::string file;
   Fixture()
   {
      std::string templ = BenchTmpDir() + "/tovipe_bench.XXXXXX";
      if (mkdtemp(templ.data()) == nullptr) {
         abort();
      }
      dir = templ;
      file = dir + "/rsds.dll";
      std::string cmd = std::string(PQ_DEBIAN_PYTHON) + " " + PE_FIXTURES_SCRIPT + " " + dir +
                        " 0x11000";
      if (system(cmd.c_str()) != 0) {
         dir.clear();
      }
   }
   ~Fixture()
   {
      if (!dir.empty()) {
         std::filesystem::remove_all(dir);
      }
   }
};

const Fixture &
TheFixture()
{
   static Fixture fixture;
   return fixture;
}

void
BM_read_pq(benchmark::State &state)
{
   const Fixture &f = TheFixture();
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(f.file.c_str(), 0x20000000);
   if (image == nullptr) {
      state.SkipWithError("no fixture");
      return;
   }
   std::vector<uint8_t> buf(kLength);
   for (auto _ : state) {
      if (!TOVIPEImage_ReadRelocated(image, buf.data(), 0x20001000, kLength, true)) {
         state.SkipWithError(image->message);
         break;
      }
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kLength);
   TOVIPEImage_Close(image);
}

void
BM_read_ref(benchmark::State &state)
{
   const Fixture &f = TheFixture();
   PlatFile *file = PlatFile_Create(f.file.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                    PLAT_OPEN_EXISTING, 0);
   PlatFileMap *map = file != nullptr ? PlatFileMap_Create(file) : nullptr;
   if (map == nullptr) {
      state.SkipWithError("no fixture");
      PlatFile_Close(file);
      return;
   }
   std::vector<uint8_t> buf(kLength);
   for (auto _ : state) {
      /* .text's raw data lies at 0x400 of the file. */
      const uint8_t *view = (const uint8_t *)PlatFileMap_MapView(map, 0, 0x400 + kLength);
      memcpy(buf.data(), view + 0x400, kLength);
      PlatFileMap_UnmapView(view);
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kLength);
   PlatFileMap_Close(map);
   PlatFile_Close(file);
}

}  // namespace

BENCHMARK(BM_read_pq)->Name("read/pq");
BENCHMARK(BM_read_ref)->Name("read/ref");
