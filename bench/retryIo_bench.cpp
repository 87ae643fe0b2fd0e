// deps: pq_qor
/*
 * retryIo_bench.cpp --
 *
 *    4 KiB reads of a file that stays in the page cache through the VM
 *    process's disk I/O retry layer over "Simple", against "Simple"
 *    directly: what the forwarding, the request records and the counters
 *    cost on each request, with a completion function (the guest's path)
 *    and without.
 *
 *    pair: read4k/retry read4k/ref
 *    pair: read4k_completion/retry read4k_completion/ref
 */
#include "qor/disk/retryIo.h"

#include <benchmark/benchmark.h>

#include "benchScratch.h"
#include "disklib/diskLib.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const size_t kChunk = 4096;
const uint64_t kFileSize = 16ULL << 20;

BenchScratch &
TheFile()
{
   static BenchScratch scratch("retryio-bench", "disk-flat.pqdk", kFileSize, 1 << 20);
   static bool ready = [] {
      DiskLib_Init();
      RetryIo_Init();
      atexit(RetryIo_Exit);
      return true;
   }();
   (void)ready;
   return scratch;
}

void
Done(void *data, void *, uint64_t bytes, AioMgrError result)
{
   *static_cast<uint64_t *>(data) = AioMgr_IsSuccess(result) ? bytes : 0;
}

void
BM_Read(benchmark::State &state, const char *manager, bool withCompletion)
{
   AioMgrFile *file = nullptr;
   if (AioMgr_Open(&file, TheFile().path().c_str(), FILEIO_OPEN_ACCESS_READ, 0, manager) !=
       AIOMGR_SUCCESS) {
      abort();
   }
   std::vector<char> buf(kChunk);
   AioMgrIovec e = {buf.data(), (uint32_t)kChunk};
   uint64_t pos = 0;
   for (auto _ : state) {
      uint64_t got = 0;
      AioMgrError err = AioMgr_Queue(file, &e, 1, false, pos, kChunk, nullptr,
                                     withCompletion ? Done : nullptr, &got);
      if (withCompletion ? got != kChunk : err != AIOMGR_SUCCESS) {
         state.SkipWithError("read failed");
         break;
      }
      pos = (pos + kChunk) % kFileSize;
      benchmark::DoNotOptimize(buf.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
   AioMgr_Close(file);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Read, retry, RETRYIO_PLAIN_NAME, false)->Name("read4k/retry");
BENCHMARK_CAPTURE(BM_Read, ref, "Simple", false)->Name("read4k/ref");
BENCHMARK_CAPTURE(BM_Read, retry_completion, RETRYIO_PLAIN_NAME, true)
   ->Name("read4k_completion/retry");
BENCHMARK_CAPTURE(BM_Read, ref_completion, "Simple", true)->Name("read4k_completion/ref");
