/*
 * toolsVersion_test.cpp --
 *
 *    The tools version check: dotted version comparison, the image of a
 *    guest's family, and the manifest comparison against real ISO 9660
 *    images (made with xorriso, with and without Joliet names) in the
 *    test's installation directory, with the fall-back on the version.
 */
#include "qor/tools/toolsVersion.h"

#include "qor/tools/toolsConst.h"

#include "qor/guestos/guestOSGroups.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "testsupport/installPath.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Creates the missing parent directories and replaces an existing file; binary mode keeps the line
// ends as given.
void
WriteFile(const std::string &path, const std::string &text)
{
   fs::create_directories(fs::path(path).parent_path());
   std::ofstream(path, std::ios::binary) << text;
}

// Each test has its own root holding an installation directory, a machine configuration for a
// Linux guest and a path for the guest's manifest. Neither the image nor the guest's manifest
// exists until a test writes it.
class ToolsVersionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestSupport_SetInstallPath("C:\\Pelqar");
      install_ = root_.path("drives/c/Pelqar");
      fs::create_directories(install_);
      config_ = root_.path("vm/machine.qor");
      WriteFile(config_, "guestOS = \"otherlinux\"\n");
      guest_ = root_.path("guest/manifest.txt");
   }
   // The override is kept outside the fixture and would otherwise reach into the next test.
   void TearDown() override { Tools_SetImageDirOverride(nullptr); }

   /* An image holding manifest (and another file); joliet for the Windows kind. */
   void MakeImage(const std::string &image, const std::string &manifest, bool joliet = false)
   {
      std::string dir = root_.path("iso-" + image);
      // A tree left from an earlier call with the same image name must not end up in the new
      // image.
      fs::remove_all(dir);
      WriteFile(dir + "/" TOOLS_MANIFEST_NAME, manifest);
      WriteFile(dir + "/setup/readme.txt", "tools\n");
      // Needs xorriso on the search path. -R keeps the long lower-case names through Rock Ridge,
      // -J adds the Joliet names. Its output is discarded, so a failure shows only the command
      // line.
      std::string cmd = "xorriso -as mkisofs -quiet -R " + std::string(joliet ? "-J " : "") +
                        "-o '" + install_ + "/" + image + "' '" + dir + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
   }

   // Rewrites the guest's manifest and compares it with the image of the guest type in config_. No
   // version number is involved, so the result rests on the manifests alone.
   int CompareWith(const std::string &guestManifest)
   {
      WriteFile(guest_, guestManifest);
      return Tools_CompareManifests(config_.c_str(), guest_.c_str(), nullptr);
   }

   TempRoot root_;
   std::string install_;
   std::string config_;
   std::string guest_;
};

TEST(ToolsVersionCompare, DottedVersionsCompareOnTheGivenComponents)
{
   struct Case {
      const char *a, *b;
      int count;
      bool ok;
      int out;
   } cases[] = {
      {"8.0.1", "8.0.2", 3, true, 1},   {"8.0.2", "8.0.1", 3, true, -1},
      {"8.0", "8.0", 3, false, 0},      {"8.0", "8.0", 2, true, 0},
      {"8.0.1", "8.0.1", 3, true, 0},   {"8", "8.0.1", 3, true, 1},
      {"8.1", "8.0", 3, true, -1},      {"10.0", "9.9", 2, true, -1},
      {"8.0.1.4", "8.0.1.9", 3, true, 0}, {"8.x", "8.1", 2, false, 0},
      {"", "", 1, false, 0},
   };
   for (const Case &c : cases) {
      // out is looked at only after a successful comparison. "8.0" against itself fails for 3
      // components because the third is missing on both sides, whereas "8.1" against "8.0" is
      // decided by the second and succeeds.
      int out = 99;
      EXPECT_EQ(Tools_CompareVersions(c.a, c.b, c.count, &out), c.ok) << c.a << " " << c.b;
      if (c.ok) {
         EXPECT_EQ(out, c.out) << c.a << " " << c.b;
      }
   }
}

