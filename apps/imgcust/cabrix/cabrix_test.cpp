/*
 * cabrix_test.cpp --
 *
 *    The bundle generator through the real "libcabrix.so", loaded as the
 *    host services load it: the host services' "generateCustBundle" end
 *    to end on a managed machine (answer file and "out/" node against
 *    golden files, the cabinet listed and extracted by cabextract), the
 *    guest operating system table, the failures with their texts and log
 *    lines, the guest's deletion commands run by the real guest tool, the
 *    administrator password kept out of the log, and the passwords kept
 *    out of every file a run leaves but the answer file and the bundle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <functional>
#include <locale.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "imgcust/cabrix/cabrix.h"
#include "platform/platDynLib.h"
#include "platform/platProcess.h"
#include "testsupport/logCapture.h"
#include "testsupport/scopedEnv.h"
#include "user/msg.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

const char kCfg[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\ndisplayName = \"Tmpl\"\n";
const char kSettings[] = "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/";
const char kDeleteDir[] = "C:\\imgcust\\";
const char kRuntime[][32] = {"msvcr71.dll", "Microsoft.VC80.CRT.manifest", "msvcr80.dll",
                             "msvcm80.dll", "msvcp80.dll"};
const char *const kToolFolders[] = {"W2K", "XPSP1", "XPSP2", "XPSP3", "2K3",
                                    "XPSP1-64", "XPSP2-64", "XPSP3-64", "2K3-64"};
const char kMsgPrefix[] = "@&!*@*@(msg.cabrix.";

typedef int32_t (*GenerateFn)(VmdbCtx *, const char *, const char *, char **);

/* The entry names of a cabinet, sorted, as "cabextract -l" lists them. */
std::vector<std::string>
CabEntries(const std::string &cab)
{
   std::vector<std::string> names;
   std::string text = TestSupport_RunCommand("cabextract -q -l '" + cab + "' 2>&1");
   std::regex line(R"(^\s*\d+ \| [^|]+\| (.+)$)");
   size_t at = 0;
   while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      std::smatch m;
      if (std::regex_match(l, m, line)) {
         names.push_back(m[1]);
      }
      at = end == std::string::npos ? text.size() : end + 1;
   }
   std::sort(names.begin(), names.end());
   return names;
}

class CabrixTest : public ViriVmFixture {
public:
   void UnsetSettings() { ASSERT_EQ(Vmdb_Unset(client, (vm + kSettings).c_str()), 0); }
   void AddScript(const std::string &cmdLine)
   {
      AddElement(vm + kSettings + "miniSetupCmds/", "cmdLine", cmdLine);
   }

protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      Manage(kCfg);
      VIRISetBundleGeneratorDir(CABRIX_LIBRARY_DIR);
      MakeResources();
      module = PlatDynLib_Load((std::string(CABRIX_LIBRARY_DIR) + "/libcabrix.so").c_str());
      ASSERT_NE(module, nullptr);
      generate = reinterpret_cast<GenerateFn>(PlatDynLib_GetProc(module, "Cabrix_Generate"));
      ASSERT_NE(generate, nullptr);
   }

   /* A new root with the managed machine and the resources, for one case of a table. */
   void FreshMachine()
   {
      ViriVmFixture::TearDown();
      ViriVmFixture::SetUp();
      Manage(kCfg);
      VIRISetBundleGeneratorDir(CABRIX_LIBRARY_DIR);
      MakeResources();
   }

   /* The program directory's resources, an output and a master directory in the root. */
   void MakeResources()
   {
      bin = root_->path("bin");
      out = root_->path("out");
      master = root_->path("master");
      std::string resources = bin + "/Resources";
      for (const std::string &dir : {bin, resources, resources + "/SysprepTools", out, master}) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
      }
      Write(resources + "/quenfin.exe", "guest tool\n");
      for (const char *name : kRuntime) {
         Write(resources + "/" + name, std::string("runtime ") + name + "\n");
      }
      Write(resources + "/pretorn.exe", "preparation tool\n");
      Write(resources + "/pretorn64.exe", "preparation tool 64\n");
      for (const char *folder : kToolFolders) {
         std::string dir = resources + "/SysprepTools/" + folder;
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         Write(dir + "/setupcl.exe", std::string("setupcl ") + folder + "\n");
         Write(dir + "/sysprep.exe", std::string("sysprep ") + folder + "\n");
      }
   }
   void TearDown() override
   {
      if (module != nullptr) {
         PlatDynLib_Free(module);
      }
      VIRISetBundleGeneratorDir(nullptr);
      ViriVmFixture::TearDown();
   }

   void Write(const std::string &path, const std::string &text)
   {
      ASSERT_TRUE(TestSupport_WriteFile(path, text)) << path;
   }
