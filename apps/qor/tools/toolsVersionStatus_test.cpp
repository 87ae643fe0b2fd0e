/*
 * toolsVersionStatus_test.cpp --
 *
 *    The installed tools version and its published status: the status
 *    table, the version reported by the guest (cached once, repeated only
 *    logged), the clients' counter, the reasons an upgrade is refused, and
 *    the offered-version and upgrade-offered queries with and without the
 *    guest's tools image in the installation directory.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/guestrpc/guestState.h"
#include "qor/tools/toolsVersion.h"

#include "testsupport/installPath.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The installation path C:\Pelqar stands for drives/c/Pelqar under the test's root. SetUp creates
// that directory but no image, so each test starts without one and calls MakeImage when it needs
// it.
class ToolsVersionStatusTest : public ToolsFixture {
protected:
   void SetUp() override
   {
      ToolsFixture::SetUp();
      TestSupport_SetInstallPath("C:\\Pelqar");
      image_ = root_.path("drives/c/Pelqar/pqtools-linux.iso");
      fs::create_directories(fs::path(image_).parent_path());
   }
   std::string ConfigText() override
   {
      // This guest type is what leads to pqtools-linux.iso, the name used for image_.
      return ToolsFixture::ConfigText() + "guestOS = \"otherlinux\"\n";
   }
   // The content is arbitrary, since Tools_HasImage asks only whether the file exists.
   void MakeImage() { std::ofstream(image_) << "image"; }
   static ToolsState *T() { return Tools_GetState(); }
   // Writes through the client's side of the database, and Tools_CheckCounter reads it back
   // through the tools' own context.
   void SetCounter(int64_t value)
   {
      ASSERT_GE(Vmdb_SetInt64(client_, TOOLS_PATH_COUNTER, value), 0);
   }

   std::string image_;
};

// 8321 and 8322 are the two sides of the threshold, which counts only under the unknown status.
// Status 0 stands for "none known yet" and takes the default branch, where 8321 already counts as
// current.
TEST(ToolsVersionStatus, TheStatusFollowsTheToolsStatusAndTheVersion)
{
   struct Case {
      int toolsStatus;
      int32_t version;
      int32_t expected;
   } cases[] = {
      {TOOLS_STATUS_UNKNOWN, 8322, 2},      {TOOLS_STATUS_UNKNOWN, 8321, 1},
      {TOOLS_STATUS_UNKNOWN, 0, 0},         {TOOLS_STATUS_NOT_INSTALLED, 8322, 0},
      {TOOLS_STATUS_UPGRADE, 8322, 1},      {TOOLS_STATUS_CURRENT, 100, 2},
      {TOOLS_STATUS_NOT_MANAGED, 8322, 4},  {0, 8321, 2},
      {0, 0, 0},                            {TOOLS_STATUS_CURRENT, 0, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Tools_VersionStatusFor(c.toolsStatus, c.version), c.expected)
         << c.toolsStatus << " " << c.version;
   }
   /* Unmanaged tools are unmanaged whatever the tools status says. */
   for (int status = 0; status <= 5; status++) {
      // The statuses left out here ignore the unmanaged marker: TOOLS_STATUS_CURRENT, for one,
      // gives 2 for any version other than 0.
      if (status != TOOLS_STATUS_NOT_INSTALLED && status != TOOLS_STATUS_UPGRADE &&
          status != TOOLS_STATUS_CURRENT && status != 0) {
         EXPECT_EQ(Tools_VersionStatusFor(status, TOOLS_VERSION_UNMANAGED), 4) << status;
      }
   }
}

// The steps build on each other, as each report meets the version and tools status left by the one
// before; their order matters.
TEST_F(ToolsVersionStatusTest, AReportedVersionIsCachedPublishedAndARepeatOnlyLogged)
{
   // With the status unknown the version number decides, so 8321 is published as old and 8322
   // further down as ok.
   T()->toolsStatus = TOOLS_STATUS_UNKNOWN;
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " 8321"), "1 ");
   EXPECT_EQ(Get(TOOLS_INFO_BASE "toolsVersion"), "8321");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "oldTools");
   EXPECT_EQ(Tools_GetVersion(), 8321);
   {
      LogCapture log = Capture();
      EXPECT_EQ(Ask(TOOLS_CMD_VERSION " 8321"), "1 ");
      EXPECT_TRUE(log.Has("tools version 8321 is known already")) << log.Text();
   }
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " 8322"), "1 ");
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "ok");
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " " + std::to_string(TOOLS_VERSION_UNMANAGED)), "1 ");
   EXPECT_EQ(T()->toolsStatus, TOOLS_STATUS_NOT_MANAGED);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "unmanaged");
   /* Version 0: no tools, the manifest group says so and the capabilities go. */
   Tools_SetFlags(T()->flags | TOOLS_BASIC_CAP | TOOLS_FULL_CAP);
   // The manifest status below is "3" because Tools_ApplyVersion passes TOOLS_STATUS_NOT_INSTALLED
   // along with the empty manifest.
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " 0"), "1 ");
   EXPECT_EQ(T()->toolsStatus, TOOLS_STATUS_NOT_INSTALLED);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "noTools");
   EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_TEXT), TOOLS_MANIFEST_NONE);
   EXPECT_EQ(Get(TOOLS_PATH_MANIFEST_STATUS), "3");
   EXPECT_EQ(T()->flags & (TOOLS_BASIC_CAP | TOOLS_FULL_CAP), 0u);
   /* Bad arguments. */
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION), "0 " TOOLS_TEXT_MISSING_ARGUMENT);
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " x12"), "0 " TOOLS_TEXT_BAD_VERSION);
   EXPECT_EQ(Ask(TOOLS_CMD_VERSION " -5"), "0 " TOOLS_TEXT_BAD_VERSION);
}

