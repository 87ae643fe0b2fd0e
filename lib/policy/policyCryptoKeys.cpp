/*
 * policyCryptoKeys.cpp --
 *
 *    The key caches of the policy layer: what the user supplies (a
 *    password, directory credentials) or the policy stores (the implicit
 *    key, the recovery key, the cached instance key) turned into key
 *    caches, and the challenge that proves a password for a machine whose
 *    files are in the clear (a key safe holding a fixed marker, locked
 *    with the password's keys).
 *
 *    Secrets: every text and buffer that held a password or a key is
 *    wiped before it is freed; none is logged.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/preference.h"
#include "crypto/crypto.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/panic.h"
#include "platform/platCodePage.h"
#include "unicode/unicode.h"
#include "user/msg.h"
#include "user/utilKiosk.h"

namespace {

/* The content of a clear-crypto challenge: a seven-letter word and its NUL. */
const uint8_t kChallengeMarker[8] = {'C', 'a', 'p', 's', 'u', 'l', 'e', '\0'};

/* The default of the pass phrase that wraps cached instance keys (shared by every installation). */
const char kInstanceKeyPassphraseDefault[] = "{3F6A2C91-7D4B-4E08-A1C5-96B0E2D7F834}";

// Returns a copy that the caller wipes and frees. PolicyStoreCachedInstanceKey and
// PolicyLoadCachedInstanceKey both take their pass phrase from here. If the preference changes
// between the two, the key stored earlier can no longer be imported.
char *
InstanceKeyPassphrase(void)
{
   return Preference_GetStringDup("policy.instanceKeyPassphrase", kInstanceKeyPassphraseDefault);
}

// The length comes from strlen, so the text must end in a NUL and only the bytes before it are
// wiped. Binary buffers, or text whose length is known separately, go to PolicyWipeBuffer with
// that length. Null is accepted, so error paths can call this without a check.
void
WipeFree(char *text)
{
   if (text != nullptr) {
      PolicyWipeBuffer(text, strlen(text));
      free(text);
   }
}

// Turns null into an empty text and panics when memory runs out, so the result is never null. A
// null password is therefore treated exactly like an empty one.
char *
CopyOrEmpty(const char *text)
{
   char *copy = strdup(text != nullptr ? text : "");
   if (copy == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   return copy;
}

}  // namespace

