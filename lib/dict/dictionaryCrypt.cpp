/*
 * dictionaryCrypt.cpp --
 *
 *    Encrypted dictionaries. An encrypted file carries, among its clear
 *    entries, "encryption.keySafe" (the data key wrapped for one or more
 *    key locators) and "encryption.data" (Base64 of the rest of the file,
 *    encrypted and authenticated with the data key). Loading such a file
 *    gives a locked dictionary: its clear entries plus those two.
 *    Dictionary_Unlock turns it into an unlocked one (key safe and data
 *    key held, the two entries gone, the clear entries plain); the writer
 *    then encrypts the body again.
 *
 *    The body is encrypted with MAC ("HMAC-SHA-1") under the data key,
 *    whose plain text the key safe holds for every party. A dictionary
 *    that cannot be unlocked stays locked and is rewritten with its
 *    encrypted part untouched.
 */
#include "dict/dictionaryInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictll.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/mem.h"
#include "misc/panic.h"

static const char DICT_KEYSAFE_NAME[] = "encryption.keySafe";
static const char DICT_DATA_NAME[] = "encryption.data";

typedef int DictCryptoError;
typedef CryptoKeyedHash DictKeyedHash;

static const char *
DictCryptoErrorText(DictCryptoError err)
{
   return CryptoError_ToString(err);
}

static DictCryptoError
DictKeySafeImportAndUnlock(const char *text, KeyLocatorState *state, KeySafeUserRing *ring,
                           KeySafe **keySafe, CryptoKey **dataKey)
{
   return KeySafe_ImportAndUnlock(state, text, strlen(text), ring, keySafe, dataKey);
}

static DictCryptoError
DictKeySafeCreateWithKey(KeySafeUserRing *ring, KeySafe **keySafe, CryptoKey **dataKey)
{
   *dataKey = nullptr;
   KeySafeError err = KeySafe_CreateWithKey(ring, dataKey, keySafe, nullptr, nullptr);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: %s\n", "Dictionary_Rekey", KeySafeError_ToString(err));
   }
   return err;
}

static DictCryptoError
DictKeySafeExport(KeySafe *keySafe, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   if (keySafe == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeySafeError err = KeySafe_Export(keySafe, text, length);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      (*length)--; /* without the NUL */
   }
   return err;
}

static DictCryptoError
DictKeyedHashFromString(const char *name, const DictKeyedHash **hash)
{
   return CryptoKeyedHash_FromString(name, hash);
}

