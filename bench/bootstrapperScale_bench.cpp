// deps: pq_bootstrapper
/*
 * bootstrapperScale_bench.cpp --
 *
 *    How the installer's extraction scales with the payload: an entry of
 *    10 MiB, 100 MiB and 1 GiB ("extract/pq/<MiB>") taken out of its
 *    container with CBzipPackage::GetFile into a file, against
 *    BZ2_bzBuffToBuffDecompress of the same compressed chunks in memory on
 *    as many threads as the extraction unpacks them on
 *    (benchInflateChunks.h; "extract/ref/<MiB>"), and against its floor,
 *    the same chunks unpacked on as many threads into a ring of as many
 *    blocks while the benchmark's thread writes each one's bytes to a file
 *    in order as soon as it is unpacked ("extract/floor/<MiB>"; the least
 *    an extraction in order must do). An item is a byte of the payload.
 *
 *    The containers are written directly, in the packer's layout (the
 *    entry's name, its chunks of 1 MiB compressed at level 9, the trailer),
 *    from seven compressible 1 MiB blocks compressed once and repeated, so
 *    that the gigabyte is made in a moment. Everything lives under a
 *    directory of $TMPDIR (or /tmp) that goes at exit; the largest case
 *    holds some 1 GiB on disk at a time (the extracted file).
 *
 *    scaling: extract
 *    pair: extract/pq/10 extract/ref/10
 *    pair: extract/pq/10 extract/floor/10
 *    pair: extract/pq/100 extract/ref/100
 *    pair: extract/pq/100 extract/floor/100
 *    pair: extract/pq/1024 extract/ref/1024
 *    pair: extract/pq/1024 extract/floor/1024
 */
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "benchInflateChunks.h"
#include "benchTmpDir.h"
#include "bootstrapper/CBzipPackage.h"
#include "platform/platEnv.h"
#include "platform/platFile.h"

namespace {

constexpr uint32_t kBlock = CBzipPackage::kChunkSize;
constexpr int kPatterns = 7;

void
PutLe(std::string &out, uint64_t value, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      out.push_back(static_cast<char>(value >> (8 * i)));
   }
}

struct Fixture {
   std::string dir;
   std::vector<std::string> chunks;          /* the compressed form of each pattern */
   std::map<int64_t, std::string> containers;

   Fixture()
   {
      dir = BenchTmpDir() + "/pkgscale-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      PlatEnv_Set("PELQAR_ROOT", (dir + "/root").c_str());
      std::vector<char> plain(kBlock);
      std::vector<char> packed(CBzipPackage::kCompressedBufferSize);
      for (int k = 0; k < kPatterns; k++) {
         for (size_t i = 0; i < kBlock; i++) {
            plain[i] = static_cast<char>("installer payload "[(i / 3) % 18] + k);
         }
         unsigned int size = CBzipPackage::kCompressedBufferSize;
         if (BZ2_bzBuffToBuffCompress(packed.data(), &size, plain.data(), kBlock, 9, 0, 30) !=
             BZ_OK) {
            fprintf(stderr, "bootstrapperScale_bench: bzip2 failed\n");
            exit(1);
         }
         chunks.emplace_back(packed.data(), size);
      }
   }
   ~Fixture()
   {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   }

   /* The container of an entry "payload.bin" of mib MiB, made at its first use. */
   const std::string &Container(int64_t mib)
   {
      std::string &path = containers[mib];
      if (!path.empty()) {
         return path;
      }
      path = dir + "/payload-" + std::to_string(mib) + ".pak";
      std::string entry;
      const char name[] = "payload.bin";
      PutLe(entry, sizeof name - 1, 4);
      for (const char *c = name; *c != '\0'; c++) {
         PutLe(entry, static_cast<uint8_t>(*c), 2);
      }
      for (int64_t i = 0; i < mib; i++) {
         const std::string &chunk = chunks[(size_t)(i % kPatterns)];
         PutLe(entry, chunk.size(), 4);
         entry += chunk;
      }
      uint8_t trailer[CBzipPackage::kTrailerSize];
      CBzipPackage::BuildTrailer(entry.size(), 1, kBlock, (uint64_t)mib * kBlock, trailer);
      entry.append(reinterpret_cast<char *>(trailer), sizeof trailer);
      FILE *f = fopen(path.c_str(), "wb");
      if (f == nullptr || fwrite(entry.data(), 1, entry.size(), f) != entry.size() ||
          fclose(f) != 0) {
         fprintf(stderr, "bootstrapperScale_bench: %s not written\n", path.c_str());
         exit(1);
      }
      return path;
   }
};

Fixture &
TheFixture()
{
   return BenchFixtureOnce<Fixture>();
}

void
Payloads(benchmark::internal::Benchmark *b)
{
   b->Arg(10)->Arg(100)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void
BM_Extract(benchmark::State &state)
{
   Fixture &f = TheFixture();
   int64_t mib = state.range(0);
   std::string out = f.dir + "/extract.out";
   CBzipPackage package;
   package.OpenPackage(CStr::FromUtf8(f.Container(mib)), 0);
   uint64_t want = (uint64_t)mib * kBlock;
   for (auto _ : state) {
      PlatFile *file = PlatFile_Create(out.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                       PLAT_CREATE_ALWAYS, 0);
      package.GetFile(u"payload.bin", file, nullptr, nullptr);
      uint64_t size = 0;
      PlatFile_GetSize(file, &size);
      PlatFile_Close(file);
      if (size != want) {
         state.SkipWithError("the payload was not extracted whole");
         break;
      }
   }
   package.ClosePackage();
   unlink(out.c_str());
   state.counters["threads"] = BenchInflateThreads((uint64_t)mib);
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * want));
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want));
}
BENCHMARK(BM_Extract)->Name("extract/pq")->Apply(Payloads);

void
BM_Decompress(benchmark::State &state)
{
   Fixture &f = TheFixture();
   int64_t mib = state.range(0);
   for (auto _ : state) {
      if (!BenchInflateChunks((uint64_t)mib, [&f](uint64_t i) -> const std::string & {
             return f.chunks[(size_t)(i % kPatterns)];
          })) {
         state.SkipWithError("a chunk did not unpack");
         break;
      }
   }
   uint64_t bytes = (uint64_t)mib * kBlock;
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes));
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
   state.counters["threads"] = BenchInflateThreads((uint64_t)mib);
}
BENCHMARK(BM_Decompress)->Name("extract/ref")->Apply(Payloads);

void
BM_DecompressWhileWriting(benchmark::State &state)
{
   Fixture &f = TheFixture();
   int64_t mib = state.range(0);
   uint64_t bytes = (uint64_t)mib * kBlock;
   std::string out = f.dir + "/floor.out";
   for (auto _ : state) {
      if (!BenchInflateChunksInOrder(
             (uint64_t)mib,
             [&f](uint64_t i) -> const std::string & { return f.chunks[(size_t)(i % kPatterns)]; },
             out.c_str())) {
         state.SkipWithError("a chunk did not unpack or the file was not written");
         break;
      }
   }
   unlink(out.c_str());
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes));
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
   state.counters["threads"] = BenchInflateThreads((uint64_t)mib);
}
BENCHMARK(BM_DecompressWhileWriting)->Name("extract/floor")->Apply(Payloads);

}  // namespace