// The structure starts zeroed, so text slots that a type doesn't use stay null and
// Policy_AuthInfoFree can walk through all of them. Running out of memory panics, so callers don't
// check for null.
PolicyAuthInfo *
Policy_AuthInfoNew(int type)
{
   PolicyAuthInfo *info = static_cast<PolicyAuthInfo *>(calloc(1, sizeof *info));
   if (info == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   info->type = type;
   return info;
}

// Only slot 0 is used for a password. The text is copied, so the caller still owns, and should
// wipe, its own.
PolicyAuthInfo *
Policy_AuthInfoNewPassword(const char *password)
{
   PolicyAuthInfo *info = Policy_AuthInfoNew(POLICY_AUTH_PASSWORD);
   info->strings[0] = CopyOrEmpty(password);
   return info;
}

// The slots hold user, password and domain in this order. The order is part of the key:
// PolicySetupPassphraseRing and PolicyGetADCredsKey encode the three slots as one list, so another
// order would give another key for the same credentials.
PolicyAuthInfo *
Policy_AuthInfoNewCredentials(const char *user, const char *password, const char *domain)
{
   PolicyAuthInfo *info = Policy_AuthInfoNew(POLICY_AUTH_AD);
   info->strings[0] = CopyOrEmpty(user);
   info->strings[1] = CopyOrEmpty(password);
   info->strings[2] = CopyOrEmpty(domain);
   return info;
}

// Wipes each text before freeing it, including the user and domain names. Nothing may keep a
// pointer into info->strings after this call.
void
Policy_AuthInfoFree(PolicyAuthInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (char *s : info->strings) {
      WipeFree(s);
   }
   free(info);
}

// Replaces a UTF-8 password by its form in the system's ANSI code page, and returns true only if
// the bytes differ. With code page 1252, "é" changes from the bytes C3 A9 to E9 and gives true,
// while "abc" is the same in both and gives false. On true the old text has been wiped and freed
// and the caller owns the new one. On false *password is untouched.
bool
PolicyLocalPassphrase(char **password)
{
   if (password == nullptr || *password == nullptr) {
      return false;
   }
   char16_t *wide = Unicode_ToUtf16(*password);
   if (wide == nullptr) {
      return false;
   }
   uint32_t codePage = PlatCodePage_GetAnsi();
   // The first call only measures. A source length of -1 makes the size include the closing NUL,
   // so a result of 0 means failure and not an empty password.
   int size = PlatCodePage_WideCharToMultiByte(codePage, 0, wide, -1, nullptr, 0, nullptr, nullptr);
   char *local = size > 0 ? static_cast<char *>(calloc((size_t)size + 1, 1)) : nullptr;
   bool converted = local != nullptr &&
                    PlatCodePage_WideCharToMultiByte(codePage, 0, wide, -1, local, size, nullptr,
                                                     nullptr) > 0;
   // The wide copy holds the password too, so its units are counted and the count is turned into
   // bytes before wiping. Passing the bare count would leave half of the text in memory.
   size_t wideLength = 0;
   while (wide[wideLength] != 0) {
      wideLength++;
   }
   PolicyWipeBuffer(wide, wideLength * sizeof *wide);
   free(wide);
   // A failed conversion is tested first, so strcmp never sees a null local. An unchanged text is
   // dropped here as well, which spares the caller from adding the same password twice.
   if (!converted || strcmp(local, *password) == 0) {
      WipeFree(local);
      return false;
   }
   WipeFree(*password);
   *password = local;
   return true;
}

// Builds a new key ring from a password or from directory credentials and hands it to the caller,
// who must destroy it. *out is set only on success. Callers working on files in the clear pass a
// null ring, since they only need the keys to make or test a challenge.
int
PolicySetupPassphraseRing(KeyLocatorState *ring, const PolicyAuthInfo *info,
                          KeySafeUserRing **out)
{
   if (out == nullptr || info == nullptr) {
      Log_Message("PolicySetupPassphraseRing: Failed argument validation.\n");
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   char *passphrase = nullptr;
   if (info->type == POLICY_AUTH_PASSWORD) {
      passphrase = CopyOrEmpty(info->strings[0]);
   } else if (info->type == POLICY_AUTH_AD) {
      if (info->strings[0] == nullptr || info->strings[1] == nullptr ||
          info->strings[2] == nullptr) {
         return POLICY_INVALID_ARGS;
      }
      // The three credentials become one text, which is then treated like a password. Slots must
      // be filled, but they may be empty, since Policy_AuthInfoNewCredentials turns null into "".
      passphrase = Util_EncodeStringList(info->strings, 3);
   } else {
      // Other types stop the program, so callers must sort out the none and script types before
      // they come here, as the switches on info->type further down do.
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   KeySafeUserRing *cache = nullptr;
   int result = POLICY_OK;
   if (passphrase == nullptr || KeySafeUserRing_Create(&cache) != KEYSAFE_ERROR_SUCCESS ||
       KeySafeUserRing_AddPasswordEx(cache, passphrase, "AES-128", ring) !=
          KEYSAFE_ERROR_SUCCESS) {
      result = POLICY_BAD_KEYS;
   } else if (info->type == POLICY_AUTH_PASSWORD && PolicyLocalPassphrase(&passphrase)) {
      // The ring now holds keys for both encodings of the password, so a key safe locked with
      // either form can be opened. A failure here is only logged, because the key from the UTF-8
      // form is already in the ring and is enough to go on.
      KeySafeError err = KeySafeUserRing_AddPasswordEx(cache, passphrase, "AES-128", ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         Log_Message("PolicySetupPassphraseRing: Failed to add local passphrase: %s.\n",
                     KeySafeError_ToString(err));
      }
   }
   // PolicyLocalPassphrase may have swapped the text, in which case it freed the first one itself.
   // This wipes whichever text is current, on success and on failure.
   WipeFree(passphrase);
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(cache);
      return result;
   }
   *out = cache;
   return POLICY_OK;
}

// Locks the fixed marker with the keys in the ring and returns the key safe as text, which the
// caller frees, or null on failure. The content is no secret: what counts is that only a ring with
// a fitting key can open the safe again.
char *
Policy_GetExportedTrivialKeySafeForRing(KeySafeUserRing *cache)
{
   const char *function = "Policy_GetExportedTrivialKeySafeForRing";
   KeySafe *safe = nullptr;
   KeySafeError err = KeySafe_Create(cache, kChallengeMarker, sizeof kChallengeMarker, &safe);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: could not create key safe: %s\n", function, KeySafeError_ToString(err));
      return nullptr;
   }
   char *text = nullptr;
   size_t length = 0;
   err = KeySafe_Export(safe, &text, &length);
   KeySafe_Destroy(safe);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: could not export key safe: %s\n", function, KeySafeError_ToString(err));
      return nullptr;
   }
   return text;
}

