/*
 * ruxLibLoad_test.cpp --
 *
 *    Tests of the wrapper's loader: the configuration text (fixture files
 *    under testdata/), the version list, reading the file, the selection
 *    of a library over registry contents and rows, and loading real
 *    shared libraries (the implementation double and the discovery
 *    double) with their identifiers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruxConfig/ruxConfig.h"
#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "lib/ruxWrapper/ruxWrapperTestHelpers.h"
#include "log/log.h"
#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"

namespace {

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

std::string
Fixture(const char *name)
{
   return ReadFile(std::string(RUX_WRAPPER_FIXTURES) + "/" + name);
}

std::string
Dump(const RuxWrapperVersionInfo *list)
{
   std::string out;
   for (const RuxWrapperVersionInfo *row = list; row != nullptr; row = row->next) {
      char line[256];
      snprintf(line, sizeof line, "%d %d %d %s [%s]\n", row->hostType, row->apiVersion,
               row->ipcType, row->installedVersion, row->implDirectory);
      out += line;
   }
   return out;
}

/* A machine root with the process log in a file of its own and a fresh wrapper. */
class RuxLibLoadTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      RuxWrapperResetForTest();
      unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
      unsetenv(RUX_DISCOVERY_DOUBLE_TARGET_VAR);
      logPath_ = root_.path("wrapper-test.log");
      ASSERT_TRUE(Log_Init(logPath_.c_str(), nullptr, nullptr, "ruxWrapperTest", "1"));
   }
   void TearDown() override
   {
      RuxWrapperResetForTest();
      unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
      unsetenv(RUX_DISCOVERY_DOUBLE_TARGET_VAR);
      Log_Exit();
   }
   /* The process log so far (the wrapper may have switched it to its own file). */
   std::string Log() const
   {
      const char *name = Log_GetFileName();
      return ReadFile(name != nullptr ? name : logPath_);
   }
   bool Logged(const std::string &text) const { return Log().find(text) != std::string::npos; }

   /* An installation directory whose rows dirs hold a link to the double as "rux.dll". */
   std::string MakeInstall(const std::vector<std::string> &rowDirs, const char *configText)
   {
      std::string install = root_.path("install");
      mkdir(install.c_str(), 0755);
      for (const std::string &dir : rowDirs) {
         std::string d = install + "/" + dir;
         mkdir(d.c_str(), 0755);
         mkdir((d + "/32bit").c_str(), 0755);
         EXPECT_EQ(symlink(RUX_IMPL_DOUBLE, (d + "/32bit/rux.dll").c_str()), 0) << d;
      }
      if (configText != nullptr) {
         std::ofstream(install + "/" RUX_WRAPPER_CONFIG_FILE) << configText;
      }
      SetMachineValue(RUX_WRAPPER_INSTALL_KEY, "InstallPath", install);
      return install;
   }

   TempRoot root_;
   std::string logPath_;
};

