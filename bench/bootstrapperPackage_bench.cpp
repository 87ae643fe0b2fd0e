// deps: pq_bootstrapper
/*
 * bootstrapperPackage_bench.cpp --
 *
 *    The installer's payload container, each case against its floor in
 *    the same run:
 *
 *    "extract": CBzipPackage::GetFile of a 64 MiB compressible entry into
 *    a file against BZ2_bzBuffToBuffDecompress of the same chunks in
 *    memory on as many threads as the extraction unpacks them on
 *    (benchInflateChunks.h), and against its floor, the same chunks
 *    unpacked on as many threads while the benchmark's thread writes each
 *    one's bytes to a file in order as soon as it is unpacked
 *    ("extract/floor"); all in real time.
 *
 *    pair: extract/pq extract/ref
 *    pair: extract/pq extract/floor
 *    "pack": CBzipPackage::AddFile of the 64 MiB file (compressed) against
 *    BZ2_bzBuffToBuffCompress of its 1 MiB blocks alone.
 *    "open": CBzipPackage::OpenPackage of a container of 10,000 entries
 *    against reading the same trailers and names with pread.
 *
 *    The files live under a directory of $TMPDIR (or /tmp) that goes at
 *    exit; PELQAR_ROOT points inside it.
 */
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchInflateChunks.h"
#include "benchTmpDir.h"
#include "bootstrapper/CBzipPackage.h"
#include "platform/platEnv.h"
#include "platform/platFile.h"

namespace {

// Times the packing, unpacking and opening of package files, with one fixture supplying the inputs
// of every case. The fixture writes a payload, lets the package class pack it, then cuts the
// compressed chunks back out of the result, so the extraction cases all unpack identical bytes. A
// second container is assembled by hand, entry by entry. Cases fetch the fixture before their
// timed loops, which keeps its set-up out of the figures, and leave their output files in its
// directory.
constexpr size_t kPayload = 64u << 20;
constexpr uint32_t kBlock = CBzipPackage::kChunkSize;
constexpr int kEntries = 10000;

struct Fixture {
   std::string dir;
   std::string payload;        /* the 64 MiB source file */
   std::string container;      /* a container holding it, compressed */
   std::string many;           /* a container of kEntries small entries */
   std::vector<std::string> chunks;

