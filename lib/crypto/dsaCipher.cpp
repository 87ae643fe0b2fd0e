/*
 * dsaCipher.cpp --
 *
 *    The DSA cipher "DSA-1024", carried out by OpenSSL: signatures only.
 *    A key's bytes are its PEM text (unencrypted PKCS#8 for a private
 *    key; for a public one the SubjectPublicKeyInfo under the PEM label
 *    "DSA PUBLIC KEY") and its cipher data the native DSA object.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoPem.h"
#include "log/log.h"

namespace {

// Connects OpenSSL's DSA functions to the crypto layer through two tables: cryptoDsa1024 holds the
// key operations and cryptoPemDsa the PEM ones. Key set-up, import and the conversion to key bytes
// go to shared CryptoPem routines, which are given cryptoPemDsa. The native DSA object hangs on
// the key's cipherData; signing and verifying use it there, and CryptoDsaDestroy releases it.
// Where an OpenSSL call fails in generating, signing or verifying, the error queue is cleared so
// that stale entries do not surface in a later, unrelated call.
const char CRYPTO_DSA_PUBLIC_LABEL[] = "DSA PUBLIC KEY";
const int CRYPTO_DSA_BITS = 1024;

inline DSA *
CryptoDsaOf(const CryptoKey *key)
{
   return (DSA *)key->cipherData;
}

/* The DER readers and writers of the public form, as PEM_ASN1_* want them. */
void *
CryptoDsaD2iPublic(void **a, const unsigned char **pp, long length)
{
   return d2i_DSA_PUBKEY((DSA **)a, pp, length);
}

int
CryptoDsaI2dPublic(const void *a, unsigned char **pp)
{
   return i2d_DSA_PUBKEY((const DSA *)a, pp);
}

CryptoError
CryptoDsaInit(CryptoKey *key)
{
   return CryptoPemInitKey(key, &cryptoPemDsa);
}

CryptoError
CryptoDsaGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   CryptoEnsureOpenSSL();
   // Must come before the parameters and the key are made, since both draw on OpenSSL's random
   // method.
   CryptoRandInstallOpenSSL();
   DSA *dsa = DSA_generate_parameters(cipher->modulusBits, nullptr, 0, nullptr, nullptr, nullptr,
                                      nullptr);
   if (dsa == nullptr) {
      ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;
   if (DSA_generate_key(dsa) == 1) {
      err = CryptoPemPrivateBytes(dsa, &cryptoPemDsa, bytes, length);
   } else {
      ERR_clear_error();
   }
   // Reached on success and failure alike: the result is the encoded bytes, so the native object
   // is no longer needed.
   DSA_free(dsa);
   return err;
}

CryptoError
CryptoDsaGetPublicKey(const CryptoKey *key, uint8_t **bytes, size_t *length)
{
   return CryptoPemPublicBytes(key, &cryptoPemDsa, bytes, length);
}

void
CryptoDsaDestroy(CryptoKey *key)
{
   if (key->cipherData != nullptr) {
      DSA_free(CryptoDsaOf(key));
      // Cleared so that a second destroy finds nothing to free.
      key->cipherData = nullptr;
   }
}

