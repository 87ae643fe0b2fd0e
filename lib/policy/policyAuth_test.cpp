/*
 * policyAuth_test.cpp --
 *
 *    Authentication of standalone managed machines made by the real VM
 *    encryptor: no authentication, a password and the authentication
 *    script at the clear and the encrypted level (the result, the
 *    message and the keys handed out), the lockout of wrong passwords
 *    (on the policy clock), the type names and password changes.
 */
#include "policy/policyMvmTestUtil.h"

#include <cstring>
#include <string>

#include "user/msg.h"

namespace {

// Fake time in microseconds. SetUp puts it back to the same start for every test, and the lockout
// test moves it forward by hand.
int64_t gNowUs = 0;

int64_t
TestClock(void)
{
   // Policy_GetCurrentTimeSec divides the hook's value by 1000000, so this has to return
   // microseconds, not seconds.
   return gNowUs;
}

class PolicyAuthTest : public PolicyMvmTest {
protected:
   void SetUp() override
   {
      // The start is a fixed moment, so lockout times come out the same on any host and on any
      // day.
      PolicyMvmTest::SetUp();
      gNowUs = (int64_t)1700000000 * 1000000;
      PolicySetClockFn(TestClock);
   }
   void TearDown() override
   {
      // The hook is a process-wide pointer that outlives the fixture. Null brings back the host
      // clock for whatever runs next in this process.
      PolicySetClockFn(nullptr);
      PolicyMvmTest::TearDown();
   }

   /* One authentication with validation; the keys' count in *keyCount (-1: none handed out). */
   int Authenticate(const PolicyAuthInfo *info, int *keyCount, std::string *message)
   {
      char *text = nullptr;
      // Stays null unless the call hands out a ring; the -1 reported in *keyCount depends on that.
      KeySafeUserRing *keys = nullptr;
      int rc = PolicyAuthenticateMVM(policy_, config_.c_str(), ring_, info,
                                     POLICY_AUTH_VALIDATE_ENCRYPTION, PolicyMvmTest_Progress,
                                     &progress_, &keys, &text);
      *keyCount = keys != nullptr ? KeySafeUserRing_GetCount(keys) : -1;
      // The count has to be read before this call, since the ring is gone afterwards. The call is
      // also made with a null ring when no keys were handed out.
      KeySafeUserRing_Destroy(keys);
      *message = Message(&text);
      return rc;
   }

   /* A standalone encrypted machine under the password "secret" with the lockout settings. */
   void PasswordMachine(bool lockout)
   {
      Standalone("encrypted", "password");
      // The ASSERT macros leave the function with a plain return, which is why this helper returns
      // void. The duration is in seconds: the lockout test expects 600 to be announced as 10
      // minutes.
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_LOCKOUT_ENABLED, lockout ? 1 : 0,
                                     POLICY_PROP_LOCKOUT_THRESHOLD, 3,
                                     POLICY_PROP_LOCKOUT_DURATION, 600, POLICY_PROP_END),
                0);
      ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
      Encrypt(PasswordKeys("secret"));
   }
};


// Both texts keep their message id, because the tests pass them through PolicyMvmTest_Localized
// before comparing.
const char kBadPassword[] =
   "@&!*@*@(msg.policy.authenticateMVM.badPassword)The password that you entered is invalid.";
const char kBadScript[] =
   "@&!*@*@(msg.policy.authenticateMVM.badScript)Access to this Jexa was denied by the "
   "authentication script. Please contact your Jexa administrator for more information.";

