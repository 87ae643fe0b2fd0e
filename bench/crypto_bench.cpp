// deps: pq_crypto pq_ssl
/*
 * crypto_bench.cpp --
 *
 *    AES-128-CBC encryption and decryption of 1 MiB through the system's
 *    cipher (CryptoKey_CBCEncrypt, over the binding) against OpenSSL's EVP
 *    interface called directly, and the system's hashes and keyed hashes
 *    of 64 KiB against OpenSSL's one-shot functions. For context
 *    (unpaired): OpenSSL's portable AES_cbc_encrypt called directly, which
 *    the system's cipher uses where "crypto.noaesni" is set or the
 *    processor has no AES instructions, and the encrypted-with-MAC form of
 *    the same megabyte.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "benchOpenSSL.h"
#include "crypto/crypto.h"

namespace {

// 1,048,576 bytes, a whole number of 16-byte AES blocks, so CBC needs no padding and an output
// buffer of the same size suffices. It also fits the int that the EVP update call takes as its
// length.
const size_t kSize = 1 << 20;
// 65,536 bytes, taken from the front of the buffer Input() returns, so this must not exceed kSize.
const size_t kHashSize = 64 << 10;
// Sixteen bytes, the key length of AES-128. BM_KeyedHash passes the same bytes as its HMAC key, on
// both sides of the pair.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Fills kSize bytes with a fixed pattern, so both sides of a pair work on identical data in every
// run. The cast keeps the low byte: i = 0 gives 7, i = 1 gives 138, and i = 2 gives 269 - 256 =
// 13.
std::vector<uint8_t>
Input(void)
{
   std::vector<uint8_t> data(kSize);
   for (size_t i = 0; i < kSize; i++) {
      data[i] = (uint8_t)(i * 131 + 7);
   }
   return data;
}

// Aborts on failure, so callers use the result unchecked; each one hands it back through
// CryptoKey_Release.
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

/* 1 MiB through the system's cipher (ours) or EVP, encrypting or decrypting. */
void
BM_Cbc(benchmark::State &state, bool ours, int enc)
{
   // Just one of key and ctx is created, by the value of ours, and the branch after the loop
   // releases that one. Both are set up ahead of the loop, which keeps key setup out of the
   // timing.
   CryptoKey *key = ours ? MakeKey() : nullptr;
   const BenchOpenSSL &evp = BenchOpenSSL_Get();
   std::vector<uint8_t> in = Input();
   std::vector<uint8_t> out(kSize);
   uint8_t iv[16] = {};
   void *ctx = ours ? nullptr : BenchOpenSSL_CbcContext(kKey, iv, enc);
   for (auto _ : state) {
      bool ok;
      if (ours) {
         // The two interfaces report success differently, 0 here and 1 from the EVP call, so both
         // are reduced to ok.
         ok = (enc ? CryptoKey_CBCEncrypt(key, iv, sizeof iv, in.data(), out.data(), kSize)
                   : CryptoKey_CBCDecrypt(key, iv, sizeof iv, in.data(), out.data(), kSize)) == 0;
      } else {
         int outLength = 0;
         ok = evp.cipherUpdate(ctx, out.data(), &outLength, in.data(), (int)kSize) == 1;
      }
      if (!ok) {
         // SkipWithError doesn't leave the loop by itself; the break does, and control still
         // reaches the release below.
         state.SkipWithError("the cipher failed");
         break;
      }
      benchmark::DoNotOptimize(out.data());
   }
   // Widened before multiplying: 2048 iterations of 1 MiB already make 2^31, one more than a
   // 32-bit int holds.
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
   if (ours) {
      CryptoKey_Release(key);
   } else {
      evp.ctxFree(ctx);
   }
}
BENCHMARK_CAPTURE(BM_Cbc, cbc_encrypt_pq, true, 1)->Name("cbc_encrypt/pq");
BENCHMARK_CAPTURE(BM_Cbc, cbc_encrypt_ref, false, 1)->Name("cbc_encrypt/ref");
BENCHMARK_CAPTURE(BM_Cbc, cbc_decrypt_pq, true, 0)->Name("cbc_decrypt/pq");
BENCHMARK_CAPTURE(BM_Cbc, cbc_decrypt_ref, false, 0)->Name("cbc_decrypt/ref");

