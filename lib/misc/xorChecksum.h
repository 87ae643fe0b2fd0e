/*
 * xorChecksum.h --
 *
 *    The 32-bit XOR checksum that disk and snapshot metadata carry.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * The XOR of the buffer's whole 32-bit little-endian words, XORed with
 * the trailing length mod 4 bytes placed in the low, second and third byte
 * of a word.
 */
uint32_t Util_XorChecksum32(const void *buffer, size_t length);
