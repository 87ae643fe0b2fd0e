/*
 * policyPackageProtect.cpp --
 *
 *    The keys a package is protected with. A server-managed template at a
 *    protected level gets a new random protection key (its text goes to
 *    the management server); a standalone one the implicit key (no
 *    activation) or the activation password, which at the clear level only
 *    makes the clear-crypto challenge. A pocket deployment wraps the
 *    protection keys into a key safe under the pocket password (or, when
 *    none is given, the product's fixed obfuscation password), so that the
 *    copy on removable media opens with that password alone.
 *
 *    Secrets: the rings and keys made here are destroyed on every path;
 *    the pocket password is never logged.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>

#include "config/preference.h"
#include "crypto/crypto.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"

namespace {

/*
 * The default of the password that protects pocket deployments made
 * without one (the setting "policy.pocketObfuscationPassword"): the same
 * for every installation, as a copy made on one host opens on another.
 */
const char kPocketPasswordDefault[] = "qorvendelix";

/* A new ring with one password under "AES-128"; the texts name the two failures. */
int
PasswordRing(const char *function, const char *password, const char *createText,
             const char *addText, KeySafeUserRing **out)
{
   *out = nullptr;
   KeySafeUserRing *ring = nullptr;
   KeySafeError err = KeySafeUserRing_Create(&ring);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message(createText, function, KeySafeError_ToString(err));
      return POLICY_BAD_KEYS;
   }
   if ((err = KeySafeUserRing_AddPassword(ring, password, "AES-128")) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message(addText, function, KeySafeError_ToString(err));
      KeySafeUserRing_Destroy(ring);
      return POLICY_BAD_KEYS;
   }
   *out = ring;
   return POLICY_OK;
}

}  // namespace

char *
Policy_GetPocketJexaObfuscationPassword(void)
{
   return Preference_GetStringDup("policy.pocketObfuscationPassword", kPocketPasswordDefault);
}

int
PolicyGetPocketJexaPasswordRing(const char *password, KeySafeUserRing **ring)
{
   const char *function = "PolicyGetPocketJexaPasswordRing";
   if (ring == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *fixed = password == nullptr ? Policy_GetPocketJexaObfuscationPassword() : nullptr;
   int result = PasswordRing(function, password != nullptr ? password : fixed,
                             "%s: failed to create key ring for pocket Jexa password: %s.\n",
                             "%s: failed to add password to key pocket Jexa password ring: %s.\n",
                             ring);
   PolicyWipeFree(fixed);
   return result;
}

int
PolicySetupServerMVMPackageProtection(PolicyState *state, CryptoKey **key, KeySafeUserRing **ring)
{
   const char *function = "PolicySetupServerMVMPackageProtection";
   *key = nullptr;
   *ring = nullptr;
   int level = 0;
   int result = PolicyGetCurrentCryptoLevels(state, nullptr, &level);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get current crypto level: %d.\n", function, result);
      return POLICY_BAD_VALUE;
   }
   if (level == POLICY_CRYPTO_CLEAR) {
      return POLICY_OK;
   }
   CryptoKey *made = PolicyCreateRandomKey();
   if (made == nullptr) {
      Log_Message("%s: unable to create protection key.\n", function);
      return POLICY_BAD_KEYS;
   }
   KeySafeUserRing *keys = nullptr;
   KeySafeError err = KeySafeUserRing_Create(&keys);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: error creating user ring: %s.\n", function, KeySafeError_ToString(err));
      CryptoKey_Release(made);
      return POLICY_BAD_KEYS;
   }
   if ((err = KeySafeUserRing_AddKey(keys, made)) != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("%s: error adding key to ring: %s.\n", function, KeySafeError_ToString(err));
      KeySafeUserRing_Destroy(keys);
      CryptoKey_Release(made);
      return POLICY_BAD_KEYS;
   }
   *key = made;
   *ring = keys;
   return POLICY_OK;
}

