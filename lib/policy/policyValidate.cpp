/*
 * policyValidate.cpp --
 *
 *    Whether every file of a managed machine is protected as its policy
 *    demands and opens with the keys at hand: the policy and signature
 *    files clear or obfuscated as the on-disk level says, the resources
 *    against their signatures, the configuration with the user's keys,
 *    and each encrypted file of the machine with those keys (the VM
 *    encryptor's check). Each failure becomes the message the user sees;
 *    a configuration that a standalone password does not open is a wrong
 *    password the user may try again (18), any other a broken machine (9).
 */
#include "policy/policyInt.h"

#include <cstdlib>

#include "log/log.h"
#include "snapshot/snapshotRoaming.h"
#include "user/msg.h"
#include "vmencryptor/vmencryptor.h"

namespace {

const char kFunction[] = "PolicyValidateMVMEncryption";

char *
BadPolicyFileMessage(void)
{
   return Msg_FormatAlloc("@&!*@*@(msg.policy.validateMVMEncryption.badPolicyFile)The policy "
                          "file appears to have been tampered with or corrupted");
}

char *
BadResourceFileMessage(void)
{
   return Msg_FormatAlloc("@&!*@*@(msg.policy.validateMVMEncryption.badResourceFile)The Jexa "
                          "Resources signature file appears to have been tampered with or "
                          "corrupted");
}

char *
BadConfigFileMessage(void)
{
   return Msg_FormatAlloc("@&!*@*@(msg.policy.validateMVMEncryption.badConfigFile)The config "
                          "file appears to have been tampered with or corrupted");
}

int
CheckSignatures(PolicyState *state, KeyLocatorState *ring, char **message)
{
   int result = PolicyCheckResourcesSignatures(state, ring, nullptr, false, message);
   if (result != POLICY_OK) {
      Log_Message("%s: failed to validate resources: %d.\n", kFunction, result);
   }
   return result;
}

}  // namespace

int
PolicyValidateMVMEncryptionForUpgrade(char **message, PolicyState *state, KeyLocatorState *ring)
{
   int result = PolicyValidateMVMComponentFileEncryption(POLICY_COMPONENT_POLICY,
                                                         POLICY_CRYPTO_PARTIAL);
   if (result != POLICY_OK) {
      Log_Message("PolicyValidateMVMEncryption: error validating MVM policy file: %d.\n", result);
      PolicySetMessage(message, BadPolicyFileMessage());
      return result;
   }
   result = PolicyValidateMVMComponentFileEncryption(POLICY_COMPONENT_SIGNATURES,
                                                     POLICY_CRYPTO_PARTIAL);
   if (result != POLICY_OK) {
      Log_Message("PolicyValidateMVMEncryptionForUpgrade: error validating MVM signature file: "
                  "%d.\n",
                  result);
      PolicySetMessage(message, BadResourceFileMessage());
      return result;
   }
   return CheckSignatures(state, ring, message);
}