TEST_F(ToolsVersionTest, EachFamilyHasItsImageAndKind)
{
   struct Case {
      const char *guest;
      const char *image;
      int kind;
   } cases[] = {
      {"winXPPro", "pqtools-windows.iso", TOOLS_IMAGE_KIND_2},
      {"win98", "pqtools-winPre2k.iso", TOOLS_IMAGE_KIND_2},
      {"otherlinux-64", "pqtools-linux.iso", TOOLS_IMAGE_KIND_4},
      {"solaris10", "pqtools-solaris.iso", TOOLS_IMAGE_KIND_4},
      {"darwin", "pqtools-darwin.iso", TOOLS_IMAGE_KIND_4},
   };
   for (const Case &c : cases) {
      int kind = 0;
      char *path = Tools_GetImagePath(c.guest, nullptr, &kind);
      ASSERT_NE(path, nullptr) << c.guest;
      EXPECT_EQ(std::string(path), std::string("C:\\Pelqar\\") + c.image);
      EXPECT_EQ(kind, c.kind) << c.guest;
      free(path);
   }
   // A guest type without an image and a name that is not known both give null.
   EXPECT_EQ(Tools_GetImagePath("dos", nullptr, nullptr), nullptr);
   EXPECT_EQ(Tools_GetImagePath("no-such-os", nullptr, nullptr), nullptr);
   // Without a guest name the type is taken from the configuration file, here otherlinux.
   char *fromConfig = Tools_GetImagePath(nullptr, config_.c_str(), nullptr);
   ASSERT_NE(fromConfig, nullptr);
   EXPECT_EQ(std::string(fromConfig), "C:\\Pelqar\\pqtools-linux.iso");
   free(fromConfig);
}

