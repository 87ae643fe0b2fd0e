/*
 * rfbChecksum_test.cpp --
 *
 *    The Adler-32 checksum against zlib's: lengths around the 16-byte
 *    blocks and the 5552-byte runs, bytes that make the sums largest,
 *    sums carried in from earlier bytes, and a start off alignment.
 */
#include "remote-console/rfb/rfbChecksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(RfbChecksum, Adler32IsZlibsForEveryLengthAndStart)
{
   const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 5551, 5552, 5553, 5568, 11104,
                             3 * 5552 + 7, 100003};
   const uint32_t starts[] = {1, 0xFFF0FFF0u, 0x12345678u % 65521u};
   std::mt19937 rng(3);
   std::vector<uint8_t> random(100003 + 1), full(100003 + 1, 0xFF);
   for (uint8_t &b : random) {
      b = (uint8_t)rng();
   }
   for (const std::vector<uint8_t> *bytes : {&random, &full}) {
      for (size_t offset : {0, 1}) {
         for (size_t n : lengths) {
            for (uint32_t start : starts) {
               SCOPED_TRACE(testing::Message() << (bytes == &full ? "0xFF" : "random") << " at "
                                               << offset << ", " << n << " bytes from "
                                               << std::hex << start);
               const uint8_t *p = bytes->data() + offset;
               ASSERT_EQ(RfbChecksum_Adler32(start, p, n), (uint32_t)adler32(start, p, (uInt)n));
            }
         }
      }
   }
}

}  // namespace
