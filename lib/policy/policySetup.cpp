/*
 * policySetup.cpp --
 *
 *    Set-up of a managed machine on its first use and whenever set-up work
 *    is pending: activation (or, once activated, authentication), the
 *    machine's files brought to the run-time crypto level by the VM
 *    encryptor, a MAC address from the management server's pool, the
 *    customization data, and the set-up snapshots.
 *
 *    The encryptor's modes are the numbers of its protection states:
 *    "clear" 0, "partial" 2 (obfuscated), "encrypted" 3 (encrypted and
 *    obfuscated). The disk operation (PolicyGetDiskOperation: to flat,
 *    uncompress, compress) is carried out by the encryptor on every disk
 *    while it brings the files to the run-time level.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotRoaming.h"
#include "user/msg.h"
#include "vmencryptor/vmencryptor.h"

static_assert((int)POLICY_DISK_OP_TO_FLAT == (int)VMENCRYPTOR_DISK_OP_TO_FLAT &&
                 (int)POLICY_DISK_OP_UNCOMPRESS == (int)VMENCRYPTOR_DISK_OP_UNCOMPRESS &&
                 (int)POLICY_DISK_OP_COMPRESS == (int)VMENCRYPTOR_DISK_OP_COMPRESS,
              "the policy's disk operations are the encryptor's");

namespace {

const char kSetupSnapshotName[] = "Jexa Setup Snapshot";
const char kSetupSnapshotDescription[] = "Taken Automatically During Jexa Setup";

/* A crypto level's encryptor mode; -1 for a name outside the three. */
int
EncryptorMode(const char *level)
{
   return PolicyEncryptorModeOfLevel(Policy_CryptoLevelFromString(level));
}

void
ReportText(PolicyProgressCb progress, void *data, const char *idFmt)
{
   if (progress == nullptr || idFmt == nullptr) {
      return;
   }
   char *product = Policy_GetProductMsgName();
   char *text = Msg_FormatAlloc(idFmt, product);
   progress(data, text, -1);
   free(text);
   free(product);
}

/* Commits a roaming machine's changed files to its master copy (nothing for another). */
int
CommitRoaming(const char *function, const char *configPath)
{
   RoamingVMInfo *info = nullptr;
   SnapshotError se = Snapshot_InitRoamingVMCache(configPath, false, &info);
   if (se != 0) {
      Log_Message("%s: failed to get roaming VM cache: %s\n", function, Snapshot_ErrorText(se));
      return POLICY_BAD_KEYS;
   }
   int result = POLICY_OK;
   if (info != nullptr &&
       (se = Snapshot_SessionCommitPartial(info, true, nullptr, nullptr)) != 0) {
      Log_Message("%s: failed to update roaming VM: %s\n", function, Snapshot_ErrorText(se));
      result = POLICY_BAD_KEYS;
   }
   Snapshot_FreeRoamingVMInfo(info);
   return result;
}

}  // namespace

int
PolicyEncryptorModeOfLevel(int level)
{
   switch (level) {
   case POLICY_CRYPTO_CLEAR:
      return VMENCRYPTOR_STATE_NONE;
   case POLICY_CRYPTO_PARTIAL:
      return VMENCRYPTOR_STATE_OBFUSCATED;
   case POLICY_CRYPTO_ENCRYPTED:
      return VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
   default:
      return -1;
   }
}

bool
PolicyEncryptorProgress(void *record, int percent, bool mustGoOn)
{
   const PolicyProgressRecord *r = static_cast<const PolicyProgressRecord *>(record);
   if (r == nullptr || r->callback == nullptr) {
      return true;
   }
   bool answer = r->callback(r->data, nullptr, percent);
   return mustGoOn || answer;
}

bool
PolicyPackagingProgress(void *record, int percent)
{
   const PolicyProgressRecord *r = static_cast<const PolicyProgressRecord *>(record);
   if (r == nullptr || r->callback == nullptr) {
      return true;
   }
   return r->callback(r->data, nullptr, percent);
}