int
PolicySetupNonServerMVMPackageProtection(PolicyState *state, const char *password,
                                         bool *implicitKey, bool *clearChallenge,
                                         KeySafeUserRing **ring)
{
   const char *function = "PolicySetupNonServerMVMPackageProtection";
   *implicitKey = false;
   *clearChallenge = false;
   *ring = nullptr;
   int level = 0;
   int result = PolicyGetCurrentCryptoLevels(state, nullptr, &level);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get current crypto level: %d.\n", function, result);
      return POLICY_BAD_VALUE;
   }
   char *auth = nullptr;
   result = Policy_GetProperties(state, POLICY_PROP_SETUP_AUTH, &auth, POLICY_PROP_END);
   int type = Policy_AuthTypeFromString(auth);
   free(auth);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get activation auth type: %d.\n", function, result);
      return result;
   }
   if (type == POLICY_AUTH_NONE) {
      if (level != POLICY_CRYPTO_CLEAR) {
         if ((result = PolicySetupImplicitAuthKey(state, nullptr, ring)) != POLICY_OK) {
            Log_Message("%s: could not set up implicit authentication key: %d.\n", function,
                        result);
            return result;
         }
         *implicitKey = true;
      }
      return POLICY_OK;
   }
   if (type != POLICY_AUTH_PASSWORD) {
      /* A standalone template can only be activated without or with a password. */
      Log_Message("%s: activation type %d cannot be packaged for a standalone template.\n",
                  function, type);
      return POLICY_BAD_VALUE;
   }
   if (password == nullptr) {
      Log_Message("%s: password not specified for password authentication.\n", function);
      return POLICY_BAD_VALUE;
   }
   KeySafeUserRing *keys = nullptr;
   if ((result = PasswordRing(function, password, "%s: failed to create key ring: %s.\n",
                              "%s: failed add password to key ring: %s.\n", &keys)) != POLICY_OK) {
      return result;
   }
   if (level != POLICY_CRYPTO_CLEAR) {
      *ring = keys;
      return POLICY_OK;
   }
   result = PolicySetupClearCryptoAuth(state, keys, false, false);
   KeySafeUserRing_Destroy(keys);
   if (result != POLICY_OK) {
      Log_Message("%s: could not set up clear crypto password based authentication challenge: "
                  "%d.\n",
                  function, result);
      return result;
   }
   *clearChallenge = true;
   return POLICY_OK;
}

