/*
 * policyLegacy.cpp --
 *
 *    Managed machines of the first managed-VM release: their single
 *    encrypted policy file migrated into the current properties, and
 *    their configuration opened with the legacy keys. The legacy
 *    configuration names its keys by indirect key locators that a key
 *    ring resolves through PolicyLegacyKeyLocatorCallback: a directory
 *    object's "url" (kind 4), an authentication script's output (kind 5,
 *    the script checked against its digest first) or the machine's
 *    obfuscation key (kind 6, the unnamed role). A password-protected
 *    configuration opens with the legacy passphrase: the password's
 *    compare hash used as an "AES-128" pass phrase.
 *
 *    A backup configuration ("<config>.qor.sav", saved with an undo point)
 *    may still be protected by the password the user chose first; given
 *    that password it is re-keyed to the current one.
 */
#include "policy/policyInt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "crypto/crypto.h"
#include "crypto/cryptoPass.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"
#include "user/msg.h"
#include "user/utilKiosk.h"
#include "vmencryptor/vmencryptor.h"
#include "vmldap/vmldap.h"

namespace {

/* The default time-out of a legacy script, and the one of a time-out text that does not parse. */
const int32_t kScriptTimeoutSec = 10;
const int32_t kScriptTimeoutMs = 10000;

// Owns one dictionary from construction to the end of the scope, so the many early returns below
// need no clean-up of their own. It must not be copied, since both copies would destroy the same
// dictionary.
struct DictHolder {
   Dictionary *dict = Dictionary_Create();
   ~DictHolder() { Dictionary_Destroy(dict); }
};

// Starts empty and is filled through the address of cache, usually by
// PolicyLegacyGetPassphraseRing. A holder that was never filled passes NULL to the destroy call.
struct CacheHolder {
   KeySafeUserRing *cache = nullptr;
   ~CacheHolder() { KeySafeUserRing_Destroy(cache); }
};

struct RingHolder {
   KeyLocatorState *ring = nullptr;
   ~RingHolder() { KeyLocator_FreeState(ring); }
};

// True for anything that stat can reach, directories included. Every stat failure reads as absent,
// not only a missing file.
bool
FileExists(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0;
}

// For texts that hold key material, such as exported keys, script output or a password's hash. The
// length comes from strlen, so the text must end in a NUL and only the bytes before it are wiped.
void
WipeFree(char *text)
{
   if (text != nullptr) {
      PolicyWipeBuffer(text, strlen(text));
      free(text);
   }
}

/* A key as the exported text of a leaf key locator (a new string), logged under function. */
int
ExportLeafKey(CryptoKey *key, const char *function, char **text)
{
   // The leaf locator is only a means to the text form. The caller's key is not released here and
   // stays the caller's to release.
   KeyLocator *leaf = nullptr;
   if (KeyLocator_FromKey(key, &leaf) != KEYLOCATOR_SUCCESS) {
      Log_Message("%s: Could not create leaf keylocator.\n", function);
      return POLICY_BAD_KEYS;
   }
   KeyLocatorError err = KeyLocator_Export(leaf, text);
   // Destroyed before the export's result is looked at, so the failing path does not leak it.
   KeyLocator_Destroy(leaf);
   if (err != KEYLOCATOR_SUCCESS) {
      Log_Message("%s: Could not export keylocator.\n", function);
      *text = nullptr;
      return POLICY_BAD_KEYS;
   }
   return POLICY_OK;
}

/* The legacy authentication kind's current name; NULL for a kind that is not one of the four. */
const char *
MigratedAuthType(const char *kind, bool encrypted, bool configProtected)
{
   // Both "" and "ldap" become "none"; only "explicit" and "script" keep an authentication of
   // their own.
   static const struct {
      const char *legacy;
      const char *current;
   } kKinds[] = {{"", "none"}, {"explicit", "password"}, {"script", "script"}, {"ldap", "none"}};
   for (const auto &k : kKinds) {
      if (strcmp(kind, k.legacy) == 0) {
         // Without encryption and without a protected configuration there is nothing to
         // authenticate for, so "explicit" gives "password" if either flag is set and "none" if
         // neither is. An unknown kind gives NULL whatever the flags say.
         return encrypted || configProtected ? k.current : "none";
      }
   }
   return nullptr;
}

/* The backup configuration: the extension of the configuration path replaced by "qor.sav". */
std::string
BackupConfigPath(const char *configPath)
{
   std::string path = configPath;
   size_t slash = path.find_last_of("/\\");
   size_t dot = path.rfind('.');
   // A dot before the last slash belongs to a directory name and is no extension. "/vm.d/box.cfg"
   // becomes "/vm.d/box.qor.sav", and so does "/vm.d/box", where the dot at index 3 lies before
   // the slash at index 5.
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return path + ".qor.sav";
   }
   return path.substr(0, dot + 1) + "qor.sav";
}

