// deps: pq_remoteConsole PkgConfig::PQ_BENCH_PIXMAN
/*
 * remoteConsole_bench.cpp --
 *
 *    The remote console's picture path on a 1920 x 1080 screen:
 *    - the guest framebuffer's update of a 16-bit frame (conversion into
 *      32-bit tiles and their pixel-update messages) against pixman's
 *      conversion of the same image to 32 bits (target: within 1.5x);
 *    - the RFB session's receive pump with Raw decoding of a 32-bit
 *      update over a socket pair against a plain recv loop of the same
 *      bytes (target: within 1.7x: the pump also copies the update into
 *      the screen buffer);
 *    - the engine's ZRLE decoding of an update against zlib's inflate of
 *      the same stream alone (target: within 2x).
 *
 *    pair: screenUpdate16/pq screenUpdate16/pixman
 *    pair: rawPump/pq rawPump/recv
 *    pair: zrleDecode/pq zrleDecode/inflate
 */
#include <benchmark/benchmark.h>

#include <pixman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "benchRfbStream.h"
#include "config/config.h"
#include "lib/mks/displayModel.h"
#include "lib/mks/pixelConvert.h"
#include "lib/mks/screenBuffer.h"
#include "pollDefault/poll.h"
#include "remote-console/rcStartup.h"
#include "remote-console/rfb/rfbClientSession.h"
#include "remote-console/rfb/rfbEngine.h"
#include "remote-console/rfb/rfbVendor.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

/* A FramebufferUpdate of one rectangle covering the screen, header only. */
std::vector<uint8_t>
UpdateHeader(int32_t encoding)
{
   return BenchRfb_UpdateHeader(kWidth, kHeight, encoding);
}

/* The handshake of a server with a 1920 x 1080 screen of 32-bit pixels. */
std::vector<uint8_t>
Handshake(void)
{
   return BenchRfb_Handshake(kWidth, kHeight);
}

/*
 *----------------------------------------------------------------------
 * The guest framebuffer's 16-bit update
 *----------------------------------------------------------------------
 */

std::vector<uint16_t> &
Frame16(void)
{
   static std::vector<uint16_t> frame = [] {
      std::vector<uint16_t> f((size_t)kWidth * kHeight);
      std::mt19937 rng(7);
      for (uint16_t &p : f) {
         p = (uint16_t)rng();
      }
      return f;
   }();
   return frame;
}

void
BM_ScreenUpdatePq(benchmark::State &state)
{
   RemoteConsole_DisplayStart();
   ScreenBuffer_Init();
   ScreenBufferMode mode = {kWidth, kHeight, PIXEL_LAYOUT_TRUECOLOR, 16};
   ScreenBuffer_SetMode(&mode, nullptr);
   ScreenBuffer_DefineScreen(0);
   ScreenBufferSource source = {kWidth * 2, reinterpret_cast<uint8_t *>(Frame16().data())};
   for (auto _ : state) {
      ScreenBuffer_Update(&source, nullptr, nullptr);
      benchmark::ClobberMemory();
   }
   ScreenBuffer_Exit();
   Screen_DestroyAll();
}
BENCHMARK(BM_ScreenUpdatePq)->Name("screenUpdate16/pq")->Unit(benchmark::kMillisecond);

void
BM_ScreenUpdatePixman(benchmark::State &state)
{
   std::vector<uint32_t> out((size_t)kWidth * kHeight);
   pixman_image_t *s = pixman_image_create_bits(PIXMAN_r5g6b5, kWidth, kHeight,
                                                reinterpret_cast<uint32_t *>(Frame16().data()),
                                                kWidth * 2);
   pixman_image_t *d = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth, kHeight, out.data(),
                                                kWidth * 4);
   for (auto _ : state) {
      pixman_image_composite(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
   pixman_image_unref(s);
   pixman_image_unref(d);
}
BENCHMARK(BM_ScreenUpdatePixman)->Name("screenUpdate16/pixman")->Unit(benchmark::kMillisecond);

/*
 *----------------------------------------------------------------------
 * The receive pump with Raw decoding
 *----------------------------------------------------------------------
 */

/* Writes each update the reader asks for (one byte a request) and drops the client's bytes. */
struct Writer {
   int fd;
   const std::vector<uint8_t> *update;
   std::atomic<int> pending{0};
   std::atomic<bool> stop{false};
   std::thread thread;

   void Run()
   {
      while (!stop.load()) {
         if (pending.load() == 0) {
            std::this_thread::yield();
            continue;
         }
         pending.fetch_sub(1);
         size_t sent = 0;
         while (sent < update->size() && !stop.load()) {
            ssize_t n = send(fd, update->data() + sent, update->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
               return;
            }
            sent += (size_t)n;
         }
      }
   }
};

std::vector<uint8_t>
RawUpdate(void)
{
   std::vector<uint8_t> u = UpdateHeader(RFB_ENCODING_RAW);
   size_t at = u.size();
   u.resize(at + (size_t)kWidth * kHeight * 4);
   std::mt19937 rng(9);
   for (size_t i = at; i < u.size(); i += 4) {
      uint32_t v = rng() & 0xFFFFFF;
      memcpy(&u[i], &v, 4);
   }
   return u;
}

void
NoExit(int)
{
}

void
NoClose(void)
{
}

/* Reads and drops what the client sent (requests), without blocking. */
void
DrainClient(int fd)
{
   uint8_t buf[4096];
   while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
   }
}

