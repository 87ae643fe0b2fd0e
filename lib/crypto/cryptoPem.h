/*
 * cryptoPem.h --
 *
 *    What the RSA and DSA ciphers share (rsaCipher.cpp, dsaCipher.cpp,
 *    cryptoPem.cpp): a key family's OpenSSL calls, and the PEM plumbing
 *    over memory BIOs that key creation, generation, import and export
 *    use. Inside lib/crypto only.
 */
#pragma once

#include "crypto/cryptoInt.h"
#include "ssl/sslWrapper.h"

/* The OpenSSL calls and log names of one public-key family. */
struct CryptoPemFamily {
   const char *importName;        /* "CryptoRSA_Import" */
   const char *readPrivateName;   /* "PEM_read_bio_RSAPrivateKey" */
   const char *readPublicName;    /* "PEM_read_bio_RSAPublicKey" */
   const char *writePublicName;   /* "PEM_write_bio_RSAPublicKey" */
   void *(*readPrivate)(BIO *bio, pem_password_cb *cb, void *u);
   void *(*readPublic)(BIO *bio);
   int (*writePublic)(BIO *bio, void *object);
   int (*setToPkey)(EVP_PKEY *pkey, void *object);
   void (*freeObject)(void *object);
   /* The registered cipher of an object's size: 2 for an unsupported size (logged), 1. */
   CryptoError (*cipherOf)(void *object, const CryptoCipher **cipher);
};

extern const CryptoPemFamily cryptoPemRsa;
extern const CryptoPemFamily cryptoPemDsa;

/* The family of a public-key cipher. */
const CryptoPemFamily *CryptoPemFamilyOf(const CryptoCipher *cipher);

/*
 * Copies the contents of a memory BIO into a new NUL-terminated buffer
 * (the length excludes the NUL) and zeroes the BIO's memory.
 */
CryptoError CryptoPemCopyOut(BIO *bio, uint8_t **bytes, size_t *length);

/* The cipher's init: reads a private key, else a public one, from the key bytes. */
CryptoError CryptoPemInitKey(CryptoKey *key, const CryptoPemFamily *family);

/* Writes an object as (unencrypted, or encrypted under the password) PKCS#8. */
CryptoError CryptoPemWritePkcs8(BIO *bio, void *object, const CryptoPemFamily *family,
                                const char *password, const char *logName);

/* The importers' common path (CryptoRSA_Import, CryptoDSA_Import). */
CryptoError CryptoPemImport(const CryptoPemFamily *family, const char *text, size_t length,
                            const char *password, CryptoKey **key);

/* A new private key of the object in unencrypted PKCS#8 PEM (not NUL-terminated). */
CryptoError CryptoPemPrivateBytes(void *object, const CryptoPemFamily *family, uint8_t **bytes,
                                  size_t *length);

/* The public PEM of a key's native object. */
CryptoError CryptoPemPublicBytes(const CryptoKey *key, const CryptoPemFamily *family,
                                 uint8_t **bytes, size_t *length);
