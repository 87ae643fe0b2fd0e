/*
 * cryptoKeyedHash.cpp --
 *
 *    The keyed hashes of the registry: HMAC (RFC 2104) over SHA-1, its
 *    16-byte truncation, and over SHA-256; and the keyed-hash interface.
 *
 *    HMAC state: one block holding the inner hash context and a pad of
 *    block size + output size bytes. The first block-size bytes hold the
 *    key XOR 0x5c (the outer pad) from init on; final puts the inner
 *    digest after them and hashes the whole pad.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "log/log.h"

namespace {

// Made by CryptoHmacInit, reached through context->state, and wiped and freed by CryptoHmacFinish.
// For SHA-1 the pad is 64 + 20 = 84 bytes, for SHA-256 it is 64 + 32 = 96.
struct CryptoHmacState {
   // Has already absorbed the inner pad when init returns, so updates feed it message bytes only.
   CryptoHashState inner;
   // Kept for the outer hash, which reads the whole pad, and for wiping the block in full.
   size_t padLength;
   uint8_t pad[];   /* block size + output size bytes */
};

// Sets context->state only on success; on failure nothing is left for the caller to finish or
// free.
CryptoError
CryptoHmacInit(CryptoKeyedHashState *context, const uint8_t *key, size_t keyLength)
{
   const CryptoHash *hash = context->keyedHash->hash;
   size_t b = hash->blockSize;
   size_t d = hash->outputSize;
   // A long key is replaced by its digest, which has to fit into one block.
   if (d > b) {
      Log_Message("output size (%u bytes) greater than block size (%u bytes)\n", (unsigned)d,
                  (unsigned)b);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   /* One block for the state and its pad; the inner hash's own state is the hash's. */
   CryptoHmacState *s = (CryptoHmacState *)calloc(1, sizeof *s + b + d);
   // The zero fill matters: a key shorter than the block is padded with zeros simply by leaving
   // the rest of the pad untouched.
   if (s == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   s->padLength = b + d;
   uint8_t *pad = s->pad;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   // With SHA-1, a 100-byte key becomes its 20-byte digest followed by 44 zeros, while a 64-byte
   // key is used as it is. An empty key skips the copy, so its pointer may be null.
   if (keyLength > b) {
      err = CryptoHash_Compute(hash, key, keyLength, pad, d);
   } else if (keyLength > 0) {
      memcpy(pad, key, keyLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      s->inner.hash = hash;
      if (!hash->init(&s->inner)) {
         err = CRYPTO_ERROR_NOMEM;
      }
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      // The pad may already hold the key or its digest, so the block is wiped before it is freed.
      Mem_WipeFree(s, sizeof *s + s->padLength);
      return err;
   }
   for (size_t i = 0; i < b; i++) {
      pad[i] ^= 0x36;
   }
   // The inner pad must be hashed before the next loop turns the same bytes into the outer pad;
   // the other order would give a wrong HMAC.
   hash->update(&s->inner, pad, b);
   for (size_t i = 0; i < b; i++) {
      pad[i] ^= 0x6a;   /* 0x36 ^ 0x6a = 0x5c: the outer pad */
   }
   context->state = s;
   return CRYPTO_ERROR_SUCCESS;
}

void
CryptoHmacUpdate(CryptoKeyedHashState *context, const void *data, size_t length)
{
   CryptoHmacState *s = (CryptoHmacState *)context->state;
   s->inner.hash->update(&s->inner, data, length);
}

/* Writes the full HMAC (the hash's output size) to output, or only discards. */
CryptoError
CryptoHmacFinish(CryptoKeyedHashState *context, uint8_t *output)
{
   CryptoHmacState *s = (CryptoHmacState *)context->state;
   const CryptoHash *hash = context->keyedHash->hash;
   size_t b = hash->blockSize;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   // Even when the result is not wanted, the inner hash is finished, which ends its own state.
   if (output == nullptr) {
      hash->final(&s->inner, nullptr);
   } else {
      // The inner digest lands directly behind the outer pad, so the single update below covers
      // both parts: for SHA-1, 64 pad bytes and 20 digest bytes.
      hash->final(&s->inner, s->pad + b);
      CryptoHashState outer = {hash, nullptr};
      if (!hash->init(&outer)) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         hash->update(&outer, s->pad, s->padLength);
         hash->final(&outer, output);
      }
   }
   // Reached on success and on failure, so the context can't be updated or finished again after
   // this call.
   Mem_WipeFree(s, sizeof *s + s->padLength);
   context->state = nullptr;
   return err;
}

CryptoError
CryptoHmacFinal(CryptoKeyedHashState *context, uint8_t *output)
{
   return CryptoHmacFinish(context, output);
}

/* The first outputSize bytes of the full HMAC. */
CryptoError
CryptoHmacTruncatedFinal(CryptoKeyedHashState *context, uint8_t *output)
{
   if (output == nullptr) {
      return CryptoHmacFinish(context, nullptr);
   }
   // Has to hold the full digest of the underlying hash, not the truncated size; the hashes used
   // in this table give 20 and 32 bytes.
   uint8_t full[64];
   size_t d = context->keyedHash->hash->outputSize;
   CryptoError err = CryptoHmacFinish(context, full);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // For HMAC-SHA-1-128 the first 16 of the 20 bytes; the last 4 never reach the caller.
      memcpy(output, full, context->keyedHash->outputSize);
   }
   CryptoWipe(full, d);
   return err;
}

// The size here must equal the hash's output size, because CryptoHmacFinal writes the full digest
// into the caller's buffer.
const CryptoKeyedHash cryptoHmacSha1 = {
   "HMAC-SHA-1", 20, CryptoHmacInit, CryptoHmacUpdate, CryptoHmacFinal, &cryptoHashSha1,
};

// The size here may be smaller than the hash's, because the truncated final goes through a buffer
// of its own.
const CryptoKeyedHash cryptoHmacSha1_128 = {
   "HMAC-SHA-1-128", 16, CryptoHmacInit, CryptoHmacUpdate, CryptoHmacTruncatedFinal,
   &cryptoHashSha1,
};

const CryptoKeyedHash cryptoHmacSha256 = {
   "HMAC-SHA-256", 32, CryptoHmacInit, CryptoHmacUpdate, CryptoHmacFinal, &cryptoHashSha256,
};

}  // namespace

