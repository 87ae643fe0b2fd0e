// deps: pq_qor
/*
 * ruxCapture_bench.cpp --
 *
 *    The screen capture's answer: building the reply of a pending
 *    capture request around an image that fills the largest message
 *    (16 MiB with the header and the two words) and queueing it on the
 *    request's socket connection, against a memcpy of the same bytes into
 *    a fresh buffer. The peer drains the socket outside the timing.
 *
 *    pair: capture_reply/server capture_reply/ref
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor/rux/ruxInputReq.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"

using namespace ruxtest;

namespace {

const size_t kImage = RUX_MESSAGE_MAX - RUX_HEADER_LENGTH - 8;

void
BM_CaptureReply(benchmark::State &state)
{
   Sock_Startup();
   ServerUp(true);
   RunningVm vm;
   std::vector<uint8_t> image(kImage, 0x5A);
   {
      PairConnection c(true);
      RuxServer_OverrideOpcode(58, [](RuxServerRequest *, const uint8_t *) -> RuxError {
         return 0;
      }, 0);
      for (auto _ : state) {
         state.PauseTiming();
         Deliver(c.conn, Request(58, 1, Words({1, 0xFFFFFFFFu})));
         RuxServerRequest *request = RuxServer_FirstPending(58);
         state.ResumeTiming();
         RuxServer_SendCaptureReply(image.data(), image.size(), true, request, 0);
         state.PauseTiming();
         std::vector<uint8_t> reply = c.Read();
         if (reply.size() != kImage + 59) {
            state.SkipWithError("the reply did not arrive whole");
         }
         state.ResumeTiming();
      }
      RuxServer_OverrideOpcode(58, nullptr, 0);
   }
   ServerUp(false);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kImage);
}
BENCHMARK(BM_CaptureReply)->Name("capture_reply/server")->Unit(benchmark::kMicrosecond);

void
BM_CopyImage(benchmark::State &state)
{
   std::vector<uint8_t> image(kImage, 0x5A);
   for (auto _ : state) {
      uint8_t *copy = static_cast<uint8_t *>(malloc(kImage + 59));
      memcpy(copy + 59, image.data(), kImage);
      benchmark::DoNotOptimize(copy);
      free(copy);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kImage);
}
BENCHMARK(BM_CopyImage)->Name("capture_reply/ref")->Unit(benchmark::kMicrosecond);

}  // namespace
