/*
 * guestOS_test.cpp --
 *
 *    The guest OS at power-on: the older key migrated and the
 *    configuration saved unless the hint answers 1, a missing or unknown
 *    name posted as an error, and per-guest-OS defaults decided by the
 *    first entry whose mask covers the guest type.
 */
#include "qor/hostio/guestOS.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "qor/hostio/hostioConsts.h"
#include "qor/qorRunState.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

int gHintAnswer;
std::vector<int> gPosted;

class GuestOSInitTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      gPosted.clear();
      gHintAnswer = 0;
      Msg_GetCallback(&saved_);
      MsgCallback cb = saved_;
      cb.hint = [](int, const char *, const char *) { return gHintAnswer; };
      cb.hintHook = nullptr;
      cb.post = [](int severity, const char *, const char *) { gPosted.push_back(severity); };
      cb.postHook = nullptr;
      Msg_SetCallback(&cb);
   }
   void TearDown() override
   {
      Msg_SetCallback(&saved_);
      Msg_Reset(false);
      ConfigFixture::TearDown();
   }
   void Load(const std::string &extra)
   {
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + extra);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }
   MsgCallback saved_;
};

TEST_F(GuestOSInitTest, TheOlderKeyIsMigratedAndSavedUnlessTheHintAnswersOne)
{
   for (int answer : {0, 1}) {
      SCOPED_TRACE(answer);
      gHintAnswer = answer;
      Load(GUESTOS_OLD_KEY " = \"winxppro\"\n");
      VMMain vm;
      ASSERT_TRUE(GuestOS_Init(&vm));
      EXPECT_EQ(vm.guestOS, 0x500B);
      std::string saved = TestSupport_ReadFile(QorPath());
      bool migrated = saved.find(GUESTOS_KEY " = \"winxppro\"") != std::string::npos;
      EXPECT_EQ(migrated, answer != 1) << saved;
      EXPECT_EQ(saved.find(GUESTOS_OLD_KEY " = \"" GUESTOS_OLD_KEY_MIGRATED "\"") !=
                   std::string::npos,
                answer != 1)
         << saved;
   }
}

TEST_F(GuestOSInitTest, AMissingOrUnknownNameIsPostedAndFails)
{
   for (const char *extra : {"", GUESTOS_KEY " = \"plan9\"\n"}) {
      SCOPED_TRACE(extra);
      gPosted.clear();
      Load(extra);
      VMMain vm;
      EXPECT_FALSE(GuestOS_Init(&vm));
      EXPECT_EQ(vm.guestOS, -1);
      EXPECT_EQ(gPosted, std::vector<int>{MSG_ERROR});
   }
   /* The one-time notice: once, then its setting is off. */
   gPosted.clear();
   Load(GUESTOS_KEY " = \"winxppro\"\n" GUESTOS_NOTICE_SETTING " = \"TRUE\"\n");
   VMMain vm;
   ASSERT_TRUE(GuestOS_Init(&vm));
   EXPECT_EQ(gPosted, std::vector<int>{MSG_INFO});
   EXPECT_FALSE(Config_GetBool(true, "%s", GUESTOS_NOTICE_SETTING));
   ASSERT_TRUE(GuestOS_Init(&vm));
   EXPECT_EQ(gPosted.size(), 1u);
}

TEST_F(GuestOSInitTest, DefaultsComeFromTheFirstEntryWhoseMaskCoversTheType)
{
   Load("");
   VMMain vm;
   /* 0x5026 is bit 38: bit 6 of the high word. */
   vm.guestOS = 0x5026;
   EXPECT_EQ(GuestOS_DefaultFor(&vm, GUESTCMD_SETTING_IDLE_HINT), 0);
   vm.guestOS = 0x500B;
   EXPECT_EQ(GuestOS_DefaultFor(&vm, GUESTCMD_SETTING_IDLE_HINT), 1);
   EXPECT_EQ(GuestOS_DefaultFor(&vm, "guestChan.IDLEHINT"), 1);   // keys compare without case
   EXPECT_EQ(GuestOS_DefaultFor(&vm, "no.such.setting"), 0);
   Config_SetLong(1, "%s", GUESTCMD_SETTING_IDLE_HINT);
   EXPECT_EQ(Config_GetLongGuestDefault(&vm, GUESTCMD_SETTING_IDLE_HINT), 1);   // explicit
   Config_SetLong(0, "%s", GUESTCMD_SETTING_IDLE_HINT);
   EXPECT_EQ(Config_GetLongGuestDefault(&vm, GUESTCMD_SETTING_IDLE_HINT), 0);
}

}  // namespace
