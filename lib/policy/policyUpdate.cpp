/*
 * policyUpdate.cpp --
 *
 *    A deferred policy update (property 51): the user authenticates with
 *    the settings in force, the new authentication is set up, and only
 *    then is anything the machine needs to open changed. The order keeps
 *    a failure recoverable:
 *
 *       authenticated, new keys ready
 *          --current to "-sav", update to current, signatures reloaded-->
 *       swapped ("-sav" kept)
 *          --configuration re-keyed with the new keys-->
 *       re-keyed
 *          --new authentication recorded, "-sav" deleted--> done
 *
 *    A failure before "done" puts the resources directories back and
 *    leaves the old authentication in force, so that the machine still
 *    opens with what opened it before.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <string>

#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "user/msg.h"
#include "vmencryptor/vmencryptor.h"

int
PolicySetupLocalUpdate(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                       const PolicyAuthInfo *current, bool updateDir, const PolicyAuthInfo *newAuth,
                       PolicyProgressCb progress, void *progressData, bool *newKeys,
                       KeySafeUserRing **keys, KeySafeUserRing **openingKeys, char **message)
{
   *newKeys = false;
   *keys = nullptr;
   *openingKeys = nullptr;
   KeySafeUserRing *currentKeys = nullptr;
   int result = PolicyAuthenticateMVM(state, configPath, ring, current,
                                      POLICY_AUTH_VALIDATE_ENCRYPTION, progress, progressData,
                                      &currentKeys, message);
   if (result != POLICY_OK) {
      Log_Message("PolicySetupLocalUpdate: Current authentication failed.\n");
      return result;
   }
   if (newAuth == nullptr) {
      *keys = currentKeys;
      return POLICY_OK;
   }
   /* The current keys still open the configuration: they go with the new ones. */
   *newKeys = true;
   result = PolicySetupLocalRuntimeAuthInfo(ring, state, newAuth, updateDir ? 2 : 1, keys,
                                            message);
   if (result != POLICY_OK) {
      Log_Message("PolicySetupLocalUpdate: Setting new auth failed.\n");
   }
   if (result == POLICY_OK) {
      *openingKeys = currentKeys;
   } else {
      KeySafeUserRing_Destroy(currentKeys);
   }
   return result;
}

int
PolicySetupServerScriptUpdate(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                              const PolicyAuthInfo *current, bool updateDir,
                              const PolicyAuthInfo *newAuth, PolicyProgressCb progress,
                              void *progressData, bool *newKeys, KeySafeUserRing **keys,
                              KeySafeUserRing **openingKeys, char **message)
{
   *newKeys = false;
   *keys = nullptr;
   *openingKeys = nullptr;
   int flags;
   if (current->type == POLICY_AUTH_SCRIPT) {
      flags = POLICY_AUTH_VALIDATE_ENCRYPTION;
   } else if (newAuth != nullptr && newAuth->type == POLICY_AUTH_SCRIPT) {
      flags = POLICY_AUTH_VERIFY_SERVER | POLICY_AUTH_VALIDATE_ENCRYPTION;
   } else {
      Log_Message("PolicySetupServerScriptUpdate: neither side is a script.\n");
      return POLICY_BAD_VALUE;
   }
   KeySafeUserRing *currentKeys = nullptr;
   int result = PolicyAuthenticateMVM(state, configPath, ring, current, flags, progress,
                                      progressData, &currentKeys, message);
   if (result != POLICY_OK) {
      Log_Message("PolicySetupServerScriptUpdate: Current authentication failed.\n");
      return result;
   }
   if (newAuth == nullptr) {
      *keys = currentKeys;
      return POLICY_OK;
   }
   *newKeys = true;
   if (newAuth->type == POLICY_AUTH_SCRIPT) {
      result = PolicySetupLocalRuntimeAuthInfo(ring, state, newAuth, updateDir ? 2 : 1, keys,
                                               message);
      if (result != POLICY_OK) {
         Log_Message("PolicySetupServerScriptUpdate: Setting up new script auth failed.\n");
      } else if ((result = PolicyServerVerifyInstance(state, nullptr, ring, nullptr, true,
                                                      message)) != POLICY_OK) {
         Log_Message("PolicySetupScriptUpdate: Could not verify instance with server.\n");
      }
   } else {
      if (newAuth->type == POLICY_AUTH_PASSWORD) {
         PolicyAuthInfo empty = {POLICY_AUTH_PASSWORD, {const_cast<char *>(""), nullptr, nullptr}};
         result = PolicyServerChangePassword(state, POLICY_AUTH_PASSWORD, &empty, newAuth,
                                             message);
         if (result != POLICY_OK) {
            Log_Message("PolicySetupServerScriptUpdate: Setting up new password failed.\n");
         }
      }
      if (result == POLICY_OK &&
          (result = PolicyAuthenticateMVM(state, configPath, ring, newAuth,
                                          POLICY_AUTH_VERIFY_SERVER, progress, progressData, keys,
                                          message)) != POLICY_OK) {
         Log_Message("PolicySetupServerScriptUpdate: Could not get instance key.\n");
      }
   }
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(*keys);
      *keys = nullptr;
      KeySafeUserRing_Destroy(currentKeys);
   } else {
      *openingKeys = currentKeys;
   }
   return result;
}

