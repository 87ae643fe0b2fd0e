/*
 * rsaCipher.cpp --
 *
 *    The RSA ciphers "RSA-512", "RSA-1024", "RSA-2048" and "RSA-4096",
 *    carried out by OpenSSL. A key's bytes are its PEM text (unencrypted
 *    PKCS#8 for a private key, PKCS#1 for a public one) and its cipher
 *    data the native RSA object parsed from them.
 *
 *    Padding kinds: 0 and 2 OAEP (input shorter than the modulus size
 *    less 41 bytes), 1 PKCS#1 version 1.5 (shorter than the modulus size
 *    less 11 bytes).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoPem.h"
#include "log/log.h"
#include "misc/panic.h"

namespace {

// Presents OpenSSL's RSA to the rest of the library through two kinds of table: one cipher table
// per key size, whose function pointers callers use, and cryptoPemRsa, through which the shared
// PEM code reaches the calls that are specific to RSA. Setup, generation, public key export and
// import go through that PEM code. Encryption, decryption, signing and verifying work directly on
// the RSA object in key->cipherData, so the key must have been initialised first. Their output
// pointers are cleared on entry and set only on success, when the caller takes over the buffer.
const unsigned long CRYPTO_RSA_EXPONENT = 65537;

inline RSA *
CryptoRsaOf(const CryptoKey *key)
{
   return (RSA *)key->cipherData;
}

/* The OpenSSL padding of a kind and the input limit it leaves below the modulus size. */
void
CryptoRsaPadding(int kind, int *padding, size_t *overhead)
{
   switch (kind) {
   case CRYPTO_PADDING_OAEP:
   case CRYPTO_PADDING_OAEP_2:
      *padding = SSL_RSA_PKCS1_OAEP_PADDING;
      *overhead = 41;
      return;
   case CRYPTO_PADDING_PKCS1:
      *padding = SSL_RSA_PKCS1_PADDING;
      *overhead = 11;
      return;
   default:
      // Any other kind stops the program, so the callers below never go on with padding and
      // overhead unset.
      NOT_REACHED();
   }
}

CryptoError
CryptoRsaInit(CryptoKey *key)
{
   return CryptoPemInitKey(key, &cryptoPemRsa);
}

CryptoError
CryptoRsaGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   CryptoEnsureOpenSSL();
   // Puts the library's own generator behind OpenSSL before the key is made, so the primes are
   // drawn from it.
   CryptoRandInstallOpenSSL();
   RSA *rsa = RSA_generate_key(cipher->modulusBits, CRYPTO_RSA_EXPONENT, nullptr, nullptr);
   if (rsa == nullptr) {
      ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = CryptoPemPrivateBytes(rsa, &cryptoPemRsa, bytes, length);
   // The generated key lives on only as PEM bytes, so the native object goes whether or not the
   // export worked.
   RSA_free(rsa);
   return err;
}

CryptoError
CryptoRsaGetPublicKey(const CryptoKey *key, uint8_t **bytes, size_t *length)
{
   return CryptoPemPublicBytes(key, &cryptoPemRsa, bytes, length);
}

void
CryptoRsaDestroy(CryptoKey *key)
{
   // The test and the reset let a key without a native object, or one already destroyed, pass
   // through harmlessly.
   if (key->cipherData != nullptr) {
      RSA_free(CryptoRsaOf(key));
      key->cipherData = nullptr;
   }
}

