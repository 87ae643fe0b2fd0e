/*
 * keySafeUserRing.cpp --
 *
 *    Key-safe user rings (keyLocator/keySafeUserRing.h): entries in order
 *    of addition; a password entry keeps its password, NUL included,
 *    encrypted with MAC ("HMAC-SHA-1") under a fresh random key of the
 *    entry's cipher.
 */
#include "keyLocator/keySafeUserRing.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <string>

#include "config/preference.h"
#include "crypto/crypto.h"
#include "crypto/dictCrypto.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "misc/base64.h"

namespace {

// Keeps a list of keys, each with the locator that names it and, for password entries, the
// encrypted password, and turns such a list into text and back. Entries are plain structs of owned
// pointers: pushing one into a ring hands its pointers over, and KeySafeRingEntryFree is what
// releases them. Keys and locators are cloned on the way in, so callers keep their own. Key safes
// read entries by index through the borrowing accessors to make pairs and to unlock. The ring text
// nests two levels, a dictionary of entries whose values are dictionaries themselves, with the
// keys exported under the ring password.
struct KeySafeRingEntry {
   KeyLocator *locator = nullptr;
   CryptoKey *key = nullptr;
   uint8_t *keptPassword = nullptr;
   // Size of the encrypted form, not of the password itself.
   size_t keptPasswordLength = 0;
   // Encrypts keptPassword only; the key that opens pairs is key. Both fields are null in an entry
   // that has no password.
   CryptoKey *protectionKey = nullptr;
};

// Also serves half-filled entries on error paths. The reset at the end clears the pointers, so the
// entry holds no freed block afterwards.
void
KeySafeRingEntryFree(KeySafeRingEntry &e)
{
   KeyLocator_Destroy(e.locator);
   CryptoKey_Release(e.key);
   Mem_WipeFree(e.keptPassword, e.keptPasswordLength);
   CryptoKey_Release(e.protectionKey);
   e = KeySafeRingEntry();
}

}  // namespace

struct KeySafeUserRing {
   std::vector<KeySafeRingEntry> entries;
};

// Answers a phrase locator with the password passed as data, which must be a NUL-terminated
// string. The answer is a fresh heap copy; "abc" takes 4 bytes but reports the length 3.
bool
KeySafeUserRingPasswordCallback(KeyLocatorState *, void *data, const KeyLocatorIndirect *,
                                uint8_t **answer, size_t *answerLength)
{
   const char *password = static_cast<const char *>(data);
   size_t len = strlen(password);
   *answer = static_cast<uint8_t *>(malloc(len + 1));
   if (*answer == nullptr) {
      return false;
   }
   memcpy(*answer, password, len + 1);
   *answerLength = len;
   return true;
}

KeySafeError
KeySafeUserRing_Create(KeySafeUserRing **ring)
{
   *ring = new (std::nothrow) KeySafeUserRing();
   return *ring != nullptr ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_NOMEM;
}

// Frees each entry explicitly, because KeySafeRingEntry has no destructor and deleting the vector
// would drop only the pointers.
void
KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   if (ring == nullptr) {
      return;
   }
   for (KeySafeRingEntry &e : ring->entries) {
      KeySafeRingEntryFree(e);
   }
   delete ring;
}

