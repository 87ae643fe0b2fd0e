/*
 * toolsManifestFetch_test.cpp --
 *
 *    Fetching the guest's tools manifest: copied from the guest's tools
 *    directory through the file transfer (the guest's file server behind
 *    the session agent), compared with the manifest of the image for the
 *    guest (made with xorriso), published with the tools status, and the
 *    host's copy removed; without an agent to send through or without the
 *    guest's directory nothing is published.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/guestrpc/guestState.h"
#include "qor/tools/fileServerLink.h"
#include "qor/tools/toolsVersion.h"

#include "testsupport/installPath.h"
#include "user/util.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class ToolsManifestFetchTest : public ToolsFixture {
protected:
   void SetUp() override
   {
      ToolsFixture::SetUp();
      TestSupport_SetInstallPath("C:\\Pelqar");
      install_ = root_.path("drives/c/Pelqar");
      guest_ = root_.path("guest");
      fs::create_directories(install_);
      fs::create_directories(guest_ + "/tools");
   }
   std::string ConfigText() override
   {
      return ToolsFixture::ConfigText() + "guestOS = \"otherlinux-64\"\n";  // not in group C
   }
   void MakeImage(const std::string &manifest)
   {
      std::string dir = root_.path("iso");
      fs::create_directories(dir);
      std::ofstream(dir + "/" TOOLS_MANIFEST_NAME) << manifest;
      std::string cmd = "xorriso -as mkisofs -quiet -R -o '" + install_ +
                        "/pqtools-linux.iso' '" + dir + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
   }
   void GuestManifest(const std::string &manifest)
   {
      std::ofstream(guest_ + "/tools/" TOOLS_MANIFEST_NAME) << manifest;
   }
   /* Files left in the safe temporary directory by the fetch. */
   static std::vector<std::string> Leftovers() { return LeftInTmp(TOOLS_MANIFEST_NAME); }

   std::string install_, guest_;
};

TEST_F(ToolsManifestFetchTest, TheGuestsManifestIsFetchedComparedAndPublished)
{
   const std::string current = TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n";
   struct Case {
      std::string guest;
      int status;
   } cases[] = {
      {current, TOOLS_STATUS_CURRENT},
      {TOOLS_MANIFEST_VERSION " = \"8.0.1\"\n", TOOLS_STATUS_UPGRADE},
   };
   MakeImage(current);
   ASSERT_TRUE(GuestState_SetText(GUESTSTATE_TEMP_DIR, "/tools"));
   ASSERT_TRUE(GuestState_SetListenerFlag(TOOLS_LISTENER_SESSION, true));
   GuestDouble &agent = Agent(TOOLS_LISTENER_SESSION);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.guest);
      GuestManifest(c.guest);
      FileServerLink server(guest_);
      ASSERT_TRUE(server.Started());
      ASSERT_TRUE(Tools_FetchGuestManifest(true, false));
      EXPECT_EQ(Tools_GetState()->toolsStatus, TOOLS_STATUS_UNKNOWN);  // until it arrives
      server.Pump(agent);
      EXPECT_EQ(Tools_GetState()->toolsStatus, c.status);
      EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_TEXT), c.guest);
      EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_LENGTH), std::to_string(c.guest.size()));
      EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_STATUS), std::to_string(c.status));
      EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_CONFIG), QorPath());
      EXPECT_TRUE(Leftovers().empty());
   }
}

TEST_F(ToolsManifestFetchTest, WithoutAGuestDirectoryOrAnAgentNothingIsPublished)
{
   MakeImage(TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n");
   GuestManifest(TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n");
   std::string before = Get(TOOLS_PATH_MANIFEST_TEXT);
   // The guest never said where its tools are.
   EXPECT_FALSE(Tools_FetchGuestManifest(true, false));
   EXPECT_EQ(Tools_GetState()->toolsStatus, TOOLS_STATUS_UNKNOWN);
   // No agent may carry it: the transfer ends at once, with nothing to publish.
   ASSERT_TRUE(GuestState_SetText(GUESTSTATE_TEMP_DIR, "/tools"));
   ASSERT_TRUE(GuestState_SetListenerFlag(TOOLS_LISTENER_SESSION, false));
   ASSERT_TRUE(GuestState_SetListenerFlag(TOOLS_LISTENER_SYSTEM, false));
   LogCapture log = Capture();
   EXPECT_TRUE(Tools_FetchGuestManifest(true, false));
   EXPECT_TRUE(log.Has("the guest's manifest was not fetched (0, 0)")) << log.Text();
   EXPECT_EQ(Tools_GetState()->toolsStatus, TOOLS_STATUS_UNKNOWN);
   EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_TEXT), before);
   EXPECT_TRUE(Leftovers().empty());
   // The guest has no manifest: a failed copy publishes the version status only.
   ASSERT_TRUE(GuestState_SetListenerFlag(TOOLS_LISTENER_SESSION, true));
   GuestDouble &agent = Agent(TOOLS_LISTENER_SESSION);
   fs::remove(guest_ + "/tools/" TOOLS_MANIFEST_NAME);
   FileServerLink server(guest_);
   EXPECT_TRUE(Tools_FetchGuestManifest(true, false));
   server.Pump(agent);
   EXPECT_EQ(Tools_GetState()->toolsStatus, TOOLS_STATUS_UNKNOWN);
   EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_TEXT), before);
   EXPECT_TRUE(Leftovers().empty());
}

class ToolsManifestFetchGroupCTest : public ToolsManifestFetchTest {
protected:
   std::string ConfigText() override
   {
      return ToolsFixture::ConfigText() + "guestOS = \"otherlinux\"\n";  // in group C
   }
};

TEST_F(ToolsManifestFetchGroupCTest, TheReportedVersionStandsInForTheGuestsManifest)
{
   // 8322 is 8.4.2; the guest has no manifest and no agent carries one.
   MakeImage(TOOLS_MANIFEST_VERSION " = \"8.4.2\"\n");
   ASSERT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, 8322));
   ASSERT_TRUE(GuestState_SetText(GUESTSTATE_TEMP_DIR, "/tools"));
   ASSERT_TRUE(GuestState_SetListenerFlag(TOOLS_LISTENER_SESSION, false));
   ASSERT_TRUE(GuestState_SetListenerFlag(TOOLS_LISTENER_SYSTEM, false));
   EXPECT_TRUE(Tools_FetchGuestManifest(false, false));
   EXPECT_EQ(Tools_GetState()->toolsStatus, TOOLS_STATUS_CURRENT);
   EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_TEXT), TOOLS_MANIFEST_VERSION " = \"8.4.2\"\n");
   EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_NOTIFY), "0");
   EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