/* Unlocks a loaded dictionary; a failed attempt leaves it locked for another try. */
bool
Opens(Dictionary *dict, KeyLocatorState *ring, KeySafeUserRing *cache)
{
   bool ok = Dictionary_Unlock(dict, ring, cache, 0);
   // A failed attempt is an expected outcome for callers that go on to try another key, so
   // messages queued by it are dropped and do not turn up in a later error.
   Msg_Reset(false);
   return ok;
}

}  // namespace

// The text for a refused credential, chosen by the authentication type; the default covers types
// that have no credential to mistype. The result is a new string, which Policy_UnlockLegacyMVM
// hands on to PolicySetMessage.
char *
PolicyAuthFailureMessage(int type)
{
   switch (type) {
   case POLICY_AUTH_SCRIPT:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.badScript)Access to this Jexa was "
                             "denied by the authentication script. Please contact your Jexa "
                             "administrator for more information.");
   case POLICY_AUTH_PASSWORD:
      return Msg_FormatAlloc(
         "@&!*@*@(msg.policy.authenticateMVM.badPassword)The password that you entered is invalid.");
   case POLICY_AUTH_AD:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.badCredentials)The authentication "
                             "credentials that you entered are invalid.");
   default:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.badKey)An internal error occured "
                             "while performing Jexa authentication.");
   }
}

