// deps: pq_qor
/*
 * ruxCapture_bench.cpp --
 *
 *    The screen capture's answer: building the reply message around an
 *    image that fills the largest message (16 MiB with the header and
 *    the two words) and filling its header as the send does, against a
 *    memcpy of the same bytes into a fresh buffer. The socket's own
 *    copy of the queued message is not in either.
 *
 *    pair: capture_reply/server capture_reply/ref
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor/rux/ruxInputReq.h"
#include "qor/rux/ruxServerMsg.h"

namespace {

const size_t kImage = RUX_MESSAGE_MAX - RUX_HEADER_LENGTH - 8;

void
BM_CaptureReply(benchmark::State &state)
{
   std::vector<uint8_t> image(kImage, 0x5A);
   std::vector<uint8_t> request(RUX_HEADER_LENGTH + 8, 0);
   for (auto _ : state) {
      uint32_t total = 0;
      uint8_t *reply = RuxServer_BuildCaptureReply(image.data(), image.size(), true, &total);
      RuxServerMsg_FillHeader(reply, total, request.data(), 0, 0, 0, 0);
      benchmark::DoNotOptimize(reply);
      free(reply);
   }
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