void
BM_RawPumpPq(benchmark::State &state)
{
   if (!Poll_IsInitialized()) {
      Poll_InitDefault();
   }
   static std::vector<uint8_t> update = RawUpdate();
   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   RfbClientSession_SetEnds(NoExit, NoClose);
   const int32_t raw[] = {RFB_ENCODING_RAW};
   RfbClientSession_SetEngineEncodings(raw, 1);
   SSLCheckRecord record = {};
   RfbClientSession_Start(sv[0], false, &record, false);
   RfbClientSession_Finish();
   std::vector<uint8_t> handshake = Handshake();
   send(sv[1], handshake.data(), handshake.size(), 0);
   RfbClientSessionInfo info = {};
   while (RfbClientSession_GetInfo(&info), !info.ready) {
      Poll_LoopOnce(0, 1000, nullptr);
      DrainClient(sv[1]);
   }
   Writer writer;
   writer.fd = sv[1];
   writer.update = &update;
   writer.thread = std::thread([&] { writer.Run(); });
   for (auto _ : state) {
      uint32_t before = info.updatesCompleted;
      writer.pending.fetch_add(1);
      /* The poll loop runs the pump when the socket is readable, as in the console. */
      while (RfbClientSession_GetInfo(&info), info.updatesCompleted == before) {
         Poll_LoopOnce(0, 1000, nullptr);
      }
   }
   writer.stop.store(true);
   shutdown(sv[1], SHUT_RDWR);
   writer.thread.join();
   DrainClient(sv[1]);
   RfbClientSession_Stop();
   close(sv[1]);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)update.size());
}
BENCHMARK(BM_RawPumpPq)->Name("rawPump/pq")->Unit(benchmark::kMillisecond)->UseRealTime();

void
BM_RawPumpRecv(benchmark::State &state)
{
   static std::vector<uint8_t> update = RawUpdate();
   int sv[2];
   socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
   Writer writer;
   writer.fd = sv[1];
   writer.update = &update;
   writer.thread = std::thread([&] { writer.Run(); });
   std::vector<uint8_t> into(update.size());
   for (auto _ : state) {
      writer.pending.fetch_add(1);
      size_t got = 0;
      while (got < update.size()) {
         ssize_t n = recv(sv[0], into.data() + got,
                          std::min<size_t>(4096, update.size() - got), 0);
         if (n <= 0) {
            break;
         }
         got += (size_t)n;
      }
      benchmark::DoNotOptimize(into.data());
   }
   writer.stop.store(true);
   shutdown(sv[0], SHUT_RDWR);
   writer.thread.join();
   close(sv[0]);
   close(sv[1]);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)update.size());
}
BENCHMARK(BM_RawPumpRecv)->Name("rawPump/recv")->Unit(benchmark::kMillisecond)->UseRealTime();

/*
 *----------------------------------------------------------------------
 * ZRLE decoding
 *----------------------------------------------------------------------
 */

std::vector<uint8_t> &
ZrleStream(void)
{
   static std::vector<uint8_t> stream = BenchRfb_ZrleStream(BenchRfb_ZrleTiles(kWidth, kHeight));
   return stream;
}

void
BM_ZrleDecodePq(benchmark::State &state)
{
   std::vector<uint8_t> update = UpdateHeader(RFB_ENCODING_ZRLE);
   BenchRfb_Put32(update, (uint32_t)ZrleStream().size());
   update.insert(update.end(), ZrleStream().begin(), ZrleStream().end());
   std::vector<uint8_t> handshake = Handshake();
   BenchRfbFeeder f;
   for (auto _ : state) {
      /* Each update starts a new zlib stream: a new connection's handshake first. */
      state.PauseTiming();
      RfbEngine_Start(f.engine);
      f.Feed(handshake);
      state.ResumeTiming();
      f.Feed(update);
      benchmark::DoNotOptimize(f.frameBuffer.data());
   }
}
BENCHMARK(BM_ZrleDecodePq)->Name("zrleDecode/pq")->Unit(benchmark::kMillisecond);

void
BM_ZrleDecodeInflate(benchmark::State &state)
{
   static const size_t tilesSize = BenchRfb_ZrleTiles(kWidth, kHeight).size();
   std::vector<uint8_t> out(tilesSize + 64);
   for (auto _ : state) {
      z_stream zs = {};
      inflateInit(&zs);
      zs.next_in = ZrleStream().data();
      zs.avail_in = (uInt)ZrleStream().size();
      zs.next_out = out.data();
      zs.avail_out = (uInt)out.size();
      inflate(&zs, Z_SYNC_FLUSH);
      inflateEnd(&zs);
      benchmark::DoNotOptimize(out.data());
   }
}
BENCHMARK(BM_ZrleDecodeInflate)->Name("zrleDecode/inflate")->Unit(benchmark::kMillisecond);

}  // namespace