TEST_F(PolicyAuthTest, EachTypeAuthenticatesAtEachLevelAndAWrongCredentialIsRefused)
{
   // The rows cross two levels with three types. Keys come out at the encrypted level alone, so
   // the clear rows expect -1. A wrong script gives 18 at the clear level but 9 at the encrypted
   // one, with the same message.
   struct Case {
      const char *level;
      const char *auth;
      const char *right;     /* the password, or the script's output */
      const char *wrong;     /* NULL: nothing can be wrong */
      int keys;              /* keys handed out on success (-1 none) */
      int wrongResult;
      const char *wrongMessage;
   } cases[] = {
      {"clear", "none", nullptr, nullptr, -1, 0, nullptr},
      {"encrypted", "none", nullptr, nullptr, 1, 0, nullptr},
      {"clear", "password", "secret", "guess", -1, 18, kBadPassword},
      {"encrypted", "password", "secret", "guess", 1, 18, kBadPassword},
      {"clear", "script", "key-one", "key-two", -1, 18, kBadScript},
      {"encrypted", "script", "key-one", "key-two", 1, 9, kBadScript},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.level) + " " + c.auth);
      // Gives every row a fresh machine. The framework has already run SetUp before the first row
      // and runs TearDown after the last, so calling them in this order keeps the pairs balanced.
      TearDown();
      SetUp();
      Standalone(c.level, c.auth);
      int type = Policy_AuthTypeFromString(c.auth);
      bool clear = strcmp(c.level, "clear") == 0;
      KeySafeUserRing *keys = nullptr;
      char *text = nullptr;
      if (type == POLICY_AUTH_NONE && !clear) {
         // An encrypted machine without authentication still needs a key to be encrypted under.
         // This call supplies it, which is why that row expects one key.
         ASSERT_EQ(PolicySetupImplicitAuthKey(policy_, ring_, &keys), 0);
      } else if (type == POLICY_AUTH_PASSWORD) {
         keys = PasswordKeys(c.right);
      } else if (type == POLICY_AUTH_SCRIPT) {
         // The script must be in place before the ring is set up, because its output is the secret
         // of this row.
         Script(c.right);
         ASSERT_EQ(PolicySetupScriptRing(policy_, ring_, 0, &keys, &text), 0);
      }
      // At the clear level the ring serves just to set up the authentication and is destroyed
      // here. At the encrypted level it is passed to Encrypt and not touched again. The clear row
      // without authentication has no ring and takes neither branch.
      if (clear && keys != nullptr) {
         ASSERT_EQ(PolicySetupClearCryptoAuth(policy_, keys, false, false), 0);
         KeySafeUserRing_Destroy(keys);
      } else if (keys != nullptr) {
         Encrypt(keys);
      }
      ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
      free(text);

      // A password travels inside the info. For the other types the info names the type and
      // nothing more.
      PolicyAuthInfo *right = type == POLICY_AUTH_PASSWORD ? Policy_AuthInfoNewPassword(c.right)
                                                           : Policy_AuthInfoNew(type);
      int count = 0;
      std::string message;
      EXPECT_EQ(Authenticate(right, &count, &message), 0) << message;
      EXPECT_EQ(count, c.keys);
      EXPECT_EQ(message, "");
      Policy_AuthInfoFree(right);
      if (c.wrong == nullptr) {
         // Without authentication there is no credential to get wrong, so the refusal half is
         // skipped; the right info has been freed by now.
         continue;
      }
      PolicyAuthInfo *wrong = Policy_AuthInfoNew(type);
      if (type == POLICY_AUTH_PASSWORD) {
         Policy_AuthInfoFree(wrong);
         wrong = Policy_AuthInfoNewPassword(c.wrong);
      } else {
         // The info for a script is the same as in the successful run. What turns wrong is the
         // script's output, which changes from "key-one" to "key-two".
         Script(c.wrong);
      }
      EXPECT_EQ(Authenticate(wrong, &count, &message), c.wrongResult);
      // A refusal must hand out no ring, also at the encrypted level where success gave one key.
      EXPECT_EQ(count, -1);
      EXPECT_EQ(message, PolicyMvmTest_Localized(c.wrongMessage));
      Policy_AuthInfoFree(wrong);
   }
}

