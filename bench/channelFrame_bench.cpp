// deps: pq_rcChannel
/*
 * channelFrame_bench.cpp --
 *
 *    The console's message channel reading a 1 MiB pixel-update frame
 *    (x, y, width, height, the pixels, their length in words): the frame
 *    reader collecting it and decoding its arguments for the handler,
 *    against memcpy of the frame's bytes (target: at most 1.2x its time).
 *
 *    pair: frame/channel frame/memcpy
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "remote-console/channel/channel.h"

namespace {

const uint32_t kPixels = 1u << 20;

uint32_t handled;

void
OnFrame(Channel *, uint32_t id, const ChannelArg *args, uint16_t count)
{
   benchmark::DoNotOptimize(args[4].data);
   handled += id == 201 && count == 6 ? 1 : 0;
}

std::vector<uint8_t>
Encode(uint32_t id, std::vector<ChannelArg> args)
{
   std::vector<uint8_t> out(kPixels + 256);
   out.resize(Channel_Encode(id, args.data(), (uint16_t)args.size(), out.data(), out.size()));
   return out;
}

ChannelArg
Int(int64_t v)
{
   ChannelArg a = {};
   a.type = CHANNEL_I32;
   a.value = v;
   return a;
}

void
Frame_Channel(benchmark::State &state)
{
   Channel_InitLibrary(0, 0);
   Channel_PrepareRegistry();
   Channel_SetDefaultHandler(OnFrame);
   ChannelParams params;
   Channel_FillParams(&params, "bench", 0x88, kPixels + 4096, 1);
   Channel *ch = Channel_Create(&params, &Channel_FedStreamOps, nullptr);
   Channel_Start(ch);
   ChannelArg name = {};
   name.type = CHANNEL_BUFFER;
   name.data = reinterpret_cast<const uint8_t *>("rc");
   name.length = 2;
   ChannelArg version = {};
   version.type = CHANNEL_U32;
   version.value = 7;
   std::vector<uint8_t> hello = Encode(0, {name, version});
   Channel_Feed(ch, hello.data(), hello.size());
   std::vector<uint8_t> pixels(kPixels, 0x5A);
   ChannelArg data = {};
   data.type = CHANNEL_BUFFER;
   data.data = pixels.data();
   data.length = kPixels;
   std::vector<uint8_t> frame =
      Encode(201, {Int(0), Int(0), Int(512), Int(512), data, Int(kPixels / 4)});
   for (auto _ : state) {
      Channel_Feed(ch, frame.data(), frame.size());
   }
   Channel_Release(ch);
   if (handled < state.iterations()) {
      state.SkipWithError("frames were not handled");
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame.size());
}

void
Frame_Memcpy(benchmark::State &state)
{
   std::vector<uint8_t> frame(kPixels + 64, 0x5A);
   std::vector<uint8_t> copy(frame.size());
   for (auto _ : state) {
      memcpy(copy.data(), frame.data(), frame.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame.size());
}

BENCHMARK(Frame_Channel)->Name("frame/channel");
BENCHMARK(Frame_Memcpy)->Name("frame/memcpy");

}  // namespace
