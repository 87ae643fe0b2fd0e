/*
 * benchVncZrle.h --
 *
 *    Benchmark support: libvncserver's ZRLE encoder over a frame of 32-bit
 *    pixels (depth 24, the screen's own format, so that no translation
 *    runs), the reference of the update encoder's ZRLE. A screen of the
 *    frame's size and one client on a socket pair, whose other end a
 *    thread drains; Encode sends one ZRLE rectangle of the whole frame and
 *    flushes the client's update buffer (its writes to the socket are the
 *    reference's only work beyond the encoding, as handing each message
 *    to the sink is ours). The library's zlib stream, like ours, lasts for
 *    the client and runs at the default level (6).
 */
#pragma once

#include <benchmark/benchmark.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

class BenchVncZrle {
 public:
   /* pixels: width x height pixels of 4 bytes, rows of width pixels; they must outlive this. */
   BenchVncZrle(uint32_t width, uint32_t height, const uint8_t *pixels)
   {
      rfbLogEnable(0);
      int argc = 0;
      screen_ = rfbGetScreen(&argc, nullptr, (int)width, (int)height, 8, 3, 4);
      int fds[2];
      if (screen_ == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
         return;
      }
      screen_->frameBuffer = reinterpret_cast<char *>(const_cast<uint8_t *>(pixels));
      peer_ = fds[1];
      drain_ = std::thread([fd = peer_] {
         static char sink[1 << 16];
         while (read(fd, sink, sizeof sink) > 0) {
         }
      });
      client_ = rfbNewClient(screen_, fds[0]);
      width_ = (int)width;
      height_ = (int)height;
   }
   ~BenchVncZrle()
   {
      if (screen_ != nullptr) {
         screen_->frameBuffer = nullptr;
         rfbScreenCleanup(screen_);   /* the client with it, its socket closed */
      }
      if (peer_ >= 0) {
         shutdown(peer_, SHUT_RDWR);
      }
      if (drain_.joinable()) {
         drain_.join();
      }
      if (peer_ >= 0) {
         close(peer_);
      }
   }
   BenchVncZrle(const BenchVncZrle &) = delete;
   BenchVncZrle &operator=(const BenchVncZrle &) = delete;

   bool Ready() const { return client_ != nullptr; }

   /* One ZRLE rectangle of the whole frame, encoded and written out. */
   bool Encode()
   {
      return rfbSendRectEncodingZRLE(client_, 0, 0, width_, height_) && rfbSendUpdateBuf(client_);
   }

 private:
   rfbScreenInfoPtr screen_ = nullptr;
   rfbClientPtr client_ = nullptr;
   int peer_ = -1;
   int width_ = 0, height_ = 0;
   std::thread drain_;
};

/* One ZRLE rectangle of the whole frame an iteration, through a client of its own. */
inline void
BenchVncZrle_Rounds(benchmark::State &state, uint32_t width, uint32_t height, const uint8_t *pixels)
{
   BenchVncZrle vnc(width, height, pixels);
   if (!vnc.Ready()) {
      state.SkipWithError("no libvncserver client");
      return;
   }
   for (auto _ : state) {
      if (!vnc.Encode()) {
         state.SkipWithError("the ZRLE rectangle was not sent");
         break;
      }
   }
}