int
PolicySetupForPocketJexaDeployment(PolicyState *state, const PolicyPackageOptions *options,
                                   bool implicitKey, bool clearChallenge, CryptoKey **key,
                                   KeySafeUserRing **ring)
{
   const char *function = "PolicySetupForPocketJexaDeployment";
   char *pkgText = nullptr, *runtimeText = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkgText,
                                     POLICY_PROP_RUNTIME_CRYPTO, &runtimeText, POLICY_PROP_END);
   int pkgLevel = Policy_CryptoLevelFromString(pkgText);
   int runtimeLevel = Policy_CryptoLevelFromString(runtimeText);
   free(pkgText);
   free(runtimeText);
   if (result != POLICY_OK || pkgLevel < 0 || runtimeLevel < 0) {
      result = result != POLICY_OK ? result : POLICY_BAD_VALUE;
      Log_Message("%s: error getting crypto levels: %d.\n", function, result);
      return result;
   }
   if (options->pocketPassword == nullptr && !implicitKey && pkgLevel != POLICY_CRYPTO_CLEAR) {
      Log_Message("%s: pocketJexaPassword is NULL when it shouldn't be.\n", function);
      return POLICY_INVALID_ARGS;
   }
   KeySafeUserRing *pocket = nullptr;
   if ((result = PolicyGetPocketJexaPasswordRing(options->pocketPassword, &pocket)) != POLICY_OK) {
      Log_Message("%s: error getting pocket Jexa password ring: %d.\n", function, result);
      return result;
   }
   bool serverManaged = state->usesServer;
   if (runtimeLevel == POLICY_CRYPTO_CLEAR) {
      if (!clearChallenge && !serverManaged && *ring != nullptr &&
          (result = PolicySetupClearCryptoAuth(state, *ring, false, false)) != POLICY_OK) {
         Log_Message("%s: could not set up clear crypto password based auth challenge: %d.\n",
                     function, result);
      }
   } else {
      KeySafeUserRing *protection = *ring;
      KeySafeUserRing *implicit = nullptr;
      if (protection == nullptr) {
         if ((result = PolicySetupImplicitAuthKey(state, nullptr, &implicit)) != POLICY_OK) {
            Log_Message("%s: could not set up implicit authentication key: %d.\n", function,
                        result);
         }
         protection = implicit;
      }
      char *exported = nullptr, *safeText = nullptr;
      size_t exportedLength = 0, safeLength = 0;
      KeySafe *safe = nullptr;
      KeySafeError err = KEYSAFE_ERROR_SUCCESS;
      if (result == POLICY_OK &&
          (err = KeySafeUserRing_Export(protection, false, &exported, &exportedLength)) !=
             KEYSAFE_ERROR_SUCCESS) {
         Log_Message("%s: failed to export original protection keys: %s.\n", function,
                     KeySafeError_ToString(err));
         result = POLICY_BAD_KEYS;
      }
      if (result == POLICY_OK &&
          (err = KeySafe_Create(pocket, reinterpret_cast<const uint8_t *>(exported),
                                exportedLength, &safe)) != KEYSAFE_ERROR_SUCCESS) {
         Log_Message("%s: failed to create key safe for protection keys: %s.\n", function,
                     KeySafeError_ToString(err));
         result = POLICY_BAD_KEYS;
      }
      if (result == POLICY_OK &&
          (err = KeySafe_Export(safe, &safeText, &safeLength)) != KEYSAFE_ERROR_SUCCESS) {
         Log_Message("%s: failed to export key safe for protection keys: %s.\n", function,
                     KeySafeError_ToString(err));
         result = POLICY_BAD_KEYS;
      }
      if (result == POLICY_OK &&
          (result = Policy_SetProperties(state, 54, safeText, POLICY_PROP_CLEAR_CHALLENGE, "",
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: error clearing old auth challenge: %d.\n", function, result);
      }
      KeySafe_Destroy(safe);
      if (exported != nullptr) {
         PolicyWipeBuffer(exported, exportedLength);
         free(exported);
      }
      free(safeText);
      KeySafeUserRing_Destroy(implicit);
   }
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(pocket);
      return result;
   }
   KeySafeUserRing_Destroy(*ring);
   *ring = nullptr;
   if (pkgLevel != POLICY_CRYPTO_CLEAR) {
      *ring = pocket;
   } else {
      result = PolicySetupClearCryptoAuth(state, pocket, true, false);
      KeySafeUserRing_Destroy(pocket);
      if (result != POLICY_OK) {
         Log_Message("%s: error setting up deployment clear crypto challenge: %d.\n", function,
                     result);
         return result;
      }
   }
   if (runtimeLevel == POLICY_CRYPTO_CLEAR && *key != nullptr) {
      CryptoKey_Release(*key);
      *key = nullptr;
   }
   return POLICY_OK;
}

int
PolicySetupPackageProtection(PolicyState *state, const PolicyPackageOptions *options,
                             const char *password, CryptoKey **key, KeySafeUserRing **ring)
{
   const char *function = "PolicySetupPackageProtection";
   if (state == nullptr || options == nullptr || key == nullptr || ring == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *key = nullptr;
   *ring = nullptr;
   bool implicitKey = false, clearChallenge = false;
   int result = state->usesServer
                   ? PolicySetupServerMVMPackageProtection(state, key, ring)
                   : PolicySetupNonServerMVMPackageProtection(state, password, &implicitKey,
                                                              &clearChallenge, ring);
   char *auth = nullptr;
   if (result == POLICY_OK &&
       (result = Policy_GetProperties(state, POLICY_PROP_SETUP_AUTH, &auth, POLICY_PROP_END)) !=
          POLICY_OK) {
      Log_Message("%s: unable to get activation authentication property: %d.\n", function,
                  result);
   }
   if (result == POLICY_OK &&
       (result = Policy_SetProperties(state, POLICY_PROP_CURRENT_AUTH, auth != nullptr ? auth : "",
                                      POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("%s: unable to set current authentication property: %d.\n", function, result);
   }
   free(auth);
   if (result == POLICY_OK && options->kind == POLICY_PACKAGE_POCKET &&
       (result = PolicySetupForPocketJexaDeployment(state, options, implicitKey, clearChallenge,
                                                    key, ring)) != POLICY_OK) {
      Log_Message("%s: error while setting up for a pocket Jexa deployment: %d.\n", function,
                  result);
   }
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(*ring);
      *ring = nullptr;
      if (*key != nullptr) {
         CryptoKey_Release(*key);
         *key = nullptr;
      }
   }
   return result;
}