// An unknown guest type has no image path, and this outweighs version 8322, which would otherwise
// be published as ok.
TEST_F(ToolsVersionStatusTest, WithoutAnImageForTheGuestTheStatusIsNotAvailable)
{
   Config_SetString("no-such-guest", "guestOS");
   T()->toolsStatus = TOOLS_STATUS_UNKNOWN;
   Tools_PublishVersionStatus(8322);
   EXPECT_EQ(Get(TOOLS_NODE_BASE "versionStatus"), "notAvailable");
}

TEST_F(ToolsVersionStatusTest, AFallingCounterLiftsTheRefusalARisingOneDoesNot)
{
   // The first reading only fills the memory, as there is no earlier value to fall from. Then 5 to
   // 7 is a rise and keeps the refusal, while 7 to 3 is a fall and lifts it.
   SetCounter(5);
   EXPECT_FALSE(Tools_CheckCounter());
   Tools_SetUpgradeSuppressed(true);
   SetCounter(7);
   EXPECT_FALSE(Tools_CheckCounter());
   EXPECT_NE(T()->flags & TOOLS_UPGRADE_SUPPRESSED, 0u);
   SetCounter(3);
   EXPECT_TRUE(Tools_CheckCounter());
   EXPECT_EQ(T()->flags & TOOLS_UPGRADE_SUPPRESSED, 0u);
   EXPECT_EQ(T()->counter, 3u);
   /* 0 is no value: nothing lifts. */
   Tools_SetUpgradeSuppressed(true);
   SetCounter(0);
   EXPECT_FALSE(Tools_CheckCounter());
   EXPECT_NE(T()->flags & TOOLS_UPGRADE_SUPPRESSED, 0u);
}

// The rows follow the order of the checks in Tools_CanUpgrade. 6403 is refused for its age
// although its status asks for an upgrade and an image exists; 8000 passes both as "upgrade" and
// as "unknown", being below 8322.
TEST_F(ToolsVersionStatusTest, TheUpgradeIsRefusedForItsReasons)
{
   struct Case {
      int32_t version;
      int toolsStatus;
      bool image;
      bool can;
      int reason;
   } cases[] = {
      {6403, TOOLS_STATUS_UPGRADE, true, false, TOOLS_UPGRADE_UNSUPPORTED},
      {8000, TOOLS_STATUS_CURRENT, true, false, TOOLS_UPGRADE_NOT_APPLICABLE},
      {8322, TOOLS_STATUS_UNKNOWN, true, false, TOOLS_UPGRADE_NOT_APPLICABLE},
      {8000, TOOLS_STATUS_UPGRADE, false, false, TOOLS_UPGRADE_NO_IMAGE},
      {8000, TOOLS_STATUS_UPGRADE, true, true, TOOLS_UPGRADE_POSSIBLE},
      {8000, TOOLS_STATUS_UNKNOWN, true, true, TOOLS_UPGRADE_POSSIBLE},
   };
   for (const Case &c : cases) {
      if (c.image) {
         MakeImage();
      } else {
         fs::remove(image_);
      }
      // Stored directly, not reported, so that no disks, flags or published status change between
      // the rows.
      ASSERT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, c.version));
      T()->toolsStatus = c.toolsStatus;
      // -1 shows that the reason is written in the successful case too.
      int reason = -1;
      EXPECT_EQ(Tools_CanUpgrade(&reason), c.can) << c.version << " " << c.toolsStatus;
      EXPECT_EQ(reason, c.reason) << c.version << " " << c.toolsStatus;
   }
}

// The first character of each answer tells whether the request succeeded, so "1 0" is a valid
// answer of 0 and not a failure.
TEST_F(ToolsVersionStatusTest, TheQueriesOfferTheVersionOnlyWithAnImage)
{
   ASSERT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, 8000));
   T()->toolsStatus = TOOLS_STATUS_UPGRADE;
   EXPECT_EQ(Ask(TOOLS_CMD_HOST_VERSION), "1 0");
   EXPECT_EQ(Ask(TOOLS_CMD_UPGRADE_OFFERED), "1 0");
   MakeImage();
   EXPECT_EQ(Ask(TOOLS_CMD_HOST_VERSION), "1 8322");
   EXPECT_EQ(Ask(TOOLS_CMD_UPGRADE_OFFERED), "1 1");
   T()->toolsStatus = TOOLS_STATUS_CURRENT;
   EXPECT_EQ(Ask(TOOLS_CMD_UPGRADE_OFFERED), "1 0");
   // Now the version decides, and 8000 is below 8322.
   T()->toolsStatus = TOOLS_STATUS_UNKNOWN;
   EXPECT_EQ(Ask(TOOLS_CMD_UPGRADE_OFFERED), "1 1");
   EXPECT_EQ(Ask(TOOLS_CMD_HOST_VERSION " x"), "0 " TOOLS_TEXT_UNEXPECTED_ARGUMENT);
}

}  // namespace
