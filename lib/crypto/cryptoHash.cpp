/*
 * cryptoHash.cpp --
 *
 *    The hashes of the registry, "SHA-1" and "SHA-256" (FIPS 180), and the
 *    hash interface over them. The SHA-1 compression function is also the
 *    core of the random generator (randomDefault.cpp), which applies it
 *    without SHA-1's padding.
 *
 *    A context's state is allocated by init and wiped and freed by final.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "log/log.h"

namespace {

inline uint32_t
Rotl(uint32_t x, int n)
{
   return (x << n) | (x >> (32 - n));
}

inline uint32_t
Rotr(uint32_t x, int n)
{
   return (x >> n) | (x << (32 - n));
}

inline uint32_t
LoadBE32(const uint8_t *p)
{
   return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void
StoreBE32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

/*
 * The Merkle-Damgard frame shared by both hashes: a 64-byte buffer, the
 * message length and the chaining words (5 for SHA-1, 8 for SHA-256).
 */
struct CryptoShaState {
   uint32_t h[8];
   uint8_t buffer[64];
   size_t buffered;
   uint64_t totalBytes;
};

const uint32_t cryptoSha256Initial[8] = {
   0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

const uint32_t cryptoSha256K[64] = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
   0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
   0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
   0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
   0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
   0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
   0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void
CryptoSha256Compress(uint32_t state[8], const uint8_t block[64])
{
   uint32_t w[64];
   for (int i = 0; i < 16; i++) {
      w[i] = LoadBE32(block + 4 * i);
   }
   for (int i = 16; i < 64; i++) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
   }
   uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
   uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
   for (int i = 0; i < 64; i++) {
      uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + ch + cryptoSha256K[i] + w[i];
      uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
   }
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;
   state[5] += f;
   state[6] += g;
   state[7] += h;
   CryptoWipe(w, sizeof w);
}

typedef void (*CryptoCompressFn)(uint32_t *state, const uint8_t *block);

void
CryptoShaUpdate(CryptoShaState *s, CryptoCompressFn compress, const void *data, size_t length)
{
   if (length == 0) {
      return;
   }
   const uint8_t *p = (const uint8_t *)data;
   s->totalBytes += length;
   if (s->buffered > 0) {
      size_t take = 64 - s->buffered < length ? 64 - s->buffered : length;
      memcpy(s->buffer + s->buffered, p, take);
      s->buffered += take;
      p += take;
      length -= take;
      if (s->buffered == 64) {
         compress(s->h, s->buffer);
         s->buffered = 0;
      }
   }
   while (length >= 64) {
      compress(s->h, p);
      p += 64;
      length -= 64;
   }
   if (length > 0) {
      memcpy(s->buffer, p, length);
      s->buffered = length;
   }
}

/* Pads, finishes and writes words big-endian words of the result. */
void
CryptoShaFinish(CryptoShaState *s, CryptoCompressFn compress, uint8_t *output, int words)
{
   uint64_t bits = s->totalBytes * 8;
   uint8_t pad[72] = {0x80};
   size_t padLength = (s->buffered < 56 ? 56 : 120) - s->buffered;
   for (int i = 0; i < 8; i++) {
      pad[padLength + i] = (uint8_t)(bits >> (56 - 8 * i));
   }
   CryptoShaUpdate(s, compress, pad, padLength + 8);
   for (int i = 0; i < words; i++) {
      StoreBE32(output + 4 * i, s->h[i]);
   }
}

void
CryptoSha1CompressFn(uint32_t *state, const uint8_t *block)
{
   CryptoSha1Compress(state, block);
}

void
CryptoSha256CompressFn(uint32_t *state, const uint8_t *block)
{
   CryptoSha256Compress(state, block);
}

bool
CryptoShaInit(CryptoHashState *context, const uint32_t *initial, int words)
{
   CryptoShaState *s = (CryptoShaState *)calloc(1, sizeof *s);
   if (s == nullptr) {
      return false;
   }
   memcpy(s->h, initial, words * sizeof(uint32_t));
   context->state = s;
   return true;
}

bool
CryptoSha1Init(CryptoHashState *context)
{
   return CryptoShaInit(context, cryptoSha1InitialState, 5);
}

bool
CryptoSha256Init(CryptoHashState *context)
{
   return CryptoShaInit(context, cryptoSha256Initial, 8);
}