int
PolicyValidateMVMEncryption(PolicyState *state, const char *configPath, KeySafeUserRing *keys,
                            KeyLocatorState *ring, char **message)
{
   if (state == nullptr || message == nullptr || ring == nullptr || configPath == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", kFunction);
      return POLICY_INVALID_ARGS;
   }
   bool upgrade = false;
   int result = Policy_GetProperties(state, POLICY_PROP_NEEDS_UPGRADE, &upgrade, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: could not get upgrade field.\n", kFunction);
      char *product = Policy_GetProductMsgName();
      char *admin = Policy_GetAdminMsgName();
      PolicySetMessage(message, Msg_FormatAlloc(
                                   "@&!*@*@(msg.policy.validateMVMEncryption.internal)An error "
                                   "occured while checking this %s instance and its resources. "
                                   "Please contact your %s Administrator.",
                                   product, admin));
      free(product);
      free(admin);
      return result;
   }
   if (upgrade) {
      return PolicyValidateMVMEncryptionForUpgrade(message, state, ring);
   }
   bool tarpo = Policy_IsTarpoJexa(state);
   int authLevel = 0, diskLevel = 0;
   RoamingVMInfo *roaming = nullptr;
   do {
      if ((result = PolicyGetCurrentCryptoLevels(state, &authLevel, &diskLevel)) != POLICY_OK) {
         Log_Message("%s: error getting current crypto settings: %d.\n", kFunction, result);
         break;
      }
      if ((result = PolicyValidateMVMComponentFileEncryption(POLICY_COMPONENT_POLICY,
                                                             diskLevel)) != POLICY_OK) {
         Log_Message("%s: error validating MVM policy file: %d.\n", kFunction, result);
         PolicySetMessage(message, BadPolicyFileMessage());
         break;
      }
      if (!tarpo && (result = PolicyValidateMVMComponentFileEncryption(
                        POLICY_COMPONENT_SIGNATURES, diskLevel)) != POLICY_OK) {
         Log_Message("%s: error validating MVM signature file: %d.\n", kFunction, result);
         PolicySetMessage(message, BadResourceFileMessage());
         break;
      }
      if ((result = CheckSignatures(state, ring, message)) != POLICY_OK) {
         break;
      }
      if (tarpo) {
         if ((result = PolicyValidateTarpoConfigFileEncryption(configPath, keys)) != POLICY_OK) {
            Log_Message("PolicyValidateTarpoConfigFileEncryption: failed to validate config file "
                        "encryption for Tarpo Jexa: %d.\n",
                        result);
            break;
         }
      } else if ((result = PolicyValidateMVMConfigFileEncryption(configPath, keys, authLevel)) !=
                 POLICY_OK) {
         if (result != POLICY_WRONG_KEY) {
            Log_Message("%s: error validating MVM config file: %d.\n", kFunction, result);
            PolicySetMessage(message, BadConfigFileMessage());
            break;
         }
         int type = POLICY_AUTH_NONE;
         int rc = PolicyGetCurrentAuthType(state, &type);
         if (rc != POLICY_OK) {
            Log_Message("PolicyValidateMVMConfigFileEncryption: unable to get current auth "
                        "type: %d.\n",
                        rc);
         } else if (type == POLICY_AUTH_PASSWORD && !state->usesServer) {
            PolicySetMessage(message, PolicyAuthFailureMessage(POLICY_AUTH_PASSWORD));
         } else if (type == POLICY_AUTH_SCRIPT) {
            PolicySetMessage(message, PolicyAuthFailureMessage(POLICY_AUTH_SCRIPT));
            result = POLICY_BAD_KEYS;
         } else {
            Log_Message("%s: marking unlock failure as fatal.\n", kFunction);
            PolicySetMessage(message, BadConfigFileMessage());
            result = POLICY_BAD_KEYS;
         }
         break;
      }
      SnapshotError se = Snapshot_InitRoamingVMCache(configPath, false, &roaming);
      if (se != 0) {
         Log_Message("%s: failed roaming VM: %s\n", kFunction, Snapshot_ErrorText(se));
         result = POLICY_BAD_KEYS;
         break;
      }
      int roamingState = roaming != nullptr ? Snapshot_GetRoamingVMShadowLevel(roaming) : 0;
      if (roaming != nullptr && roamingState == 4) {
         Log_Message("%s: roaming VM fully cached\n", kFunction);
      }
      VMEncryptorError ve = VMEncryptor_ValidateVMEncryptedFiles(configPath, keys, ring);
      if (ve == VMENCRYPTOR_SUCCESS) {
         break;
      }
      if (roaming != nullptr && roamingState < 4) {
         Log_Message("%s: waiting for roaming VM to cache\n", kFunction);
      } else if (ve == VMENCRYPTOR_LEGACY_VM) {
         Log_Message("%s: encountered legacy VM.\n", kFunction);
      } else {
         Log_Message("%s: failed VMEncryptor validation: %s\n", kFunction,
                     VMEncryptor_ErrorText(ve));
         result = POLICY_BAD_KEYS;
      }
   } while (false);
   Snapshot_FreeRoamingVMInfo(roaming);
   if (result != POLICY_OK) {
      char *product = Policy_GetProductMsgName();
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.validateMVMEncryption.failure)"
                                                "An error occurred while validating your %s's "
                                                "encryption settings.",
                                                product));
      free(product);
   }
   return result;
}
