/*
 * vmcfgHostConfig_test.cpp --
 *
 *    The host's configuration file through a host element's settings
 *    tree: a fixture loads with its values and a fresh save writes them
 *    back key for key; the memory sizing modes; the generation counter
 *    and the stale copy; the CD-ROM autorun switch both ways; a command
 *    input saved; and a save that waits for the file lock a second
 *    process holds, then fails naming the file.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "file/testHelpers/lockHelper.h"
#include "misc/win32uRegistry.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "user/w32utilKiosk.h"
#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgTestDb.h"

namespace {

const char kHost[] = "/host2/#h/";
const char kLive[] = "/host2/#h/settingsState/val/";
const char kRequest[] = "/host2/#h/settingsState/req/#r/";

/* A file's head: its encoding and the priorities a save writes when they are missing. */
std::string
File(const std::string &lines)
{
   return ".encoding = \"UTF-8\"\r\npriority.grabbed = \"default\"\r\n"
          "priority.ungrabbed = \"default\"\r\n" + lines;
}

class VmCfgHostConfigTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      VmCfgTest_AllocHostUserDb(&db_, &ctx_);
      ASSERT_FALSE(HasFatalFailure());
      char *path = VmdbVmCfgUtil_DefaultConfigPath(VMCFG_FILE_HOST_CONFIG);
      ASSERT_NE(path, nullptr);
      file_ = path;
      free(path);
      ASSERT_EQ(system(("mkdir -p '" + file_.substr(0, file_.rfind('/')) + "'").c_str()), 0);
   }
   void TearDown() override
   {
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, path), 0);
      EXPECT_STREQ(path, "/");
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }

   VmdbError Load(const std::string &file)
   {
      return VmdbVmCfgUtil_LoadConfigFile(ctx_, kLive, nullptr, nullptr, VMCFG_FILE_HOST_CONFIG,
                                          file.c_str(), nullptr);
   }
   VmdbError Save(const char *tree, const std::string &file, char **message = nullptr)
   {
      return VmdbVmCfgUtil_SaveConfigFile(ctx_, tree, nullptr, nullptr, VMCFG_FILE_HOST_CONFIG,
                                          file.c_str(), message);
   }
   std::string Text(const std::string &path) { return VmCfgTest_Text(ctx_, path); }
   void Set(const std::string &path, const char *value) { VmCfgTest_Set(ctx_, path, value); }
   /* Makes the request at kRequest the newest one. */
   void Post() { Set(std::string(kHost) + "settingsState/new", kRequest); }

   TempRoot root_;
   std::string file_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmCfgHostConfigTest, FixtureLoadsAndSavesKeyForKey)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/hostConfig.ini");
   ASSERT_FALSE(fixture.empty());
   ASSERT_TRUE(TestSupport_WriteFile(file_, fixture));
   ASSERT_EQ(W32Util_SetCdromAutorunState(W32UTIL_AUTORUN_DISABLED), true);
   ASSERT_EQ(Load(file_), 0);

   const struct {
      const char *node;
      const char *value;
   } expected[] = {
      {"allVMMemoryLimit", "sizeMb"},
      {"allVMMemoryLimit/sizeMb", "1024"},
      {"minVmMemPct", "75"},
      {"autoStartEnabled", "0"},
      {"autoStartDefaultStartDelay", "30"},
      {"autoStartDefaultStopDelay", "60"},
      {"autoStartDefaultContinueWhenToolsRun", "0"},
      {"defaultVMPath", "/data/Machines"},
      {"qor/snapshot/lazySave", "0"},
      {"qor/snapshot/lazyRestore", "1"},
      {"generationNo", "1"},
      {"toolPolicies/upgrade", "upgradeAtPowerCycle"},
      {"autorun", "off"},
      {"componentDownloadServer", "https://updates.example.com/"},
      {"componentDownloadPermission", "ask"},
      {"componentDownloadExactMatch", "0"},
      {"installerDefaults/autoSoftwareUpdateEnabled", "1"},
      {"installerDefaults/componentDownloadEnabled", "1"},
      {"installerDefaults/dataCollectionEnabled", "1"},
      {"qor/priority/grabbed", "high"},
      {"qor/priority/ungrabbed", "low"},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(Text(std::string(kLive) + e.node), e.value) << e.node;
   }

   /* Saving the loaded tree changes nothing: the file is not even written. */
   ASSERT_EQ(Save(kLive, file_), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_), fixture);

   /* Into a new file the tree writes every key it maps, in its order; read-only ones stay out. */
   std::string fresh = root_.path("fresh.ini");
   ASSERT_EQ(Save(kLive, fresh), 0);
   EXPECT_EQ(TestSupport_ReadFile(fresh),
             ".encoding = \"windows-1252\"\r\n"
             "hostMem.autoLimit = \"FALSE\"\r\n"
             "hostMem.limitMb = \"1024\"\r\n"
             "hostMem.minVmMemPct = \"75\"\r\n"
             "autoStart.enabled = \"FALSE\"\r\n"
             "autoStart.startDelay = \"30\"\r\n"
             "autoStart.stopDelay = \"60\"\r\n"
             "autoStart.continueWhenToolsRun = \"FALSE\"\r\n"
             "autoStart.waitForTools = \"FALSE\"\r\n"
             "mainMem.partialLazySave = \"FALSE\"\r\n"
             "mainMem.partialLazyRestore = \"TRUE\"\r\n"
             "defaultVMPath = \"/data/Machines\"\r\n"
             "tools.upgrade.policy = \"upgradeAtPowerCycle\"\r\n"
             "priority.grabbed = \"high\"\r\n"
             "priority.ungrabbed = \"low\"\r\n");

   /* A request changing one setting changes its line only. */
   Set(std::string(kRequest) + "val/minVmMemPct", "60");
   Post();
   ASSERT_EQ(VmdbVmCfgUtil_SaveConfigFile(
                ctx_, (std::string(kHost) + "settingsState/new/val/").c_str(), nullptr, nullptr,
                VMCFG_FILE_HOST_CONFIG, file_.c_str(), nullptr),
             0);
   std::string changed = fixture;
   const std::string before = "hostMem.minVmMemPct = \"75\"";
   changed.replace(changed.find(before), before.size(), "hostMem.minVmMemPct = \"60\"");
   EXPECT_EQ(TestSupport_ReadFile(file_), changed);
}