public:
   void Setting(const std::string &key, const std::string &value)
   {
      ASSERT_EQ(Vmdb_Set(client, (vm + kSettings + key).c_str(), value.c_str()), 0) << key;
   }
   void AddElement(const std::string &array, const char *key, const std::string &value)
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (array + "#").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      if (*key != '\0') {
         ASSERT_EQ(Vmdb_Set(client, (std::string(element) + "/" + key).c_str(), value.c_str()), 0);
      } else {
         /* An element without its value: made by setting and clearing the value. */
         ASSERT_EQ(Vmdb_Set(client, (std::string(element) + "/cmdLine").c_str(), "x"), 0);
         ASSERT_EQ(Vmdb_Set(client, (std::string(element) + "/cmdLine").c_str(), ""), 0);
      }
   }

protected:
   /* The settings of an XP SP2 guest joining a domain without an OU, with one script. */
   void XpSettings()
   {
      Setting("options/useHostTimeZone", "1");
      Setting("options/changeSID", "0");
      Setting("userData/acceptEula", "1");
      Setting("userData/fullName", "Ann Example");
      Setting("userData/orgName", "Example Org");
      Setting("userData/computerName", "GUEST-1");
      Setting("userData/productID", "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
      Setting("domainJoinData/joinDomain", "1");
      Setting("domainJoinData/domainName", "corp.example");
      Setting("domainJoinData/domainAdmin", "joiner");
      Setting("domainJoinData/domainAdminPassword", "dj-Secret-9");
      AddElement(vm + kSettings + "miniSetupCmds/", "cmdLine", "init.cmd /quiet");
   }

   /* The command's inputs; names are the files to delete. */
   std::vector<std::pair<std::string, std::string>> Inputs(int osType)
   {
      return {{"osType", std::to_string(osType)}, {"serverFul", "0"},
              {"binPath", bin},                   {"outputPath", out},
              {"masterPath", master},             {"filesToDeleteDirName", kDeleteDir}};
   }

   /* Posts "generateCustBundle" and waits for its end; the element path. */
   std::string PostBundle(const std::vector<std::pair<std::string, std::string>> &in,
                          const std::vector<std::string> &names = {"setup.log", "old files.txt"})
   {
      std::string e = PostWith("generateCustBundle", [&](const std::string &opPath) {
         for (const auto &kv : in) {
            EXPECT_EQ(Vmdb_Set(client, (opPath + "in/" + kv.first).c_str(), kv.second.c_str()), 0)
               << kv.first;
         }
         for (const std::string &name : names) {
            AddElement(opPath + "in/filesToDelete/", "fileName", name);
         }
      });
      EXPECT_TRUE(Final(e));
      opPath = e + "op/generateCustBundle/";
      return e;
   }

   /* "path = value" below the command's "out/", elements and roots made neutral. */
   std::string DumpOut()
   {
      struct Walk {
         size_t cut;
         std::string text;
      } walk = {opPath.size(), ""};
      Vmdb_WalkTree(
         reader, (opPath + "out/").c_str(),
         [](VmdbCtx *c, const char *path, void *data) -> int {
            auto *w = static_cast<Walk *>(data);
            char *value = nullptr;
            if (Vmdb_GetAlloc(c, nullptr, path, &value) >= 0 && value != nullptr &&
                *value != '\0') {
               w->text += std::string(path).substr(w->cut) + " = " + value + "\n";
            }
            free(value);
            return 0;
         },
         &walk, VMDB_WALK_PREORDER);
      std::string text = std::regex_replace(walk.text, std::regex("/#[0-9a-f]+/"), "/#/");
      for (size_t at; (at = text.find(root_->path())) != std::string::npos;) {
         text.replace(at, root_->path().size(), "<root>");
      }
      return text;
   }

   std::string Answer() { return ViriReadFile(out + "/sysimage/imgCustAnswer.inf"); }

   void ExpectGoldenFile(const std::string &text, const char *name)
   {
      std::string golden = std::string(CABRIX_TESTDATA) + "/" + name;
      if (getenv("PQ_UPDATE_GOLDEN") != nullptr) {
         ASSERT_TRUE(TestSupport_WriteFile(golden, text));
      }
      EXPECT_EQ(text, TestSupport_ReadFile(golden)) << name;
   }

   /* Calls the generator on the posted command; its status and text (freed here). */
   int32_t Direct(std::string *text)
   {
      char *message = nullptr;
      int32_t status = generate(client, opPath.c_str(), vm.c_str(), &message);
      *text = message != nullptr ? message : "<null>";
      free(message);
      return status;
   }

   std::string bin, out, master, opPath;
   PlatModule module = nullptr;
   GenerateFn generate = nullptr;
};

