/*
 * policyAuth.cpp --
 *
 *    Authentication of a managed machine's user: the type names, the
 *    authentication itself (nothing, a password, directory credentials or
 *    the authentication script; the management server's check for a
 *    server-managed instance), the lockout counters of password
 *    authentication, and password changes.
 *
 *    Lockout state (saved to the policy file at every change, so that a
 *    crash keeps it):
 *
 *       open --failure, count+1 below threshold--> open (count stored)
 *       open --failure reaching threshold--> blocked (start time, count 0)
 *       blocked --start + duration passed--> open on the next check
 *       any --success--> open (count 0, not blocked)
 *
 *    A type name outside the table is policy data this layer cannot use:
 *    the operation fails with 16 rather than stopping the process.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "user/msg.h"

namespace {

/* The type named by a string property; -1 when unreadable or not a name of the table. */
int
TypeOfProperty(PolicyState *state, int id)
{
   std::string name;
   if (state == nullptr || !PolicyGetString(state, id, &name)) {
      return -1;
   }
   return Policy_AuthTypeFromString(name.c_str());
}

char *
InternalFailureMessage(void)
{
   char *product = Policy_GetProductMsgName();
   char *text = Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.failure)An internal error "
                                "occured while performing %s authentication.",
                                product != nullptr ? product : "");
   free(product);
   return text;
}

char *
LockoutMessage(const char *remaining, int32_t threshold)
{
   char *product = Policy_GetProductMsgName();
   char *text = Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.lockout)This %s will be "
                                "locked for %s because of %d or more failed authentication "
                                "attempts.",
                                product, remaining != nullptr ? remaining : "", threshold);
   free(product);
   return text;
}

void
Report(PolicyProgressCb progress, void *data, const char *idFmt)
{
   char *text = Msg_FormatAlloc("%s", idFmt);
   progress(data, text, -1);
   free(text);
}

const char kRunningScript[] =
   "@&!*@*@(msg.policy.runningAuthScript)Running authentication script...";
const char kContactingServer[] =
   "@&!*@*@(msg.policy.contactingPolicyServer)Contacting Jexa Management Server...";

/*
 * Script authentication at the clear level: a temporary script key cache
 * checked against the clear-crypto challenge; nothing is kept.
 */
int
ClearScriptCheck(const char *function, PolicyState *state, KeyLocatorState *ring, int choice,
                 char **message)
{
   KeySafeUserRing *cache = nullptr;
   int result = PolicySetupScriptRing(state, ring, choice, &cache, message);
   if (result != POLICY_OK) {
      Log_Message("%s: could not set up script ring for clear crypto auth: %d.\n", function,
                  result);
   } else if ((result = PolicyCheckClearCryptoAuth(state, cache)) != POLICY_OK) {
      Log_Message("%s: failed script check for clear crypto authentication: %d.\n", function,
                  result);
   }
   KeySafeUserRing_Destroy(cache);
   return result;
}

}  // namespace

int
Policy_GetCurrentAuthType(PolicyState *state)
{
   int type = TypeOfProperty(state, POLICY_PROP_POLICY_AUTH);
   return type < 0 ? POLICY_AUTH_NONE : type;
}

int
Policy_GetRunAuthType(PolicyState *state)
{
   int type = TypeOfProperty(state, POLICY_PROP_CURRENT_AUTH);
   bool updatePending = false;
   if (type < 0 || Policy_GetProperties(state, POLICY_PROP_NEEDS_POLICY_UPDATE, &updatePending,
                                        POLICY_PROP_END) != POLICY_OK) {
      return POLICY_AUTH_NONE;
   }
   if (state->usesServer && updatePending && type != POLICY_AUTH_SCRIPT) {
      return POLICY_AUTH_NONE;
   }
   return type;
}

int
Policy_GetSetupAuthType(PolicyState *state)
{
   int type = TypeOfProperty(state, POLICY_PROP_SETUP_AUTH);
   bool upgradePending = false;
   if (type < 0 || Policy_GetProperties(state, POLICY_PROP_NEEDS_UPGRADE, &upgradePending,
                                        POLICY_PROP_END) != POLICY_OK) {
      return POLICY_AUTH_NONE;
   }
   if (!state->usesServer && upgradePending) {
      return POLICY_AUTH_NONE;
   }
   return type;
}

