/*
 * viriStartup_test.cpp --
 *
 *    Creation of the host services on a fresh machine: the host tree path
 *    in both modes (checked against an independent SHA-1), the host's
 *    identity, the "setup/" values (VM-process executables, product words,
 *    help links, the default VM folder), the disk-library options, the
 *    security policy, the information tree against what the system itself
 *    reports, and the life cycle (extra arguments, failed creation,
 *    shutdown).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "productState/productState.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "testsupport/installPath.h"
#include "testsupport/scopedEnv.h"
#include "uuid/uuid.h"
#include "vmcfg/vmcfgId.h"
#include "vmdb/vmdbSchema.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The first line a shell command prints ("" when it fails). */
std::string
Shell(const std::string &command)
{
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return "";
   }
   char line[1024] = "";
   if (fgets(line, sizeof line, p) == nullptr) {
      line[0] = '\0';
   }
   pclose(p);
   std::string s = line;
   while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
      s.pop_back();
   }
   return s;
}

void
Touch(const std::string &path)
{
   ASSERT_TRUE(TestSupport_WriteFile(path, "#!/bin/sh\n"));
}

class ViriStartupTest : public ViriHostFixture {};

TEST_F(ViriStartupTest, SingleUserModeUsesTheClientElementWhateverTheHostId)
{
   WriteUserFile("preferences.ini", "hostId = \"fixture-host-1\"\n");
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   EXPECT_EQ(hostPath, "/host2/#_client/");
   EXPECT_EQ(Host("uuid"), "fixture-host-1");
   EXPECT_EQ(Get("/appdata/Pelqar/VIRI/singleUser"), "1");
   for (const char *cap : {"editSettings", "newVM", "snapshot", "defaultCDROMRaw", "deleteVM"}) {
      EXPECT_EQ(Host(std::string("remoteCaps/") + cap), "1") << cap;
   }
   EXPECT_EQ(Host(ProductState_IsCapable(9) ? "remoteCaps/sharedFolders" : "remoteCaps/remoteCDROM"),
             "1");
   /* Single-user mode publishes no default VM folder. */
   EXPECT_EQ(Host("settingsState/val/defaultVMPath"), "<none>");
}

TEST_F(ViriStartupTest, TheHostPathIsTheDigestOfTheHostId)
{
   WriteUserFile("preferences.ini", "hostId = \"fixture-host-1\"\n");
   ASSERT_EQ(Start(0), 0) << lastAllocError;
   /* The first eight digest bytes as two 32-bit words of this machine's order. */
   std::string expected = Shell(
      "python3 -c \"import hashlib,struct,sys;"
      "w=struct.unpack('=II',hashlib.sha1(b'fixture-host-1').digest()[:8]);"
      "print('/host2/#%08x%08x/'%w)\"");
   ASSERT_FALSE(expected.empty());
   EXPECT_EQ(hostPath, expected);
   EXPECT_EQ(Host("uuid"), "fixture-host-1");
   EXPECT_EQ(Get("/appdata/Pelqar/VIRI/singleUser"), "0");
}

TEST_F(ViriStartupTest, WithoutAHostIdTheMachineGuidIsTheHostsIdentity)
{
   ASSERT_EQ(Start(0), 0) << lastAllocError;
   std::string guid = Hostinfo_GetMachineGuid();
   ASSERT_FALSE(guid.empty());
   EXPECT_EQ(Host("uuid"), guid);
   EXPECT_EQ(Host("info/system/uuid"), guid);
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(VmCfg_MakeHostPath(guid.c_str(), path), 0);
   EXPECT_EQ(hostPath, path);
}

