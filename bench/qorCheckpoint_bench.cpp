// deps: pq_qor
/*
 * qorCheckpoint_bench.cpp --
 *
 *    Saving 1 GiB of memory-like data as one block through the checkpoint
 *    layer's Checkpoint_BlockWithProgress (1 MiB pieces with a progress
 *    step after each), plain against write(2) of the same bytes in 1 MiB
 *    calls to a file in the same directory, synced, as the checkpoint
 *    file is when its save ends (opened without truncation: a checkpoint
 *    file that exists is written over in place, and emptying a 1 GiB file
 *    of the page cache first, which ours never does, took the reference
 *    half its time), and deflated at level 1 against zlib's deflate alone
 *    at that level. Both plain sides make the same durable write, so the
 *    ratios are the layer's own cost.
 *
 *    pair: plain/pq/0 plain/ref
 *    pair: deflated/pq/1 deflated/ref/1
 */
#include "qor/state/checkpoint.h"

#include "checkpointdumper/dumper.h"
#include "user/msg.h"

#include <benchmark/benchmark.h>

#include "benchGuestMemory.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include "benchTmpDir.h"

namespace {

const size_t kTotal = (size_t)1 << 30;
const size_t kChunk = (size_t)1 << 20;

/* Guest memory as it tends to look (benchGuestMemory.h), in a scratch directory. */
struct Scratch : BenchGuestMemoryScratch {
   Scratch() : BenchGuestMemoryScratch("qor-checkpoint", kTotal)
   {
      /* No progress display: the step still counts and computes percents. */
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.progress = nullptr;
      Msg_SetHandlers(&cb);
   }
};

Scratch &
TheScratch()
{
   static Scratch s;
   return s;
}

void
BM_CheckpointSave(benchmark::State &state)
{
   Scratch &s = TheScratch();
   std::string path = s.dir + "/memory.pqss";
   int level = (int)state.range(0);
   for (auto _ : state) {
      CheckpointCtx ctx = {};
      ctx.phase = CHECKPOINT_PHASE_SAVING;
      ctx.kind = CHECKPOINT_KIND_SUSPEND;
      ctx.progressEnabled = 1;
      ctx.bytesTotal = kTotal;
      ctx.lastPercent = -1;
      ctx.dumper = Dumper_Create(nullptr, nullptr);
      bool ok = Dumper_BeginSave(ctx.dumper, 1, path.c_str(), level > 0, level) &&
                Dumper_BeginGroup(ctx.dumper, "memory") &&
                Checkpoint_BlockWithProgress(&ctx, "main", 0, -1, s.memory.data(), kTotal,
                                             4095) == 1 &&
                Dumper_EndGroup(ctx.dumper);
      ok = Dumper_EndSave(ctx.dumper, 1) && ok;
      free(ctx.dumper);
      if (!ok) {
         state.SkipWithError("save failed");
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void
BM_Write(benchmark::State &state)
{
   Scratch &s = TheScratch();
   std::string path = s.dir + "/memory.raw";
   for (auto _ : state) {
      /* Written over in place from the second run on, as the checkpoint file is. */
      int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      bool ok = fd >= 0;
      for (size_t at = 0; ok && at < kTotal; at += kChunk) {
         ok = write(fd, s.memory.data() + at, kChunk) == (ssize_t)kChunk;
      }
      ok = fd >= 0 && fsync(fd) == 0 && close(fd) == 0 && ok;
      if (!ok) {
         state.SkipWithError("write failed");
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}

void
BM_Deflate(benchmark::State &state)
{
   BenchGuestMemory_DeflateEach(state, TheScratch().memory);
}

BENCHMARK(BM_CheckpointSave)->Name("plain/pq")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Write)->Name("plain/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CheckpointSave)->Name("deflated/pq")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Deflate)->Name("deflated/ref")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