KeySafeError
KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator, CryptoKey *key)
{
   KeySafeRingEntry e;
   /* Rings and safes never carry a raw key in a locator. */
   KeyLocatorError err = KeyLocator_GetType(locator) == KEYLOCATOR_TYPE_RAWKEY
                            ? KeyLocator_CreateNull(&e.locator)
                            : KeyLocator_Clone(locator, &e.locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   // The ring holds its own clone, so the caller still has to release key, as KeySafe_CollectRing
   // does.
   e.key = CryptoKey_Clone(key);
   // The vector copies the pointers, not what they point to, so e must not be freed after this.
   ring->entries.push_back(e);
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key)
{
   // This locator only carries the key into KeySafeUserRing_AddLocator, which stores a null
   // locator in place of a raw-key one. The temporary is destroyed whether or not the entry was
   // added.
   KeyLocator *raw;
   if (KeyLocator_FromKey(key, &raw) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KeySafeUserRing_AddLocator(ring, raw, key);
   KeyLocator_Destroy(raw);
   return err;
}

// Makes a new phrase locator, derives the entry's key from it and the password, and then keeps the
// password as well. KeySafe_Unlock needs it again, since another safe's phrase has a different
// salt and so gives a different key.
KeySafeError
KeySafeUserRing_AddPasswordEx(KeySafeUserRing *ring, const char *password,
                              const char *cipherName, KeyLocatorState *state)
{
   KeySafeRingEntry e;
   if (KeyLocator_CreatePhrase(cipherName, &e.locator) != KEYLOCATOR_SUCCESS ||
       KeyLocator_Follow(state, e.locator, true, KeySafeUserRingPasswordCallback,
                         const_cast<char *>(password), &e.key) != KEYLOCATOR_SUCCESS) {
      KeySafeRingEntryFree(e);
      return KEYSAFE_ERROR_LOCATOR;
   }
   const CryptoCipher *cipher;
   const CryptoKeyedHash *hash;
   // The password is encrypted with its NUL, so "abc" goes in as 4 bytes. If any step fails, the
   // entry is freed with whatever it has so far and the ring stays unchanged.
   if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoKeyedHash_FromString("HMAC-SHA-1", &hash) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(cipher, &e.protectionKey) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_EncryptWithMAC(e.protectionKey, hash,
                                reinterpret_cast<const uint8_t *>(password),
                                strlen(password) + 1, &e.keptPassword,
                                &e.keptPasswordLength) != CRYPTO_ERROR_SUCCESS) {
      KeySafeRingEntryFree(e);
      return KEYSAFE_ERROR_CRYPTO;
   }
   ring->entries.push_back(e);
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafeUserRing_AddPassword(KeySafeUserRing *ring, const char *password, const char *cipherName)
{
   return KeySafeUserRing_AddPasswordEx(ring, password, cipherName, nullptr);
}

bool
KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring)
{
   return ring->entries.empty();
}

// Finds the one symmetric cipher that the ring's keys share; keys of other kinds are passed over.
// A null ring, or one without symmetric keys, gives AES-128.
KeySafeError
KeySafeUserRing_GetCipher(const KeySafeUserRing *ring, const CryptoCipher **cipher)
{
   const CryptoCipher *chosen = nullptr;
   for (int i = 0; ring != nullptr && i < KeySafeUserRing_GetCount(ring); i++) {
      const CryptoCipher *c = CryptoKey_GetCipher(KeySafeUserRingEntryKey(ring, i));
      if (CryptoCipher_GetKind(c) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
         continue;
      }
      // Compares descriptor pointers, not names. Two AES-256 keys agree when they share one
      // descriptor; an AES-128 key beside them makes the call fail.
      if (chosen != nullptr && chosen != c) {
         Log_Message("%s: the ring's keys use different ciphers (%s, %s)\n",
                     "KeySafeUserRing_GetCipher", CryptoCipher_GetName(chosen),
                     CryptoCipher_GetName(c));
         *cipher = nullptr;
         return KEYSAFE_ERROR_CRYPTO;
      }
      chosen = c;
   }
   if (chosen == nullptr && CryptoCipher_FromString("AES-128", &chosen) != CRYPTO_ERROR_SUCCESS) {
      *cipher = nullptr;
      return KEYSAFE_ERROR_CRYPTO;
   }
   *cipher = chosen;
   return KEYSAFE_ERROR_SUCCESS;
}

int
KeySafeUserRing_GetCount(const KeySafeUserRing *ring)
{
   return (int)ring->entries.size();
}

// Unlike KeySafeUserRingEntryKey, this checks the index and returns a clone that the caller must
// release.
KeySafeError
KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key)
{
   *key = nullptr;
   if (index < 0 || index >= (int)ring->entries.size()) {
      return KEYSAFE_ERROR_PARAM;
   }
   *key = CryptoKey_Clone(ring->entries[(size_t)index].key);
   return KEYSAFE_ERROR_SUCCESS;
}

