/*
 * policyHost.cpp --
 *
 *    The checks that tie a managed machine to the host's own policy file
 *    ("Pelqar Jexa\host.pqpl" in the maker's application-data directory,
 *    with its obfuscation key beside it): a host may admit only machines
 *    of one creator, and a machine may demand a host policy set.
 *
 *    A creator identifier is the Base64 of the combined master identifier
 *    and creator text encrypted with MAC under the machine's obfuscation
 *    key; the encryption differs on each run, so identifiers are compared
 *    by their plain texts.
 */
#include "policy/policyInt.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"
#include "policy/policyProbe.h"
#include "user/msg.h"
#include "user/utilKiosk.h"
#include "user/w32util.h"

namespace {

const char kKeyedHash[] = "HMAC-SHA-1";

/* A dictionary that owns nothing else: freed on scope exit. */
struct DictHolder {
   Dictionary *dict = Dictionary_Create();
   ~DictHolder() { Dictionary_Destroy(dict); }
};

struct RingHolder {
   KeySafeUserRing *ring = nullptr;
   ~RingHolder() { KeySafeUserRing_Destroy(ring); }
};

bool
FileExists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* The host policy file's path, or "" when there is no application-data directory. */
std::string
HostPolicyPath()
{
   char *path = W32Util_GetAppDataFilePath(POLICY_HOST_POLICY_FILE);
   std::string result = path != nullptr ? path : "";
   free(path);
   return result;
}

/*
 * The first key of the obfuscation cache beside path (a new reference),
 * with the cache in *ring (owned by the caller); NULL, logged under
 * function, when either cannot be had.
 */
CryptoKey *
ObfuscationKeyBeside(const char *path, const char *function, KeySafeUserRing **ring)
{
   if (!KeySafeUserRing_CreateObfuscation(path, ring)) {
      Log_Message("%s: Could not retrieve obfuscation key ring.\n", function);
      Msg_Reset(false);
      return nullptr;
   }
   CryptoKey *key = nullptr;
   if (KeySafeUserRing_GetCount(*ring) < 1 || KeySafeUserRing_GetKey(*ring, 0, &key) != 0) {
      Log_Message("%s: Could not retrieve obfuscation key.\n", function);
      return nullptr;
   }
   return key;
}

/* The plain text of one identifier; false when it does not decode or verify. */
bool
DecryptIdentifier(const char *text, CryptoKey *key, const CryptoKeyedHash *hash, std::string *plain)
{
   uint8_t *raw = nullptr;
   size_t rawLength = 0;
   if (!Base64_DecodeAlloc(text, &raw, &rawLength)) {
      Log_Message("Policy_CompareObfuscatedStrings: Could not base 64 decode.\n");
      return false;
   }
   uint8_t *out = nullptr;
   size_t outLength = 0;
   CryptoError err = CryptoKey_DecryptWithMAC(key, hash, raw, rawLength, &out, &outLength);
   free(raw);
   if (err != 0) {
      Log_Message("Policy_CompareObfuscatedStrings: Could not decrypt data.\n");
      return false;
   }
   plain->assign((const char *)out, outLength);
   PolicyWipeBuffer(out, outLength);
   free(out);
   return true;
}

/* The VM's policy file: the state's own, else the cached machine's. */
std::string
MachinePolicyPath(PolicyState *state)
{
   if (!state->policyPath.empty()) {
      return state->policyPath;
   }
   char *path = nullptr;
   std::string result;
   if (PolicyPath_Get(POLICYPATH_POLICY_FILE, &path) && path != nullptr) {
      result = path;
   }
   free(path);
   return result;
}

}  // namespace

