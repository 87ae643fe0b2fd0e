/*
 * vmcfgSections_test.cpp --
 *
 *    The sections of a virtual machine's configuration carried through
 *    its configuration tree: a file with every section loads with the
 *    values its keys give and saves back unchanged but for the lines the
 *    sections rewrite on purpose; numbered lists come back whole after a
 *    save whatever their gaps; the remote display keeps a derived key in
 *    place of its password.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmcfg/vmcfgDes.h"
#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgTestDb.h"

namespace {

const char kVm[] = "/vm/#1/";
const char kVal[] = "/vm/#1/qor/cfgState/val/";

class VmCfgSectionsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      VmCfgTest_AllocQorDb(&db_, &ctx_);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/"), 0);
      file_ = root_.path("machine.qor");
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }

   void Write(const std::string &text) { std::ofstream(file_, std::ios::binary) << text; }
   std::string File() { return TestSupport_ReadFile(file_); }

   VmdbError Load()
   {
      return VmdbVmCfgUtil_LoadVmState(ctx_, kVm, file_.c_str(), nullptr, nullptr, nullptr);
   }
   VmdbError Save()
   {
      return VmdbVmCfgUtil_SaveVmConfig(ctx_, file_.c_str(), true, nullptr, nullptr, kVal,
                                        nullptr, 8, 7, nullptr);
   }
   /* A node of the configuration tree as text; "<unset>" when it holds none, "<error>" on failure. */
   std::string Node(const std::string &path)
   {
      char *v = nullptr;
      VmdbError err = Vmdb_GetAlloc(ctx_, nullptr, (kVal + path).c_str(), &v);
      std::string out = err < 0 ? "<error>" : v != nullptr ? v : "<unset>";
      free(v);
      return out;
   }

   TempRoot root_;
   std::string file_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

}  // namespace

/*
 * The derived key of "secretpassword": its first eight bytes, each with
 * its bits reversed (worked out apart from this code).
 */
const char kSecretKey[] =
   "DiwYATc/EjwuLww5HzYJBg8NHAAXNyE5Bz0jMic6ExE/OQsNDyoIHh8fFgQfKwIlFx8lHis9FQA1EwABKy8NHjcfFzM7"
   "DQwCMTMYFDs9CSw9MyQSOD8iGT0uIyg8HQ8KOjYYDDYdAhY6NzYYPRYwASsuATUdNxUKOj41IjcyNgQ=";

/* Replaces the whole line that starts with key (its CR LF kept); "" removes the line. */
static void
ReplaceLine(std::string *text, const std::string &key, const std::string &line)
{
   size_t at = text->find("\r\n" + key + " = ");
   ASSERT_NE(at, std::string::npos) << key;
   at += 2;
   size_t end = text->find("\r\n", at) + 2;
   text->replace(at, end - at, line.empty() ? "" : line + "\r\n");
}