// Borrowed from the ring and not to be destroyed. The index is not checked, so callers must keep
// it from 0 to below KeySafeUserRing_GetCount.
const KeyLocator *
KeySafeUserRingEntryLocator(const KeySafeUserRing *ring, int index)
{
   return ring->entries[(size_t)index].locator;
}

CryptoKey *
KeySafeUserRingEntryKey(const KeySafeUserRing *ring, int index)
{
   return ring->entries[(size_t)index].key;
}

KeySafeError
KeySafeUserRingEntryPassword(const KeySafeUserRing *ring, int index, char **password)
{
   *password = nullptr;
   const KeySafeRingEntry &e = ring->entries[(size_t)index];
   // No kept password is not an error: the call succeeds and *password stays null, so callers have
   // to test both.
   if (e.keptPassword == nullptr || e.protectionKey == nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   const CryptoKeyedHash *hash;
   uint8_t *plain;
   size_t plainLength;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &hash) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_DecryptWithMAC(e.protectionKey, hash, e.keptPassword, e.keptPasswordLength,
                                &plain, &plainLength) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   // The extra byte makes the result a C string whatever the plain bytes end with. For "abc" the
   // plain text is 4 bytes with its NUL, and the copy takes 5.
   char *copy = static_cast<char *>(malloc(plainLength + 1));
   if (copy == nullptr) {
      Mem_WipeFree(plain, plainLength);
      return KEYSAFE_ERROR_NOMEM;
   }
   memcpy(copy, plain, plainLength);
   copy[plainLength] = 0;
   // The plain bytes are wiped here, and the copy is left to the caller, who should release it
   // with Util_ZeroFreeString as KeySafe_Unlock does.
   Mem_WipeFree(plain, plainLength);
   *password = copy;
   return KEYSAFE_ERROR_SUCCESS;
}

/*
 *----------------------------------------------------------------------
 * Copies, server keys
 *----------------------------------------------------------------------
 */

static KeySafeError
KeySafeRingCopyEntry(const KeySafeRingEntry &from, KeySafeRingEntry &to)
{
   // Overwrites to without freeing it, so the target must not own anything yet.
   to = KeySafeRingEntry();
   if (KeyLocator_Clone(from.locator, &to.locator) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   to.key = CryptoKey_Clone(from.key);
   if (from.keptPassword != nullptr) {
      // The encrypted bytes are copied as they are, without decrypting the password. That works
      // only together with a clone of the same protection key.
      to.keptPassword = static_cast<uint8_t *>(malloc(from.keptPasswordLength));
      if (to.keptPassword == nullptr) {
         KeySafeRingEntryFree(to);
         return KEYSAFE_ERROR_NOMEM;
      }
      memcpy(to.keptPassword, from.keptPassword, from.keptPasswordLength);
      to.keptPasswordLength = from.keptPasswordLength;
      to.protectionKey = from.protectionKey != nullptr ? CryptoKey_Clone(from.protectionKey)
                                                       : nullptr;
   }
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafeUserRing_AddRing(KeySafeUserRing *ring, const KeySafeUserRing *other)
{
   // The copies are collected first and appended in one go, so a failure leaves ring as it was. It
   // also lets other be the same ring, whose entries must not grow while they are being walked.
   std::vector<KeySafeRingEntry> copies;
   for (const KeySafeRingEntry &e : other->entries) {
      KeySafeRingEntry c;
      KeySafeError err = KeySafeRingCopyEntry(e, c);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         for (KeySafeRingEntry &done : copies) {
            KeySafeRingEntryFree(done);
         }
         return err;
      }
      copies.push_back(c);
   }
   ring->entries.insert(ring->entries.end(), copies.begin(), copies.end());
   return KEYSAFE_ERROR_SUCCESS;
}

// A failed copy destroys the new ring and sets *copy to null, so the caller has nothing to clean
// up.
KeySafeError
KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy)
{
   KeySafeError err = KeySafeUserRing_Create(copy);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafeUserRing_AddRing(*copy, ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         KeySafeUserRing_Destroy(*copy);
         *copy = nullptr;
      }
   }
   return err;
}