int
Policy_ComputeCreatorID(const char *policyPath, const char *creator, char **id)
{
   const char *function = "Policy_ComputeCreatorID";
   if (policyPath == nullptr || creator == nullptr || id == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *id = nullptr;
   if (*creator == '\0') {
      *id = strdup("");
      return *id != nullptr ? POLICY_OK : POLICY_NO_MEMORY;
   }
   RingHolder keys;
   CryptoKey *key = ObfuscationKeyBeside(policyPath, function, &keys.ring);
   if (key == nullptr) {
      return POLICY_BAD_KEYS;
   }
   DictHolder file;
   if (!Dictionary_LoadAndUnlock(file.dict, policyPath, nullptr, keys.ring, 0)) {
      Log_Message("%s: Could not load policy file: %s.\n", function, policyPath);
      Msg_Reset(false);
      CryptoKey_Release(key);
      return POLICY_FILE_ERROR;
   }
   char *master = Dictionary_GetStringFmt(file.dict, nullptr, "header.support.mvmtid");
   if (master == nullptr) {
      Log_Message("%s: Could not get master id.\n", function);
      CryptoKey_Release(key);
      return POLICY_BAD_VALUE;
   }
   const char *parts[] = {master, creator};
   char *combined = Util_EncodeStringList(parts, 2);
   free(master);
   int result = POLICY_OK;
   const CryptoKeyedHash *hash = nullptr;
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   if (combined == nullptr) {
      Log_Message("%s: Could not combine strings.\n", function);
      result = POLICY_NO_MEMORY;
   } else if (CryptoKeyedHash_FromString(kKeyedHash, &hash) != 0) {
      Log_Message("%s: Could not get keyed hash.\n", function);
      result = POLICY_BAD_KEYS;
   } else if (CryptoKey_EncryptWithMAC(key, hash, (const uint8_t *)combined, strlen(combined),
                                       &sealed, &sealedLength) != 0) {
      Log_Message("%s: Could not encrypt.\n", function);
      result = POLICY_BAD_KEYS;
   } else if (!Base64_EasyEncode(sealed, sealedLength, id)) {
      Log_Message("%s: Could not base64 encode.\n", function);
      *id = nullptr;
      result = POLICY_NO_MEMORY;
   }
   if (combined != nullptr) {
      PolicyWipeBuffer(combined, strlen(combined));
      free(combined);
   }
   free(sealed);
   CryptoKey_Release(key);
   return result;
}

bool
Policy_CompareObfuscatedStrings(const char *first, const char *second, const char *policyPath)
{
   const char *function = "Policy_CompareObfuscatedStrings";
   if (first == nullptr || second == nullptr || policyPath == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return false;
   }
   if (*first == '\0' && *second == '\0') {
      return true;
   }
   RingHolder keys;
   CryptoKey *key = ObfuscationKeyBeside(policyPath, function, &keys.ring);
   if (key == nullptr) {
      return false;
   }
   const CryptoKeyedHash *hash = nullptr;
   std::string a, b;
   bool same = false;
   if (CryptoKeyedHash_FromString(kKeyedHash, &hash) != 0) {
      Log_Message("%s: Could not get keyed hash.\n", function);
   } else if (DecryptIdentifier(first, key, hash, &a) && DecryptIdentifier(second, key, hash, &b)) {
      /* Combined texts hold no NUL byte: the escape carries it. */
      same = a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
   }
   PolicyWipe(&a);
   PolicyWipe(&b);
   CryptoKey_Release(key);
   return same;
}

int
Policy_CheckCreatorID(PolicyState *state, bool *allowed)
{
   const char *function = "Policy_CheckCreatorID";
   if (state == nullptr || allowed == nullptr) {
      Log_Message("%s: Invalid args.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *allowed = true;
   std::string hostPath = HostPolicyPath();
   if (hostPath.empty() || !FileExists(hostPath)) {
      return POLICY_OK;
   }
   RingHolder hostKeys;
   DictHolder host;
   if (!KeySafeUserRing_CreateObfuscation(hostPath.c_str(), &hostKeys.ring) ||
       !Dictionary_LoadAndUnlock(host.dict, hostPath.c_str(), nullptr, hostKeys.ring, 0) ||
       !Dictionary_IsEncrypted(host.dict)) {
      /* A host file that is not protected restricts nothing. */
      Msg_Reset(false);
      return POLICY_OK;
   }
   char *required = Dictionary_GetStringFmt(host.dict, nullptr, "policySet.requiredCreatorID");
   if (required == nullptr || *required == '\0') {
      free(required);
      return POLICY_OK;
   }
   *allowed = false;
   char *mine = nullptr;
   int result = Policy_GetProperties(state, 146, &mine, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not get Jexa creator ID string: %d.\n", function, result);
      free(required);
      return result;
   }
   std::string policyPath = MachinePolicyPath(state);
   char *computed = nullptr;
   result = Policy_ComputeCreatorID(policyPath.c_str(), required, &computed);
   free(required);
   if (result != POLICY_OK) {
      Log_Message("%s: Could not compute required creator ID: %d.\n", function, result);
   } else {
      *allowed = Policy_CompareObfuscatedStrings(computed, mine != nullptr ? mine : "",
                                                 policyPath.c_str());
   }
   free(computed);
   free(mine);
   return result;
}

int
Policy_CheckHostPolicyRequirement(PolicyState *state, bool *satisfied)
{
   const char *function = "Policy_CheckHostPolicyRequirement";
   if (state == nullptr || satisfied == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *satisfied = false;
   bool preview = false;
   char *required = nullptr;
   int result = Policy_GetProperties(state, 90, &preview, 150, &required, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error getting properties: %d.\n", function, result);
      free(required);
      return result;
   }
   if (preview || required == nullptr || *required == '\0') {
      *satisfied = true;
      free(required);
      return POLICY_OK;
   }
   std::string hostPath = HostPolicyPath();
   RingHolder hostKeys;
   DictHolder host;
   if (hostPath.empty() || !FileExists(hostPath)) {
      result = POLICY_OK;
   } else if (!KeySafeUserRing_CreateObfuscation(hostPath.c_str(), &hostKeys.ring)) {
      Log_Message("%s: error loading obfuscation key.\n", function);
      Msg_Reset(false);
      result = POLICY_BAD_KEYS;
   } else if (!Dictionary_LoadAndUnlock(host.dict, hostPath.c_str(), nullptr, hostKeys.ring, 0)) {
      Log_Message("%s: error loading host policy file.\n", function);
      Msg_Reset(false);
      result = POLICY_FILE_ERROR;
   } else {
      char *installed = Dictionary_GetStringFmt(host.dict, nullptr, "policySet.hostPoliciesID");
      *satisfied = installed != nullptr && strcasecmp(installed, required) == 0;
      free(installed);
   }
   free(required);
   return result;
}
