/*
 * toolsPublish_test.cpp --
 *
 *    The guest requests that publish and query, sent by a guest double
 *    on "RPCI": one table of (request, reply, node written), then the log
 *    ring, the procedure stage from both sides, the managed-machine query,
 *    the configuration-backed boolean, the one-time notice and the
 *    passthrough device.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/tools/toolsServices.h"

#include "dict/policyPath.h"
#include "qor/guestrpc/guestState.h"
#include "testsupport/tempRoot.h"

#include <string>

namespace {

class ToolsPublishTest : public ToolsFixture {
protected:
   std::string ConfigText() override
   {
      return ToolsFixture::ConfigText() + "guestOS = \"otherlinux\"\n";
   }
   /* The texts queued for listener and not yet delivered. */
   static std::vector<std::string> Queued(const char *listener)
   {
      std::vector<std::string> out;
      if (GuestCmdListener *l = GuestCmd_FindListener(listener)) {
         for (const GuestCmdMsg *m : l->queue) {
            out.emplace_back(m->text, m->length);
         }
      }
      return out;
   }
};

TEST_F(ToolsPublishTest, EachRequestRepliesAndWritesItsNode)
{
   struct Case {
      const char *request;
      const char *reply;
      const char *node;    /* NULL: no node to look at */
      const char *value;   /* what the node holds afterwards */
   };
   const char *const kSizes = "guest/caps/resolutionSet";
   const Case cases[] = {
      {TOOLS_CMD_DISPLAY_SIZES " 7", "1 ", kSizes, "1"},
      {TOOLS_CMD_DISPLAY_SIZES " 0", "1 ", kSizes, "0"},
      {TOOLS_CMD_DISPLAY_SIZES " 7", "1 ", kSizes, "1"},
      {TOOLS_CMD_DISPLAY_SIZES " x", "0 " TOOLS_TEXT_INVALID_INTEGER, kSizes, "1"},
      {TOOLS_CMD_DISPLAY_SIZES, "0 " TOOLS_TEXT_MISSING_ARGUMENT, kSizes, "1"},
      {TOOLS_CMD_COLOR_DEPTH " 0x10", "1 ", "guest/caps/colorDepthSet", "1"},
      {TOOLS_CMD_PRINTERS " 1", "1 ", "guest/caps/printerSet", "1"},
      {TOOLS_CMD_OPEN_URL " 1", "1 ", "guest/caps/openUrl", "1"},
      {TOOLS_CMD_SHUTDOWN_UPGRADE " 1", "1 ", "guest/caps/autoUpgradeAtShutdown", "1"},
      {TOOLS_CMD_AUTO_UPGRADE " -1", "0 " TOOLS_TEXT_INVALID_INTEGER, "guest/caps/autoUpgrade",
       "0"},
      {TOOLS_CMD_AUTO_UPGRADE " 4294967295", "1 ", "guest/caps/autoUpgrade", "1"},
      {TOOLS_CMD_MIN_DISPLAY " 640", "0 " TOOLS_TEXT_INVALID_SECOND,
       "guest/caps/minResolution/width", "0"},
      {TOOLS_CMD_MIN_DISPLAY " 640 480", "1 ", "guest/caps/minResolution/height", "480"},
      {TOOLS_CMD_MIN_DISPLAY, "0 " TOOLS_TEXT_MISSING_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_LISTENER_DISPLAY " " TOOLS_LISTENER_SYSTEM " 1", "1 ",
       "guest/caps/resolutionServerDaemon", "1"},
      {TOOLS_CMD_LISTENER_DISPLAY " " TOOLS_LISTENER_SESSION " 1", "1 ",
       "guest/caps/resolutionServerUser", "1"},
      {TOOLS_CMD_LISTENER_DISPLAY " stranger 1", "0 " TOOLS_TEXT_FAILED, nullptr, nullptr},
      {TOOLS_CMD_LISTENER_DISPLAY, "0 " TOOLS_TEXT_MISSING_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_LISTENER_DISPLAY "  ", "0 " TOOLS_TEXT_INVALID_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_LISTENER_FLAG " " TOOLS_LISTENER_UPGRADER " 1", "1 ",
       "guest/caps/hgfsServerUpgrader", "1"},
      {TOOLS_CMD_LISTENER_FLAG " " TOOLS_LISTENER_SYSTEM " 0", "1 ", "guest/caps/hgfsServerDaemon",
       "0"},
      {TOOLS_CMD_LISTENER_FLAG " " TOOLS_LISTENER_SSO " 1", "0 " TOOLS_TEXT_FAILED, nullptr,
       nullptr},
      {TOOLS_CMD_WINDOW_LEVEL " 2", "1 ", "guest/caps/plenarFeatures/plenar", "1"},
      {TOOLS_CMD_WINDOW_LEVEL " 1", "1 ", "guest/caps/plenarFeatures/plenar", "0"},
      {TOOLS_CMD_CAPS, "1 ", nullptr, nullptr},
      {TOOLS_CMD_CAPS " 26=1", "1 ", nullptr, nullptr},
      {TOOLS_CMD_CAPS " 3=1 junk 9=7", "1 ", "guest/caps/plenarFeatures/startmenu", "1"},
      {TOOLS_CMD_CAPS " 9=0", "1 ", "guest/caps/ghiFeatures/cmdShellAction", "0"},
      {TOOLS_CMD_CAPS " 25=1", "1 ", "guest/caps/hgfsUsabilityFeatures/mapDrive", "1"},
      {TOOLS_CMD_SETUP_STATE " 2", "1 ", TOOLS_NODE_BASE "marlitState/state", "2"},
      {TOOLS_CMD_DISPLAY_OFF " 5", "1 ", TOOLS_NODE_BASE "displayOffEvent", "1"},
      {TOOLS_CMD_SETUP_ERROR " 3", "0 " TOOLS_TEXT_MISSING_TEXT, nullptr, nullptr},
      {TOOLS_CMD_SETUP_ERROR " 3 disk", "1 ", TOOLS_NODE_BASE "marlitState/errorMsg", "disk"},
      {TOOLS_CMD_SETUP_ERROR " 0", "1 ", TOOLS_NODE_BASE "marlitState/errorCode", "0"},
      {TOOLS_CMD_TEMP_DIR " C:\\Temp dir", "1 ",
       TOOLS_NODE_BASE "currentStatus/guestTempDirectory", "C:\\Temp dir"},
      {TOOLS_CMD_TEMP_DIR, "0 " TOOLS_TEXT_MISSING_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_TEMP_DIR_VERSION " 2", "1 ", TOOLS_OPTION_NODE_BASE "setupFinished", "0"},
      {TOOLS_CMD_TEMP_DIR_VERSION " 3", "1 ", TOOLS_OPTION_NODE_BASE "setupFinished", "1"},
      {TOOLS_CMD_INSTALL_NOTICE " any", "1 ", "guest/guestInfo/toolsManifestInfo/onInstallEvent", "1"},
      {TOOLS_CMD_INSTALL_NOTICE, "0 " TOOLS_TEXT_MISSING_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_COUNT_EVENT, "1 ", "qor/wirelessIcon/iconClicked", "1"},
      {TOOLS_CMD_COUNT_EVENT, "1 ", "qor/wirelessIcon/iconClicked", "2"},
      {TOOLS_CMD_QUERY_WINDOW, "1 0", nullptr, nullptr},
      {TOOLS_CMD_QUERY_TRUE, "1 1", nullptr, nullptr},
      {TOOLS_CMD_QUERY_UNMANAGED, "1 1", nullptr, nullptr},
      {TOOLS_CMD_QUERY_FIXED, "1 " TOOLS_TEXT_FIXED_ANSWER, nullptr, nullptr},
      {TOOLS_CMD_QUERY_FIXED2, "1 " TOOLS_TEXT_FIXED_ANSWER, nullptr, nullptr},
      {TOOLS_CMD_QUERY_TRUE " x", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_QUERY_UNMANAGED " x", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_QUERY_FIXED " x", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_QUERY_FIXED2 " x", "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_DISABLED " anything", "0 ", nullptr, nullptr},
      {TOOLS_CMD_DISABLED, "0 ", nullptr, nullptr},
      {TOOLS_CMD_TRIPLE_ACK " x", "1 ", nullptr, nullptr},
      {TOOLS_CMD_TRIPLE_ACK, "0 " TOOLS_TEXT_MISSING_ARGUMENT, nullptr, nullptr},
      {TOOLS_CMD_PASSTHROUGH_DONE, "1 ", TOOLS_PATH_PASSTHROUGH_DONE, "1"},
   };
   ASSERT_EQ(0, Vmdb_SetBool(client_, "guest/caps/ghiFeatures/cmdShellAction", true));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.request);
      EXPECT_EQ(Ask(c.request), c.reply);
      if (c.node != nullptr) {
         EXPECT_EQ(Get(c.node), c.value);
      }
   }
   EXPECT_EQ(Get(TOOLS_NODE_BASE "displayOffCount"), "5");
   EXPECT_EQ(Get("guest/caps/minResolution/width"), "640");
   EXPECT_EQ(Get("guest/caps/ghiFeatures/cmdShellAction"), "0");
   EXPECT_EQ(std::string(TOOLS_PATH_PASSTHROUGH_DONE).size(), 30u);
}