TEST_F(VmCfgHostConfigTest, MemorySizingModes)
{
   /* No sizing key: the automatic mode; the size node is not touched. */
   ASSERT_TRUE(TestSupport_WriteFile(file_, File("hostMem.limitMb = \"64\"\r\n")));
   ASSERT_EQ(Load(file_), 0);
   EXPECT_EQ(Text(std::string(kLive) + "allVMMemoryLimit"), "useDefault");

   /* A request in the sized mode writes the key FALSE and the size. */
   Set(std::string(kRequest) + "val/allVMMemoryLimit", "sizeMb");
   Set(std::string(kRequest) + "val/allVMMemoryLimit/sizeMb", "512");
   Post();
   ASSERT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_),
             File("hostMem.limitMb = \"512\"\r\nhostMem.autoLimit = \"FALSE\"\r\n"));

   /* Back in the automatic mode the key turns TRUE and the size line stays as it was. */
   Set(std::string(kRequest) + "val/allVMMemoryLimit", "useDefault");
   ASSERT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_),
             File("hostMem.limitMb = \"512\"\r\nhostMem.autoLimit = \"TRUE\"\r\n"));
}

TEST_F(VmCfgHostConfigTest, WithoutRequestNothingIsSaved)
{
   EXPECT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), 1);
   EXPECT_EQ(TestSupport_ReadFile(file_), "");
}

TEST_F(VmCfgHostConfigTest, StaleCopyIsRefused)
{
   ASSERT_TRUE(TestSupport_WriteFile(file_, File("hostMem.minVmMemPct = \"70\"\r\n")));
   ASSERT_EQ(VmdbVmCfgUtil_LoadHostSettings(ctx_, kHost, nullptr, nullptr), 0);
   ASSERT_EQ(VmdbVmCfgUtil_LoadHostSettings(ctx_, kHost, nullptr, nullptr), 0);
   EXPECT_EQ(Text(std::string(kLive) + "generationNo"), "2");

   /* A copy made from the first load is refused and writes nothing. */
   Set(std::string(kRequest) + "val/generationNo", "1");
   Set(std::string(kRequest) + "val/minVmMemPct", "10");
   Post();
   EXPECT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), VMDB_E_STALE);
   EXPECT_EQ(TestSupport_ReadFile(file_), File("hostMem.minVmMemPct = \"70\"\r\n"));

   /* One of the current generation is written. */
   Set(std::string(kRequest) + "val/generationNo", "2");
   EXPECT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_), File("hostMem.minVmMemPct = \"10\"\r\n"));
}

TEST_F(VmCfgHostConfigTest, CommandInputIsSaved)
{
   ASSERT_TRUE(TestSupport_WriteFile(file_, File("")));
   ASSERT_EQ(VmdbVmCfgUtil_LoadHostSettings(ctx_, kHost, nullptr, nullptr), 0);
   std::string in = std::string(kHost) + "cmd/##c/op/setHostSettings/in/";
   Set(in + "val/autoStartDefaultStopDelay", "15");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, in.c_str()), 0);
   EXPECT_EQ(VmdbVmCfgUtil_SaveConfigInput(ctx_, "unused", nullptr, nullptr,
                                           VMCFG_FILE_HOST_CONFIG, nullptr),
             0);
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, path), 0);
   EXPECT_EQ(path, in);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, "/"), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_), File("autoStart.stopDelay = \"15\"\r\n"));
}

