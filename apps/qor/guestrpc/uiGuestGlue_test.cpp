// Tests of the user-interface glue's calls into the guest side: the
// guest-OS check of the configured guest and the tools channel's periodic
// handler on the main class, through a poll double that keeps each
// registration.
#include "qor/guestrpc/uiGuestGlue.h"

#include "qor/guestrpc/guestChan.h"
#include "qor/testHelpers/pollRecorder.h"

#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"

#include <gtest/gtest.h>

namespace {

class UiGuestGlueTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      Config_InstallLayers(nullptr);
      gPollAdds.clear();
      gPollStatus = POLL_STATUS_OK;
      Poll_InitWithImpl(&kPollRecorder);
   }
   void TearDown() override
   {
      UiGlue_UnregisterToolsHandler();
      Poll_Exit();
      ConfigFixture::TearDown();
   }
};

}  // namespace

TEST_F(UiGuestGlueTest, GuestOSCheck)
{
   EXPECT_EQ(UiGlue_GuestOSCheck(), 0);  // no guest configured
   struct Case {
      const char *guestOS;
      int32_t check;
   };
   const Case cases[] = {
      {"winxphome", 204},  {"winXPPro", 204},   {"winxppro-64", 0}, {"win2000serv", 0},
      {"winnetweb", 0},    {"other", 0},        {"", 0},            {"not a guest", 0},
   };
   for (const Case &c : cases) {
      Config_SetString(c.guestOS, "guestOS");
      EXPECT_EQ(UiGlue_GuestOSCheck(), c.check) << c.guestOS;
   }
}

TEST_F(UiGuestGlueTest, ToolsHandlerRunsEveryMinuteFromTheMainClass)
{
   static int runs;
   static void *seen;
   runs = 0;
   auto handler = [](void *data) {
      runs++;
      seen = data;
   };
   int token = 0;
   ASSERT_TRUE(UiGlue_RegisterToolsHandler(handler, &token));
   ASSERT_EQ(gPollAdds.size(), 1u);
   EXPECT_TRUE(PollClassSet_Equals(gPollAdds[0].classes, PollClassSet_Singleton(POLL_CS_MAIN)));
   EXPECT_EQ(gPollAdds[0].flags, POLL_FLAG_PERIODIC);
   EXPECT_EQ(gPollAdds[0].type, POLL_REALTIME);
   EXPECT_EQ(gPollAdds[0].info, 60000000);
   gPollAdds[0].f(gPollAdds[0].data);
   gPollAdds[0].f(gPollAdds[0].data);
   EXPECT_EQ(runs, 2);
   EXPECT_EQ(seen, &token);

   /* A second registration replaces the first. */
   int other = 0;
   ASSERT_TRUE(UiGlue_RegisterToolsHandler(handler, &other));
   ASSERT_EQ(gPollAdds.size(), 1u);
   gPollAdds[0].f(gPollAdds[0].data);
   EXPECT_EQ(seen, &other);

   UiGlue_UnregisterToolsHandler();
   EXPECT_TRUE(gPollAdds.empty());
   UiGlue_UnregisterToolsHandler();  // harmless

   /* Refused: bad arguments, or the poll loop says no (nothing stays installed). */
   EXPECT_FALSE(UiGlue_RegisterToolsHandler(nullptr, nullptr));
   EXPECT_FALSE(GuestChan_RegisterHandler(GUESTCHAN_NUM_HANDLER_CHANNELS, handler, nullptr, 1));
   EXPECT_FALSE(GuestChan_RegisterHandler(GUESTCHAN_TOOLS_CHANNEL, handler, nullptr, 0));
   gPollStatus = POLL_STATUS_NOMEM;
   EXPECT_FALSE(UiGlue_RegisterToolsHandler(handler, &token));
   EXPECT_TRUE(gPollAdds.empty());
}
