/*
 * keyLocatorState.cpp --
 *
 *    The key-locator state: the program's callback, a cache of at most 50
 *    (identifier, key) entries behind a lock, its text form, and following
 *    a locator to its key. The callback runs without the lock held.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "crypto/dictCrypto.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "log/log.h"
#include "misc/base64.h"

struct KeyLocatorCacheEntry {
   char *identifier;
   CryptoKey *key;
};

struct KeyLocatorState {
   std::mutex lock;
   bool owned = false;             /* set while held through this module */
   KeyLocatorCallback callback = nullptr;
   void *callbackData = nullptr;
   bool cacheEnabled = false;
   std::vector<KeyLocatorCacheEntry> cache; /* most recently added first */
};

namespace {

/* Holds the state's lock (when asked) with the owned flag set. */
class KeyLocStateLock {
public:
   KeyLocStateLock(KeyLocatorState *s, bool take) : s_(take ? s : nullptr)
   {
      if (s_ != nullptr) {
         s_->lock.lock();
         s_->owned = true;
      }
   }
   ~KeyLocStateLock()
   {
      if (s_ != nullptr) {
         s_->owned = false;
         s_->lock.unlock();
      }
   }

private:
   KeyLocatorState *s_;
};

void
KeyLocCacheEmpty(KeyLocatorState *s)
{
   for (KeyLocatorCacheEntry &e : s->cache) {
      free(e.identifier);
      CryptoKey_Release(e.key);
   }
   s->cache.clear();
}

}  // namespace

bool
KeyLocator_AllocState(KeyLocatorCallback callback, void *callbackData, KeyLocatorState **state)
{
   *state = new (std::nothrow) KeyLocatorState();
   if (*state == nullptr) {
      return false;
   }
   (*state)->callback = callback;
   (*state)->callbackData = callbackData;
   return true;
}

void
KeyLocator_FreeState(KeyLocatorState *state)
{
   if (state == nullptr) {
      return;
   }
   {
      KeyLocStateLock hold(state, true);
      KeyLocCacheEmpty(state);
   }
   delete state;
}

void
KeyLocator_EnableCache(KeyLocatorState *state)
{
   KeyLocStateLock hold(state, true);
   state->cacheEnabled = true;
}

void
KeyLocator_ClearCache(KeyLocatorState *state)
{
   KeyLocStateLock hold(state, true);
   if (state->cacheEnabled) {
      KeyLocCacheEmpty(state);
   }
}

CryptoKey *
KeyLocatorCacheLookup(KeyLocatorState *state, bool lock, const char *identifier)
{
   KeyLocStateLock hold(state, lock);
   if (!state->cacheEnabled || identifier == nullptr) {
      return nullptr;
   }
   for (KeyLocatorCacheEntry &e : state->cache) {
      if (strcasecmp(e.identifier, identifier) == 0) {
         return e.key;
      }
   }
   return nullptr;
}

KeyLocatorError
KeyLocatorCacheAdd(KeyLocatorState *state, bool lock, const char *identifier, CryptoKey *key)
{
   KeyLocStateLock hold(state, lock);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
   }
   for (KeyLocatorCacheEntry &e : state->cache) {
      if (strcasecmp(e.identifier, identifier) == 0 && e.key != nullptr) {
         return KEYLOCATOR_ERROR_CACHE_COLLISION;
      }
   }
   char *id = strdup(identifier);
   if (id == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   if (state->cache.size() >= KEYLOCATOR_CACHE_MAX) {
      KeyLocatorCacheEntry &oldest = state->cache.back();
      free(oldest.identifier);
      CryptoKey_Release(oldest.key);
      state->cache.pop_back();
   }
   state->cache.insert(state->cache.begin(), KeyLocatorCacheEntry{id, CryptoKey_Clone(key)});
   return KEYLOCATOR_SUCCESS;
}

static std::string
KeyLocCacheName(const char *stem, size_t index)
{
   return std::string(stem) + std::to_string(index);
}

