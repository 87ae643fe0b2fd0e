/*
 * bootstrapLuaFunctions_test.cpp --
 *
 *    The installer's registered Lua functions and the locale choice in
 *    process, through real Lua: a table of scripts with the fatal error
 *    each ends with and a log line each must leave; the registry they keep
 *    settings and features in; the locale among the offered ones.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBootstrapCmd.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CHtmlUI.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CRegistryHive.h"
#include "bootstrapper/localeSelection.h"
#include "bootstrapper/settingsStore.h"
#include "bootstrapper/testHelpers/fatalOf.h"
#include "bootstrapper/testHelpers/logLines.h"
#include "bootstrapper/testHelpers/scriptedPage.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

/* A bootstrap command with its functions registered, over a folder
 * package holding the files a, b and c, with the log in the root. */
class LuaFunctions : public ::testing::Test {
protected:
   void SetUp() override { Start(u"setup.exe /s"); }
   void TearDown() override { Stop(); }

   void Start(const CString &line)
   {
      CAppContext *context = GetAppContext();
      logPath_ = root_.path("f.log");
      GetLog()->OpenFile(W(logPath_));
      context->commandLine = new CCommandLine(line);
      context->silent = 1;
      context->packageManager = new CPackageManager;
      std::string pkg = root_.path("pkg");
      mkdir(pkg.c_str(), 0700);
      for (const char *name : {"a", "b", "c"}) {
         std::ofstream(pkg + "/" + name) << name;
      }
      context->packageManager->AddPackage(W(pkg));
      context->packageManager->SetOutputDirectory(W(root_.path("out")));
      command_ = new CBootstrapCmd;
      command_->RegisterLuaFunctions(command_->GetEnvironment());
      lua_State *state = command_->GetEnvironment().GetState();
      lua_pushlightuserdata(state, command_);
      lua_setfield(state, LUA_REGISTRYINDEX, "CBootstrapCmd");
   }
   void Stop()
   {
      CAppContext *context = GetAppContext();
      delete command_;
      command_ = nullptr;
      context->packageManager->Cleanup();
      delete context->packageManager;
      context->packageManager = nullptr;
      delete context->commandLine;
      context->commandLine = nullptr;
      context->silent = 0;
      GetLog()->CloseFile();
   }

   /* {id, payload one} that the script ends with, {0, ""} without one. */
   std::pair<int32_t, std::string> Run(const std::string &script)
   {
      return FatalAndPayloadOf([&] { command_->GetEnvironment().ExecuteString(W(script)); });
   }
   std::vector<std::string> Messages() { return LogMessages(logPath_); }
   size_t Count(const std::string &text)
   {
      std::vector<std::string> all = Messages();
      return static_cast<size_t>(std::count(all.begin(), all.end(), text));
   }

   TempRoot root_;
   std::string logPath_;
   CBootstrapCmd *command_ = nullptr;
};

