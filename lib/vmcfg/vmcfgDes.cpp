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