TEST_F(CabrixTest, TheHostServicesRunTheRealGeneratorEndToEnd)
{
   XpSettings();
   LogCapture log;
   std::string e = PostBundle(Inputs(3));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg") << log.Text();

   ExpectGoldenFile(Answer(), "xpAnswer.inf");
   ExpectGoldenFile(DumpOut(), "xpOut.dump");
   EXPECT_EQ(Get(opPath + "out/bundlePath"), out + "\\imgCustBundle.cab");
   EXPECT_EQ(Get(opPath + "out/domainJoinData/DJCredential/password"), "dj-Secret-9");
   EXPECT_EQ(log.Text().find("dj-Secret-9"), std::string::npos);
   /* Run again on the same command, the file list replaces the one before. */
   std::string again;
   EXPECT_EQ(Direct(&again), 0) << again;
   EXPECT_EQ(again, "");
   EXPECT_EQ(Count(opPath + "out/imgCustFiles/#"), 7);

   std::string cab = out + "/imgCustBundle.cab";
   std::vector<std::string> expected = {
      "prepSwitches.txt", "pretorn.exe",
      "sysprep/Microsoft.VC80.CRT.manifest", "sysprep/imgCustAnswer.inf",
      "sysprep/msvcm80.dll", "sysprep/msvcp80.dll", "sysprep/msvcr71.dll",
      "sysprep/msvcr80.dll", "sysprep/quenfin.exe", "sysprep/setupcl.exe",
      "sysprep/sysprep.exe"};
   EXPECT_EQ(CabEntries(cab), expected);

   std::string x = root_->path("x");
   ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
   TestSupport_RunCommand("cabextract -q -d '" + x + "' '" + cab + "' 2>&1");
   std::string resources = bin + "/Resources/";
   EXPECT_EQ(ViriReadFile(x + "/prepSwitches.txt"), "-quiet -mini -nosidgen -reseal ");
   EXPECT_EQ(ViriReadFile(x + "/pretorn.exe"), ViriReadFile(resources + "pretorn.exe"));
   EXPECT_EQ(ViriReadFile(x + "/sysprep/imgCustAnswer.inf"), Answer());
   EXPECT_EQ(ViriReadFile(x + "/sysprep/quenfin.exe"), ViriReadFile(resources + "quenfin.exe"));
   for (const char *name : kRuntime) {
      EXPECT_EQ(ViriReadFile(x + "/sysprep/" + name), ViriReadFile(resources + name)) << name;
   }
   for (const char *name : {"setupcl.exe", "sysprep.exe"}) {
      EXPECT_EQ(ViriReadFile(x + "/sysprep/" + name),
                ViriReadFile(resources + "SysprepTools/XPSP2/" + name));
   }
}

