/*
 * policyGuestCmd_test.cpp --
 *
 *    The policy's guest command of slot 49 between the guest doubles: the
 *    command word the guest sends on its request channel, and the agent
 *    listening as "toolbox" that is given the refresh command, byte for
 *    byte, once; a second request sends nothing and answers failure; after
 *    the power-off the word is no longer known.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/policyEnforce/policyEnforce.h"
#include "qor/policyEnforce/policyEnforceConsts.h"

#include "policyDouble/policyLibDouble.h"
#include "qor/deviceRegistry/deviceServices.h"

#include <string>

namespace {

class PolicyGuestCmdTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsFixture::SetUp();
      PolicyLibDouble_Manage();
   }
   void TearDown() override
   {
      PolicyLibDouble_Release();
      ToolsFixture::TearDown();
   }
};

TEST_F(PolicyGuestCmdTest, TheFirstRequestSendsTheRefreshCommandToTheListenerOnce)
{
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   GuestDouble &agent = Agent(POLICYENF_CMD_LISTENER);
   EXPECT_EQ(Ask(POLICYENF_CMD_WORD), "1 ");
   /* "policy." "refresh", NUL, "managed", NUL, ".", NUL: every byte handed on. */
   const std::string expected("policy.refresh\0managed\0.\0", 25);
   EXPECT_EQ(Next(agent), expected);
   agent.Send(GUESTRPC_TCLO_SUCCESS);

   EXPECT_EQ(Ask(POLICYENF_CMD_WORD), "0 ");
   EXPECT_EQ(Next(agent), "");   // nothing more was queued

   PolicyEnforce_PowerOff();
   EXPECT_EQ(Ask(POLICYENF_CMD_WORD), "0 " GUESTRPC_UNKNOWN_COMMAND);
}

}  // namespace