static DictCryptoError
DictEncryptWithMAC(CryptoKey *key, const DictKeyedHash *hash, const uint8_t *plain,
                   size_t length, uint8_t **cipher, size_t *cipherLength)
{
   if (key == nullptr) {
      *cipher = nullptr;
      *cipherLength = 0;
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return CryptoKey_EncryptWithMAC(key, hash, plain, length, cipher, cipherLength);
}

static DictCryptoError
DictDecryptWithMAC(CryptoKey *key, const DictKeyedHash *hash, const uint8_t *cipher,
                   size_t length, uint8_t **plain, size_t *plainLength)
{
   return CryptoKey_DecryptWithMAC(key, hash, cipher, length, plain, plainLength);
}

/* Drops the key safe and releases the data key (which wipes it). */
static void
DictKeysRelease(KeySafe *keySafe, CryptoKey *dataKey)
{
   KeySafe_Destroy(keySafe);
   CryptoKey_Release(dataKey);
}

/*
 *----------------------------------------------------------------------
 * Encrypting, unlocking, re-keying
 *----------------------------------------------------------------------
 */

void
DictionaryFreeKeys(Dictionary *dict)
{
   DictKeysRelease(dict->keySafe, dict->dataKey);
   dict->keySafe = nullptr;
   dict->dataKey = nullptr;
}

void
Dict_DropCachedKeys(Dictionary *dict)
{
   DictionaryFreeKeys(dict);
}

static void
DictWipeFree(void *p, size_t length)
{
   if (p != nullptr) {
      memset(p, 0, length);
      free(p);
   }
}

bool
DictionaryEncryptData(Dictionary *dict, const char *body, size_t length, ByteBuf *out)
{
   const DictKeyedHash *hash;
   DictCryptoError err = DictKeyedHashFromString("HMAC-SHA-1", &hash);
   if (err != 0) {
      Log_Message("%s: CryptoKeyedHash_FromString failed: %s.\n", "DictionaryEncryptData",
                  DictCryptoErrorText(err));
      return false;
   }
   uint8_t *cipher;
   size_t cipherLength;
   err = DictEncryptWithMAC(dict->dataKey, hash, reinterpret_cast<const uint8_t *>(body),
                            length, &cipher, &cipherLength);
   if (err != 0) {
      Log_Message("%s: error encrypting data: %s.\n", "DictionaryEncryptData",
                  DictCryptoErrorText(err));
      return false;
   }
   char *base64;
   if (!Base64_EasyEncode(cipher, cipherLength, &base64)) {
      MEM_ALLOC_PANIC();
   }
   DictWipeFree(cipher, cipherLength);

   char *keySafeText;
   size_t keySafeLength;
   err = DictKeySafeExport(dict->keySafe, &keySafeText, &keySafeLength);
   if (err != 0) {
      Log_Message("%s: error exporting key safe: %s.\n", "DictionaryEncryptData",
                  KeySafeError_ToString(err));
      free(base64);
      return false;
   }
   DictLL_WriteLine(out, DICT_KEYSAFE_NAME, keySafeText, keySafeLength);
   DictLL_WriteLine(out, DICT_DATA_NAME, base64, strlen(base64));
   DictWipeFree(keySafeText, keySafeLength);
   free(base64);
   return true;
}

/* The text of a visible, untyped or string entry, or NULL. */
static const char *
DictVisibleText(const Dictionary *dict, const char *name)
{
   const DictionaryEntry *e = DictionaryFind(dict, name);
   if (e == nullptr || DictionaryIsHidden(dict, e) ||
       (e->type != DICT_ANY && e->type != DICT_STRING)) {
      return nullptr;
   }
   return e->value.text != nullptr ? e->value.text : "";
}

static bool
DictIsEncryptionEntry(const DictionaryEntry *entry, void *data)
{
   (void)data;
   return entry != nullptr && (strcasecmp(entry->name, DICT_KEYSAFE_NAME) == 0 ||
                               strcasecmp(entry->name, DICT_DATA_NAME) == 0);
}

void
DictionaryParseDecryptedBody(Dictionary *dict, const char *body, size_t length, int level)
{
   const char *p = body;
   const char *end = body + length;
   DictionaryLinesBegin(dict);
   while (p < end) {
      const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      size_t lineLength = lf != nullptr ? (size_t)(lf - p) : (size_t)(end - p);
      /*
       * The clear part of the file is not authenticated: a clear entry of
       * the same name must not stand in for the decrypted one.
       */
      DictLLSpans spans;
      if (DictLL_ParseLine(p, lineLength, &spans)) {
         std::string name(spans.name, spans.nameLength);
         const DictionaryEntry *existing = DictionaryFind(dict, name.c_str());
         if (existing != nullptr && (existing->plain || existing->header)) {
            Dictionary_Unset(dict, name.c_str());
         }
      }
      if (DictionaryParseReadLine(dict, p, lineLength, level) == DICT_PARSE_STOP) {
         break;
      }
      p += lineLength + (lf != nullptr ? 1 : 0);
   }
   DictionaryLinesEnd(dict);
}

bool
Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring, int level)
{
   if (dict->keySafe != nullptr) {
      return true;
   }
   const char *keySafeText = DictVisibleText(dict, DICT_KEYSAFE_NAME);
   if (keySafeText == nullptr) {
      return true;
   }
   if (state == nullptr && ring == nullptr) {
      return false;
   }
   /*
    * A key safe without its data is not an unlockable file: unlocking it
    * would drop the key safe and call the dictionary clear.
    */
   const char *dataText = DictVisibleText(dict, DICT_DATA_NAME);
   if (dataText == nullptr) {
      Log_Message("%s: \"%s\" without \"%s\"\n", "Dictionary_Unlock", DICT_KEYSAFE_NAME,
                  DICT_DATA_NAME);
      return false;
   }

   KeySafe *keySafe;
   CryptoKey *dataKey;
   if (DictKeySafeImportAndUnlock(keySafeText, state, ring, &keySafe, &dataKey) != 0) {
      return false;
   }

   uint8_t *cipher;
   size_t cipherLength;
   if (!Base64_DecodeAlloc(dataText, &cipher, &cipherLength)) {
      Log_Message("%s: base-64 decoding failed", "Dictionary_Unlock");
      DictKeysRelease(keySafe, dataKey);
      return false;
   }
   const DictKeyedHash *hash;
   DictCryptoError err = DictKeyedHashFromString("HMAC-SHA-1", &hash);
   if (err != 0) {
      Log_Message("%s: CryptoKeyedHash_FromString failed: %s.\n", "Dictionary_Unlock",
                  DictCryptoErrorText(err));
      free(cipher);
      DictKeysRelease(keySafe, dataKey);
      return false;
   }
   uint8_t *plain;
   size_t plainLength;
   err = DictDecryptWithMAC(dataKey, hash, cipher, cipherLength, &plain, &plainLength);
   free(cipher);
   if (err != 0) {
      Log_Message("%s: CryptoKey_DecryptWithMAC failed: %s.\n", "Dictionary_Unlock",
                  DictCryptoErrorText(err));
      DictKeysRelease(keySafe, dataKey);
      return false;
   }

   DictionaryRemove(dict, DictIsEncryptionEntry, nullptr);
   for (DictionaryEntry *e = dict->entryHead; e != nullptr; e = e->next) {
      if (!e->header) {
         e->plain = true;
      }
   }
   dict->keySafe = keySafe;
   dict->dataKey = dataKey;
   DictionaryParseDecryptedBody(dict, reinterpret_cast<const char *>(plain), plainLength,
                                level);
   DictWipeFree(plain, plainLength);
   return true;
}

bool
Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring)
{
   /*
    * Re-keying a dictionary that was never unlocked would drop its
    * encrypted part: refuse, and keep it.
    */
   if (DictVisibleText(dict, DICT_KEYSAFE_NAME) != nullptr) {
      Log_Message("%s: called on a locked, encrypted dictionary.", "Dictionary_Rekey");
      return false;
   }
   KeySafe *keySafe = nullptr;
   CryptoKey *dataKey = nullptr;
   /* The new keys are made first: a failure must not leave a clear dictionary. */
   if (ring != nullptr && DictKeySafeCreateWithKey(ring, &keySafe, &dataKey) != 0) {
      return false;
   }
   DictionaryFreeKeys(dict);
   dict->keySafe = keySafe;
   dict->dataKey = dataKey;
   return true;
}

bool
Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                         KeySafeUserRing *ring, int level)
{
   return Dictionary_Load(dict, path, level) && Dictionary_Unlock(dict, state, ring, level);
}

bool
Dictionary_LoadFromOpenFileAndUnlock(FileIODescriptor *fd, Dictionary *dict,
                                     KeyLocatorState *state, KeySafeUserRing *ring, int level,
                                     bool clear, StringEncoding defaultEncoding)
{
   return Dictionary_LoadFromOpenFile(fd, dict, level, clear, defaultEncoding) &&
          Dictionary_Unlock(dict, state, ring, level);
}