// Against 8.0.2 in the image, a lower guest version asks for an upgrade, while an equal or higher
// one is current. A manifest without the entry counts as current here, and one whose value is not
// numeric gives unknown.
TEST_F(ToolsVersionTest, TheToolsVersionEntryDecides)
{
   MakeImage("pqtools-linux.iso", TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n");
   struct Case {
      const char *guest;
      int status;
   } cases[] = {
      {TOOLS_MANIFEST_VERSION " = \"8.0.1\"\n", TOOLS_STATUS_UPGRADE},
      {TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n", TOOLS_STATUS_CURRENT},
      {TOOLS_MANIFEST_VERSION " = \"9.0\"\n", TOOLS_STATUS_CURRENT},
      {"other = \"1\"\n", TOOLS_STATUS_CURRENT},
      {TOOLS_MANIFEST_VERSION " = \"8.beta\"\n", TOOLS_STATUS_UNKNOWN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(CompareWith(c.guest), c.status) << c.guest;
      /* The image's copy beside the guest's manifest is gone again. */
      EXPECT_FALSE(fs::exists(guest_ + "." TOOLS_MANIFEST_EXT));
   }
}

TEST_F(ToolsVersionTest, ComponentsCompareWhereTheImageHasNoToolsVersion)
{
   /* display compares 4 components, print 2. */
   MakeImage("pqtools-linux.iso", "display.version = \"7.1.2.3\"\nprint.version = \"2.5\"\n");
   struct Case {
      const char *guest;
      int status;
   } cases[] = {
      {"display.version = \"7.1.2.3\"\ndisplay.installed = \"TRUE\"\nprint.version = \"2.5.0\"\n"
       "print.installed = \"TRUE\"\n", TOOLS_STATUS_CURRENT},
      {"display.version = \"7.1.2.2\"\ndisplay.installed = \"TRUE\"\nprint.version = \"2.5\"\n",
       TOOLS_STATUS_UPGRADE},
      /* Not installed: its version does not count. */
      {"display.version = \"7.1.2.2\"\ndisplay.installed = \"FALSE\"\nprint.version = \"2.5\"\n",
       TOOLS_STATUS_CURRENT},
      /* print compares 2 components: 2.4.9 is older than 2.5. */
      {"display.version = \"7.1.2.3\"\nprint.version = \"2.4.9\"\nprint.installed = \"TRUE\"\n",
       TOOLS_STATUS_UPGRADE},
      {"display.version = \"7.1.2.3\"\n", TOOLS_STATUS_UNKNOWN},
      /* A lower component outweighs a missing one. */
      {"display.version = \"7.0\"\ndisplay.installed = \"TRUE\"\n", TOOLS_STATUS_UPGRADE},
      /* A guest version without one in the image. */
      {TOOLS_MANIFEST_VERSION " = \"8.0\"\n", TOOLS_STATUS_UPGRADE},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(CompareWith(c.guest), c.status) << c.guest;
   }
   // The guest's side may also be given as a loaded dictionary in place of a file. These entries
   // have no "installed" value and still compare as current.
   Dictionary *guest = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      guest, "display.version = \"7.1.2.3\"\nprint.version = \"2.5\"\n", 0, false));
   EXPECT_EQ(Tools_CompareManifests(config_.c_str(), nullptr, guest), TOOLS_STATUS_CURRENT);
   Dictionary_Destroy(guest);
}

// The configuration is rewritten first because the guest type in it selects the image. 8.0.9 is
// below 8.1.0 by its second component, although its third is higher.
TEST_F(ToolsVersionTest, AJolietImageOfTheWindowsKindIsRead)
{
   WriteFile(config_, "guestOS = \"winxppro\"\n");
   MakeImage("pqtools-windows.iso", TOOLS_MANIFEST_VERSION " = \"8.1.0\"\n", true);
   EXPECT_EQ(CompareWith(TOOLS_MANIFEST_VERSION " = \"8.0.9\"\n"), TOOLS_STATUS_UPGRADE);
}

TEST_F(ToolsVersionTest, WithoutAComparisonTheVersionDecides)
{
   /* No image for the guest: each comparison fails and the version decides. */
   WriteFile(guest_, TOOLS_MANIFEST_VERSION " = \"8.0.1\"\n");
   // The comparison alone answers "unknown" when it cannot be made; only Tools_GetStatus goes on
   // to the version.
   EXPECT_EQ(Tools_CompareManifests(config_.c_str(), guest_.c_str(), nullptr),
             TOOLS_STATUS_UNKNOWN);
   struct Case {
      int32_t version;
      int status;
   } cases[] = {
      {8321, TOOLS_STATUS_UPGRADE},       {8322, TOOLS_STATUS_CURRENT},
      {1, TOOLS_STATUS_UPGRADE},          {0, TOOLS_STATUS_NOT_INSTALLED},
      {0x7FFFFFFF, TOOLS_STATUS_NOT_MANAGED}, {9000, TOOLS_STATUS_CURRENT},
   };
   for (const Case &c : cases) {
      // 8321 and 8322 lie on either side of the threshold. 0 means not installed, and 0x7FFFFFFF
      // is the marker for unmanaged tools, not a very high version.
      EXPECT_EQ(Tools_GetStatus(config_.c_str(), guest_.c_str(), c.version), c.status)
         << c.version;
   }
   /* A manifest the guest named but that is missing, with an image present. */
   MakeImage("pqtools-linux.iso", TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n");
   std::string missing = root_.path("guest/none.txt");
   EXPECT_EQ(Tools_CompareManifests(config_.c_str(), missing.c_str(), nullptr),
             TOOLS_STATUS_UNKNOWN);
   // The image is there but the guest's file is missing, so the version decides again.
   EXPECT_EQ(Tools_GetStatus(config_.c_str(), missing.c_str(), 8321), TOOLS_STATUS_UPGRADE);
   // Here both manifests can be read, and 8.0.1 against 8.0.2 asks for an upgrade although 8322
   // alone would be current: a comparison that succeeds outweighs the version.
   EXPECT_EQ(Tools_GetStatus(config_.c_str(), guest_.c_str(), 8322), TOOLS_STATUS_UPGRADE);
   /* An image without a manifest. */
   std::string dir = root_.path("iso-empty");
   WriteFile(dir + "/other.txt", "x\n");
   // Built by hand, because MakeImage puts a manifest into each image. It replaces the good image
   // under the same name.
   ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -R -o '" + install_ +
                          "/pqtools-linux.iso' '" + dir + "' >/dev/null 2>&1").c_str()),
             0);
   EXPECT_EQ(Tools_CompareManifests(config_.c_str(), guest_.c_str(), nullptr),
             TOOLS_STATUS_UNKNOWN);
   /* Not an image at all. */
   WriteFile(install_ + "/pqtools-linux.iso", "not an image\n");
   // A file that exists but cannot be read as an image ends like a missing one, with no status
   // from the comparison.
   EXPECT_EQ(Tools_CompareManifests(config_.c_str(), guest_.c_str(), nullptr),
             TOOLS_STATUS_UNKNOWN);
}

