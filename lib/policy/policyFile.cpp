/*
 * policyFile.cpp --
 *
 *    The policy file and its protection: the policy subtree loaded from
 *    and written to a dictionary file beside the machine's configuration
 *    (entry names are the subtree's paths with dots; signatures and the
 *    customization's credentials never reach it), the resource signature
 *    file, the crypto levels of a managed machine's files (their names, and
 *    the authentication and on-disk levels derived from the package and
 *    run-time levels), and the clear or obfuscated protection of the
 *    component files that the on-disk level asks for.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdb.h"

int
Policy_CryptoLevelFromString(const char *name)
{
   static const char *const kNames[] = {"clear", "partial", "encrypted"};
   for (int level = 0; name != nullptr && level < 3; level++) {
      if (strcasecmp(name, kNames[level]) == 0) {
         return level;
      }
   }
   return -1;
}

int
PolicyGetCurrentCryptoLevels(PolicyState *state, int *authLevel, int *diskLevel)
{
   const char *function = "PolicyGetCurrentCryptoLevels";
   if (state == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *pkg = nullptr;
   char *runtime = nullptr;
   bool pocket = false, needsActivation = false, needsRuntimeSetup = false;
   int rc = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkg, POLICY_PROP_RUNTIME_CRYPTO,
                                 &runtime, POLICY_PROP_POCKET, &pocket,
                                 POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                 POLICY_PROP_NEEDS_RUNTIME_CRYPTO, &needsRuntimeSetup,
                                 POLICY_PROP_END);
   int pkgLevel = Policy_CryptoLevelFromString(pkg);
   int runtimeLevel = Policy_CryptoLevelFromString(runtime);
   free(pkg);
   free(runtime);
   if (rc != POLICY_OK || pkgLevel < 0 || runtimeLevel < 0) {
      Log_Message("%s: error getting properties: %d.\n", function, rc);
      return POLICY_BAD_VALUE;
   }
   if (authLevel != nullptr) {
      *authLevel = pocket || !needsActivation ? runtimeLevel : pkgLevel;
   }
   if (diskLevel != nullptr) {
      *diskLevel = needsRuntimeSetup ? pkgLevel : runtimeLevel;
   }
   return POLICY_OK;
}

namespace {

/*
 * Never written to the policy file: the resolved customization values of a
 * server-managed state (the server gives them again; the first four, used
 * only for such a state), then signatures and the customization's secrets.
 */
const char *const kWriteExclusions[] = {
   "metadata/imgCustData/dynamicValues/",
   "metadata/imgCustData/resolvedComputerName",
   "metadata/imgCustData/resolvedOwnerName",
   "metadata/imgCustData/resolvedMACAddress",
   "resourceSignatures/",
   "tmpResourceSignatures/",
   "metadata/imgCustData/domainJoinData/DJCredential/username",
   "metadata/imgCustData/domainJoinData/DJCredential/password",
   "metadata/imgCustData/domainJoinData/remoteDJCmdLine",
   "metadata/imgCustData/adminPassword",
   "metadata/imgCustData/imgCustState/",
   "metadata/imgCustData/gosLoginData/gosCredential/username",
   "metadata/imgCustData/gosLoginData/gosCredential/password",
   nullptr,
};
const int kServerOnlyExclusions = 4;

/* The subtree below the base path, without its closing '/'. */
std::string
Subtree(const PolicyState *state, const char *name = "")
{
   std::string path = state->basePath + name;
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
   return path;
}

}  // namespace

int
PolicyLoadSignatureFile(PolicyState *state, KeyLocatorState *ring, KeySafeUserRing *cache)
{
   if (Policy_IsTarpoJexa(state)) {
      return POLICY_OK;
   }
   char *dir = nullptr;
   if (PolicyGetResourceDirs(state, &dir, nullptr, nullptr) != POLICY_OK) {
      Log_Message("PolicyLoadSignatureFile: could not get signature file.\n");
      return POLICY_BAD_VALUE;
   }
   std::string path = std::string(dir) + "/" + POLICY_SIGNATURE_FILE;
   free(dir);
   VmdbError rc = VmdbVmCfgUtil_ReadFile(state->ctx, Subtree(state, "resourceSignatures").c_str(),
                                         path.c_str(), ring, cache, true);
   if (rc < 0) {
      Log_Message("PolicyLoadSignatureFile: failed to read in signature file: %d.\n", (int)rc);
      return POLICY_FAILED;
   }
   return POLICY_OK;
}

int
Policy_ReadPolicyFile(PolicyState *state, const char *path, KeyLocatorState *ring,
                      KeySafeUserRing *cache)
{
   const char *function = "Policy_ReadPolicyFile";
   if (state == nullptr || path == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   VmdbError rc = VmdbVmCfgUtil_ReadFile(state->ctx, Subtree(state).c_str(), path, ring, cache,
                                         true);
   if (rc < 0) {
      Log_Message("%s: failed to read in policy file: %d.\n", function, (int)rc);
      return POLICY_FAILED;
   }
   int result = PolicyLoadSignatureFile(state, ring, cache);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not load signature file.\n", function);
   }
   return result;
}