// Stores a new challenge for the ring's keys in the policy, replacing the earlier one of the same
// kind. pocket selects which of the two challenge properties is written. Without save the change
// stays in memory and the caller has to write the policy file.
int
PolicySetupClearCryptoAuth(PolicyState *state, KeySafeUserRing *cache, bool pocket, bool save)
{
   const char *function = "PolicySetupClearCryptoAuth";
   if (state == nullptr || cache == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *text = Policy_GetExportedTrivialKeySafeForRing(cache);
   if (text == nullptr) {
      Log_Message("%s: error creating authentication safe.\n", function);
      return POLICY_BAD_KEYS;
   }
   int result = Policy_SetProperties(state, pocket ? POLICY_PROP_POCKET_CHALLENGE
                                                   : POLICY_PROP_CLEAR_CHALLENGE,
                                     text, POLICY_PROP_END);
   free(text);
   if (result != POLICY_OK) {
      Log_Message("%s: could not set challenge: %d.\n", function, result);
      return result;
   }
   // The property is already set at this point, so if saving fails the state in memory holds the
   // new challenge while the error is returned.
   if (save && (result = Policy_SavePolicyFile(state)) != POLICY_OK) {
      Log_Message("%s: could not save policy file: %d\n", function, result);
   }
   return result;
}

// Tests a ring against an exported challenge without needing a policy. POLICY_OK means that a key
// in the ring opened the safe and the marker was found. POLICY_WRONG_KEY means that no key fitted,
// and every other failure to read the safe is POLICY_BAD_KEYS, so callers can tell a mistyped
// password from a damaged challenge.
int
PolicyCheckClearCryptoAuthNoState(const char *challenge, KeySafeUserRing *cache)
{
   const char *function = "PolicyCheckClearCryptoAuthNoState";
   if (challenge == nullptr || cache == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   KeySafe *safe = nullptr;
   KeySafeError err = KeySafe_Import(challenge, strlen(challenge), &safe);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: could not import key safe: %s\n", function, KeySafeError_ToString(err));
      return POLICY_BAD_KEYS;
   }
   int result = POLICY_OK;
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   err = KeySafe_Unlock(nullptr, safe, cache);
   // A missing key is the normal outcome of a wrong password, so it gets its own result and is not
   // logged as an error.
   if (err == KEYSAFE_ERROR_NEED_KEY) {
      result = POLICY_WRONG_KEY;
   } else if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: error unlocking key safe: %s\n", function, KeySafeError_ToString(err));
      result = POLICY_BAD_KEYS;
   } else if ((err = KeySafe_GetContents(safe, &bytes, &length)) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: error getting key safe data: %s\n", function, KeySafeError_ToString(err));
      result = POLICY_BAD_KEYS;
   } else if (length == 0) {
      Log_Message("%s: no data found in key safe.\n", function);
      // Opening the safe is not enough: its content must match all eight bytes of the marker, the
      // closing NUL included. A safe that holds anything else is not a challenge.
      result = POLICY_BAD_KEYS;
   } else if (length != sizeof kChallengeMarker ||
              memcmp(bytes, kChallengeMarker, sizeof kChallengeMarker) != 0) {
      Log_Message("%s: unexpected data found in key safe.\n", function);
      result = POLICY_BAD_KEYS;
   }
   // The content was obtained through the safe and is not freed separately, so the comparison has
   // to be finished before the safe is destroyed.
   KeySafe_Destroy(safe);
   return result;
}

// Checks the ring against the challenge stored in the policy. Only the clear challenge is read,
// not the pocket one. A policy without a challenge gives POLICY_BAD_VALUE, so it can't be mistaken
// for a wrong password or for success.
int
PolicyCheckClearCryptoAuth(PolicyState *state, KeySafeUserRing *cache)
{
   const char *function = "PolicyCheckClearCryptoAuth";
   char *challenge = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_CLEAR_CHALLENGE, &challenge,
                                     POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: could not get challenge: %d.\n", function, result);
      return result;
   }
   if (challenge == nullptr || *challenge == '\0') {
      Log_Message("%s: challenge not set.\n", function);
      free(challenge);
      return POLICY_BAD_VALUE;
   }
   result = PolicyCheckClearCryptoAuthNoState(challenge, cache);
   free(challenge);
   return result;
}

