/*
 * diskLibKey.cpp --
 *
 *    Data-key entries of encrypted disks and the per-sector transform
 *    (disklib/diskLibKey.h).
 */
#include "disklib/diskLibKey.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"

// Builds reference-counted data-key entries and runs the cipher over disk data with them. An entry
// comes from DiskLibKey_Create, directly or through the variants that draw a random IV secret, and
// lives until DiskLibKey_Release drops the last count. Sectors keep their size, because their IV
// is computed from the secret and the sector number and needs no storage. Authenticated buffers
// instead carry a random IV and a digest behind the data. Encrypting and decrypting them share one
// layout helper and one digest helper, so both sides agree on the offsets.
DiskLibKey *
DiskLibKey_Create(CryptoKey *key, const uint8_t *iv, size_t ivLength)
{
   void *mem = malloc(sizeof(DiskLibKey));
   // malloc(0) may return NULL, which the check below would take for lack of memory, so an empty
   // IV still asks for one byte.
   uint8_t *ivCopy = static_cast<uint8_t *>(malloc(ivLength != 0 ? ivLength : 1));
   if (mem == nullptr || ivCopy == nullptr) {
      free(mem);
      free(ivCopy);
      return nullptr;
   }
   memcpy(ivCopy, iv, ivLength);
   // Placement new starts the life of the atomic count in malloc'ed memory; DiskLibKey_Release
   // mirrors it with an explicit destructor call and free.
   DiskLibKey *entry = new (mem) DiskLibKey;
   entry->refCount.store(1);
   entry->key = CryptoKey_Clone(key);
   entry->iv = ivCopy;
   entry->ivLength = ivLength;
   return entry;
}

CryptoError
DiskLibKey_CreateRandom(CryptoKey *key, DiskLibKey **entry)
{
   *entry = nullptr;
   const CryptoCipher *cipher = CryptoKey_GetCipher(key);
   if (CryptoCipher_GetKind(cipher) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t ivLength = (size_t)CryptoCipher_GetBlockSize(cipher);
   uint8_t iv[64];
   if (ivLength > sizeof iv) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   CryptoError err = Crypto_RandomFill(iv, ivLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      *entry = DiskLibKey_Create(key, iv, ivLength);
      err = *entry != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
   }
   memset(iv, 0, sizeof iv);
   return err;
}

KeySafeError
DiskLibKey_CreateFromCache(const KeySafeUserRing *ring, DiskLibKey **entry)
{
   *entry = nullptr;
   const CryptoCipher *cipher;
   KeySafeError err = KeySafeUserRing_GetCipher(ring, &cipher);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   CryptoKey *key = nullptr;
   CryptoError cerr = CryptoKey_Generate(cipher, &key);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = DiskLibKey_CreateRandom(key, entry);
   }
   // The entry took its own reference through CryptoKey_Clone, so the one from CryptoKey_Generate
   // is dropped here on success and failure alike.
   CryptoKey_Release(key);
   if (cerr == CRYPTO_ERROR_NOMEM) {
      return KEYSAFE_ERROR_NOMEM;
   }
   return cerr == CRYPTO_ERROR_SUCCESS ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_CRYPTO;
}

DiskLibKey *
DiskLibKey_AddRef(DiskLibKey *entry)
{
   if (entry != nullptr) {
      entry->refCount.fetch_add(1);
   }
   return entry;
}

void
DiskLibKey_Release(DiskLibKey *entry)
{
   // fetch_sub returns the count before the decrement, so 1 means this caller held the last
   // reference. Of two threads releasing at once only one can see it.
   if (entry == nullptr || entry->refCount.fetch_sub(1) != 1) {
      return;
   }
   CryptoKey_Release(entry->key);
   Mem_WipeFree(entry->iv, entry->ivLength);
   entry->~DiskLibKey();
   free(entry);
}

const CryptoCipher *
DiskLibKey_GetCipher(const DiskLibKey *entry)
{
   return CryptoKey_GetCipher(entry->key);
}

CryptoError
DiskLibKey_CryptSector(bool encrypt, const DiskLibKey *entry, uint64_t sector,
                       const uint8_t *input, uint8_t *output)
{
   uint8_t onStack[32];
   uint8_t *block = onStack;
   size_t n = entry->ivLength;
   if (n > sizeof onStack) {
      block = static_cast<uint8_t *>(malloc(n));
      if (block == nullptr) {
         return CRYPTO_ERROR_NOMEM;
      }
   }
   memcpy(block, entry->iv, n);
   // Sector 0x0102 changes only block[6], by 0x01, and block[7], by 0x02; an IV shorter than 8
   // bytes takes just the leading bytes of the number.
   for (size_t i = 0; i < 8 && i < n; i++) {
      block[i] ^= (uint8_t)(sector >> (56 - 8 * i));
   }
   CryptoError err = CryptoKey_ECBEncrypt(entry->key, block, block, n);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = encrypt ? CryptoKey_CBCEncrypt(entry->key, block, n, input, output,
                                           DISKLIB_SECTOR_SIZE)
                    : CryptoKey_CBCDecrypt(entry->key, block, n, input, output,
                                           DISKLIB_SECTOR_SIZE);
   }
   memset(block, 0, n);
   if (block != onStack) {
      free(block);
   }
   return err;
}

