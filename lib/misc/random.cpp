/*
 * random.cpp --
 *
 *    Random_Crypto over the platform's CryptoAPI stand-in, and the TT800
 *    and Park-Miller generators. The generators keep the system's exact
 *    sequences: lock file names and retry timings derived from them must
 *    come out the same in every program of the system.
 */
#include "misc/random.h"

#include <cstdlib>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platRandom.h"

bool
Random_Crypto(size_t count, void *buffer)
{
   HCRYPTPROV prov;

   if (count > UINT32_MAX) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      Log_Message("%s: CryptGenRandom failed %d\n", __func__, (int)PlatError_GetLast());
      return false;
   }
   if (!PlatRandom_AcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
      Log_Message("%s: CryptAcquireContext failed %d\n", __func__, (int)PlatError_GetLast());
      return false;
   }
   if (!PlatRandom_GenRandom(prov, static_cast<uint32_t>(count), static_cast<uint8_t *>(buffer))) {
      Log_Message("%s: CryptGenRandom failed %d\n", __func__, (int)PlatError_GetLast());
      PlatRandom_ReleaseContext(prov, 0);
      return false;
   }
   if (!PlatRandom_ReleaseContext(prov, 0)) {
      Log_Message("%s: CryptReleaseContext failed %d\n", __func__, (int)PlatError_GetLast());
      return false;
   }
   return true;
}

/* The 25 initial state words of the published TT800 generator, in order. */
static const uint32_t TT800_INITIAL[25] = {
   0x95f24dab, 0x0b685215, 0xe76ccae7, 0xaf3ec239, 0x715fad23,
   0x24a590ad, 0x69e4b5ef, 0xbf456141, 0x96bc1b7b, 0xa7bdf825,
   0xc1de75b7, 0x8858a9c9, 0x2da87693, 0xb657f9dd, 0xffdc8a9f,
   0x8121da71, 0x8b823ecb, 0x885d05f5, 0x4e20cd47, 0x5a9ad5d9,
   0x512c0c03, 0xea857ccd, 0x4cc1d30f, 0x8891a8a1, 0xa6b7aadb,
};

RandomTt800State *
Random_Tt800Create(uint32_t seed)
{
   RandomTt800State *state = static_cast<RandomTt800State *>(malloc(sizeof *state));
   if (state == nullptr) {
      return nullptr;
   }
   for (int k = 0; k < 25; k++) {
      state->x[k] = TT800_INITIAL[k] ^ seed;
   }
   state->i = 24;
   state->j = 6;
   return state;
}

uint32_t
Random_Tt800Next(RandomTt800State *state)
{
   state->i = (state->i + 1) % 25;
   state->j = (state->j + 1) % 25;

   uint32_t y = state->x[state->i];
   uint32_t z = (y >> 1) ^ state->x[state->j];
   if (y & 1) {
      z ^= 0x8ebfd028u;
   }
   state->x[(state->i + 1) % 25] = z;

   z ^= (z << 7) & 0x2b5b2500u;
   z ^= (z << 15) & 0xdb8b0000u;
   z ^= z >> 16;
   return z;
}

uint32_t
Random_ParkMiller(uint32_t previous)
{
   /* x * 16807 mod (2^31 - 1) by folding the high part onto the low part. */
   int64_t p = static_cast<int64_t>(previous) * 33614;
   uint64_t u = static_cast<uint64_t>(p);
   uint32_t s = static_cast<uint32_t>(u >> 32) + (static_cast<uint32_t>(u) >> 1);
   if (static_cast<int32_t>(s) > 0) {
      return s;
   }
   return (s & 0x7FFFFFFFu) + 1;
}
