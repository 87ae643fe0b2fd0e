/*
 * cryptoHash.cpp --
 *
 *    The hashes of the registry, "SHA-1" and "SHA-256" (FIPS 180), taken
 *    from OpenSSL through the binding, and the hash interface over them.
 *    The SHA-1 compression function of our own is the core of the random
 *    generator (randomDefault.cpp), which applies it without SHA-1's
 *    padding.
 *
 *    A context's state is allocated by init and wiped and freed by final.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "ssl/sslWrapper.h"

namespace {

// Hashing here has two layers joined by the CryptoHash descriptors. A caller finds a descriptor by
// name, creates a context, feeds it pieces and finishes it, or has CryptoHash_Compute do the last
// three steps in one call; the generic functions dispatch through the descriptor's init, update
// and final pointers to the OpenSSL calls. Each context must be finished exactly once, because
// finishing also frees it. CryptoSha1Compress stands apart: it works on bare state words and needs
// no context.
inline uint32_t
Rotl(uint32_t x, int n)
{
   // n must lie between 1 and 31, as a shift by 32 is undefined; the calls here use 1, 5 and 30.
   // Rotl(0x80000001, 1) gives 0x00000003.
   return (x << n) | (x >> (32 - n));
}

inline uint32_t
LoadBE32(const uint8_t *p)
{
   // The casts precede the shifts because a byte promotes to int, which 0x80 << 24 would overflow.
   // Bytes 61 62 63 80 load as 0x61626380.
   return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/*
 * A context's state: OpenSSL's context of the hash, reached through the
 * binding (which takes the processor's SHA instructions where it has
 * them).
 */
union CryptoShaState {
   SHA_CTX sha1;
   SHA256_CTX sha256;
};

CryptoShaState *
CryptoShaAlloc(CryptoHashState *context)
{
   CryptoEnsureOpenSSL();
   CryptoShaState *s = (CryptoShaState *)calloc(1, sizeof *s);
   context->state = s;
   return s;
}

bool
CryptoSha1Init(CryptoHashState *context)
{
   CryptoShaState *s = CryptoShaAlloc(context);
   return s != nullptr && SHA1_Init(&s->sha1) == 1;
}

bool
CryptoSha256Init(CryptoHashState *context)
{
   CryptoShaState *s = CryptoShaAlloc(context);
   return s != nullptr && SHA256_Init(&s->sha256) == 1;
}

void
CryptoSha1Update(CryptoHashState *context, const void *data, size_t length)
{
   // A zero length returns early, so an empty piece may come with a null data pointer.
   if (length > 0) {
      SHA1_Update(&((CryptoShaState *)context->state)->sha1, data, length);
   }
}

void
CryptoSha256Update(CryptoHashState *context, const void *data, size_t length)
{
   if (length > 0) {
      SHA256_Update(&((CryptoShaState *)context->state)->sha256, data, length);
   }
}

/* Finishes into output (or only discards when it is NULL) and frees the state. */
void
CryptoShaFinal(CryptoHashState *context, uint8_t *output, bool sha1)
{
   CryptoShaState *s = (CryptoShaState *)context->state;
   // Sized for the larger digest; SHA-1 fills only the first 20 bytes.
   uint8_t digest[32];
   if (sha1) {
      SHA1_Final(digest, &s->sha1);
   } else {
      SHA256_Final(digest, &s->sha256);
   }
   // The digest goes through the local buffer because OpenSSL's final step needs somewhere to
   // write even when the caller only discards.
   if (output != nullptr) {
      memcpy(output, digest, sha1 ? 20 : 32);
   }
   CryptoWipe(digest, sizeof digest);
   Mem_WipeFree(s, sizeof *s);
   context->state = nullptr;
}

void
CryptoSha1Final(CryptoHashState *context, uint8_t *output)
{
   CryptoShaFinal(context, output, true);
}

void
CryptoSha256Final(CryptoHashState *context, uint8_t *output)
{
   CryptoShaFinal(context, output, false);
}

}  // namespace

const uint32_t cryptoSha1InitialState[5] = {
   0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
};

// Updates state in place by one block; the caller supplies the starting words and any padding.
void
CryptoSha1Compress(uint32_t state[5], const uint8_t block[64])
{
   uint32_t w[80];
   for (int i = 0; i < 16; i++) {
      w[i] = LoadBE32(block + 4 * i);
   }
   for (int i = 16; i < 80; i++) {
      // Each later word mixes four earlier ones: w[16] is w[13] ^ w[8] ^ w[2] ^ w[0], rotated left
      // by 1.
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
      // t must be computed before the shifts below, which overwrite e, d, c and b in that order so
      // that each old value is copied before it is lost.
      uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = t;
   }
   // Adding the working values to the old state, rather than replacing it, is what keeps the step
   // from being run backwards.
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;
   // The schedule starts with a copy of the input block, so it is wiped too.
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

// The match is exact and case-sensitive. A null name matches nothing, and *hash is null on
// failure.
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

// Returns null both when memory runs out and when init fails; CryptoHash_Compute reports either as
// CRYPTO_ERROR_NOMEM.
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

// Consumes the context whatever it returns, so state must not be used again even after a size
// error.
CryptoError
CryptoHash_Final(CryptoHashState *state, void *output, size_t outputSize)
{
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   const CryptoHash *hash = state->hash;
   // The size must match exactly: 20 bytes for SHA-256 fails, and so would 64. A null output with
   // a wrong size gets the same error but no log line.
   if (outputSize != hash->outputSize) {
      if (output != nullptr) {
         Log_Message("hash outputs %u bytes but buffer is %u bytes\n", (unsigned)hash->outputSize,
                     (unsigned)outputSize);
      }
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      // Clearing output turns the final step into a discard, so a wrongly sized buffer is left
      // unwritten.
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
