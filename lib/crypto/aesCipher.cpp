/*
 * aesCipher.cpp --
 *
 *    The three AES ciphers ("AES-128", "AES-192", "AES-256"), one
 *    implementation over OpenSSL's AES entry points.
 *
 *    Cipher data: one block holding the encryption and the decryption
 *    key schedule, each at a 16-byte aligned position, wiped and freed by
 *    destroy.
 *
 *    The implementation is chosen once per process, at the first key: the
 *    AES-NI entry points when the preference "crypto.noaesni" is false and
 *    the processor reports AES instructions (CPUID leaf 1, ECX bit 25, on
 *    any vendor), else the portable ones. Both give the same bytes. A
 *    schedule the AES-NI entry points set holds an EVP context of the
 *    binding (ssl/sslWrapper.h), released with SSL_ReleaseAesniKey.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/preference.h"
#include "crypto/cryptoInt.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "ssl/sslWrapper.h"

namespace {

const uint32_t CRYPTO_CPUID_AESNI = 1u << 25;

/* The choice of implementation: made at the first key, then fixed. */
std::once_flag aesDecision;
bool aesUseAesni = false;

/* The schedules inside a cipher data block. */
struct CryptoAesData {
   void *block;
   AES_KEY *encrypt;
   AES_KEY *decrypt;
};

const size_t CRYPTO_AES_ALIGN = 16;
const size_t CRYPTO_AES_SLOT = (sizeof(AES_KEY) + CRYPTO_AES_ALIGN - 1) / CRYPTO_AES_ALIGN *
                               CRYPTO_AES_ALIGN;
const size_t CRYPTO_AES_BLOCK_SIZE = sizeof(CryptoAesData) + CRYPTO_AES_ALIGN + 2 * CRYPTO_AES_SLOT;

void
CryptoAesDecide(void)
{
   bool useAesni = false;
   if (!Preference_GetBoolValue("crypto.noaesni", false)) {
      HostinfoCpuIdInfo info;
      if (Hostinfo_GetCpuid(&info) && (info.extfeatures & CRYPTO_CPUID_AESNI) != 0) {
         useAesni = true;
      }
   }
   aesUseAesni = useAesni;
}

/* Releases the schedules (what the AES-NI entry points keep in them) and the block. */
void
CryptoAesRelease(CryptoAesData *data)
{
   if (aesUseAesni) {
      SSL_ReleaseAesniKey(data->encrypt);
      SSL_ReleaseAesniKey(data->decrypt);
   }
   Mem_WipeFree(data->block, CRYPTO_AES_BLOCK_SIZE);
}

