/*
 * cryptoPem.cpp --
 *
 *    The PEM side of the public-key ciphers: reading a key's bytes into
 *    its native OpenSSL object, writing keys as PKCS#8 or in their public
 *    PEM forms, the importers' common path and CryptoKey_PEMExport.
 *
 *    Every OpenSSL object lives only within one call here, except the
 *    native object that a key's init attaches. Memory BIOs that held a
 *    private key are zeroed before they are freed. Password callbacks
 *    handed to OpenSSL never prompt: they answer the given password or
 *    none.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoPem.h"
#include "log/log.h"

namespace {

/* The PEM password callback of the importers: u is the password text, or NULL for none. */
int
CryptoPemPasswordCallback(char *buf, int size, int rwflag, void *u)
{
   (void)rwflag;
   const char *password = (const char *)u;
   if (password == nullptr || buf == nullptr || size <= 0) {
      return 0;
   }
   size_t length = strlen(password);
   if (length > (size_t)size) {
      length = (size_t)size;
   }
   memcpy(buf, password, length);
   return (int)length;
}

/* A memory BIO over bytes, or NULL (also for more bytes than OpenSSL's int). */
BIO *
CryptoPemMemBio(const void *bytes, size_t length)
{
   if (length > (size_t)INT_MAX) {
      return nullptr;
   }
   return BIO_new_mem_buf(bytes, (int)length);
}

/* Frees a memory BIO after zeroing what it holds. */
void
CryptoPemFreeBio(BIO *bio)
{
   if (bio == nullptr) {
      return;
   }
   BUF_MEM *mem = nullptr;
   if (BIO_ctrl(bio, SSL_BIO_C_GET_BUF_MEM_PTR, 0, &mem) > 0 && mem != nullptr &&
       mem->data != nullptr) {
      CryptoWipe(mem->data, mem->length);
   }
   BIO_free(bio);
}

unsigned
CryptoPemErrorCode(void)
{
   return (unsigned)ERR_get_error();
}

}  // namespace

const CryptoPemFamily *
CryptoPemFamilyOf(const CryptoCipher *cipher)
{
   if (cipher->kind != CRYPTO_CIPHER_KIND_ASYMMETRIC) {
      return nullptr;
   }
   return strncmp(cipher->name, "DSA-", 4) == 0 ? &cryptoPemDsa : &cryptoPemRsa;
}