struct OsCase {
   int osType;
   bool changeSID;
   const char *switches;
   const char *tool;
   const char *toolsFolder;   /* "" for none */
};

TEST_F(CabrixTest, TheGuestOperatingSystemTable)
{
   const OsCase cases[] = {
      {1, true, "-quiet -mini ", "pretorn.exe", "W2K"},
      {2, true, "-quiet -mini -reseal ", "pretorn.exe", "XPSP1"},
      {3, false, "-quiet -mini -nosidgen -reseal ", "pretorn.exe", "XPSP2"},
      {4, true, "-quiet -mini -reseal ", "pretorn.exe", "XPSP3"},
      {5, true, "/quiet /generalize /oobe", "pretorn.exe", ""},
      {6, true, "-quiet -mini -reseal ", "pretorn.exe", "2K3"},
      {7, false, "-quiet -mini -nosidgen -reseal ", "pretorn.exe", "W2K"},
      {10, true, "-quiet -mini -reseal ", "pretorn64.exe", "XPSP1-64"},
      {11, true, "-quiet -mini -reseal ", "pretorn64.exe", "XPSP2-64"},
      {12, true, "-quiet -mini -reseal ", "pretorn64.exe", "XPSP3-64"},
      {13, true, "/quiet /generalize /oobe", "pretorn.exe", ""},
      {14, true, "-quiet -mini -reseal ", "pretorn64.exe", "2K3-64"},
   };
   XpSettings();
   for (const OsCase &c : cases) {
      SCOPED_TRACE(c.osType);
      Setting("options/changeSID", c.changeSID ? "1" : "0");
      std::string e = PostBundle(Inputs(c.osType));
      ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      std::string cab = out + "/imgCustBundle.cab";
      EXPECT_EQ(TestSupport_RunCommand("cabextract -q -p -F prepSwitches.txt '" + cab + "'"),
                c.switches);
      std::vector<std::string> names = CabEntries(cab);
      EXPECT_NE(std::find(names.begin(), names.end(), c.tool), names.end());
      bool hasTools = std::find(names.begin(), names.end(), "sysprep/sysprep.exe") != names.end();
      EXPECT_EQ(hasTools, *c.toolsFolder != '\0');
      if (hasTools) {
         EXPECT_EQ(TestSupport_RunCommand("cabextract -q -p -F sysprep/sysprep.exe '" + cab + "'"),
                   std::string("sysprep ") + c.toolsFolder + "\n");
      }
      std::string answer = Answer();
      bool vista = c.osType == 5 || c.osType == 13;
      EXPECT_EQ(answer.find("TimeZone=%vista_timezone%") != std::string::npos, vista);
      EXPECT_EQ(answer.find("TimeZone=%host_timezone%") != std::string::npos, !vista);
   }

   for (int unsupported : {0, 8, 9, 15}) {
      SCOPED_TRACE(unsupported);
      ASSERT_EQ(unlink((out + "/imgCustBundle.cab").c_str()), 0);
      LogCapture log;
      std::string e = PostBundle(Inputs(unsupported));
      EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
      EXPECT_EQ(Get(e + "status/error/errMsg"),
                std::string(kMsgPrefix) +
                   "ICustGenerateSysprepConfigGuestOS)Unsupported guest operating system.");
      EXPECT_FALSE(log.Has("Cabrix -- "));   /* no generator ever existed */
      EXPECT_FALSE(File_PathExists((out + "/imgCustBundle.cab").c_str()));
      ASSERT_TRUE(TestSupport_WriteFile(out + "/imgCustBundle.cab", ""));
   }
}