int
PolicyGetEncryptionAction(PolicyState *state, int *action, int *runtimeMode)
{
   const char *function = "PolicyGetEncryptionAction";
   if (state == nullptr || action == nullptr || runtimeMode == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *pkg = nullptr, *runtime = nullptr;
   bool pending = false;
   int result = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkg,
                                     POLICY_PROP_RUNTIME_CRYPTO, &runtime,
                                     POLICY_PROP_NEEDS_RUNTIME_CRYPTO, &pending, POLICY_PROP_END);
   int pkgMode = EncryptorMode(pkg);
   int runMode = EncryptorMode(runtime);
   free(pkg);
   free(runtime);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting properties: %d.\n", function, result);
      return result;
   }
   if (!pending) {
      return POLICY_INVALID_ARGS;
   }
   if (pkgMode < 0 || runMode < 0) {
      Log_Message("%s: unknown crypto level.\n", function);
      return POLICY_BAD_VALUE;
   }
   if (pkgMode == runMode) {
      *action = runMode == 0 ? POLICY_CRYPTO_ACTION_NONE : POLICY_CRYPTO_ACTION_REENCRYPT;
   } else {
      *action = runMode == 0 ? POLICY_CRYPTO_ACTION_DECRYPT : POLICY_CRYPTO_ACTION_ENCRYPT;
   }
   *runtimeMode = runMode;
   return POLICY_OK;
}

int
PolicyGetDeployedDiskType(PolicyState *state, int *type)
{
   const char *function = "PolicyGetDeployedDiskType";
   if (state == nullptr || type == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *name = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_DEPLOYED_DISK_FORMAT, &name,
                                     POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting properties: %d.\n", function, result);
      return result;
   }
   *type = name == nullptr || *name == '\0' ? POLICY_DISK_SPARSE_COMPRESSED
                                            : Policy_DiskTypeFromName(name);
   free(name);
   return *type < 0 ? POLICY_BAD_VALUE : POLICY_OK;
}

int
PolicyGetDiskOperation(int diskType, bool compressed, int *operation, bool *rekeyData,
                       const char **progressText)
{
   *rekeyData = true;
   *progressText = nullptr;
   switch (diskType) {
   case POLICY_DISK_FLAT:
      *operation = POLICY_DISK_OP_TO_FLAT;
      *progressText = "@&!*@*@(msg.policy.convertingToFlat)Converting your %s's disks...";
      return POLICY_OK;
   case POLICY_DISK_SPARSE:
      *operation = compressed ? POLICY_DISK_OP_UNCOMPRESS : POLICY_DISK_OP_NONE;
      if (compressed) {
         *progressText = "@&!*@*@(msg.policy.uncompressingMVM)Uncompressing your %s...";
      }
      return POLICY_OK;
   case POLICY_DISK_SPARSE_COMPRESSED:
      *operation = compressed ? POLICY_DISK_OP_NONE : POLICY_DISK_OP_COMPRESS;
      if (compressed) {
         *rekeyData = false;
      } else {
         *progressText = "@&!*@*@(msg.policy.compressingMVM)Compressing your %s...";
      }
      return POLICY_OK;
   default:
      return POLICY_BAD_VALUE;
   }
}

int
Policy_RecordSnapshotUID(PolicyState *state, int kind, int32_t uid)
{
   const char *function = "Policy_RecordSnapshotUID";
   if (state == nullptr) {
      Log_Message("%s: invalid arguments.\n", function);
      return POLICY_INVALID_ARGS;
   }
   static const int kProperties[] = {POLICY_PROP_ONDEX_SNAPSHOT_UID,
                                     POLICY_PROP_REVERT_SNAPSHOT_UID,
                                     POLICY_PROP_CRYPTO_SNAPSHOT_UID};
   if (kind < 0 || kind > 2) {
      Log_Message("%s: unknown snapshot type: %d.\n", function, kind);
      return POLICY_INVALID_ARGS;
   }
   int result = Policy_SetProperties(state, kProperties[kind], (int)uid, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to set snapshot property: %d.\n", function, result);
   } else if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
      Log_Message("%s: error writing out policies: %d.\n", function, result);
   }
   return result;
}

