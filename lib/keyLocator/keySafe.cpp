/*
 * keySafe.cpp --
 *
 *    Key safes (keyLocator/keySafe.h). The safe's text is the key-locator
 *    URL of its list of pairs; every pair holds the same secret encrypted
 *    under one party's key. Unlocking tries the ring's keys first, then
 *    the locators the state can follow (role, script, ldap, phrase).
 */
#include "keyLocator/keySafe.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"

// Builds, opens and edits a list of pairs that each carry one shared secret, keeping that secret
// readable in memory while a safe is unlocked. Non-null contents is the only mark of the unlocked
// state: a created safe starts unlocked, an imported one locked. Adding parties needs the unlocked
// state, because every new pair encrypts the contents afresh, while export, removal and cloning
// need only the list. KeySafe_CreateWithKey leads from a data key to a safe and its text, and
// KeySafe_ImportAndUnlock leads from the text back to the key.
struct KeySafe {
   KeyLocator *locator = nullptr;  /* a "list" of "pair" locators */
   uint8_t *contents = nullptr;    /* NUL-terminated while unlocked */
   // Leaves out the closing NUL, so the block behind contents is one byte longer.
   size_t contentsLength = 0;
};

namespace {

// Takes over data, a heap block of length + 1 bytes, or null with length 0 to lock the safe. The
// old block is freed first, so data must not be the current contents.
void
KeySafeSetContents(KeySafe *safe, uint8_t *data, size_t length)
{
   // The wipe takes in the NUL: a 24-byte secret wipes 25 bytes. Without contents the sum stays 0,
   // as there is no block.
   Mem_WipeFree(safe->contents, safe->contentsLength + (safe->contents != nullptr ? 1 : 0));
   safe->contents = data;
   safe->contentsLength = length;
}

/* Puts a pair for every ring entry first in the list (the last entry's pair ends first). */
KeySafeError
KeySafeAddPairs(KeySafe *safe, const KeySafeUserRing *ring)
{
   // A null ring adds no party and is no error, so KeySafe_Create can make a safe with an empty
   // list.
   if (ring == nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   for (int i = 0; i < KeySafeUserRing_GetCount(ring); i++) {
      KeyLocator *pair;
      if (KeyLocator_CreatePair(KeySafeUserRingEntryLocator(ring, i),
                                KeySafeUserRingEntryKey(ring, i), safe->contents,
                                safe->contentsLength, &pair) != KEYLOCATOR_SUCCESS) {
         return KEYSAFE_ERROR_LOCATOR;
      }
      KeyLocator_PrependToList(safe->locator, pair);
   }
   return KEYSAFE_ERROR_SUCCESS;
}

}  // namespace

KeySafeError
KeySafe_Import(const char *text, size_t length, KeySafe **safe)
{
   *safe = nullptr;
   // The input need not end in a NUL, as the copy supplies one. A length that counts the NUL, as
   // KeySafe_Export returns it, works too, because the C string ends at the first NUL.
   std::string copy(text, length);
   KeyLocator *l;
   if (KeyLocator_Import(copy.c_str(), &l) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   // The other functions walk the locator as a list, so a URL of another type is turned away
   // before a safe exists.
   if (KeyLocator_GetType(l) != KEYLOCATOR_TYPE_LIST) {
      KeyLocator_Destroy(l);
      return KEYSAFE_ERROR_LOCATOR;
   }
   *safe = new (std::nothrow) KeySafe();
   if (*safe == nullptr) {
      KeyLocator_Destroy(l);
      return KEYSAFE_ERROR_NOMEM;
   }
   (*safe)->locator = l;
   return KEYSAFE_ERROR_SUCCESS;
}

// Works on a locked safe, since the pairs already hold the encrypted secret. A URL of 40
// characters gives the length 41.
KeySafeError
KeySafe_Export(const KeySafe *safe, char **text, size_t *length)
{
   *length = 0;
   if (KeyLocator_Export(safe->locator, text) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   *length = strlen(*text) + 1;
   return KEYSAFE_ERROR_SUCCESS;
}

void
KeySafe_Destroy(KeySafe *safe)
{
   if (safe == nullptr) {
      return;
   }
   KeyLocator_Destroy(safe->locator);
   KeySafeSetContents(safe, nullptr, 0);
   delete safe;
}

// The new safe is unlocked and has its own copy of secret, so the caller may wipe the original at
// once.
KeySafeError
KeySafe_Create(const KeySafeUserRing *ring, const uint8_t *secret, size_t length, KeySafe **out)
{
   *out = nullptr;
   KeySafe *safe = new (std::nothrow) KeySafe();
   uint8_t *copy = static_cast<uint8_t *>(malloc(length + 1));
   // Either allocation may have failed alone; delete and free both accept null, so one branch
   // serves all cases.
   if (safe == nullptr || copy == nullptr) {
      delete safe;
      free(copy);
      return KEYSAFE_ERROR_NOMEM;
   }
   // An empty secret may come as a null pointer, which memcpy must not get. Contents is then a
   // lone NUL but not null, so the safe still counts as unlocked.
   if (length > 0) {
      memcpy(copy, secret, length);
   }
   copy[length] = 0;
   KeySafeSetContents(safe, copy, length);
   // The contents must be set before this, as the pairs encrypt them. A failure at any entry drops
   // the whole safe, so none gets out with only some of the ring's parties.
   if (KeyLocator_CreateList(&safe->locator) != KEYLOCATOR_SUCCESS ||
       KeySafeAddPairs(safe, ring) != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(safe);
      return KEYSAFE_ERROR_LOCATOR;
   }
   *out = safe;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError
KeySafe_CreateWithKey(const KeySafeUserRing *ring, CryptoKey **dataKey, KeySafe **safe,
                      char **text, size_t *length)
{
   if (safe != nullptr) {
      *safe = nullptr;
   }
   if (text != nullptr) {
      *text = nullptr;
   }
   if (length != nullptr) {
      *length = 0;
   }
   if (dataKey == nullptr) {
      Log_Message("%s: no place for the data key\n", "KeySafe_CreateWithKey");
      return KEYSAFE_ERROR_PARAM;
   }
   // Stays null when the caller brought a key, and so tells the later steps whether there is a new
   // key to release or hand over. The caller's own key is only borrowed.
   CryptoKey *generated = nullptr;
   if (*dataKey == nullptr) {
      const CryptoCipher *chosen = nullptr;
      KeySafeError cipherErr = KeySafeUserRing_GetCipher(ring, &chosen);
      if (cipherErr != KEYSAFE_ERROR_SUCCESS) {
         return cipherErr;
      }
      if (CryptoKey_Generate(chosen, &generated) != CRYPTO_ERROR_SUCCESS) {
         return KEYSAFE_ERROR_CRYPTO;
      }
   }
   CryptoKey *key = generated != nullptr ? generated : *dataKey;
   char *secret;
   size_t secretLength;
   // The null password asks for the plain key text, which KeySafe_ImportAndUnlock later parses
   // back, also without a password.
   if (CryptoKey_Export(key, nullptr, &secret, &secretLength) != CRYPTO_ERROR_SUCCESS) {
      CryptoKey_Release(generated);
      return KEYSAFE_ERROR_CRYPTO;
   }
   KeySafe *made;
   KeySafeError err = KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(secret),
                                     secretLength, &made);
   // KeySafe_Create works on its own copy, so the plain key text is wiped whether or not it
   // succeeded.
   Mem_WipeFree(secret, secretLength);
   if (err == KEYSAFE_ERROR_SUCCESS && text != nullptr) {
      size_t len;
      err = KeySafe_Export(made, text, &len);
      if (length != nullptr) {
         *length = err == KEYSAFE_ERROR_SUCCESS ? len : 0;
      }
   }
   // After a failed KeySafe_Create made is null, which KeySafe_Destroy accepts. *dataKey is not
   // yet set, so the caller never sees the key released here.
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(made);
      CryptoKey_Release(generated);
      return err;
   }
   if (safe != nullptr) {
      *safe = made;
   } else {
      KeySafe_Destroy(made);
   }
   if (generated != nullptr) {
      *dataKey = generated;
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// The secret for the new pairs comes from contents, so a locked safe is refused. Nothing looks for
// parties already listed: adding the same ring twice gives each party two pairs.
KeySafeError
KeySafe_AddRing(KeySafe *safe, const KeySafeUserRing *ring)
{
   if (safe->contents == nullptr) {
      return KEYSAFE_ERROR_LOCKED;
   }
   return KeySafeAddPairs(safe, ring);
}

int
KeySafe_RemoveLocatorsByType(KeySafe *safe, int type)
{
   int removed = 0;
   KeyLocator *list = safe->locator;
   for (KeyLocator *child = KeyLocator_FirstChild(list); child != nullptr;) {
      // Fetched first, because a destroyed child can no longer lead to its successor.
      KeyLocator *next = KeyLocator_NextChild(list, child);
      KeyLocatorPair *pair = KeyLocator_GetPair(child);
      // The unlinking stands last in the chain because it changes the list and must run only for a
      // child of the wanted type. Contents and the other pairs stay as they are.
      if (pair != nullptr && pair->child != nullptr &&
          (int)KeyLocator_GetType(pair->child) == type &&
          KeyLocator_RemoveFromList(list, child)) {
         KeyLocator_Destroy(child);
         removed++;
      }
      child = next;
   }
   return removed;
}

// The lock state is copied too: an unlocked safe gives an unlocked clone with contents of its own,
// so locking one leaves the other open.
KeySafeError
KeySafe_Clone(const KeySafe *safe, KeySafe **out)
{
   *out = nullptr;
   KeySafe *c = new (std::nothrow) KeySafe();
   if (c == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   if (KeyLocator_Clone(safe->locator, &c->locator) != KEYLOCATOR_SUCCESS) {
      delete c;
      return KEYSAFE_ERROR_LOCATOR;
   }
   if (safe->contents != nullptr) {
      c->contents = static_cast<uint8_t *>(malloc(safe->contentsLength + 1));
      if (c->contents == nullptr) {
         KeySafe_Destroy(c);
         return KEYSAFE_ERROR_NOMEM;
      }
      memcpy(c->contents, safe->contents, safe->contentsLength + 1);
      c->contentsLength = safe->contentsLength;
   }
   *out = c;
   return KEYSAFE_ERROR_SUCCESS;
}

void
KeySafe_Lock(KeySafe *safe)
{
   KeySafeSetContents(safe, nullptr, 0);
}

// The bytes are borrowed and last until the safe is locked or destroyed. An empty secret is a
// success with length 0, so go by the return code, not the length.
KeySafeError
KeySafe_GetContents(const KeySafe *safe, const uint8_t **bytes, size_t *length)
{
   if (safe->contents == nullptr) {
      *bytes = nullptr;
      *length = 0;
      return KEYSAFE_ERROR_LOCKED;
   }
   *bytes = safe->contents;
   *length = safe->contentsLength;
   return KEYSAFE_ERROR_SUCCESS;
}

const KeyLocator *
KeySafe_GetLocator(const KeySafe *safe)
{
   return safe->locator;
}

// Either pass ends at the first pair that decrypts, which is enough as all pairs hold the same
// secret. A null ring skips the first pass, a null state the second; on failure contents stays
// null.
KeySafeError
KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, const KeySafeUserRing *ring)
{
   // An open safe succeeds before ring or state is looked at, so success does not prove that the
   // caller's keys fit.
   if (safe->contents != nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   if (KeyLocator_IsEmptyList(safe->locator)) {
      return KEYSAFE_ERROR_EMPTY;
   }
   uint8_t *data;
   size_t length;
   // Each entry is tried on every pair, whatever their locators say: 2 entries and 3 pairs make up
   // to 6 attempts.
   for (int i = 0; ring != nullptr && i < KeySafeUserRing_GetCount(ring); i++) {
      const KeyLocator *entryLoc = KeySafeUserRingEntryLocator(ring, i);
      for (KeyLocator *p = KeyLocator_FirstChild(safe->locator); p != nullptr;
           p = KeyLocator_NextChild(safe->locator, p)) {
         KeyLocatorPair *pair = KeyLocator_GetPair(p);
         if (pair == nullptr || pair->child == nullptr) {
            continue;
         }
         bool bothPhrase = KeyLocator_GetType(pair->child) == KEYLOCATOR_TYPE_PHRASE &&
                           KeyLocator_GetType(entryLoc) == KEYLOCATOR_TYPE_PHRASE;
         if (!bothPhrase) {
            if (KeyLocatorPairDecrypt(state, p, KeySafeUserRingEntryKey(ring, i), true, &data,
                                      &length) == KEYLOCATOR_SUCCESS) {
               KeySafeSetContents(safe, data, length);
               return KEYSAFE_ERROR_SUCCESS;
            }
            continue;
         }
         /* The pair's phrase has its own salt: derive its key from the kept password. */
         char *password;
         // An entry without a kept password answers success with a null password, so both have to
         // be tested.
         if (KeySafeUserRingEntryPassword(ring, i, &password) != KEYSAFE_ERROR_SUCCESS ||
             password == nullptr) {
            continue;
         }
         CryptoKey *key;
         KeyLocatorError lerr = KeyLocator_Follow(nullptr, pair->child, false,
                                                  KeySafeUserRingPasswordCallback, password, &key);
         // Wiped before the result is looked at, so that the continue below cannot skip it.
         Util_ZeroFreeString(password);
         if (lerr != KEYLOCATOR_SUCCESS) {
            continue;
         }
         lerr = KeyLocatorPairDecrypt(nullptr, p, key, false, &data, &length);
         CryptoKey_Release(key);
         if (lerr == KEYLOCATOR_SUCCESS) {
            KeySafeSetContents(safe, data, length);
            return KEYSAFE_ERROR_SUCCESS;
         }
      }
   }
   if (state == nullptr) {
      return KEYSAFE_ERROR_NEED_KEY;
   }
   // The outer loop runs over the types, so a role pair at the end of the list is tried before a
   // phrase pair at its head. Pairs of other types are not followed here.
   static const KeyLocatorType order[] = {KEYLOCATOR_TYPE_ROLE, KEYLOCATOR_TYPE_SCRIPT,
                                          KEYLOCATOR_TYPE_LDAP, KEYLOCATOR_TYPE_PHRASE};
   for (KeyLocatorType type : order) {
      for (KeyLocator *p = KeyLocator_FirstChild(safe->locator); p != nullptr;
           p = KeyLocator_NextChild(safe->locator, p)) {
         KeyLocatorPair *pair = KeyLocator_GetPair(p);
         if (pair == nullptr || pair->child == nullptr ||
             KeyLocator_GetType(pair->child) != type) {
            continue;
         }
         CryptoKey *key;
         if (KeyLocator_Follow(state, pair->child, true, nullptr, nullptr, &key) !=
             KEYLOCATOR_SUCCESS) {
            continue;
         }
         KeyLocatorError lerr = KeyLocatorPairDecrypt(state, p, key, true, &data, &length);
         CryptoKey_Release(key);
         if (lerr == KEYLOCATOR_SUCCESS) {
            KeySafeSetContents(safe, data, length);
            return KEYSAFE_ERROR_SUCCESS;
         }
      }
   }
   return KEYSAFE_ERROR_NEED_KEY;
}

// The key is parsed while the safe is open, so a caller may pass a null out and take the key
// alone. A returned safe is still unlocked.
KeySafeError
KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                        const KeySafeUserRing *ring, KeySafe **out, CryptoKey **dataKey)
{
   if (out != nullptr) {
      *out = nullptr;
   }
   if (dataKey != nullptr) {
      *dataKey = nullptr;
   }
   KeySafe *safe;
   KeySafeError err = KeySafe_Import(text, length, &safe);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   err = KeySafe_Unlock(state, safe, ring);
   if (err == KEYSAFE_ERROR_SUCCESS && dataKey != nullptr &&
       CryptoKey_Import(reinterpret_cast<const char *>(safe->contents), safe->contentsLength,
                        nullptr, dataKey) != CRYPTO_ERROR_SUCCESS) {
      *dataKey = nullptr;
      err = KEYSAFE_ERROR_CRYPTO;
   }
   if (err != KEYSAFE_ERROR_SUCCESS || out == nullptr) {
      KeySafe_Destroy(safe);
   } else {
      *out = safe;
   }
   return err;
}

// Pairs whose locator cannot be followed are passed over, so success may bring fewer entries than
// pairs, or none. The safe may be locked, as contents is not read.
KeySafeError
KeySafe_CollectRing(const KeySafe *safe, KeyLocatorState *state, KeySafeUserRing **ring)
{
   KeySafeError err = KeySafeUserRing_Create(ring);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   for (KeyLocator *p = KeyLocator_FirstChild(safe->locator); p != nullptr;
        p = KeyLocator_NextChild(safe->locator, p)) {
      KeyLocatorPair *pair = KeyLocator_GetPair(p);
      CryptoKey *key;
      if (pair == nullptr || pair->child == nullptr ||
          KeyLocator_Follow(state, pair->child, true, nullptr, nullptr, &key) !=
             KEYLOCATOR_SUCCESS) {
         continue;
      }
      err = KeySafeUserRing_AddLocator(*ring, pair->child, key);
      CryptoKey_Release(key);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         KeySafeUserRing_Destroy(*ring);
         *ring = nullptr;
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

bool
KeySafe_LearnPassword(KeyLocatorState *state, const KeySafe *safe, const char *password)
{
   if (state == nullptr || safe == nullptr || password == nullptr) {
      return false;
   }
   bool learnt = false;
   for (KeyLocator *p = KeyLocator_FirstChild(safe->locator); p != nullptr;
        p = KeyLocator_NextChild(safe->locator, p)) {
      KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair == nullptr || pair->child == nullptr ||
          KeyLocator_GetType(pair->child) != KEYLOCATOR_TYPE_PHRASE) {
         continue;
      }
      CryptoKey *key = nullptr;
      // The key is derived without state; only the decryption below, which proves the key against
      // the pair, is given it.
      if (KeyLocator_Follow(nullptr, pair->child, false, KeySafeUserRingPasswordCallback,
                            const_cast<char *>(password), &key) != KEYLOCATOR_SUCCESS) {
         continue;
      }
      uint8_t *contents = nullptr;
      size_t length = 0;
      /* A party the key opens is cached in state under its locator. */
      if (KeyLocatorPairDecrypt(state, p, key, true, &contents, &length) == KEYLOCATOR_SUCCESS) {
         Mem_WipeFree(contents, length + 1);   // the copy ends with a NUL
         learnt = true;
      }
      CryptoKey_Release(key);
   }
   return learnt;
}

// Indexed by KeySafeError, so the order must match the enum in keySafe.h. A new last code needs a
// text here and a new upper bound in KeySafeError_ToMsgString.
static const char *const keySafeMsgTexts[] = {
   "@&!*@*@(msg.keysafe.success)The operation completed successfully",
   "@&!*@*@(msg.keysafe.mem)Memory exhausted",
   "@&!*@*@(msg.keysafe.failed)Cryptography failed",
   "@&!*@*@(msg.keysafe.needKey)Required key was not supplied",
   "@&!*@*@(msg.keysafe.badFormat)Import data format not recognized",
   "@&!*@*@(msg.keysafe.unknown)Unknown error",
   "@&!*@*@(msg.keysafe.locked)Operation not valid on locked key safe",
   "@&!*@*@(msg.keysafe.empty)Key safe contains no locators",
   "@&!*@*@(msg.keysafe.io)I/O error",
   "@&!*@*@(msg.keysafe.locator)Key locator error",
   "@&!*@*@(msg.keysafe.param)Bad parameter",
};

const char *
KeySafeError_ToMsgString(KeySafeError code)
{
   // The code is a plain int, so values outside the enum, such as -1 or 11, can arrive and must
   // not index the table.
   if (code < 0 || code > KEYSAFE_ERROR_PARAM) {
      return "@&!*@*@(msg.keysafe.unrecognized)Unrecognized key safe error";
   }
   return keySafeMsgTexts[code];
}

// Points into the same static text just past the first ')': code 1 gives "Memory exhausted". The
// caller must not free it.
const char *
KeySafeError_ToString(KeySafeError code)
{
   const char *text = KeySafeError_ToMsgString(code);
   const char *close = strchr(text, ')');
   return close != nullptr ? close + 1 : text;
}

int
KeySafeFileGetPhraseCipher(const char *path, char **cipherName)
{
   *cipherName = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, path, 0)) {
      Log_Message("%s: cannot load \"%s\"\n", "KeySafeFileGetPhraseCipher", path);
      Dictionary_Destroy(dict);
      return KEYSAFE_ERROR_CRYPTO;
   }
   const char *none = nullptr;
   const char *text = Dictionary_HasEntry(dict, "encryption.data")
                         ? *static_cast<char **>(Dictionary_GetEntryValue(
                              dict, &none, DICT_STRING, "encryption.keySafe"))
                         : nullptr;
   KeySafe *safe = nullptr;
   if (text == nullptr) {
      Log_Message("%s: \"%s\" is not an encrypted dictionary\n", "KeySafeFileGetPhraseCipher",
                  path);
   } else if (KeySafe_Import(text, strlen(text), &safe) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: cannot import the key safe \"%s\"\n", "KeySafeFileGetPhraseCipher",
                  text);
   }
   // Nothing reads text after this point, so the dictionary can go before the result is checked.
   Dictionary_Destroy(dict);
   if (safe == nullptr) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   int result = KEYSAFE_ERROR_SUCCESS;
   char *chosen = nullptr;
   for (KeyLocator *p = KeyLocator_FirstChild(safe->locator); p != nullptr;
        p = KeyLocator_NextChild(safe->locator, p)) {
      KeyLocatorPair *pair = KeyLocator_GetPair(p);
      if (pair == nullptr || pair->child == nullptr ||
          KeyLocator_GetType(pair->child) != KEYLOCATOR_TYPE_PHRASE) {
         continue;
      }
      char *cipher;
      KeyLocatorError lerr = KeyLocatorPhraseGetCipher(pair->child, &cipher);
      if (lerr != KEYLOCATOR_SUCCESS) {
         Log_Message("%s: %s\n", "KeySafeFileGetPhraseCipher", KeyLocatorError_ToString(lerr));
         result = lerr;
         break;
      }
      // The first phrase sets the name and later ones must match it: AES-128 twice passes, AES-128
      // and then AES-256 ends with KEYSAFE_ERROR_PARAM.
      if (chosen != nullptr && strcmp(chosen, cipher) != 0) {
         Log_Message("%s: the phrases use different ciphers (%s, %s)\n",
                     "KeySafeFileGetPhraseCipher", chosen, cipher);
         free(cipher);
         result = KEYSAFE_ERROR_PARAM;
         break;
      }
      free(chosen);
      chosen = cipher;
   }
   KeySafe_Destroy(safe);
   if (result != KEYSAFE_ERROR_SUCCESS) {
      free(chosen);
      return result;
   }
   *cipherName = chosen;
   return KEYSAFE_ERROR_SUCCESS;
}