TEST_F(CabrixTest, VistaAndServerGuestsGetTheirOwnAnswers)
{
   XpSettings();
   Setting("userData/acceptEula", "0");
   std::string e = PostBundle(Inputs(5));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string answer = Answer();
   EXPECT_NE(answer.find("[windowsPE.Microsoft-Windows-Setup.UserData]\r\nAcceptEula=false\r\n"),
             std::string::npos) << answer;
   EXPECT_NE(answer.find("[oobeSystem.Microsoft-Windows-Shell-Setup.OOBE]\r\nNetworkLocation=Work"),
             std::string::npos) << answer;
   EXPECT_EQ(answer.find("LicenseFilePrintData"), std::string::npos) << answer;
   EXPECT_EQ(answer.find("OemSkipEula"), std::string::npos) << answer;

   /* A server guest: the licence file's mode only; without the file the defaults. */
   Write(master + "/sysprep_license.txt", "AutoMode = \"PerSeat\"\nAutoUsers = \"9\"\n");
   e = PostBundle(Inputs(6));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(Answer().find("[LicenseFilePrintData]\r\nAutoMode=PerSeat\r\n\r\n"), std::string::npos)
      << Answer();
   Write(master + "/sysprep_license.txt", "AutoMode = \"perserv\"\nAutoUsers = \"9\"\n");
   e = PostBundle(Inputs(14));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(Answer().find("[LicenseFilePrintData]\r\nAutoMode=perserv\r\nAutoUsers=9\r\n"),
             std::string::npos) << Answer();
   ASSERT_EQ(unlink((master + "/sysprep_license.txt").c_str()), 0);
   e = PostBundle(Inputs(7));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(Answer().find("[LicenseFilePrintData]\r\nAutoMode=PerServer\r\nAutoUsers=5\r\n"),
             std::string::npos) << Answer();
   EXPECT_FALSE(Msg_HasPending());
}

struct FailureCase {
   const char *name;
   std::function<void(CabrixTest *, std::vector<std::pair<std::string, std::string>> &)> prepare;
   const char *text;   /* after the catalogue prefix */
   const char *line;   /* a log line ("" for none to check) */
   const char *marlitSwitch;
};

