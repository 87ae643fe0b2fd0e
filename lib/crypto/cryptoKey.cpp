/*
 * cryptoKey.cpp --
 *
 *    The cipher registry and the key object: creation, sharing by
 *    reference, release, the accessors, and the raw block operations
 *    (ECB and CBC) of symmetric keys.
 *
 *    A key lives from CryptoKey_Create until its last CryptoKey_Release.
 *    It never changes after creation; the reference count alone is
 *    shared mutable state, changed by atomic increment and decrement, and
 *    only the caller that takes it to zero destroys the key.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "log/log.h"

// Ciphers are looked up by name in a fixed table, and keys are built on the descriptor found
// there. CryptoKey_Create is the one place a key record is made: generating a key and deriving a
// public key both obtain raw bytes from the cipher, pass them to it and wipe their own copy. Clone
// and Release move the reference count, and the last Release lets the cipher drop its data before
// the record is wiped. Block operations check kind and sizes here, so the cipher's functions
// receive only whole blocks.
extern const CryptoCipher cryptoAes128;
extern const CryptoCipher cryptoAes192;
extern const CryptoCipher cryptoAes256;
extern const CryptoCipher cryptoRsa512;
extern const CryptoCipher cryptoRsa1024;
extern const CryptoCipher cryptoRsa2048;
extern const CryptoCipher cryptoRsa4096;
extern const CryptoCipher cryptoDsa1024;

/* Registry order: the order names are searched and importers tried. */
const CryptoCipher *const cryptoCiphers[] = {
   &cryptoAes128, &cryptoAes192, &cryptoAes256,
   &cryptoRsa512, &cryptoRsa1024, &cryptoRsa2048, &cryptoRsa4096,
   &cryptoDsa1024,
};
// Derived from the table, so a cipher added there is counted without a second edit.
const size_t cryptoCipherCount = sizeof cryptoCiphers / sizeof cryptoCiphers[0];

