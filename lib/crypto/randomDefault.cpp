/*
 * randomDefault.cpp --
 *
 *    The crypto layer's random source: the FIPS 186-2 general-purpose
 *    generator (b = 160, G from the SHA-1 compression function), reseeded
 *    from the host's cryptographic provider every 1,000,000 blocks, and
 *    installed into OpenSSL as its random method.
 *
 *    State (process-wide, one instance): XKEY, a 160-bit big-endian
 *    number; the block counter (at or above 1,000,000 the next block first
 *    reseeds from the host, so the first block of the process does); the
 *    last host seed; the last block and how much of it was handed out.
 *    Every generate and seed runs under one lazily created SyncMutex, so
 *    concurrent callers never get the same bytes.
 *
 *    A child made by fork starts with a copy of all this. So that parent
 *    and child never return the same bytes, the child throws away the
 *    buffered block and reseeds from the host at its next block (a fork
 *    handler, which also holds the lock across the fork so that the copy
 *    is consistent and the child's lock is free).
 */
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platRandom.h"
#include "ssl/sslWrapper.h"
#include "sync/syncMutex.h"

namespace {

enum {
   RANDOM_BLOCK_SIZE = 20,
   RANDOM_RESEED_BLOCKS = 1000000,
};

struct RandomDefaultState {
   uint8_t xkey[RANDOM_BLOCK_SIZE];
   uint32_t blockCounter;
   uint8_t hostSeed[RANDOM_BLOCK_SIZE];
   uint8_t output[RANDOM_BLOCK_SIZE];
   uint32_t outputPosition;
};

RandomDefaultState randomState = {{0}, RANDOM_RESEED_BLOCKS, {0}, {0}, RANDOM_BLOCK_SIZE};
SyncMutex *randomLock;
std::once_flag randomForkOnce;

SyncMutex *
RandomGetLock(void)
{
   return SyncMutex_GetSingleton(&randomLock);
}

void
RandomForkPrepare(void)
{
   SyncMutex_Lock(RandomGetLock());
}

void
RandomForkParent(void)
{
   SyncMutex_Unlock(RandomGetLock());
}

void
RandomForkChild(void)
{
   CryptoWipe(randomState.output, sizeof randomState.output);
   randomState.outputPosition = RANDOM_BLOCK_SIZE;
   randomState.blockCounter = RANDOM_RESEED_BLOCKS;
   SyncMutex_Unlock(RandomGetLock());
}

/* Takes the generator's lock (registering the fork handlers once); false when it cannot. */
bool
RandomLock(void)
{
   std::call_once(randomForkOnce, [] {
      (void)RandomGetLock();
      pthread_atfork(RandomForkPrepare, RandomForkParent, RandomForkChild);
   });
   return SyncMutex_Lock(RandomGetLock());
}

bool
RandomUnlock(void)
{
   return SyncMutex_Unlock(RandomGetLock());
}

/* One block of the generator into randomState.output (lock held). */
CryptoError
RandomNextBlock(void)
{
   RandomDefaultState *s = &randomState;
   if (s->blockCounter >= RANDOM_RESEED_BLOCKS) {
      if (!RandomBytesHost(s->hostSeed, sizeof s->hostSeed)) {
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
      for (int i = 0; i < RANDOM_BLOCK_SIZE; i++) {
         s->xkey[i] ^= s->hostSeed[i];
      }
      s->blockCounter = 0;
   }
   s->blockCounter++;

   uint8_t block[64] = {0};
   memcpy(block, s->xkey, RANDOM_BLOCK_SIZE);
   uint32_t h[5];
   memcpy(h, cryptoSha1InitialState, sizeof h);
   CryptoSha1Compress(h, block);
   for (int i = 0; i < 5; i++) {
      s->output[4 * i] = (uint8_t)(h[i] >> 24);
      s->output[4 * i + 1] = (uint8_t)(h[i] >> 16);
      s->output[4 * i + 2] = (uint8_t)(h[i] >> 8);
      s->output[4 * i + 3] = (uint8_t)h[i];
   }

   /* XKEY = (XKEY + x + 1) mod 2^160, from the last byte to the first. */
   unsigned carry = 1;
   for (int i = RANDOM_BLOCK_SIZE - 1; i >= 0; i--) {
      unsigned sum = (unsigned)s->xkey[i] + s->output[i] + carry;
      s->xkey[i] = (uint8_t)sum;
      carry = sum >> 8;
   }
   CryptoWipe(block, sizeof block);
   CryptoWipe(h, sizeof h);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
RandomDefaultGenerate(CryptoRandom *source, void *buffer, size_t length)
{
   (void)source;
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (!RandomLock()) {
      return CRYPTO_ERROR_LOCK_FAILURE;
   }
   uint8_t *out = (uint8_t *)buffer;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   while (length > 0) {
      if (randomState.outputPosition >= RANDOM_BLOCK_SIZE) {
         err = RandomNextBlock();
         if (err != CRYPTO_ERROR_SUCCESS) {
            break;
         }
         randomState.outputPosition = 0;
      }
      size_t take = RANDOM_BLOCK_SIZE - randomState.outputPosition;
      if (take > length) {
         take = length;
      }
      memcpy(out, randomState.output + randomState.outputPosition, take);
      randomState.outputPosition += (uint32_t)take;
      out += take;
      length -= take;
   }
   if (!RandomUnlock() && err == CRYPTO_ERROR_SUCCESS) {
      err = CRYPTO_ERROR_LOCK_FAILURE;
   }
   return err;
}

void
RandomDefaultUnsupported(CryptoRandom *source)
{
   (void)source;
   NOT_REACHED();
}

CryptoError
RandomDefaultSeed(CryptoRandom *source, const void *buffer, size_t length)
{
   (void)source;
   if (!RandomLock()) {
      return CRYPTO_ERROR_LOCK_FAILURE;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (buffer == nullptr) {
      randomState.blockCounter = RANDOM_RESEED_BLOCKS;
   } else if (length < RANDOM_BLOCK_SIZE) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else {
      memcpy(randomState.xkey, buffer, RANDOM_BLOCK_SIZE);
      randomState.blockCounter = 1;
      CryptoWipe(randomState.output, sizeof randomState.output);
      randomState.outputPosition = RANDOM_BLOCK_SIZE;
   }
   if (!RandomUnlock() && err == CRYPTO_ERROR_SUCCESS) {
      err = CRYPTO_ERROR_LOCK_FAILURE;
   }
   return err;
}

size_t
RandomDefaultSeedLength(void)
{
   return RANDOM_BLOCK_SIZE;
}

CryptoRandom randomDefault = {
   RandomDefaultGenerate,
   RandomDefaultUnsupported,
   RandomDefaultSeed,
   RandomDefaultSeedLength,
};

/* The random method installed into OpenSSL. */
int
RandomOpenSSLSeed(const void *buf, int num)
{
   (void)buf;
   (void)num;
   Log_Warning("seeding not supported\n");
   return 1;
}

int
RandomOpenSSLBytes(unsigned char *buf, int num)
{
   if (num <= 0) {
      return 1;
   }
   return Crypto_RandomFill(buf, (size_t)num) == CRYPTO_ERROR_SUCCESS ? 1 : 0;
}

void
RandomOpenSSLCleanup(void)
{
}

int
RandomOpenSSLAdd(const void *buf, int num, double randomness)
{
   (void)buf;
   (void)num;
   (void)randomness;
   return 1;
}

int
RandomOpenSSLStatus(void)
{
   return 1;
}

const RAND_METHOD randomOpenSSLMethod = {
   RandomOpenSSLSeed,
   RandomOpenSSLBytes,
   RandomOpenSSLCleanup,
   RandomOpenSSLAdd,
   RandomOpenSSLBytes,
   RandomOpenSSLStatus,
};

}  // namespace

CryptoRandom *cryptoRandomSource = &randomDefault;

CryptoError
Crypto_RandomFill(void *buffer, size_t length)
{
   CryptoError err = cryptoRandomSource->generate(cryptoRandomSource, buffer, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoWipe(buffer, length);
   }
   return err;
}

bool
RandomBytesHost(void *buffer, size_t length)
{
   HCRYPTPROV prov = 0;
   if (!PlatRandom_AcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
      Log_Message("RandomBytesHost: CryptAcquireContext failed %d\n", (int)PlatError_GetLast());
      return false;
   }
   bool ok = true;
   uint8_t *p = (uint8_t *)buffer;
   while (length > 0) {
      uint32_t chunk = length > 0x10000000 ? 0x10000000 : (uint32_t)length;
      if (!PlatRandom_GenRandom(prov, chunk, p)) {
         Log_Message("RandomBytesHost: CryptGenRandom failed %d\n", (int)PlatError_GetLast());
         ok = false;
         break;
      }
      p += chunk;
      length -= chunk;
   }
   if (!PlatRandom_ReleaseContext(prov, 0)) {
      Log_Message("RandomBytesHost: CryptReleaseContext failed %d\n", (int)PlatError_GetLast());
      ok = false;
   }
   return ok;
}

void
CryptoRandInstallOpenSSL(void)
{
   static std::once_flag once;
   std::call_once(once, [] {
      CryptoEnsureOpenSSL();
      (void)RAND_set_rand_method(&randomOpenSSLMethod);
   });
}
