/*
 * policyReactivate_test.cpp --
 *
 *    Reactivation of a standalone machine whose instance was reported
 *    replaced: the old credential must open it (a wrong one is refused and
 *    leaves the machine waiting), a right one clears the flag in the
 *    policy and its file, and a machine with nothing pending is refused.
 */
#include "policy/policyMvmTestUtil.h"

namespace {

class PolicyReactivateTest : public PolicyMvmTest {
protected:
   /* A clear standalone machine under the password "secret", reported replaced. */
   void ReplacedMachine()
   {
      Standalone("clear", "password");
      KeySafeUserRing *keys = PasswordKeys("secret");
      ASSERT_EQ(PolicySetupClearCryptoAuth(policy_, keys, false, true), 0);
      KeySafeUserRing_Destroy(keys);
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_REPLACED, 1, POLICY_PROP_END), 0);
      ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   }
   int Reactivate(const char *password, std::string *message)
   {
      PolicyAuthInfo *old = Policy_AuthInfoNewPassword(password);
      PolicyAuthInfo *package = Policy_AuthInfoNew(POLICY_AUTH_NONE);
      char *text = nullptr;
      int rc = Policy_ReactivateMVM(policy_, config_.c_str(), ring_, old, old, package, false,
                                    PolicyMvmTest_Progress, &progress_, &text);
      *message = Message(&text);
      Policy_AuthInfoFree(old);
      Policy_AuthInfoFree(package);
      return rc;
   }
   bool Replaced()
   {
      bool replaced = false;
      EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_REPLACED, &replaced, POLICY_PROP_END), 0);
      return replaced;
   }
};

TEST_F(PolicyReactivateTest, TheOldCredentialReactivatesAReplacedInstance)
{
   ReplacedMachine();
   PolicyMVMAction *action = Policy_GetMVMAction(policy_);
   ASSERT_NE(action, nullptr);
   EXPECT_TRUE(action->needsReactivation);
   free(action);

   std::string message;
   EXPECT_EQ(Reactivate("guess", &message), POLICY_WRONG_KEY);
   EXPECT_NE(message, "");
   EXPECT_TRUE(Replaced());

   std::string before = TestSupport_ReadFile(policyFile_);
   EXPECT_EQ(Reactivate("secret", &message), 0) << message;
   EXPECT_EQ(message, "");
   EXPECT_FALSE(Replaced());
   EXPECT_NE(TestSupport_ReadFile(policyFile_), before);
   action = Policy_GetMVMAction(policy_);
   ASSERT_NE(action, nullptr);
   EXPECT_FALSE(action->needsReactivation);
   free(action);

   /* Nothing is pending any more. */
   EXPECT_EQ(Reactivate("secret", &message), POLICY_BAD_VALUE);
   int mode = 0;
   EXPECT_EQ(Policy_GetReactivationMode(policy_, &mode), 0);
   EXPECT_EQ(mode, POLICY_REACTIVATE_REPLACED);
}

}  // namespace
