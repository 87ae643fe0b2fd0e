/*
 * cryptoInt.h --
 *
 *    The records behind the crypto layer's handles, shared by the files of
 *    the module and its tests: the algorithm descriptors, the key record,
 *    hash and keyed-hash contexts, the random source, and small helpers
 *    (wiping, constant-time comparison, the PEM plumbing of the
 *    public-key ciphers). Nothing outside lib/crypto includes this file.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

/* Padding kinds of a public-key cipher's publicEncrypt and privateDecrypt. */
enum {
   CRYPTO_PADDING_OAEP = 0,     /* PKCS#1 OAEP */
   CRYPTO_PADDING_PKCS1 = 1,    /* PKCS#1 version 1.5 */
   CRYPTO_PADDING_OAEP_2 = 2,   /* PKCS#1 OAEP, as kind 0 */
};

/*
 * A cipher descriptor. An absent operation is NULL. modulusBits is the
 * key size of the public-key ciphers (private to the module).
 */
struct CryptoCipher {
   const char *name;
   int kind;
   int blockSize;
   int keySize;
   CryptoError (*init)(CryptoKey *key);
   CryptoError (*generate)(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
   CryptoError (*getPublicKey)(const CryptoKey *key, uint8_t **bytes, size_t *length);
   void (*destroy)(CryptoKey *key);
   void (*ecbEncrypt)(const CryptoKey *key, const uint8_t *input, uint8_t *output);
   void (*ecbDecrypt)(const CryptoKey *key, const uint8_t *input, uint8_t *output);
   CryptoError (*publicEncrypt)(const CryptoKey *key, int padding, const uint8_t *input,
                                size_t length, uint8_t **output, size_t *outputLength);
   /* *length gives the input's length and gets the bytes consumed (the modulus size). */
   CryptoError (*privateDecrypt)(const CryptoKey *key, int padding, const uint8_t *input,
                                 size_t *length, uint8_t **output, size_t *outputLength);
   CryptoError (*sign)(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                       size_t digestLength, uint8_t **signature, size_t *signatureLength);
   CryptoError (*verify)(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                         size_t digestLength, const uint8_t *signature,
                         int64_t signatureLength);
   CryptoError (*import)(const char *text, size_t length, const char *password,
                         CryptoKey **key);
   CryptoError (*exportKey)(const CryptoKey *key, const char *password, char **text,
                            size_t *length);
   /* Nonzero when the key has no native object. */
   int (*getNativeKey)(const CryptoKey *key, void **object);
   void (*cbcEncrypt)(const CryptoKey *key, const uint8_t *input, uint8_t *output, uint8_t *iv,
                      size_t blockCount);
   void (*cbcDecrypt)(const CryptoKey *key, const uint8_t *input, uint8_t *output, uint8_t *iv,
                      size_t blockCount);
   int modulusBits;
};

/*
 * A key: one allocation owned by its references. The count changes only
 * through atomic operations; everything else is fixed at creation.
 */
struct CryptoKey {
   uint32_t refCount;
   const CryptoCipher *cipher;
   uint8_t *bytes;
   size_t length;
   void *cipherData;
   uint8_t hasPrivateKey;
};

/* A hash descriptor; final wipes and frees the state, a NULL output only discards. */
struct CryptoHash {
   const char *name;
   size_t blockSize;
   size_t outputSize;
   bool (*init)(CryptoHashState *context);
   void (*update)(CryptoHashState *context, const void *data, size_t length);
   void (*final)(CryptoHashState *context, uint8_t *output);
};

struct CryptoHashState {
   const CryptoHash *hash;
   void *state;
};

/* A keyed-hash descriptor; hash is the hash the HMAC runs over (private to the module). */
struct CryptoKeyedHash {
   const char *name;
   size_t outputSize;
   CryptoError (*init)(CryptoKeyedHashState *context, const uint8_t *key, size_t keyLength);
   void (*update)(CryptoKeyedHashState *context, const void *data, size_t length);
   CryptoError (*final)(CryptoKeyedHashState *context, uint8_t *output);
   const CryptoHash *hash;
};

struct CryptoKeyedHashState {
   const CryptoKeyedHash *keyedHash;
   void *state;
};

/* The registries, in registry order. */
extern const CryptoCipher *const cryptoCiphers[];
extern const size_t cryptoCipherCount;
extern const CryptoHash *const cryptoHashes[];
extern const size_t cryptoHashCount;
extern const CryptoKeyedHash *const cryptoKeyedHashes[];
extern const size_t cryptoKeyedHashCount;

extern const CryptoHash cryptoHashSha1;
extern const CryptoHash cryptoHashSha256;

/* ---- The random source ---- */

/* A random source: four operations in this order. */
struct CryptoRandom {
   CryptoError (*generate)(CryptoRandom *source, void *buffer, size_t length);
   void (*unsupported)(CryptoRandom *source);
   /* A NULL buffer forces a host reseed at the next block; fewer than 20 bytes give 3. */
   CryptoError (*seed)(CryptoRandom *source, const void *buffer, size_t length);
   size_t (*seedLength)(void);
};

/* The process-wide source (the default generator). */
extern CryptoRandom *cryptoRandomSource;

/* Bytes straight from the host's cryptographic provider. */
bool RandomBytesHost(void *buffer, size_t length);

/* Installs the program's random method into OpenSSL (once). */
void CryptoRandInstallOpenSSL(void);

/* The SHA-1 compression function on one 64-byte block (no padding). */
void CryptoSha1Compress(uint32_t state[5], const uint8_t block[64]);
extern const uint32_t cryptoSha1InitialState[5];

/* ---- Helpers ---- */

/* Zeroes memory in a way the compiler keeps. */
void CryptoWipe(void *buffer, size_t length);

/* Byte-wise equality in time that depends only on the length. */
bool CryptoEqualConstantTime(const void *a, const void *b, size_t length);

/* Makes sure the OpenSSL binding is initialised (no directory, name "libdir"). */
void CryptoEnsureOpenSSL(void);

/* A password callback for OpenSSL that gives no password (never prompts). */
int CryptoNoPasswordCallback(char *buf, int size, int rwflag, void *userdata);