int
PolicySetMACAddress(PolicyState *state, const char *configPath, Dictionary *config,
                    KeySafeUserRing *keys, KeyLocatorState *ring, char **mac, char **message)
{
   const char *function = "PolicySetMACAddress";
   if (state == nullptr || configPath == nullptr || mac == nullptr || message == nullptr) {
      Log_Message("%s: Failed arguments validation.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *mac = nullptr;
   int result = POLICY_OK;
   Dictionary *owned = nullptr;
   if (state->usesServer && state->session != nullptr) {
      Dictionary *dict = config;
      if (dict == nullptr) {
         if ((owned = Dictionary_Create()) == nullptr) {
            Log_Message("%s: could not create dictionary.\n", function);
            return POLICY_NO_MEMORY;
         }
         if (!Dictionary_Load(owned, configPath, 0)) {
            Log_Message("%s: could not load dictionary.\n", function);
            Dictionary_Destroy(owned);
            return POLICY_FILE_ERROR;
         }
         if (!Dictionary_Unlock(owned, ring, keys, 0)) {
            Log_Message("%s: could not unlock encrypted MVM with input keys.\n", function);
            Dictionary_Destroy(owned);
            return POLICY_BAD_KEYS;
         }
         dict = owned;
      }
      for (int n = 0; n < 10 && result == POLICY_OK; n++) {
         if (!Dictionary_GetBoolF(dict, false, "ethernet%d.present", n)) {
            continue;
         }
         char *current = Dictionary_GetStringFmt(dict, nullptr, "ethernet%d.address", n);
         bool hasAddress = current != nullptr;
         free(current);
         if (hasAddress) {
            break;
         }
         char *address = nullptr;
         result = PolicyServerGetMACAddressFromPool(state, &address, message);
         if (result != POLICY_OK) {
            Log_Message("%s: could not get mac address from jexasc lib\n", function);
            break;
         }
         if (address == nullptr) {
            break;
         }
         if (*address == '\0') {
            Log_Message("%s: Got empty non-NULL mac address from jexasc lib\n", function);
            free(address);
            result = POLICY_SERVER_ERROR;
            break;
         }
         Dictionary_SetStringF(dict, "static", "ethernet%d.addressType", n);
         Dictionary_SetStringF(dict, address, "ethernet%d.address", n);
         if (!Dictionary_Write(dict, configPath)) {
            Log_Message("%s: error writing dictionary.\n", function);
            free(address);
            result = POLICY_FILE_ERROR;
            break;
         }
         *mac = address;
         result = CommitRoaming(function, configPath);
         break;
      }
   } else if (state->usesServer) {
      int32_t interval = 0;
      if (Policy_GetProperties(state, POLICY_PROP_UPDATE_FREQUENCY, &interval, POLICY_PROP_END) !=
          POLICY_OK) {
         Log_Message("%s: Could not determine update frequency for sessionless instance.",
                     function);
      }
   }
   if (result == POLICY_OK) {
      if ((result = Policy_SetProperties(state, POLICY_PROP_NEEDS_MAC_SETUP, 0,
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: Could not unset MAC setup needed property.\n", function);
      } else if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
         Log_Message("%s: Could not save policy file.\n", function);
      }
   }
   if (result != POLICY_OK) {
      free(*mac);
      *mac = nullptr;
   }
   Dictionary_Destroy(owned);
   return result;
}

int
PolicyDoMVMCrypto(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                  KeySafeUserRing *keys, PolicyProgressCb progress, void *progressData,
                  char **message)
{
   const char *function = "PolicyDoMVMCrypto";
   if (state == nullptr || configPath == nullptr || ring == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   bool preview = false, compressed = false, upgrade = false, needsActivation = false;
   int action = 0, runtimeMode = 0, diskType = 0, diskOp = POLICY_DISK_OP_NONE;
   bool rekeyData = true;
   const char *diskText = nullptr;
   VMEncryptorError ve = VMENCRYPTOR_SUCCESS;
   int result = Policy_GetProperties(state, POLICY_PROP_PREVIEW, &preview,
                                     POLICY_PROP_COMPRESSED, &compressed,
                                     POLICY_PROP_NEEDS_UPGRADE, &upgrade,
                                     POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                     POLICY_PROP_END);
   do {
      if (result != POLICY_OK) {
         Log_Message("%s: could not get preview property: %d.\n", function, result);
         break;
      }
      if ((result = PolicyGetEncryptionAction(state, &action, &runtimeMode)) != POLICY_OK) {
         Log_Message("%s: error getting encryption action. %d\n", function, result);
         break;
      }
      if ((result = PolicyGetDeployedDiskType(state, &diskType)) != POLICY_OK) {
         Log_Message("%s: error getting desired disk type: %d.\n", function, result);
         break;
      }
      if (!preview && !upgrade &&
          (result = PolicyGetDiskOperation(diskType, compressed, &diskOp, &rekeyData,
                                           &diskText)) != POLICY_OK) {
         Log_Message("%s: invalid disk operation: %d.\n", function, diskType);
         break;
      }
      const char *text = diskText;
      if (upgrade) {
         text = "@&!*@*@(msg.policy.upgradingMVM)Upgrading your %s instance...";
      } else if (action == POLICY_CRYPTO_ACTION_DECRYPT) {
         text = "@&!*@*@(msg.policy.decryptingMVM)Decrypting your %s...";
      } else if (action != POLICY_CRYPTO_ACTION_NONE) {
         text = "@&!*@*@(msg.policy.encryptingMVM)Encrypting your %s...";
      }
      ReportText(progress, progressData, text);
      uint32_t diskOption = VMEncryptor_DiskOpOption(diskOp);
      PolicyProgressRecord record = {progress, progressData};
      if (upgrade) {
         ve = VMEncryptor_MigrateVM(configPath, runtimeMode, ring, keys, PolicyEncryptorProgress,
                                    &record);
         if (ve != VMENCRYPTOR_SUCCESS) {
            Log_Message("%s: error while upgrading MVM: %s\n", function,
                        VMEncryptor_ErrorText(ve));
            result = POLICY_BAD_KEYS;
            break;
         }
         int32_t firstUid = -1;
         if ((result = PolicyLegacyUpgradeToMSNAP(configPath, ring, &firstUid)) != POLICY_OK) {
            Log_Message("%s: Could not upgrade to multiple snapshots.\n", function);
            break;
         }
         if (firstUid > 0 &&
             (result = Policy_SetProperties(state, POLICY_PROP_REVERT_SNAPSHOT_UID, firstUid,
                                            POLICY_PROP_END)) != POLICY_OK) {
            break;
         }
      } else if (action == POLICY_CRYPTO_ACTION_REENCRYPT) {
         ve = VMEncryptor_RekeyVM(configPath,
                                  (rekeyData ? (uint32_t)VMENCRYPTOR_OPT_REKEY_DATA : 0u) |
                                     diskOption,
                                  ring, keys, PolicyEncryptorProgress, &record);
         if (ve != VMENCRYPTOR_SUCCESS) {
            Log_Message("%s: error while re-encrypting MVM: %s\n", function,
                        VMEncryptor_ErrorText(ve));
            result = POLICY_BAD_KEYS;
            break;
         }
      } else if (action != POLICY_CRYPTO_ACTION_NONE || diskOp != POLICY_DISK_OP_NONE) {
         ve = VMEncryptor_ReencryptVM(configPath, runtimeMode, diskOption, ring, keys,
                                      runtimeMode != 0 ? keys : nullptr, PolicyEncryptorProgress,
                                      &record);
         if (ve != VMENCRYPTOR_SUCCESS) {
            Log_Message("%s: error while setting MVM crypto state: %s\n", function,
                        VMEncryptor_ErrorText(ve));
            result = POLICY_BAD_KEYS;
            break;
         }
      }
      if ((result = Policy_SetProperties(state, POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 0,
                                         POLICY_PROP_NEEDS_UPGRADE,
                                         needsActivation ? (upgrade ? 1 : 0) : 0,
                                         POLICY_PROP_END)) != POLICY_OK) {
         Log_Message("%s: could not set crypto done property: %d.\n", function, result);
         break;
      }
      if (!Policy_IsTarpoJexa(state) &&
          (result = PolicySetComponentEncryptionForRuntime(state, POLICY_COMPONENT_SIGNATURES)) !=
             POLICY_OK) {
         Log_Message("%s: error setting MVM signature file up with runtime encryption setting: "
                     "%d.\n",
                     function, result);
         break;
      }
      if ((result = Policy_SavePolicyFile(state)) != POLICY_OK) {
         Log_Message("%s: could not save policies: %d.\n", function, result);
         break;
      }
      if ((result = PolicySetComponentEncryptionForRuntime(state, POLICY_COMPONENT_POLICY)) !=
          POLICY_OK) {
         Log_Message("%s: error setting MVM policy file up with runtime encryption setting: "
                     "%d.\n",
                     function, result);
         break;
      }
   } while (false);
   if (result != POLICY_OK) {
      char *product = Policy_GetProductMsgName();
      PolicySetMessage(message,
                       ve == VMENCRYPTOR_NO_SPACE
                          ? Msg_FormatAlloc("@&!*@*@(msg.policy.doMVMCrypto.lowDiskSpace)There is "
                                            "insufficient disk space to set up your %s's "
                                            "encryption policy.",
                                            product)
                          : Msg_FormatAlloc("@&!*@*@(msg.policy.doMVMCrypto.failure)An error "
                                            "occured while setting up your %s's encryption "
                                            "policy.",
                                            product));
      free(product);
   }
   return result;
}

int
PolicyDealWithSetupSnapshots(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                             KeySafeUserRing *keys, char **message)
{
   const char *function = "PolicyDealWithSetupSnapshots";
   if (state == nullptr || configPath == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == nullptr) {
      Log_Message("%s: could not get mvm action.\n", function);
      return POLICY_BAD_VALUE;
   }
   bool wantRevert = action->needsRevertSnapshot && !action->needsImageCustomization;
   free(action);
   int diskType = 0;
   int result = PolicyGetDeployedDiskType(state, &diskType);
   if (result != POLICY_OK) {
      Log_Message("PoliceyDealWithSetupSnapshots: error getting disk format: %d.\n", result);
      return result;
   }
   bool pocket = false;
   int32_t cryptoUid = -1;
   if ((result = Policy_GetProperties(state, POLICY_PROP_POCKET, &pocket,
                                      POLICY_PROP_CRYPTO_SNAPSHOT_UID, &cryptoUid,
                                      POLICY_PROP_END)) != POLICY_OK) {
      Log_Message("PoliceyDealWithSetupSnapshots: error getting properties: %d.\n", result);
      return result;
   }
   if (pocket) {
      return POLICY_OK;
   }
   bool wantCrypto = diskType == POLICY_DISK_SPARSE_COMPRESSED && cryptoUid == -1;
   uint32_t uid = 0;
   bool taken = false, recorded = false;
   if (wantRevert || wantCrypto) {
      SnapshotError se = Snapshot_Create(configPath, ring, keys, kSetupSnapshotName,
                                         kSetupSnapshotDescription, 0, false, &uid);
      if (se != 0) {
         Log_Message("%s: failed to take snapshot: %s.\n", function, Snapshot_ErrorText(se));
         char *product = Policy_GetProductMsgName();
         PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.setupSnapshotFailure)An "
                                                   "error was encountered attempting to snapshot "
                                                   "your %s: %s",
                                                   product, Snapshot_ErrorText(se)));
         free(product);
         return POLICY_FILE_ERROR;
      }
      taken = true;
      if (wantCrypto && (result = Policy_RecordSnapshotUID(state, POLICY_SNAPSHOT_CRYPTO,
                                                          (int32_t)uid)) != POLICY_OK) {
         Log_Message("PoliceyDealWithSetupSnapshots: error recording crypto snapshot: %d.\n",
                     result);
      } else if (wantRevert && (result = Policy_RecordSnapshotUID(state, POLICY_SNAPSHOT_REVERT,
                                                                  (int32_t)uid)) != POLICY_OK) {
         Log_Message("PoliceyDealWithSetupSnapshots: error recording reimage snapshot: %d.\n",
                     result);
      } else {
         recorded = true;
      }
   }
   if (result == POLICY_OK && (result = PolicyImcManageSnapshot(state, configPath, ring, keys,
                                                                message)) != POLICY_OK) {
      Log_Message("%s: PolicyImcManageSnapshot failed: %d.\n", function, result);
   }
   if (taken && !recorded) {
      SnapshotError se = Snapshot_Delete(configPath, ring, keys, &uid, 1, false, false);
      if (se != 0) {
         Log_Message("%s: leaked snapshot because of snapshot error: %s.\n", function,
                     Snapshot_ErrorText(se));
      } else if ((se = Snapshot_Consolidate(configPath, ring, keys, nullptr, nullptr)) != 0) {
         Log_Message("%s: cleanup call to consolidate failed with error: %s.\n", function,
                     Snapshot_ErrorText(se));
      }
   }
   return result;
}

int
PolicyActivateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                  const PolicyAuthInfo *activationAuth, const PolicyAuthInfo *runtimeAuth,
                  PolicyProgressCb progress, void *progressData, KeySafeUserRing **keys,
                  char **message)
{
   const char *function = "PolicyActivateMVM";
   if (state == nullptr || configPath == nullptr || ring == nullptr || activationAuth == nullptr ||
       runtimeAuth == nullptr || progress == nullptr || keys == nullptr || message == nullptr ||
       Policy_GetCurrentAuthType(state) != runtimeAuth->type ||
       Policy_GetSetupAuthType(state) != activationAuth->type) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *keys = nullptr;
   bool upgrade = false;
   int result = Policy_GetProperties(state, POLICY_PROP_NEEDS_UPGRADE, &upgrade, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not get needsUpgrade property.\n", function);
      return result;
   }
   KeySafeUserRing *packageKeys = nullptr;
   KeySafeUserRing *runtimeKeys = nullptr;
   do {
      if (state->usesServer) {
         ReportText(progress, progressData,
                    "@&!*@*@(msg.policy.contactingPolicyServer)Contacting Jexa Management "
                    "Server...");
         if ((result = PolicyServerCreateInstance(state, ring, activationAuth, runtimeAuth,
                                                  &packageKeys, &runtimeKeys, message)) !=
             POLICY_OK) {
            Log_Message("%s: error creating instance: %d.\n", function, result);
            break;
         }
      } else {
         if (!upgrade && (result = PolicyGetLocalPackageKeys(activationAuth, state, ring,
                                                             &packageKeys, message)) !=
                            POLICY_OK) {
            Log_Message("%s: error getting local package keys: %d.\n", function, result);
            break;
         }
         if (runtimeAuth->type == POLICY_AUTH_SCRIPT) {
            ReportText(progress, progressData,
                       "@&!*@*@(msg.policy.runningAuthScript)Running authentication script...");
         }
         if ((result = PolicySetupLocalRuntimeAuthInfo(ring, state, runtimeAuth, 1, &runtimeKeys,
                                                       message)) != POLICY_OK) {
            Log_Message("%s: error setting up runtime authentication: %d.\n", function, result);
            break;
         }
         if ((result = PolicyRecordActivationTime(state)) != POLICY_OK) {
            Log_Message("%s: unable to finalize expiration.\n", function);
            break;
         }
      }
      if ((result = PolicyValidateMVMEncryption(state, configPath, packageKeys, ring, message)) !=
          POLICY_OK) {
         Log_Message("%s: error validating package encryption level: %d.\n", function, result);
         break;
      }
      if (runtimeKeys != nullptr &&
          (result = PolicyAddRecoveryKeyToRuntimeRing(state, runtimeKeys)) != POLICY_OK) {
         Log_Message("%s: error adding recovery key (if any) to runtime ring: %d.\n", function,
                     result);
         break;
      }
      if (packageKeys != nullptr || runtimeKeys != nullptr) {
         VMEncryptorError ve = VMEncryptor_RekeyConfig(configPath, ring, packageKeys, runtimeKeys);
         if (ve != VMENCRYPTOR_SUCCESS) {
            Log_Message("%s: error setting up authentication keys : %s\n", function,
                        VMEncryptor_ErrorText(ve));
            result = POLICY_BAD_KEYS;
            break;
         }
      }
      if ((result = PolicyRecordMVMMetadata(state)) != POLICY_OK) {
         Log_Message("%s: error reporting MVM activated: %d.", function, result);
         break;
      }
      result = CommitRoaming(function, configPath);
   } while (false);
   KeySafeUserRing_Destroy(packageKeys);
   if (result != POLICY_OK) {
      KeySafeUserRing_Destroy(runtimeKeys);
      return result;
   }
   *keys = runtimeKeys;
   return POLICY_OK;
}