void
CryptoSha1Update(CryptoHashState *context, const void *data, size_t length)
{
   CryptoShaUpdate((CryptoShaState *)context->state, CryptoSha1CompressFn, data, length);
}

void
CryptoSha256Update(CryptoHashState *context, const void *data, size_t length)
{
   CryptoShaUpdate((CryptoShaState *)context->state, CryptoSha256CompressFn, data, length);
}

void
CryptoShaFinal(CryptoHashState *context, uint8_t *output, CryptoCompressFn compress, int words)
{
   CryptoShaState *s = (CryptoShaState *)context->state;
   if (output != nullptr) {
      CryptoShaFinish(s, compress, output, words);
   }
   Mem_WipeFree(s, sizeof *s);
   context->state = nullptr;
}

void
CryptoSha1Final(CryptoHashState *context, uint8_t *output)
{
   CryptoShaFinal(context, output, CryptoSha1CompressFn, 5);
}

void
CryptoSha256Final(CryptoHashState *context, uint8_t *output)
{
   CryptoShaFinal(context, output, CryptoSha256CompressFn, 8);
}

}  // namespace

const uint32_t cryptoSha1InitialState[5] = {
   0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
};

void
CryptoSha1Compress(uint32_t state[5], const uint8_t block[64])
{
   uint32_t w[80];
   for (int i = 0; i < 16; i++) {
      w[i] = LoadBE32(block + 4 * i);
   }
   for (int i = 16; i < 80; i++) {
      w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
   }
   uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
   for (int i = 0; i < 80; i++) {
      uint32_t f, k;
      if (i < 20) {
         f = (b & c) | (~b & d);
         k = 0x5a827999;
      } else if (i < 40) {
         f = b ^ c ^ d;
         k = 0x6ed9eba1;
      } else if (i < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8f1bbcdc;
      } else {
         f = b ^ c ^ d;
         k = 0xca62c1d6;
      }
      uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = t;
   }
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;
   CryptoWipe(w, sizeof w);
}

const CryptoHash cryptoHashSha1 = {
   "SHA-1", 64, 20, CryptoSha1Init, CryptoSha1Update, CryptoSha1Final,
};

const CryptoHash cryptoHashSha256 = {
   "SHA-256", 64, 32, CryptoSha256Init, CryptoSha256Update, CryptoSha256Final,
};

const CryptoHash *const cryptoHashes[] = {&cryptoHashSha1, &cryptoHashSha256};
const size_t cryptoHashCount = sizeof cryptoHashes / sizeof cryptoHashes[0];

CryptoError
CryptoHash_FromString(const char *name, const CryptoHash **hash)
{
   for (size_t i = 0; i < cryptoHashCount; i++) {
      if (name != nullptr && strcmp(cryptoHashes[i]->name, name) == 0) {
         *hash = cryptoHashes[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *hash = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoHash_GetName(const CryptoHash *hash)
{
   return hash->name;
}

size_t
CryptoHash_GetBlockSize(const CryptoHash *hash)
{
   return hash->blockSize;
}

size_t
CryptoHash_GetOutputSize(const CryptoHash *hash)
{
   return hash->outputSize;
}

CryptoHashState *
CryptoHash_Create(const CryptoHash *hash)
{
   CryptoHashState *context = (CryptoHashState *)calloc(1, sizeof *context);
   if (context == nullptr) {
      return nullptr;
   }
   context->hash = hash;
   if (!hash->init(context)) {
      free(context);
      return nullptr;
   }
   return context;
}

void
CryptoHash_Update(CryptoHashState *state, const void *data, size_t length)
{
   state->hash->update(state, data, length);
}

CryptoError
CryptoHash_Final(CryptoHashState *state, void *output, size_t outputSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   const CryptoHash *hash = state->hash;
   if (outputSize != hash->outputSize) {
      if (output != nullptr) {
         Log_Message("hash outputs %u bytes but buffer is %u bytes\n", (unsigned)hash->outputSize,
                     (unsigned)outputSize);
      }
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      output = nullptr;
   }
   hash->final(state, (uint8_t *)output);
   Mem_WipeFree(state, sizeof *state);
   return err;
}

CryptoError
CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length, void *output,
                   size_t outputSize)
{
   CryptoHashState *state = CryptoHash_Create(hash);
   if (state == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoHash_Update(state, data, length);
   return CryptoHash_Final(state, output, outputSize);
}