TEST_F(CabrixTest, FailuresAnswerMinusOneWithTheirStepsTexts)
{
   auto drop = [](const char *key) {
      return [key](CabrixTest *, std::vector<std::pair<std::string, std::string>> &in) {
         in.erase(std::remove_if(in.begin(), in.end(), [&](auto &kv) { return kv.first == key; }),
                  in.end());
      };
   };
   auto nothing = [](CabrixTest *, std::vector<std::pair<std::string, std::string>> &) {};
   const FailureCase cases[] = {
      {"noBinPath", drop("binPath"), "ICustAddCmdline)An internal error has occurred.",
       "ICustAddCmdline - cannot read binPath from VMDB", nullptr},
      {"noOutputPath", drop("outputPath"),
       "ICustGenerateSysprepConfig)An internal error has occurred.",
       "ICustGenerateSysprepConfig - cannot read outputPath from VMDB", nullptr},
      {"noSettingsNode",
       [](CabrixTest *t, auto &) { t->UnsetSettings(); },
       "ICustGenerateSysprepConfigProductKey)Failed to retrieve guest operating system product "
       "key.",
       "", nullptr},
      {"fullNameOutsideTheCodePage",
       [](CabrixTest *t, auto &) {
          t->Setting("userData/fullName", "Ann \xe2\x82\xac\xe4\xb8\x80");
       },
       "iCustGenerateSysprepConfigFullNameEncoding)Failed to retrieve full name. Make sure full "
       "name is in the correct local encoding",
       "ICustGenerateSysprepConfigFullName -- ICustLocalEncode -- Cannot convert string", nullptr},
      {"missingParam", nothing,
       "ICustGenerateSysprepConfigGenerate)Failed to generate customization bundle.",
       "ICustGenerateSysprepConfig - missing parameter exception: Flush refused by the test switch",
       "Flush:MissingParam"},
      {"fileAccess", nothing,
       "ICustGenerateSysprepConfigWritePermission)Failed to generate customization bundle. Make "
       "sure the Jexa virtual machine's directory and the Pelqar Benchra Jexa Edition Resources' "
       "directory have appropriate read/write permissions for the current user.",
       "ICustGenerateSysprepConfig - file access error exception: Flush refused",
       "Flush:FileAccessError"},
      {"invalidParam", nothing,
       "ICustGenerateSysprepConfigGenerate)Failed to generate customization bundle.",
       "ICustGenerateSysprepConfig - invalid param exception: SetCompName refused",
       "SetCompName:InvalidParam"},
      {"domainJoin", nothing, "ICustConfigDomainJoin)An internal error has occurred.",
       "ICustConfigDomainJoin - invalid param exception: SetWorkgroup refused",
       "SetWorkgroup:InvalidParam"},
      {"command", nothing,
       "ICustAddCmdlineInitScript)Failed to process an initialization script.",
       "ICustAddCmdLine - file access error exception: AddCustomCommand refused",
       "AddCustomCommand:FileAccessError"},
      {"bundle", nothing,
       "ICustGenerateSysprepBundleSysprepFile)Failed to generate customization bundle. Make sure "
       "the Sysprep files for the Jexa virtual machine are available in the appropriate "
       "directory. Consult the manual for more details.",
       "ICustGenerateSysprepBundle - deploy pkg error exception: Marlit_CreateSysprepFilePackage",
       "Marlit_CreateSysprepFilePackage:MarlitError"},
      {"scriptWithALineBreak",
       [](CabrixTest *t, auto &) { t->AddScript("run.cmd\r\n[GuiRunOnce]"); },
       "ICustAddCmdlineInitScript)Failed to process an initialization script.",
       "ICustAddCmdline - invalid param exception: a command holds a line break", nullptr},
      {"scriptOutsideTheCodePage",
       [](CabrixTest *t, auto &) {
          t->AddScript("run \xe4\xb8\x80");
       },
       "Cabrix_Generate)Failed to generate customization bundle.",
       "ICustAddCmdLine -- ICustLocalEncode -- Cannot convert string run", nullptr},
   };
   for (const FailureCase &c : cases) {
      SCOPED_TRACE(c.name);
      FreshMachine();
      XpSettings();
      auto in = Inputs(3);
      c.prepare(this, in);
      ScopedEnv marlit("PQ_MARLIT_THROW", c.marlitSwitch);
      LogCapture log;
      std::string e = PostBundle(in);
      std::string text = std::string(kMsgPrefix) + c.text;
      EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
      EXPECT_EQ(Get(e + "status/error/errMsg"), text);
      EXPECT_TRUE(log.Has(c.line)) << log.Text();

      /* Called directly: the same text, the current path and the locale as they were. */
      ASSERT_EQ(Vmdb_SetCurrentPath(client, vm.c_str()), 0);
      locale_t before = uselocale(nullptr);
      std::string direct;
      EXPECT_EQ(Direct(&direct), -1);
      EXPECT_EQ(direct, text);
      char current[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(client, current), 0);
      EXPECT_EQ(std::string(current), vm);
      EXPECT_EQ(uselocale(nullptr), before);
   }
}

/*
 * The kiosk player beside the library, with the platform library that it
 * loads, defines every function the library takes from it.
 */
TEST(CabrixLibraryTest, TheKioskPlayerExportsEveryFunctionTheGeneratorCalls)
{
   std::string dir = CABRIX_LIBRARY_DIR;
   std::string platform = PLATFORM_LIBRARY;
   std::string wanted = TestSupport_RunCommand(
      "nm -D --undefined-only '" + dir + "/libcabrix.so' | awk '{print $2}' | "
      "grep -E '^_Z[0-9]+(Vmdb|Mem|Str|Unicode|Util|CodeSet|Log|Dictionary|Msg|Plat)' | sort");
   std::string needed = TestSupport_RunCommand("readelf -d '" + dir + "/pelqar-fullscreen'");
   EXPECT_NE(needed.find("[" + platform.substr(platform.rfind('/') + 1) + "]"), std::string::npos)
      << needed;
   std::string defined = "\n" + TestSupport_RunCommand("nm -D --defined-only '" + dir +
                                                "/pelqar-fullscreen' '" + platform +
                                                "' | awk '{print $3}' | sort");
   ASSERT_FALSE(wanted.empty());
   std::istringstream names(wanted);
   std::string name;
   size_t count = 0;
   while (std::getline(names, name)) {
      EXPECT_NE(defined.find("\n" + name + "\n"), std::string::npos) << name;
      count++;
   }
   EXPECT_GE(count, 30u);
}

