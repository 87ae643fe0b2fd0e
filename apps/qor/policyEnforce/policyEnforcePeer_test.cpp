/*
 * policyEnforcePeer_test.cpp --
 *
 *    A VMDB peer in a second process, over the real pipe, watching a
 *    managed machine's refused power-on: it finds the policy failure flag
 *    set. (That the flag is set before the refusal's message is posted is
 *    shown in policyEnforce_test.cpp.)
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/policyEnforce/policyEnforce.h"
#include "qor/policyEnforce/policyEnforceConsts.h"

#include "policyDouble/policyLibDouble.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "user/msg.h"

#include <string>

namespace {

class PolicyEnforcePeerTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      Msg_GetHandlers(&saved_);
      ASSERT_EQ("ready", Line());
      PolicyLibDouble_Manage();
   }
   void TearDown() override
   {
      PolicyLibDouble_Release();
      Msg_SetHandlers(&saved_);
      ToolsPeerFixture::TearDown();
   }
   MsgCallback saved_;
};

TEST_F(PolicyEnforcePeerTest, ThePeerFindsTheFailureFlagOfARefusedPowerOn)
{
   /* A refusal without a message of its own: a posted message would wait for the peer's answer. */
   gPolicyScript.recheckIntervalError = 15;
   EXPECT_FALSE(PolicyEnforce_PowerOn());
   std::string flag = std::string("/vm/#1/") + POLICYENF_NODE_FAILED;
   EXPECT_EQ(PeerWaits(flag, "1"), "ok");
   Msg_Reset(false);
}

}  // namespace