TEST_F(ViriStartupTest, TheSystemProductIsTheFirmwaresIdentity)
{
   const struct {
      const char *productName;   /* nullptr: no file */
      const char *sysVendor;
   } cases[] = {
      {"Model 7\n", "Acme Computers Inc.\n"}, {"Model 8\n", nullptr}, {nullptr, nullptr}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.productName != nullptr ? c.productName : "(none)");
      std::filesystem::remove_all(root_->path("dmi-id"));
      std::filesystem::create_directory(root_->path("dmi-id"));
      if (c.productName != nullptr) {
         ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi-id/product_name"), c.productName));
      }
      if (c.sysVendor != nullptr) {
         ASSERT_TRUE(TestSupport_WriteFile(root_->path("dmi-id/sys_vendor"), c.sysVendor));
      }
      LogCapture log;
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      /* The text of each file without its line end; the schema's "Unknown" where it is absent. */
      auto expected = [](const char *text) {
         return text != nullptr ? std::string(text, strlen(text) - 1) : std::string("Unknown");
      };
      EXPECT_EQ(Host("info/system/model"), expected(c.productName));
      EXPECT_EQ(Host("info/system/vendor"), expected(c.sysVendor));
      EXPECT_EQ(log.Has("ViriHostInfoPopulateSystem: Could not get model of host."),
                c.productName == nullptr);
      EXPECT_EQ(log.Has("ViriHostInfoPopulateSystem: Could not get vendor of host."),
                c.sysVendor == nullptr);
      const std::string system = hostPath + "info/system";
      Stop();
      ASSERT_GE(Vmdb_Unset(reader, system.c_str()), 0);   /* the next start writes it anew */
   }
}

TEST_F(ViriStartupTest, TheInformationTreeMatchesWhatTheSystemReports)
{
   LogCapture log;
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;

   /* Memory: MemTotal of /proc/meminfo in 4 KB pages, rounded to a multiple of 4 MB. */
   std::ifstream meminfo("/proc/meminfo");
   std::string key;
   uint64_t kb = 0;
   while (meminfo >> key) {
      if (key == "MemTotal:") {
         meminfo >> kb;
         break;
      }
   }
   ASSERT_GT(kb, 0u);
   uint64_t m = kb / 4 / 256 + 1;
   m = m % 4 >= 2 ? m + 4 - m % 4 : m - m % 4;
   EXPECT_EQ(Host("info/memory/sizeMb"), std::to_string(m));
   EXPECT_NE(Host("info/memory/sizeAvailMb"), "<none>");

   EXPECT_EQ(Host("info/logCpuNum"), Shell("nproc --all 2>/dev/null || nproc"));
   EXPECT_EQ(Host("info/cpu/#00000000/id"), "0");

   /* 64-bit guests: long mode, and VMX on Intel; AMD unless family 0Fh extended model 0. */
   std::ifstream cpuinfo("/proc/cpuinfo");
   std::string line, vendor, flags;
   int family = -1, model = -1;
   while (std::getline(cpuinfo, line) && line.find_first_not_of(" \t") != std::string::npos) {
      auto value = [&] { return line.substr(line.find(':') + 2); };
      if (line.rfind("vendor_id", 0) == 0) {
         vendor = value();
      } else if (line.rfind("cpu family", 0) == 0) {
         family = std::stoi(value());
      } else if (line.rfind("model\t", 0) == 0) {
         model = std::stoi(value());
      } else if (line.rfind("flags", 0) == 0) {
         flags = " " + value() + " ";
      }
   }
   bool lm = flags.find(" lm ") != std::string::npos;
   bool expected = false;
   if (vendor == "GenuineIntel") {
      expected = lm && flags.find(" vmx ") != std::string::npos;
   } else if (vendor == "AuthenticAMD") {
      expected = lm && !(family == 15 && (model >> 4) == 0);
   }
   EXPECT_EQ(Host("info/supports64Bit"), expected ? "1" : "0");

   /* The canonical name the resolver gives for the host's own name, else the NetBIOS name. */
   std::string canonical = Shell(
      "python3 -c \"import socket;"
      "r=socket.getaddrinfo(socket.gethostname(),None,0,0,0,socket.AI_CANONNAME);"
      "print(r[0][3] if r and r[0][3] else '')\" 2>/dev/null");
   if (canonical.empty()) {
      canonical = Host("info/hostname");   /* checked by the fallback line below */
      EXPECT_TRUE(log.Has("VIRI: Couldnt get host by name"));
   }
   EXPECT_EQ(Host("info/hostname"), canonical);

   EXPECT_EQ(Host("info/os/type"), "win32");
   EXPECT_EQ(Host("info/os/version/major"), "6");
   EXPECT_EQ(Host("info/os/version/build"), "7601");
   EXPECT_EQ(Host("info/os/servicePack"), "Service Pack 1");
   std::string version = Host("info/os/version/string");
   const std::string tail = " 6.1.7601, Service Pack 1";
   ASSERT_GE(version.size(), tail.size());
   EXPECT_EQ(version.substr(version.size() - tail.size()), tail) << version;
   EXPECT_EQ(version.find("Service Pack"), version.size() - 14) << version;
   EXPECT_TRUE(log.Has("ViriHostInfoPopulateSystem: Could not get model of host."));
   EXPECT_NE(Host("info/domainname"), "<none>");
}

