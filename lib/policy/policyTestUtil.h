/*
 * policyTestUtil.h --
 *
 *    Shared by the policy tests: a VMDB database holding the policy state
 *    value of the system's schema at "/policy/val/", a context on it and a
 *    policy state over it whose policy file lies in a private root.
 *    It stands on the module's public interface only, so that the tests of
 *    other modules and programs can use it; the module's own tests include
 *    policyInt.h themselves where they reach its internals.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"

inline bool
PolicyTest_Exists(const std::string &path)
{
   return access(path.c_str(), F_OK) == 0;
}

/* Writes a new obfuscation key file beside path and answers a ring with its key (NULL on failure). */
inline KeySafeUserRing *
PolicyTest_MakeKeyRing(const std::string &path)
{
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   if (ObfuscationKey_Generate(&key) && ObfuscationKeyFile_Write(path.c_str(), key)) {
      KeySafeUserRing_CreateObfuscation(path.c_str(), &ring);
   }
   CryptoKey_Release(key);
   return ring;
}

/*
 * A signature file's rows "fsPath|bsPath|hash" sorted, one a line, read
 * with keys (NULL: clear); "" when it does not open. *encrypted (may be
 * NULL) tells whether it was protected.
 */
inline std::string
PolicyTest_SignatureRows(const std::string &path, KeySafeUserRing *keys, bool *encrypted = nullptr)
{
   Dictionary *dict = Dictionary_Create();
   std::vector<std::string> rows;
   if (Dictionary_LoadAndUnlock(dict, path.c_str(), nullptr, keys, 0)) {
      if (encrypted != nullptr) {
         *encrypted = Dictionary_IsEncrypted(dict);
      }
      for (int i = 0; Dictionary_HasEntry(dict, ("sig." + std::to_string(i) + ".fsPath").c_str());
           i++) {
         char *fs = Dictionary_GetStringFmt(dict, "", "sig.%d.fsPath", i);
         char *bs = Dictionary_GetStringFmt(dict, "", "sig.%d.bsPath", i);
         char *hash = Dictionary_GetStringFmt(dict, "", "sig.%d.filehash", i);
         rows.push_back(std::string(fs) + "|" + bs + "|" + hash);
         free(fs);
         free(bs);
         free(hash);
      }
   }
   Dictionary_Destroy(dict);
   std::sort(rows.begin(), rows.end());
   std::string text;
   for (const std::string &r : rows) {
      text += r + "\n";
   }
   return text;
}

/* The rows a signature file of these files below dir must hold: each hash from sha1sum. */
inline std::string
PolicyTest_ExpectedSignatureRows(const std::string &dir, const std::vector<std::string> &files)
{
   std::vector<std::string> rows;
   for (const std::string &f : files) {
      std::string back = f;
      std::replace(back.begin(), back.end(), '/', '\\');
      rows.push_back(f + "|" + back + "|" +
                     TestSupport_RunCommand("sha1sum '" + dir + "/" + f +
                                            "' | cut -c1-40 | xxd -r -p | base64 -w0"));
   }
   std::sort(rows.begin(), rows.end());
   std::string text;
   for (const std::string &r : rows) {
      text += r + "\n";
   }
   return text;
}

class PolicyTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(PolicyTest_DeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      policyFile_ = root_.path("vm.pqpl");
      ASSERT_EQ(Policy_CreateStateWithFile(ctx_, kBase, policyFile_.c_str(), nullptr, &policy_), 0);
   }
   void TearDown() override
   {
      Policy_DestroyState(policy_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }

   /* A value of the policy tree, relative to the base path. */
   void Set(const std::string &path, const char *value)
   {
      ASSERT_GE(Vmdb_Set(ctx_, (std::string(kBase) + path).c_str(), value), 0) << path;
   }
   std::string Get(const std::string &path)
   {
      char value[2048];
      EXPECT_GE(Vmdb_Get(ctx_, (std::string(kBase) + path).c_str(), value, sizeof value), 0) << path;
      return value;
   }

   static constexpr const char *kBase = "/policy/val/";
   TempRoot root_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   PolicyState *policy_ = nullptr;
   std::string policyFile_;
};