int
PolicyWriteSubtreeFile(PolicyState *state, const char *path, KeySafeUserRing *cache)
{
   const char *function = "Policy_WritePolicyFile";
   if (state == nullptr || path == nullptr) {
      Log_Message("%s: invalid arguments passed to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *master = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_MVMTID, &master, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to determine if the VM is an Jexa: %d.\n", function, result);
      return result;
   }
   bool managed = master != nullptr && *master != '\0';
   free(master);
   if (!managed && !Policy_IsTarpoJexa(state)) {
      Log_Message("%s: the VM does not appear to be a valid Jexa. Policy file will not be "
                  "updated.\n",
                  function);
      return POLICY_BAD_VALUE;
   }
   int diskLevel = 0;
   result = PolicyGetCurrentCryptoLevels(state, nullptr, &diskLevel);
   if (result != POLICY_OK) {
      Log_Message("%s: unable to get current crypto level: %d.\n", function, result);
      return POLICY_BAD_VALUE;
   }
   VmdbError rc = VmdbVmCfgUtil_WriteFile(state->ctx, Subtree(state).c_str(), path, false, nullptr,
                                          diskLevel != POLICY_CRYPTO_CLEAR ? cache : nullptr, true,
                                          state->usesServer
                                             ? kWriteExclusions
                                             : kWriteExclusions + kServerOnlyExclusions);
   if (rc < 0) {
      Log_Message("%s: call to VmdbVmCfgUtil_WriteFile failed: %s.\n", function,
                  Vmdb_GetErrorText(rc));
      return POLICY_FAILED;
   }
   /*
    * The writer keeps the protection of the file it replaces; a file that
    * was new (or clear) is obfuscated here, so that no level that asks for
    * protection leaves the policy in the clear.
    */
   if (diskLevel != POLICY_CRYPTO_CLEAR && cache != nullptr) {
      Dictionary *dict = Dictionary_Create();
      bool clear = Dictionary_Load(dict, path, 0) && !Dictionary_IsEncrypted(dict);
      Dictionary_Destroy(dict);
      if (clear) {
         return PolicyEncryptComponentToLevel(diskLevel, cache, path);
      }
   }
   return POLICY_OK;
}

bool
PolicyGetUpdateFileNames(const char *policyPath, char **updatePath, char **legacyPath)
{
   const char *dot = policyPath != nullptr ? strrchr(policyPath, '.') : nullptr;
   if (dot == nullptr) {
      return false;
   }
   std::string stem(policyPath, (size_t)(dot - policyPath));
   if (updatePath != nullptr) {
      *updatePath = strdup((stem + "-update.pqpl").c_str());
   }
   if (legacyPath != nullptr) {
      *legacyPath = strdup((stem + "-legacy.pqpl").c_str());
   }
   return true;
}

int
PolicyGetObfuscationRing(KeySafeUserRing **cache)
{
   char *policyFile = nullptr;
   bool ok = PolicyPath_Get(POLICYPATH_POLICY_FILE, &policyFile) &&
             KeySafeUserRing_CreateObfuscation(policyFile, cache);
   free(policyFile);
   return ok ? POLICY_OK : POLICY_BAD_KEYS;
}