void
BM_OpenSSLPortableCbcEncrypt(benchmark::State &state)
{
   const BenchOpenSSL &evp = BenchOpenSSL_Get();
   std::vector<uint8_t> in = Input();
   std::vector<uint8_t> out(kSize);
   uint8_t iv[16] = {};
   // Raw storage for OpenSSL's expanded key, filled once before the loop. The length passed with
   // the key is in bits: 16 bytes are 128.
   alignas(16) unsigned char schedule[256];
   if (evp.setEncryptKey(kKey, 128, schedule) != 0) {
      abort();
   }
   for (auto _ : state) {
      // The call writes the last ciphertext block back into iv, so each iteration chains on from
      // the one before. The final 1 selects encryption.
      evp.cbcEncrypt(in.data(), out.data(), kSize, schedule, iv, 1);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_OpenSSLPortableCbcEncrypt)->Name("cbc_encrypt_portable");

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
      // Each successful call hands over a new buffer, which must be freed here or every iteration
      // would leak one. Its release is therefore part of the measured time.
      free(out);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
   CryptoKey_Release(key);
}
BENCHMARK(BM_SystemEncryptWithMac)->Name("encrypt_with_mac");

/* The system's hash of 64 KiB against OpenSSL's one-shot function. */
void
BM_Hash(benchmark::State &state, const char *name, bool ours)
{
   const CryptoHash *hash = nullptr;
   if (CryptoHash_FromString(name, &hash) != 0) {
      abort();
   }
   const BenchOpenSSL &evp = BenchOpenSSL_Get();
   std::vector<uint8_t> in = Input();
   // Room for the largest digest used here: SHA-1 gives 20 bytes and SHA-256 gives 32.
   uint8_t digest[64];
   size_t size = CryptoHash_GetOutputSize(hash);
   for (auto _ : state) {
      if (ours) {
         if (CryptoHash_Compute(hash, in.data(), kHashSize, digest, size) != 0) {
            state.SkipWithError("CryptoHash_Compute failed");
            break;
         }
      } else if (size == 20) {
         // The reference is picked by digest size, not by name: 20 means SHA-1 and anything else
         // runs SHA-256. Registering a further hash needs a branch of its own.
         evp.sha1(in.data(), kHashSize, digest);
      } else {
         evp.sha256(in.data(), kHashSize, digest);
      }
      benchmark::DoNotOptimize(digest);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kHashSize);
}
BENCHMARK_CAPTURE(BM_Hash, sha1_pq, "SHA-1", true)->Name("sha1/pq");
BENCHMARK_CAPTURE(BM_Hash, sha1_ref, "SHA-1", false)->Name("sha1/ref");
BENCHMARK_CAPTURE(BM_Hash, sha256_pq, "SHA-256", true)->Name("sha256/pq");
BENCHMARK_CAPTURE(BM_Hash, sha256_ref, "SHA-256", false)->Name("sha256/ref");

/* The system's keyed hash of 64 KiB against OpenSSL's one-shot HMAC. */
void
BM_KeyedHash(benchmark::State &state, const char *name, bool ours)
{
   const CryptoKeyedHash *keyedHash = nullptr;
   if (CryptoKeyedHash_FromString(name, &keyedHash) != 0) {
      abort();
   }
   const BenchOpenSSL &evp = BenchOpenSSL_Get();
   std::vector<uint8_t> in = Input();
   uint8_t mac[64];
   size_t macSize = CryptoKeyedHash_GetOutputSize(keyedHash);
   // Same choice by size as in BM_Hash, made once before the loop so that the lookup isn't timed.
   const void *md = macSize == 20 ? evp.evpSha1() : evp.evpSha256();
   for (auto _ : state) {
      if (ours) {
         if (CryptoKeyedHash_Compute(keyedHash, kKey, sizeof kKey, in.data(), kHashSize, mac,
                                     macSize) != 0) {
            state.SkipWithError("CryptoKeyedHash_Compute failed");
            break;
         }
      } else {
         unsigned int macLength = 0;
         evp.hmac(md, kKey, (int)sizeof kKey, in.data(), kHashSize, mac, &macLength);
      }
      benchmark::DoNotOptimize(mac);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kHashSize);
}
BENCHMARK_CAPTURE(BM_KeyedHash, hmac_sha1_pq, "HMAC-SHA-1", true)->Name("hmac_sha1/pq");
BENCHMARK_CAPTURE(BM_KeyedHash, hmac_sha1_ref, "HMAC-SHA-1", false)->Name("hmac_sha1/ref");
BENCHMARK_CAPTURE(BM_KeyedHash, hmac_sha256_pq, "HMAC-SHA-256", true)->Name("hmac_sha256/pq");
BENCHMARK_CAPTURE(BM_KeyedHash, hmac_sha256_ref, "HMAC-SHA-256", false)
   ->Name("hmac_sha256/ref");

}  // namespace