// Replaces the challenge only after the old password has opened the present one. The ring for the
// new password is built first, so a failure there shows up before anything is changed. If the old
// password is wrong, POLICY_WRONG_KEY is returned without a log line and the stored challenge
// stays as it was. On success the policy file is saved as well.
int
PolicyChangePasswordForClearCryptoAuth(const char *newPassword, PolicyState *state,
                                       const char *oldPassword)
{
   const char *function = "PolicyChangePasswordForClearCryptoAuth";
   PolicyAuthInfo *newInfo = Policy_AuthInfoNewPassword(newPassword);
   PolicyAuthInfo *oldInfo = Policy_AuthInfoNewPassword(oldPassword);
   KeySafeUserRing *newCache = nullptr;
   KeySafeUserRing *oldCache = nullptr;
   int result = PolicySetupPassphraseRing(nullptr, newInfo, &newCache);
   if (result != POLICY_OK) {
      Log_Message("%s: could not create ring for new password: %d.\n", function, result);
   } else if ((result = PolicySetupPassphraseRing(nullptr, oldInfo, &oldCache)) != POLICY_OK) {
      Log_Message("%s: could not create ring for old password: %d.\n", function, result);
   } else if ((result = PolicyCheckClearCryptoAuth(state, oldCache)) != POLICY_OK) {
      if (result != POLICY_WRONG_KEY) {
         Log_Message("%s: problem testing old password %d.\n", function, result);
      }
   } else if ((result = PolicySetupClearCryptoAuth(state, newCache, false, true)) != POLICY_OK) {
      Log_Message("%s: could not set up challenge for new password: %d.\n", function, result);
   }
   // All branches meet here, so both rings and both password copies are released whichever step
   // failed.
   KeySafeUserRing_Destroy(newCache);
   KeySafeUserRing_Destroy(oldCache);
   Policy_AuthInfoFree(newInfo);
   Policy_AuthInfoFree(oldInfo);
   return result;
}

// Returns a fresh AES-128 key that the caller releases, or null if the cipher can't be found or
// the key can't be generated.
CryptoKey *
PolicyCreateRandomKey(void)
{
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   return key;
}

// Exports without a pass phrase, so the text holds the key itself. The caller must wipe it before
// freeing it, and length gives the number of bytes to wipe. length may be null if the caller
// doesn't need it.
int
PolicyExportKey(CryptoKey *key, char **text, size_t *length)
{
   if (key == nullptr || text == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   size_t n = 0;
   if (CryptoKey_Export(key, nullptr, text, &n) != CRYPTO_ERROR_SUCCESS) {
      *text = nullptr;
      return POLICY_BAD_KEYS;
   }
   if (length != nullptr) {
      *length = n;
   }
   return POLICY_OK;
}

// The counterpart of PolicyExportKey, also without a pass phrase. Keys exported with one, such as
// the cached instance key, can't be read through this function.
int
PolicyImportKey(const char *text, size_t length, CryptoKey **key)
{
   if (text == nullptr || length == 0 || key == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   return CryptoKey_Import(text, length, nullptr, key) == CRYPTO_ERROR_SUCCESS ? POLICY_OK
                                                                              : POLICY_BAD_KEYS;
}

int
PolicyAddKeyToCache(KeySafeUserRing *cache, CryptoKey *key)
{
   return KeySafeUserRing_AddKey(cache, key) == KEYSAFE_ERROR_SUCCESS ? POLICY_OK
                                                                      : POLICY_BAD_KEYS;
}

namespace {

/* A new cache holding key (a reference is taken). */
int
CacheWithKey(const char *function, CryptoKey *key, KeySafeUserRing **out)
{
   KeySafeUserRing *cache = nullptr;
   KeySafeError err = KeySafeUserRing_Create(&cache);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: could not create key ring: %s\n", function, KeySafeError_ToString(err));
      return POLICY_BAD_KEYS;
   }
   err = KeySafeUserRing_AddKey(cache, key);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: could not initialize key ring and cache: %s\n", function,
                  KeySafeError_ToString(err));
      // The half-built ring is destroyed here, so a caller that sees an error has nothing to clean
      // up and its out pointer is unchanged.
      KeySafeUserRing_Destroy(cache);
      return POLICY_BAD_KEYS;
   }
   *out = cache;
   return POLICY_OK;
}

}  // namespace