KeySafeError
KeySafeUserRing_GetPassword(const KeySafeUserRing *ring, char **password)
{
   *password = nullptr;
   // The password is well defined only for a ring of exactly one entry; an empty ring and one of
   // two entries both give KEYSAFE_ERROR_PARAM. A single entry without a password succeeds with
   // null.
   if (ring->entries.size() != 1) {
      return KEYSAFE_ERROR_PARAM;
   }
   return KeySafeUserRingEntryPassword(ring, 0, password);
}

// Answers with the URL text of the key passed as data. It returns true even when no URL could be
// made, and then the answer is null with length 0.
bool
KeySafeUserRingKeyURLCallback(KeyLocatorState *, void *data, const KeyLocatorIndirect *,
                              uint8_t **answer, size_t *answerLength)
{
   *answer = nullptr;
   *answerLength = 0;
   KeyLocator *raw;
   if (KeyLocator_FromKey(static_cast<CryptoKey *>(data), &raw) != KEYLOCATOR_SUCCESS) {
      return true;
   }
   char *url;
   if (KeyLocator_Export(raw, &url) == KEYLOCATOR_SUCCESS) {
      *answer = reinterpret_cast<uint8_t *>(url);
      *answerLength = strlen(url);
   }
   KeyLocator_Destroy(raw);
   return true;
}

KeySafeError
KeySafeUserRing_AddServerKey(KeySafeUserRing *ring, CryptoKey *key, KeyLocatorState *state)
{
   KeyLocator *role;
   if (KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_SERVER, &role) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   if (state != nullptr) {
      CryptoKey *learnt;
      // Following the role with the key's URL as the answer lets state learn the key. This comes
      // before the ring is touched, so a refusal by state leaves the ring without the entry.
      if (KeyLocator_Follow(state, role, true, KeySafeUserRingKeyURLCallback, key, &learnt) !=
          KEYLOCATOR_SUCCESS) {
         err = KEYSAFE_ERROR_LOCATOR;
      } else {
         // Only the effect on state was wanted; the ring entry is made from the caller's key.
         CryptoKey_Release(learnt);
      }
   }
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafeUserRing_AddLocator(ring, role, key);
   }
   KeyLocator_Destroy(role);
   return err;
}

/*
 *----------------------------------------------------------------------
 * Ring texts
 *----------------------------------------------------------------------
 */

