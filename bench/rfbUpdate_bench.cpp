// deps: pq_qor
/*
 * rfbUpdate_bench.cpp --
 *
 *    One raw framebuffer update of 1024 x 768 at 32 bits per pixel, as
 *    the remote display's session makes it (the rectangle encoded from
 *    the screen into a new buffer, then written to the viewer's socket),
 *    against writing the same bytes already made (target: at most 1.5x).
 *    The viewer's end is a socket pair drained by a thread.
 *
 *    pair: rfbUpdate/pq rfbUpdate/ref
 */
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qor/remoteDisplay/rfbSession.h"

namespace {

const uint16_t kWidth = 1024, kHeight = 768;

struct Viewer {
   int fds[2] = {-1, -1};
   std::thread drain;
   Viewer()
   {
      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      drain = std::thread([fd = fds[1]] {
         std::vector<char> buffer(1 << 20);
         while (read(fd, buffer.data(), buffer.size()) > 0) {
         }
      });
   }
   ~Viewer()
   {
      shutdown(fds[0], SHUT_RDWR);
      close(fds[0]);
      drain.join();
      close(fds[1]);
   }
   void Send(const std::vector<uint8_t> &bytes)
   {
      size_t at = 0;
      while (at < bytes.size()) {
         ssize_t n = write(fds[0], bytes.data() + at, bytes.size() - at);
         if (n <= 0) {
            return;
         }
         at += (size_t)n;
      }
   }
};

std::vector<uint32_t>
Screen(void)
{
   std::vector<uint32_t> screen((size_t)kWidth * kHeight);
   for (size_t i = 0; i < screen.size(); i++) {
      screen[i] = (uint32_t)(i * 2654435761u) & 0xFFFFFF;
   }
   return screen;
}

void
BM_Pq(benchmark::State &state)
{
   Viewer viewer;
   std::vector<uint32_t> screen = Screen();
   RfbPixelFormat format;
   RfbSession_ServerFormat(&format);
   for (auto _ : state) {
      std::vector<uint8_t> update(RfbSession_RawSize(kWidth, kHeight));
      RfbSession_EncodeRaw(screen.data(), kWidth, 0, 0, kWidth, kHeight, &format, update.data());
      viewer.Send(update);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * RfbSession_RawSize(kWidth, kHeight));
}

void
BM_Ref(benchmark::State &state)
{
   Viewer viewer;
   std::vector<uint32_t> screen = Screen();
   std::vector<uint8_t> update(RfbSession_RawSize(kWidth, kHeight));
   RfbPixelFormat format;
   RfbSession_ServerFormat(&format);
   RfbSession_EncodeRaw(screen.data(), kWidth, 0, 0, kWidth, kHeight, &format, update.data());
   for (auto _ : state) {
      viewer.Send(update);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * update.size());
}

BENCHMARK(BM_Pq)->Name("rfbUpdate/pq")->UseRealTime();
BENCHMARK(BM_Ref)->Name("rfbUpdate/ref")->UseRealTime();

}  // namespace