CryptoError
CryptoCipher_FromString(const char *name, const CryptoCipher **cipher)
{
   *cipher = nullptr;
   if (cryptoCipherCount == 0) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   for (size_t i = 0; i < cryptoCipherCount; i++) {
      // The null test lets a caller pass the result of a failed field lookup; it ends as an
      // unknown algorithm.
      if (name != nullptr && strcmp(cryptoCiphers[i]->name, name) == 0) {
         *cipher = cryptoCiphers[i];
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoCipher_GetName(const CryptoCipher *cipher)
{
   return cipher->name;
}

int
CryptoCipher_GetKind(const CryptoCipher *cipher)
{
   return cipher->kind;
}

int
CryptoCipher_GetBlockSize(const CryptoCipher *cipher)
{
   return cipher->blockSize;
}

int
CryptoCipher_GetKeySize(const CryptoCipher *cipher)
{
   return cipher->keySize;
}

/* Wipes and frees a key whose cipher data is gone (or never came). */
static void
CryptoKeyFree(CryptoKey *key)
{
   // The bytes go first, since their pointer and length are read from the record that the next
   // line wipes.
   Mem_WipeFree(key->bytes, key->length);
   Mem_WipeFree(key, sizeof *key);
}

// Copies bytes, so the caller keeps ownership of its buffer. The new key starts with one
// reference, which the caller must release.
CryptoError
CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length, CryptoKey **key)
{
   *key = nullptr;
   CryptoKey *k = (CryptoKey *)calloc(1, sizeof *k);
   if (k == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   k->refCount = 1;
   k->cipher = cipher;
   k->length = length;
   // An empty key still gets one byte, because malloc(0) may return null and would look like
   // running out of memory.
   k->bytes = (uint8_t *)malloc(length > 0 ? length : 1);
   if (k->bytes == nullptr) {
      // A plain free is enough, as no key bytes have been copied yet.
      free(k);
      return CRYPTO_ERROR_NOMEM;
   }
   // memcpy must not be given a null pointer even for zero bytes, so an empty key skips it.
   if (length > 0) {
      memcpy(k->bytes, bytes, length);
   }
   // init runs last so that it sees a record with its cipher, length and bytes in place.
   CryptoError err = cipher->init != nullptr ? cipher->init(k) : CRYPTO_ERROR_SUCCESS;
   if (err != CRYPTO_ERROR_SUCCESS) {
      // destroy is not called on this path, so an init that fails must release whatever it had
      // allocated itself.
      CryptoKeyFree(k);
      return err;
   }
   *key = k;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key)
{
   *key = nullptr;
   if (cipher->generate == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoError err = cipher->generate(cipher, &bytes, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, length, key);
   }
   // CryptoKey_Create made its own copy, so this one is wiped whether or not creation succeeded.
   Mem_WipeFree(bytes, length);
   return err;
}

CryptoKey *
CryptoKey_Clone(CryptoKey *key)
{
   // Relaxed order suffices: the caller already holds a reference, so the key cannot vanish
   // meanwhile, and nothing else is published by the count.
   __atomic_add_fetch(&key->refCount, 1, __ATOMIC_RELAXED);
   return key;
}

void
CryptoKey_Release(CryptoKey *key)
{
   if (key == nullptr) {
      return;
   }
   // The release half makes each thread's earlier use of the key visible to the one that frees it,
   // and the acquire half lets that thread see it. With two references released at once, one
   // caller gets 1 and returns, the other gets 0 and destroys.
   if (__atomic_sub_fetch(&key->refCount, 1, __ATOMIC_ACQ_REL) != 0) {
      return;
   }
   if (key->cipher->destroy != nullptr) {
      // Must precede CryptoKeyFree, since destroy is handed the record and may still read it.
      key->cipher->destroy(key);
   }
   CryptoKeyFree(key);
}

const CryptoCipher *
CryptoKey_GetCipher(const CryptoKey *key)
{
   return key->cipher;
}

// Hands out a pointer into the key, not a copy; it is valid only while the caller holds a
// reference.
void
CryptoKey_GetBytes(const CryptoKey *key, const uint8_t **bytes, size_t *length)
{
   *bytes = key->bytes;
   *length = key->length;
}

bool
CryptoKey_HasPrivateKey(const CryptoKey *key)
{
   return key->hasPrivateKey != 0;
}

CryptoError
CryptoKey_GetPublicKey(CryptoKey *key, CryptoKey **publicKey)
{
   *publicKey = nullptr;
   // Without a private part the key serves as its own public key, and the result is the same
   // object with one more reference. Either way the caller has one reference to release.
   if (!key->hasPrivateKey) {
      *publicKey = CryptoKey_Clone(key);
      return CRYPTO_ERROR_SUCCESS;
   }
   if (key->cipher->getPublicKey == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoError err = key->cipher->getPublicKey(key, &bytes, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(key->cipher, bytes, length, publicKey);
   }
   Mem_WipeFree(bytes, length);
   return err;
}

CryptoError
CryptoKey_ECBEncrypt(const CryptoKey *key, const uint8_t *input, uint8_t *output, size_t length)
{
   const CryptoCipher *cipher = key->cipher;
   if (cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   // Takes exactly one block or nothing: with 16-byte blocks, 32 bytes are refused.
   if (length != (size_t)cipher->blockSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   cipher->ecbEncrypt(key, input, output);
   return CRYPTO_ERROR_SUCCESS;
}

/*
 * CBC in either direction: the checks both share (op names the caller
 * in the log lines), then the cipher's operation.
 */
static CryptoError
CryptoKeyCBC(const CryptoKey *key, const char *op, bool encrypt, uint8_t *iv, size_t ivLength,
             const uint8_t *input, uint8_t *output, size_t length)
{
   const CryptoCipher *cipher = key->cipher;
   // Checked before the block size is used, because b is a divisor below.
   if (cipher->kind != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   size_t b = (size_t)cipher->blockSize;
   if (ivLength != b) {
      Log_Message("%s: wrong IV size (expected %u bytes, got %u)\n", op, (unsigned)b,
                  (unsigned)ivLength);
      // A caller that ignores the error finds zeroes rather than stale data. If output is the same
      // buffer as input, the input is cleared too.
      CryptoWipe(output, length);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // For example, 40 bytes with 16-byte blocks leave 8 over and are refused; no padding is added
   // here.
   if (length % b != 0) {
      Log_Message("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", op,
                  (unsigned)length, (unsigned)b);
      CryptoWipe(output, length);
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // An empty text succeeds without calling the cipher, but only after the IV size was checked.
   // Otherwise the cipher gets a block count, such as 48 / 16 = 3.
   if (length > 0) {
      (encrypt ? cipher->cbcEncrypt : cipher->cbcDecrypt)(key, input, output, iv, length / b);
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_CBCEncrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *input,
                     uint8_t *output, size_t length)
{
   return CryptoKeyCBC(key, "CryptoKey_CBCEncrypt", true, iv, ivLength, input, output, length);
}

CryptoError
CryptoKey_CBCDecrypt(const CryptoKey *key, uint8_t *iv, size_t ivLength, const uint8_t *input,
                     uint8_t *output, size_t length)
{
   return CryptoKeyCBC(key, "CryptoKey_CBCDecrypt", false, iv, ivLength, input, output, length);
}
