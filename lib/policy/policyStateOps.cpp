/*
 * policyStateOps.cpp --
 *
 *    The VM process's operations on an open policy state: cloning it,
 *    saving its policy file under another managed machine's path (and
 *    committing it to a roaming machine's master), storing the guarded
 *    property, recording a newly set-up machine's settings in one
 *    sequence, the three-entry list in VMDB, and small VMDB helpers.
 *    Every failure is logged with the operation's name.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <strings.h>

#include "dict/policyPath.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotRoaming.h"
#include "vmdb/vmdb.h"

namespace {

PolicyCommitFn gCommit = nullptr;

/* The list that Policy_VmdbWriteTriple keeps below the base path, and its values' roles. */
const char kTripleList[] = "metadata/setupList";
const char *const kTripleRoles[4] = {"enabled", "value", "used", "limit"};

/* Commits a roaming machine's policy files to its master: 17 for a file error, else 9. */
int
CommitPolicyFiles(const char *function, const char *configPath)
{
   SnapshotError err = gCommit != nullptr ? gCommit(configPath)
                                          : Snapshot_SessionCommitPolicyFiles(configPath);
   if (err == 0) {
      return POLICY_OK;
   }
   Log_Message("%s: failed commit of policy file.\n", function);
   return SnapshotErrorKind(err) == SNAPSHOT_FILEIO ? POLICY_NOT_MANAGED : POLICY_BAD_KEYS;
}

}  // namespace

void
PolicySetCommitPolicyFilesFn(PolicyCommitFn fn)
{
   gCommit = fn;
}

bool
Policy_VmdbGetBool(PolicyState *state, const char *path, bool defaultValue)
{
   bool value;
   if (state == nullptr || Vmdb_GetBool(state->ctx, path, &value) < 0) {
      return defaultValue;
   }
   return value;
}

bool
Policy_VmdbSetBool(PolicyState *state, bool value, const char *path)
{
   return state == nullptr || Vmdb_SetBool(state->ctx, path, value) < 0;
}

int
Policy_ParseKind(const char *text)
{
   if (text == nullptr || strcasecmp(text, "ondex") == 0) {
      return 0;
   }
   if (strcasecmp(text, "reimage") == 0) {
      return 1;
   }
   if (strcasecmp(text, "crypto") == 0) {
      return 2;
   }
   Log_Message("Policy_ParseKind: unknown kind \"%s\", taken as \"ondex\".\n", text);
   return 0;
}

int
Policy_CloneState(PolicyState *state, PolicyState **out)
{
   const char *function = "Policy_CloneState";
   if (state == nullptr || out == nullptr) {
      Log_Message("%s: invalid arguments\n", function);
      Policy_DestroyState(nullptr);
      return POLICY_INVALID_ARGS;
   }
   *out = nullptr;
   PolicyState *clone = new PolicyState();
   VmdbError rc = Vmdb_CloneCtx(state->ctx, 0, &clone->ctx);
   if (rc < 0) {
      Log_Message("%s: error cloning the VMDB context: %d.\n", function, (int)rc);
      Policy_DestroyState(clone);
      return POLICY_FAILED;
   }
   clone->basePath = state->basePath;
   rc = Vmdb_SetCurrentPath(clone->ctx, clone->basePath.c_str());
   if (rc < 0) {
      Log_Message("%s: error setting initial VMDB path: %d.\n", function, (int)rc);
      Policy_DestroyState(clone);
      return POLICY_FAILED;
   }
   clone->keptValue = state->keptValue;
   clone->usesServer = state->usesServer;
   clone->policyPath = state->policyPath;
   clone->keyCache = state->keyCache;
   clone->properties = state->properties;
   if (state->session != nullptr) {
      clone->session = JexaSc_SessionClone(state->session);
      if (clone->session == nullptr) {
         Log_Message("%s: error copying the server session.\n", function);
         Policy_DestroyState(clone);
         return POLICY_FAILED;
      }
   }
   *out = clone;
   return POLICY_OK;
}