TEST_F(VmCfgSectionsTest, EverySectionLoadsAndSavesBack)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/sections.qor");
   ASSERT_FALSE(fixture.empty());
   Write(fixture);
   {
      LogCapture log;
      ASSERT_EQ(Load(), 0);
      EXPECT_NE(log.Text().find("setup.exe"), std::string::npos);
   }

   const struct {
      const char *node;
      const char *value;
   } nodes[] = {
      /* General settings. */
      {"name", "Section machine"},
      {"guestOS", "winxppro"},
      {"annotation", "All sections"},
      {"uuid/bios", "56 4d 12 34"},
      {"nvramFileName", "machine.nvram"},
      {"extendedConfigFile", "machine.tamblor"},
      {"policy/vm/managedVM", "TRUE"},
      {"deploymentPlatform", "linux"},
      {"autostart", "poweron"},
      {"autostartDelay", "30"},
      {"autostopDelay", "-1"},
      {"cleanPowerOff", "0"},
      {"firmware", "efi"},
      {"logFileName", "<unset>"},
      /* Devices. */
      {"dev/#_vcpu/class", "vcpu"},
      {"dev/#_vcpu/class/vcpu/num", "2"},
      {"dev/#_vcpu/class/vcpu/coresPerSocket", "2"},
      {"dev/#_vcpu/class/vcpu/hotAdd", "1"},
      {"dev/#_memory/class/memory/sizeMb", "1024"},
      {"dev/#_memory/class/memory/hotAdd", "1"},
      {"dev/#_memory/class/memory/maxGrow", "16"},
      {"dev/#_scsi0/ix", "150001"},
      {"dev/#_scsi0/class/scsiCtlr/virtualDev", "lsilogic"},
      {"dev/#_ide0_0/ix", "20001"},
      {"dev/#_ide0_0/key", "ide0:0"},
      {"dev/#_ide0_0/media", "fixed"},
      {"dev/#_ide0_0/class/ideDev/subclass", "disk"},
      {"dev/#_ide0_0/class/ideDev/subclass/disk/file", "system.pqdk"},
      {"dev/#_ide0_0/class/ideDev/subclass/disk/hostif", "file"},
      {"dev/#_ide0_0/class/ideDev/subclass/disk/mode", "persistent"},
      {"dev/#_ide0_0/class/ideDev/subclass/disk/writethru", "1"},
      {"dev/#_scsi0_0/ix", "20002"},
      {"dev/#_scsi0_0/name", "Hard Disk 2"},
      {"dev/#_scsi0_0/class/scsiDev/ctlrIx", "0"},
      {"dev/#_scsi0_0/class/scsiDev/subclass/disk/mode", "independent-persistent"},
      {"dev/#_scsi0_2/ix", "100001"},
      {"dev/#_scsi0_2/class/scsiDev/ix", "2"},
      {"dev/#_scsi0_2/class/scsiDev/subclass", "passthru"},
      {"dev/#_scsi0_2/class/scsiDev/subclass/passthru/hostdev", "/dev/sg1"},
      {"dev/#_ide1_0/ix", "30001"},
      {"dev/#_ide1_0/media", "removable"},
      {"dev/#_ide1_0/class/ideDev/subclass/cdrom/hostif", "image"},
      {"dev/#_ide1_0/class/ideDev/subclass/cdrom/hostif/image/filePath", "install.iso"},
      {"dev/#_ide1_1/ix", "30002"},
      {"dev/#_ide1_1/media/removable/startConnected", "0"},
      {"dev/#_ide1_1/class/ideDev/subclass/cdrom/hostif", "device"},
      {"dev/#_ide1_1/class/ideDev/subclass/cdrom/hostif/device/autodetect", "1"},
      {"dev/#_floppy0/class/floppy/hostif", "image"},
      {"dev/#_floppy0/class/floppy/hostif/image/filePath", "boot.flp"},
      {"dev/#_ethernet0/ix", "50001"},
      {"dev/#_ethernet0/class/nic/hostif", "nat"},
      {"dev/#_ethernet0/class/nic/emulation", "e1000"},
      {"dev/#_ethernet0/class/nic/addressType", "generated"},
      {"dev/#_ethernet0/class/nic/address", "00:0c:29:aa:bb:cc"},
      {"dev/#_ethernet1/ix", "50002"},
      {"dev/#_ethernet1/class/nic/ix", "1"},
      {"dev/#_ethernet1/class/nic/hostif", "hostOnly"},
      {"dev/#_ethernet1/class/nic/addressType", "static"},
      {"dev/#_ethernet1/class/nic/address", "00:50:56:01:02:03"},
      {"dev/#_usb/class/usbCtlr/ehci", "1"},
      {"dev/#_sound/class/audio/emulation", "es1371"},
      {"dev/#_sound/class/audio/emulation/es1371/autodetect", "1"},
      {"dev/#_svga/class/svga/autodetect", "0"},
      {"dev/#_svga/class/svga/numDisplays", "2"},
      {"dev/#_svga/class/svga/maxWidth", "1920"},
      {"dev/#_svga/class/svga/maxHeight", "1600"},
      {"dev/#_svga/class/svga/accel3D", "1"},
      {"dev/#_serial0/class/serial/hostif", "pipe"},
      {"dev/#_serial0/class/serial/hostif/pipe/filePath", "com1.pipe"},
      {"dev/#_serial0/class/serial/hostif/pipe/endPoint", "client"},
      {"dev/#_parallel0/class/parallel/hostif/file/filePath", "printer.out"},
      {"dev/#_pciBridge0/class/pciBridge/virtualDev", "pciBridge"},
      {"dev/#_pciBridge4/ix", "160002"},
      {"dev/#_pciBridge4/class/pciBridge/functions", "8"},
      {"dev/#_pciPassthru0/class/pciPassthru/deviceId", "0x1234"},
      {"dev/#_dorp0/class/dorp/unrestricted", "1"},
      /* Machine-wide sections. */
      {"snapshot/numRollingTiers", "1"},
      {"snapshot/rollingTier/#0/interval", "3600"},
      {"snapshot/rollingTier/#0/displayName", "Hourly"},
      {"undopoint/protected", "1"},
      {"undopoint/action", "keep"},
      {"opt/redoLogDir", "work"},
      {"opt/templateVM", "1"},
      {"opt/viewModeAtPowerOn", "fullscreen"},
      {"opt/memTrimRate", "0"},
      {"opt/checkpointCptConfigName", "PQSN"},
      {"priority/grabbed", "high"},
      {"priority/ungrabbed", "default"},
      {"vnc/enabled", "1"},
      {"vnc/port", "5901"},
      {"vnc/key", kSecretKey},
      {"applianceView/port", "8080"},
      {"applianceView/coverPage/name", "Appliance"},
      {"hgfsUsability/mapRootShare", "1"},
      {"hgfsUsability/redirectShellFolder/#1/name", "Documents"},
      {"plenar/showTaskbar", "1"},
      {"plenar/showBorders", "1"},
      {"plenar/customColor", "#102030"},
      {"notificationArea/item/#0/id", "tray.clock"},
      {"notificationArea/item/#0/visible", "0"},
      {"readme/#0/fileName", "readme.txt"},
      {"readme/#1/fileName", "<unset>"},   /* not a kind that can be shown */
      {"managedUpdate/version/value", "3"},
      {"managedUpdate/version/history/#0/name", "First update"},
      {"managedUpdate/custom/value", "site"},
      {"nvramFileExists", "1"},
      {"toolScripts/afterResume", "0"},
      {"toolScripts/afterPowerOn", "1"},
      {"toolPolicies/upgrade", "manual"},
      {"toolsMarlit/pendingPackage", "tools.pkg"},
      {"powerType/powerOff", "soft"},
      {"powerType/powerOn", "hard"},
      {"powerType/suspend", "hard"},
      {"guestIsolation/copyDisable", "1"},
      {"guestIsolation/hgfsDisable", "0"},
      {"guestIsolation/monitorControlDisable", "1"},
      {"sharedFolder/#0/hostPath", "/home/share"},
      {"sharedFolder/#0/expiration", "never"},
      {"cpuid/cpuid_1_ecx", "----:----:----:----:----:----:----:---1"},
   };
   for (const auto &n : nodes) {
      EXPECT_EQ(n.value, Node(n.node)) << n.node;
   }

   /* Saved unchanged, but for what the sections rewrite on purpose. */
   ASSERT_EQ(Save(), 0);
   std::string expected = fixture;
   /* The newer key's value is saved under the older key. */
   ReplaceLine(&expected, "extendedConfigFile", "extendedConfigFile = \"machine.tamblor\"");
   /* The managed flag is saved in its own spelling. */
   ReplaceLine(&expected, "policy.vm.managedVM", "policy.vm.managedVM = \"TRUE\"");
   /* A power operation left to the default is a hard one. */
   ReplaceLine(&expected, "powerType.suspend", "powerType.suspend = \"hard\"");
   /* The password goes; its derived key stays. */
   ReplaceLine(&expected, "RemoteDisplay.vnc.password", "");
   /* "auto detect" and host device "-1" turn the auto-detection flags on. */
   expected += "ide1:1.autodetect = \"TRUE\"\r\nsound.autodetect = \"TRUE\"\r\n";
   expected += std::string("RemoteDisplay.vnc.key = \"") + kSecretKey + "\"\r\n";
   EXPECT_EQ(expected, File());

   /* Loaded again (the key now from its entry) and saved: nothing moves. */
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ(kSecretKey, Node("vnc/key"));
   ASSERT_EQ(Save(), 0);
   EXPECT_EQ(expected, File());
}