CryptoError
CryptoPemCopyOut(BIO *bio, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   BUF_MEM *mem = nullptr;
   if (BIO_ctrl(bio, SSL_BIO_C_GET_BUF_MEM_PTR, 0, &mem) <= 0 || mem == nullptr) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t size = mem->length;
   uint8_t *copy = (uint8_t *)malloc(size + 1);
   if (copy == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (size > 0) {
      memcpy(copy, mem->data, size);
      CryptoWipe(mem->data, size);
   }
   copy[size] = '\0';
   *bytes = copy;
   *length = size;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoPemInitKey(CryptoKey *key, const CryptoPemFamily *family)
{
   CryptoEnsureOpenSSL();
   CryptoRandInstallOpenSSL();
   BIO *bio = CryptoPemMemBio(key->bytes, key->length);
   if (bio == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   void *object = family->readPrivate(bio, CryptoPemPasswordCallback, nullptr);
   bool isPrivate = object != nullptr;
   BIO_free(bio);
   if (object == nullptr) {
      ERR_clear_error();
      bio = CryptoPemMemBio(key->bytes, key->length);
      if (bio == nullptr) {
         return CRYPTO_ERROR_NOMEM;
      }
      object = family->readPublic(bio);
      BIO_free(bio);
   }
   if (object == nullptr) {
      ERR_clear_error();
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   key->cipherData = object;
   key->hasPrivateKey = isPrivate ? 1 : 0;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoPemWritePkcs8(BIO *bio, void *object, const CryptoPemFamily *family, const char *password,
                    const char *logName)
{
   bool exporting = strcmp(logName, "CryptoKey_PEMExport") == 0;
   const char *failed = exporting ? " failed" : "";
   EVP_PKEY *pkey = EVP_PKEY_new();
   if (pkey == nullptr) {
      Log_Message("%s: call to EVP_PKEY_new%s, error code = 0x%x\n", logName, failed,
                  CryptoPemErrorCode());
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   const EVP_CIPHER *enc = nullptr;
   if (password != nullptr) {
      OpenSSL_add_all_ciphers();
      enc = EVP_aes_128_cbc();
   }
   if (family->setToPkey(pkey, object) != 1 ||
       PEM_write_bio_PKCS8PrivateKey(bio, pkey, enc, password,
                                     password != nullptr ? (int)strlen(password) : 0,
                                     CryptoNoPasswordCallback, nullptr) != 1) {
      Log_Message("%s: call to PEM_write_bio_PKCS8PrivateKey%s, error code = 0x%x\n", logName,
                  failed, CryptoPemErrorCode());
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   EVP_PKEY_free(pkey);
   return err;
}

CryptoError
CryptoPemPrivateBytes(void *object, const CryptoPemFamily *family, uint8_t **bytes,
                      size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoPemWritePkcs8(bio, object, family, nullptr, family->importName);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPemCopyOut(bio, bytes, length);
   }
   CryptoPemFreeBio(bio);
   return err;
}

CryptoError
CryptoPemPublicBytes(const CryptoKey *key, const CryptoPemFamily *family, uint8_t **bytes,
                     size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (family->writePublic(bio, key->cipherData) != 1) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = CryptoPemCopyOut(bio, bytes, length);
   }
   BIO_free(bio);
   return err;
}

CryptoError
CryptoPemImport(const CryptoPemFamily *family, const char *text, size_t length,
                const char *password, CryptoKey **key)
{
   *key = nullptr;
   const char *name = family->importName;
   CryptoEnsureOpenSSL();

   BIO *in = CryptoPemMemBio(text, length);
   if (in == nullptr) {
      Log_Message("%s: call to BIO_new_mem_buf failed, error code = 0x%x\n", name,
                  CryptoPemErrorCode());
      return CRYPTO_ERROR_NOMEM;
   }
   OpenSSL_add_all_ciphers();
   void *object = family->readPrivate(in, CryptoPemPasswordCallback,
                                      (void *)(password != nullptr ? password : ""));
   bool isPrivate = object != nullptr;
   BIO_free(in);
   if (object == nullptr) {
      ERR_clear_error();
      in = CryptoPemMemBio(text, length);
      if (in == nullptr) {
         Log_Message("%s: call to BIO_new_mem_buf failed, error code = 0x%x\n", name,
                     CryptoPemErrorCode());
         return CRYPTO_ERROR_NOMEM;
      }
      object = family->readPublic(in);
      BIO_free(in);
      if (object == nullptr) {
         Log_Message("%s: call to %s failed, error code = 0x%x\n", name, family->readPublicName,
                     CryptoPemErrorCode());
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }

   CryptoError err = CRYPTO_ERROR_SUCCESS;
   BIO *out = BIO_new(BIO_s_mem());
   if (out == nullptr) {
      Log_Message("%s: call to BIO_new failed, error code = 0x%x\n", name, CryptoPemErrorCode());
      err = CRYPTO_ERROR_NOMEM;
   } else if (isPrivate) {
      err = CryptoPemWritePkcs8(out, object, family, nullptr, name);
   } else if (family->writePublic(out, object) != 1) {
      Log_Message("%s: call to %s, error code = 0x%x\n", name, family->writePublicName,
                  CryptoPemErrorCode());
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }

   const CryptoCipher *cipher = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = family->cipherOf(object, &cipher);
   }
   uint8_t *pem = nullptr;
   size_t pemLength = 0;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoPemCopyOut(out, &pem, &pemLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS && CryptoKey_Create(cipher, pem, pemLength, key) != 0) {
      Log_Message("%s: CryptoKey_Create failed.\n", name);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   Mem_WipeFree(pem, pemLength);
   CryptoPemFreeBio(out);
   family->freeObject(object);
   return err;
}

CryptoError
CryptoKey_PEMExport(const CryptoKey *key, const char *password, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   const CryptoPemFamily *family = CryptoPemFamilyOf(key->cipher);
   if (family == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const char *name = "CryptoKey_PEMExport";
   CryptoEnsureOpenSSL();

   BIO *in = CryptoPemMemBio(key->bytes, key->length);
   if (in == nullptr) {
      Log_Message("%s: call to BIO_new_mem_buf failed, error code = 0x%x\n", name,
                  CryptoPemErrorCode());
      return CRYPTO_ERROR_NOMEM;
   }
   BIO *out = BIO_new(BIO_s_mem());
   if (out == nullptr) {
      Log_Message("%s: call to BIO_new failed, error code = 0x%x\n", name, CryptoPemErrorCode());
      BIO_free(in);
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   void *object = nullptr;
   if (key->hasPrivateKey) {
      object = family->readPrivate(in, CryptoPemPasswordCallback, nullptr);
      if (object == nullptr) {
         Log_Message("%s: call to %s failed, error code = 0x%x\n", name, family->readPrivateName,
                     CryptoPemErrorCode());
         err = CRYPTO_ERROR_OPERATION_FAILED;
      } else {
         err = CryptoPemWritePkcs8(out, object, family, password, name);
      }
   } else {
      object = family->readPublic(in);
      if (object == nullptr) {
         Log_Message("%s: call to %s failed, error code = 0x%x\n", name, family->readPublicName,
                     CryptoPemErrorCode());
         err = CRYPTO_ERROR_OPERATION_FAILED;
      } else if (family->writePublic(out, object) != 1) {
         Log_Message("%s: call to %s failed, error code = 0x%x\n", name, family->writePublicName,
                     CryptoPemErrorCode());
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8_t *bytes = nullptr;
      err = CryptoPemCopyOut(out, &bytes, length);
      *text = (char *)bytes;
   }
   if (object != nullptr) {
      family->freeObject(object);
   }
   BIO_free(in);
   CryptoPemFreeBio(out);
   return err;
}