int
Policy_SavePolicyFileAt(PolicyState *state, const char *configPath)
{
   const char *function = "Policy_SavePolicyFileAt";
   if (configPath == nullptr) {
      return Policy_SavePolicyFile(state);
   }
   if (state == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   if (!PolicyPath_IsManagedVM(configPath)) {
      Log_Message("%s: %s is not a managed virtual machine.\n", function, configPath);
      return POLICY_NOT_MANAGED;
   }
   char *policyFile = File_MakePathWithExtension(configPath, nullptr, "pqpl");
   KeySafeUserRing *keyCache = nullptr;
   int result = POLICY_OK;
   if (policyFile == nullptr || !KeySafeUserRing_CreateObfuscation(policyFile, &keyCache)) {
      Log_Message("%s: failed to create obfuscation ring.\n", function);
      result = POLICY_BAD_KEYS;
   } else if ((result = Policy_WritePolicyFile(state, policyFile, keyCache)) != POLICY_OK) {
      Log_Message("%s: failed to write policy file: %d\n", function, result);
   } else {
      result = CommitPolicyFiles(function, configPath);
   }
   KeySafeUserRing_Destroy(keyCache);
   free(policyFile);
   return result;
}

int
PolicySaveManagedPolicyFile(PolicyState *state)
{
   const char *function = "Policy_SavePolicyFile";
   if (state == nullptr || !PolicyPath_IsManagedVM(nullptr)) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   char *policyFile = nullptr;
   char *configPath = nullptr;
   KeySafeUserRing *keyCache = nullptr;
   int result = POLICY_OK;
   if (!PolicyPath_Get(POLICYPATH_POLICY_FILE, &policyFile) ||
       !PolicyPath_Get(POLICYPATH_CONFIG, &configPath) ||
       !KeySafeUserRing_CreateObfuscation(policyFile, &keyCache)) {
      Log_Message("%s: failed to create obfuscation ring.\n", function);
      result = POLICY_BAD_KEYS;
   } else if ((result = PolicyWriteSubtreeFile(state, policyFile, keyCache)) != POLICY_OK) {
      Log_Message("%s: failed to write policy file: %d\n", function, result);
   } else {
      result = CommitPolicyFiles(function, configPath);
   }
   KeySafeUserRing_Destroy(keyCache);
   free(policyFile);
   free(configPath);
   return result;
}

int
Policy_SetGuardedProperty(PolicyState *state, int32_t value)
{
   const char *function = "Policy_SetGuardedProperty";
   if (state == nullptr || value == 0) {
      Log_Message("%s: nothing to set.\n", function);
      return POLICY_OK;
   }
   bool guard = false;
   int result = Policy_GetProperties(state, POLICY_PROP_GUARD, &guard, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: failed to read the guard property: %d.\n", function, result);
      return result;
   }
   if (!guard) {
      Log_Message("%s: the guard property is clear.\n", function);
      return POLICY_INVALID_ARGS;
   }
   result = Policy_SetProperties(state, POLICY_PROP_GUARDED_VALUE, (int)value, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: failed to set the property: %d.\n", function, result);
      return result;
   }
   result = Policy_SavePolicyFile(state);
   if (result != POLICY_OK) {
      Log_Message("%s: failed to save the policy file: %d.\n", function, result);
   }
   return result;
}

int
Policy_WriteSetupSettings(PolicyState *state, const char *configPath,
                          const PolicySetupSettings *s)
{
   const char *function = "Policy_WriteSetupSettings";
   if (state == nullptr || s == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   int result = Policy_SetProperties(state, POLICY_PROP_SETUP_VALUE_A, (int)s->valueA,
                                     POLICY_PROP_SETUP_VALUE_B, (int)s->valueB,
                                     POLICY_PROP_SETUP_RESET, 0, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error setting the set-up values: %d.\n", function, result);
      return result;
   }
   if (s->updateCacheExpiration) {
      result = Policy_UpdateCacheExpiration(state);
      if (result != POLICY_OK) {
         Log_Message("%s: failed to update cache expiration time: %d.\n", function, result);
         return result;
      }
   }
   result = Policy_SetProperties(state, POLICY_PROP_SETUP_TIME, (int64_t)Policy_GetTime(),
                                 POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error setting the set-up time: %d.\n", function, result);
      return result;
   }
   result = Policy_VmdbWriteTriple(state, s->tripleFlag, s->tripleSecond, s->tripleThird);
   if (result != POLICY_OK) {
      Log_Message("%s: error writing the set-up list: %d.\n", function, result);
      return result;
   }
   const int first = POLICY_PROP_SETUP_FIRST;
   result = Policy_SetProperties(state, first, (int)s->values[0], first + 1, (int)s->values[1],
                                 first + 2, (int)s->values[2], first + 3, (int)s->values[3],
                                 first + 4, (int)s->values[4], POLICY_PROP_SETUP_FLAG1, (int)s->flag1,
                                 POLICY_PROP_SETUP_FLAG2, (int)s->flag2,
                                 POLICY_PROP_SETUP_FLAG3, (int)s->flag3, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: error setting the set-up flags: %d.\n", function, result);
      return result;
   }
   result = Policy_SavePolicyFileAt(state, configPath);
   if (result != POLICY_OK) {
      Log_Message("%s: error writing out policies: %d.\n", function, result);
   }
   return result;
}

int
Policy_VmdbWriteTriple(PolicyState *state, bool firstFlag, int32_t second, int32_t third)
{
   const char *function = "Policy_VmdbWriteTriple";
   const struct {
      bool flag;
      int32_t number;
   } entries[3] = {{firstFlag, -1}, {true, second}, {false, third}};
   char path[255];
   if (!PolicyFormatPath(state, path, "%s", kTripleList) || Vmdb_Unset(state->ctx, path) < 0) {
      Log_Message("%s: cannot clear %s.\n", function, kTripleList);
      return POLICY_FAILED;
   }
   for (int i = 0; i < 3; i++) {
      for (int role = 0; role < 4; role++) {
         VmdbError rc = -1;
         if (PolicyFormatPath(state, path, "%s/#%d/%s", kTripleList, i, kTripleRoles[role])) {
            rc = role == 0   ? Vmdb_SetBool(state->ctx, path, entries[i].flag)
                 : role == 1 ? Vmdb_SetInt(state->ctx, path, entries[i].number)
                             : Vmdb_SetInt(state->ctx, path, 0);
         }
         if (rc < 0) {
            Log_Message("%s: failed to write the %s of entry %d: %d.\n", function,
                        kTripleRoles[role], i, (int)rc);
            return POLICY_FAILED;
         }
      }
   }
   return POLICY_OK;
}