TEST_F(ViriStartupTest, AnEmptyServicePackLeavesNoCommaInTheVersionText)
{
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   v.csdVersion[0] = '\0';
   PlatWinVersion_Set(&v);
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   std::string version = Host("info/os/version/string");
   const std::string tail = " 6.1.7601";
   ASSERT_GE(version.size(), tail.size());
   EXPECT_EQ(version.substr(version.size() - tail.size()), tail) << version;
}

TEST(ViriMemoryTest, TheInstalledSizeIsRoundedToAMultipleOfFour)
{
   const struct {
      uint64_t pages;
      int32_t mb;
   } cases[] = {
      {4096, 16}, {4352, 20}, {0, 0}, {255, 0}, {256, 4}, {512, 4}, {4095, 16},
      {4194304, 16384}, {4194303, 16384}, {(uint64_t)1 << 24, 65536},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ViriHostInfoMemorySizeMb(c.pages), c.mb) << c.pages;
   }
}

TEST_F(ViriStartupTest, TheNicCountFollowsThePhysicalAdapters)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   EXPECT_EQ(Host("info/nic/nicHardwareCount"), "0");
   std::string nic = hostPath + "pqnetState/val/nic/";
   VmdbCtx *client = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &client), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   ASSERT_EQ(Vmdb_Set(client, (nic + "#1/type").c_str(), "physical"), 0);
   ASSERT_EQ(Vmdb_Set(client, (nic + "#2/type").c_str(), "virtual"), 0);
   ASSERT_EQ(Vmdb_Set(client, (nic + "#3/type").c_str(), "physical"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   /* The type is a word of the schema: another spelling is refused, never counted. */
   EXPECT_LT(Vmdb_Set(client, (nic + "#4/type").c_str(), "Physical"), 0);
   EXPECT_TRUE(PumpUntil([&] { return Host("info/nic/nicHardwareCount") == "2"; }))
      << Host("info/nic/nicHardwareCount");
   ASSERT_EQ(Vmdb_Unset(client, (nic + "#1").c_str()), 0);
   EXPECT_TRUE(PumpUntil([&] { return Host("info/nic/nicHardwareCount") == "1"; }));
   ASSERT_EQ(Vmdb_Set(client, (nic + "#3/type").c_str(), "virtual"), 0);
   EXPECT_TRUE(PumpUntil([&] { return Host("info/nic/nicHardwareCount") == "0"; }));
   Vmdb_FreeCtx(client);
}

/* ---- Set-up values ---- */

struct QorCase {
   const char *label;
   bool devel;
   bool plainEnv;          /* PELQAR_QOR_FULLPATH names the build's program */
   bool settings;          /* the qor.*fullpath settings name programs of their own */
   bool missingDebugEnv;   /* PELQAR_QOR_DEBUG_FULLPATH names a missing file */
   const char *release;    /* expected, relative to the root */
   const char *debug;
   const char *stats;
};

TEST_F(ViriStartupTest, TheVmProcessPathsFollowTheVariablesTheSettingsAndTheInstall)
{
   const QorCase cases[] = {
      {"installed", false, false, false, false, "install/pelqar-qor", "install/pelqar-qor-debug",
       "install/pelqar-qor-stats"},
      {"variable", false, true, false, false, "build/pelqar-qor", "install/pelqar-qor-debug",
       "install/pelqar-qor-stats"},
      {"settings ignored outside developer mode", false, false, true, false,
       "install/pelqar-qor", "install/pelqar-qor-debug", "install/pelqar-qor-stats"},
      {"developer settings", true, false, true, false, "dev/pelqar-qor", "dev/pelqar-qor-debug",
       "dev/pelqar-qor-stats"},
      {"variable before setting", true, true, true, false, "build/pelqar-qor",
       "dev/pelqar-qor-debug", "dev/pelqar-qor-stats"},
      {"missing debug build", false, true, false, true, "build/pelqar-qor", "build/pelqar-qor",
       "install/pelqar-qor-stats"},
   };
   for (const QorCase &c : cases) {
      SCOPED_TRACE(c.label);
      TearDown();
      SetUp();
      std::string r = root_->path();
      for (const char *dir : {"install", "build", "dev"}) {
         mkdir((r + "/" + dir).c_str(), 0755);
      }
      for (const char *f : {"install/pelqar-qor", "install/pelqar-qor-debug",
                            "install/pelqar-qor-stats", "build/pelqar-qor", "dev/pelqar-qor",
                            "dev/pelqar-qor-debug", "dev/pelqar-qor-stats"}) {
         Touch(r + "/" + f);
      }
      TestSupport_SetInstallPath(r + "/install/");
      std::string prefs;
      if (c.settings) {
         prefs = "qor.fullpath = \"" + r + "/dev/pelqar-qor\"\n"
                 "qor.debug.fullpath = \"" + r + "/dev/pelqar-qor-debug\"\n"
                 "qor.stats.fullpath = \"" + r + "/dev/pelqar-qor-stats\"\n";
      }
      WriteUserFile("preferences.ini", prefs);
      ScopedEnv devel("PQDEVEL", c.devel ? "1" : nullptr);
      ScopedEnv plain("PELQAR_QOR_FULLPATH", c.plainEnv ? (r + "/build/pelqar-qor").c_str() : nullptr);
      ScopedEnv debug("PELQAR_QOR_DEBUG_FULLPATH",
                      c.missingDebugEnv ? (r + "/build/missing-debug").c_str() : nullptr);
      ScopedEnv stats("PELQAR_QOR_STATS_FULLPATH", nullptr);
      LogCapture log;
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      EXPECT_EQ(Host("setup/qorFilePath/release"), r + "/" + c.release);
      EXPECT_EQ(Host("setup/qorFilePath/debug"), r + "/" + c.debug);
      EXPECT_EQ(Host("setup/qorFilePath/stats"), r + "/" + c.stats);
      EXPECT_EQ(log.Has("Debug QOR was requested, but not present.  Using standard QOR."),
                c.missingDebugEnv);
      if (c.plainEnv) {
         EXPECT_TRUE(log.Has("Using PELQAR_QOR_FULLPATH=" + r + "/build/pelqar-qor"));
      }
      Stop();
   }
}

TEST_F(ViriStartupTest, TheProductIsDescribedByItsWord)
{
   const struct {
      uint32_t product;
      const char *type;
   } cases[] = {{2, "morv-server"}, {4, "keln-server"}, {1, "benchra"}, {8, "benchra"}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      TearDown();
      SetUp();
      ProductState_Set(c.product, nullptr, nullptr, 4711, 1);
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      EXPECT_EQ(Host("setup/product/type"), c.type);
      EXPECT_EQ(Host("setup/product/name"), ProductState_GetName());
      EXPECT_EQ(Host("setup/product/versionDotted"), ProductState_GetVersion());
      EXPECT_EQ(Host("setup/product/buildNum"), "4711");
      EXPECT_EQ(Host("setup/product/uiVersion"), "6");
      Stop();
   }
   ProductState_Set(1, nullptr, nullptr, 0, 1);
}

TEST_F(ViriStartupTest, EveryHelpLinkIsPublished)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   ASSERT_EQ(Vmdb_SetCurrentPath(reader, (hostPath + "setup/help/url/").c_str()), 0);
   int32_t count = 0;
   ASSERT_EQ(Vmdb_CountArrayEntries(reader, "#", &count), 0);
   EXPECT_EQ(count, VIRI_HELP_LINK_COUNT);
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetNextSibling(reader, "#", element), 0);
   std::string first = element;
   EXPECT_EQ(Get(hostPath + "setup/help/url/" + first + "name"), viriHelpLinks[0].name);
   EXPECT_EQ(Get(hostPath + "setup/help/url/" + first + "id"), std::to_string(viriHelpLinks[0].id));
   EXPECT_EQ(Get(hostPath + "setup/help/url/" + first + "address"),
             "https://www.pelqar.com/info?id=" + std::to_string(viriHelpLinks[0].id));
}