TEST_F(RuxLibLoadTest, ConfigurationTextFixtures)
{
   const struct {
      const char *fixture;
      std::string rows;
      std::vector<std::string> logged;
      std::vector<std::string> notLogged;
   } cases[] = {
      {"escapes.txt", "",
       {"Unrecognized escape '#@Version-Info-2'\n", "Unrecognized escape '#@Other'\n"},
       {"escape '#@version-info'", "escape '#@VERSION-INFO'", "error parsing"}},
      {"rows.txt",
       "4 2 0 7.0.0 [last]\n2 7 1 1.0.3 [srv]\n3 3 1 6.0.3 [my dir  # a comment]\n",
       {},
       {"error parsing", "Unrecognized"}},
      {"bad.txt", "3 9 1 9.9 [prefix words]\n",
       {"Unrecognized provider type 'nosuch'\n",
        "error parsing version line starting with 'nosuch 1 vmdb 1.0 d' at 'nosuch 1 vmdb 1.0 d'\n",
        "Unrecognized IPC type 'pipe'\n",
        "error parsing version line starting with 'bnx 1 pipe 1.0 d' at 'pipe 1.0 d'\n",
        "error parsing version line starting with 'bnx 1 vmdb 1.0' at ''\n",
        "error parsing version line starting with 'bnx 1' at ''\n",
        "error parsing version line starting with 'keln 4 none "
        "0123456789012345678901234567890123 long' at '0123456789012345678901234567890123 long'\n"},
       {}},
   };
   for (const auto &c : cases) {
      std::string text = Fixture(c.fixture);
      size_t before = Log().size();
      RuxWrapperVersionInfo *list = nullptr;
      RuxWrapper_ParseConfig(text.data(), &list);
      EXPECT_EQ(Dump(list), c.rows) << c.fixture;
      std::string log = Log().substr(before);
      for (const std::string &line : c.logged) {
         EXPECT_NE(log.find(line), std::string::npos) << c.fixture << ": " << line;
      }
      for (const std::string &line : c.notLogged) {
         EXPECT_EQ(log.find(line), std::string::npos) << c.fixture << ": " << line;
      }
      while (list != nullptr) {
         RuxWrapperVersionInfo *next = list->next;
         free(list->implDirectory);
         free(list);
         list = next;
      }
   }
}

TEST_F(RuxLibLoadTest, TheVersionListPutsFileRowsBeforeTheBuiltInOnes)
{
   std::string install = MakeInstall({"bnx-5", "last"}, Fixture("rows.txt").c_str());
   RuxWrapper_LoadConfig(install.c_str());
   EXPECT_EQ(Dump(RuxWrapper_VersionList()), Fixture("versionList.golden"));
   int usable = 0;
   for (RuxWrapperVersionInfo *row = RuxWrapper_VersionList(); row != nullptr; row = row->next) {
      if (row->usable) {
         usable++;
         EXPECT_EQ(std::string(row->libraryPath),
                   install + "\\" + row->implDirectory + "\\32bit\\rux.dll");
      }
   }
   EXPECT_EQ(usable, 2);
   EXPECT_TRUE(Logged("config points to non-existent implementation library '" + install +
                      "\\bnx-2\\32bit\\rux.dll'\n"));
}

TEST_F(RuxLibLoadTest, AFileThatCannotBeReadLeavesTheBuiltInRows)
{
   std::string install = root_.path("broken");
   mkdir(install.c_str(), 0755);
   std::string file = install + "/" RUX_WRAPPER_CONFIG_FILE;
   std::string shown = install + "\\" RUX_WRAPPER_CONFIG_FILE;
   const char *builtIn = "3 4 1 6.5.0 [bnx_server_keln-4]\n";

   /* Missing. */
   RuxWrapper_LoadConfig(install.c_str());
   EXPECT_TRUE(Logged("Error: RUX wrapper config file " + shown + " not found.\n"));
   EXPECT_EQ(Dump(RuxWrapper_VersionList()).substr(0, strlen(builtIn)), builtIn);

   /* Above 50,000,000 bytes (sparse). */
   RuxWrapperResetForTest();
   {
      FILE *f = fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(ftruncate(fileno(f), 50000001), 0);
      fclose(f);
   }
   RuxWrapper_LoadConfig(install.c_str());
   EXPECT_TRUE(Logged("Error: RUX wrapper config file " + shown +
                      " is too large (50000001 bytes).\n"));
   EXPECT_EQ(Dump(RuxWrapper_VersionList()).substr(0, strlen(builtIn)), builtIn);
   unlink(file.c_str());

   /* A directory in the file's place cannot be opened as a file. */
   RuxWrapperResetForTest();
   mkdir(file.c_str(), 0755);
   RuxWrapper_LoadConfig(install.c_str());
   EXPECT_TRUE(Logged("Error: could not open RUX wrapper config file " + shown + " (") ||
               Logged("Error: could not read RUX wrapper config file " + shown + " ("));
   EXPECT_TRUE(Logged("Failed to load wrapper configuration file\n"));
   EXPECT_EQ(Dump(RuxWrapper_VersionList()).substr(0, strlen(builtIn)), builtIn);
   rmdir(file.c_str());
}