/*
 * A list with a gap (an entry that is not present), a stale key group
 * beyond the count and elements added in the tree under any name: saved
 * numbered 0..n-1 with the count of what was written, and loaded again
 * with every entry.
 */
TEST_F(VmCfgSectionsTest, ListsComeBackWholeAfterASave)
{
   Write(".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\n"
         "sharedFolder.maxNum = \"3\"\r\n"
         "sharedFolder0.present = \"TRUE\"\r\nsharedFolder0.hostPath = \"/a\"\r\n"
         "sharedFolder1.present = \"FALSE\"\r\nsharedFolder1.hostPath = \"/b\"\r\n"
         "sharedFolder2.present = \"TRUE\"\r\nsharedFolder2.hostPath = \"/c\"\r\n"
         "sharedFolder2.shareTags = \"tag\"\r\n"
         "sharedFolder5.present = \"TRUE\"\r\nsharedFolder5.hostPath = \"/stale\"\r\n"
         "hgfs.redirectShellFolder.maxNum = \"1\"\r\n"
         "hgfs.redirectShellFolder0.name = \"Desktop\"\r\n"
         "hgfs.redirectShellFolder3.name = \"Stale\"\r\n");
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ("/a", Node("sharedFolder/#0/hostPath"));
   EXPECT_EQ("<unset>", Node("sharedFolder/#1/hostPath"));
   EXPECT_EQ("/c", Node("sharedFolder/#2/hostPath"));
   ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kVal) + "sharedFolder/#9/hostPath").c_str(), "/d"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kVal) + "hgfsUsability/redirectShellFolder/#music/name")
                               .c_str(),
                      "Music"),
             0);

   ASSERT_EQ(Save(), 0);
   std::string saved = File();
   for (const char *gone : {"/b", "/stale", "sharedFolder5", "Stale"}) {
      EXPECT_EQ(saved.find(gone), std::string::npos) << gone;
   }
   EXPECT_NE(saved.find("sharedFolder.maxNum = \"3\""), std::string::npos) << saved;
   EXPECT_NE(saved.find("hgfs.redirectShellFolder.maxNum = \"2\""), std::string::npos) << saved;

   ASSERT_EQ(Load(), 0);
   const struct {
      const char *node;
      const char *value;
   } nodes[] = {
      {"sharedFolder/#0/hostPath", "/a"},  {"sharedFolder/#1/hostPath", "/c"},
      {"sharedFolder/#1/shareTags", "tag"}, {"sharedFolder/#2/hostPath", "/d"},
      {"sharedFolder/#2/present", "1"},     {"sharedFolder/#3/hostPath", "<unset>"},
      {"hgfsUsability/redirectShellFolder/#0/name", "Desktop"},
      {"hgfsUsability/redirectShellFolder/#1/name", "Music"},
   };
   for (const auto &n : nodes) {
      EXPECT_EQ(n.value, Node(n.node)) << n.node;
   }
   /* A save of what was just loaded changes nothing. */
   ASSERT_EQ(Save(), 0);
   EXPECT_EQ(saved, File());
}

