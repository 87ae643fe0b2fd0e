// deps: pq_disklib
/*
 * prefetch_bench.cpp --
 *
 *    The read-cache prefetch copying a 1 GiB flat base (every block
 *    holding data) into an empty sparse read cache with an idle guest
 *    (its pacing always lets it go on), against a copy of the same base
 *    file to the same volume by `dd` in 4 MiB blocks, written unbuffered
 *    (oflag=direct). Each iteration starts from a fresh cache (or no
 *    copy); the set-up is not timed. The base stays in the page cache on
 *    both sides, and both sides read it from there.
 *
 *    The reference writes unbuffered because the cache does: it is opened
 *    without DISKLIB_FLAG_BUFFERED, so its grains go to the device, each
 *    before the table entry that points at it (the sparse format's rule).
 *    A plain `cp` ends with its copy still in the page cache, to be
 *    written some time later, which no copy into an unbuffered disk can
 *    match; it measured the device's write speed against memory bandwidth.
 *
 *    pair: prefetch_1g/pq prefetch_1g/ref
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "benchFlatDisk.h"
#include "benchScratch.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibPrefetch.h"

namespace {

const uint64_t kSize = 1ULL << 30;
const uint64_t kSectors = kSize / 512;

BenchScratch &
Base()
{
   static BenchScratch scratch("prefetch-bench", "base-flat.pqdk", kSize, 1 << 20);
   return scratch;
}

std::string
Dir()
{
   const std::string &p = Base().path();
   return p.substr(0, p.rfind('/'));
}

struct Wait {
   std::mutex lock;
   std::condition_variable cv;
   bool done = false;
   DiskLibError result = DISKLIBERR_FAILED;
};

void
Done(void *data, DiskLibError result)
{
   Wait *w = static_cast<Wait *>(data);
   std::lock_guard<std::mutex> hold(w->lock);
   w->done = true;
   w->result = result;
   w->cv.notify_all();
}

bool
Idle(void *)
{
   return true;
}

void
BM_Prefetch(benchmark::State &state)
{
   DiskLib_Init();
   std::string base = BenchFlatDiskDescriptor(Base().path(), kSectors);
   std::string cache = Dir() + "/cache.pqdk";
   for (auto _ : state) {
      state.PauseTiming();
      DiskLibHandle *h = nullptr;
      if (DiskLib_Open(base.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h) != 0) {
         state.SkipWithError("the base does not open");
         break;
      }
      DiskLibCreateParams p = {};
      DiskLib_GetChildCreateParams(h, cache.c_str(), &p);
      DiskLibError err = DiskLib_CreateChild(h, &p);
      DiskLibHandle *c = nullptr;
      if (err == 0) {
         err = DiskLib_Open(cache.c_str(), DISKLIB_FLAG_COPY_ON_READ, nullptr, &c);
      }
      if (err == 0) {
         err = DiskLib_Attach(h, c);
      }
      if (err != 0) {
         state.SkipWithError("no read cache");
         break;
      }
      Wait w;
      state.ResumeTiming();
      if (DiskLib_Prefetch(c, 1, 0, nullptr, nullptr, Done, &w, Idle, nullptr) !=
          DISKLIBERR_PENDING) {
         state.SkipWithError("the prefetch did not start");
         break;
      }
      {
         std::unique_lock<std::mutex> hold(w.lock);
         w.cv.wait(hold, [&w] { return w.done; });
      }
      state.PauseTiming();
      if (w.result != 0) {
         state.SkipWithError("the prefetch failed");
      }
      DiskLib_Close(c);
      DiskLib_Unlink(cache.c_str(), nullptr);
      state.ResumeTiming();
   }
   unlink(base.c_str());
   state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
   DiskLib_Exit();
}

void
BM_Copy(benchmark::State &state)
{
   std::string copy = Dir() + "/copy";
   std::string command =
      "dd if='" + Base().path() + "' of='" + copy + "' bs=4M oflag=direct status=none";
   for (auto _ : state) {
      if (std::system(command.c_str()) != 0) {
         state.SkipWithError("dd failed");
         break;
      }
      state.PauseTiming();
      unlink(copy.c_str());
      state.ResumeTiming();
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_Prefetch)->Name("prefetch_1g/pq")->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->Name("prefetch_1g/ref")->Iterations(3)->Unit(benchmark::kMillisecond);