TEST_F(PolicyAuthTest, TheThirdWrongPasswordLocksAndTheLockoutEnds)
{
   PasswordMachine(true);
   PolicyAuthInfo *wrong = Policy_AuthInfoNewPassword("guess");
   PolicyAuthInfo *right = Policy_AuthInfoNewPassword("secret");
   int count = 0;
   std::string message;
   // With a threshold of 3 the first two failures are plain refusals, and the stored counter
   // follows them as 1 and 2.
   for (int attempt = 1; attempt <= 2; attempt++) {
      EXPECT_EQ(Authenticate(wrong, &count, &message), 18);
      int32_t attempts = 0;
      ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_LOCKOUT_ATTEMPTS, &attempts,
                                     POLICY_PROP_END),
                0);
      EXPECT_EQ(attempts, attempt);
   }
   // The failure that reaches the threshold reports 29 instead of 18, though the password was
   // compared and found wrong as before.
   EXPECT_EQ(Authenticate(wrong, &count, &message), 29);
   char *product = Policy_GetProductMsgName();
   char *lockout = Msg_FormatAlloc("@&!*@*@(msg.policy.authenticateMVM.lockout)This %s will be "
                                   "locked for %s because of %d or more failed authentication "
                                   "attempts.",
                                   product, "10 minute(s)", 3);
   // The message of the locking attempt is the bad password text followed directly by the lockout
   // text, with nothing in between.
   EXPECT_EQ(message, PolicyMvmTest_Localized(kBadPassword) + lockout);
   free(lockout);
   free(product);
   // Starts at -1 so that the 0 expected below must come from the property. Locking sets the
   // counter back to 0 and raises the blocked flag.
   int32_t attempts = -1;
   bool blocked = false;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_LOCKOUT_ATTEMPTS, &attempts,
                                  POLICY_PROP_LOCKOUT_BLOCKED, &blocked, POLICY_PROP_END),
             0);
   EXPECT_EQ(attempts, 0);
   EXPECT_TRUE(blocked);

   /* Locked: even the right password is refused, and the remaining time is told. */
   gNowUs += (int64_t)300 * 1000000;
   // 300 of the 600 seconds have passed, so 300 / 60 = 5 minutes remain.
   EXPECT_EQ(Authenticate(right, &count, &message), 29);
   EXPECT_NE(message.find("5 minute(s)"), std::string::npos) << message;

   /* Once the duration has passed the next authentication runs; success clears the lockout. */
   gNowUs += (int64_t)301 * 1000000;
   // Now 300 + 301 = 601 seconds have passed, one more than the duration. The flag starts as true
   // so that the call has to clear it.
   bool locked = true;
   ASSERT_EQ(Policy_CheckAuthenticationLockout(policy_, nullptr, nullptr, &locked), 0);
   EXPECT_FALSE(locked);
   EXPECT_EQ(Authenticate(right, &count, &message), 0) << message;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_LOCKOUT_BLOCKED, &blocked, POLICY_PROP_END),
             0);
   EXPECT_FALSE(blocked);
   Policy_AuthInfoFree(wrong);
   Policy_AuthInfoFree(right);
}

TEST_F(PolicyAuthTest, AWrongPasswordWithTheLockoutOffLeavesThePolicyFileAlone)
{
   PasswordMachine(false);
   std::string before = TestSupport_ReadFile(policyFile_);
   // Two empty reads would compare equal below and prove nothing.
   ASSERT_FALSE(before.empty());
   PolicyAuthInfo *wrong = Policy_AuthInfoNewPassword("guess");
   int count = 0;
   std::string message;
   // Four attempts are one more than the stored threshold of 3, so a lockout that ignored the
   // disabled setting would show up as 29.
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(Authenticate(wrong, &count, &message), 18);
   }
   EXPECT_EQ(TestSupport_ReadFile(policyFile_), before);
   Policy_AuthInfoFree(wrong);
}