TEST_F(ViriStartupTest, ConfigurationFileModeReadsTheHostConfigAndPublishesNoProduct)
{
   WriteMachineFile("config.ini", "hostId = \"from-config\"\n");
   WriteUserFile("preferences.ini", "hostId = \"from-preferences\"\n");
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER | VIRI_MODE_CONFIG_FILE), 0) << lastAllocError;
   EXPECT_EQ(Host("uuid"), "from-config");
   EXPECT_EQ(Host("setup/product/type"), "<none>");
   EXPECT_EQ(Host("setup/help/url/#"), "<none>");
}

TEST_F(ViriStartupTest, TheDefaultVmFolderIsTheInstallVolumesUnlessOneIsSet)
{
   TestSupport_SetInstallPath(root_->path("install/"));
   ASSERT_EQ(Start(0), 0) << lastAllocError;
   EXPECT_EQ(Host("settingsState/val/defaultVMPath"), "/Virtual Machines");
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "settingsState/val/defaultVMPath").c_str(), "/data/vms"),
             0);
   ASSERT_EQ(VIRIDefaultVMPath(viri), 0);
   EXPECT_EQ(Host("settingsState/val/defaultVMPath"), "/data/vms");
}

/* ---- Disk-library options ---- */

TEST(ViriDiskLibTest, WritePolicyWordsIgnoreCaseAndUnknownWordsMeanNoDelay)
{
   TestLog_Path();
   const struct {
      const char *word;
      uint32_t value;
      bool logged;
   } cases[] = {
      {"delayToFlush", 1, false}, {"DELAYTOGT", 2, false},     {"delayToGTChange", 2, false},
      {"delaytonchanges", 3, false}, {"noDelay", 0, false},    {"Periodic", 4, false},
      {"sometimes", 0, true},       {"", 0, true},
   };
   for (const auto &c : cases) {
      LogCapture log;
      uint32_t value = 99;
      VIRIParseWritePolicy(&value, c.word, "RGT");
      EXPECT_EQ(value, c.value) << c.word;
      EXPECT_EQ(log.Has(std::string("QOR Config: RGT metadata write policy '") + c.word +
                        "' unknown, assume 'noDelay'"),
                c.logged)
         << c.word;
   }
   uint32_t unchanged = 3;
   VIRIParseWritePolicy(&unchanged, nullptr, "GT");
   EXPECT_EQ(unchanged, 3u);
}

