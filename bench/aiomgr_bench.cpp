// deps: pq_disklib
/*
 * aiomgr_bench.cpp --
 *
 *    Sequential 1 MiB reads and writes through the disk library's I/O
 *    manager ("Simple", synchronous and with a completion function)
 *    against plain pread/pwrite of the same file, which stays in the page
 *    cache: what the manager's registry, wrappers and counters cost on top
 *    of the system calls.
 *
 *    pair: read/aiomgr read/ref
 *    pair: write/aiomgr write/ref
 *    pair: read_completion/aiomgr read/ref
 */
#include "disklib/aioMgr.h"

#include <benchmark/benchmark.h>

#include "benchScratch.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const size_t kChunk = 1 << 20;
const uint64_t kFileSize = 64ULL << 20;

/* One scratch file for every benchmark of the run, filled once; the managers registered. */
BenchScratch &
TheFile()
{
   static BenchScratch scratch("aiomgr-bench", "disk-flat.pqdk", kFileSize, kChunk);
   static bool registered = AioMgr_Init();
   (void)registered;
   return scratch;
}

AioMgrFile *
OpenAio()
{
   AioMgrFile *file = nullptr;
   if (AioMgr_Open(&file, TheFile().path().c_str(),
                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0, "Simple") !=
       AIOMGR_SUCCESS) {
      abort();
   }
   return file;
}

void
Done(void *data, void *, uint64_t bytes, AioMgrError result)
{
   *static_cast<uint64_t *>(data) = AioMgr_IsSuccess(result) ? bytes : 0;
}

void
BM_Aio(benchmark::State &state, bool isWrite, bool withCompletion)
{
   AioMgrFile *file = OpenAio();
   std::vector<char> buf(kChunk, 'w');
   AioMgrIovec e = {buf.data(), (uint32_t)kChunk};
   uint64_t pos = 0;
   for (auto _ : state) {
      uint64_t got = 0;
      AioMgrError err = AioMgr_Queue(file, &e, 1, isWrite, pos, kChunk, nullptr,
                                     withCompletion ? Done : nullptr, &got);
      if (withCompletion ? got != kChunk : err != AIOMGR_SUCCESS) {
         state.SkipWithError("transfer failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   AioMgr_Close(file);
}

void
BM_Plain(benchmark::State &state, bool isWrite)
{
   int fd = open(TheFile().path().c_str(), O_RDWR);
   std::vector<char> buf(kChunk, 'w');
   uint64_t pos = 0;
   for (auto _ : state) {
      ssize_t n = isWrite ? pwrite(fd, buf.data(), kChunk, (off_t)pos)
                          : pread(fd, buf.data(), kChunk, (off_t)pos);
      if (n != (ssize_t)kChunk) {
         state.SkipWithError("transfer failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   close(fd);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Aio, read, false, false)->Name("read/aiomgr");
BENCHMARK_CAPTURE(BM_Aio, read_completion, false, true)->Name("read_completion/aiomgr");
BENCHMARK_CAPTURE(BM_Plain, read, false)->Name("read/ref");
BENCHMARK_CAPTURE(BM_Aio, write, true, false)->Name("write/aiomgr");
BENCHMARK_CAPTURE(BM_Plain, write, true)->Name("write/ref");