TEST_F(ToolsPublishTest, TheLogRingTakesTenLinesOfAtMost1024Bytes)
{
   for (int i = 0; i < 11; i++) {
      EXPECT_EQ(Ask(TOOLS_CMD_LOG " line " + std::to_string(i)), "1 ");
   }
   EXPECT_EQ(Get(TOOLS_NODE_BASE "guestLog/line0"), "line 10");
   for (int i = 1; i < 10; i++) {
      EXPECT_EQ(Get(TOOLS_NODE_BASE "guestLog/line" + std::to_string(i)),
                "line " + std::to_string(i));
   }
   std::string big(3000, 'a');
   big[1023] = 'b';
   EXPECT_EQ(Ask(TOOLS_CMD_LOG " " + big), "1 ");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "guestLog/line1"), big.substr(0, 1024));
}

TEST_F(ToolsPublishTest, StagesMoveByOneOrJumpToTheEnd)
{
   Tools_GetState()->stage = 3;
   struct Case {
      const char *argument;
      const char *reply;
      int32_t stage;
   };
   const Case cases[] = {
      {" 3", "1 ", 3}, {" 4", "1 ", 4}, {" 6", "0 ", 4}, {" 10", "0 " TOOLS_TEXT_BAD_STAGE, 4},
      {"", "0 " TOOLS_TEXT_BAD_STAGE, 4}, {" x", "0 " TOOLS_TEXT_INVALID_INTEGER, 4},
      {" 5", "1 ", 5},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.argument);
      EXPECT_EQ(Ask(std::string(TOOLS_CMD_STAGE) + c.argument), c.reply);
      EXPECT_EQ(Tools_GetState()->stage, c.stage);
   }
   EXPECT_EQ(Get(TOOLS_PATH_STAGE), "5");

   /* At stage 3 "5" is refused (the text's own case). */
   Tools_GetState()->stage = 3;
   EXPECT_EQ(Ask(TOOLS_CMD_STAGE " 5"), "0 ");
}