/* More than sixteen entries: a save keeps them in their numbered order. */
TEST_F(VmCfgSectionsTest, LongListsKeepTheirOrder)
{
   std::string text = ".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nsharedFolder.maxNum = \"20\"\r\n";
   for (int i = 0; i < 20; i++) {
      text += "sharedFolder" + std::to_string(i) + ".present = \"TRUE\"\r\n";
      text += "sharedFolder" + std::to_string(i) + ".hostPath = \"/f" + std::to_string(i) + "\"\r\n";
   }
   Write(text);
   ASSERT_EQ(Load(), 0);
   ASSERT_EQ(Save(), 0);
   ASSERT_EQ(Load(), 0);
   for (int i = 0; i < 20; i++) {
      char node[64];
      snprintf(node, sizeof node, "sharedFolder/#%x/hostPath", (unsigned)i);
      EXPECT_EQ("/f" + std::to_string(i), Node(node)) << node;
   }
   std::string saved = File();
   EXPECT_NE(saved.find("sharedFolder17.hostPath = \"/f17\""), std::string::npos) << saved;
}

/* Load rules that depend on the hardware version, on defaults and on other keys. */
TEST_F(VmCfgSectionsTest, LoadRules)
{
   const std::string head = ".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\n";
   const struct {
      const char *what;
      std::string lines;
      const char *node;
      std::string value;
   } cases[] = {
      {"sound kind from a version that has the newer card",
       "virtualHW.version = \"7\"\r\nsound.present = \"TRUE\"\r\n",
       "dev/#_sound/class/audio/emulation", "es1371"},
      {"sound kind from a version that lacks it",
       "virtualHW.version = \"3\"\r\nsound.present = \"TRUE\"\r\n",
       "dev/#_sound/class/audio/emulation", "sb16"},
      {"a USB controller the file does not mention, on a version 4 machine",
       "virtualHW.version = \"4\"\r\n", "dev/#_usb/class", "usbCtlr"},
      {"no USB controller the file does not mention on a version 7 machine",
       "virtualHW.version = \"7\"\r\n", "dev/#_usb/class", "<unset>"},
      {"floppy drive 0 without its presence key", "", "dev/#_floppy0/class/floppy/hostif",
       "device"},
      {"floppy drive 0 connects to the host's first drive", "",
       "dev/#_floppy0/class/floppy/hostif/device/hostdev", "A:"},
      {"floppy drive 1 without its presence key", "", "dev/#_floppy1/class", "<unset>"},
      {"a SCSI disk on a controller that is not present",
       "scsi0.present = \"FALSE\"\r\nscsi0:1.present = \"TRUE\"\r\n", "dev/#_scsi0_1/class",
       "<unset>"},
      {"an IDE disk without its device type",
       "ide0:1.present = \"TRUE\"\r\nide0:1.fileName = \"d.pqdk\"\r\n",
       "dev/#_ide0_1/class/ideDev/subclass/disk/hostif", "file"},
      {"a CD-ROM named \"auto detect\" detects whatever its flag says",
       "ide1:0.present = \"TRUE\"\r\nide1:0.deviceType = \"atapi-cdrom\"\r\n"
       "ide1:0.fileName = \"Auto Detect\"\r\nide1:0.autodetect = \"FALSE\"\r\n",
       "dev/#_ide1_0/class/ideDev/subclass/cdrom/hostif/device/autodetect", "1"},
      {"the display name the file lacks is the one it was loaded under", "", "name",
       "<file>"},
      {"the working directory of an older configuration",
       "redoLogDir = \"old\"\r\nworkingDir = \"new\"\r\n", "opt/redoLogDir", "new"},
      {"a legacy guest identifier", "guestOS = \"Win2000\"\r\n", "guestOS", "win2000pro"},
      {"a choice spelled in other letter case", "tools.upgrade.policy = \"MANUAL\"\r\n",
       "toolPolicies/upgrade", "manual"},
      {"one rolling tier of the count is loaded",
       "snapshot.numRollingTiers = \"1\"\r\nrollingTier1.displayName = \"x\"\r\n",
       "snapshot/rollingTier/#1/displayName", "<unset>"},
      {"ports and listeners by default", "RemoteDisplay.vnc.enabled = \"TRUE\"\r\n",
       "vnc/port", "5900"},
      {"the appliance view's port by default", "", "applianceView/port", "80"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Write(head + c.lines);
      ASSERT_EQ(Load(), 0);
      EXPECT_EQ(c.value == "<file>" ? file_ : c.value, Node(c.node)) << c.node;
   }
   /* An older configuration keeps its working directory under the older key. */
   Write(".encoding = \"UTF-8\"\r\nconfig.version = \"7\"\r\nredoLogDir = \"old\"\r\n");
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ("old", Node("opt/redoLogDir"));
}

/* Saves that fill in what the tree implies. */
TEST_F(VmCfgSectionsTest, SaveRules)
{
   Write(".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nscsi.virtualDev = \"lsilogic\"\r\n"
         "ethernet0.present = \"TRUE\"\r\nethernet0.addressType = \"static\"\r\n"
         "ethernet0.address = \"00:50:56:00:00:01\"\r\n"
         "ethernet0.generatedAddress = \"00:0c:29:00:00:02\"\r\n");
   ASSERT_EQ(Load(), 0);
   /* A SCSI disk added in the tree on a controller that has no element. */
   const std::string dev = std::string(kVal) + "dev/#added/";
   for (const auto &kv : std::initializer_list<std::pair<const char *, const char *>>{
           {"class", "scsiDev"},
           {"class/scsiDev/ctlrIx", "0"},
           {"class/scsiDev/ix", "1"},
           {"class/scsiDev/subclass", "disk"},
           {"class/scsiDev/subclass/disk/file", "added.pqdk"},
           {"class/scsiDev/subclass/disk/hostif", "file"},
        }) {
      ASSERT_EQ(Vmdb_Set(ctx_, (dev + kv.first).c_str(), kv.second), 0) << kv.first;
   }
   /* An IDE disk added without its host connection: saved without a device type. */
   const std::string ide = std::string(kVal) + "dev/#added2/";
   for (const auto &kv : std::initializer_list<std::pair<const char *, const char *>>{
           {"class", "ideDev"},
           {"class/ideDev/ctlrIx", "1"},
           {"class/ideDev/ix", "1"},
           {"class/ideDev/subclass", "disk"},
           {"class/ideDev/subclass/disk/file", "new.pqdk"},
        }) {
      ASSERT_EQ(Vmdb_Set(ctx_, (ide + kv.first).c_str(), kv.second), 0) << kv.first;
   }
   /* An adapter whose switch connection has no switch. */
   ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kVal) + "dev/#_ethernet0/class/nic/hostif").c_str(),
                      "dvs"),
             0);
   LogCapture log;
   ASSERT_EQ(Save(), 0);
   std::string saved = File();
   for (const char *line : {"scsi0.present = \"TRUE\"", "scsi0.virtualDev = \"lsilogic\"",
                            "scsi0:1.present = \"TRUE\"", "scsi0:1.fileName = \"added.pqdk\"",
                            "ethernet0.address = \"00:50:56:00:00:01\"",
                            "ide1:1.present = \"TRUE\"", "ide1:1.fileName = \"new.pqdk\""}) {
      EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
   }
   EXPECT_EQ(saved.find("ide1:1.deviceType"), std::string::npos) << saved;
   /* A static address removes the generated one. */
   EXPECT_EQ(saved.find("generatedAddress"), std::string::npos) << saved;
   EXPECT_EQ("bridged", Node("dev/#_ethernet0/class/nic/hostif"));
   std::string text = log.Text();
   size_t first = text.find("ethernet0 connection \"dvs\"");
   ASSERT_NE(first, std::string::npos) << text;
   EXPECT_NE(text.find("ethernet0 connection is now \"bridged\"", first), std::string::npos);
}