int
Policy_SetupMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                const PolicyAuthInfo *activationAuth, const PolicyAuthInfo *runtimeAuth,
                PolicyProgressCb progress, void *progressData, char **message)
{
   const char *function = "Policy_SetupMVM";
   if (state == nullptr || configPath == nullptr || ring == nullptr || activationAuth == nullptr ||
       runtimeAuth == nullptr || progress == nullptr || message == nullptr) {
      Log_Message("Policy_SetupMVM: invalid arguments to function.\n");
      return POLICY_INVALID_ARGS;
   }
   PolicyMVMAction *action = Policy_GetMVMAction(state);
   if (action == nullptr) {
      Log_Message("Policy_SetupMVM: could not get mvm action.\n");
      return POLICY_BAD_VALUE;
   }
   KeySafeUserRing *keys = nullptr;
   RoamingVMInfo *roaming = nullptr;
   char *mac = nullptr;
   int result;
   do {
      if (action->needsActivation) {
         result = PolicyActivateMVM(state, configPath, ring, activationAuth, runtimeAuth, progress,
                                    progressData, &keys, message);
         if (result != POLICY_OK) {
            Log_Message("Policy_SetupMVM: could not activate mvm: %d.\n", result);
            break;
         }
      } else if ((result = PolicyAuthenticateMVM(
                     state, configPath, ring, runtimeAuth,
                     POLICY_AUTH_VERIFY_SERVER | POLICY_AUTH_VALIDATE_ENCRYPTION, progress,
                     progressData, &keys, message)) != POLICY_OK) {
         Log_Message("Policy_SetupMVM: could not authenticate mvm: %d.\n", result);
         break;
      }
      if (action->needsRuntimeCryptoSetup &&
          (result = PolicyDoMVMCrypto(state, configPath, ring, keys, progress, progressData,
                                      message)) != POLICY_OK) {
         Log_Message("Policy_SetupMVM: could not do mvm crypto: %d.\n", result);
         break;
      }
      if (action->needsMACSetup &&
          (result = PolicySetMACAddress(state, configPath, nullptr, keys, ring, &mac, message)) !=
             POLICY_OK) {
         Log_Message("Policy_SetupMVM: could not set MAC address: %d. \n", result);
         break;
      }
      if (action->needsImageCustomization) {
         if ((result = PolicyImcGetServerData(state, message)) != POLICY_OK) {
            Log_Message("Policy_SetupMVM: could not load image cust data: %d.\n", result);
            break;
         }
         SnapshotError se = Snapshot_InitRoamingVMCache(configPath, false, &roaming);
         if (se != 0) {
            Log_Message("Policy_SetupMVM: failed to init roaming VM cache: %s\n",
                        Snapshot_ErrorText(se));
            result = POLICY_BAD_KEYS;
            break;
         }
         if (roaming != nullptr && Snapshot_GetRoamingVMShadowLevel(roaming) == 4) {
            if ((se = Snapshot_DiscardAndCreateNewCaches(roaming)) != 0) {
               Log_Message("Policy_SetupMVM: failed to discard old roaming VM caches: %s\n",
                           Snapshot_ErrorText(se));
               result = POLICY_BAD_KEYS;
               break;
            }
            Log_Message("Policy_SetupMVM: successfully discarded roaming VM cache from previous "
                        "failed run of instance customization.\n");
         }
      }
      if ((result = PolicyDealWithSetupSnapshots(state, configPath, ring, keys, message)) !=
          POLICY_OK) {
         Log_Message("Policy_SetupMVM: PolicyDealWithSetupSnapshots failed: %d.\n", result);
         break;
      }
      if (state->usesServer &&
          (result = PolicyServerVerifyInstance(state, nullptr, ring, nullptr, true, message)) !=
             POLICY_OK) {
         Log_Message("%s: could not verify instance: %d.\n", function, result);
         break;
      }
   } while (false);
   free(action);
   KeySafeUserRing_Destroy(keys);
   Snapshot_FreeRoamingVMInfo(roaming);
   free(mac);
   if (result != POLICY_OK) {
      char *product = Policy_GetProductMsgName();
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.setupMVM.failure)An internal "
                                                "error occurred while setting up your %s.",
                                                product));
      free(product);
   }
   return result;
}