int
PolicyGetCurrentAuthType(PolicyState *state, int *type)
{
   const char *function = "PolicyGetCurrentAuthType";
   if (state == nullptr || type == nullptr) {
      Log_Message("PolicyGetCurrentAuthType: Invalid arguments.\n");
      return POLICY_INVALID_ARGS;
   }
   char *name = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_CURRENT_AUTH, &name, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get current auth type: %d.\n", function, result);
      return result;
   }
   *type = Policy_AuthTypeFromString(name != nullptr ? name : "");
   free(name);
   if (*type < 0) {
      Log_Message("%s: unable to get current auth type: %d.\n", function, POLICY_BAD_VALUE);
      *type = POLICY_AUTH_NONE;
      return POLICY_BAD_VALUE;
   }
   return POLICY_OK;
}

int
Policy_GetCurrentAuthTypeOrNone(PolicyState *state)
{
   int type = POLICY_AUTH_NONE;
   return PolicyGetCurrentAuthType(state, &type) == POLICY_OK ? type : POLICY_AUTH_NONE;
}

/* ---- Lockout ---- */

int
Policy_CheckAuthenticationLockout(PolicyState *state, int32_t *threshold, char **remaining,
                                  bool *locked)
{
   if (state == nullptr || locked == nullptr) {
      Log_Message("Policy_CheckAuthenticationLockout: Invalid parameters.\n");
      return POLICY_INVALID_ARGS;
   }
   bool enabled = false, blocked = false;
   int64_t start = 0;
   int32_t limit = 0, duration = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_LOCKOUT_ENABLED, &enabled,
                                     POLICY_PROP_LOCKOUT_BLOCKED, &blocked,
                                     POLICY_PROP_LOCKOUT_TIME, &start,
                                     POLICY_PROP_LOCKOUT_THRESHOLD, &limit,
                                     POLICY_PROP_LOCKOUT_DURATION, &duration, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("Policy_CheckAuthenticationLockout: Could not get lockedout property.\n");
      return result;
   }
   *locked = false;
   if (!enabled || !blocked) {
      return POLICY_OK;
   }
   int64_t now = Policy_GetCurrentTimeSec();
   int64_t end = start + duration;
   *locked = end > now;
   if (threshold != nullptr) {
      *threshold = enabled ? limit : 0;
   }
   if (remaining != nullptr) {
      *remaining = *locked ? Policy_FormatDurationSeconds(end - now) : nullptr;
   }
   return POLICY_OK;
}

int
PolicyAuthenticationUpdateLockout(PolicyState *state, bool success, int32_t *threshold,
                                  char **length, bool *locked)
{
   const char *function = "PolicyAuthenticationUpdateLockout";
   if (state == nullptr || locked == nullptr) {
      Log_Message("%s: Invalid arguments.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *locked = false;
   bool enabled = false;
   int32_t limit = 0, attempts = 0, duration = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_LOCKOUT_ENABLED, &enabled,
                                     POLICY_PROP_LOCKOUT_THRESHOLD, &limit,
                                     POLICY_PROP_LOCKOUT_ATTEMPTS, &attempts,
                                     POLICY_PROP_LOCKOUT_DURATION, &duration, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not get lockout properties.\n", function);
      return result;
   }
   if (success) {
      if ((result = Policy_SetProperties(state, POLICY_PROP_LOCKOUT_BLOCKED, 0,
                                         POLICY_PROP_LOCKOUT_ATTEMPTS, 0, POLICY_PROP_END)) !=
          POLICY_OK) {
         Log_Message("%s: Could not clear lockout fields.\n", function);
         return result;
      }
   } else {
      attempts++;
      if (!enabled) {
         return POLICY_OK;
      }
      if (limit - attempts > 0) {
         if ((result = Policy_SetProperties(state, POLICY_PROP_LOCKOUT_ATTEMPTS, (int)attempts,
                                            POLICY_PROP_END)) != POLICY_OK) {
            Log_Message("%s: Could not increment wrong attempts.\n", function);
            return result;
         }
      } else {
         if ((result = Policy_SetProperties(state, POLICY_PROP_LOCKOUT_TIME,
                                            Policy_GetCurrentTimeSec(),
                                            POLICY_PROP_LOCKOUT_BLOCKED, 1,
                                            POLICY_PROP_LOCKOUT_ATTEMPTS, 0, POLICY_PROP_END)) !=
             POLICY_OK) {
            Log_Message("%s: Could not set lockout fields.\n", function);
            return result;
         }
         *locked = true;
      }
   }
   if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
      Log_Message("%s: Could not save policy file.\n", function);
      return result;
   }
   if (length != nullptr) {
      *length = enabled ? Policy_FormatDurationSeconds(duration) : nullptr;
   }
   if (threshold != nullptr) {
      *threshold = enabled ? limit : 0;
   }
   return POLICY_OK;
}