TEST(ViriDiskLibTest, TheSettingsLandInTheOptionRecord)
{
   TestLog_Path();
   ASSERT_TRUE(DiskLib_Init());
   DiskLibOptions saved = *DiskLib_Options();
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict,
                                         "diskLib.gtCacheSize = \"77\"\n"
                                         "diskLib.twoGBSparseExtentSize = \"8192\"\n"
                                         "diskLib.dataCachePageSize = \"16\"\n"
                                         "diskLib.dataCacheMaxSize = \"4096\"\n"
                                         "diskLib.grainCoalescing = \"TRUE\"\n"
                                         "disk.locking = \"FALSE\"\n"
                                         "diskLib.tmpShrinkDefragExtension = \"tmpx\"\n"
                                         "disklib.sparse.gtWritePolicy = \"DELAYTOGT\"\n"
                                         "disklib.sparse.bigJobRGTWritePolicy = \"periodic\"\n"
                                         "diskLib.createFileFunc = \"posix-clone\"\n",
                                         0, false));
   DiskLibOptions before = *DiskLib_Options();
   VIRILoadDiskLibOptions(dict, VIRIDictGetInt, VIRIDictGetBool, VIRIDictGetString);
   const DiskLibOptions *o = DiskLib_Options();
   EXPECT_EQ(o->gtCacheSize, 77u);
   EXPECT_EQ(o->twoGBSparseExtentSize, 8192);
   EXPECT_EQ(o->dataCache.pageSize, 16u);
   EXPECT_EQ(o->dataCache.maxSize, 4096u);
   EXPECT_TRUE(o->grainCoalescing);
   EXPECT_FALSE(o->diskLocking);
   EXPECT_STREQ(o->tmpShrinkDefragExtension, "tmpx");
   EXPECT_EQ(o->dataCache.gtWritePolicy, 2u);
   EXPECT_EQ(o->bigJobRGTWritePolicy, 4u);
   EXPECT_EQ(o->createFileFunc, (uintptr_t)DISKLIB_CREATE_POSIX_CLONE);
   /* Settings that are absent keep the library's values. */
   EXPECT_EQ(o->defaultGTEsPerGT, before.defaultGTEsPerGT);
   EXPECT_EQ(o->dataCache.rgtWritePolicy, before.dataCache.rgtWritePolicy);
   EXPECT_EQ(o->flatAllocWriteSize, before.flatAllocWriteSize);
   Dictionary_Destroy(dict);
   /* The texts stay the loader's: they belong to the record from now on. */
   saved.tmpShrinkDefragExtension = o->tmpShrinkDefragExtension;
   *DiskLib_Options() = saved;
   DiskLib_Exit();
}