// The list that CryptoKeyedHash_FromString searches; an entry missing here can't be found by name.
const CryptoKeyedHash *const cryptoKeyedHashes[] = {
   &cryptoHmacSha1,
   &cryptoHmacSha1_128,
   &cryptoHmacSha256,
};
const size_t cryptoKeyedHashCount = sizeof cryptoKeyedHashes / sizeof cryptoKeyedHashes[0];

// Names must match exactly, including case. A null or unknown name gives null and
// CRYPTO_ERROR_UNKNOWN_ALGORITHM.
CryptoError
CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash)
{
   for (size_t i = 0; i < cryptoKeyedHashCount; i++) {
      if (name != nullptr && strcmp(cryptoKeyedHashes[i]->name, name) == 0) {
         *keyedHash = cryptoKeyedHashes[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *keyedHash = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash)
{
   return keyedHash->name;
}

size_t
CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash)
{
   return keyedHash->outputSize;
}

// Null stands for a failed allocation and for any error of init alike. A state that is returned
// must be ended with CryptoKeyedHash_Final, which frees it.
CryptoKeyedHashState *
CryptoKeyedHash_Create(const CryptoKeyedHash *keyedHash, const void *key, size_t keyLength)
{
   CryptoKeyedHashState *context = (CryptoKeyedHashState *)calloc(1, sizeof *context);
   if (context == nullptr) {
      return nullptr;
   }
   context->keyedHash = keyedHash;
   if (keyedHash->init(context, (const uint8_t *)key, keyLength) != CRYPTO_ERROR_SUCCESS) {
      free(context);
      return nullptr;
   }
   return context;
}

void
CryptoKeyedHash_Update(CryptoKeyedHashState *state, const void *data, size_t length)
{
   state->keyedHash->update(state, data, length);
}

// Uses up the state whatever it returns, so the caller must not touch it afterwards. A null output
// with size 0 throws a computation away: it returns the size error but logs nothing.
CryptoError
CryptoKeyedHash_Final(CryptoKeyedHashState *state, void *output, size_t outputSize)
{
   const CryptoKeyedHash *keyedHash = state->keyedHash;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (outputSize != keyedHash->outputSize) {
      if (output != nullptr) {
         Log_Message("keyedHash outputs %u bytes but buffer is %u bytes\n",
                     (unsigned)keyedHash->outputSize, (unsigned)outputSize);
      }
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      // With a buffer of the wrong size nothing is written; final still runs, in its discarding
      // form, to free the state.
      output = nullptr;
   }
   CryptoError finalErr = keyedHash->final(state, (uint8_t *)output);
   // The size error takes precedence over what final returned.
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = finalErr;
   }
   Mem_WipeFree(state, sizeof *state);
   return err;
}

CryptoError
CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key, size_t keyLength,
                        const void *data, size_t length, void *output, size_t outputSize)
{
   CryptoDataItem item = {data, length};
   return CryptoKeyedHash_ComputeList(keyedHash, key, keyLength, &item, 1, output, outputSize);
}

// The items are hashed back to back as one message, so {"ab", "c"} and {"a", "bc"} give the same
// result, and no items give that of the empty message. Each failure to create the state is
// reported as CRYPTO_ERROR_NOMEM.
CryptoError
CryptoKeyedHash_ComputeList(const CryptoKeyedHash *keyedHash, const void *key, size_t keyLength,
                            const CryptoDataItem *items, size_t itemCount, void *output,
                            size_t outputSize)
{
   CryptoKeyedHashState *state = CryptoKeyedHash_Create(keyedHash, key, keyLength);
   if (state == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   for (size_t i = 0; i < itemCount; i++) {
      CryptoKeyedHash_Update(state, items[i].data, items[i].length);
   }
   return CryptoKeyedHash_Final(state, output, outputSize);
}
