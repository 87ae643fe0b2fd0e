/*
 * policyServerInstance.cpp --
 *
 *    The instance calls of the management-server link: creating the
 *    instance at activation, verifying it (and fetching its key) at each
 *    authentication, the instance key kept in the policy's cache so that
 *    the machine opens while the server is away, password changes, MAC
 *    addresses from the server's pool, the host report and the
 *    customization values of the package. Every client status goes
 *    through PolicyHandleJexaScError (policyServer.cpp).
 *
 *    Secrets: passwords travel in tokens that are freed by
 *    JexaSc_FreeAuthToken (which wipes them); instance key texts are wiped
 *    before they are freed; none of them is logged.
 */
#include "policy/policyInt.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/macAddr.h"
#include "misc/panic.h"
#include "platform/platSocket.h"
#include "user/msg.h"

namespace {


// The return value says whether the level could be read; the answer itself is in *clear, which is
// left alone on failure.
bool
RuntimeIsClear(PolicyState *state, bool *clear)
{
   std::string level;
   if (!PolicyGetString(state, POLICY_PROP_RUNTIME_CRYPTO, &level)) {
      return false;
   }
   *clear = Policy_CryptoLevelFromString(level.c_str()) == POLICY_CRYPTO_CLEAR;
   return true;
}

/* A new key cache holding the key: 0, or 9. */
int
CacheOfKey(CryptoKey *key, KeySafeUserRing **out)
{
   *out = nullptr;
   KeySafeUserRing *cache = nullptr;
   if (KeySafeUserRing_Create(&cache) != KEYSAFE_ERROR_SUCCESS) {
      return POLICY_BAD_KEYS;
   }
   // The caller keeps its own reference to the key and releases it later, whether or not the cache
   // was built.
   if (PolicyAddKeyToCache(cache, key) != POLICY_OK) {
      KeySafeUserRing_Destroy(cache);
      return POLICY_BAD_KEYS;
   }
   *out = cache;
   return POLICY_OK;
}

/* The wrapping key of the cached instance key for a credential (NULL for type 0). */
int
CredentialKey(const char *function, const PolicyAuthInfo *info, CryptoKey **key)
{
   *key = nullptr;
   // The result is a new key that the caller releases. For POLICY_AUTH_NONE it stays NULL with
   // POLICY_OK, so a null key is not a sign of failure here.
   switch (info->type) {
   case POLICY_AUTH_NONE:
      return POLICY_OK;
   case POLICY_AUTH_PASSWORD:
      if (PolicyDeriveKeyFromPassphrase(info->strings[0], key) != POLICY_OK) {
         Log_Message("%s: Could not derive key from password.\n", function);
         return POLICY_BAD_KEYS;
      }
      return POLICY_OK;
   case POLICY_AUTH_AD:
      if (PolicyGetADCredsKey(info, key) != POLICY_OK) {
         Log_Message("%s: Could not derive key from AD creds.\n", function);
         return POLICY_BAD_KEYS;
      }
      return POLICY_OK;
   // POLICY_AUTH_SCRIPT ends here as well and stops the process, so a script credential must be
   // handled before this is called, as PolicyServerSetupRuntimeAuthInfo does.
   default:
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
}

}  // namespace

// Turns a local credential into the client's token, which the caller frees with
// JexaSc_FreeAuthToken. For a password only strings[0] is used; for a directory login strings[0]
// is the user, strings[1] the password and strings[2] the domain.
int
PolicyServerTranslateToJexaScCreds(const PolicyAuthInfo *info, bool forActivation,
                                   JexaScAuthToken **token)
{
   if (info == nullptr || token == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *token = nullptr;
   switch (info->type) {
   // POLICY_OK with a null token: the server is then asked without a credential. Callers must
   // judge by the result and not by the pointer.
   case POLICY_AUTH_NONE:
   case POLICY_AUTH_SCRIPT:
      return POLICY_OK;
   // The same local type covers two things on the server: at activation the text is an activation
   // token, afterwards it is the instance's password.
   case POLICY_AUTH_PASSWORD:
      *token = forActivation ? JexaSc_AuthTokenNewToken(info->strings[0])
                             : JexaSc_AuthTokenNewPassword(info->strings[0]);
      return *token != nullptr ? POLICY_OK : POLICY_NO_MEMORY;
   case POLICY_AUTH_AD:
      *token = JexaSc_AuthTokenNewCredentials(info->strings[0], info->strings[1],
                                              info->strings[2]);
      return *token != nullptr ? POLICY_OK : POLICY_NO_MEMORY;
   default:
      Log_Message("%s: Unknown type.\n", "PolicyServerTranslateToJexaScCreds");
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
}

/* ---- The cached instance key ---- */

int
PolicyServerSetKeyInCache(PolicyState *state, const PolicyAuthInfo *info, CryptoKey *key)
{
   const char *function = "PolicyServerSetKeyInCache";
   bool clear = false;
   if (state == nullptr || info == nullptr || !RuntimeIsClear(state, &clear)) {
      return POLICY_INVALID_ARGS;
   }
   if (clear) {
      // Without a credential there is nothing that could be checked later, so no challenge is
      // written.
      if (info->type == POLICY_AUTH_NONE) {
         return POLICY_OK;
      }
      if (info->type != POLICY_AUTH_PASSWORD && info->type != POLICY_AUTH_AD) {
         Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
      }
      KeySafeUserRing *cache = nullptr;
      int result = PolicySetupPassphraseRing(nullptr, info, &cache);
      if (result == POLICY_OK) {
         result = PolicySetupClearCryptoAuth(state, cache, false, true);
      }
      if (result != POLICY_OK) {
         Log_Message("%s: Could not setup clear-auth.\n", function);
      }
      KeySafeUserRing_Destroy(cache);
      return result;
   }
   // Outside clear mode a missing key is an error by the caller; storing nothing silently would
   // show up only at the next offline start.
   if (key == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   CryptoKey *wrapping = nullptr;
   // For POLICY_AUTH_NONE the wrapping key stays NULL and is handed on as such to
   // PolicyStoreCachedInstanceKey.
   int result = CredentialKey(function, info, &wrapping);
   if (result == POLICY_OK) {
      result = PolicyStoreCachedInstanceKey(state, wrapping, key);
   }
   CryptoKey_Release(wrapping);
   return result;
}

// The offline counterpart of PolicyServerSetKeyInCache: proves the credential against the cache
// and returns a new ring with the instance key, which the caller destroys. In clear mode success
// leaves *out null, so a null ring together with POLICY_OK is a valid answer.
int
PolicyServerGetKeyFromCache(PolicyState *state, const PolicyAuthInfo *info, KeyLocatorState *,
                            KeySafeUserRing **out)
{
   const char *function = "PolicyServerGetKeyFromCache";
   if (state == nullptr || !state->usesServer || info == nullptr || out == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   // Comes before any look at the credential: once the cached policies have expired, even the
   // right password does not open the machine offline.
   if (!Policy_CheckCacheExpiration(state, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return POLICY_CACHED_POLICIES_EXPIRED;
   }
   int authLevel = 0;
   int result = PolicyGetCurrentCryptoLevels(state, &authLevel, nullptr);
   if (result != POLICY_OK) {
      return result;
   }
   // In clear mode the credential is only compared with the stored challenge. With
   // POLICY_AUTH_NONE there is no challenge, and the call succeeds as soon as the expiry check has
   // passed.
   if (authLevel == POLICY_CRYPTO_CLEAR) {
      if (info->type == POLICY_AUTH_NONE) {
         return POLICY_OK;
      }
      if (info->type != POLICY_AUTH_PASSWORD && info->type != POLICY_AUTH_AD) {
         Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
      }
      KeySafeUserRing *cache = nullptr;
      result = PolicySetupPassphraseRing(nullptr, info, &cache);
      if (result == POLICY_OK) {
         result = PolicyCheckClearCryptoAuth(state, cache);
      }
      if (result != POLICY_OK) {
         Log_Message("%s: Could not validate clear auth.\n", function);
      }
      KeySafeUserRing_Destroy(cache);
      return result;
   }
   CryptoKey *wrapping = nullptr;
   CryptoKey *instanceKey = nullptr;
   result = CredentialKey(function, info, &wrapping);
   if (result == POLICY_OK) {
      result = PolicyLoadCachedInstanceKey(state, wrapping, &instanceKey);
      // A load that reports success without a key is turned into an error here, so that CacheOfKey
      // does not get a null key.
      if (result == POLICY_OK && instanceKey == nullptr) {
         Log_Message("%s: Could not get instance key from cache.\n", function);
         result = POLICY_BAD_VALUE;
      }
   }
   if (result == POLICY_OK) {
      result = CacheOfKey(instanceKey, out);
   }
   // The ring in *out does not depend on these two references, so they are given up on success and
   // on failure alike.
   CryptoKey_Release(wrapping);
   CryptoKey_Release(instanceKey);
   return result;
}

// Prepares what the chosen runtime credential needs for later starts, and returns the ring to run
// with. A script brings its own ring; the other types use the given key, which is then also put
// into the cache. In clear mode no ring is returned and only the challenge is stored. On failure
// *out is null.
int
PolicyServerSetupRuntimeAuthInfo(PolicyState *state, KeyLocatorState *ring,
                                 const PolicyAuthInfo *info, CryptoKey *key,
                                 KeySafeUserRing **out, char **message)
{
   const char *function = "PolicyServerSetupRuntimeAuthInfo";
   if (state == nullptr || info == nullptr || out == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   bool clear = false;
   if (!RuntimeIsClear(state, &clear)) {
      Log_Message("Policy PSSRA: Could not determine runtime crypto type.\n");
      return POLICY_BAD_VALUE;
   }
   // Checked up front because the code below treats everything that is not a script as one of the
   // remaining known types.
   if (info->type < POLICY_AUTH_NONE || info->type > POLICY_AUTH_AD) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   int result = POLICY_OK;
   // The key argument plays no part here: the ring comes from PolicySetupScriptRing. Without
   // encryption that ring serves only to set up the challenge and is destroyed afterwards.
   if (info->type == POLICY_AUTH_SCRIPT) {
      KeySafeUserRing *cache = nullptr;
      result = PolicySetupScriptRing(state, ring, 1, &cache, message);
      if (result != POLICY_OK) {
         Log_Message(clear ? "%s: could not set up script ring for clear crypto authentication: "
                             "%d.\n"
                           : "%s: Setup script key failed.\n",
                     function, result);
      } else if (!clear) {
         *out = cache;
         // The ring now belongs to the caller; clearing the local pointer keeps the destroy call
         // below from releasing it.
         cache = nullptr;
      } else if ((result = PolicySetupClearCryptoAuth(state, cache, false, true)) != POLICY_OK) {
         Log_Message("%s: could not set up clear crypto script based authentication challenge: "
                     "%d.\n",
                     function, result);
      }
      KeySafeUserRing_Destroy(cache);
      return result;
   }
   if (!clear) {
      if (key == nullptr) {
         return POLICY_INVALID_ARGS;
      }
      // The ring is built first, then the key is stored for offline use. If the second step fails,
      // the ring is destroyed below, so the caller does not get a key that could not be cached.
      result = CacheOfKey(key, out);
      if (result == POLICY_OK && (result = PolicyServerSetKeyInCache(state, info, key)) !=
                                    POLICY_OK) {
         Log_Message("%s: Set key in cache failed.\n", function);
      }
   } else if ((result = PolicyServerSetKeyInCache(state, info, nullptr)) != POLICY_OK) {
      Log_Message("%s: Setup implicit key in cache failed.\n", function);
   }
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(*out);
      *out = nullptr;
   }
   return result;
}

/* ---- Instances ---- */

int
PolicyServerSetHostInfo(PolicyState *state, const char *instanceId)
{
   const char *function = "PolicyServerSetHostInfo";
   if (state == nullptr || instanceId == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *host = Hostinfo_HostName();
   if (host == nullptr || *host == '\0') {
      Log_Message("%s: Could not get host name.\n", function);
      free(host);
      return POLICY_OK;
   }
   std::string address;
   PlatAddrInfo hints = {};
   hints.family = AF_INET;
   PlatAddrInfo *list = nullptr;
   // On an error the list stays null and the loop below does not run, so the report goes out
   // without an address.
   int err = PlatSocket_GetAddrInfo(host, nullptr, &hints, &list);
   if (err != 0) {
      Log_Message("%s: %s.\n", function, PolicyWin32ErrorText(err));
   }
   for (PlatAddrInfo *a = list; a != nullptr && address.empty(); a = a->next) {
      if (a->family != AF_INET || a->addr == nullptr) {
         continue;
      }
      char text[INET_ADDRSTRLEN];
      const sockaddr_in *in = static_cast<const sockaddr_in *>(a->addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
          strcmp(text, "127.0.0.1") != 0) {
         address = text;
      }
   }
   PlatSocket_FreeAddrInfo(list);
   if (address.empty()) {
      Log_Message("%s: Could not get host IP.\n", function);
   }
   // The record only borrows its pointers: one is the host name and the other points into the
   // address string. Both must outlive the client call, which is why the name is freed at the end.
   JexaScHostInfo info = {host, address.empty() ? nullptr : const_cast<char *>(address.c_str())};
   JexaScStatus code = JexaSc_InstanceSetHostInfo(state->session, instanceId, &info);
   int result = PolicyHandleJexaScError(state, code, false, 0, nullptr);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not set host info on server.\n", function);
   }
   free(host);
   return result;
}

// Activates the machine. Local runtime keys come first, then the server creates the instance, then
// its id is saved, the host reported, the password set, the instance key imported and the instance
// record read. activationAuth proves the right to activate, while runtimeAuth is what the user
// will enter later; they can be of different types. Both rings belong to the caller and are null
// after a failure; they can also be null after success, as in clear mode.
int
PolicyServerCreateInstance(PolicyState *state, KeyLocatorState *ring,
                           const PolicyAuthInfo *activationAuth, const PolicyAuthInfo *runtimeAuth,
                           KeySafeUserRing **outKeys, KeySafeUserRing **outRuntimeKeys,
                           char **message)
{
   const char *function = "PolicyServerCreateInstance";
   if (state == nullptr || activationAuth == nullptr || runtimeAuth == nullptr ||
       outKeys == nullptr || outRuntimeKeys == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *outKeys = nullptr;
   *outRuntimeKeys = nullptr;
   std::string packageId;
   bool pocket = false;
   bool clear = false;
   // The results are not tested here: a failed read leaves the id empty, which the next check
   // rejects, and leaves pocket false.
   PolicyGetString(state, POLICY_PROP_PACKAGE_ID, &packageId);
   Policy_GetProperties(state, POLICY_PROP_POCKET, &pocket, POLICY_PROP_END);
   if (packageId.empty() || !RuntimeIsClear(state, &clear)) {
      if (message != nullptr) {
         // This text replaces a message that is already there, unlike the calls that go through
         // PolicyHandleJexaScError for an ordinary error.
         free(*message);
         *message = Msg_FormatAlloc("@&!*@*@(msg.policy.notFinalized)Access to this Jexa is "
                                    "blocked. This Jexa was not installed properly or has been "
                                    "corrupted.");
      }
      return POLICY_FAILED;
   }
   int result = POLICY_OK;
   CryptoKey *runtimeKey = nullptr;
   char *runtimeKeyText = nullptr;
   size_t runtimeKeyLength = 0;
   JexaScAuthToken *token = nullptr;
   char *instanceId = nullptr;
   char *instanceKeyText = nullptr;
   CryptoKey *instanceKey = nullptr;
   // In clear mode no runtime key is made, and its text stays null in the create call. The runtime
   // credential is prepared before the server is asked, so that a local failure, for example in
   // the script, does not leave an instance on the server.
   if (!clear && ((runtimeKey = PolicyCreateRandomKey()) == nullptr ||
                  PolicyExportKey(runtimeKey, &runtimeKeyText, &runtimeKeyLength) != POLICY_OK)) {
      result = POLICY_BAD_KEYS;
   } else if ((result = PolicyServerSetupRuntimeAuthInfo(state, ring, runtimeAuth, runtimeKey,
                                                         outRuntimeKeys, message)) != POLICY_OK) {
      Log_Message("%s: Could not setup runtime auth.\n", function);
   } else if ((result = PolicyServerTranslateToJexaScCreds(activationAuth, true, &token)) ==
              POLICY_OK) {
      JexaScStatus code = JexaSc_InstanceCreate(state->session, token, packageId.c_str(),
                                                runtimeKeyText, &instanceId, &instanceKeyText);
      // Handled ahead of the general mapping, because at activation this code deserves its own
      // text about the valid date range. PolicyHandleJexaScError is not called for it, so the
      // stored connection state stays as it was.
      if (code == 27) {
         Log_Message("%s: Could not create instance because Jexa virtual machine is "
                     "expired/not valid.\n",
                     function);
         PolicySetMessage(message, Msg_FormatAlloc(
                                      "@&!*@*@(msg.policy.expiration.masterExpired)This Jexa "
                                      "could not be activated because today's date is not "
                                      "within the valid range specified by your Jexa "
                                      "administrator."));
         result = POLICY_SERVER_ERROR;
      } else {
         result = PolicyHandleJexaScError(state, code, false, 0, message);
      }
   }
   // The id is written to the policy file before the host report and the password change, so that
   // the machine still knows its instance if one of those fails. For a directory login the user
   // and domain are kept as well, but not the password in strings[1].
   if (result == POLICY_OK) {
      result = Policy_SetProperties(state, POLICY_PROP_INSTANCE_ID, instanceId, POLICY_PROP_END);
      if (result != POLICY_OK) {
         Log_Message("%s: error setting instance ID: %d.\n", function, result);
      } else if (activationAuth->type == POLICY_AUTH_AD &&
                 (result = Policy_SetProperties(state, POLICY_PROP_LAST_AD_USER,
                                                activationAuth->strings[0],
                                                POLICY_PROP_LAST_AD_DOMAIN,
                                                activationAuth->strings[2], POLICY_PROP_END)) !=
                    POLICY_OK) {
         Log_Message("%s: error caching AD username and domain: %d.\n", function, result);
      } else if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
         Log_Message("%s: error saving policy file: %d.\n", function, result);
      } else if ((result = PolicyServerSetHostInfo(state, instanceId)) != POLICY_OK) {
         Log_Message("%s: Could not publish hostinfo for this instance.\n", function);
      }
   }
   // The create call received only the activation credential, so the runtime password has to be
   // set in a step of its own once the instance has an id.
   if (result == POLICY_OK && runtimeAuth->type == POLICY_AUTH_PASSWORD) {
      JexaScStatus code = JexaSc_InstanceChangePassword(state->session, instanceId, "",
                                                        runtimeAuth->strings[0]);
      result = PolicyHandleJexaScError(state, code, false, 0, message);
   }
   if (result == POLICY_OK) {
      // The server need not send a key. That is accepted: a pocket machine with encryption then
      // takes its implicit key, and in the other cases *outKeys stays null.
      if (instanceKeyText == nullptr || *instanceKeyText == '\0') {
         if (pocket && !clear &&
             (result = PolicyRetrieveImplicitAuthKey(state, ring, outKeys)) != POLICY_OK) {
            Log_Message("%s: failed to get implicit authentication key for Pocket Jexa: %d.\n",
                        function, result);
         }
      } else if (PolicyImportKey(instanceKeyText, strlen(instanceKeyText), &instanceKey) !=
                    POLICY_OK ||
                 CacheOfKey(instanceKey, outKeys) != POLICY_OK) {
         result = POLICY_BAD_KEYS;
      }
   }
   // Fetched right away, so that expiry and the other flags are already known at the first start
   // and do not have to wait for a policy refresh.
   if (result == POLICY_OK && (result = PolicyServerGetInstanceInfo(state, message)) !=
                                 POLICY_OK) {
      Log_Message("%s: Could not get instance info.\n", function);
   }
   // A late failure, such as in the instance record, comes after the rings have been filled. They
   // are withdrawn here, so that the caller never has to release keys after an error.
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(*outKeys);
      *outKeys = nullptr;
      KeySafeUserRing_Destroy(*outRuntimeKeys);
      *outRuntimeKeys = nullptr;
   }
   JexaSc_FreeAuthToken(token);
   CryptoKey_Release(runtimeKey);
   CryptoKey_Release(instanceKey);
   // The exported text is the runtime key in readable form. It is overwritten with the length the
   // export returned before it is freed.
   if (runtimeKeyText != nullptr) {
      PolicyWipeBuffer(runtimeKeyText, runtimeKeyLength);
      free(runtimeKeyText);
   }
   PolicyWipeFree(instanceKeyText);
   free(instanceId);
   return result;
}

// Checks the instance and, if a credential is given, proves it by asking the server for the
// instance key. With allowCache a lost server leads to the cached key instead. If outKeys is null
// only the check is made and info may be null. After success *outKeys can still be null in clear
// mode.
int
PolicyServerVerifyInstance(PolicyState *state, KeySafeUserRing **outKeys, KeyLocatorState *ring,
                           const PolicyAuthInfo *info, bool allowCache, char **message)
{
   const char *function = "PolicyServerVerifyInstance";
   if (state == nullptr || (outKeys != nullptr && info == nullptr)) {
      return POLICY_INVALID_ARGS;
   }
   if (outKeys != nullptr) {
      *outKeys = nullptr;
   }
   std::string instanceId;
   // This is the outcome of the last client call. If that one did not reach the server, no new
   // attempt is made here and the code below stays at JEXASC_UNREACHABLE, which is then judged
   // like a fresh failure.
   bool connected = true;
   if (!PolicyGetString(state, POLICY_PROP_INSTANCE_ID, &instanceId) ||
       Policy_GetProperties(state, POLICY_PROP_SERVER_CONNECTED, &connected, POLICY_PROP_END) !=
          POLICY_OK) {
      Log_Message("Policy PSVI: Could not get instance id or connection status.\n");
      return POLICY_FAILED;
   }
   if (instanceId.empty()) {
      return POLICY_FAILED;
   }
   // The three client calls share this variable, and each runs only if the one before succeeded.
   // Its final value decides further down between the server's key and the cached one.
   JexaScStatus code = JEXASC_UNREACHABLE;
   int32_t flags = 0;
   char *keyText = nullptr;
   int result = POLICY_OK;
   if (connected) {
      code = JexaSc_InstanceGetStatus(state->session, instanceId.c_str(), &flags);
      if (code != JEXASC_OK) {
         flags = 0;   /* not read */
         result = PolicyHandleJexaScError(state, code, allowCache, flags, message);
      }
      if (code == JEXASC_OK && info != nullptr) {
         JexaScAuthToken *token = nullptr;
         result = PolicyServerTranslateToJexaScCreds(info, false, &token);
         if (result == POLICY_OK) {
            // The server checks the credential as part of this call. The flags read before are
            // passed to the error mapping, since code 30 can only be told apart as revoked,
            // expired or replaced with their help.
            code = JexaSc_InstanceGetKey(state->session, token, instanceId.c_str(), &keyText);
            if (code != JEXASC_OK) {
               result = PolicyHandleJexaScError(state, code, allowCache, flags, message);
            }
         }
         JexaSc_FreeAuthToken(token);
      }
      if (code == JEXASC_OK && result == POLICY_OK) {
         code = JexaSc_InstanceVerify(state->session, instanceId.c_str());
      }
   }
   // An error mapped above is final and is not mapped again. What arrives here is the result of
   // the verify call, a failure the cache has covered, or the preset code when no call was made.
   if (result == POLICY_OK) {
      result = PolicyHandleJexaScError(state, code, allowCache, flags, message);
   }
   if (result == POLICY_OK && outKeys != nullptr) {
      // The result alone cannot tell whether the server answered, because a tolerated failure is
      // POLICY_OK too; the client code can.
      if (code == JEXASC_OK) {
         if (keyText == nullptr || *keyText == '\0') {
            // The level starts at 0 and the result of the call is not tested. A missing key is
            // accepted only if the machine's authentication level is clear; then just the
            // challenge for offline use is renewed.
            int authLevel = 0;
            PolicyGetCurrentCryptoLevels(state, &authLevel, nullptr);
            if (authLevel != POLICY_CRYPTO_CLEAR) {
               Log_Message("%s: Null key for non-clear MVMs.\n", function);
               result = POLICY_BAD_VALUE;
            } else {
               result = PolicyServerSetKeyInCache(state, info, nullptr);
            }
         } else {
            // The key is put into the cache again at every successful start, so the offline copy
            // follows the credential that the server has just accepted, for example after the
            // password was changed elsewhere.
            CryptoKey *key = nullptr;
            if (PolicyImportKey(keyText, strlen(keyText), &key) != POLICY_OK ||
                CacheOfKey(key, outKeys) != POLICY_OK) {
               result = POLICY_BAD_KEYS;
            } else {
               result = PolicyServerSetKeyInCache(state, info, key);
            }
            CryptoKey_Release(key);
         }
      } else {
         result = PolicyServerGetKeyFromCache(state, info, ring, outKeys);
      }
   }
   // Also covers the case where the ring was built but caching the key failed.
   if (result != POLICY_OK && outKeys != nullptr) {
      KeySafeUserRing_Destroy(*outKeys);
      *outKeys = nullptr;
   }
   PolicyWipeFree(keyText);
   return result;
}

// False also stands for unknown: without a session, or before the client has server information,
// there is no way to tell.
bool
PolicyServerUsesDirectory(PolicyState *state)
{
   if (state == nullptr || !state->usesServer || state->session == nullptr) {
      return false;
   }
   const JexaScServerInfo *info = JexaSc_ServerInfo(state->session);
   return info != nullptr && info->directoryAuth != 0;
}

// Changes the password on the server first and then moves the cached instance key to the new
// credential. The type argument, not the type inside oldAuth, selects which kind of change is
// made. The old credential is proved by fetching the instance key with it, and that key is also
// what has to be wrapped anew.
int
PolicyServerChangePassword(PolicyState *state, int type, const PolicyAuthInfo *oldAuth,
                           const PolicyAuthInfo *newAuth, char **message)
{
   const char *function = "PolicyServerChangePassword";
   if (state == nullptr || !state->usesServer || oldAuth == nullptr || newAuth == nullptr ||
       !Policy_CanChangePassword(state)) {
      return POLICY_INVALID_ARGS;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == nullptr) {
      return POLICY_NO_MEMORY;
   }
   // Copied out because the action record is freed at once, while the answer is needed only at the
   // very end.
   bool updatePending = action->needsPolicyUpdate;
   free(action);
   std::string instanceId;
   if (!PolicyGetString(state, POLICY_PROP_INSTANCE_ID, &instanceId)) {
      Log_Message("%s: Could not get instance id.\n", function);
      return POLICY_FAILED;
   }
   if (instanceId.empty()) {
      return POLICY_FAILED;
   }
   int32_t flags = 0;
   JexaScStatus code = JexaSc_InstanceGetStatus(state->session, instanceId.c_str(), &flags);
   if (code != JEXASC_OK) {
      flags = 0;   /* not read */
   }
   // The cache may cover a lost server at this point, so POLICY_OK does not prove a connection.
   // The key request that follows allows no cache, and a server that is still away is reported
   // there.
   int result = PolicyHandleJexaScError(state, code, true, flags, message);
   if (result != POLICY_OK) {
      return result;
   }
   JexaScAuthToken *oldToken = nullptr;
   char *keyText = nullptr;
   CryptoKey *key = nullptr;
   if ((result = PolicyServerTranslateToJexaScCreds(oldAuth, false, &oldToken)) != POLICY_OK) {
      Log_Message("%s: Error translating into jexasc creds.\n", function);
   } else {
      code = JexaSc_InstanceGetKey(state->session, oldToken, instanceId.c_str(), &keyText);
      result = PolicyHandleJexaScError(state, code, false, flags, message);
      if (result != POLICY_OK) {
         // A password change without the instance key would leave nothing to put into the cache,
         // so it stops here. An empty key text is accepted: key then stays null, which
         // PolicyServerSetKeyInCache allows in clear mode.
         Log_Message("%s: Could not get instance key.\n", function);
      } else if (keyText != nullptr && *keyText != '\0' &&
                 PolicyImportKey(keyText, strlen(keyText), &key) != POLICY_OK) {
         Log_Message("%s: Could not import key.\n", function);
         result = POLICY_BAD_KEYS;
      }
   }
   if (result == POLICY_OK) {
      // The two types keep the password in different places: strings[0] for a plain password,
      // strings[1] for a directory login, whose user and domain reach the server through oldToken.
      if (type == POLICY_AUTH_PASSWORD) {
         if (newAuth->strings[0] == nullptr) {
            Log_Message("%s: new password not set.\n", function);
            result = POLICY_INVALID_ARGS;
         } else {
            code = JexaSc_InstanceChangePassword(state->session, instanceId.c_str(),
                                                 oldAuth->strings[0], newAuth->strings[0]);
         }
      } else if (type == POLICY_AUTH_AD) {
         if (oldAuth->strings[1] == nullptr || newAuth->strings[1] == nullptr) {
            Log_Message("%s: old and new password not set.\n", function);
            result = POLICY_INVALID_ARGS;
         } else {
            code = JexaSc_InstanceChangeCredentials(state->session, instanceId.c_str(), oldToken,
                                                    newAuth->strings[1]);
         }
      } else {
         Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
      }
      // Skipped when an argument was missing: no change was requested then, and code still holds
      // the success of the key request.
      if (result == POLICY_OK) {
         result = PolicyHandleJexaScError(state, code, false, 0, message);
      }
      // Runs only after the server has accepted the change, so the cached key is not wrapped under
      // a password that was refused. While a policy update is pending the cache is left as it is.
      if (result == POLICY_OK && !updatePending &&
          (result = PolicyServerSetKeyInCache(state, newAuth, key)) != POLICY_OK) {
         Log_Message("%s: Rekeying of cached key failed.\n", function);
      }
   }
   JexaSc_FreeAuthToken(oldToken);
   CryptoKey_Release(key);
   PolicyWipeFree(keyText);
   return result;
}

// Fetches a MAC address for this instance from the server's pool. The caller frees *address and
// must test it even after POLICY_OK, since it stays null when the server answers with code 24.
int
PolicyServerGetMACAddressFromPool(PolicyState *state, char **address, char **message)
{
   const char *function = "PolicyServerGetMACAddressFromPool";
   if (state == nullptr || address == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *address = nullptr;
   std::string instanceId;
   if (!PolicyGetString(state, POLICY_PROP_INSTANCE_ID, &instanceId) || instanceId.empty()) {
      Log_Message("%s: could not get instance ID.\n", function);
      return POLICY_FAILED;
   }
   char *text = nullptr;
   JexaScStatus code = JexaSc_InstanceGetMACAddress(state->session, instanceId.c_str(), &text);
   // Not treated as an error: there is no message, no address, and no update of the connection
   // state, as PolicyHandleJexaScError is not called.
   if (code == 24) {
      free(text);
      return POLICY_OK;
   }
   // Collected apart from the caller's message, because it is to be placed inside a longer
   // sentence about the MAC address further down.
   char *serverMessage = nullptr;
   int result = POLICY_OK;
   if (code != JEXASC_OK) {
      result = PolicyHandleJexaScError(state, code, false, 0, &serverMessage);
      if (result != POLICY_OK) {
         Log_Message("%s: server error: %d.\n", function, result);
      }
   } else if (uint8_t bytes[6]; text == nullptr || !MacAddr_Parse(text, bytes)) {
      /* Empty, or what the VM process would refuse to read as a static address. */
      Log_Message("%s: bad MAC address.\n", function);
      result = POLICY_SERVER_ERROR;
   }
   // The text changes hands: the caller owns it from now on, and the cleared pointer turns the
   // free call at the end into a no-op.
   if (result == POLICY_OK) {
      *address = text;
      text = nullptr;
   } else if (message != nullptr && *message == nullptr) {
      const char *inner = serverMessage != nullptr ? serverMessage : *message;
      *message = inner != nullptr
                    ? Msg_FormatAlloc("@&!*@*@(msg.policy.getMACError)There was an error setting "
                                      "up this Jexa's MAC address: %s",
                                      inner)
                    : Msg_FormatAlloc("@&!*@*@(msg.policy.getMACInternalError)There was an "
                                      "internal error setting up this Jexa's MAC address.");
   }
   free(serverMessage);
   free(text);
   return result;
}

// Fetches the customization values of the package and stores them in the state. No cache is
// allowed, so a lost server is an error here.
int
PolicyServerGetImcData(PolicyState *state, char **message)
{
   std::string packageId;
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   if (!PolicyGetString(state, POLICY_PROP_PACKAGE_ID, &packageId) || packageId.empty()) {
      Log_Message("Policy: Could not get pkgid for img cust.\n");
      return POLICY_FAILED;
   }
   JexaScUserData *values = nullptr;
   int32_t count = 0;
   JexaScStatus code = JexaSc_UserDataList(state->session, packageId.c_str(), &values, &count);
   int result = PolicyHandleJexaScError(state, code, false, 0, message);
   // Stops at the first value that cannot be stored and returns POLICY_FAILED; the ones before it
   // are not taken back. After a failed client call the loop does not run at all.
   for (int32_t i = 0; result == POLICY_OK && i < count; i++) {
      if (!PolicyImcSetValue(state, values[i].name, values[i].value, values[i].type)) {
         result = POLICY_FAILED;
      }
   }
   // Released after success and failure alike. Both variables start empty, so a call that returned
   // nothing passes null and 0.
   JexaSc_FreeUserDataArray(values, count);
   return result;
}
