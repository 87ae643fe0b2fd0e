/*
 * viriMvmOps_test.cpp --
 *
 *    The real libraries' table reads a managed machine's next action from
 *    its policy state: a machine still in the legacy format asks for the
 *    legacy unlock and for the hardware upgrade of its set-up.
 */
#include <gtest/gtest.h>

#include <string>

#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/viriInt.h"

namespace {

TEST(ViriMvmOpsTest, ALegacyMachinesActionAsksForTheHardwareUpgrade)
{
   TempRoot root;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_GE(PolicyTest_DeclareSchema(db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   std::string file = root.path("vm.pqpl");
   ASSERT_EQ(Policy_CreateStateWithFile(ctx, POLICY_TEST_BASE, file.c_str(), nullptr, &state), 0);

   const struct {
      bool needsUpgrade;
      bool activation;
   } cases[] = {{false, true}, {true, true}, {true, false}, {false, false}};
   for (const auto &c : cases) {
      ASSERT_EQ(Policy_SetProperties(state, POLICY_PROP_NEEDS_UPGRADE, (int)c.needsUpgrade,
                                     POLICY_PROP_NEEDS_ACTIVATION, (int)c.activation,
                                     POLICY_PROP_END),
                0);
      VIRIMVMAction action{};
      ASSERT_TRUE(VIRIPolicyDefaultOps()->getMVMAction(state, &action));
      EXPECT_EQ(action.hwUpgrade, c.needsUpgrade) << c.needsUpgrade << c.activation;
      EXPECT_EQ(action.legacy, c.needsUpgrade) << c.needsUpgrade << c.activation;
      EXPECT_EQ(action.activate, c.activation) << c.needsUpgrade << c.activation;
   }

   Policy_DestroyState(state);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}

}  // namespace