int
PolicySetupServerNonScriptUpdate(PolicyState *state, const char *configPath,
                                 KeyLocatorState *ring, const PolicyAuthInfo *current, bool,
                                 const PolicyAuthInfo *newAuth, PolicyProgressCb progress,
                                 void *progressData, bool *newKeys, KeySafeUserRing **keys,
                                 KeySafeUserRing **openingKeys, char **message)
{
   *newKeys = false;
   *keys = nullptr;
   *openingKeys = nullptr;
   const int flags = POLICY_AUTH_VERIFY_SERVER | POLICY_AUTH_VALIDATE_ENCRYPTION;
   if (newAuth == nullptr) {
      int result = PolicyAuthenticateMVM(state, configPath, ring, current, flags, progress,
                                         progressData, keys, message);
      if (result != POLICY_OK) {
         Log_Message("PolicySetupServerNonScriptUpdate: Current authentication failed.\n");
      }
      return result;
   }
   if (newAuth->type == POLICY_AUTH_PASSWORD) {
      PolicyAuthInfo empty = {POLICY_AUTH_PASSWORD, {const_cast<char *>(""), nullptr, nullptr}};
      int result = PolicyServerChangePassword(state, POLICY_AUTH_PASSWORD, &empty, newAuth,
                                              message);
      if (result != POLICY_OK) {
         Log_Message("PolicySetupServerNonScriptUpdate: Setting up new password failed.\n");
         return result;
      }
   }
   int result = PolicyAuthenticateMVM(state, configPath, ring, newAuth, flags, progress,
                                      progressData, keys, message);
   if (result != POLICY_OK) {
      Log_Message("PolicySetupServerScriptUpdate: Could not get instance key.\n");
   }
   return result;
}

