/*
 * okVmdb_test.cpp --
 *
 *    The player's VMDB set-up as the policy sees it: while the player's
 *    host services run, a managed machine whose policy asks for the
 *    keyboard filter passes the check only when the filter device is
 *    there; before the set-up and after the teardown the check has no one
 *    to ask and refuses. The player's host services reach its automation
 *    client (the snapshot commands of a machine it has a handle for).
 */
#include "fullscreen-player/okVmdb.h"

#include <gtest/gtest.h>

#include <string>

#include "mksinterface/mksInterface.h"
#include "platform/platDevice.h"
#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "tamblor/ruxClient.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"

namespace {

class OKVmdbTest : public ViriHostFixture {};

TEST_F(OKVmdbTest, TheKeyboardFilterCheckAsksThePlayerWhileItRuns)
{
   VmdbDb *policyDb = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&policyDb), 0);
   ASSERT_GE(PolicyTest_DeclareSchema(policyDb), 0);
   ASSERT_EQ(Vmdb_AllocCtx(policyDb, &ctx), 0);
   std::string file = root_->path("vm.pqpl");
   ASSERT_EQ(Policy_CreateStateWithFile(ctx, POLICY_TEST_BASE, file.c_str(), nullptr, &state), 0);
   ASSERT_GE(Vmdb_SetBool(ctx, POLICY_TEST_BASE "policySet/runtimePreferences/useKeyboardFilter",
                          true),
             0);

   auto check = [&](bool served) {
      PlatDeviceServer *server = nullptr;
      if (served) {
         server = PlatDevice_Serve(
            "PelqarKbdFilter",
            [](void *, const char *, uint32_t, const void *, uint32_t, void *, uint32_t,
               uint32_t *) { return false; },
            nullptr);
         EXPECT_NE(server, nullptr);
      }
      bool passed = Policy_CheckKeyboardFilter(state);
      if (server != nullptr) {
         PlatDevice_StopServing(server);
      }
      return passed;
   };

   EXPECT_FALSE(check(true)) << "no player has installed its test yet";
   ASSERT_TRUE(OKVmdb_Init());
   EXPECT_EQ(VIRIGetAutomationOps(), RuxClient_HostServicesOps());
   EXPECT_TRUE(check(true));
   EXPECT_FALSE(check(false));
   OKVmdb_Exit();
   EXPECT_FALSE(check(true)) << "the player's test is withdrawn at its teardown";

   Policy_DestroyState(state);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(policyDb);
}

}  // namespace