namespace {

const char RING_COUNT_NAME[] = "count";
const char RING_ENTRY_STEM[] = "entry";
const char RING_LOCATOR_NAME[] = "locator";
const char RING_KEY_NAME[] = "key";
const char RING_PASSWORD_NAME[] = "password";
const char RING_PROTKEY_NAME[] = "protKey";
/* The shared default of the ring password. */
const char RING_PASSWORD_DEFAULT[] = "{8E41B7D2-05C3-4A9F-B6E1-3D72F0C94A15}";

// Returns a heap copy that callers wipe and free. Export and import must see the same preference
// value, or the keys in a ring text cannot be read back.
char *
KeySafeRingPassword()
{
   return Preference_GetStringDup("keySafeUserRing.password", RING_PASSWORD_DEFAULT);
}

/* Sets name to the Base64 of a key's export text under the ring password. */
bool
KeySafeRingSetKey(DictCrypto *dc, const char *name, const CryptoKey *key, const char *password)
{
   char *text;
   size_t length;
   if (CryptoKey_Export(key, password, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      return false;
   }
   bool ok = DictCrypto_SetBase64Field(dc, name, reinterpret_cast<const uint8_t *>(text),
                                       length) == CRYPTO_ERROR_SUCCESS;
   // The Base64 field has been set from the text by now, so the exported key is wiped whether or
   // not that worked.
   Mem_WipeFree(text, length);
   return ok;
}

bool
KeySafeRingGetKey(const DictCrypto *dc, const char *name, const char *password, CryptoKey **key)
{
   uint8_t *text;
   size_t length;
   if (DictCrypto_GetBase64Field(dc, name, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      return false;
   }
   bool ok = CryptoKey_Import(reinterpret_cast<const char *>(text), length, password, key) ==
             CRYPTO_ERROR_SUCCESS;
   Mem_WipeFree(text, length);
   return ok;
}

/* The text of one entry. */
KeySafeError
KeySafeRingEntryText(const KeySafeRingEntry &e, bool includePasswords, const char *password,
                     char **text, size_t *length)
{
   char *url;
   if (KeyLocator_Export(e.locator, &url) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   DictCrypto *dc;
   if (DictCrypto_Create(&dc) != CRYPTO_ERROR_SUCCESS) {
      free(url);
      return KEYSAFE_ERROR_NOMEM;
   }
   // The locator goes in with its NUL, which KeySafeRingEntryFromText insists on when it reads the
   // field back.
   bool ok = DictCrypto_SetBase64Field(dc, RING_LOCATOR_NAME,
                                       reinterpret_cast<const uint8_t *>(url),
                                       strlen(url) + 1) == CRYPTO_ERROR_SUCCESS &&
             KeySafeRingSetKey(dc, RING_KEY_NAME, e.key, password);
   free(url);
   // keptPassword is already encrypted and is stored as it is; its protection key goes beside it
   // under the ring password. When passwords are left out, the entry still has its locator and key
   // but reads back without a password.
   if (ok && includePasswords && e.keptPassword != nullptr && e.protectionKey != nullptr) {
      ok = DictCrypto_SetBase64Field(dc, RING_PASSWORD_NAME, e.keptPassword,
                                     e.keptPasswordLength) == CRYPTO_ERROR_SUCCESS &&
           KeySafeRingSetKey(dc, RING_PROTKEY_NAME, e.protectionKey, password);
   }
   ok = ok && DictCrypto_ToText(dc, false, text, length) == CRYPTO_ERROR_SUCCESS;
   DictCrypto_Destroy(dc);
   return ok ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_CRYPTO;
}

// Reverses KeySafeRingEntryText. The first check that fails decides the error code, and whatever
// was read until then is freed, so e comes back empty on failure.
KeySafeError
KeySafeRingEntryFromText(const uint8_t *text, size_t length, const char *password,
                         KeySafeRingEntry &e)
{
   e = KeySafeRingEntry();
   DictCrypto *dc;
   if (DictCrypto_FromText(reinterpret_cast<const char *>(text), length, &dc) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   uint8_t *url = nullptr;
   size_t urlLength = 0;
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   // The tests build on each other: the length must be known to be above 0 before the last byte is
   // looked at, and that byte must be NUL before the bytes are parsed as a C string.
   if (DictCrypto_GetBase64Field(dc, RING_LOCATOR_NAME, &url, &urlLength) !=
       CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
   } else if (urlLength == 0 || url[urlLength - 1] != 0) {
      err = KEYSAFE_ERROR_BAD_FORMAT;
   } else if (KeyLocator_Import(reinterpret_cast<const char *>(url), &e.locator) !=
              KEYLOCATOR_SUCCESS) {
      err = KEYSAFE_ERROR_LOCATOR;
   } else if (!KeySafeRingGetKey(dc, RING_KEY_NAME, password, &e.key)) {
      // A missing password field is fine and leaves both password fields null. If it is present,
      // the protection key must be there too, as the password cannot be decrypted without it.
      err = KEYSAFE_ERROR_CRYPTO;
   } else if (DictCrypto_FindField(dc, RING_PASSWORD_NAME) != DictCrypto_AbsentValue) {
      if (DictCrypto_GetBase64Field(dc, RING_PASSWORD_NAME, &e.keptPassword,
                                    &e.keptPasswordLength) != CRYPTO_ERROR_SUCCESS ||
          !KeySafeRingGetKey(dc, RING_PROTKEY_NAME, password, &e.protectionKey)) {
         err = KEYSAFE_ERROR_CRYPTO;
      }
   }
   free(url);
   DictCrypto_Destroy(dc);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafeRingEntryFree(e);
   }
   return err;
}

}  // namespace

// A ring of two entries becomes the fields entry0, entry1 and count = 2. The loop stops at the
// first entry that fails, and no text is made then.
KeySafeError
KeySafeUserRing_Export(const KeySafeUserRing *ring, bool includePasswords, char **text,
                       size_t *length)
{
   *text = nullptr;
   *length = 0;
   DictCrypto *dc;
   if (DictCrypto_Create(&dc) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_NOMEM;
   }
   char *password = KeySafeRingPassword();
   KeySafeError err = KEYSAFE_ERROR_SUCCESS;
   for (size_t i = 0; i < ring->entries.size() && err == KEYSAFE_ERROR_SUCCESS; i++) {
      char *entry;
      size_t entryLength;
      err = KeySafeRingEntryText(ring->entries[i], includePasswords, password, &entry,
                                 &entryLength);
      if (err == KEYSAFE_ERROR_SUCCESS) {
         std::string name = RING_ENTRY_STEM + std::to_string(i);
         if (DictCrypto_SetBase64Field(dc, name.c_str(), reinterpret_cast<uint8_t *>(entry),
                                       entryLength) != CRYPTO_ERROR_SUCCESS) {
            err = KEYSAFE_ERROR_CRYPTO;
         }
         // Wiped on both outcomes, since the entry text holds exported keys.
         Mem_WipeFree(entry, entryLength);
      }
   }
   Util_ZeroFreeString(password);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      DictCrypto_SetIntField(dc, RING_COUNT_NAME, (int64_t)ring->entries.size());
      CryptoError cerr = DictCrypto_ToText(dc, false, text, length);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         err = cerr == CRYPTO_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_CRYPTO;
      }
   }
   DictCrypto_Destroy(dc);
   return err;
}

KeySafeError
KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **out)
{
   *out = nullptr;
   DictCrypto *dc;
   if (DictCrypto_FromText(text, length, &dc) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   uint32_t count;
   KeySafeUserRing *ring = nullptr;
   // A ring is created only when the count can be read. The loop below runs only while err is
   // success, so ring is not null inside it.
   KeySafeError err = DictCrypto_GetUintField(dc, RING_COUNT_NAME, &count) == CRYPTO_ERROR_SUCCESS
                         ? KeySafeUserRing_Create(&ring)
                         : KEYSAFE_ERROR_CRYPTO;
   char *password = KeySafeRingPassword();
   for (uint32_t i = 0; err == KEYSAFE_ERROR_SUCCESS && i < count; i++) {
      std::string name = RING_ENTRY_STEM + std::to_string(i);
      uint8_t *entry;
      size_t entryLength;
      // Every name up to the count must be there: count = 3 with only entry0 and entry1 fails the
      // whole import. Entries beyond the count are not read.
      if (DictCrypto_GetBase64Field(dc, name.c_str(), &entry, &entryLength) !=
          CRYPTO_ERROR_SUCCESS) {
         err = KEYSAFE_ERROR_CRYPTO;
         break;
      }
      KeySafeRingEntry e;
      err = KeySafeRingEntryFromText(entry, entryLength, password, e);
      Mem_WipeFree(entry, entryLength);
      if (err == KEYSAFE_ERROR_SUCCESS) {
         // Hands the entry's pointers to the ring, so from here on KeySafeUserRing_Destroy frees
         // them.
         ring->entries.push_back(e);
      }
   }
   Util_ZeroFreeString(password);
   DictCrypto_Destroy(dc);
   // Drops the entries read so far, so the caller gets the full ring or none. ring is null if it
   // was never created, which KeySafeUserRing_Destroy accepts.
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(ring);
      return err;
   }
   *out = ring;
   return KEYSAFE_ERROR_SUCCESS;
}