TEST_F(ViriStartupTest, StartUpLoadsTheDiskLibrarySettingsAndTheAioManagers)
{
   WriteUserFile("preferences.ini", "diskLib.gtCacheSize = \"93\"\n"
                                    "diskLib.viriDefaultUnbufAioMgr = \"Simple\"\n");
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   EXPECT_EQ(DiskLib_Options()->gtCacheSize, 93u);
   EXPECT_STREQ(DiskLib_Options()->bufferedAioMgrName, "Simple");
   EXPECT_STREQ(DiskLib_Options()->unbufferedAioMgrName, "Simple");
}

/* ---- Security policy ---- */

TEST_F(ViriStartupTest, AnEmptyPolicyPathInstallsNoAccessControl)
{
   ASSERT_EQ(Start(0), 0) << lastAllocError;
   EXPECT_EQ(Host("setup/secpolicyPath"), "<none>");
   EXPECT_EQ(db->policy, nullptr);
}

TEST_F(ViriStartupTest, APolicyFileGrantingReadOnlyMakesThatUsersWritesFail)
{
   std::string file = root_->path("access.ini");
   ASSERT_TRUE(TestSupport_WriteFile(file, "tree = \"/\"\n"
                                           "readers = \"reader\"\n"
                                           "writers = \"writer\"\n"
                                           "grant = \"readers:tree:read\"\n"
                                           "grant = \"writers:tree:write\"\n"));
   WriteUserFile("preferences.ini", "secpolicy.fileName = \"" + file + "\"\n");
   LogCapture log;
   ASSERT_EQ(Start(0), 0) << lastAllocError;
   EXPECT_TRUE(log.Has("VIRIInitSecPolicy: open and parse security policy '" + file + "'"));
   ASSERT_NE(db->policy, nullptr);
   VmdbCtx *readerUser = nullptr, *writerUser = nullptr;
   ASSERT_EQ(Vmdb_AllocCtxForUser(db, "reader", &readerUser), 0);
   ASSERT_EQ(Vmdb_AllocCtxForUser(db, "writer", &writerUser), 0);
   std::string path = hostPath + "settingsState/val/defaultVMPath";
   /* The rules reach the policy through the poll loop. */
   EXPECT_TRUE(PumpUntil(
      [&] { return Vmdb_Set(readerUser, path.c_str(), "/r") == VMDB_E_ACCESS_DENIED; }));
   EXPECT_EQ(Vmdb_ReadNoCopy(readerUser, (hostPath + "uuid").c_str()), 0);
   EXPECT_EQ(Vmdb_Set(writerUser, path.c_str(), "/w"), 0);
   Vmdb_FreeCtx(readerUser);
   Vmdb_FreeCtx(writerUser);
}

/* ---- Life cycle ---- */