/* ---- Authentication ---- */

int
PolicyAuthenticateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                      const PolicyAuthInfo *info, int flags, PolicyProgressCb progress,
                      void *progressData, KeySafeUserRing **keys, char **message)
{
   const char *function = "PolicyAuthenticateMVM";
   if (state == nullptr || message == nullptr || configPath == nullptr || ring == nullptr ||
       info == nullptr || progress == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (keys != nullptr) {
      *keys = nullptr;
   }
   if (info->type < POLICY_AUTH_NONE || info->type > POLICY_AUTH_AD) {
      Log_Message("%s: unknown authentication type %d.\n", function, info->type);
      return POLICY_BAD_VALUE;
   }
   int result = POLICY_OK;
   if (info->type == POLICY_AUTH_PASSWORD) {
      bool locked = false;
      int32_t threshold = 0;
      char *remaining = nullptr;
      result = Policy_CheckAuthenticationLockout(state, &threshold, &remaining, &locked);
      if (result != POLICY_OK) {
         Log_Message("%s: Could not check authentication lockout.\n", function);
         return result;
      }
      if (locked) {
         free(*message);
         *message = LockoutMessage(remaining, threshold);
         free(remaining);
         return POLICY_LOCKED_OUT;
      }
      free(remaining);
   }
   std::string level;
   if (!PolicyGetString(state, POLICY_PROP_RUNTIME_CRYPTO, &level)) {
      Log_Message("%s: could not get runtime crypto property: %d.\n", function, POLICY_FAILED);
      PolicySetMessage(message, InternalFailureMessage());
      return POLICY_FAILED;
   }
   bool clear = Policy_CryptoLevelFromString(level.c_str()) == POLICY_CRYPTO_CLEAR;
   KeySafeUserRing *cache = nullptr;
   bool passwordTried = false;

   if (state->usesServer) {
      if (info->type == POLICY_AUTH_SCRIPT) {
         Report(progress, progressData, kRunningScript);
         if (!clear) {
            result = PolicySetupScriptRing(state, ring, 0, &cache, message);
            if (result != POLICY_OK) {
               Log_Message("%s: could not set up script ring for server based MVM script auth: "
                           "%d.\n",
                           function, result);
            }
         } else {
            result = ClearScriptCheck(function, state, ring, 0, message);
         }
         if (result == POLICY_OK && (flags & POLICY_AUTH_VERIFY_SERVER)) {
            Report(progress, progressData, kContactingServer);
            result = PolicyServerVerifyInstance(state, nullptr, ring, nullptr, true, message);
         }
      } else {
         Report(progress, progressData, kContactingServer);
         if (flags & POLICY_AUTH_VERIFY_SERVER) {
            result = PolicyServerVerifyInstance(state, &cache, ring, info, true, message);
            if (result != POLICY_OK) {
               Log_Message("%s: could not verify instance: %d.\n", function, result);
            }
         }
      }
   } else {
      switch (info->type) {
      case POLICY_AUTH_NONE:
         if (!Policy_IsTarpoJexa(state) && !clear &&
             (result = PolicyRetrieveImplicitAuthKey(state, ring, &cache)) != POLICY_OK) {
            Log_Message("%s: failed to get implicit authentication key: %d.\n", function, result);
         }
         break;
      case POLICY_AUTH_SCRIPT:
         Report(progress, progressData, kRunningScript);
         if (clear) {
            result = ClearScriptCheck(function, state, ring, 0, message);
         } else if ((result = PolicySetupScriptRing(state, ring, 0, &cache, message)) !=
                    POLICY_OK) {
            Log_Message("%s: could not set up script ring for non server based MVM script "
                        "auth: %d.\n",
                        function, result);
         }
         break;
      case POLICY_AUTH_PASSWORD:
         passwordTried = true;
         if (clear) {
            KeySafeUserRing *passphrase = nullptr;
            if ((result = PolicySetupPassphraseRing(nullptr, info, &passphrase)) != POLICY_OK) {
               Log_Message("%s: could not set up password ring for clear crypto auth: %d.\n",
                           function, result);
            } else if ((result = PolicyCheckClearCryptoAuth(state, passphrase)) != POLICY_OK) {
               Log_Message("%s: failed password check for clear crypto authentication: %d.\n",
                           function, result);
            }
            KeySafeUserRing_Destroy(passphrase);
         } else if ((result = PolicySetupPassphraseRing(ring, info, &cache)) != POLICY_OK) {
            Log_Message("%s: failed to set up passphrase ring: %d.\n", function, result);
         }
         break;
      default:
         /* Directory credentials need the management server. */
         Log_Message("%s: directory authentication without a management server.\n", function);
         result = POLICY_BAD_VALUE;
         break;
      }
   }

   if (result == POLICY_OK && info->type == POLICY_AUTH_AD) {
      if ((result = Policy_SetProperties(state, POLICY_PROP_LAST_AD_USER, info->strings[0],
                                         POLICY_PROP_LAST_AD_DOMAIN, info->strings[2],
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: error caching AD username and domain: %d.\n", function, result);
      } else if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
         Log_Message("%s: error saving AD properties: %d.\n", function, result);
      }
   }
   if (result == POLICY_OK && (flags & POLICY_AUTH_VALIDATE_ENCRYPTION) &&
       (result = PolicyValidateMVMEncryption(state, configPath, cache, ring, message)) !=
          POLICY_OK) {
      Log_Message("%s: error validating MVM encryption level: %d.\n", function, result);
   }
   if (result == POLICY_OK && info->type == POLICY_AUTH_PASSWORD) {
      bool locked = false;
      if ((result = PolicyAuthenticationUpdateLockout(state, true, nullptr, nullptr, &locked)) !=
          POLICY_OK) {
         Log_Message("%s: Could not clear lockout fields.\n", function);
      }
   }
   if (result == POLICY_OK) {
      if (keys != nullptr) {
         *keys = cache;
      } else {
         KeySafeUserRing_Destroy(cache);
      }
      return POLICY_OK;
   }
   KeySafeUserRing_Destroy(cache);

   if (result == POLICY_WRONG_KEY) {
      bool locked = false;
      int32_t threshold = 0;
      char *length = nullptr;
      int bookkeeping = POLICY_OK;
      if (info->type == POLICY_AUTH_PASSWORD) {
         bookkeeping = PolicyAuthenticationUpdateLockout(state, false, &threshold, &length,
                                                         &locked);
      }
      if (bookkeeping != POLICY_OK) {
         Log_Message("%s: Could not update lockout fields.\n", function);
         result = bookkeeping;
      } else {
         char *failure = PolicyAuthFailureMessage(info->type);
         free(*message);
         *message = failure;
         if (locked) {
            char *lockout = LockoutMessage(length, threshold);
            std::string both = std::string(failure) + lockout;
            free(lockout);
            free(*message);
            *message = strdup(both.c_str());
            result = POLICY_LOCKED_OUT;
         }
         Policy_SetProperties(state, POLICY_PROP_FAILED_PASSWORD, passwordTried ? 1 : 0,
                              POLICY_PROP_END);
      }
      free(length);
   }
   PolicySetMessage(message, InternalFailureMessage());
   return result;
}

int
Policy_AuthenticateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                       const PolicyAuthInfo *info, PolicyProgressCb progress, void *progressData,
                       char **message)
{
   const char *function = "Policy_AuthenticateMVM";
   if (state == nullptr || configPath == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   int result = PolicyAuthenticateMVM(state, configPath, ring, info,
                                      POLICY_AUTH_VERIFY_SERVER | POLICY_AUTH_VALIDATE_ENCRYPTION,
                                      progress, progressData, nullptr, message);
   if (result == POLICY_OK) {
      bool macSetup = false;
      if ((result = Policy_GetProperties(state, POLICY_PROP_NEEDS_MAC_SETUP, &macSetup,
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: Could not get mac setup needed property.\n", function);
      } else if (macSetup) {
         char *mac = nullptr;
         result = PolicySetMACAddress(state, configPath, nullptr, nullptr, ring, &mac, message);
         if (result != POLICY_OK) {
            Log_Message("%s: Could not setup MAC address.\n", function);
         }
         free(mac);
      }
   }
   if (result != POLICY_OK && message != nullptr) {
      PolicySetMessage(message, InternalFailureMessage());
   }
   return result;
}

/* ---- Password changes ---- */

bool
Policy_CanChangePassword(PolicyState *state)
{
   const char *function = "Policy_CanChangePassword";
   if (state == nullptr) {
      Log_Message("%s: Invalid policy state.\n", function);
      return false;
   }
   int32_t interval = 0;
   if (Policy_GetProperties(state, POLICY_PROP_UPDATE_FREQUENCY, &interval, POLICY_PROP_END) !=
       POLICY_OK) {
      Log_Message("%s: Could not get update frequency.\n", function);
      return false;
   }
   if (state->usesServer && interval == -1) {
      return false;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == nullptr) {
      Log_Message("%s: Could not get mvm action.\n", function);
      return false;
   }
   bool updatePending = action->needsPolicyUpdate;
   free(action);
   if (updatePending) {
      return TypeOfProperty(state, POLICY_PROP_POLICY_AUTH) == POLICY_AUTH_PASSWORD;
   }
   int type = POLICY_AUTH_NONE;
   if (PolicyGetCurrentAuthType(state, &type) != POLICY_OK) {
      Log_Message("%s: Could not get current auth type.\n", function);
      return false;
   }
   if (type == POLICY_AUTH_PASSWORD) {
      return true;
   }
   return type == POLICY_AUTH_AD && PolicyServerUsesDirectory(state);
}

int
Policy_ChangePassword(PolicyState *state, const PolicyAuthInfo *oldAuth,
                      const PolicyAuthInfo *newAuth, bool *rekey, char **message)
{
   const char *function = "Policy_ChangePassword";
   if (state == nullptr || oldAuth == nullptr || newAuth == nullptr || rekey == nullptr ||
       message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (!Policy_CanChangePassword(state)) {
      Log_Message("%s: attempt to change the password of an MVM not using AD or password "
                  "authentication.\n",
                  function);
      return POLICY_INVALID_ARGS;
   }
   int type = POLICY_AUTH_NONE;
   int result = PolicyGetCurrentAuthType(state, &type);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get current auth type: %d.\n", function, result);
      return result;
   }
   if (type != POLICY_AUTH_PASSWORD && type != POLICY_AUTH_AD) {
      Log_Message("%s: the authentication in force takes no password.\n", function);
      return POLICY_BAD_VALUE;
   }
   if (state->usesServer) {
      *rekey = false;
      return PolicyServerChangePassword(state, type, oldAuth, newAuth, message);
   }
   if (type != POLICY_AUTH_PASSWORD) {
      return POLICY_BAD_VALUE;
   }
   int authLevel = 0;
   if ((result = PolicyGetCurrentCryptoLevels(state, &authLevel, nullptr)) != POLICY_OK) {
      Log_Message("%s: unable to get current crypto level: %d.\n", function, result);
      return result;
   }
   if (authLevel != POLICY_CRYPTO_CLEAR) {
      *rekey = true;
      return POLICY_OK;
   }
   result = PolicyChangePasswordForClearCryptoAuth(newAuth->strings[0], state,
                                                   oldAuth->strings[0]);
   if (result != POLICY_OK) {
      Log_Message("%s: error changing password for clear crypto authentication: %d.\n", function,
                  result);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.changePassword.badPassword)"
                                                "The password you entered is incorrect."));
      return result;
   }
   *rekey = false;
   return POLICY_OK;
}
