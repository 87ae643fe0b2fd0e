/*
 * toolsOption_test.cpp --
 *
 *    The tools options: listeners announced through a guest double on
 *    "RPCI" and what is queued to them, a host change sent to every
 *    listener, the guest's own change refused when its expected value is
 *    stale or the option is not the guest's to set, and the time
 *    synchronisation seeded once from the user's preference.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/guestrpc/guestCmdQueue.h"

#include "testsupport/tempRoot.h"

#include <algorithm>
#include <string>

namespace {

class ToolsOptionTest : public ToolsFixture {
protected:
   void WriteHostFiles() override
   {
      WriteUserFile("config.ini", TOOLS_KEY_SYNC_TIME_PREF " = \"TRUE\"\n");
   }
   /* Takes every queued text of listener off its queue (each completion runs). */
   static std::vector<std::string> Take(const char *listener)
   {
      std::vector<std::string> out;
      GuestCmdListener *l = GuestCmd_FindListener(listener);
      while (l != nullptr && !l->queue.empty()) {
         GuestCmdMsg *m = l->queue.front();
         out.emplace_back(m->text, m->length);
         GuestCmd_Abandon(m);
      }
      return out;
   }
   static size_t CountStarting(const std::vector<std::string> &texts, const std::string &prefix)
   {
      return (size_t)std::count_if(texts.begin(), texts.end(), [&](const std::string &t) {
         return t.rfind(prefix, 0) == 0;
      });
   }
   std::string Announce(const char *name)
   {
      return Ask(std::string(TOOLS_CMD_ANNOUNCE " ") + name);
   }
};

TEST_F(ToolsOptionTest, AnAnnouncedListenerGetsEveryReadableOptionOnceListedOnce)
{
   EXPECT_EQ(Announce(TOOLS_LISTENER_UI), "1 ");
   EXPECT_EQ(Announce(TOOLS_LISTENER_UI), "1 ");
   EXPECT_EQ(Ask(TOOLS_CMD_ANNOUNCE), "1 ");
   EXPECT_EQ(Tools_GetState()->listeners, std::vector<std::string>{TOOLS_LISTENER_UI});
   std::vector<std::string> got = Take(TOOLS_LISTENER_UI);
   /* Seventeen readable options (two have no getter), twice. */
   EXPECT_EQ(got.size(), 2 * 17u);
   EXPECT_EQ(CountStarting(got, TOOLS_OPTION_SYNC_TIME " "), 2u);
   EXPECT_EQ(got[0], TOOLS_OPTION_SYNC_TIME " 1") << "seeded from the preference";
   EXPECT_EQ(CountStarting(got, TOOLS_OPTION_UPGRADE_LEVEL " "), 0u);
   EXPECT_NE(std::find(got.begin(), got.end(), TOOLS_OPTION_RESERVED " 0"), got.end());
   EXPECT_NE(std::find(got.begin(), got.end(), TOOLS_OPTION_SETUP_COMPLETE " 0"), got.end());
}

TEST_F(ToolsOptionTest, AHostChangeGoesToEveryListenerInAnnouncementOrder)
{
   for (const char *name : {TOOLS_LISTENER_SSO, TOOLS_LISTENER_UI, TOOLS_LISTENER_SSO}) {
      EXPECT_EQ(Announce(name), "1 ");
   }
   EXPECT_EQ(Tools_GetState()->listeners,
             (std::vector<std::string>{TOOLS_LISTENER_SSO, TOOLS_LISTENER_UI}));
   Take(TOOLS_LISTENER_SSO);
   Take(TOOLS_LISTENER_UI);

   /* The queue makes each listener's entry on first use: the first notified comes first. */
   ToolsOption_Set(TOOLS_OPTION_SYNC_TIME, "0");
   EXPECT_EQ(Take(TOOLS_LISTENER_SSO), std::vector<std::string>{TOOLS_OPTION_SYNC_TIME " 0"});
   EXPECT_EQ(Take(TOOLS_LISTENER_UI), std::vector<std::string>{TOOLS_OPTION_SYNC_TIME " 0"});
   EXPECT_EQ(Get(TOOLS_OPTION_NODE_BASE "syncTime"), "0");
   ToolsOption_Set(TOOLS_OPTION_SYNC_TIME, "1");
   EXPECT_EQ(Take(TOOLS_LISTENER_SSO), std::vector<std::string>{TOOLS_OPTION_SYNC_TIME " 1"});
   EXPECT_EQ(Take(TOOLS_LISTENER_UI), std::vector<std::string>{TOOLS_OPTION_SYNC_TIME " 1"});
   EXPECT_EQ(Get(TOOLS_OPTION_NODE_BASE "syncTime"), "1");
   EXPECT_NE(TestSupport_ReadFile(QorPath()).find(TOOLS_KEY_SYNC_TIME " = \"TRUE\""),
             std::string::npos);

   /* A text that is neither changes nothing but is still sent. */
   ToolsOption_Set(TOOLS_OPTION_SYNC_TIME, "true");
   EXPECT_EQ(Take(TOOLS_LISTENER_UI), std::vector<std::string>{TOOLS_OPTION_SYNC_TIME " true"});
   char *value = ToolsOption_Get(TOOLS_OPTION_SYNC_TIME);
   EXPECT_STREQ(value, "1");
   free(value);
   EXPECT_TRUE(ToolsOption_Resend(TOOLS_OPTION_LOG_LEVEL));
   EXPECT_FALSE(ToolsOption_Resend(TOOLS_OPTION_UPGRADE_LEVEL));
   EXPECT_FALSE(ToolsOption_Resend("nope"));
   EXPECT_EQ(Take(TOOLS_LISTENER_SSO).size(), 2u);
}