/* The registry's autorun values as the host leaves them. */
void
SetRegistry(const char *key, const char *name, const uint32_t *value)
{
   HKEY handle = nullptr;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &handle, nullptr),
             0);
   if (value != nullptr) {
      EXPECT_EQ(Win32U_RegSetValueEx(handle, name, 0, REG_DWORD,
                                     reinterpret_cast<const uint8_t *>(value), sizeof *value),
                0);
   }
   PlatReg_CloseKey(handle);
}

uint32_t
Registry(const char *key, const char *name)
{
   HKEY handle = nullptr;
   uint32_t value = 0xffffffff;
   uint32_t size = sizeof value;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) == 0) {
      Win32U_RegQueryValueEx(handle, name, nullptr, nullptr, reinterpret_cast<uint8_t *>(&value),
                             &size);
      PlatReg_CloseKey(handle);
   }
   return value;
}

const char kCdromKey[] = "SYSTEM\\CurrentControlSet\\Services\\Cdrom";
const char kPolicyKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

TEST_F(VmCfgHostConfigTest, AutorunBothWays)
{
   const uint32_t zero = 0, off = 255, on = 149, custom = 0x91;
   const struct {
      const uint32_t *autorun;
      const uint32_t *noDriveType;
      const char *text;
   } reads[] = {
      {nullptr, nullptr, "on"},
      {&zero, &on, "off"},
      {nullptr, &off, "off"},
      {nullptr, &on, "on"},
      {nullptr, &custom, "undefined"},
   };
   for (const auto &r : reads) {
      TempRoot machine;
      SetRegistry(kCdromKey, "Autorun", r.autorun);
      SetRegistry(kPolicyKey, "NoDriveTypeAutoRun", r.noDriveType);
      ASSERT_EQ(VmdbVmCfgUtil_LoadConfigFile(ctx_, kLive, nullptr, nullptr,
                                             VMCFG_FILE_HOST_CONFIG, root_.path("none.ini").c_str(),
                                             nullptr),
                0);
      EXPECT_EQ(Text(std::string(kLive) + "autorun"), r.text);
   }

   /* Saving: "undefined" leaves the registry alone; "on" and "off" set it. */
   const struct {
      const char *text;
      uint32_t noDriveType;
   } writes[] = {
      {"undefined", custom},
      {"off", off},
      {"on", on},
   };
   for (const auto &w : writes) {
      SetRegistry(kCdromKey, "Autorun", &zero);
      SetRegistry(kPolicyKey, "NoDriveTypeAutoRun", &custom);
      Set(std::string(kRequest) + "val/autorun", w.text);
      Post();
      ASSERT_GE(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), 0);
      EXPECT_EQ(Registry(kPolicyKey, "NoDriveTypeAutoRun"), w.noDriveType) << w.text;
      EXPECT_EQ(Registry(kCdromKey, "Autorun"), w.noDriveType == custom ? zero : 1u) << w.text;
   }
}

TEST_F(VmCfgHostConfigTest, SaveWaitsForTheLockThenFails)
{
   ASSERT_TRUE(TestSupport_WriteFile(file_, File("hostMem.minVmMemPct = \"70\"\r\n")));
   ASSERT_EQ(VmdbVmCfgUtil_LoadHostSettings(ctx_, kHost, nullptr, nullptr), 0);
   /* The helper reads words: it is started in the file's folder and given the bare name. */
   char here[4096];
   ASSERT_NE(getcwd(here, sizeof here), nullptr);
   ASSERT_EQ(chdir(file_.substr(0, file_.rfind('/')).c_str()), 0);
   LockHelper holder;
   ASSERT_EQ(chdir(here), 0);
   const std::string name = file_.substr(file_.rfind('/') + 1);
   ASSERT_TRUE(holder.ok());
   ASSERT_EQ(holder.Call("lock " + name + " X 0"), "locked");

   Set(std::string(kRequest) + "val/minVmMemPct", "20");
   Post();
   char *message = nullptr;
   EXPECT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, &message),
             VMDB_E_MESSAGE);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find(file_), std::string::npos) << message;
   EXPECT_NE(std::string(message).find("Lock timed out"), std::string::npos) << message;
   free(message);
   EXPECT_EQ(TestSupport_ReadFile(file_), File("hostMem.minVmMemPct = \"70\"\r\n"));

   /* Once the other process lets go, the same save goes through. */
   ASSERT_EQ(holder.Call("unlock " + name), "unlocked 0");
   EXPECT_EQ(VmdbVmCfgUtil_SaveHostConfig(ctx_, kHost, nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_), File("hostMem.minVmMemPct = \"20\"\r\n"));
}

}  // namespace