// Makes a new random key on each call and stores it in the policy, so that a machine without a
// password can be opened with no input from the user. The earlier implicit key is overwritten, and
// what was locked with it can't be opened by PolicyRetrieveImplicitAuthKey afterwards. The policy
// file is not saved here. The key locator argument is not used.
int
PolicySetupImplicitAuthKey(PolicyState *state, KeyLocatorState *, KeySafeUserRing **out)
{
   const char *function = "PolicySetupImplicitAuthKey";
   if (state == nullptr || out == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   CryptoKey *key = PolicyCreateRandomKey();
   if (key == nullptr) {
      Log_Message("%s: could not create implicit auth key: %d.\n", function, POLICY_BAD_KEYS);
      return POLICY_BAD_KEYS;
   }
   char *text = nullptr;
   size_t length = 0;
   int result = PolicyExportKey(key, &text, &length);
   if (result != POLICY_OK) {
      Log_Message("%s: could not export implicit auth key: %d.\n", function, result);
   } else if ((result = Policy_SetProperties(state, POLICY_PROP_IMPLICIT_KEY, text,
                                             POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("%s: could not set implicit auth key property: %d.\n", function, result);
   } else {
      // The ring is made only once the policy holds the key. In the other order a caller could
      // lock data with a key that was never stored.
      result = CacheWithKey(function, key, out);
   }
   if (text != nullptr) {
      PolicyWipeBuffer(text, length);
      free(text);
   }
   // The ring took its own reference, so this drops only the local one and the key lives on in
   // *out.
   CryptoKey_Release(key);
   return result;
}

// Reads back the key that PolicySetupImplicitAuthKey stored and puts it in a new ring for the
// caller to destroy. An absent or empty property gives POLICY_BAD_VALUE, while a text that is not
// a key gives POLICY_BAD_KEYS.
int
PolicyRetrieveImplicitAuthKey(PolicyState *state, KeyLocatorState *, KeySafeUserRing **out)
{
   const char *function = "PolicyRetrieveImplicitAuthKey";
   if (state == nullptr || out == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   char *text = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_IMPLICIT_KEY, &text, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: could not get implicit auth key property: %d.\n", function, result);
      return result;
   }
   if (text == nullptr || *text == '\0') {
      Log_Message("%s: no implicit key found.\n", function);
      free(text);
      return POLICY_BAD_VALUE;
   }
   CryptoKey *key = nullptr;
   result = PolicyImportKey(text, strlen(text), &key);
   WipeFree(text);
   if (result != POLICY_OK) {
      Log_Message("%s: could not import implicit auth key: %d.\n", function, result);
      return POLICY_BAD_KEYS;
   }
   result = CacheWithKey(function, key, out);
   CryptoKey_Release(key);
   return result;
}

// Adds the policy's recovery key to an existing ring, so that data locked with this ring can also
// be opened with that key. Nothing is added, and POLICY_OK is returned, when the run-time files
// are in the clear or no recovery key is set. Success therefore doesn't prove that a key was
// added.
int
PolicyAddRecoveryKeyToRuntimeRing(PolicyState *state, KeySafeUserRing *cache)
{
   const char *function = "PolicyAddRecoveryKeyToRuntimeRing";
   if (state == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *runtime = nullptr;
   char *encoded = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_RUNTIME_CRYPTO, &runtime,
                                     POLICY_PROP_RECOVERY_KEY, &encoded, POLICY_PROP_END);
   bool clear = Policy_CryptoLevelFromString(runtime) == POLICY_CRYPTO_CLEAR;
   free(runtime);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting crypto and key properties.\n", function);
      WipeFree(encoded);
      return result;
   }
   if (clear || encoded == nullptr || *encoded == '\0') {
      WipeFree(encoded);
      return POLICY_OK;
   }
   // Base64 turns four characters into at most three bytes, so a buffer as long as the encoded
   // text is large enough: 24 characters give no more than 18 bytes.
   size_t size = strlen(encoded);
   uint8_t *bytes = static_cast<uint8_t *>(malloc(size + 1));
   size_t length = 0;
   if (bytes == nullptr || !Base64_Decode(encoded, bytes, size, &length) || length == 0) {
      Log_Message("%s: could not decode key.\n", function);
      result = POLICY_BAD_VALUE;
   } else {
      CryptoKey *key = nullptr;
      if (PolicyImportKey(reinterpret_cast<const char *>(bytes), length, &key) != POLICY_OK) {
         Log_Message("%s: could not import key.\n", function);
         result = POLICY_BAD_KEYS;
      } else {
         KeySafeError err = KeySafeUserRing_AddKey(cache, key);
         if (err != KEYSAFE_ERROR_SUCCESS) {
            Log_Message("%s: Error adding recovery key to runtime ring: %s\n", function,
                        KeySafeError_ToString(err));
            result = POLICY_BAD_KEYS;
         }
         CryptoKey_Release(key);
      }
   }
   // The whole buffer is wiped, not just length bytes, because a decoding that failed part of the
   // way may have left key bytes behind without reporting them.
   if (bytes != nullptr) {
      PolicyWipeBuffer(bytes, size + 1);
      free(bytes);
   }
   WipeFree(encoded);
   return result;
}

// Stores the instance key in the policy and saves the file. The key is first exported under the
// pass phrase from InstanceKeyPassphrase. With a wrapping key that text is then encrypted with a
// MAC and encoded as Base64, and without one it is stored directly. The stored value doesn't
// record which form was used, so PolicyLoadCachedInstanceKey must be given a wrapping key exactly
// when this call was.
int
PolicyStoreCachedInstanceKey(PolicyState *state, CryptoKey *wrappingKey, CryptoKey *instanceKey)
{
   if (state == nullptr || instanceKey == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *passphrase = InstanceKeyPassphrase();
   char *exported = nullptr;
   size_t length = 0;
   CryptoError ce = CryptoKey_Export(instanceKey, passphrase, &exported, &length);
   // The pass phrase has served its purpose, so it is wiped before the result is looked at and the
   // early return can't leave it behind.
   WipeFree(passphrase);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      return POLICY_BAD_KEYS;
   }
   int result = POLICY_OK;
   char *stored = nullptr;
   if (wrappingKey == nullptr) {
      stored = exported;
      // Ownership moves to stored. Without the null both names would point to the same text and
      // the two WipeFree calls at the end would free it twice.
      exported = nullptr;
   } else {
      const CryptoKeyedHash *hmac = nullptr;
      uint8_t *sealed = nullptr;
      size_t sealedLength = 0;
      if (CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) != CRYPTO_ERROR_SUCCESS ||
          CryptoKey_EncryptWithMAC(wrappingKey, hmac, reinterpret_cast<uint8_t *>(exported),
                                   length, &sealed, &sealedLength) != CRYPTO_ERROR_SUCCESS) {
         result = POLICY_BAD_KEYS;
      } else if (!Base64_EasyEncode(sealed, sealedLength, &stored)) {
         result = POLICY_BAD_VALUE;
      }
      if (sealed != nullptr) {
         PolicyWipeBuffer(sealed, sealedLength);
         free(sealed);
      }
   }
   if (result == POLICY_OK) {
      result = Policy_SetProperties(state, POLICY_PROP_INSTANCE_KEY, stored, POLICY_PROP_END);
   }
   // The file is written only if the property was set. If writing fails, the new key is still in
   // the state in memory and the caller gets the error.
   if (result == POLICY_OK) {
      result = Policy_SavePolicyFile(state);
   }
   WipeFree(stored);
   WipeFree(exported);
   return result;
}

// Undoes the steps of PolicyStoreCachedInstanceKey in reverse order: Base64, decryption with the
// MAC check, then import under the pass phrase. The caller releases the key it gets.
int
PolicyLoadCachedInstanceKey(PolicyState *state, CryptoKey *wrappingKey, CryptoKey **instanceKey)
{
   if (state == nullptr || instanceKey == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *instanceKey = nullptr;
   char *stored = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_INSTANCE_KEY, &stored, POLICY_PROP_END);
   // Having no cached key is not an error: the result is POLICY_OK and *instanceKey stays null.
   // Callers must look at the pointer as well as the result.
   if (result != POLICY_OK || stored == nullptr || *stored == '\0') {
      WipeFree(stored);
      return result;
   }
   std::string exported;
   if (wrappingKey == nullptr) {
      exported = stored;
   } else {
      size_t size = strlen(stored);
      // The decoded data is binary and may contain zero bytes, so from here on its length is
      // carried in sealedLength and not found by strlen.
      std::string sealed(size + 1, '\0');
      size_t sealedLength = 0;
      const CryptoKeyedHash *hmac = nullptr;
      uint8_t *plain = nullptr;
      size_t plainLength = 0;
      if (!Base64_Decode(stored, reinterpret_cast<uint8_t *>(sealed.data()), size, &sealedLength)) {
         result = POLICY_BAD_VALUE;
      } else if (CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) != CRYPTO_ERROR_SUCCESS ||
                 CryptoKey_DecryptWithMAC(wrappingKey, hmac,
                                          reinterpret_cast<const uint8_t *>(sealed.data()),
                                          sealedLength, &plain, &plainLength) !=
                    CRYPTO_ERROR_SUCCESS) {
         // Mostly this means that the wrapping key is not the one used for storing, which the MAC
         // check brings out. A text that isn't Base64 is reported above as POLICY_BAD_VALUE.
         result = POLICY_WRONG_KEY;
      } else {
         exported.assign(reinterpret_cast<const char *>(plain), plainLength);
      }
      if (plain != nullptr) {
         PolicyWipeBuffer(plain, plainLength);
         free(plain);
      }
      PolicyWipe(&sealed);
   }
   WipeFree(stored);
   if (result == POLICY_OK) {
      char *passphrase = InstanceKeyPassphrase();
      if (CryptoKey_Import(exported.data(), exported.size(), passphrase, instanceKey) !=
          CRYPTO_ERROR_SUCCESS) {
         *instanceKey = nullptr;
         result = POLICY_BAD_KEYS;
      }
      WipeFree(passphrase);
   }
   // This copy is still protected by the pass phrase, but it is wiped like the other buffers. The
   // line is reached on the error paths too.
   PolicyWipe(&exported);
   return result;
}