TEST_F(PolicyAuthTest, TypeNamesOutsideTheTableAreRefused)
{
   Standalone("clear", "password");
   EXPECT_EQ(Policy_GetRunAuthType(policy_), POLICY_AUTH_PASSWORD);
   // The mapping is not one to one: an empty name counts as "none", and "token" and "tokenList"
   // share type 2 with "password". Type 2 therefore turns back into "password" below. An unknown
   // name gives -1.
   const struct {
      const char *name;
      int type;
   } names[] = {{"", 0}, {"none", 0}, {"script", 1}, {"password", 2},
                {"token", 2}, {"tokenList", 2}, {"ad", 3}, {"smartcard", -1}};
   for (const auto &n : names) {
      EXPECT_EQ(Policy_AuthTypeFromString(n.name), n.type) << n.name;
   }
   EXPECT_STREQ(Policy_AuthTypeToString(2), "password");
   EXPECT_EQ(Policy_AuthTypeToString(4), nullptr);
   // The server's names have a numbering of their own: 3 is "script" here but "ad" in the table
   // above.
   EXPECT_STREQ(PolicyServerAuthTypeName(3), "script");
   EXPECT_STREQ(PolicyServerActivationTypeName(2), "token");
   EXPECT_EQ(PolicyServerAuthTypeName(4), nullptr);
   EXPECT_EQ(PolicyServerActivationTypeName(3), nullptr);

   /* The schema stores only the table's names; a password change needs a password type. */
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_CURRENT_AUTH, "script", POLICY_PROP_END), 0);
   int type = 0;
   EXPECT_EQ(PolicyGetCurrentAuthType(policy_, &type), 0);
   EXPECT_EQ(type, POLICY_AUTH_SCRIPT);
   PolicyAuthInfo *oldAuth = Policy_AuthInfoNewPassword("a");
   PolicyAuthInfo *newAuth = Policy_AuthInfoNewPassword("b");
   bool rekey = true;
   char *message = nullptr;
   EXPECT_FALSE(Policy_CanChangePassword(policy_));
   // The current type is now "script", so the change is refused with 15 before either password can
   // matter.
   EXPECT_EQ(Policy_ChangePassword(policy_, oldAuth, newAuth, &rekey, &message), 15);
   free(message);
   /* Directory credentials need a management server. */
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_CURRENT_AUTH, "ad", POLICY_PROP_END), 0);
   PolicyAuthInfo *creds = Policy_AuthInfoNewCredentials("u", "p", "d");
   int count = 0;
   std::string text;
   EXPECT_EQ(Authenticate(creds, &count, &text), 16);
   Policy_AuthInfoFree(creds);
   Policy_AuthInfoFree(oldAuth);
   Policy_AuthInfoFree(newAuth);
}

TEST_F(PolicyAuthTest, APasswordChangeOfAnEncryptedMachineAsksForAReKey)
{
   PasswordMachine(false);
   PolicyAuthInfo *oldAuth = Policy_AuthInfoNewPassword("secret");
   PolicyAuthInfo *newAuth = Policy_AuthInfoNewPassword("better");
   EXPECT_TRUE(Policy_CanChangePassword(policy_));
   // Starts as false so that the true expected below must have been written by the call.
   bool rekey = false;
   char *message = nullptr;
   std::string before = TestSupport_ReadFile(policyFile_);
   EXPECT_EQ(Policy_ChangePassword(policy_, oldAuth, newAuth, &rekey, &message), 0);
   EXPECT_TRUE(rekey);
   EXPECT_EQ(message, nullptr);
   // For an encrypted machine the call asks for a re-key and leaves the policy file as it was.
   EXPECT_EQ(TestSupport_ReadFile(policyFile_), before);

   /* At the clear level the challenge changes: the new password opens it, the old no longer. */
   TearDown();
   SetUp();
   Standalone("clear", "password");
   KeySafeUserRing *keys = PasswordKeys("secret");
   ASSERT_EQ(PolicySetupClearCryptoAuth(policy_, keys, false, true), 0);
   KeySafeUserRing_Destroy(keys);
   // The arguments are swapped on purpose: "better" is offered as the old password while "secret"
   // is in force. The refusal has its own text, different from the one for a failed
   // authentication.
   EXPECT_EQ(Policy_ChangePassword(policy_, newAuth, oldAuth, &rekey, &message), 18);
   EXPECT_EQ(Message(&message), PolicyMvmTest_Localized("@&!*@*@(msg.policy.changePassword.badPassword)The "
                                          "password you entered is incorrect."));
   EXPECT_EQ(Policy_ChangePassword(policy_, oldAuth, newAuth, &rekey, &message), 0);
   EXPECT_FALSE(rekey);
   int count = 0;
   std::string text;
   EXPECT_EQ(Authenticate(newAuth, &count, &text), 0) << text;
   // Using the old password after the change proves that it was replaced, not that a second one
   // was added.
   EXPECT_EQ(Authenticate(oldAuth, &count, &text), 18);
   Policy_AuthInfoFree(oldAuth);
   Policy_AuthInfoFree(newAuth);
}

}  // namespace