TEST(RuxWrapperErrorHandle, TopByteOneCarriesTheLow24BitsOfTheError)
{
   RuxHandle h = RuxWrapper_MakeErrorHandle(0xABCD000000000000ull | RUX_E_WRAPPER_VERSION_NOT_FOUND);
   EXPECT_EQ(h >> 24, 1u);
   EXPECT_TRUE(RuxWrapper_IsErrorHandle(h));
   EXPECT_EQ(RuxWrapper_ErrorFromHandle(h), (RuxError)RUX_E_WRAPPER_VERSION_NOT_FOUND);
   EXPECT_FALSE(RuxWrapper_IsErrorHandle(0x02000001));
   EXPECT_FALSE(RuxWrapper_IsErrorHandle(0));
   EXPECT_EQ(RuxWrapper_LibraryForHandle(h), nullptr);
   EXPECT_EQ(RuxWrapper_FunctionCount(), 123);
   EXPECT_STREQ(RuxWrapper_FunctionNames[0], "TamblorInitializeHandleDllID");
   EXPECT_STREQ(RuxWrapper_FunctionNames[122], "RuxSnapshot_GetChildEx");
}

TEST_F(RuxLibLoadTest, SelectionOverRegistryContentsAndRows)
{
   const struct {
      const char *label;
      const char *benchraVersion;   /* ProductVersion; NULL: none */
      const char *core;             /* Core; NULL: none */
      std::vector<std::string> dirs;
      const char *configText;
      int hostType;
      int apiVersion;
      const char *hostName;
      RuxError error;
      const char *chosenDir;        /* the chosen library's row directory */
      int apiVersionAfter;
      const char *logged;
   } cases[] = {
      {"installed 6.5.0", "6.5.0.1234", nullptr, {"bnx-5", "bnx_server_keln-4"}, nullptr, 3, -1,
       nullptr, RUX_OK, "bnx_server_keln-4", -1, "Benchra installed version is 6.5.0\n"},
      {"installed e.x.p", "e.x.p.99", nullptr, {"bnx_server_keln-4"}, nullptr, 3, -1, nullptr,
       RUX_OK, "bnx_server_keln-4", -1, nullptr},
      {"revision 3", "6.0.1.1", nullptr, {"bnx-3", "bnx-5"}, nullptr, 3, 3, nullptr, RUX_OK,
       "bnx-5", 3, nullptr},
      {"revision 3 without bnx-5", "6.0.1.1", nullptr, {"bnx-3"}, nullptr, 3, 3, nullptr, RUX_OK,
       "bnx-3", 3, nullptr},
      {"file row first", "6.0.1.1", nullptr, {"bnx-5", "file-bnx"},
       "bnx 3 vmdb 6.0.3 file-bnx\n", 3, 3, nullptr, RUX_OK, "file-bnx", 3, nullptr},
      {"server slammed to 1", nullptr, nullptr, {"server-1"}, nullptr, 2, 4, nullptr, RUX_OK,
       "server-1", 1,
       "Using RUX_SERVICEPROVIDER_PELQAR_SERVER with an unsupported apiVersion of 4, slamming to 1\n"},
      {"ondex not installed", nullptr, nullptr, {"bnx_server_keln-4"}, nullptr, 4, -1, nullptr,
       RUX_E_WRAPPER_ONDEX_NOT_INSTALLED, nullptr, -1,
       "Trying to use provider Ondex but no installedVersion info available\n"},
      {"benchra not installed", nullptr, nullptr, {}, nullptr, 3, -1, nullptr,
       RUX_E_WRAPPER_BENCHRA_NOT_INSTALLED, nullptr, -1, nullptr},
      {"no usable row", "6.5.0.1", nullptr, {}, nullptr, 3, -1, nullptr,
       RUX_E_WRAPPER_VERSION_NOT_FOUND, nullptr, -1,
       "No implementation found for service provider 3, apiVersion -1 installedVersion 6.5.0\n"},
      {"type without rows", nullptr, nullptr, {"server-1"}, nullptr, 9, -1, nullptr,
       RUX_E_WRAPPER_SERVICEPROVIDER_NOT_FOUND, nullptr, -1, nullptr},
      {"default with an https host", nullptr, nullptr, {"bnx_server_keln-4"}, nullptr, 1, -1,
       "HTTPS://x", RUX_OK, "bnx_server_keln-4", -1,
       "passed in RUX_SERVICEPROVIDER_DEFAULT, computed hostType as 10\n"},
      {"default, Core with a suffix", "6.0.3.7", "Pelqar Server 2", {"bnx-5"}, nullptr, 1, -1,
       nullptr, RUX_OK, "bnx-5", -1,
       "passed in RUX_SERVICEPROVIDER_DEFAULT, computed hostType as 3\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      TempRoot root;   /* registry and installation of this case */
      RuxWrapperResetForTest();
      if (c.benchraVersion != nullptr) {
         SetMachineValue(RUX_CONFIG_BENCHRA_KEY, RUX_CONFIG_VERSION_VALUE, c.benchraVersion);
      }
      if (c.core != nullptr) {
         SetMachineValue(RUX_CONFIG_COMPANY_KEY, RUX_CONFIG_CORE_VALUE, c.core);
      }
      std::string install = root.path("install");
      mkdir(install.c_str(), 0755);
      for (const std::string &dir : c.dirs) {
         std::string d = install + "/" + dir;
         mkdir(d.c_str(), 0755);
         mkdir((d + "/32bit").c_str(), 0755);
         ASSERT_EQ(symlink(RUX_IMPL_DOUBLE, (d + "/32bit/rux.dll").c_str()), 0);
      }
      if (c.configText != nullptr) {
         std::ofstream(install + "/" RUX_WRAPPER_CONFIG_FILE) << c.configText;
      }
      SetMachineValue(RUX_WRAPPER_INSTALL_KEY, "InstallPath", install);

      int apiVersion = c.apiVersion;
      RuxError error = 12345;
      RuxWrapperLibrary *library =
         RuxWrapper_SelectLibrary(c.hostType, &apiVersion, c.hostName, 0, &error);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(apiVersion, c.apiVersionAfter);
      if (c.chosenDir == nullptr) {
         EXPECT_EQ(library, nullptr);
      } else {
         ASSERT_NE(library, nullptr);
         EXPECT_EQ(std::string(library->path),
                   install + "\\" + c.chosenDir + "\\32bit\\rux.dll");
         EXPECT_EQ(library->id, RUX_WRAPPER_FIRST_LIBRARY_ID);
         /* A row's library is loaded once and reused. */
         int again = c.apiVersion;
         EXPECT_EQ(RuxWrapper_SelectLibrary(c.hostType, &again, c.hostName, 0, &error), library);
      }
      if (c.logged != nullptr) {
         EXPECT_TRUE(Logged(c.logged)) << c.logged;
      }
      RuxWrapperResetForTest();
   }
}

TEST_F(RuxLibLoadTest, OverrideAndDiscoveryLoadANewRecordEachTime)
{
   /* No installation at all: only the override and the discovery library serve. */
   std::string dev = root_.path("dev");
   mkdir(dev.c_str(), 0755);
   ASSERT_EQ(symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()), 0);
   std::vector<std::pair<std::string, std::string>> overrides = {
      {"\"" + dev + "\"", dev + "\\rux.dll"},
      {dev, dev + "\\rux.dll"},
   };
   int expectedId = RUX_WRAPPER_FIRST_LIBRARY_ID;
   for (const auto &o : overrides) {
      setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, o.first.c_str(), 1);
      int apiVersion = 3;
      RuxError error = 1;
      RuxWrapperLibrary *library = RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error);
      ASSERT_NE(library, nullptr) << o.first;
      EXPECT_EQ(error, RUX_OK);
      EXPECT_EQ(std::string(library->path), o.second);
      EXPECT_EQ(library->id, expectedId++);
      EXPECT_EQ(library->apiVersion, 3);
      EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), library);
      EXPECT_TRUE(Logged("Using RUX_WRAPPER_DEV_DIRECTORY override of \"" + o.first + "\"\n"));
   }
   /* The value '"' alone is the empty directory: "\rux.dll", which does not load. */
   setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, "\"", 1);
   int apiVersion = 3;
   RuxError error = 1;
   EXPECT_EQ(RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error), nullptr);
   EXPECT_TRUE(Logged("Loading Rux implementation library \\rux.dll\n"));
   EXPECT_TRUE(Logged("ERROR RUX_WRAPPER_DEV_DIRECTORY override of \"\"\" failed to load\n"));
   EXPECT_EQ(error, RUX_E_WRAPPER_BENCHRA_NOT_INSTALLED);
   unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
   /* The current library is the first of the highest revision. */
   ASSERT_NE(RuxWrapper_CurrentLibrary(), nullptr);
   EXPECT_EQ(RuxWrapper_CurrentLibrary()->id, RUX_WRAPPER_FIRST_LIBRARY_ID);

   /* The discovery library, named by the preference. */
   RuxWrapperResetForTest();
   {
      char *machine = W32Util_GetProductAppDataDir(nullptr);
      ASSERT_NE(machine, nullptr);
      std::string dir = machine;
      free(machine);
      std::ofstream(dir + "/config.ini")
         << RUX_WRAPPER_DISCOVERY_PREF " = \"" RUX_DISCOVERY_DOUBLE "\"\n";
   }
   setenv(RUX_DISCOVERY_DOUBLE_TARGET_VAR, RUX_IMPL_DOUBLE, 1);
   for (int id : {(int)RUX_WRAPPER_FIRST_LIBRARY_ID, (int)RUX_WRAPPER_FIRST_LIBRARY_ID + 1}) {
      apiVersion = 4;
      RuxWrapperLibrary *library = RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error);
      ASSERT_NE(library, nullptr) << Log();
      EXPECT_EQ(error, RUX_OK);
      EXPECT_EQ(std::string(library->path), RUX_IMPL_DOUBLE);
      EXPECT_EQ(library->id, id);
   }
}