// Uses the salt for directory credentials, so the same text gives a different key here than in
// PolicyScriptKeyFromOutput. Changing the salt or the text's encoding would lock out everything
// stored under such keys.
int
PolicyDeriveKeyFromPassphrase(const char *text, CryptoKey **key)
{
   if (text == nullptr || key == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   return PolicyDeriveKey(text, strlen(text), kPolicyADCredsSalt, key);
}

// Derives a key from user, password and domain together, so a change in any of them gives another
// key. The three texts are encoded as in PolicySetupPassphraseRing, but the result is a bare key
// for the caller to release and not a ring.
int
PolicyGetADCredsKey(const PolicyAuthInfo *info, CryptoKey **key)
{
   if (info == nullptr || key == nullptr) {
      Log_Message("PolicyGetADCredsKey: Invalid args.\n");
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   if (info->type != POLICY_AUTH_AD || info->strings[0] == nullptr ||
       info->strings[1] == nullptr || info->strings[2] == nullptr) {
      Log_Message("PolicyGetADCreds: Invalid credentials.\n");
      return POLICY_INVALID_ARGS;
   }
   char *combined = Util_EncodeStringList(info->strings, 3);
   if (combined == nullptr) {
      Log_Message("PolicyGetADCredsKey: Could not combine creds strings.\n");
      return POLICY_BAD_VALUE;
   }
   int result = PolicyDeriveKeyFromPassphrase(combined, key);
   if (result != POLICY_OK) {
      Log_Message("PolicyGetADCredsKey: Failed to derive key from creds.\n");
   }
   WipeFree(combined);
   return result;
}

// Runs the policy's authentication script and puts the key that comes from it in a new ring.
// *message must be null or a valid text on entry, because a message that is already there is kept.
// *out is set only on success.
int
PolicySetupScriptRing(PolicyState *state, KeyLocatorState *ring, int choice,
                      KeySafeUserRing **out, char **message)
{
   const char *function = "PolicySetupScriptRing";
   if (state == nullptr || out == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   KeySafeUserRing *cache = nullptr;
   KeySafeError err = KeySafeUserRing_Create(&cache);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: could not create user ring: %s\n", function, KeySafeError_ToString(err));
      return POLICY_BAD_KEYS;
   }
   CryptoKey *key = nullptr;
   char *scriptMessage = nullptr;
   int result = PolicyRunAuthenticationScript(state, ring, choice, &key, &scriptMessage);
   if (result != POLICY_OK) {
      Log_Message("%s: running the script failed: %d.\n", function, result);
      // A more exact message set earlier takes precedence. Only when there is none does the user
      // get the general text, with the script's own message added if it gave one.
      if (*message == nullptr) {
         char *name = Policy_GetProductMsgName();
         *message = Msg_FormatAlloc("@&!*@*@(msg.policyCrypto.authScriptFailure)Error running "
                                    "your %s's authentication script: %s",
                                    name, scriptMessage != nullptr ? scriptMessage : "");
         free(name);
      }
   } else if ((err = KeySafeUserRing_AddKey(cache, key)) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: failed to server key with caching: %s.\n", function,
                  KeySafeError_ToString(err));
      result = POLICY_BAD_KEYS;
   }
   free(scriptMessage);
   // The ring keeps its own reference to the key, so the local one is dropped on success as well.
   CryptoKey_Release(key);
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(cache);
      return result;
   }
   *out = cache;
   return POLICY_OK;
}