int
PolicyEncryptComponentToLevel(int level, KeySafeUserRing *cache, const char *path)
{
   const char *function = "PolicyEncryptComponentToLevel";
   if (cache == nullptr || path == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   Dictionary *dict = Dictionary_Create();
   int result = POLICY_OK;
   if (!Dictionary_LoadAndUnlock(dict, path, nullptr, cache, 0)) {
      Log_Message("%s: unable to load and unlock '%s'.\n", function, path);
      result = POLICY_FILE_ERROR;
   } else if (!Dictionary_Rekey(dict, level != POLICY_CRYPTO_CLEAR ? cache : nullptr)) {
      Log_Message("%s: failed to %s obfuscation key from dictionary for '%s'.\n", function,
                  level != POLICY_CRYPTO_CLEAR ? "add" : "remove", path);
      result = POLICY_BAD_KEYS;
   } else if (!Dictionary_Write(dict, path)) {
      Log_Message("%s: failed to write out dictionary for '%s'.\n", function, path);
      result = POLICY_FILE_ERROR;
   }
   Dictionary_Destroy(dict);
   return result;
}

namespace {

/* The component file of a kind: 1 the policy file, 4 the signature file. */
bool
ComponentPath(int kind, std::string *path)
{
   char *text = nullptr;
   if (kind == POLICYPATH_POLICY_FILE) {
      if (!PolicyPath_Get(POLICYPATH_POLICY_FILE, &text)) {
         return false;
      }
      *path = text;
   } else if (kind == POLICY_COMPONENT_SIGNATURES) {
      if (PolicyGetResourceDirs(nullptr, &text, nullptr, nullptr) != POLICY_OK) {
         return false;
      }
      *path = std::string(text) + "/" + POLICY_SIGNATURE_FILE;
   } else {
      return false;
   }
   free(text);
   return true;
}

}  // namespace

int
PolicySetComponentEncryptionForRuntime(PolicyState *state, int kind)
{
   const char *function = "PolicySetComponentEncryptionForRuntime";
   if (state == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   KeySafeUserRing *cache = nullptr;
   int result = PolicyGetObfuscationRing(&cache);
   if (result != POLICY_OK) {
      Log_Message("%s: could not create an obfuscation key ring %d.\n", function, result);
      return POLICY_BAD_VALUE;
   }
   std::string path;
   int diskLevel = 0;
   if (!ComponentPath(kind, &path)) {
      Log_Message("%s: could not retreive MVM component file path.\n", function);
      result = POLICY_BAD_VALUE;
   } else if ((result = PolicyGetCurrentCryptoLevels(state, nullptr, &diskLevel)) != POLICY_OK) {
      Log_Message("%s: could not get current crypto level: %d.\n", function, result);
   } else if ((result = PolicyEncryptComponentToLevel(diskLevel, cache, path.c_str())) !=
              POLICY_OK) {
      Log_Message("%s: error setting file '%s' upwith correct encryption setting.\n", function,
                  path.c_str());
   }
   KeySafeUserRing_Destroy(cache);
   return result;
}

int
PolicyValidateMVMComponentFileEncryption(int kind, int level)
{
   const char *function = "PolicyValidateMVMComponentFileEncryption";
   std::string path;
   if (!ComponentPath(kind, &path)) {
      Log_Message("%s: could not retreive MVM component file path.\n", function);
      return POLICY_BAD_VALUE;
   }
   if (path.empty()) {
      Log_Message("%s: MVM component file path not set.\n", function);
      return POLICY_BAD_VALUE;
   }
   Dictionary *dict = Dictionary_Create();
   int result = POLICY_OK;
   KeySafeUserRing *cache = nullptr;
   if (!Dictionary_Load(dict, path.c_str(), 0)) {
      Log_Message("%s: could not load dictionary.\n", function);
      result = POLICY_FILE_ERROR;
   } else if (level == POLICY_CRYPTO_CLEAR) {
      if (Dictionary_IsEncrypted(dict)) {
         Log_Message("%s: file expected to be in the clear is encrypted.\n", function);
         result = POLICY_BAD_KEYS;
      }
   } else if (!Dictionary_IsEncrypted(dict)) {
      Log_Message("%s: file expected to be encrypted is in the clear.\n", function);
      result = POLICY_BAD_KEYS;
   } else if ((result = PolicyGetObfuscationRing(&cache)) != POLICY_OK) {
      Log_Message("%s: could not create an obfuscation key ring %d.\n", function, result);
      result = POLICY_BAD_VALUE;
   } else if (!Dictionary_Unlock(dict, nullptr, cache, 0)) {
      Log_Message("%s: file expected to be obfuscated, but could not be unlocked with the "
                  "obfuscation key.\n",
                  function);
      result = POLICY_BAD_KEYS;
   }
   KeySafeUserRing_Destroy(cache);
   Dictionary_Destroy(dict);
   return result;
}

int
PolicyValidateMVMConfigFileEncryption(const char *configPath, KeySafeUserRing *keys, int level)
{
   const char *function = "PolicyValidateMVMConfigFileEncryption";
   if (configPath == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (level != POLICY_CRYPTO_CLEAR && keys == nullptr) {
      Log_Message("%s: no keys passed for MVM not in the clear.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (level == POLICY_CRYPTO_CLEAR && keys != nullptr) {
      Log_Message("%s: passed keys for clear MVM.\n", function);
      return POLICY_INVALID_ARGS;
   }
   Dictionary *dict = Dictionary_Create();
   int result = POLICY_OK;
   if (!Dictionary_Load(dict, configPath, 0)) {
      Log_Message("%s: could not load dictionary.\n", function);
      result = POLICY_FILE_ERROR;
   } else if (!Dictionary_Unlock(dict, nullptr, keys, 0)) {
      if (level != POLICY_CRYPTO_CLEAR) {
         Log_Message("%s: could not unlock encrypted MVM with input keys.\n", function);
         result = POLICY_WRONG_KEY;
      } else {
         Log_Message("%s: config file encrypted for clear MVM.\n", function);
         result = POLICY_BAD_KEYS;
      }
   }
   Dictionary_Destroy(dict);
   return result;
}

int
PolicyValidateTarpoConfigFileEncryption(const char *configPath, KeySafeUserRing *keys)
{
   const char *function = "PolicyValidateTarpoConfigFileEncryption";
   if (configPath == nullptr || keys == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   Dictionary *dict = Dictionary_Create();
   int result = POLICY_OK;
   if (!Dictionary_Load(dict, configPath, 0)) {
      Log_Message("%s: could not load config file '%s'.\n", function, configPath);
      result = POLICY_FILE_ERROR;
   } else if (!Dictionary_IsEncrypted(dict)) {
      Log_Message("%s: config file '%s' is not encrypted.\n", function, configPath);
      result = POLICY_FILE_ERROR;
   } else if (!Dictionary_Unlock(dict, nullptr, keys, 0)) {
      Log_Message("%s: could not unlock config file '%s'.\n", function, configPath);
      result = POLICY_BAD_KEYS;
   }
   Dictionary_Destroy(dict);
   return result;
}
