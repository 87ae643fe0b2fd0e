// deps: pq_crypto pq_ssl
/*
 * crypto_bench.cpp --
 *
 *    AES-128-CBC encryption of 1 MiB through the system's cipher
 *    (CryptoKey_CBCEncrypt, over the binding) against OpenSSL's EVP
 *    interface called directly (looked up in the same libcrypto, no
 *    binding in between). For context: OpenSSL's portable AES_cbc_encrypt
 *    called directly, which the system's cipher uses on hosts without
 *    AES-NI (or where "crypto.noaesni" is set), and the encrypted-with-MAC
 *    form of the same megabyte.
 */
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "crypto/crypto.h"
#include "ssl/ssl.h"

namespace {

const size_t kSize = 1 << 20;
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::vector<uint8_t>
Input(void)
{
   std::vector<uint8_t> data(kSize);
   for (size_t i = 0; i < kSize; i++) {
      data[i] = (uint8_t)(i * 131 + 7);
   }
   return data;
}

CryptoKey *
MakeKey(void)
{
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   if (CryptoCipher_FromString("AES-128", &cipher) != 0 ||
       CryptoKey_Create(cipher, kKey, sizeof kKey, &key) != 0) {
      abort();
   }
   return key;
}

/* OpenSSL's own functions, straight from the library. */
struct Evp {
   void *(*ctxNew)(void);
   void (*ctxFree)(void *);
   const void *(*aes128cbc)(void);
   int (*encryptInit)(void *, const void *, void *, const unsigned char *, const unsigned char *);
   int (*encryptUpdate)(void *, unsigned char *, int *, const unsigned char *, int);
   int (*setPadding)(void *, int);
   int (*setEncryptKey)(const unsigned char *, int, void *);
   void (*cbcEncrypt)(const unsigned char *, unsigned char *, size_t, const void *, unsigned char *,
                      int);
};

const Evp &
OpenSSL(void)
{
   static Evp evp = [] {
      void *lib = dlopen(SSL_CRYPTO_LIBRARY_NAME, RTLD_NOW);
      if (lib == nullptr) {
         abort();
      }
      Evp e;
      e.ctxNew = (void *(*)(void))dlsym(lib, "EVP_CIPHER_CTX_new");
      e.ctxFree = (void (*)(void *))dlsym(lib, "EVP_CIPHER_CTX_free");
      e.aes128cbc = (const void *(*)(void))dlsym(lib, "EVP_aes_128_cbc");
      e.encryptInit = (int (*)(void *, const void *, void *, const unsigned char *,
                               const unsigned char *))dlsym(lib, "EVP_EncryptInit_ex");
      e.encryptUpdate = (int (*)(void *, unsigned char *, int *, const unsigned char *, int))dlsym(
         lib, "EVP_EncryptUpdate");
      e.setPadding = (int (*)(void *, int))dlsym(lib, "EVP_CIPHER_CTX_set_padding");
      e.setEncryptKey = (int (*)(const unsigned char *, int, void *))dlsym(lib,
                                                                           "AES_set_encrypt_key");
      e.cbcEncrypt = (void (*)(const unsigned char *, unsigned char *, size_t, const void *,
                               unsigned char *, int))dlsym(lib, "AES_cbc_encrypt");
      if (!e.ctxNew || !e.ctxFree || !e.aes128cbc || !e.encryptInit || !e.encryptUpdate ||
          !e.setPadding || !e.setEncryptKey || !e.cbcEncrypt) {
         abort();
      }
      return e;
   }();
   return evp;
}

void
BM_SystemCipherCbcEncrypt(benchmark::State &state)
{
   CryptoKey *key = MakeKey();
   std::vector<uint8_t> in = Input();
   std::vector<uint8_t> out(kSize);
   uint8_t iv[16] = {};
   for (auto _ : state) {
      if (CryptoKey_CBCEncrypt(key, iv, sizeof iv, in.data(), out.data(), kSize) != 0) {
         state.SkipWithError("CryptoKey_CBCEncrypt failed");
         break;
      }
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
   CryptoKey_Release(key);
}
BENCHMARK(BM_SystemCipherCbcEncrypt);

void
BM_OpenSSLEvpCbcEncrypt(benchmark::State &state)
{
   const Evp &evp = OpenSSL();
   std::vector<uint8_t> in = Input();
   std::vector<uint8_t> out(kSize);
   uint8_t iv[16] = {};
   void *ctx = evp.ctxNew();
   if (evp.encryptInit(ctx, evp.aes128cbc(), nullptr, kKey, iv) != 1) {
      abort();
   }
   evp.setPadding(ctx, 0);
   for (auto _ : state) {
      int outLength = 0;
      if (evp.encryptUpdate(ctx, out.data(), &outLength, in.data(), (int)kSize) != 1) {
         state.SkipWithError("EVP_EncryptUpdate failed");
         break;
      }
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
   evp.ctxFree(ctx);
}
BENCHMARK(BM_OpenSSLEvpCbcEncrypt);

void
BM_OpenSSLPortableCbcEncrypt(benchmark::State &state)
{
   const Evp &evp = OpenSSL();
   std::vector<uint8_t> in = Input();
   std::vector<uint8_t> out(kSize);
   uint8_t iv[16] = {};
   alignas(16) unsigned char schedule[256];
   if (evp.setEncryptKey(kKey, 128, schedule) != 0) {
      abort();
   }
   for (auto _ : state) {
      evp.cbcEncrypt(in.data(), out.data(), kSize, schedule, iv, 1);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_OpenSSLPortableCbcEncrypt);

void
BM_SystemEncryptWithMac(benchmark::State &state)
{
   CryptoKey *key = MakeKey();
   const CryptoKeyedHash *mac = nullptr;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != 0) {
      abort();
   }
   std::vector<uint8_t> in = Input();
   for (auto _ : state) {
      uint8_t *out = nullptr;
      size_t outLength = 0;
      if (CryptoKey_EncryptWithMAC(key, mac, in.data(), kSize, &out, &outLength) != 0) {
         state.SkipWithError("CryptoKey_EncryptWithMAC failed");
         break;
      }
      benchmark::DoNotOptimize(out);
      free(out);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
   CryptoKey_Release(key);
}
BENCHMARK(BM_SystemEncryptWithMac);

}  // namespace