KeyLocatorError
KeyLocator_ExportCache(KeyLocatorState *state, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   KeyLocStateLock hold(state, true);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
   }
   DictCrypto *dc;
   if (DictCrypto_Create(&dc) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   DictCrypto_SetIntField(dc, "size", (int64_t)state->cache.size());
   char *password = KeyLocatorWrapPassword();
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   for (size_t i = 0; i < state->cache.size() && err == KEYLOCATOR_SUCCESS; i++) {
      char *keyText;
      size_t keyLength;
      if (CryptoKey_Export(state->cache[i].key, password, &keyText, &keyLength) !=
          CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
         break;
      }
      DictCrypto_SetString(dc, KeyLocCacheName("id", i).c_str(), state->cache[i].identifier);
      DictCrypto_SetBase64Field(dc, KeyLocCacheName("key", i).c_str(),
                                reinterpret_cast<const uint8_t *>(keyText), keyLength);
      Mem_WipeFree(keyText, keyLength);
   }
   Util_ZeroFreeString(password);
   if (err == KEYLOCATOR_SUCCESS) {
      CryptoError cerr = DictCrypto_ToText(dc, false, text, length);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         err = cerr == CRYPTO_ERROR_NOMEM ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_ERROR_CRYPTO;
      } else {
         (*length)++;
      }
   }
   DictCrypto_Destroy(dc);
   return err;
}

KeyLocatorError
KeyLocator_ImportCache(KeyLocatorState *state, const char *text, size_t length)
{
   KeyLocStateLock hold(state, true);
   if (!state->cacheEnabled) {
      return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
   }
   KeyLocCacheEmpty(state);
   if (length > 0 && text[length - 1] == '\0') {
      length--;
   }
   DictCrypto *dc;
   CryptoError cerr = DictCrypto_FromText(text, length, &dc);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr == CRYPTO_ERROR_NOMEM ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_ERROR_CRYPTO;
   }
   uint32_t size;
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   if (DictCrypto_GetUintField(dc, "size", &size) != CRYPTO_ERROR_SUCCESS) {
      err = KEYLOCATOR_ERROR_CRYPTO;
   } else if (size > KEYLOCATOR_CACHE_MAX) {
      err = KEYLOCATOR_ERROR_BAD_CACHE;
   }
   char *password = KeyLocatorWrapPassword();
   std::vector<KeyLocatorCacheEntry> read;
   for (uint32_t i = 0; err == KEYLOCATOR_SUCCESS && i < size; i++) {
      const char *id = DictCrypto_FindField(dc, KeyLocCacheName("id", i).c_str());
      if (id == DictCrypto_AbsentValue) {
         err = KEYLOCATOR_ERROR_BAD_CACHE;
         break;
      }
      uint8_t *keyText;
      size_t keyLength;
      if (DictCrypto_GetBase64Field(dc, KeyLocCacheName("key", i).c_str(), &keyText,
                                    &keyLength) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
         break;
      }
      CryptoKey *key;
      cerr = CryptoKey_Import(reinterpret_cast<const char *>(keyText), keyLength, password,
                              &key);
      Mem_WipeFree(keyText, keyLength);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
         break;
      }
      /* Added as by KeyLocatorCacheAdd, with the lock already held. */
      err = KeyLocatorCacheAdd(state, false, id, key);
      CryptoKey_Release(key);
   }
   Util_ZeroFreeString(password);
   DictCrypto_Destroy(dc);
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocCacheEmpty(state);
   }
   return err;
}