CryptoError
CryptoAesInit(CryptoKey *key)
{
   const CryptoCipher *cipher = key->cipher;
   if (key->length != (size_t)cipher->keySize) {
      Log_Message("can't use %u-bit key with %u-bit cipher\n", (unsigned)(key->length * 8),
                  (unsigned)(cipher->keySize * 8));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoEnsureOpenSSL();
   std::call_once(aesDecision, CryptoAesDecide);

   uint8_t *block = (uint8_t *)calloc(1, CRYPTO_AES_BLOCK_SIZE);
   if (block == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoAesData *data = (CryptoAesData *)block;
   uintptr_t first = ((uintptr_t)(block + sizeof *data) + CRYPTO_AES_ALIGN - 1) &
                     ~(uintptr_t)(CRYPTO_AES_ALIGN - 1);
   data->block = block;
   data->encrypt = (AES_KEY *)first;
   data->decrypt = (AES_KEY *)(first + CRYPTO_AES_SLOT);

   int bits = (int)key->length * 8;
   int rc;
   if (aesUseAesni) {
      rc = aesni_set_encrypt_key(key->bytes, bits, data->encrypt);
      if (rc == 0) {
         rc = aesni_set_decrypt_key(key->bytes, bits, data->decrypt);
      }
   } else {
      rc = AES_set_encrypt_key(key->bytes, bits, data->encrypt);
      if (rc == 0) {
         rc = AES_set_decrypt_key(key->bytes, bits, data->decrypt);
      }
   }
   if (rc != 0) {
      CryptoAesRelease(data);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   key->cipherData = data;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoAesGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   size_t size = (size_t)cipher->keySize;
   uint8_t *buffer = (uint8_t *)malloc(size);
   if (buffer == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = Crypto_RandomFill(buffer, size);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Mem_WipeFree(buffer, size);
      return err;
   }
   *bytes = buffer;
   *length = size;
   return CRYPTO_ERROR_SUCCESS;
}

void
CryptoAesDestroy(CryptoKey *key)
{
   CryptoAesData *data = (CryptoAesData *)key->cipherData;
   if (data != nullptr) {
      CryptoAesRelease(data);
      key->cipherData = nullptr;
   }
}

inline const CryptoAesData *
CryptoAesDataOf(const CryptoKey *key)
{
   return (const CryptoAesData *)key->cipherData;
}

/* Blocks with the schedule of the direction, through the implementation chosen. */
void
CryptoAesEcb(const CryptoKey *key, const uint8_t *input, uint8_t *output, int enc)
{
   const CryptoAesData *data = CryptoAesDataOf(key);
   const AES_KEY *schedule = enc == SSL_AES_ENCRYPT ? data->encrypt : data->decrypt;
   if (aesUseAesni) {
      aesni_ecb_encrypt(input, output, 16, schedule, enc);
   } else {
      AES_ecb_encrypt(input, output, schedule, enc);
   }
}

void
CryptoAesCbc(const CryptoKey *key, const uint8_t *input, uint8_t *output, uint8_t *iv,
             size_t blockCount, int enc)
{
   const CryptoAesData *data = CryptoAesDataOf(key);
   const AES_KEY *schedule = enc == SSL_AES_ENCRYPT ? data->encrypt : data->decrypt;
   if (aesUseAesni) {
      aesni_cbc_encrypt(input, output, blockCount * 16, schedule, iv, enc);
   } else {
      AES_cbc_encrypt(input, output, blockCount * 16, schedule, iv, enc);
   }
}

void
CryptoAesEcbEncrypt(const CryptoKey *key, const uint8_t *input, uint8_t *output)
{
   CryptoAesEcb(key, input, output, SSL_AES_ENCRYPT);
}

void
CryptoAesEcbDecrypt(const CryptoKey *key, const uint8_t *input, uint8_t *output)
{
   CryptoAesEcb(key, input, output, SSL_AES_DECRYPT);
}

void
CryptoAesCbcEncrypt(const CryptoKey *key, const uint8_t *input, uint8_t *output, uint8_t *iv,
                    size_t blockCount)
{
   CryptoAesCbc(key, input, output, iv, blockCount, SSL_AES_ENCRYPT);
}

void
CryptoAesCbcDecrypt(const CryptoKey *key, const uint8_t *input, uint8_t *output, uint8_t *iv,
                    size_t blockCount)
{
   CryptoAesCbc(key, input, output, iv, blockCount, SSL_AES_DECRYPT);
}

}  // namespace

#define CRYPTO_AES_CIPHER(varName, name, keyBytes)                                            \
   extern const CryptoCipher varName = {                                                      \
      name, CRYPTO_CIPHER_KIND_SYMMETRIC, 16, keyBytes, CryptoAesInit, CryptoAesGenerate,     \
      nullptr, CryptoAesDestroy, CryptoAesEcbEncrypt, CryptoAesEcbDecrypt, nullptr, nullptr,  \
      nullptr, nullptr, nullptr, nullptr, nullptr, CryptoAesCbcEncrypt, CryptoAesCbcDecrypt,  \
      0,                                                                                      \
   };

CRYPTO_AES_CIPHER(cryptoAes128, "AES-128", 16)
CRYPTO_AES_CIPHER(cryptoAes192, "AES-192", 24)
CRYPTO_AES_CIPHER(cryptoAes256, "AES-256", 32)
