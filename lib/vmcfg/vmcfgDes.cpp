/*
 * vmcfgDes.cpp --
 *
 *    The standard DES key schedule (PC-1, the left rotations, PC-2) and
 *    its packed form. Nothing here keeps state: the caller owns (and
 *    wipes) every buffer.
 */
#include "vmcfg/vmcfgDes.h"

#include <cstring>

/* Permuted choice 1: key bits (1 = most significant bit of byte 0) into C and D. */
static const uint8_t kPc1[56] = {
   57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
   35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
   46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

/* Permuted choice 2: bits of C and D (1..56) into the 48-bit subkey. */
static const uint8_t kPc2[48] = {
   14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

static const uint8_t kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

void
VmCfg_DesCookKey(const uint64_t raw[16], uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS])
{
   for (int r = 0; r < 16; r++) {
      uint32_t groups[8];
      for (int g = 0; g < 8; g++) {
         groups[g] = (uint32_t)(raw[r] >> (42 - 6 * g)) & 0x3F;
      }
      schedule[2 * r] = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
      schedule[2 * r + 1] = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
   }
}

void
VmCfg_DesKeySetup(const uint8_t key[8], int direction,
                  uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS])
{
   uint8_t bits[56];   /* C then D, one bit per byte */
   for (int i = 0; i < 56; i++) {
      int k = kPc1[i] - 1;
      bits[i] = (key[k / 8] >> (7 - k % 8)) & 1;
   }
   uint64_t raw[16];
   for (int r = 0; r < 16; r++) {
      for (int n = 0; n < kRotations[r]; n++) {
         uint8_t c0 = bits[0];
         uint8_t d0 = bits[28];
         for (int i = 0; i < 27; i++) {
            bits[i] = bits[i + 1];
            bits[28 + i] = bits[29 + i];
         }
         bits[27] = c0;
         bits[55] = d0;
      }
      uint64_t subkey = 0;
      for (int i = 0; i < 48; i++) {
         subkey = subkey << 1 | bits[kPc2[i] - 1];
      }
      raw[direction == 0 ? r : 15 - r] = subkey;
   }
   VmCfg_DesCookKey(raw, schedule);
   explicit_bzero(bits, sizeof bits);
   explicit_bzero(raw, sizeof raw);
}

/*
 *----------------------------------------------------------------------
 * Block encryption with a packed schedule
 *----------------------------------------------------------------------
 */

/* Initial permutation: bit i of the output is bit kIp[i] of the block (1 = MSB of byte 0). */
static const uint8_t kIp[64] = {
   58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

/* Final permutation, the inverse of kIp. */
static const uint8_t kFp[64] = {
   40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
   38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
   36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
   34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

/* Expansion of the 32-bit half into the eight 6-bit S-box inputs. */
static const uint8_t kE[48] = {
   32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
   12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
   22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

/* Permutation of the S-box outputs. */
static const uint8_t kP[32] = {
   16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

static const uint8_t kSBox[8][64] = {
   {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
    0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
    4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
    15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
   {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
    3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
    0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
    13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
   {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
    13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
    13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
    1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
   {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
    13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
    10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
    3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
   {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
    14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
    4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
    11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
   {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
    10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
    9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
    4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
   {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
    13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
    1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
    6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
   {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
    1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
    7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
    2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

/* Bit n (1 = most significant) of a width-bit value. */
static inline uint64_t
DesBit(uint64_t value, int width, int n)
{
   return (value >> (width - n)) & 1;
}

void
VmCfg_DesEncryptBlock(const uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS], const uint8_t in[8],
                      uint8_t out[8])
{
   uint64_t block = 0;
   for (int i = 0; i < 8; i++) {
      block = block << 8 | in[i];
   }
   uint64_t permuted = 0;
   for (int i = 0; i < 64; i++) {
      permuted = permuted << 1 | DesBit(block, 64, kIp[i]);
   }
   uint32_t left = (uint32_t)(permuted >> 32);
   uint32_t right = (uint32_t)permuted;
   for (int r = 0; r < 16; r++) {
      uint32_t even = schedule[2 * r];
      uint32_t odd = schedule[2 * r + 1];
      uint32_t sOut = 0;
      for (int g = 0; g < 8; g++) {
         uint32_t word = (g % 2 == 0) ? even : odd;
         uint32_t key = (word >> (24 - 8 * (g / 2))) & 0x3F;
         uint32_t input = 0;
         for (int b = 0; b < 6; b++) {
            input = input << 1 | (uint32_t)DesBit(right, 32, kE[6 * g + b]);
         }
         input ^= key;
         int row = (int)((input >> 4 & 2) | (input & 1));
         int column = (int)(input >> 1 & 0xF);
         sOut = sOut << 4 | kSBox[g][16 * row + column];
      }
      uint32_t f = 0;
      for (int i = 0; i < 32; i++) {
         f = f << 1 | (uint32_t)DesBit(sOut, 32, kP[i]);
      }
      uint32_t next = left ^ f;
      left = right;
      right = next;
   }
   uint64_t preOutput = (uint64_t)right << 32 | left;
   uint64_t result = 0;
   for (int i = 0; i < 64; i++) {
      result = result << 1 | DesBit(preOutput, 64, kFp[i]);
   }
   for (int i = 0; i < 8; i++) {
      out[i] = (uint8_t)(result >> (56 - 8 * i));
   }
}
