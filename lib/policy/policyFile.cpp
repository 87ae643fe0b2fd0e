/*
 * policyFile.cpp --
 *
 *    The crypto levels of a managed machine's files: their names, and the
 *    authentication and on-disk levels derived from the package and
 *    run-time levels, which decide how the policy's component files are
 *    protected.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <strings.h>

#include "log/log.h"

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