TEST_F(ToolsPublishTest, TheHostStartsTheProcedureAndAFailedStartEndsItAtTen)
{
   GuestDouble &agent = Agent(TOOLS_LISTENER_SYSTEM);
   Drain(agent);
   Tools_GetState()->stage = 4;
   ASSERT_EQ(0, Vmdb_SetInt(client_, TOOLS_NODE_BASE "procedure/start", 1));
   ASSERT_EQ(0, Vmdb_SetInt(client_, TOOLS_PATH_PROCEDURE_REQUEST, 1));
   for (int i = 0; i < 20 && Tools_GetState()->stage != 0; i++) {
      Advance(1000);
   }
   EXPECT_EQ(Tools_GetState()->stage, 0);
   EXPECT_EQ(Get(TOOLS_PATH_STAGE), "0");
   std::string command;
   agent.Send("");
   ASSERT_TRUE(agent.Take(&command));
   EXPECT_EQ(command, std::string(TOOLS_TEXT_STAGE_START, sizeof TOOLS_TEXT_STAGE_START));
   EXPECT_TRUE(agent.Send(GUESTRPC_TCLO_FAILURE "busy"));
   EXPECT_EQ(Tools_GetState()->stage, 10);
   EXPECT_EQ(Get(TOOLS_PATH_STAGE), "10");
}

TEST_F(ToolsPublishTest, AManagedMachineIsReportedAsSuch)
{
   std::string policy = QorPath().substr(0, QorPath().size() - 3) + "pqpl";
   ASSERT_TRUE(TestSupport_WriteFile(policy, "x = \"1\"\n"));
   ASSERT_TRUE(PolicyPath_Init(QorPath().c_str()));
   EXPECT_EQ(Ask(TOOLS_CMD_QUERY_UNMANAGED), "1 0");
   PolicyPath_Reset();
   EXPECT_EQ(Ask(TOOLS_CMD_QUERY_UNMANAGED), "1 1");
}

