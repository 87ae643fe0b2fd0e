// The migration transport's receiving end over a sender's stream: the
// input is what arrives on the socket ({u64 position, u32 length, data}
// frames, the last one possibly cut short), after which the sender
// closes. Every byte that arrived must read back at its position as the
// last frame to write it left it, and a read must stop where the bytes
// received contiguously end.
#include "qor/state/migrateTransport.h"
#include "fuzzInput.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Frame {
   uint64_t position;
   uint32_t length;   /* what arrived of it */
};

/* The frames of the stream and the last byte written at each position. */
void
Model(const uint8_t *data, size_t size, std::vector<Frame> *frames,
      std::map<uint64_t, uint8_t> *bytes)
{
   size_t at = 0;
   while (at + 12 <= size) {
      uint64_t position;
      uint32_t length;
      memcpy(&position, data + at, 8);
      memcpy(&length, data + at + 8, 4);
      at += 12;
      uint32_t arrived = (uint32_t)std::min<size_t>(length, size - at);
      frames->push_back({position, arrived});
      for (uint32_t i = 0; i < arrived; i++) {
         (*bytes)[position + i] = data[at + i];
      }
      at += arrived;
   }
}

/* The bytes from position on that the model holds without a gap. */
uint64_t
Contiguous(const std::map<uint64_t, uint8_t> &bytes, uint64_t position, uint64_t limit)
{
   uint64_t n = 0;
   for (auto it = bytes.find(position); it != bytes.end() && it->first == position + n && n < limit;
        ++it) {
      n++;
   }
   return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 64 * 1024) {
      return 0;
   }
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      abort();
   }
   int buffer = (int)size + 4096;
   setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
   setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
   if (!FuzzSendAll(fds[0], data, size)) {
      abort();
   }
   close(fds[0]);
   MigrateTransport *t = MigrateTransport_Open(fds[1], false);
   if (t == nullptr) {
      abort();
   }
   std::vector<Frame> frames;
   std::map<uint64_t, uint8_t> bytes;
   Model(data, size, &frames, &bytes);
   bool pumped = MigrateTransport_Pump(t);
   std::vector<uint8_t> out;
   for (const Frame &f : frames) {
      size_t want = f.length + 1;   /* one more than the frame: the read stops where the data does */
      out.assign(want, 0);
      int64_t got = MigrateTransport_Read(t, f.position, out.data(), want);
      if (got < 0 || !pumped) {
         /* A failed stream (a position beyond any file offset, a spool write refused) answers none. */
         if (got >= 0 || pumped) {
            abort();
         }
         continue;
      }
      uint64_t expected = Contiguous(bytes, f.position, want);
      if ((uint64_t)got != expected) {
         abort();
      }
      for (int64_t i = 0; i < got; i++) {
         if (out[(size_t)i] != bytes[f.position + (uint64_t)i]) {
            abort();
         }
      }
   }
   MigrateTransport_Close(t);
   return 0;
}
