/*
 * benchFdIo.h --
 *
 *    For the benchmarks that move messages over a socket pair: a whole
 *    buffer read from or written to a descriptor, looping over short
 *    transfers.
 */
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

/* Reads length bytes into buffer; false when the peer closed or a read failed. */
inline bool
BenchReadAll(int fd, uint8_t *buffer, size_t length)
{
   size_t got = 0;
   while (got < length) {
      ssize_t n = read(fd, buffer + got, length - got);
      if (n <= 0) {
         return false;
      }
      got += (size_t)n;
   }
   return true;
}

/* Writes length bytes of buffer; false when a write failed. */
inline bool
BenchWriteAll(int fd, const uint8_t *buffer, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n = write(fd, buffer + done, length - done);
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}