/* ---- Authenticated buffers ---- */

size_t
DiskLibKey_Overhead(const DiskLibKey *entry, size_t n)
{
   size_t b = (size_t)CryptoCipher_GetBlockSize(DiskLibKey_GetCipher(entry));
   // With b = 16 and n = 100 the remainder is 4 and the padding 12, for an overhead of 12 + 16 +
   // 20 = 48. The outer modulo turns a full block of padding into none when n is already aligned.
   size_t padding = (b - n % b) % b;
   return padding + b + DISKLIB_DIGEST_SIZE;
}

size_t
DiskLibKey_MaxOverhead(const DiskLibKey *entry)
{
   // One byte needs the longest padding, b - 1.
   return DiskLibKey_Overhead(entry, 1);
}

/* The digest over the sector number, the encrypted bytes with their IV, and the header. */
static CryptoError
DiskLibKeyDigest(const DiskLibKey *entry, uint64_t sector, const uint8_t *encrypted,
                 size_t encryptedLength, const uint8_t *header, size_t headerLength,
                 uint8_t digest[DISKLIB_DIGEST_SIZE])
{
   const CryptoKeyedHash *hmac;
   CryptoError err = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t number[8];
   // The byte order is the reverse of the one in DiskLibKey_CryptSector. It is part of the digest,
   // so changing it would make existing buffers fail to verify.
   for (int i = 0; i < 8; i++) {
      number[i] = (uint8_t)(sector >> (8 * i));
   }
   const uint8_t *keyBytes;
   size_t keyLength;
   CryptoKey_GetBytes(entry->key, &keyBytes, &keyLength);
   CryptoDataItem items[3] = {
      {number, sizeof number},
      {encrypted, encryptedLength},
      {header, header != nullptr ? headerLength : 0},
   };
   return CryptoKeyedHash_ComputeList(hmac, keyBytes, keyLength, items, 3, digest,
                                      DISKLIB_DIGEST_SIZE);
}

/* The cipher block b and the padded length of n bytes; false when overhead does not fit n. */
static bool
DiskLibKeyLayout(const DiskLibKey *entry, size_t n, size_t overhead, size_t *b, size_t *padded)
{
   *b = (size_t)CryptoCipher_GetBlockSize(DiskLibKey_GetCipher(entry));
   *padded = n + (*b - n % *b) % *b;
   // Both callers keep the chaining IV in a 64-byte stack array, hence the limit on b.
   return overhead == DiskLibKey_Overhead(entry, n) && *b <= 64;
}

CryptoError
DiskLibKey_EncryptBuffer(const DiskLibKey *entry, uint64_t sector, uint8_t *buffer, size_t n,
                         size_t overhead, const uint8_t *header, size_t headerLength)
{
   size_t b;
   size_t padded;
   if (!DiskLibKeyLayout(entry, n, overhead, &b, &padded)) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // The padding is encrypted along with the data, and DiskLibKey_DecryptBuffer insists that it
   // comes back as zeros.
   memset(buffer + n, 0, padded - n);
   uint8_t *iv = buffer + padded;
   CryptoError err = Crypto_RandomFill(iv, b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t chain[64];
   // CBC works on a copy, so the IV stored in the buffer stays the one decryption has to start
   // from.
   memcpy(chain, iv, b);
   err = CryptoKey_CBCEncrypt(entry->key, chain, b, buffer, buffer, padded);
   memset(chain, 0, sizeof chain);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The digest covers encrypted bytes, so it must come after the encryption. For n = 100 and b =
   // 16 it reads bytes 0 to 127 and lands in 128 to 147.
   return DiskLibKeyDigest(entry, sector, buffer, padded + b, header, headerLength,
                           buffer + padded + b);
}

CryptoError
DiskLibKey_DecryptBuffer(const DiskLibKey *entry, uint64_t sector, uint8_t *buffer, size_t n,
                         size_t overhead, const uint8_t *header, size_t headerLength)
{
   size_t b;
   size_t padded;
   if (!DiskLibKeyLayout(entry, n, overhead, &b, &padded)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   uint8_t digest[DISKLIB_DIGEST_SIZE];
   // The digest is checked before anything is decrypted, so a mismatch leaves the buffer as it was
   // given.
   CryptoError err = DiskLibKeyDigest(entry, sector, buffer, padded + b, header, headerLength,
                                      digest);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // Differences are gathered over the whole digest with no early exit, so the loop's length does
   // not tell where the first mismatch lies.
   uint8_t diff = 0;
   for (size_t i = 0; i < DISKLIB_DIGEST_SIZE; i++) {
      diff |= digest[i] ^ buffer[padded + b + i];
   }
   if (diff != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   uint8_t chain[64];
   memcpy(chain, buffer + padded, b);
   err = CryptoKey_CBCDecrypt(entry->key, chain, b, buffer, buffer, padded);
   memset(chain, 0, sizeof chain);
   uint8_t pad = 0;
   for (size_t i = n; i < padded; i++) {
      pad |= buffer[i];
   }
   if (err != CRYPTO_ERROR_SUCCESS || pad != 0) {
      // By now the buffer may hold decrypted bytes, which must not reach a caller that is told of
      // a failure.
      memset(buffer, 0, padded);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}
