// A managed machine's policy file and the signature file of its
// resources, read as the VM process reads them: the input is a 16-bit
// length, the policy file's bytes of that length, and the rest, which
// is the resources directory's own signature file ("jexa.sig"). The
// policy is read into a fresh policy state; then its signature-checking
// mode and crypto levels are read back, and a script in the resources
// directory is checked against the signature file's entries, as before
// it runs. A script whose digest the entries do not hold must never pass
// while the policy asks for the check.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/policy.h"
#include "vmdb/vmdb.h"
#include "fuzzPolicy.h"
#include "fuzzTemp.h"

namespace {

/* The script's digest (SHA-1 of "#!/bin/sh\necho key\n", Base64). */
const char kScript[] = "#!/bin/sh\necho key\n";
const char kScriptSig[] = "lHNHwy6MDI0L+8upjPw4vrdtS5M=";

bool
WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return false;
   }
   bool ok = fwrite(data, 1, size, f) == size;
   return fclose(f) == 0 && ok;
}

/* The database with the policy state's schema, declared once. */
VmdbDb *
Database()
{
   static VmdbDb *db = FuzzPolicy_Database("policyFileFuzz");
   return db;
}

/* A policy state over an empty tree: nothing of the last input stays. */
PolicyState *
NewState(const std::string &policyPath)
{
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   if (Vmdb_AllocCtx(Database(), &ctx) < 0) {
      abort();
   }
   (void)Vmdb_Unset(ctx, "/val/");
   if (Policy_CreateStateWithFile(ctx, "/val/", policyPath.c_str(), nullptr, &state) != 0) {
      abort();
   }
   Vmdb_FreeCtx(ctx);   /* the state holds its own */
   return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string dir = FuzzTemp_Dir("policyFile");
   static const std::string resources = [] {
      std::string r = dir + "/Jexa Resources";
      mkdir(r.c_str(), 0700);
      WriteFile(r + "/auth.sh", reinterpret_cast<const uint8_t *>(kScript), strlen(kScript));
      return r;
   }();
   if (size < 2 || size > 65536) {
      return 0;
   }
   size_t policyLength = std::min<size_t>(data[0] | (size_t)data[1] << 8, size - 2);
   std::string policyPath = dir + "/vm.pqpl";
   std::string sigPath = resources + "/jexa.sig";
   if (!WriteFile(policyPath, data + 2, policyLength) ||
       !WriteFile(sigPath, data + 2 + policyLength, size - 2 - policyLength)) {
      abort();
   }
   PolicyState *state = NewState(policyPath);
   (void)Policy_ReadPolicyFile(state, policyPath.c_str(), nullptr, nullptr);
   int mode = -1;
   bool modeRead = PolicyGetSigCheckPolicy(state, &mode) == 0;
   char *pkg = nullptr;
   char *runtime = nullptr;
   bool needsActivation = false;
   bool levelsRead = Policy_GetProperties(state, POLICY_PROP_PKG_CRYPTO, &pkg,
                                          POLICY_PROP_RUNTIME_CRYPTO, &runtime,
                                          POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                          POLICY_PROP_END) == 0;
   bool runtimeClear = Policy_CryptoLevelFromString(runtime) == POLICY_CRYPTO_CLEAR;
   bool pkgClear = Policy_CryptoLevelFromString(pkg) == POLICY_CRYPTO_CLEAR;
   free(pkg);
   free(runtime);
   int authLevel = -1;
   int diskLevel = -1;
   (void)PolicyGetCurrentCryptoLevels(state, &authLevel, &diskLevel);
   char *message = nullptr;
   std::string script = resources + "/auth.sh";
   int rc = PolicyCheckResourcesSignatures(state, nullptr, script.c_str(), true, &message);
   free(message);
   bool checked = modeRead && mode != POLICY_SIGCHECK_NONE && levelsRead &&
                  (!runtimeClear || (needsActivation && !pkgClear));
   if (rc == 0 && checked) {
      /* The check ran: the signature file must hold the script's digest. */
      std::string sig(reinterpret_cast<const char *>(data + 2 + policyLength),
                      size - 2 - policyLength);
      if (sig.find(kScriptSig) == std::string::npos) {
         abort();
      }
   }
   Policy_DestroyState(state);
   return 0;
}