TEST_F(ToolsOptionTest, TheGuestSetsOnlyItsOwnOptionsAndOnlyFromTheirCurrentValue)
{
   EXPECT_EQ(Announce(TOOLS_LISTENER_UI), "1 ");
   Take(TOOLS_LISTENER_UI);
   struct Case {
      const char *argument;
      const char *reply;
   };
   const Case cases[] = {
      {" " TOOLS_OPTION_SYNC_TIME " 0 1", "0 " TOOLS_TEXT_OPTION_CHANGED},
      {" " TOOLS_OPTION_LOG_LEVEL " 0 1", "0 " TOOLS_TEXT_OPTION_NOT_SETTABLE},
      {" " TOOLS_OPTION_MONITOR " 0 1", "0 " TOOLS_TEXT_OPTION_NOT_SETTABLE},
      {" nope 0 1", "0 " TOOLS_TEXT_OPTION_UNKNOWN},
      {" " TOOLS_OPTION_SYNC_TIME " 1", "0 " TOOLS_TEXT_OPTION_SYNTAX},
      {"", "0 " TOOLS_TEXT_OPTION_SYNTAX},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.argument);
      EXPECT_EQ(Ask(std::string(TOOLS_CMD_SET_OPTION) + c.argument), c.reply);
   }
   EXPECT_TRUE(Take(TOOLS_LISTENER_UI).empty());

   EXPECT_EQ(Ask(TOOLS_CMD_SET_OPTION " " TOOLS_OPTION_SHARES " 0 1"), "1 ");
   EXPECT_EQ(Get(TOOLS_OPTION_NODE_BASE "shareEnabled"), "1");
   EXPECT_EQ(Take(TOOLS_LISTENER_UI), std::vector<std::string>{TOOLS_OPTION_SHARES " 1"});
   EXPECT_EQ(Ask(TOOLS_CMD_SET_OPTION " " TOOLS_OPTION_COPY_PASTE " 1 0"), "1 ");
   EXPECT_FALSE(Config_GetBool(true, "%s", TOOLS_KEY_COPY_PASTE));
}

TEST_F(ToolsOptionTest, TheTimeSynchronisationIsSeededFromThePreferenceAndSavedOnce)
{
   EXPECT_TRUE(Config_IsDefault("%s", TOOLS_KEY_SYNC_TIME));
   char *value = ToolsOption_Get(TOOLS_OPTION_SYNC_TIME);
   EXPECT_STREQ(value, "1");
   free(value);
   EXPECT_FALSE(Config_IsDefault("%s", TOOLS_KEY_SYNC_TIME));
   std::string saved = TestSupport_ReadFile(QorPath());
   EXPECT_NE(saved.find(TOOLS_KEY_SYNC_TIME " = \"TRUE\""), std::string::npos);

   /* A later read saves nothing: a line added behind its back stays. */
   ASSERT_TRUE(TestSupport_WriteFile(QorPath(), saved + "# kept\n"));
   value = ToolsOption_Get(TOOLS_OPTION_SYNC_TIME);
   EXPECT_STREQ(value, "1");
   free(value);
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), saved + "# kept\n");
}

TEST_F(ToolsOptionTest, TheSetupIsCompleteOnlyWithItsFourNodesAsExpected)
{
   EXPECT_FALSE(Tools_IsSetupComplete());
   for (const char *node : {"shareEnabled", "setupFinished", "setupVerified"}) {
      ASSERT_EQ(0, Vmdb_SetBool(client_, (std::string(TOOLS_OPTION_NODE_BASE) + node).c_str(),
                                true));
   }
   EXPECT_TRUE(Tools_IsSetupComplete());
   ASSERT_EQ(0, Vmdb_SetBool(client_, TOOLS_OPTION_NODE_BASE "setupPending", true));
   EXPECT_FALSE(Tools_IsSetupComplete());
}

}  // namespace
