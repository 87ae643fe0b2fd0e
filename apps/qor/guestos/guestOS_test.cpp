/*
 * guestOS_test.cpp --
 *
 *    The guest OS at power-on: the older key migrated and the
 *    configuration saved unless the hint answers 1, a missing or unknown
 *    name posted as an error (a missing one taken as the fallback guest
 *    when there is one), per-guest-OS defaults decided by the first entry
 *    whose mask covers the guest type, and the shared data file path.
 */
#include "qor/guestos/guestOS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "misc/guestOS.h"
#include "qor/guestos/guestOSDefaults.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/guestos/guestOSConsts.h"
#include "qor/qorRunState.h"
#include "qor/tools/toolsVersion.h"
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
      Msg_GetHandlers(&saved_);
      MsgCallback cb = saved_;
      cb.hint = [](int, const char *, const char *) { return gHintAnswer; };
      cb.hintHook = nullptr;
      cb.post = [](int severity, const char *, const char *) { gPosted.push_back(severity); };
      cb.postHook = nullptr;
      Msg_SetHandlers(&cb);
   }
   void TearDown() override
   {
      Msg_SetHandlers(&saved_);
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

TEST_F(GuestOSInitTest, AMissingOrUnknownNameIsPostedAndFailsUnlessAFallbackCoversTheMissingOne)
{
   struct Case {
      const char *extra;
      const char *fallback;
      bool ok;
      int32_t id;
   };
   const Case cases[] = {
      {"", nullptr, false, -1},
      {GUESTOS_KEY " = \"plan9\"\n", nullptr, false, -1},
      /* Power-on's fallback: the generic guest, nothing posted, the configuration as it was. */
      {"", GUESTOS_FALLBACK_NAME, true, 0x5000},
      {GUESTOS_KEY " = \"\"\n", GUESTOS_FALLBACK_NAME, true, 0x5000},
      /* A name that is there but unknown is no missing one. */
      {GUESTOS_KEY " = \"plan9\"\n", GUESTOS_FALLBACK_NAME, false, -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.extra) + (c.fallback != nullptr ? c.fallback : "NULL"));
      gPosted.clear();
      Load(c.extra);
      std::string before = TestSupport_ReadFile(QorPath());
      VMMain vm;
      EXPECT_EQ(GuestOS_Init(&vm, c.fallback), c.ok);
      EXPECT_EQ(vm.guestOS, c.id);
      EXPECT_EQ(gPosted, c.ok ? std::vector<int>{} : std::vector<int>{MSG_ERROR});
      EXPECT_EQ(TestSupport_ReadFile(QorPath()), before);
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

TEST(GuestOSDefaultTable, DisjointMasksGiveEachTypeItsOwnAndTheEarlierOverlappingEntryWins)
{
   const GuestOSDefault table[] = {
      {"step", 1u << 3, 0, 7},
      {"step", 0, 1u << 8, 9},             // bit 40: id 0x5028
      {"grain", 1u << 3 | 1u << 4, 0, 1},
      {"grain", 1u << 4, 0, 2},            // shadowed by the entry above for 0x5004
      {nullptr, 0, 0, 0},
   };
   struct Case {
      int32_t id;
      const char *key;
      bool found;
      int32_t value;
   };
   const Case cases[] = {
      {0x5003, "step", true, 7},   {0x5028, "STEP", true, 9},   {0x5005, "step", false, -5},
      {0x5004, "grain", true, 1},  {0x5003, "grain", true, 1},  {0x5028, "grain", false, -5},
      {-1, "step", false, -5},     {0x5040, "step", false, -5}, {0x5003, "other", false, -5},
   };
   for (const Case &c : cases) {
      int32_t value = -5;
      EXPECT_EQ(GuestOSDefault_Find(table, c.id, c.key, &value), c.found)
         << std::hex << c.id << " " << c.key;
      EXPECT_EQ(value, c.value) << std::hex << c.id << " " << c.key;
   }
}

TEST_F(GuestOSInitTest, TheDataFilePathIsOneSharedTextThatOutlivesAChangeOfGuest)
{
   Load(GUESTOS_KEY " = \"winxppro\"\n");
   const char *image = ToolsImage_NameForGuest(GuestOS_GetNumber("winxppro"), nullptr);
   ASSERT_NE(image, nullptr);
   const std::string base = root_.path("install") + "/";
   /* Two threads asking at once get the same pointer. */
   std::atomic<int> ready{0};
   const char *got[2] = {};
   auto ask = [&](int i) {
      ready++;
      while (ready.load() < 2) {
      }
      got[i] = GuestOS_GetDataFilePath(base.c_str());
   };
   std::thread a(ask, 0), b(ask, 1);
   a.join();
   b.join();
   ASSERT_NE(got[0], nullptr);
   EXPECT_EQ(got[0], got[1]);
   EXPECT_EQ(std::string(got[0]), base + image);
   /* Another guest gives its own path; the text handed out before stays as it was. */
   Config_SetString("otherlinux", "%s", GUESTOS_KEY);
   const char *other = ToolsImage_NameForGuest(GuestOS_GetNumber("otherlinux"), nullptr);
   ASSERT_NE(other, nullptr);
   ASSERT_STRNE(other, image);
   EXPECT_EQ(std::string(GuestOS_GetDataFilePath(base.c_str())), base + other);
   EXPECT_EQ(std::string(got[0]), base + image);
   Config_SetString("winxppro", "%s", GUESTOS_KEY);
   EXPECT_EQ(GuestOS_GetDataFilePath(base.c_str()), got[0]);
}

}  // namespace