// Turns what the user supplied into the keys of a standalone package, and refuses a server-managed
// one as an invalid argument. For files in the clear there are no keys to return: a password is
// only checked against the challenge and *out stays null even on success. Callers must therefore
// not take a null ring for a failure.
int
PolicyGetLocalPackageKeys(const PolicyAuthInfo *info, PolicyState *state, KeyLocatorState *ring,
                          KeySafeUserRing **out, char **message)
{
   const char *function = "PolicyGetLocalPackageKeys";
   if (info == nullptr || state == nullptr || out == nullptr || message == nullptr ||
       state->usesServer) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   int level = 0;
   int result = PolicyGetCurrentCryptoLevels(state, &level, nullptr);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting current crypto settings: %d.\n", function, result);
      return result;
   }
   switch (info->type) {
   case POLICY_AUTH_NONE:
      // An encrypted package without a password is opened with the implicit key from the policy.
      // In the clear the test stops at the first condition and POLICY_OK is returned with no ring.
      if (level != POLICY_CRYPTO_CLEAR &&
          (result = PolicyRetrieveImplicitAuthKey(state, ring, out)) != POLICY_OK) {
         Log_Message("%s: failed to get implicit authentication key: %d.\n", function, result);
      }
      return result;
   case POLICY_AUTH_PASSWORD:
      if (level != POLICY_CRYPTO_CLEAR) {
         if ((result = PolicySetupPassphraseRing(ring, info, out)) != POLICY_OK) {
            Log_Message("%s: could not set up password ring: %d.\n", function, result);
         }
         return result;
      } else {
         KeySafeUserRing *cache = nullptr;
         if ((result = PolicySetupPassphraseRing(nullptr, info, &cache)) != POLICY_OK) {
            Log_Message("%s: could not set up ring for clear crypto auth: %d.\n", function,
                        result);
            return result;
         }
         result = PolicyCheckClearCryptoAuth(state, cache);
         // Only a wrong password gets a message for the user. Other failures, such as a missing
         // challenge, are logged and reported by their code.
         if (result == POLICY_WRONG_KEY) {
            if (*message == nullptr) {
               *message = Msg_FormatAlloc("@&!*@*@(msg.policy.changePassword.badPackagePassword)"
                                          "The package password you entered is incorrect.");
            }
         } else if (result != POLICY_OK) {
            Log_Message("%s: error checking clear crypto authentication challenge: %d.\n",
                        function, result);
         }
         // The ring served only to test the password. Since the files are in the clear nothing
         // needs its keys, and it is not handed out.
         KeySafeUserRing_Destroy(cache);
         return result;
      }
   default:
      /* Script or directory authentication does not open a standalone package. */
      return POLICY_BAD_VALUE;
   }
}

