// Shared helpers for the fuzz targets: the fuzzer's bytes as a
// NUL-terminated text, since most parsers here take C strings; the bytes
// read front to back as the fields of a structured input; and the bytes
// sent whole on a stream socket, as a peer sends them.
#pragma once
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

static inline std::string FuzzText(const uint8_t *data, size_t size)
{
   return std::string(reinterpret_cast<const char *>(data), size);
}

/* Past the end every byte reads 0 and every text is empty. */
struct FuzzCursor {
   const uint8_t *data;
   size_t size;
   size_t at = 0;
   uint8_t Byte() { return at < size ? data[at++] : 0; }
   std::string Text(size_t n)
   {
      n = std::min(n, size - at);
      std::string text(reinterpret_cast<const char *>(data + at), n);
      at += n;
      return text;
   }
   bool Empty() const { return at >= size; }
};

/* Sends every byte on the stream socket fd: false when the other end closed it first. */
static inline bool FuzzSendAll(int fd, const uint8_t *data, size_t size)
{
   for (size_t sent = 0; sent < size;) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) {
         return false;
      }
      sent += (size_t)n;
   }
   return true;
}