TEST_F(CabrixTest, ACommandWithoutInputsFailsOnItsOsType)
{
   /* A command node without "in/" (the schema gives every real command one). */
   LogCapture log;
   opPath = vm + "cmd/##1/op/nothing/";
   std::string text;
   EXPECT_EQ(Direct(&text), -1);
   EXPECT_EQ(text, std::string(kMsgPrefix) +
                      "ICustGenerateSysprepConfig)An internal error has occurred.");
   EXPECT_TRUE(log.Has("ICustGenerateSysprepConfig - cannot read osType from VMDB\n"));
   /* An absent osType reads as the schema's -1: an unsupported guest. */
   std::string e = PostBundle({});
   EXPECT_EQ(Get(e + "status/error/errMsg"),
             std::string(kMsgPrefix) +
                "ICustGenerateSysprepConfigGuestOS)Unsupported guest operating system.");
}

TEST_F(CabrixTest, AFullNameOutsideTheCodePagePassesForVista)
{
   XpSettings();
   Setting("userData/fullName", "Ann \xe4\xb8\x80");
   std::string e = PostBundle(Inputs(5));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(Answer().find("FullName=Ann \xe4\xb8\x80\r\n"), std::string::npos);
}

TEST_F(CabrixTest, DeletionsAreQuotedAndRunByTheGuestTool)
{
   XpSettings();
   AddElement(vm + kSettings + "miniSetupCmds/", "", "");
   AddElement(vm + kSettings + "miniSetupCmds/", "cmdLine", "second.cmd");
   LogCapture log;
   std::string e = PostBundle(Inputs(3), {"old files.txt", "evil\" & del x", "last.txt"});
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(log.Count("ICustAddCmdLine - Encountered illegal empty 'Initialization Script'. "
                       "Ignoring it."), 1u);
   EXPECT_EQ(log.Count("ICustAddCmdLine - Encountered illegal empty file name. Ignoring it."), 1u);
   std::string answer = Answer();
   const char *expected =
      "[Commands.Phase0]\r\n"
      "Command0=init.cmd /quiet\r\n"
      "Command1=second.cmd\r\n"
      "Command2=quenfin.exe -deleteFile \"C:\\imgcust\\old files.txt\"\r\n"
      "Command3=quenfin.exe -deleteFile \"C:\\imgcust\\last.txt\"\r\n"
      "Command4=quenfin.exe -deleteFile \"C:\\imgcust\\quenfin.exe\"\r\n"
      "Command5=quenfin.exe\r\n";
   ASSERT_NE(answer.find(expected), std::string::npos) << answer;

   /* The guest tool run with that line deletes exactly the file it names. */
   std::string guest = root_->path("drives/c/imgcust");
   ASSERT_TRUE(std::filesystem::create_directories(guest));
   Write(guest + "/old files.txt", "1");
   Write(guest + "/old", "2");
   std::string line = "quenfin.exe -deleteFile \"C:\\imgcust\\old files.txt\"";
   char **argv = PlatProcess_SplitCommandLine(line.c_str());
   ASSERT_NE(argv, nullptr);
   std::vector<std::string> args = {QUENFIN_PROGRAM};
   for (int i = 1; argv[i] != nullptr; i++) {
      args.push_back(argv[i]);
   }
   PlatProcess_FreeArgv(argv);
   EXPECT_EQ(args.size(), 3u);
   EXPECT_EQ(TestSupport_RunToFile(args, root_->path("quenfin.out")), 0);
   EXPECT_FALSE(File_PathExists((guest + "/old files.txt").c_str()));
   EXPECT_TRUE(File_PathExists((guest + "/old").c_str()));
}