// Every check of the legacy file comes before the first property is set, so a file that is
// unreadable, locked or of an unknown kind leaves the state as it was. Keep new checks above the
// Policy_SetProperties call.
int
PolicyLegacyMigrateFields(PolicyState *state, const char *legacyPath, KeyLocatorState *ring,
                          KeySafeUserRing *cache)
{
   const char *function = "PolicyLegacyMigrateFields";
   if (state == nullptr || legacyPath == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   DictHolder legacy;
   if (!Dictionary_Load(legacy.dict, legacyPath, 0)) {
      Log_Message("%s: Could not load legacy policy file.\n", function);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   // Refused before the unlock, so that entries which no key has protected never reach the
   // properties.
   if (!Dictionary_IsEncrypted(legacy.dict)) {
      Log_Message("%s: Legacy policy file is in the clear!\n", function);
      return POLICY_BAD_KEYS;
   }
   if (!Opens(legacy.dict, ring, cache)) {
      Log_Message("%s: Could not unlock legacy policy file.\n", function);
      return POLICY_BAD_KEYS;
   }
   // The default of 0 makes a missing version fail the same way as a wrong one.
   if (Dictionary_GetLongF(legacy.dict, 0, "support.version") != 1) {
      Log_Message("%s: Legacy file was not Jexa 1.x!\n", function);
      return POLICY_BAD_VALUE;
   }
   // Tested apart from reading the value, because an empty value is a valid kind that migrates to
   // "none". With the default "" alone, a missing entry would look just like it.
   if (!Dictionary_HasEntry(legacy.dict, "authentication.keyLocator")) {
      Log_Message("%s: Could not get authentication type.\n", function);
      return POLICY_BAD_VALUE;
   }
   char *kind = Dictionary_GetStringFmt(legacy.dict, "", "authentication.keyLocator");
   const char *auth = MigratedAuthType(kind != nullptr ? kind : "",
                                       Dictionary_GetBoolF(legacy.dict, false, "encryption.encrypted"),
                                       Dictionary_GetBoolF(legacy.dict, false,
                                                           "encryption.configProtected"));
   free(kind);
   if (auth == nullptr) {
      /* Nothing is changed for a kind this release cannot open. */
      Log_Message("%s: Saw unknown legacy auth type!\n", function);
      return POLICY_BAD_VALUE;
   }
   // A list of id and value pairs that ends with POLICY_PROP_END. The file just read is recorded
   // as a finalized policy that still needs its upgrade.
   int result = Policy_SetProperties(state, POLICY_PROP_CURRENT_AUTH, auth, POLICY_PROP_NEEDS_UPGRADE,
                                     1, POLICY_PROP_FINALIZED, 1, POLICY_PROP_REVERT_TO_INSTALL, 0,
                                     109, 0, 110, "flat", POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not set the legacy fields.\n", function);
      return result;
   }
   if (PolicyImcSetRequired(state, false) != POLICY_OK) {
      Log_Message("%s: Could not unset instance cust flag.\n", function);
      return POLICY_FAILED;
   }
   // Saved last, when all fields are in place. If the save fails, the migrated values remain in
   // the state although the file does not have them.
   result = Policy_SavePolicyFile(state);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not save the policy file.\n", function);
   }
   return result;
}

// Turns the password into its compare hash and adds that to a new key ring as the pass phrase.
// Either ring or cache may be NULL but not both, as the result would then have nowhere to go. With
// a cache the caller owns the returned ring; on failure *cache is NULL.
int
PolicyLegacyGetPassphraseRing(const char *password, KeyLocatorState *ring, KeySafeUserRing **cache)
{
   const char *function = "PolicyLegacyGetPassphraseRing";
   if (password == nullptr || (ring == nullptr && cache == nullptr)) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (cache != nullptr) {
      *cache = nullptr;
   }
   char *hash = nullptr;
   if (CryptoPass_HashForCompare(password, strlen(password), &hash) != 0 || hash == nullptr) {
      Log_Message("%s: Error mangling passphrase.\n", function);
      return POLICY_BAD_KEYS;
   }
   KeySafeUserRing *made = nullptr;
   int result = POLICY_OK;
   if (KeySafeUserRing_Create(&made) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: Error creeating keyring.\n", function);
      result = POLICY_BAD_KEYS;
   } else if (KeySafeUserRing_AddPasswordEx(made, hash, "AES-128", ring) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: Could not add passphrase to keyring.\n", function);
      result = POLICY_BAD_KEYS;
   }
   // The hash serves as the pass phrase itself, so it is as secret as the password and is wiped on
   // every path.
   WipeFree(hash);
   // The new ring is given away only on success and only to a caller that asked for it; otherwise
   // it is destroyed here.
   if (result != POLICY_OK || cache == nullptr) {
      KeySafeUserRing_Destroy(made);
   } else {
      *cache = made;
   }
   return result;
}

// Fetches the key of one directory object over a connection opened for this call only. Connecting
// and reading fail with the same code, and *key is NULL after either failure.
int
PolicyLegacyGetLdapKey(PolicyState *state, const char *server, const char *domain, int port,
                       bool ssl, const char *object, char **key)
{
   if (state == nullptr || key == nullptr) {
      Log_Message("PolicyLegacyGetLdapRing: Invalid args.\n");
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   VMLdap *connection = nullptr;
   if (VMLdap_Connect(server, domain, port, ssl, nullptr, nullptr, &connection) != 0) {
      Log_Message("PolicyLegacyGetLdapKey: Could not connect to ldap server.\n");
      return POLICY_DIRECTORY_KEY;
   }
   int result = POLICY_OK;
   // A call that reports success but delivers no key is treated as a failure, so POLICY_OK
   // guarantees a key.
   if (VMLdap_GetKey(connection, object, key) != 0 || *key == nullptr) {
      Log_Message("PolicyLegacyGetLdapKey: Could not get key from ldap server.\n");
      *key = nullptr;
      result = POLICY_DIRECTORY_KEY;
   }
   VMLdap_Close(connection);
   return result;
}

// Separates a script that cannot be read (POLICY_FILE_ERROR) from one whose contents changed
// (POLICY_BAD_SIGNATURE).
int
PolicyLegacyScriptCheckSecurity(const char *path, const uint8_t *digest, size_t digestLength)
{
   uint8_t *actual = nullptr;
   size_t actualLength = 0;
   if (Policy_SHA1HashOfFile(path, &actual, &actualLength) != POLICY_OK) {
      Log_Message("PolicyLegacyScriptCheckSecurity: Could not open file at %s\n", path);
      return POLICY_FILE_ERROR;
   }
   // The lengths are compared first, so memcmp never reads past the shorter buffer. A digest cut
   // to 10 bytes fails against the 20 bytes of a SHA-1 hash and does not match as a prefix.
   bool same = actualLength == digestLength && memcmp(actual, digest, digestLength) == 0;
   free(actual);
   if (!same) {
      Log_Message("PolicyLegacyScriptCheckSecurity: Security check failed for script at: %s\n",
                  path);
      return POLICY_BAD_SIGNATURE;
   }
   return POLICY_OK;
}

// Derives a key from what an authentication script prints. The locator text is an encoded list
// with at least two items and an optional third, the time-out in seconds. On success *key is a new
// string holding the exported key; on failure it is NULL.
int
PolicyLegacyGetScriptKey(PolicyState *state, const char *locatorText, const char *digestText,
                         char **key)
{
   const char *function = "PolicyLegacyGetScriptKey";
   if (state == nullptr || locatorText == nullptr || digestText == nullptr || key == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   size_t count = 0;
   char **parts = Util_DecodeStringList(locatorText, &count);
   if (parts == nullptr || count < 2) {
      Log_Message("%s: Invalid args.\n", function);
      // The decoder may have returned no list at all or one that is too short; the condition
      // covers both, so the items of a short list are still freed.
      for (size_t i = 0; parts != nullptr && i < count; i++) {
         free(parts[i]);
      }
      free(parts);
      return POLICY_INVALID_ARGS;
   }
   int32_t timeoutMs = kScriptTimeoutSec * 1000;
   if (count < 3) {
      Log_Message("%s: Timeout is not included in keylocator\n", function);
   } else {
      char *end = nullptr;
      // strtol reports an overflow only through errno and does not clear it on success, so an
      // older error would make a good number look bad.
      errno = 0;
      long seconds = strtol(parts[2], &end, 10);
      // The text must be a whole number from -1 to 2000000: "30" gives 30000 ms and "-1" is passed
      // on as -1, while "", "5s" and "3000000" fall back to 10000 ms. The upper bound keeps the
      // product in range, as 2000000 * 1000 is still below the int32_t maximum of 2147483647.
      if (*parts[2] == '\0' || *end != '\0' || errno != 0 || seconds < -1 || seconds > 2000000) {
         timeoutMs = kScriptTimeoutMs;
      } else {
         timeoutMs = seconds == -1 ? -1 : (int32_t)seconds * 1000;
      }
   }

   int result = POLICY_OK;
   uint8_t *digest = nullptr;
   size_t digestLength = 0;
   PolicyScriptEnvVar *pairs = nullptr;
   int pairCount = 0;
   char *output = nullptr;
   CryptoKey *scriptKey = nullptr;
   // The steps form one chain in which each runs only if those before it succeeded. The digest
   // check must stay first, because nothing may be run before it has passed.
   if (!Base64_DecodeAlloc(digestText, &digest, &digestLength) ||
       PolicyLegacyScriptCheckSecurity(parts[0], digest, digestLength) != POLICY_OK) {
      Log_Message("%s: Script %s failed hash check.\n", function, parts[0]);
      // Also the result for a digest that does not decode and for a script file that cannot be
      // read; the finer code of the check is not passed on.
      result = POLICY_BAD_SIGNATURE;
   } else if ((result = PolicyScriptBuildEnvironment(state, &pairs, &pairCount)) != POLICY_OK ||
              PolicyScriptHostRun(parts[1], timeoutMs, pairs, pairCount, &output) != POLICY_OK) {
      Log_Message("%s: Script didn't run succ1essfully.\n", function);
      result = POLICY_SCRIPT_FAILED;
   } else if (PolicyDeriveKey(output, strlen(output), kPolicyLegacyScriptSalt, &scriptKey) !=
                 POLICY_OK ||
              scriptKey == nullptr) {
      Log_Message("%s: Could not get pass2key.\n", function);
      result = POLICY_BAD_KEYS;
   } else {
      result = ExportLeafKey(scriptKey, function, key);
   }
   // Every branch of the chain arrives here, also those that stopped early. That is why all these
   // variables start as null or 0, and a new one must do the same.
   CryptoKey_Release(scriptKey);
   WipeFree(output);
   PolicyScriptFreeEnvironment(pairs, pairCount);
   free(digest);
   for (size_t i = 0; i < count; i++) {
      free(parts[i]);
   }
   free(parts);
   return result;
}

int
PolicyLegacyGetObfuscationKey(char **key)
{
   const char *function = "PolicyLegacyGetObfuscationKey";
   if (key == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   char *configPath = nullptr;
   if (!PolicyPath_Get(POLICYPATH_CONFIG, &configPath) || configPath == nullptr) {
      free(configPath);
      return POLICY_NO_MEMORY;
   }
   CryptoKey *obfuscation = nullptr;
   bool loaded = ObfuscationKeyFile_Load(configPath, &obfuscation);
   free(configPath);
   if (!loaded) {
      // Fetching the messages also clears them, so the reason goes to the log and does not leak
      // into a later message for the user.
      const char *pending = Msg_GetMessagesAndReset();
      Log_Message("%s: Could not retrieve obfuskey: %s\n", function, pending != nullptr ? pending : "");
      return POLICY_FILE_ERROR;
   }
   int result = ExportLeafKey(obfuscation, function, key);
   CryptoKey_Release(obfuscation);
   return result;
}

// Called by a key ring that meets an indirect locator; data is the PolicyState given to
// KeyLocator_AllocState. It picks the key source by locator type and returns the exported key as
// text, with a length that leaves out the closing NUL. When it returns false, *key is NULL and
// *length is 0.
bool
PolicyLegacyKeyLocatorCallback(KeyLocatorState *ring, void *data, const KeyLocatorIndirect *locator,
                               uint8_t **key, size_t *length)
{
   const char *function = "PolicyLegacyKeyLocatorCallback";
   (void)ring;
   PolicyState *state = (PolicyState *)data;
   *key = nullptr;
   *length = 0;
   char *text = nullptr;
   int result;
   switch (locator->type) {
   case KEYLOCATOR_TYPE_LDAP:
      // The locator's general fields stand here for server, domain, port, SSL flag and directory
      // object, in that order.
      result = PolicyLegacyGetLdapKey(state, locator->ldapFirst, locator->ldapSecond,
                                      locator->ldapNumber, locator->ldapFlag, locator->ldapThird,
                                      &text);
      if (result != POLICY_OK) {
         Log_Message("%s: Could not get LDAP key, error = %d", function, result);
      }
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      result = PolicyLegacyGetScriptKey(state, locator->scriptFirst, locator->scriptData, &text);
      if (result != POLICY_OK) {
         Log_Message("%s: Could not get script key, error = %d", function, result);
      }
      break;
   case KEYLOCATOR_TYPE_ROLE:
      /* The obfuscation role is the unnamed one; named roles belong to other releases. */
      if (locator->role != KEYLOCATOR_ROLE_OBFUSCATION) {
         Log_Message("%s: Unsupported role %d seen\n", function, locator->role);
         return false;
      }
      result = PolicyLegacyGetObfuscationKey(&text);
      break;
   case KEYLOCATOR_TYPE_PHRASE:
      // No log line here: a password is not something this callback can supply, and
      // PolicyLegacyAuthenticateMVM tries it separately.
      return false;
   default:
      Log_Message("%s: Unsupported key type %d seen\n", function, (int)locator->type);
      return false;
   }
   if (result != POLICY_OK || text == nullptr) {
      WipeFree(text);
      return false;
   }
   *key = (uint8_t *)text;
   *length = strlen(text);
   return true;
}

// Writes the state's machine id into a configuration and saves it at path. The callers do this
// only after the dictionary has been unlocked. False means that the id could not be read or the
// file not written.
bool
PolicyLegacyUpdateMasterID(PolicyState *state, Dictionary *dict, const char *path)
{
   char *master = nullptr;
   if (Policy_GetProperties(state, POLICY_PROP_MVMTID, &master, POLICY_PROP_END) != POLICY_OK ||
       master == nullptr) {
      Log_Message("PolicyLegacyUpdateMasterID: Could not get master id.\n");
      free(master);
      return false;
   }
   Dictionary_SetStringF(dict, master, "policy.vm.mvmtid");
   free(master);
   if (!Dictionary_Write(dict, path)) {
      Log_Message("PolicyLegacyUpdateMasterID: Could not write the config file.\n");
      Msg_Reset(false);
      return false;
   }
   return true;
}

// Opens the legacy configuration and passes the keys found on the way to userRing. It first tries
// the keys that the callback can resolve without the user, then the password. On success the
// configuration on disk has also received the machine id, so this is more than a check.
int
PolicyLegacyAuthenticateMVM(PolicyState *state, const char *configPath, const PolicyAuthInfo *info,
                            KeyLocatorState *userRing)
{
   const char *function = "PolicyLegacyAuthenticateMVM";
   if (state == nullptr || configPath == nullptr || info == nullptr || userRing == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   RingHolder legacy;
   if (!KeyLocator_AllocState(PolicyLegacyKeyLocatorCallback, state, &legacy.ring)) {
      Log_Message("%s: Could not allocate keylocator state.\n", function);
      return POLICY_BAD_KEYS;
   }
   // Must come before the first unlock: the keys resolved while opening the configuration are
   // collected in this cache, and its export below is what userRing receives.
   KeyLocator_EnableCache(legacy.ring);
   DictHolder config;
   if (!Dictionary_Load(config.dict, configPath, 0)) {
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   CacheHolder passphrase;
   if (!Opens(config.dict, legacy.ring, nullptr)) {
      if (info->type != POLICY_AUTH_PASSWORD) {
         // Differs from POLICY_WRONG_KEY below on purpose of the caller: only that code leads to
         // the message about refused credentials, while this one ends in the general failure text.
         return POLICY_BAD_KEYS;
      }
      int result = PolicyLegacyGetPassphraseRing(info->strings[0] != nullptr ? info->strings[0] : "",
                                                 legacy.ring, &passphrase.cache);
      if (result != POLICY_OK) {
         Log_Message("%s: Could not get passphrase ring.\n", function);
         return result;
      }
      if (!Opens(config.dict, legacy.ring, passphrase.cache)) {
         return POLICY_WRONG_KEY;
      }
   }
   if (!PolicyLegacyUpdateMasterID(state, config.dict, configPath)) {
      Log_Message("%s: Could not update master ID.\n", function);
      return POLICY_FILE_ERROR;
   }
   char *exported = nullptr;
   size_t length = 0;
   KeyLocatorError err = KeyLocator_ExportCache(legacy.ring, &exported, &length);
   if (err != KEYLOCATOR_SUCCESS) {
      Log_Message("%s: Error exporting keycache, klError = %d", function, err);
      return POLICY_BAD_KEYS;
   }
   KeyLocator_EnableCache(userRing);
   err = KeyLocator_ImportCache(userRing, exported, length);
   // The exported cache contains keys, so it is wiped before it is freed. The import's result is
   // tested only afterwards, so a failed import is cleaned up as well.
   PolicyWipeBuffer(exported, length);
   free(exported);
   if (err != KEYLOCATOR_SUCCESS) {
      Log_Message("%s: Error importing keycache, klError = %d", function, err);
      return POLICY_BAD_KEYS;
   }
   return POLICY_OK;
}

// Brings the backup configuration under the keys now in use. It tries the keys already in
// userRing, then the current password, then the first password, and only the last case needs a
// re-key. No backup file counts as success with *keys left NULL. A non-NULL *keys belongs to the
// caller.
int
PolicyLegacyHandleBackupConfig(PolicyState *state, const char *configPath, const char *backupPath,
                               KeyLocatorState *userRing, const PolicyAuthInfo *info,
                               const PolicyAuthInfo *firstInfo, KeySafeUserRing **keys)
{
   const char *function = "PolicyLegacyHandleBackupConfig";
   if (state == nullptr || configPath == nullptr || backupPath == nullptr || info == nullptr ||
       keys == nullptr || userRing == nullptr) {
      Log_Message("%s: Could not validate arguments.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *keys = nullptr;
   if (!FileExists(backupPath)) {
      return POLICY_OK;
   }
   DictHolder backup;
   if (!Dictionary_Load(backup.dict, backupPath, 0)) {
      Log_Message("%s: Could not load %s", function, backupPath);
      Msg_Reset(false);
      return POLICY_FILE_ERROR;
   }
   // Enough for a backup whose keys PolicyLegacyAuthenticateMVM already put into userRing; no
   // password is needed and *keys stays NULL.
   if (Opens(backup.dict, userRing, nullptr)) {
      if (!PolicyLegacyUpdateMasterID(state, backup.dict, backupPath)) {
         Log_Message("%s: Could not update master ID in bkp config.\n", function);
         return POLICY_FILE_ERROR;
      }
      return POLICY_OK;
   }
   if (info->type != POLICY_AUTH_PASSWORD) {
      Log_Message("%s: Could not unlock bkp config.\n", function);
      return POLICY_BAD_KEYS;
   }
   CacheHolder current;
   int result = PolicyLegacyGetPassphraseRing(info->strings[0] != nullptr ? info->strings[0] : "",
                                              nullptr, &current.cache);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not get passphrase ring.\n", function);
      return result;
   }
   DictHolder config;
   // Proves the current password on the main configuration before it is tried on the backup.
   // Otherwise a mistyped password would look like a backup under another password, and the user
   // would be asked for the first one.
   if (!Dictionary_Load(config.dict, configPath, 0) || !Opens(config.dict, userRing, current.cache)) {
      Msg_Reset(false);
      return POLICY_WRONG_KEY;
   }
   CacheHolder first;
   // The first password is optional. Without it, or with another authentication type, first.cache
   // stays NULL and the test further down asks for it.
   if (firstInfo != nullptr && firstInfo->type == POLICY_AUTH_PASSWORD &&
       (result = PolicyLegacyGetPassphraseRing(
           firstInfo->strings[0] != nullptr ? firstInfo->strings[0] : "", nullptr, &first.cache)) !=
          POLICY_OK) {
      Log_Message("%s: Could not get passphrase ring.\n", function);
      return result;
   }

   KeySafeUserRing *handed = nullptr;
   if (Opens(backup.dict, userRing, current.cache)) {
      if (!PolicyLegacyUpdateMasterID(state, backup.dict, backupPath)) {
         Log_Message("%s: Could not update master ID in bkp config.\n", function);
         return POLICY_FILE_ERROR;
      }
      // Cloned because the holder destroys its own ring when this function returns.
      KeySafeError err = KeySafeUserRing_Clone(current.cache, &handed);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         Log_Message("%s: Error cloning keyring,ksError = %d\n", function, err);
         return POLICY_BAD_KEYS;
      }
      *keys = handed;
      return POLICY_OK;
   }
   if (first.cache == nullptr || !Opens(backup.dict, userRing, first.cache)) {
      // Given both when no first password was supplied and when the supplied one does not open the
      // backup, so the caller can ask again in either case.
      return POLICY_NEEDS_FIRST_PASSWORD;
   }
   // Has to happen before the re-key: this dictionary was loaded from the file as it stood, and
   // writing it afterwards would replace the re-keyed file.
   if (!PolicyLegacyUpdateMasterID(state, backup.dict, backupPath)) {
      Log_Message("%s: Could not update master ID inbkp config.\n", function);
      return POLICY_FILE_ERROR;
   }
   // The ring that opens the file now comes first and the one it shall open with comes second, so
   // the backup ends up under the current password.
   if (VMEncryptor_RekeyConfig(backupPath, userRing, first.cache, current.cache) !=
       VMENCRYPTOR_SUCCESS) {
      Log_Message("%s: Could not rekey the backup config file.\n", function);
      return POLICY_BAD_KEYS;
   }
   KeySafeError err = KeySafeUserRing_Clone(first.cache, &handed);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: Error cloning keyring,ksError = %d\n", function, err);
      return POLICY_BAD_KEYS;
   }
   *keys = handed;
   return POLICY_OK;
}

// Unlocks the configuration and then its backup, if there is one; the backup is not touched unless
// the configuration opened. Success needs both. On failure the code decides between three
// messages: asking for the first password, refusing the credentials, or a general failure.
int
Policy_UnlockLegacyMVM(PolicyState *state, const char *configPath, KeyLocatorState *userRing,
                       const PolicyAuthInfo *info, const PolicyAuthInfo *firstInfo,
                       PolicyProgressFn progress, void *progressData, char **message)
{
   const char *function = "Policy_UnlockLegacyMVM";
   (void)progress;
   (void)progressData;
   if (state == nullptr || configPath == nullptr || userRing == nullptr || info == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   int result = PolicyLegacyAuthenticateMVM(state, configPath, info, userRing);
   if (result == POLICY_OK) {
      std::string backupPath = BackupConfigPath(configPath);
      if (!FileExists(backupPath.c_str())) {
         return POLICY_OK;
      }
      KeySafeUserRing *keys = nullptr;
      result = PolicyLegacyHandleBackupConfig(state, configPath, backupPath.c_str(), userRing, info,
                                              firstInfo, &keys);
      // Only the result code matters here, so the ring handed out for the backup is dropped at
      // once.
      KeySafeUserRing_Destroy(keys);
      if (result == POLICY_OK) {
         return POLICY_OK;
      }
   } else {
      Log_Message("%s: Could not unlock config file.\n", function);
   }
   // Remembered before any message is made, because a text that the caller already has must not be
   // replaced.
   bool hadMessage = message != nullptr && *message != nullptr;
   if (result == POLICY_NEEDS_FIRST_PASSWORD) {
      const char *password = info->strings[0] != nullptr ? info->strings[0] : "";
      // Records the current password in the state together with a flag, also when the caller
      // already has a message and no new text is made.
      Policy_SetProperties(state, 136, password, 135, 1, POLICY_PROP_END);
      if (!hadMessage) {
         char *product = Policy_GetProductMsgName();
         PolicySetMessage(message, Msg_FormatAlloc(
                                      "@&!*@*@(msg.policy.needLegacyPassword)This %s instance"
                                      "has a snapshot that is protected by a different password"
                                      "than the current one. You need to provide the first time"
                                      "password you used.",
                                      product != nullptr ? product : ""));
         free(product);
         return result;
      }
   } else if (result == POLICY_WRONG_KEY && !hadMessage) {
      PolicySetMessage(message, PolicyAuthFailureMessage(info->type));
      return result;
   }
   // Reached by all other errors, and by the two above when a message was already there. In that
   // case PolicySetMessage frees the new text and the earlier one stays.
   char *product = Policy_GetProductMsgName();
   char *failure = Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.failure)An internal error "
                                   "occured while performing %s authentication.",
                                   product != nullptr ? product : "");
   free(product);
   PolicySetMessage(message, failure);
   return result;
}