TEST_F(ViriStartupTest, AtMostAHundredExtraArgumentsAreKept)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   std::vector<std::string> texts;
   for (int i = 0; i < 101; i++) {
      texts.push_back("-arg" + std::to_string(i));
   }
   std::vector<const char *> args;
   for (int i = 0; i < 100; i++) {
      args.push_back(texts[i].c_str());
   }
   args.push_back(nullptr);
   ASSERT_EQ(VIRI_SetQorArgs(viri, args.data()), 0);
   ASSERT_NE(viri->qorArgs, nullptr);
   int kept = 0;
   while (viri->qorArgs[kept] != nullptr) {
      EXPECT_EQ(viri->qorArgs[kept], texts[kept]);
      kept++;
   }
   EXPECT_EQ(kept, 100);
   args.back() = texts[100].c_str();
   args.push_back(nullptr);
   EXPECT_EQ(VIRI_SetQorArgs(viri, args.data()), VMDB_E_INVALID_ARG);
   EXPECT_EQ(viri->qorArgs, nullptr);
   const char *none[] = {nullptr};
   EXPECT_EQ(VIRI_SetQorArgs(viri, none), 0);
   EXPECT_EQ(viri->qorArgs, nullptr);
}

TEST_F(ViriStartupTest, AFailedCreationLeavesNothingBehind)
{
   int32_t pollRefs = poll->refCount;
   /* A tree of the host services declared otherwise: the schema step fails. */
   VmdbSchemaNode text = {};
   text.type = VMDB_TYPE_STRING;
   ASSERT_GE(Vmdb_AddSchemaNode(db, "/host2/", &text), 0);
   EXPECT_LT(Start(0), 0);
   EXPECT_EQ(viri, nullptr);
   EXPECT_EQ(poll->refCount, pollRefs);
}

TEST_F(ViriStartupTest, AMissingPolicyFileFailsCreationAndInstallsNothing)
{
   int32_t pollRefs = poll->refCount;
   WriteUserFile("preferences.ini",
                 "secpolicy.fileName = \"" + root_->path("missing.ini") + "\"\n");
   LogCapture log;
   EXPECT_EQ(Start(0), VMDB_E_FAIL);
   EXPECT_EQ(viri, nullptr);
   EXPECT_TRUE(log.Has("VIRIInitSecPolicy: could not open security policy file: "));
   EXPECT_EQ(db->policy, nullptr);
   EXPECT_EQ(poll->refCount, pollRefs);
}

/* A peer record as the managed-VM code makes them. */
VIRIPeer *
NewPeer(const char *path, bool unsetTree)
{
   VIRIPeer *p = static_cast<VIRIPeer *>(calloc(1, sizeof(VIRIPeer)));
   p->path = strdup(path);
   p->connectionPath = strdup("/db/connection/#7f/");
   p->unsetVmTree = unsetTree;
   return p;
}

TEST_F(ViriStartupTest, ShutdownRemovesEveryPeerAndFreesTheContext)
{
   for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "asynchronous" : "synchronous");
      TearDown();
      SetUp();
      int32_t pollRefs = poll->refCount;
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      ASSERT_EQ(Vmdb_Set(reader, "/vm/#1a/vmstate", "online"), 0);
      ASSERT_EQ(Vmdb_Set(reader, "/vm/#2b/vmstate", "online"), 0);
      VmdbHeapTree_Insert(viri->managedVMs, "/vm/#1a/",
                          reinterpret_cast<uintptr_t>(NewPeer("/vm/#1a/", true)));
      VmdbHeapTree_Insert(viri->peers2, "/vm/#2b/",
                          reinterpret_cast<uintptr_t>(NewPeer("/vm/#2b/", false)));
      VIRIContext *ctx = viri;
      viri = nullptr;
      VIRI_Shutdown(ctx, async);
      if (async) {
         EXPECT_EQ(Get("/vm/#1a/vmstate"), "online");   /* nothing until the loop runs */
         EXPECT_TRUE(PumpUntil([&] { return poll->refCount == pollRefs; }));
      }
      EXPECT_EQ(poll->refCount, pollRefs);
      EXPECT_EQ(Vmdb_IsUnset(reader, "/vm/#1a/vmstate"), VMDB_S_FALSE);
      EXPECT_EQ(Vmdb_IsUnset(reader, "/vm/#2b/vmstate"), VMDB_S_FALSE);   /* table 2: path unset */
   }
}

} // namespace
