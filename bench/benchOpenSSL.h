/*
 * benchOpenSSL.h --
 *
 *    OpenSSL's own functions, looked up in the libcrypto the binding
 *    loads and called directly (no binding in between): the references
 *    the crypto and encrypted-file benchmarks measure against. Any
 *    missing name stops the benchmark.
 */
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>

#include "ssl/ssl.h"

struct BenchOpenSSL {
   void *(*ctxNew)(void);
   void (*ctxFree)(void *);
   const void *(*aes128cbc)(void);
   /* EVP_CipherInit_ex and EVP_CipherUpdate: enc 1 encrypts, 0 decrypts. */
   int (*cipherInit)(void *, const void *, void *, const unsigned char *, const unsigned char *,
                     int);
   int (*cipherUpdate)(void *, unsigned char *, int *, const unsigned char *, int);
   int (*setPadding)(void *, int);
   int (*setEncryptKey)(const unsigned char *, int, void *);
   void (*cbcEncrypt)(const unsigned char *, unsigned char *, size_t, const void *,
                      unsigned char *, int);
   unsigned char *(*sha1)(const unsigned char *, size_t, unsigned char *);
   unsigned char *(*sha256)(const unsigned char *, size_t, unsigned char *);
   unsigned char *(*hmac)(const void *, const void *, int, const unsigned char *, size_t,
                          unsigned char *, unsigned int *);
   const void *(*evpSha1)(void);
   const void *(*evpSha256)(void);
};

inline void *
BenchOpenSSLSymbol(void *lib, const char *name)
{
   void *sym = dlsym(lib, name);
   if (sym == nullptr) {
      abort();
   }
   return sym;
}

inline const BenchOpenSSL &
BenchOpenSSL_Get(void)
{
   static BenchOpenSSL o = [] {
      void *lib = dlopen(SSL_CRYPTO_LIBRARY_NAME, RTLD_NOW);
      if (lib == nullptr) {
         abort();
      }
      BenchOpenSSL e;
#define BENCH_SYM(field, name) \
   e.field = reinterpret_cast<decltype(e.field)>(BenchOpenSSLSymbol(lib, name))
      BENCH_SYM(ctxNew, "EVP_CIPHER_CTX_new");
      BENCH_SYM(ctxFree, "EVP_CIPHER_CTX_free");
      BENCH_SYM(aes128cbc, "EVP_aes_128_cbc");
      BENCH_SYM(cipherInit, "EVP_CipherInit_ex");
      BENCH_SYM(cipherUpdate, "EVP_CipherUpdate");
      BENCH_SYM(setPadding, "EVP_CIPHER_CTX_set_padding");
      BENCH_SYM(setEncryptKey, "AES_set_encrypt_key");
      BENCH_SYM(cbcEncrypt, "AES_cbc_encrypt");
      BENCH_SYM(sha1, "SHA1");
      BENCH_SYM(sha256, "SHA256");
      BENCH_SYM(hmac, "HMAC");
      BENCH_SYM(evpSha1, "EVP_sha1");
      BENCH_SYM(evpSha256, "EVP_sha256");
#undef BENCH_SYM
      return e;
   }();
   return o;
}

/* An AES-128-CBC context without padding for the direction; freed with ctxFree. */
inline void *
BenchOpenSSL_CbcContext(const unsigned char *key, const unsigned char *iv, int enc)
{
   const BenchOpenSSL &o = BenchOpenSSL_Get();
   void *ctx = o.ctxNew();
   if (ctx == nullptr || o.cipherInit(ctx, o.aes128cbc(), nullptr, key, iv, enc) != 1) {
      abort();
   }
   o.setPadding(ctx, 0);
   return ctx;
}