TEST_F(CabrixTest, TheAdministratorPasswordIsASettingKeptOutOfTheLog)
{
   XpSettings();
   std::string e = PostBundle(Inputs(3));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(Answer().find("AdminPassword=*\r\n"), std::string::npos);

   Setting("userData/adminPassword", "Adm1n-Secret");
   LogCapture log;
   e = PostBundle(Inputs(3));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(Answer().find("AdminPassword=Adm1n-Secret\r\n"), std::string::npos);
   EXPECT_EQ(log.Text().find("Adm1n-Secret"), std::string::npos);
}

/* The files below dir (relative paths, sorted) whose bytes hold any of the needles. */
std::vector<std::string>
FilesHolding(const std::string &dir, const std::vector<std::string> &needles)
{
   std::vector<std::string> found;
   std::error_code ec;
   for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) {
         continue;
      }
      std::string bytes = TestSupport_ReadFile(it->path().string());
      for (const std::string &needle : needles) {
         if (bytes.find(needle) != std::string::npos) {
            found.push_back(std::filesystem::relative(it->path(), dir).string());
            break;
         }
      }
   }
   EXPECT_FALSE(ec) << ec.message();
   std::sort(found.begin(), found.end());
   return found;
}

struct LeftBehindCase {
   const char *name;
   const char *missingResource;   /* a file of "Resources" removed first, or nullptr */
   const char *marlitSwitch;
   bool succeeds;
};

TEST_F(CabrixTest, NoFileButTheAnswerFileAndTheBundleHoldsAPassword)
{
   const std::vector<std::string> passwords = {"Adm1n-Pw-4417", "dj-Secret-9"};
   const std::string answer = "out/sysimage/imgCustAnswer.inf";
   const LeftBehindCase cases[] = {
      {"success", nullptr, nullptr, true},
      {"the bundle refused", nullptr, "Marlit_CreateSysprepFilePackage:MarlitError", false},
      {"no preparation tool", "pretorn.exe", nullptr, false},
      {"a runtime file missing after the answer file", "msvcp80.dll", nullptr, false},
   };
   for (const LeftBehindCase &c : cases) {
      SCOPED_TRACE(c.name);
      FreshMachine();
      std::string tmp = root_->path("tmp");
      ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
      ScopedEnv tmpdir("TMPDIR", tmp.c_str());
      XpSettings();
      Setting("userData/adminPassword", passwords[0]);
      if (c.missingResource != nullptr) {
         ASSERT_EQ(unlink((bin + "/Resources/" + c.missingResource).c_str()), 0);
      }
      ScopedEnv marlit("PQ_MARLIT_THROW", c.marlitSwitch);
      LogCapture log;
      std::string e = PostBundle(Inputs(3));
      EXPECT_EQ(Get(e + "status"), c.succeeds ? "done" : "error")
         << Get(e + "status/error/errMsg");

      /* The whole machine root: output, resources, registry, temporary files. */
      std::vector<std::string> holding = FilesHolding(root_->path(), passwords);
      if (c.succeeds) {
         EXPECT_NE(std::find(holding.begin(), holding.end(), answer), holding.end());
         holding.erase(std::remove_if(holding.begin(), holding.end(),
                                      [&](const std::string &f) {
                                         return f == answer || f == "out/imgCustBundle.cab";
                                      }),
                       holding.end());
      }
      EXPECT_EQ(holding, std::vector<std::string>{});
      EXPECT_EQ(File_PathExists((out + "/sysimage/imgCustAnswer.inf").c_str()), c.succeeds);
      EXPECT_EQ(File_PathExists((out + "/imgCustBundle.cab").c_str()), c.succeeds);
      for (const std::string &password : passwords) {
         EXPECT_EQ(log.Text().find(password), std::string::npos) << log.Text();
      }
   }
}

}  // namespace