KeyLocatorError
KeyLocator_JoinCache(KeyLocatorState *from, KeyLocatorState *to)
{
   if (from == nullptr || from == to) {
      return KEYLOCATOR_SUCCESS;
   }
   std::vector<KeyLocatorCacheEntry> taken;
   {
      KeyLocStateLock hold(from, true);
      if (!from->cacheEnabled) {
         return KEYLOCATOR_SUCCESS;
      }
      for (const KeyLocatorCacheEntry &e : from->cache) {
         char *id = strdup(e.identifier);
         if (id == nullptr) {
            for (KeyLocatorCacheEntry &t : taken) {
               free(t.identifier);
               CryptoKey_Release(t.key);
            }
            return KEYLOCATOR_ERROR_NOMEM;
         }
         taken.push_back(KeyLocatorCacheEntry{id, CryptoKey_Clone(e.key)});
      }
   }
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   {
      KeyLocStateLock hold(to, true);
      if (!to->cacheEnabled) {
         err = KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
      }
      /* Oldest first, so that the joined keys keep their order at the front. */
      for (auto it = taken.rbegin(); err == KEYLOCATOR_SUCCESS && it != taken.rend(); ++it) {
         KeyLocatorError one = KeyLocatorCacheAdd(to, false, it->identifier, it->key);
         if (one != KEYLOCATOR_SUCCESS && one != KEYLOCATOR_ERROR_CACHE_COLLISION) {
            err = one;
         }
      }
   }
   for (KeyLocatorCacheEntry &t : taken) {
      free(t.identifier);
      CryptoKey_Release(t.key);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Following
 *----------------------------------------------------------------------
 */

namespace {

/* Resolves one indirect node into the next node. */
KeyLocatorError
KeyLocResolveStep(KeyLocatorState *state, const KeyLocator *l, KeyLocatorCallback callback,
                  void *callbackData, KeyLocator **next)
{
   *next = nullptr;
   if (!KeyLocator_IsIndirect(l)) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   if (callback == nullptr && state != nullptr) {
      callback = state->callback;
      callbackData = state->callbackData;
   }
   if (callback == nullptr) {
      return KEYLOCATOR_ERROR_NULL_CALLBACK;
   }
   KeyLocatorIndirect fields;
   KeyLocator_GetIndirect(l, &fields);
   uint8_t *answer = nullptr;
   size_t answerLength = 0;
   if (!callback(state, callbackData, &fields, &answer, &answerLength)) {
      Mem_WipeFree(answer, answerLength);
      return KEYLOCATOR_ERROR_UNKNOWN;
   }

   KeyLocatorError err;
   if (l->type == KEYLOCATOR_TYPE_PHRASE) {
      err = KEYLOCATOR_ERROR_CRYPTO;
      DictCrypto *dc = nullptr;
      const CryptoPass2Key *p2k;
      const CryptoCipher *cipher;
      uint32_t rounds;
      uint8_t *salt = nullptr;
      size_t saltLength = 0;
      CryptoKey *key = nullptr;
      if (l->phraseParams != nullptr &&
          DictCrypto_FromText(l->phraseParams, l->phraseLength, &dc) == CRYPTO_ERROR_SUCCESS &&
          CryptoPass2Key_FromString(DictCrypto_FindField(dc, "pass2key"), &p2k) ==
             CRYPTO_ERROR_SUCCESS &&
          CryptoCipher_FromString(DictCrypto_FindField(dc, "cipher"), &cipher) ==
             CRYPTO_ERROR_SUCCESS &&
          DictCrypto_GetUintField(dc, "rounds", &rounds) == CRYPTO_ERROR_SUCCESS &&
          rounds <= INT32_MAX &&
          DictCrypto_GetBase64Field(dc, "salt", &salt, &saltLength) == CRYPTO_ERROR_SUCCESS &&
          CryptoPass2Key_MakeKey(p2k, cipher, (int32_t)rounds,
                                 reinterpret_cast<const char *>(answer), answerLength, &salt,
                                 &saltLength, &key) == CRYPTO_ERROR_SUCCESS) {
         err = KeyLocator_FromKey(key, next);
         CryptoKey_Release(key);
      }
      Mem_WipeFree(salt, saltLength);
      DictCrypto_Destroy(dc);
   } else if (answer == nullptr || answerLength == 0 || answer[answerLength - 1] == '\0') {
      err = KEYLOCATOR_ERROR_BAD_LOCATOR;
   } else {
      std::string url(reinterpret_cast<const char *>(answer), answerLength);
      err = KeyLocator_Import(url.c_str(), next);
      volatile char *p = &url[0];
      for (size_t i = 0; i < url.size(); i++) {
         p[i] = 0;
      }
   }
   Mem_WipeFree(answer, answerLength);
   return err;
}

}  // namespace

KeyLocatorError
KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *locator, bool useCache,
                  KeyLocatorCallback callback, void *callbackData, CryptoKey **key)
{
   *key = nullptr;
   bool cacheIt = state != nullptr && useCache && KeyLocator_IsIndirect(locator);
   if (cacheIt) {
      KeyLocStateLock hold(state, true);
      CryptoKey *hit = KeyLocatorCacheLookup(state, false, locator->id);
      if (hit != nullptr) {
         *key = CryptoKey_Clone(hit);
         return KEYLOCATOR_SUCCESS;
      }
   }
   KeyLocator *work;
   KeyLocatorError err = KeyLocator_Clone(locator, &work);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   /* A chain of locators that resolve to locators ends after a bounded number of steps. */
   int steps = 0;
   while (work->type != KEYLOCATOR_TYPE_RAWKEY) {
      if (steps++ >= KEYLOCATOR_MAX_FOLLOW_STEPS) {
         Log_Message("%s: more than %d indirections; giving up\n", "KeyLocator_Follow",
                     (int)KEYLOCATOR_MAX_FOLLOW_STEPS);
         KeyLocator_Destroy(work);
         return KEYLOCATOR_ERROR_BAD_LOCATOR;
      }
      KeyLocator *next;
      err = KeyLocResolveStep(state, work, callback, callbackData, &next);
      KeyLocator_Destroy(work);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      work = next;
   }
   err = KeyLocator_GetKey(work, key);
   KeyLocator_Destroy(work);
   if (err == KEYLOCATOR_SUCCESS && cacheIt) {
      (void)KeyLocatorCacheAdd(state, true, locator->id, *key);
   }
   return err;
}

KeyLocatorError
KeyLocatorPairDecrypt(KeyLocatorState *state, const KeyLocator *pairNode, CryptoKey *key,
                      bool useCache, uint8_t **data, size_t *length)
{
   *data = nullptr;
   *length = 0;
   if (pairNode->type != KEYLOCATOR_TYPE_PAIR || pairNode->pair.keyedHash == nullptr) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   uint8_t *plain;
   size_t plainLength;
   CryptoError cerr = CryptoKey_DecryptWithMAC(key, pairNode->pair.keyedHash,
                                               pairNode->pair.data, pairNode->pair.dataLength,
                                               &plain, &plainLength);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   uint8_t *copy = static_cast<uint8_t *>(malloc(plainLength + 1));
   if (copy == nullptr) {
      Mem_WipeFree(plain, plainLength);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   if (plainLength > 0) {
      memcpy(copy, plain, plainLength);
   }
   copy[plainLength] = 0;
   Mem_WipeFree(plain, plainLength);
   const KeyLocator *child = pairNode->pair.child;
   if (state != nullptr && useCache && child != nullptr && KeyLocator_IsIndirect(child)) {
      (void)KeyLocatorCacheAdd(state, true, child->id, key);
   }
   *data = copy;
   *length = plainLength;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CopyCache(KeyLocatorState *from, KeyLocatorState *to)
{
   KeyLocator_EnableCache(to);
   char *text = nullptr;
   size_t length = 0;
   KeyLocatorError err = KeyLocator_ExportCache(from, &text, &length);
   if (err == KEYLOCATOR_ERROR_CACHE_NOT_ENABLED) {
      return KEYLOCATOR_SUCCESS;   /* a state that keeps no keys has none to hand over */
   }
   if (err == KEYLOCATOR_SUCCESS) {
      err = KeyLocator_ImportCache(to, text, length);
   }
   if (text != nullptr) {
      memset(text, 0, length);
      free(text);
   }
   return err;
}
