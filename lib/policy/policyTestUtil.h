/*
 * policyTestUtil.h --
 *
 *    Shared by the policy tests: a VMDB database holding the policy state
 *    value of the system's schema at "/policy/val/", a context on it and a
 *    policy state over it whose policy file lies in a private root.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "policy/policyInt.h"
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

inline VmdbError
PolicyTest_DeclareSchema(VmdbDb *db)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "policyTest", VMDB_PERM_READ);
   VmdbSchemaDecl_ChildFlags(&d, VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET);
   VmdbSchemaDecl_Node(&d, __LINE__, "policy", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchemaDecl_Node(&d, __LINE__, "val", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   VmdbSchema_DeclarePolicyStateVal(&d);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   VmdbSchemaDecl_Leave(&d, __LINE__);
   /* The effects the policy state reaches as "../../policyEffect/" from "/policy/val/". */
   VmdbSchemaDecl_Node(&d, __LINE__, "policyEffect", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, __LINE__);
   for (const char *name : {"failedPasswordAuth", "needsPWChange", "passwordReset"}) {
      VmdbSchemaDecl_Node(&d, __LINE__, name, VMDB_TYPE_BOOLEAN, "0");
   }
   VmdbSchemaDecl_Leave(&d, __LINE__);
   return VmdbSchemaDecl_End(&d, "policyTest", __LINE__);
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