TEST(VmCfgDes, KeyScheduleOfTheStandard)
{
   /* The worked example of the standard: K1 and K16 of key 133457799BBCDFF1. */
   const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
   uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS];
   VmCfg_DesKeySetup(key, 0, schedule);
   EXPECT_EQ(0x060B3F01u, schedule[0]);
   EXPECT_EQ(0x302F0732u, schedule[1]);
   EXPECT_EQ(0x3236031Fu, schedule[30]);
   EXPECT_EQ(0x330B2135u, schedule[31]);
   uint32_t reversed[VMCFG_DES_SCHEDULE_WORDS];
   VmCfg_DesKeySetup(key, 1, reversed);
   EXPECT_EQ(schedule[30], reversed[0]);
   EXPECT_EQ(schedule[1], reversed[31]);
}

TEST(VmCfgDes, TheBlockCipherGivesTheStandardWorkedExampleAndItsInverse)
{
   const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
   const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
   const uint8_t cipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
   uint32_t schedule[VMCFG_DES_SCHEDULE_WORDS];
   VmCfg_DesKeySetup(key, 0, schedule);
   uint8_t block[8];
   VmCfg_DesEncryptBlock(schedule, plain, block);
   EXPECT_EQ(0, memcmp(block, cipher, 8));
   VmCfg_DesKeySetup(key, 1, schedule);
   VmCfg_DesEncryptBlock(schedule, block, block);
   EXPECT_EQ(0, memcmp(block, plain, 8));
}