TEST_F(RuxLibLoadTest, AHandleReachesTheLibraryOfItsTopByte)
{
   std::string dev = root_.path("dev");
   mkdir(dev.c_str(), 0755);
   ASSERT_EQ(symlink(RUX_IMPL_DOUBLE, (dev + "/rux.dll").c_str()), 0);
   setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dev.c_str(), 1);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0x02000001), nullptr);   /* before any selection */
   int apiVersion = 1;
   RuxError error;
   RuxWrapperLibrary *first = RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error);
   apiVersion = 2;
   RuxWrapperLibrary *second = RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error);
   ASSERT_NE(first, nullptr);
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0x02000005), first);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0x03ABCDEF), second);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0x04000001), nullptr);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0x01000001), nullptr);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0), nullptr);
   EXPECT_EQ(RuxWrapper_LibraryForHandle(0x82000001), nullptr);   /* negative top byte */
   EXPECT_EQ(RuxWrapper_CurrentLibrary(), second);   /* strictly higher revision */
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), second);
   /* The double lacks most names: each missing one is logged and left empty. */
   EXPECT_EQ(first->functions[RUX_SLOT_RuxVM_Reset], nullptr);
   EXPECT_NE(first->functions[RUX_SLOT_RuxHost_Connect], nullptr);
   EXPECT_TRUE(Logged("unable to load func RuxVM_Reset from library " + dev +
                      "\\rux.dll (127)\n"));
}

}  // namespace