// With an override directory set, the extracted manifest is also kept there under the image's
// name, and later extractions can be served from that copy.
TEST_F(ToolsVersionTest, TheOverrideDirectoryKeepsTheExtractedManifest)
{
   MakeImage("pqtools-linux.iso", TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n");
   std::string keep = root_.path("keep");
   fs::create_directories(keep);
   Tools_SetImageDirOverride(keep.c_str());
   std::string dest = root_.path("out.manifest");
   ASSERT_TRUE(Tools_ExtractManifest(config_.c_str(), dest.c_str()));
   std::string kept = keep + "/pqtools-linux." TOOLS_MANIFEST_EXT;
   ASSERT_TRUE(fs::exists(kept));
   /* Extracted once: the kept copy serves when the image is gone. */
   fs::remove(install_ + "/pqtools-linux.iso");
   // The earlier output has to go too, or the second extraction could seem to succeed on the old
   // file.
   fs::remove(dest);
   ASSERT_TRUE(Tools_ExtractManifest(config_.c_str(), dest.c_str()));
   std::ifstream in(dest);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_EQ(text, TOOLS_MANIFEST_VERSION " = \"8.0.2\"\n");
   // Without the override the kept copy is no longer consulted, and since the image is gone the
   // extraction fails.
   Tools_SetImageDirOverride(nullptr);
   EXPECT_FALSE(Tools_ExtractManifest(config_.c_str(), dest.c_str()));
}

// A null manifest path is a caller's error that ends the process, unlike a path to a missing file,
// which falls back on the version.
TEST_F(ToolsVersionTest, AStatusWithoutAGuestManifestPathStopsTheProcess)
{
   EXPECT_DEATH(Tools_GetStatus(config_.c_str(), nullptr, 8322), "NOT_IMPLEMENTED");
}

}  // namespace

namespace {

// A version packs its parts as major * 1024 + minor * 32 + patch, so 8322 = 8 * 1024 + 4 * 32 + 2
// is 8.4.2. The last row fills minor and patch to 31, the highest value each can hold before it
// would carry into the next part.
TEST(ToolsUpgrade, VersionPartsAndSupportedUpgrades)
{
   struct Parts {
      int32_t version, major, minor, patch;
   } parts[] = {{8322, 8, 4, 2}, {6404, 6, 8, 4}, {0, 0, 0, 0}, {1024 + 31 * 32 + 31, 1, 31, 31}};
   for (const Parts &p : parts) {
      int32_t major = -1, minor = -1, patch = -1;
      Tools_VersionParts(p.version, &major, &minor, &patch);
      EXPECT_EQ(major, p.major) << p.version;
      EXPECT_EQ(minor, p.minor) << p.version;
      EXPECT_EQ(patch, p.patch) << p.version;
   }
   const int32_t groupN = GUESTOS_ID_BASE + 3, groupQ = GUESTOS_ID_BASE + 16;
   const int32_t neither = GUESTOS_ID_BASE + 0;
   // The cases below mean something only if these ids lie in exactly the expected groups, so that
   // is checked first.
   ASSERT_TRUE(GuestOS_InGroupN(groupN) && !GuestOS_InGroupQ(groupN));
   ASSERT_TRUE(GuestOS_InGroupQ(groupQ) && !GuestOS_InGroupN(groupQ));
   ASSERT_FALSE(GuestOS_InGroupN(neither) || GuestOS_InGroupQ(neither));
   // The rows sit on the edges of the supported ranges: 6527 is 6.11.31 and 6528 is 6.12.0, 6560
   // is 6.13.0, 7231 is 7.1.31 and 7232 is 7.2.0. Everything tested from 6528 to 6559 is refused
   // between two supported stretches.
   struct Case {
      int32_t version;
      bool supported;
   } cases[] = {{6527, true}, {6528, false}, {6559, false}, {6560, true},
                {7231, true}, {7232, false}, {8322, false}};
   for (const Case &c : cases) {
      EXPECT_EQ(Tools_IsUpgradeSupportedFor(c.version, groupN), c.supported) << c.version;
      EXPECT_EQ(Tools_IsUpgradeSupportedFor(c.version, groupQ), c.supported) << c.version;
      EXPECT_FALSE(Tools_IsUpgradeSupportedFor(c.version, neither)) << c.version;
   }
   // A version that is supported for either group does not help when the guest id is not a valid
   // one.
   EXPECT_FALSE(Tools_IsUpgradeSupportedFor(6527, -1));
}

}  // namespace