TEST_F(VmCfgSectionsTest, PasswordsGiveTheKeyOfTheirFirstEightBytes)
{
   const struct {
      const char *password;
      const char *key;
   } cases[] = {
      {"secretpa", kSecretKey},
      {"secretpassword", kSecretKey},
      /* Shorter ones are padded with zero bytes (worked out apart from this code). */
      {"abc",
       "AiAAIRACEgACIAwAERICBAgIBAgBMAEBBAQBAAYgARAGAQIABAAQFAMQBgUBAgAAABgABAkoASAUAAACCiEEEBQD"
       "EAACAQgSAQMSECAEAAAhECAUAAwACBAgAAAYCAIKGCIQCAARBgAIBgAYIAQAACAEAAAEBDAIIgABIBQAAAw="},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.password);
      Write(std::string(".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\n"
                        "RemoteDisplay.vnc.password = \"") +
            c.password + "\"\r\n");
      ASSERT_EQ(Load(), 0);
      EXPECT_EQ(c.key, Node("vnc/key"));
      ASSERT_EQ(Save(), 0);
      EXPECT_EQ(File().find("password"), std::string::npos);
      EXPECT_NE(File().find(c.key), std::string::npos);
   }
}

TEST_F(VmCfgSectionsTest, TiersBeyondTheCountLeaveTheTree)
{
   ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kVal) + "snapshot/rollingTier/#2/displayName").c_str(),
                      "left over"),
             0);
   Write(".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nsnapshot.numRollingTiers = \"2\"\r\n"
         "rollingTier1.displayName = \"Daily\"\r\n");
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ("Daily", Node("snapshot/rollingTier/#1/displayName"));
   EXPECT_EQ("<unset>", Node("snapshot/rollingTier/#2/displayName"));
   ASSERT_EQ(Save(), 0);
   EXPECT_NE(File().find("snapshot.numRollingTiers = \"2\""), std::string::npos);
}