CryptoError
CryptoDsaSign(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
              size_t digestLength, uint8_t **signature, size_t *signatureLength)
{
   *signature = nullptr;
   *signatureLength = 0;
   // The hash is recognised by the address of its descriptor; anything but SHA-1 is refused before
   // the key is touched.
   if (hash != &cryptoHashSha1) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   DSA *dsa = CryptoDsaOf(key);
   // An upper bound, as the DER form varies in length. With a 160-bit q each of the two integers
   // takes at most 23 bytes, so 2 + 2 * 23 = 48; the length actually written comes back in
   // sigLength.
   size_t size = (size_t)DSA_size(dsa);
   uint8_t *sig = (uint8_t *)malloc(size);
   if (sig == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   unsigned int sigLength = 0;
   if (DSA_sign(SSL_NID_SHA1, digest, (int)digestLength, sig, &sigLength, dsa) != 1) {
      ERR_clear_error();
      Mem_WipeFree(sig, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *signature = sig;
   *signatureLength = sigLength;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDsaVerify(const CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                size_t digestLength, const uint8_t *signature, int64_t signatureLength)
{
   if (hash != &cryptoHashSha1) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // DSA_verify takes an int, so a longer length would be cut by the cast below; 0x7fffffff is the
   // largest that survives it.
   if (signatureLength < 0 || signatureLength > 0x7fffffff) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // DSA_verify gives 1 for a match, 0 for a mismatch and -1 for an error. Testing for 1 keeps an
   // error from passing as a match, and callers see the same code for both.
   if (DSA_verify(SSL_NID_SHA1, digest, (int)digestLength, signature, (int)signatureLength,
                  CryptoDsaOf(key)) != 1) {
      ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

// Returns 0 when there is an object and 1 when there is none. The object stays owned by the key,
// so the caller must not free it.
int
CryptoDsaGetNativeKey(const CryptoKey *key, void **object)
{
   *object = key->cipherData;
   return key->cipherData == nullptr;
}

void *
CryptoDsaReadPrivate(BIO *bio, pem_password_cb *cb, void *u)
{
   return PEM_read_bio_DSAPrivateKey(bio, nullptr, cb, u);
}

void *
CryptoDsaReadPublic(BIO *bio)
{
   // OpenSSL's ready-made reader for this structure expects the label "PUBLIC KEY", so the generic
   // reader is given this label and the matching DER function.
   return PEM_ASN1_read_bio(CryptoDsaD2iPublic, CRYPTO_DSA_PUBLIC_LABEL, bio, nullptr,
                            CryptoNoPasswordCallback, nullptr);
}

int
CryptoDsaWritePublic(BIO *bio, void *object)
{
   // The null cipher and password arguments leave the PEM body unencrypted.
   return PEM_ASN1_write_bio(CryptoDsaI2dPublic, CRYPTO_DSA_PUBLIC_LABEL, bio, object, nullptr,
                             nullptr, 0, nullptr, nullptr);
}

int
CryptoDsaSetToPkey(EVP_PKEY *pkey, void *object)
{
   // The set1 form takes its own reference, so the caller still has to release object.
   return EVP_PKEY_set1_DSA(pkey, (DSA *)object);
}

void
CryptoDsaFree(void *object)
{
   DSA_free((DSA *)object);
}

CryptoError
CryptoDsaCipherOf(void *object, const CryptoCipher **cipher)
{
   const BIGNUM *p = nullptr;
   DSA_get0_pqg((const DSA *)object, &p, nullptr, nullptr);
   // A missing p counts as 0 bits and is rejected along with every size other than 1024.
   int bits = p != nullptr ? BN_num_bits(p) : 0;
   if (bits != CRYPTO_DSA_BITS) {
      Log_Message("CryptoDSA_Import: bit number not supported.\n");
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   char name[16];
   // Yields "DSA-1024", which must stay identical to the name in cryptoDsa1024.
   snprintf(name, sizeof name, "DSA-%d", bits);
   if (CryptoCipher_FromString(name, cipher) != CRYPTO_ERROR_SUCCESS) {
      Log_Message("CryptoDSA_Import: CryptoCipher_FromString failed.\n");
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

// Initialised by position, so the entries must follow the order of the fields in CryptoPemFamily.
const CryptoPemFamily cryptoPemDsa = {
   "CryptoDSA_Import",
   "PEM_read_bio_DSAPrivateKey",
   "PEM_read_bio_DSAPublicKey",
   "PEM_write_bio_DSAPublicKey",
   CryptoDsaReadPrivate,
   CryptoDsaReadPublic,
   CryptoDsaWritePublic,
   CryptoDsaSetToPkey,
   CryptoDsaFree,
   CryptoDsaCipherOf,
};

CryptoError
CryptoDSA_Import(const char *text, size_t length, const char *password, CryptoKey **key)
{
   return CryptoPemImport(&cryptoPemDsa, text, length, password, key);
}

// A const object at namespace scope is private to its file by default; extern makes this one
// visible to others. The entries are positional, and a null marks an operation this cipher does
// not provide.
extern const CryptoCipher cryptoDsa1024 = {
   "DSA-1024", CRYPTO_CIPHER_KIND_ASYMMETRIC, -1, -1, CryptoDsaInit, CryptoDsaGenerate,
   CryptoDsaGetPublicKey, CryptoDsaDestroy, nullptr, nullptr, nullptr, nullptr, CryptoDsaSign,
   CryptoDsaVerify, CryptoDSA_Import, CryptoKey_PEMExport, CryptoDsaGetNativeKey, nullptr,
   nullptr, CRYPTO_DSA_BITS,
};