int
Policy_UpdateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                 const PolicyAuthInfo *current, const PolicyAuthInfo *newAuth,
                 PolicyProgressCb progress, void *progressData, char **message)
{
   const char *function = "Policy_UpdateMVM";
   if (state == nullptr || configPath == nullptr || ring == nullptr || current == nullptr ||
       message == nullptr) {
      Log_Message("Policy_UpdateMVM: Failed arguments validation.\n");
      return POLICY_INVALID_ARGS;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   PolicyResourceDirs dirs;
   if (action == nullptr || PolicyGetResourceDirSet(state, &dirs) != POLICY_OK) {
      free(action);
      char *product = Policy_GetProductMsgName();
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.updateMVM.failure)An "
                                                "internal error occured while updating your "
                                                "%s.",
                                                product));
      free(product);
      return POLICY_BAD_VALUE;
   }
   bool macPending = action->needsMACSetup;
   free(action);
   bool updateDir = PolicyPathExists(dirs.update);
   PolicyAuthInfo *scriptInfo = nullptr;
   if (updateDir && current->type == POLICY_AUTH_SCRIPT && newAuth == nullptr) {
      scriptInfo = Policy_AuthInfoNew(POLICY_AUTH_SCRIPT);
      newAuth = scriptInfo;
   }
   int currentType = Policy_GetRunAuthType(state);
   int newType = newAuth != nullptr ? newAuth->type : Policy_GetCurrentAuthType(state);
   bool newKeys = false;
   KeySafeUserRing *keys = nullptr;
   int result;
   KeySafeUserRing *openingKeys = nullptr;
   if (state->usesServer &&
       (currentType == POLICY_AUTH_SCRIPT || newType == POLICY_AUTH_SCRIPT)) {
      result = PolicySetupServerScriptUpdate(state, configPath, ring, current, updateDir, newAuth,
                                             progress, progressData, &newKeys, &keys, &openingKeys,
                                             message);
   } else if (state->usesServer) {
      result = PolicySetupServerNonScriptUpdate(state, configPath, ring, current, updateDir,
                                                newAuth, progress, progressData, &newKeys, &keys,
                                                &openingKeys, message);
   } else {
      result = PolicySetupLocalUpdate(state, configPath, ring, current, updateDir, newAuth,
                                      progress, progressData, &newKeys, &keys, &openingKeys,
                                             message);
   }
   bool swapped = false;
   do {
      if (result != POLICY_OK) {
         break;
      }
      if (updateDir) {
         if (!PolicyMoveDir(dirs.current, dirs.saved)) {
            Log_Message("Policy_UpdateMVM: Could not rename current resdir to old.\n");
            result = POLICY_FILE_ERROR;
            break;
         }
         swapped = true;
         if (!PolicyMoveDir(dirs.update, dirs.current)) {
            Log_Message("Policy_UpdateMVM: Could not rename update resdir to current.\n");
            result = POLICY_FILE_ERROR;
            break;
         }
         if ((result = PolicySetComponentEncryptionForRuntime(state,
                                                              POLICY_COMPONENT_SIGNATURES)) !=
             POLICY_OK) {
            Log_Message("Policy_UpdateMVM: error setting MVM signature file up with runtime "
                        "encryption setting: %d.\n",
                        result);
            break;
         }
         KeySafeUserRing *obfuscation = nullptr;
         if (PolicyGetObfuscationRing(&obfuscation) != POLICY_OK ||
             (result = PolicyLoadSignatureFile(state, ring, obfuscation)) != POLICY_OK) {
            Log_Message("Policy_UpdateMVM: Could not reload signature file.\n");
            KeySafeUserRing_Destroy(obfuscation);
            result = POLICY_BAD_VALUE;
            break;
         }
         KeySafeUserRing_Destroy(obfuscation);
      }
      bool recovery = false;
      if ((result = Policy_GetProperties(state, POLICY_PROP_USE_RECOVERY_POLICY, &recovery,
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("Policy_UpdateMVM: Could not determine recovery key policy.\n");
         break;
      }
      if (recovery && keys != nullptr) {
         newKeys = true;
         if ((result = PolicyAddRecoveryKeyToRuntimeRing(state, keys)) != POLICY_OK) {
            Log_Message("Policy_UpdateMVM: Could not add recovery key to keyring.\n");
            break;
         }
      }
      /*
       * The configuration takes the new keys before the new authentication
       * is recorded and before the old resources are dropped: a failed
       * re-key leaves the machine opening as before.
       */
      if (keys != nullptr && newKeys) {
         VMEncryptorError ve = VMEncryptor_RekeyConfig(
            configPath, ring, openingKeys != nullptr ? openingKeys : keys, keys);
         if (ve != VMENCRYPTOR_SUCCESS) {
            Log_Message("Policy_UpdateMVM: Could not setup new authentication keys.\n");
            result = POLICY_BAD_KEYS;
            break;
         }
      }
      if ((result = PolicyRecordMVMMetadata(state)) != POLICY_OK) {
         Log_Message("Policy_UpdateMVM: Could not record new auth info");
         break;
      }
      if (swapped && !PolicyRemoveTree(dirs.saved)) {
         Log_Message("Policy_UpdateMVM: Could not delete old resdir.\n");
         result = POLICY_FILE_ERROR;
         break;
      }
      swapped = false;
      if (macPending) {
         char *mac = nullptr;
         if ((result = PolicySetMACAddress(state, configPath, nullptr, keys, ring, &mac,
                                           message)) != POLICY_OK) {
            Log_Message("Policy_UpdateMVM: Could not setup the MAC address.\n");
         }
         free(mac);
      }
   } while (false);
   if (result != POLICY_OK) {
      if (swapped && !PolicyRestoreResourceDirs(function, dirs)) {
         result = POLICY_FILE_ERROR;
      }
      char *product = Policy_GetProductMsgName();
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.updateMVM.failure)An "
                                                "internal error occured while updating your %s.",
                                                product));
      free(product);
   }
   KeySafeUserRing_Destroy(openingKeys);
   KeySafeUserRing_Destroy(keys);
   Policy_AuthInfoFree(scriptInfo);
   return result;
}
