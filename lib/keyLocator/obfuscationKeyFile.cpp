/*
 * obfuscationKeyFile.cpp --
 *
 *    The obfuscation key file: a dictionary file "jexa.dat" beside a
 *    given path whose one entry "data" is the Base64 of the key's text
 *    (wrapped with the obfuscation-file password) encrypted with MAC
 *    ("HMAC-SHA-1") under file key 1. The password and the two file keys
 *    are settings shared by every program that reads the file:
 *    "obfuscationKeyFile.password", "obfuscationKeyFile.key0" and
 *    "obfuscationKeyFile.key1" (32 hexadecimal digits), with built-in
 *    defaults.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/preference.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/panic.h"
#include "string/str.h"

namespace {

const char OBF_BASE_NAME[] = "jexa";
const char OBF_EXTENSION[] = "dat";
const char OBF_ENTRY[] = "data";
const char OBF_PASSWORD_DEFAULT[] = "{C5D0E8A3-4F17-4B62-9E3A-71B8D26F05C9}";
const char *const obfFileKeyDefaults[2] = {"5b1e9c07a4d2f86e3c19b07d52a8e4f1",
                                           "c83f2a6d19e07b54f2a1d6c9387e0b5a"};
const char *const obfFileKeyPrefs[2] = {"obfuscationKeyFile.key0", "obfuscationKeyFile.key1"};

char *
ObfPassword()
{
   return Preference_GetStringDup("obfuscationKeyFile.password", OBF_PASSWORD_DEFAULT);
}

}  // namespace

char *
ObfuscationKeyFile_GetPath(const char *path)
{
   if (path == nullptr) {
      return Str_FormatAllocOrDie(nullptr, "%s.%s", OBF_BASE_NAME, OBF_EXTENSION);
   }
   return File_MakePathWithExtension(path, OBF_BASE_NAME, OBF_EXTENSION);
}

bool
ObfuscationFileKey(int number, CryptoKey **key)
{
   *key = nullptr;
   if (number != 0 && number != 1) {
      Panic("%s: no file key %d\n", "ObfuscationFileKey", number);
   }
   char *hex = Preference_GetStringDup(obfFileKeyPrefs[number], obfFileKeyDefaults[number]);
   uint8_t bytes[16];
   bool ok = hex != nullptr && strlen(hex) == 2 * sizeof bytes;
   for (size_t i = 0; ok && i < sizeof bytes; i++) {
      int hi = KeyLocatorHexDigit(hex[2 * i]);
      int lo = KeyLocatorHexDigit(hex[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      bytes[i] = (uint8_t)(hi * 16 + lo);
   }
   Util_ZeroFreeString(hex);
   const CryptoCipher *aes;
   ok = ok && CryptoCipher_FromString("AES-128", &aes) == CRYPTO_ERROR_SUCCESS &&
        CryptoKey_Create(aes, bytes, sizeof bytes, key) == CRYPTO_ERROR_SUCCESS;
   memset(bytes, 0, sizeof bytes);
   if (!ok) {
      Log_Message("%s: file key %d is not usable\n", "ObfuscationFileKey", number);
   }
   return ok;
}

bool
ObfuscationKey_Generate(CryptoKey **key)
{
   const CryptoCipher *aes;
   *key = nullptr;
   return CryptoCipher_FromString("AES-128", &aes) == CRYPTO_ERROR_SUCCESS &&
          CryptoKey_Generate(aes, key) == CRYPTO_ERROR_SUCCESS;
}

bool
ObfuscationKeyFile_Write(const char *path, CryptoKey *key)
{
   char *password = ObfPassword();
   char *keyText = nullptr;
   size_t keyLength = 0;
   CryptoKey *fileKey = nullptr;
   const CryptoKeyedHash *hash;
   uint8_t *cipher = nullptr;
   size_t cipherLength = 0;
   bool ok = CryptoKey_Export(key, password, &keyText, &keyLength) == CRYPTO_ERROR_SUCCESS &&
             ObfuscationFileKey(1, &fileKey) &&
             CryptoKeyedHash_FromString("HMAC-SHA-1", &hash) == CRYPTO_ERROR_SUCCESS &&
             CryptoKey_EncryptWithMAC(fileKey, hash, reinterpret_cast<uint8_t *>(keyText),
                                      keyLength, &cipher, &cipherLength) == CRYPTO_ERROR_SUCCESS;
   Util_ZeroFreeString(password);
   Mem_WipeFree(keyText, keyLength);
   CryptoKey_Release(fileKey);
   char *b64 = nullptr;
   ok = ok && Base64_EasyEncode(cipher, cipherLength, &b64);
   Mem_WipeFree(cipher, cipherLength);
   if (ok) {
      char *filePath = ObfuscationKeyFile_GetPath(path);
      Dictionary *dict = Dictionary_Create();
      Dictionary_SetEntry(dict, &b64, DICT_STRING, OBF_ENTRY);
      ok = filePath != nullptr && Dictionary_Write(dict, filePath);
      Dictionary_Destroy(dict);
      free(filePath);
   }
   Util_ZeroFreeString(b64);
   if (!ok) {
      Log_Message("%s: could not write the key file\n", "ObfuscationKeyFile_Write");
   }
   return ok;
}

bool
ObfuscationKeyFile_ReadWith(const char *keyFilePath, int fileKeyNumber, CryptoKey **key)
{
   *key = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, keyFilePath, 0)) {
      Log_Message("%s: cannot load \"%s\"\n", "ObfuscationKeyFile_ReadWith", keyFilePath);
      Dictionary_Destroy(dict);
      return false;
   }
   const char *none = nullptr;
   const char *data = *static_cast<char **>(
      Dictionary_GetEntryValue(dict, &none, DICT_STRING, OBF_ENTRY));
   uint8_t *cipher = nullptr;
   size_t cipherLength = 0;
   CryptoKey *fileKey = nullptr;
   const CryptoKeyedHash *hash;
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   bool ok = data != nullptr && Base64_DecodeAlloc(data, &cipher, &cipherLength) &&
             ObfuscationFileKey(fileKeyNumber, &fileKey) &&
             CryptoKeyedHash_FromString("HMAC-SHA-1", &hash) == CRYPTO_ERROR_SUCCESS &&
             CryptoKey_DecryptWithMAC(fileKey, hash, cipher, cipherLength, &plain,
                                      &plainLength) == CRYPTO_ERROR_SUCCESS;
   Dictionary_Destroy(dict);
   Mem_WipeFree(cipher, cipherLength);
   CryptoKey_Release(fileKey);
   if (ok) {
      char *password = ObfPassword();
      ok = CryptoKey_Import(reinterpret_cast<const char *>(plain), plainLength, password, key) ==
           CRYPTO_ERROR_SUCCESS;
      Util_ZeroFreeString(password);
   }
   Mem_WipeFree(plain, plainLength);
   if (!ok) {
      Log_Message("%s: \"%s\" holds no key readable with file key %d\n",
                  "ObfuscationKeyFile_ReadWith", keyFilePath, fileKeyNumber);
   }
   return ok;
}

bool
ObfuscationKeyFile_Load(const char *path, CryptoKey **key)
{
   *key = nullptr;
   char *filePath = ObfuscationKeyFile_GetPath(path);
   bool ok = filePath != nullptr && ObfuscationKeyFile_ReadWith(filePath, 1, key);
   free(filePath);
   return ok;
}

bool
ObfuscationKeyFile_Delete(const char *path)
{
   char *filePath = ObfuscationKeyFile_GetPath(path);
   bool ok = filePath != nullptr && File_DeletePath(filePath) == 0;
   free(filePath);
   return ok;
}

bool
KeySafeUserRing_CreateObfuscation(const char *path, KeySafeUserRing **ring)
{
   *ring = nullptr;
   CryptoKey *key;
   if (!ObfuscationKeyFile_Load(path, &key)) {
      return false;
   }
   KeyLocator *role = nullptr;
   bool ok = KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_OBFUSCATION, &role) ==
                KEYLOCATOR_SUCCESS &&
             KeySafeUserRing_Create(ring) == KEYSAFE_ERROR_SUCCESS &&
             KeySafeUserRing_AddLocator(*ring, role, key) == KEYSAFE_ERROR_SUCCESS;
   KeyLocator_Destroy(role);
   CryptoKey_Release(key);
   if (!ok) {
      KeySafeUserRing_Destroy(*ring);
      *ring = nullptr;
   }
   return ok;
}