// The disk in use, disk-000001, says 9000 and would make the tools current. Its base says 8100 and
// the second base 8200, so the highest base value is 8200, which is below 8322 and asks for an
// upgrade.
TEST_F(ToolsVersionTest, WithoutAReportedVersionTheBaseDisksDecideNotTheDisksInUse)
{
   /* As in the VM process: the library reads the machine's configuration from the layers. */
   ASSERT_TRUE(Snapshot_Init(true));
   Config_InstallLayers(nullptr);
   std::string dir = root_.path("vm");
   /* scsi0:0 runs on a child of its base; scsi0:1 on its base itself. */
   SnapshotTest_WriteFlatDisk(dir, "disk", 1, 0xFFFFFFFF, nullptr, "ddb.toolsVersion = \"8100\"\n");
   SnapshotTest_WriteFlatDisk(dir, "disk-000001", 3, 1, "disk.pqdk",
                              "ddb.toolsVersion = \"9000\"\n");
   SnapshotTest_WriteFlatDisk(dir, "data", 2, 0xFFFFFFFF, nullptr, "ddb.toolsVersion = \"8200\"\n");
   // Written without a version entry, for the row in which such a base counts as 0 and the tools
   // as not installed.
   SnapshotTest_WriteFlatDisk(dir, "plain", 4, 0xFFFFFFFF, nullptr);
   const std::string disks = "config.version = \"8\"\nguestOS = \"otherlinux\"\n"
                             "scsi0.present = \"TRUE\"\n"
                             "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk-000001.pqdk\"\n";
   struct Case {
      const char *what;
      std::string config;
      bool known;
      int32_t version;
      int status;   /* with no manifest to compare */
   };
   const Case cases[] = {
      {"the highest base disk's", disks + "scsi0:1.present = \"TRUE\"\n"
                                          "scsi0:1.fileName = \"data.pqdk\"\n",
       true, 8200, TOOLS_STATUS_UPGRADE},
      {"a base without the value counts 0", "config.version = \"8\"\nscsi0.present = \"TRUE\"\n"
       "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"plain.pqdk\"\n",
       true, 0, TOOLS_STATUS_NOT_INSTALLED},
      {"a disk that is not there", disks + "scsi0:1.present = \"TRUE\"\n"
                                           "scsi0:1.fileName = \"gone.pqdk\"\n",
       false, -1, TOOLS_STATUS_UNKNOWN},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(config_, c.config);
      // The configuration is loaded again for each row, because the disks are found through the
      // loaded layers and not just through the file on disk.
      ASSERT_TRUE(Config_Load(config_.c_str()));
      // In the row that fails, the -1 must still be there afterwards: the function leaves the
      // output alone when it has no answer.
      int32_t version = -1;
      EXPECT_EQ(Tools_GetVersionFromDisks(config_.c_str(), &version), c.known);
      EXPECT_EQ(version, c.version);
      /* No image for the guest: the comparison fails and the disks' version decides. */
      EXPECT_EQ(Tools_GetStatus(config_.c_str(), guest_.c_str(), -1), c.status);
   }
   // The last row left the configuration with the missing disk, so the first one is written and
   // loaded again before the base disks are listed.
   SnapshotStringList *bases = nullptr;
   int count = 0;
   WriteFile(config_, cases[0].config);
   ASSERT_TRUE(Config_Load(config_.c_str()));
   ASSERT_EQ(Snapshot_GetBaseDisks(config_.c_str(), nullptr, nullptr, &bases, &count), 0u);
   std::vector<std::string> names;
   for (const SnapshotStringList *b = bases; b != nullptr; b = b->next) {
      names.push_back(fs::path(b->str).filename().string());
   }
   SnapshotStringList_Free(bases);
   // The names are sorted so that the check does not depend on the order of the list.
   std::sort(names.begin(), names.end());
   EXPECT_EQ(count, 2);
   EXPECT_EQ(names, (std::vector<std::string>{"data.pqdk", "disk.pqdk"}));
   // Ends what the test set up for the whole process, the configuration first and the snapshot
   // library, which was started before it, last.
   Config_Exit();
   Snapshot_Exit();
}