   // The steps depend on each other: mkdtemp fills in the X's of dir in place, so the paths are
   // derived after it; the payload must exist before it is packed, and the package must be closed
   // before its bytes are read back.
   Fixture()
   {
      dir = BenchTmpDir() + "/pkgbench-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         abort();
      }
      PlatEnv_Set("PELQAR_ROOT", (dir + "/root").c_str());
      payload = dir + "/payload.bin";
      std::string data(kPayload, '\0');
      for (size_t i = 0; i < kPayload; i++) {
         // Each letter is repeated three times, giving a pattern of 54 bytes, and the shift by (i
         // >> 20) % 7 changes at each MiB, so neighbouring blocks differ while all stay highly
         // compressible.
         data[i] = static_cast<char>("installer payload "[(i / 3) % 18] + (i >> 20) % 7);
      }
      Write(payload, data);
      container = dir + "/payload.pak";
      {
         CBzipPackage package;
         package.OpenPackage(CStr::FromUtf8(container), 1);
         package.AddFile(CStr::FromUtf8(payload), nullptr, nullptr);
         package.ClosePackage();
      }
      std::string bytes = Read(container);
      uint32_t nameLength;
      std::memcpy(&nameLength, bytes.data(), 4);
      // Skips the name: a 4-byte count of UTF-16 units, then two bytes for each unit. A name of 11
      // units puts the first chunk at 4 + 22 = 26.
      size_t at = 4 + 2 * nameLength;
      // Each chunk is a 4-byte size and that many bytes of bzip2 data; only the data is kept. The
      // walk ends when nothing but the 44-byte trailer is left, which would otherwise be taken for
      // another chunk.
      while (at + 44 < bytes.size()) {
         uint32_t size;
         std::memcpy(&size, bytes.data() + at, 4);
         chunks.push_back(bytes.substr(at + 4, size));
         at += 4 + size;
      }
      many = dir + "/many.pak";
      std::string out;
      // Entries follow one another with no index, each ending in its own trailer. For "file0.dat"
      // that is 4 + 18 bytes of name, 4 of chunk size and 16 of data, so the trailer is given a
      // length of 42 and the next entry starts at 86.
      for (int i = 0; i < kEntries; i++) {
         std::u16string name = CStr::FromUtf8("file" + std::to_string(i) + ".dat");
         std::string entry;
         uint32_t n = static_cast<uint32_t>(name.size());
         entry.append(reinterpret_cast<char *>(&n), 4);
         // Widens each unit to two little-endian bytes with a zero high byte, which is right only
         // because these names are plain ASCII.
         for (char16_t c : name) {
            entry.push_back(static_cast<char>(c));
            entry.push_back(0);
         }
         uint32_t chunk = 16;
         entry.append(reinterpret_cast<char *>(&chunk), 4);
         entry.append(16, 'x');
         uint8_t trailer[44];
         CBzipPackage::BuildTrailer(entry.size(), 0, kBlock, 16, trailer);
         out += entry;
         out.append(reinterpret_cast<char *>(trailer), 44);
      }
      Write(many, out);
   }
   ~Fixture()
   {
      // The error_code overload reports a failed removal in ec instead of throwing out of the
      // destructor; the result is ignored.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   }
   static void Write(const std::string &path, const std::string &data)
   {
      FILE *f = fopen(path.c_str(), "wb");
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
   }
   static std::string Read(const std::string &path)
   {
      std::string out;
      FILE *f = fopen(path.c_str(), "rb");
      char block[65536];
      size_t n;
      while ((n = fread(block, 1, sizeof block, f)) > 0) {
         out.append(block, n);
      }
      fclose(f);
      return out;
   }
};

Fixture &
TheFixture()
{
   return BenchFixtureOnce<Fixture>();
}

void
BM_Extract(benchmark::State &state)
{
   Fixture &f = TheFixture();
   std::string out = f.dir + "/extract.out";
   // The package is opened once, outside the loop, so a round covers creating the output file,
   // extracting into it and closing it, but not the opening.
   CBzipPackage package;
   package.OpenPackage(CStr::FromUtf8(f.container), 0);
   for (auto _ : state) {
      PlatFile *file = PlatFile_Create(out.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                       PLAT_CREATE_ALWAYS, 0);
      package.GetFile(u"payload.bin", file, nullptr, nullptr);
      PlatFile_Close(file);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
   state.counters["threads"] = BenchInflateThreads(f.chunks.size());
}
// The work is spread over threads, and the default CPU time counts only the benchmark's own
// thread, so wall time is what makes the three extract cases comparable.
BENCHMARK(BM_Extract)->Name("extract/pq")->UseRealTime()->Unit(benchmark::kMillisecond);

void
BM_DecompressChunks(benchmark::State &state)
{
   Fixture &f = TheFixture();
   for (auto _ : state) {
      if (!BenchInflateChunks(f.chunks.size(), [&f](uint64_t i) -> const std::string & {
             // Returns a reference into the fixture, so no chunk is copied within the timed work.
             return f.chunks[i];
          })) {
         state.SkipWithError("a chunk did not unpack");
         break;
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
   state.counters["threads"] = BenchInflateThreads(f.chunks.size());
}
BENCHMARK(BM_DecompressChunks)->Name("extract/ref")->UseRealTime()->Unit(benchmark::kMillisecond);

void
BM_DecompressChunksWhileWriting(benchmark::State &state)
{
   Fixture &f = TheFixture();
   std::string out = f.dir + "/floor.out";
   for (auto _ : state) {
      if (!BenchInflateChunksInOrder(
             f.chunks.size(), [&f](uint64_t i) -> const std::string & { return f.chunks[i]; },
             out.c_str())) {
         state.SkipWithError("a chunk did not unpack or the file was not written");
         break;
      }
   }
   unlink(out.c_str());
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
   state.counters["threads"] = BenchInflateThreads(f.chunks.size());
}
BENCHMARK(BM_DecompressChunksWhileWriting)
   ->Name("extract/floor")
   ->UseRealTime()
   ->Unit(benchmark::kMillisecond);

void
BM_Pack(benchmark::State &state)
{
   Fixture &f = TheFixture();
   std::string out = f.dir + "/pack.pak";
   for (auto _ : state) {
      // Each round starts with no file at this path, whatever the previous round left; in the
      // first one there may be nothing to remove, and the result is ignored.
      unlink(out.c_str());
      CBzipPackage package;
      package.OpenPackage(CStr::FromUtf8(out), 1);
      package.AddFile(CStr::FromUtf8(f.payload), nullptr, nullptr);
      package.ClosePackage();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Pack)->Name("pack/pq")->Unit(benchmark::kMillisecond);

void
BM_CompressBlocks(benchmark::State &state)
{
   Fixture &f = TheFixture();
   // The payload is read before the loop, so this case leaves out the file reading and writing
   // that pack/pq includes.
   std::string data = Fixture::Read(f.payload);
   std::vector<char> packed(CBzipPackage::kCompressedBufferSize);
   for (auto _ : state) {
      for (size_t at = 0; at < data.size(); at += kBlock) {
         // Must be set again for each block: bzip2 takes it as the room in the buffer and
         // overwrites it with the compressed length, so the next block would otherwise be offered
         // only the size of the last one.
         unsigned int size = CBzipPackage::kCompressedBufferSize;
         BZ2_bzBuffToBuffCompress(packed.data(), &size, data.data() + at, kBlock, 9, 0, 30);
         benchmark::DoNotOptimize(packed.data());
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_CompressBlocks)->Name("pack/ref")->Unit(benchmark::kMillisecond);

void
BM_Open(benchmark::State &state)
{
   Fixture &f = TheFixture();
   for (auto _ : state) {
      CBzipPackage package;
      package.OpenPackage(CStr::FromUtf8(f.many), 0);
      // Asks for the entry at the very start of the container, the last one a walk from the end
      // would reach.
      benchmark::DoNotOptimize(package.FileExists(u"file0.dat"));
   }
}
BENCHMARK(BM_Open)->Name("open/pq")->Unit(benchmark::kMillisecond);

// Walks the container backwards from the last trailer, whose first 8 bytes give the length of the
// entry before it. Each entry costs three preads (trailer, name length, name), 30,000 for the
// whole container. With a length of 42 and the trailer at 42, the entry starts at 0, pos becomes
// -44 and the loop ends.
void
BM_PreadTrailers(benchmark::State &state)
{
   Fixture &f = TheFixture();
   for (auto _ : state) {
      int fd = open(f.many.c_str(), O_RDONLY);
      off_t pos = lseek(fd, 0, SEEK_END) - 44;
      int found = 0;
      while (pos >= 0) {
         uint8_t trailer[44];
         if (pread(fd, trailer, 44, pos) != 44) {
            break;
         }
         uint64_t length;
         std::memcpy(&length, trailer, 8);
         off_t entry = pos - static_cast<off_t>(length);
         uint32_t n;
         pread(fd, &n, 4, entry);
         char16_t name[64];
         // The count is capped at the array's 64 units; names here have at most 12
         // ("file9999.dat"). No terminator is added.
         pread(fd, name, 2 * std::min<uint32_t>(n, 64), entry + 4);
         benchmark::DoNotOptimize(name);
         found++;
         pos = entry - 44;
      }
      close(fd);
      benchmark::DoNotOptimize(found);
   }
}
BENCHMARK(BM_PreadTrailers)->Name("open/ref")->Unit(benchmark::kMillisecond);

}  // namespace