TEST_F(LuaFunctions, ArgumentCasesEndAsTheFunctionsSay)
{
   struct Row {
      const char *script;
      int32_t id;
      const char *payload;   /* payload one of the fatal error */
   } rows[] = {
      {"Import() Import({}, true) Include() Include('a', 'b')", 0, ""},
      {"local v = GetSetting('fresh') assert(HasSetting('fresh')) assert(A(v) == '')", 0, ""},
      {"assert(A(_T(5)) == '5') assert(select('#', _T({})) == 0)", 0, ""},
      {"assert(A(_T('')) == '') assert(select('#', A({})) == 0)", 0, ""},
      {"assert(GetSettingA('s', 'dflt') == 'dflt')", 0, ""},
      {"Warning(false) Warning(nil) Warning(0) Log('logged')", 0, ""},
      {"assert(select('#', FileExists('a', {}, 'zz')) == 2) "
       "local x, y = FileExists('a', {}, 'zz') assert(x == true and y == false)", 0, ""},
      {"UnpackFiles('a,b', 'c')", 0, ""},
      {"Assert(true)", 2, "incorrect number of parameters"},
      {"Assert(1, 2)", 2, "condition not a boolean value"},
      {"Assert(false, 'x')", 2, "errorId not an integer value"},
      {"Assert(true, 'x') Assert(true, 1, 'fine')", 0, ""},
      {"Assert(false, 26, 'it broke')", 26, " "},
      {"pcall(Assert, 1, 2)", 2, "condition not a boolean value"},
      {"Error('stop here')", 49, "stop here"},
      {"Error({})", 49, "Unknown Error"},
      {"ExpandPath()", 2, "incorrect number of parameters"},
      {"ExpandPath({})", 2, "the first parameter should be a string"},
      {"DoOperation()", 2, "Undefined Operation"},
      {"DoOperation('Nobody')", 28, "Nobody"},
      {"PersistSettings('P')", 2, "incorrect number of parameters"},
      {"SaveSetting('k', 'v') PersistSettings('P', 'k', 'absent')", 0, ""},
      {"assert(A(GetStoredSetting('P', 'k')) == 'v') "
       "assert(A(GetStoredSetting('P', 'missing')) == '')", 0, ""},
      {"GetStoredSetting('P', {})", 2, "the second parameter should be a string"},
      {"PersistFeatureInfo('P', {core = {bSelected = true, sInstallDir = _T('C:\\\\X')}, "
       "doc = {}})", 0, ""},
      {"local t = {core = {}, other = {}} GetFeatureInfo('P', t) "
       "assert(t.core.bSelected == true and A(t.core.sInstallDir) == 'C:\\\\X') "
       "assert(t.other.bSelected == nil)", 0, ""},
      {"GetFeatureInfo('P', 'x')", 2, "the second parameter should be a table"},
      {"RemoveAllStoredSettings('')", 2, "the first parameter should be a string"},
      {"DisableUI() assert(A(GetSetting('force_silent')) == '1')", 0, ""},
   };
   for (const Row &row : rows) {
      std::pair<int32_t, std::string> got = Run(row.script);
      EXPECT_EQ(got.first, row.id) << row.script << ": " << got.second;
      if (row.id != 0) {
         EXPECT_EQ(got.second, row.payload) << row.script;
      }
   }
   EXPECT_EQ(Count("CBootstrapCmd::LuaWarning: 0"), 1u);
   EXPECT_EQ(Count("CBootstrapCmd::LuaWarning: "), 0u);
   EXPECT_EQ(Count("CBootstrapCmd::LuaLog: logged"), 1u);
   EXPECT_EQ(Count("CBootstrapCmd::LuaAssert: Assert failed - it broke"), 1u);
   std::vector<std::string> all = Messages();
   std::vector<std::string> gets;
   for (const std::string &line : all) {
      if (line.rfind("CPackageManager::GetFile: ", 0) == 0) {
         gets.push_back(line.substr(26));
      }
   }
   EXPECT_EQ(gets, (std::vector<std::string>{"a", "b", "c"}));
   CRegistryHive hive(HKEY_LOCAL_MACHINE, 0xF003F);
   EXPECT_EQ(hive.GetString(u"Software\\Pelqar, Inc.\\Installer\\P\\Features", u"core"),
             u"1;C:\\X");
   EXPECT_EQ(hive.GetString(u"Software\\Pelqar, Inc.\\Installer\\P\\Features", u"doc"), u"0;");
   EXPECT_EQ(hive.GetString(u"Software\\Pelqar, Inc.\\Installer\\P", u"absent"), u"");
   EXPECT_TRUE(hive.KeyExists(u"Software\\Pelqar, Inc.\\Installer\\P"))
      << "an empty product removes no product's settings";
   EXPECT_EQ(Run("local p = GetInstalledProducts() assert(A(p.P) == 'P')").first, 0);
   EXPECT_EQ(Run("RemoveAllStoredSettings('P')").first, 0);
   EXPECT_FALSE(hive.KeyExists(u"Software\\Pelqar, Inc.\\Installer\\P"));
}

/* The extraction talks to the page only when the run has an HTML user
 * interface: direction and maximum first, then each file's title, maximum
 * and blocks; an empty file is announced once. */