CryptoError
CryptoRsaPublicEncrypt(const CryptoKey *key, int kind, const uint8_t *input, size_t length,
                       uint8_t **output, size_t *outputLength)
{
   *output = nullptr;
   *outputLength = 0;
   int padding;
   size_t overhead;
   CryptoRsaPadding(kind, &padding, &overhead);
   RSA *rsa = CryptoRsaOf(key);
   size_t size = (size_t)RSA_size(rsa);
   // For RSA-2048, size is 256: OAEP takes at most 214 bytes (214 + 41 = 255) and PKCS#1 at most
   // 244.
   if (length + overhead >= size) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8_t *out = (uint8_t *)malloc(size);
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   int done = RSA_public_encrypt((int)length, input, out, rsa, padding);
   // An RSA ciphertext fills the whole modulus size, so any other count is treated as a failure.
   if (done < 0 || (size_t)done != size) {
      ERR_clear_error();
      Mem_WipeFree(out, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *output = out;
   *outputLength = size;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoRsaPrivateDecrypt(const CryptoKey *key, int kind, const uint8_t *input, size_t *length,
                        uint8_t **output, size_t *outputLength)
{
   *output = nullptr;
   *outputLength = 0;
   int padding;
   size_t overhead;
   CryptoRsaPadding(kind, &padding, &overhead);
   RSA *rsa = CryptoRsaOf(key);
   size_t size = (size_t)RSA_size(rsa);
   // Input may be longer than one block. Only the first size bytes are decrypted and *length
   // reports how many were used: 300 bytes under RSA-1024 leave *length at 128. Input that is too
   // short leaves *length as it was.
   if (*length < size) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   *length = size;
   uint8_t *out = (uint8_t *)malloc(size);
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   int done = RSA_private_decrypt((int)size, input, out, rsa, padding);
   // Padding makes a plaintext shorter than the modulus, so a count of size or more is refused
   // like an error.
   if (done < 0 || (size_t)done >= size) {
      ERR_clear_error();
      Mem_WipeFree(out, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *output = out;
   *outputLength = (size_t)done;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoRsaSign(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
              size_t digestLength, uint8_t **signature, size_t *signatureLength)
{
   *signature = nullptr;
   *signatureLength = 0;
   // The hash is recognised by the address of its table. Only SHA-1 passes, because the calls
   // below name SHA-1 to OpenSSL.
   if (hash != &cryptoHashSha1) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   RSA *rsa = CryptoRsaOf(key);
   size_t size = (size_t)RSA_size(rsa);
   uint8_t *sig = (uint8_t *)malloc(size);
   if (sig == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   unsigned int sigLength = 0;
   if (RSA_sign(SSL_NID_SHA1, digest, (unsigned int)digestLength, sig, &sigLength, rsa) != 1) {
      ERR_clear_error();
      Mem_WipeFree(sig, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *signature = sig;
   *signatureLength = sigLength;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoRsaVerify(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                size_t digestLength, const uint8_t *signature, int64_t signatureLength)
{
   if (hash != &cryptoHashSha1) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // The length is narrowed to unsigned int below. Without this test 2^32 + 256 would arrive as
   // 256.
   if (signatureLength < 0 || signatureLength > 0x7fffffff) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (RSA_verify(SSL_NID_SHA1, digest, (unsigned int)digestLength, signature,
                  (unsigned int)signatureLength, CryptoRsaOf(key)) != 1) {
      ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

int
CryptoRsaGetNativeKey(const CryptoKey *key, void **object)
{
   *object = key->cipherData;
   // Returns 0 when there is an object and 1 when there is none. The key still owns the object, so
   // the caller must not free it.
   return key->cipherData == nullptr;
}

/* The family's OpenSSL calls. */
void *
CryptoRsaReadPrivate(BIO *bio, pem_password_cb *cb, void *u)
{
   return PEM_read_bio_RSAPrivateKey(bio, nullptr, cb, u);
}

void *
CryptoRsaReadPublic(BIO *bio)
{
   // The callback is passed because a null one would let OpenSSL ask for a password on the
   // terminal.
   return PEM_read_bio_RSAPublicKey(bio, nullptr, CryptoNoPasswordCallback, nullptr);
}

int
CryptoRsaWritePublic(BIO *bio, void *object)
{
   return PEM_write_bio_RSAPublicKey(bio, (const RSA *)object);
}

int
CryptoRsaSetToPkey(EVP_PKEY *pkey, void *object)
{
   // The set1 call takes a reference of its own, so the caller still has to free its object.
   return EVP_PKEY_set1_RSA(pkey, (RSA *)object);
}

void
CryptoRsaFree(void *object)
{
   RSA_free((RSA *)object);
}

CryptoError
CryptoRsaCipherOf(void *object, const CryptoCipher **cipher)
{
   // RSA_size counts whole bytes, so a 2047-bit modulus gives 256 bytes and is taken as 2048 bits.
   int bits = RSA_size((const RSA *)object) * 8;
   if (bits != 512 && bits != 1024 && bits != 2048 && bits != 4096) {
      Log_Message("CryptoRSA_Import: bit number not supported.\n");
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   char name[16];
   snprintf(name, sizeof name, "RSA-%d", bits);
   if (CryptoCipher_FromString(name, cipher) != CRYPTO_ERROR_SUCCESS) {
      Log_Message("CryptoRSA_Import: CryptoCipher_FromString failed.\n");
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

const CryptoPemFamily cryptoPemRsa = {
   "CryptoRSA_Import",
   "PEM_read_bio_RSAPrivateKey",
   "PEM_read_bio_RSAPublicKey",
   "PEM_write_bio_RSAPublicKey",
   CryptoRsaReadPrivate,
   CryptoRsaReadPublic,
   CryptoRsaWritePublic,
   CryptoRsaSetToPkey,
   CryptoRsaFree,
   CryptoRsaCipherOf,
};

CryptoError
CryptoRSA_Import(const char *text, size_t length, const char *password, CryptoKey **key)
{
   return CryptoPemImport(&cryptoPemRsa, text, length, password, key);
}

// Without extern these const tables would be private to this source, since const objects have
// internal linkage in C++.
#define CRYPTO_RSA_CIPHER(varName, name, bits)                                                \
   extern const CryptoCipher varName = {                                                      \
      name, CRYPTO_CIPHER_KIND_ASYMMETRIC, -1, -1, CryptoRsaInit, CryptoRsaGenerate,          \
      CryptoRsaGetPublicKey, CryptoRsaDestroy, nullptr, nullptr, CryptoRsaPublicEncrypt,      \
      CryptoRsaPrivateDecrypt, CryptoRsaSign, CryptoRsaVerify, CryptoRSA_Import,              \
      CryptoKey_PEMExport, CryptoRsaGetNativeKey, nullptr, nullptr, bits,                     \
   };

CRYPTO_RSA_CIPHER(cryptoRsa512, "RSA-512", 512)
CRYPTO_RSA_CIPHER(cryptoRsa1024, "RSA-1024", 1024)
CRYPTO_RSA_CIPHER(cryptoRsa2048, "RSA-2048", 2048)
CRYPTO_RSA_CIPHER(cryptoRsa4096, "RSA-4096", 4096)