TEST_F(ToolsPublishTest, TheSharedFoldersFlagIsSavedPublishedAndRefreshesTheGuest)
{
   EXPECT_EQ(Ask(TOOLS_CMD_SHARED_FOLDERS " 1"), "1 ");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "currentStatus/hgfsEnabled"), "1");
   EXPECT_NE(TestSupport_ReadFile(QorPath()).find(TOOLS_SETTING_SHARED_FOLDERS " = \"TRUE\""),
             std::string::npos);
   EXPECT_EQ(Queued(TOOLS_LISTENER_SESSION), std::vector<std::string>{GUESTSTATE_REFRESH_FULL});

   EXPECT_EQ(Ask(TOOLS_CMD_SHARED_FOLDERS " 0"), "1 ");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "currentStatus/hgfsEnabled"), "0");
   EXPECT_NE(TestSupport_ReadFile(QorPath()).find(TOOLS_SETTING_SHARED_FOLDERS " = \"FALSE\""),
             std::string::npos);
   EXPECT_EQ(Queued(TOOLS_LISTENER_SESSION).size(), 1u) << "no refresh for 0";
}

TEST_F(ToolsPublishTest, SharedFoldersOnWithTheToolsRunningAsksForAWholeUpdateBatch)
{
   uint32_t saved = Tools_GetState()->flags;
   Tools_GetState()->flags = TOOLS_SEEN;
   EXPECT_EQ(Ask(TOOLS_CMD_SHARED_FOLDERS " 1"), "1 ");
   EXPECT_EQ(Queued(TOOLS_LISTENER_SESSION),
             (std::vector<std::string>{GUESTSTATE_REFRESH_FULL, TOOLS_UPDATE_REQUEST_FULL}));
   Tools_GetState()->flags = saved;
}

TEST_F(ToolsPublishTest, TheNoticeGoesOnceToTheStoredListener)
{
   EXPECT_EQ(Ask(TOOLS_CMD_STORE_LISTENER " " TOOLS_LISTENER_UI), "1 ");
   EXPECT_TRUE(Queued(TOOLS_LISTENER_UI).empty()) << "not asked for";
   Main_SetNoticeFlag(true);
   EXPECT_EQ(Ask(TOOLS_CMD_STORE_LISTENER " " TOOLS_LISTENER_UI), "1 ");
   EXPECT_EQ(Ask(TOOLS_CMD_STORE_LISTENER " " TOOLS_LISTENER_UI), "1 ");
   std::string notice(TOOLS_TEXT_NOTICE, sizeof TOOLS_TEXT_NOTICE);
   EXPECT_EQ(Queued(TOOLS_LISTENER_UI), std::vector<std::string>{notice});
   EXPECT_EQ(Ask(TOOLS_CMD_STORE_LISTENER), "1 ");
   EXPECT_STREQ(Tools_GetState()->storedListener, TOOLS_LISTENER_UI);

   /* Answered: the next request may queue it again. */
   GuestDouble &agent = Agent(TOOLS_LISTENER_UI);
   Drain(agent);
   EXPECT_EQ(Ask(TOOLS_CMD_STORE_LISTENER " " TOOLS_LISTENER_UI), "1 ");
   EXPECT_EQ(Queued(TOOLS_LISTENER_UI), std::vector<std::string>{notice});
   Main_SetNoticeFlag(false);
}

TEST_F(ToolsPublishTest, ThePassthroughHandsTheBytesToTheDevice)
{
   int before = Device_GetRunCommandCount();
   EXPECT_EQ(Ask(TOOLS_CMD_PASSTHROUGH " ab c"), "1 ");
   EXPECT_EQ(Device_GetRunCommandCount(), before + 1);
   EXPECT_EQ(std::string(Device_GetLastRunCommand().begin(), Device_GetLastRunCommand().end()),
             "ab c");
   Device_SetRunCommandResult(false);
   EXPECT_EQ(Ask(TOOLS_CMD_PASSTHROUGH " x"), "0 " TOOLS_TEXT_DEVICE_FAILED);
   Device_SetRunCommandResult(true);
   /* The device removed with the others: the slot stays and fails. */
   UnlinkService();
   EXPECT_EQ(Ask(TOOLS_CMD_PASSTHROUGH " x"), "0 " TOOLS_TEXT_DEVICE_FAILED);
   EXPECT_EQ(Device_GetRunCommandCount(), before + 2);
}

}  // namespace