TEST_F(LuaFunctions, ExtractionReportsToThePageOnlyWithAnHtmlUi)
{
   std::ofstream(root_.path("pkg/e")).close();
   ScriptedPageState page;
   for (const char *name : {"TaskProgSetDirection", "TaskProgSetMax", "TaskProgIncr",
                            "TaskProgSetTitle"}) {
      page.functions[name] = [](ScriptedPage &, const std::vector<std::string> &) {};
   }
   ScriptedState() = &page;
   SetHtmlPageHostFactory(ScriptedPage::Make);
   CHtmlUI ui;
   CAppContext *context = GetAppContext();
   context->silent = 0;
   ui.Create();
   context->htmlUI = &ui;
   std::pair<int32_t, std::string> got = Run("UnpackFiles('a', 'e')");
   context->htmlUI = nullptr;
   EXPECT_EQ(got.first, 0) << got.second;
   auto calls = [&page] {
      std::lock_guard<std::mutex> guard(page.lock);
      return page.calls;
   };
   EXPECT_EQ(calls(), (std::vector<std::string>{"TaskProgSetDirection(1)", "TaskProgSetMax(1)",
                                                "TaskProgSetTitle(a)", "TaskProgSetMax(1)",
                                                "TaskProgIncr(1)", "TaskProgSetTitle(e)",
                                                "TaskProgSetMax(1)"}));
   EXPECT_EQ(Run("UnpackFiles('b') UnpackFilesRegex('^c$')").first, 0);
   EXPECT_EQ(calls().size(), 7u);
   ui.Destroy();
   SetHtmlPageHostFactory(nullptr);
   ScriptedState() = nullptr;
}

TEST_F(LuaFunctions, TheCommandLineSeedsTheSettings)
{
   Stop();
   Start(u"setup.exe /s /x /z \"edition=pro\" a=b=c =x y= plain");
   EXPECT_EQ(GetSetting(u"action", u""), u"maintenance");
   EXPECT_EQ(GetSetting(u"edition", u""), u"pro");
   EXPECT_EQ(GetSetting(u"a", u""), u"b=c") << "split at the first '='";
   EXPECT_FALSE(HasSetting(u"y"));
   EXPECT_FALSE(HasSetting(u"plain"));
   EXPECT_EQ(GetSetting(u"force_silent", u""), u"1");
   EXPECT_EQ(CStr::ToUtf8(GetSetting(u"extraction_dir", u"")).rfind(root_.path("out"), 0), 0u);
}

TEST_F(LuaFunctions, TheLocaleIsOneOfTheOfferedOnesOr1033)
{
   struct Row {
      const char *userLocale;   /* LC_ALL */
      const char16_t *line;
      std::vector<uint32_t> offered;
      uint32_t chosen;
   } rows[] = {
      {"de_DE.UTF-8", u"setup.exe", {1033, 1031, 1036, 1041}, 1031},
      {"zh_CN.UTF-8", u"setup.exe", {1033, 1028}, 1028},
      {"zh_HK.UTF-8", u"setup.exe", {1033, 2052}, 1033},
      {"zh_TW.UTF-8", u"setup.exe", {1033, 1028, 2052}, 1033},
      {"zh_TW.UTF-8", u"setup.exe /L 1028", {1033, 1028}, 1028},
      {"en_US.UTF-8", u"setup.exe /L 3084", {1033, 1036}, 1036},
      {"en_US.UTF-8", u"setup.exe /L French", {1033, 1036}, 1036},
      {"en_US.UTF-8", u"setup.exe /L FRA", {1033, 1036}, 1036},
      {"en_US.UTF-8", u"setup.exe /L fran\u00e7ais", {1033, 1036}, 1036},
      {"de_DE.UTF-8", u"setup.exe /L Klingon", {1033, 1031}, 1031},
      {"de_DE.UTF-8", u"setup.exe", {}, 1033},
   };
   for (const Row &row : rows) {
      ScopedEnv locale("LC_ALL", row.userLocale);
      Stop();
      Start(row.line);
      EXPECT_EQ(InitializeLocale(row.offered), row.chosen) << CStr::ToUtf8(row.line);
      EXPECT_EQ(GetAppContext()->localeId, row.chosen);
      EXPECT_EQ(GetSetting(u"locale", u""), CStr::Format(u"%d", static_cast<int>(row.chosen)));
   }
   EXPECT_EQ(Count("CBootstrapCmd::LuaInitializeLocale: 1031 is not a suppported locale, "
                   "defaulting to 1033"),
             1u);
   EXPECT_EQ(Count("CBootstrapCmd::LuaInitializeLocale: 3076 is not a suppported locale, "
                   "defaulting to 1033"),
             1u);
   ScopedEnv locale("LC_ALL", "de_DE.UTF-8");
   EXPECT_EQ(Run("InitializeLocale(1033, '1031', {}, 1036)").first, 0);
   EXPECT_EQ(GetSetting(u"language", u""), u"DEU");
   EXPECT_EQ(GetSetting(u"langid", u""), u"1031");
}

}  // namespace