// Sets up how a run-time instance will be opened from now on, where PolicyGetLocalPackageKeys
// opens what exists. With encryption the ring goes to the caller in *out. In the clear the ring
// only locks a new challenge, which is saved in the policy, and *out stays null. A server-managed
// instance is accepted only with script authentication.
int
PolicySetupLocalRuntimeAuthInfo(KeyLocatorState *ring, PolicyState *state,
                                const PolicyAuthInfo *info, int choice, KeySafeUserRing **out,
                                char **message)
{
   const char *function = "PolicySetupLocalRuntimeAuthInfo";
   if (ring == nullptr || state == nullptr || info == nullptr || out == nullptr ||
       (state->usesServer && info->type != POLICY_AUTH_SCRIPT)) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   char *runtime = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_RUNTIME_CRYPTO, &runtime, POLICY_PROP_END);
   int level = Policy_CryptoLevelFromString(runtime);
   free(runtime);
   if (result != POLICY_OK || level < 0) {
      Log_Message("%s: could not get runtime crypto level: %d.\n", function, result);
      // The read can succeed and still give a text that names no crypto level. In that case result
      // is POLICY_OK, so an error code is chosen here to keep the caller from going on.
      return result != POLICY_OK ? result : POLICY_BAD_VALUE;
   }
   bool clear = level == POLICY_CRYPTO_CLEAR;
   KeySafeUserRing *temporary = nullptr;
   switch (info->type) {
   case POLICY_AUTH_NONE:
      // An encrypted instance without a password gets a new implicit key. It is set in the policy
      // but not saved on this path, so the caller has to save the policy. In the clear nothing
      // needs to be set up.
      if (!clear && (result = PolicySetupImplicitAuthKey(state, ring, out)) != POLICY_OK) {
         Log_Message("%s: could not set up implicit authentication key: %d.\n", function, result);
      }
      return result;
   case POLICY_AUTH_SCRIPT:
      // In the clear the ring goes to temporary, so the caller never receives it. message may be
      // null for the other types but not here, since PolicySetupScriptRing refuses null.
      result = PolicySetupScriptRing(state, ring, choice, clear ? &temporary : out, message);
      if (result != POLICY_OK) {
         Log_Message(clear ? "%s: could not set up script ring for clear crypto authentication: "
                             "%d.\n"
                           : "%s: could not set up script ring: %d.\n",
                     function, result);
      } else if (clear && (result = PolicySetupClearCryptoAuth(state, temporary, false, true)) !=
                             POLICY_OK) {
         Log_Message("%s: could not set up clear crypto script based authentication challenge: "
                     "%d.\n",
                     function, result);
      }
      break;
   case POLICY_AUTH_PASSWORD:
      // In the clear the key locator is left out as well, as in PolicyGetLocalPackageKeys, so the
      // challenge is made and later tested with rings built the same way.
      result = PolicySetupPassphraseRing(clear ? nullptr : ring, info, clear ? &temporary : out);
      if (result != POLICY_OK) {
         Log_Message(clear ? "%s: could not set up password ring for clear crypto "
                             "authentication: %d.\n"
                           : "%s: could not set up password ring: %d.\n",
                     function, result);
      } else if (clear && (result = PolicySetupClearCryptoAuth(state, temporary, false, true)) !=
                             POLICY_OK) {
         Log_Message("%s: could not set up clear crypto password based authentication challenge: "
                     "%d.\n",
                     function, result);
      }
      break;
   default:
      /* Directory authentication is not a standalone instance's run-time form. */
      return POLICY_BAD_VALUE;
   }
   // Destroys only the ring that was made for a challenge. When the ring went to *out, temporary
   // is still null and the caller's ring is not affected.
   KeySafeUserRing_Destroy(temporary);
   return result;
}
