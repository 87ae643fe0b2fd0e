/*
 * hostPolicyFile.h --
 *
 *    Test support: the host policy file ("Pelqar Jexa/host.pqpl" below
 *    the common application data of a test's root, with its obfuscation
 *    key beside it), written with its flag for unmanaged machines.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "vmdb/vmdb.h"

/* programData: the root's common application-data directory ("<root>/ProgramData"). */
inline void
HostPolicyFile_Write(const std::string &programData, bool admitsUnmanaged)
{
   std::string dir = programData + "/Pelqar Jexa";
   ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
   std::string path = dir + "/host.pqpl";
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   EXPECT_GE(PolicyTest_DeclareSchema(db), 0);
   EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   EXPECT_EQ(Policy_CreateStateWithFile(ctx, POLICY_TEST_BASE, path.c_str(), nullptr, &state), 0);
   EXPECT_TRUE(ObfuscationKey_Generate(&key));
   EXPECT_TRUE(ObfuscationKeyFile_Write(path.c_str(), key));
   EXPECT_TRUE(KeySafeUserRing_CreateObfuscation(path.c_str(), &ring));
   EXPECT_EQ(Policy_SetProperties(state, POLICY_PROP_HOST_FLAG, (int)admitsUnmanaged,
                                  POLICY_PROP_END),
             0);
   EXPECT_EQ(Policy_WritePolicyFile(state, path.c_str(), ring), 0);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Release(key);
   Policy_DestroyState(state);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}
