/*
 * rfbChecksum.h --
 *
 *    The Adler-32 checksum of a zlib stream's inflated bytes (the value
 *    zlib's adler32 gives), for the ZRLE stream's check at its end: the
 *    sums run sixteen bytes at a time where the processor has 128-bit
 *    integer vectors, 32 where it has 256-bit ones. Keeps no state; any
 *    thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The checksum so far (1 for none) carried over the n bytes at bytes. */
uint32_t RfbChecksum_Adler32(uint32_t adler, const uint8_t *bytes, size_t n);
