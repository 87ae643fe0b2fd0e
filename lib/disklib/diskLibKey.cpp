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

DiskLibKey *
DiskLibKey_Create(CryptoKey *key, const uint8_t *iv, size_t ivLength)
{
   void *mem = malloc(sizeof(DiskLibKey));
   uint8_t *ivCopy = static_cast<uint8_t *>(malloc(ivLength != 0 ? ivLength : 1));
   if (mem == nullptr || ivCopy == nullptr) {
      free(mem);
      free(ivCopy);
      return nullptr;
   }
   memcpy(ivCopy, iv, ivLength);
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
