/*
 * workerCmds_test.cpp --
 *
 *    The worker commands over the object services' call log, their
 *    result mapping, the set-up command, the system facts, the companion
 *    program and the diagnostic report.
 */
#include "configcli64/configcliTestUtil.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/platCom.h"
#include "platform/platDynLib.h"
#include "platform/platWinVersion.h"

namespace {

/* The services' call lines of a run ("service operation ..."), in order. */
std::vector<std::string>
Calls(const std::string &err)
{
   std::vector<std::string> calls;
   for (const std::string &line : Lines(err)) {
      size_t at = line.find("service operation ");
      if (at != std::string::npos) {
         calls.push_back(line.substr(at + 18));
      }
   }
   return calls;
}

struct WorkerCase {
   const char *line;
   const char *call;     /* the one call expected */
   int32_t answer;       /* stored as the operation's answer, -1: none */
   int32_t flag;         /* stored as its out flag */
   int32_t result;
};

const WorkerCase workerCases[] = {
   {"run op03", "3(1, 1)", -1, 0, 1},
   {"run op03", "3(1, 1)", 0, 0, 0},
   {"run op11", "11(0, 0, 0)", -1, 0, 1},
   {"run op27", "27(0, flag)", -1, 1, 1},
   {"run op28a", "28(0, 1, 1, 0, flag)", -1, 0, 1},
   {"run op28b", "28(0, 1, 1, 1, flag)", 0, 0, 0},
   {"run op29", "29()", -1, 0, 1},
   {"run op16on pqnet4", "16(pqnet4, 1)", -1, 0, 1},
   {"run op57", "57()", 0, 0, 0},
   {"run op71b", "71(0, 1, 1, flag)", -1, 0, 1},
   {"run op02", "2(1, 1)", -1, 0, 12},
   {"run op02", "2(1, 1)", 0, 0, 4},
   {"run op05", "5()", -1, 0, 12},
   {"run op42 pqnet2", "42(pqnet2)", -1, 0, 12},
   {"run op01", "1(0, 1, 1, flag)", -1, 1, 28},
   {"run op01", "1(0, 1, 1, flag)", 0, 1, 20},
   {"run op30", "30(flag)", 0, 0, 4},
   {"run op22 pqnet7", "22(pqnet7, 1, 1, 0, flag)", -1, 1, 28},
   {"run op16off pqnet3", "16(pqnet3, 0)", 2, 0, 0},     /* single: exactly 1 */
   {"run op41 pqnet3", "41(pqnet3, 0, flag)", -1, 1, 28},
   {"run op18 pqnet3", "18(pqnet3)", -1, 0, 1},
   {"run op43", "43()", 7, 0, 7},
   {"run op45 pqnet1   some text", "45(pqnet1, \"some text\")", 0, 0, 1},
   {"run op45 pqnet1", "45(pqnet1, null)", 1, 0, 0},
   {"run op71a", "71(0, 1, 1, flag)", 2, 0, 0},
   {"run op77off pqnet5", "77(pqnet5, 0)", 0, 0, 1},
   {"run op78on pqnet5 subnet6", "78(pqnet5, subnet6, 1)", -1, 0, 1},
   {"run op83 a text", "83(\"a text\")", 0, 0, 1},
   {"run legacy", nullptr, -1, 0, 0},
};

}  // namespace

TEST(ConfigcliWorker, OperationsAndResults)
{
   TempRoot root;
   LogLevels levels(CLILOG_DETAIL);
   for (const WorkerCase &c : workerCases) {
      SCOPED_TRACE(c.line);
      std::string number = std::string(c.call != nullptr ? c.call : "0").substr(
         0, std::string(c.call != nullptr ? c.call : "0").find('('));
      if (c.answer >= 0) {
         ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, ("Answer" + number).c_str(), (uint32_t)c.answer));
      }
      ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, ("Flag" + number).c_str(), (uint32_t)c.flag));
      Captured r = RunLine(c.line);
      EXPECT_EQ(r.result, c.result);
      std::vector<std::string> calls = Calls(r.err);
      if (c.call != nullptr) {
         ASSERT_EQ(calls.size(), 1u) << r.err;
         EXPECT_EQ(calls[0], c.call);
      } else {
         EXPECT_TRUE(calls.empty());
      }
      PlatReg_DeleteTree(HKEY_LOCAL_MACHINE, CLI_OBJSVC_KEY);
   }
}

TEST(ConfigcliWorker, ObjectOrAllRunsTenTimes)
{
   TempRoot root;
   LogLevels levels(CLILOG_DETAIL);
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "Answer19", 0));
   Captured r = RunLine("run op19 ALL");
   EXPECT_EQ(r.result, 0);
   std::vector<std::string> calls = Calls(r.err);
   ASSERT_EQ(calls.size(), 10u);
   EXPECT_EQ(calls[0], "19(pqnet0)");
   EXPECT_EQ(calls[9], "19(pqnet9)");
   EXPECT_EQ(Calls(RunLine("run op70 all").err).size(), 10u);
   EXPECT_EQ(RunLine("run op70 all").result, 1);
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "Answer41", 1));
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "Flag41", 1));
   EXPECT_EQ(RunLine("run op41 all").result, 1) << "every run succeeded";
}

TEST(ConfigcliWorker, SetUpDefaultsAndOperation73)
{
   TempRoot root;
   LogLevels levels(CLILOG_DETAIL);
   Captured r = RunLine("run defaults");
   EXPECT_EQ(r.result, 1);
   EXPECT_EQ(Calls(r.err),
             (std::vector<std::string>{"1(0, 1, 1, flag)", "2(1, 1)", "3(1, 1)", "4(1, 1)",
                                       "16(pqnet1, 1)", "17(pqnet8, 1)", "16(pqnet8, 1)",
                                       "18(pqnet1)", "18(pqnet8)", "19(pqnet8)", "20()", "21()",
                                       "22(pqnet1, 1, 1, 0, flag)",
                                       "22(pqnet8, 1, 1, 0, flag)"}));
   r = RunLine("run op73  \"\"first\"\"  second part\tcut");
   EXPECT_EQ(r.result, 1);
   std::vector<std::string> calls = Calls(r.err);
   ASSERT_EQ(calls.size(), 3u) << r.err;
   EXPECT_EQ(calls[0], "72()");
   EXPECT_EQ(calls[1].substr(0, 27), "73(\"first\", \"second part\", ");
   r = RunLine("run op73 \"only\"");
   EXPECT_EQ(r.result, 0);
   EXPECT_TRUE(Calls(r.err).empty());
   r = RunLine("run op79full");
   EXPECT_EQ(Calls(r.err).size(), 4u);
   r = RunLine("run op79lite");
   EXPECT_EQ(Calls(r.err).size(), 3u);
}

TEST(ConfigcliWorker, ProgramExitCodes)
{
   TempRoot root;
   const struct {
      const char *args;
      const char *answer;   /* "Answer<n>=v Flag<n>=v" written first */
      int code;
   } cases[] = {
      {"-- run op02", "Answer2 0", 4},
      {"-- run op02", "Answer2 1", 12},
      {"-- run op01", "Flag1 1", 28},
      {"-- run op01", "Answer1 0", 20},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.args);
      std::string name = c.answer;
      uint32_t value = (uint32_t)atoi(name.substr(name.find(' ') + 1).c_str());
      ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, name.substr(0, name.find(' ')).c_str(), value));
      ToolRun run = RunTool(root, c.args);
      EXPECT_EQ(run.code, c.code);
      EXPECT_EQ(run.out, CLI_WORD_SUCCESS "\n");
   }
}

/* ---- The companion program ---- */

namespace {

void
InstallCompanion(const std::string &dir, const std::string &body)
{
   TestSupport_RunCommand("mkdir -p '" + dir + "'");
   std::string path = dir + "/" CLI_COMPANION_NAME;
   ASSERT_TRUE(TestSupport_WriteFile(path, "#!/bin/sh\n" + body + "\n"));
   ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

}  // namespace

TEST(ConfigcliCompanion, ExitCodesMapToSuccessAndFlag)
{
   TempRoot root;
   std::string dir = root.path("product");
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, WideBytes(dir)));
   const struct {
      int code;
      int32_t success;
      int32_t flag;
   } cases[] = {{4, 0, 0}, {12, 1, 0}, {20, 0, 1}, {28, 1, 1}, {32, 0, 0}, {3, 0, 0}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      InstallCompanion(dir, "echo \"$@\" > '" + root.path("args") + "'; exit " +
                               std::to_string(c.code));
      int32_t success = -1, flag = 0;
      EXPECT_EQ(Capture([&] {
                   return Tool_RunCompanion(CLI_COMPANION_MODE_PRODUCT, u"7", u"pqnet2", &success,
                                            &flag);
                }).result, 1);
      EXPECT_EQ(success, c.success);
      EXPECT_EQ(flag, c.flag);
      EXPECT_EQ(TestSupport_ReadFile(root.path("args")), "7 pqnet2\n");
   }
   /* Done and flag operations are carried out by it when the directory holds it. */
   InstallCompanion(dir, "echo \"$@\" > '" + root.path("args") + "'; exit 28");
   EXPECT_EQ(RunLine("run op44 pqnet6").result, 12);
   EXPECT_EQ(TestSupport_ReadFile(root.path("args")), "44 pqnet6\n");
   EXPECT_EQ(RunLine("run op01").result, 28);
   EXPECT_EQ(TestSupport_ReadFile(root.path("args")), "1\n");
   EXPECT_EQ(RunLine("run op03").result, 1) << "a plain operation is the services' own";
   ToolRun run = RunTool(root, "-- run op40");
   EXPECT_EQ(run.code, 28);
}

TEST(ConfigcliCompanion, SecondDirectoryAndAProgramThatDoesNotEnd)
{
   TempRoot root;
   std::string dir = root.path("product");
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, WideBytes(dir)));
   InstallCompanion(dir, "exit 12");
   int32_t success = 0, flag = 0;
   EXPECT_EQ(Capture([&] {
                return Tool_RunCompanion(CLI_COMPANION_MODE_SECOND, u"1", nullptr, &success,
                                         &flag);
             }).result, 1);
   EXPECT_EQ(success, 1) << "no second directory: the product directory";
   std::string second = root.path("second");
   ASSERT_TRUE(WriteValue(CLI_INSTALL_ROOT "\\" CLI_SECOND_PRODUCT, CLI_VALUE_PRODUCT_DIR, REG_SZ,
                          WideBytes(second)));
   InstallCompanion(second, "exit 28");
   EXPECT_EQ(Capture([&] {
                return Tool_RunCompanion(CLI_COMPANION_MODE_SECOND, u"1", nullptr, &success,
                                         &flag);
             }).result, 1);
   EXPECT_EQ(flag, 1);

   /* Still running after the last of the 31 waits (scaled down): stopped with 32. */
   InstallCompanion(dir, "exec tail -f /dev/null");
   Tool_SetCompanionWaitStep(20);
   success = 7;
   flag = 0;
   Captured r = Capture([&] {
      return Tool_RunCompanion(CLI_COMPANION_MODE_PRODUCT, u"1", nullptr, &success, &flag);
   });
   Tool_SetCompanionWaitStep(0);
   EXPECT_EQ(r.result, 1);
   EXPECT_EQ(success, 0);
   EXPECT_NE(r.out.find("waiting for the companion (31)"), std::string::npos);
   EXPECT_EQ(r.out.find("waiting for the companion (32)"), std::string::npos);
   EXPECT_NE(r.out.find("did not end"), std::string::npos);

   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ,
                          WideBytes(root.path("nothing"))));
   EXPECT_EQ(Capture([&] {
                return Tool_RunCompanion(CLI_COMPANION_MODE_PRODUCT, u"1", nullptr, &success,
                                         &flag);
             }).result, 0);
}

/* ---- System facts ---- */

TEST(ConfigcliSystem, VersionArchitectureAndCom)
{
   const struct {
      uint32_t major, minor;
      int32_t xp, vista;
   } versions[] = {{5, 0, 0, 0}, {5, 1, 1, 0}, {5, 2, 1, 0}, {6, 0, 1, 1}, {10, 0, 1, 1}};
   for (const auto &v : versions) {
      PlatWinVersion record;
      PlatWinVersion_GetDefault(&record);
      record.major = v.major;
      record.minor = v.minor;
      PlatWinVersion_Set(&record);
      Sys_ResetCache();
      EXPECT_EQ(Capture(Sys_IsXpOrLater).result, v.xp) << v.major << "." << v.minor;
      EXPECT_EQ(Capture(Sys_IsVistaOrLater).result, v.vista) << v.major << "." << v.minor;
   }
   PlatWinVersion record;
   PlatWinVersion_GetDefault(&record);
   record.available = false;
   PlatWinVersion_Set(&record);
   Sys_ResetCache();
   EXPECT_EQ(Capture(Sys_IsVistaOrLater).result, 1) << "an unknown version counts as later";

   const struct {
      uint16_t architecture;
      bool wow64;
      bool hide;
      int32_t is64;
   } arches[] = {{9, false, false, 1},  {6, false, false, 1}, {0, false, false, 0},
                 {0, true, false, 1},   {5, false, false, 0}, {9, false, true, 0}};
   for (const auto &a : arches) {
      PlatWinVersion_GetDefault(&record);
      record.nativeArchitecture = a.architecture;
      record.isWow64 = a.wow64;
      PlatWinVersion_Set(&record);
      PlatDynLib_HideBuiltin("kernel32.dll", "GetNativeSystemInfo", a.hide);
      Sys_ResetCache();
      EXPECT_EQ(Capture(Sys_Is64BitOs).result, a.is64) << a.architecture << " " << a.wow64;
      EXPECT_EQ(Capture(Sys_IsWow64).result, a.wow64 ? 1 : 0);
      PlatDynLib_HideBuiltin("kernel32.dll", "GetNativeSystemInfo", false);
   }
   PlatWinVersion_Set(nullptr);
   Sys_ResetCache();
   char16_t path[CLI_PATH_CHARS];
   EXPECT_EQ(Capture([&] { return Sys_GetWow64Path(u"x.sys", true, path, CLI_PATH_CHARS); }).result,
             1);
   char *narrow = Cli_Narrow(path);
   EXPECT_STREQ(narrow, "C:\\Windows\\SysWOW64\\drivers\\x.sys");
   free(narrow);
   EXPECT_EQ(Capture([] { return Sys_SetFsRedirection(false); }).result, 1);

   EXPECT_EQ(Capture(Sys_InitCom).result, 1);
   Sys_UninitCom();
   PlatCom_SetInitializeAnswer(PLATCOM_APARTMENTTHREADED, PLATCOM_RPC_E_CHANGED_MODE);
   PlatCom_SetSecurityAnswer(PLATCOM_RPC_E_TOO_LATE);
   LogLevels levels(CLILOG_DETAIL);
   int32_t before = PlatCom_ThreadInitCount();
   Captured r = Capture(Sys_InitCom);
   EXPECT_EQ(r.result, 1);
   EXPECT_NE(r.err.find("multithreaded"), std::string::npos);
   EXPECT_NE(r.err.find("set already"), std::string::npos);
   EXPECT_EQ(PlatCom_ThreadInitCount(), before + 1);
   Sys_UninitCom();
   PlatCom_SetInitializeAnswer(PLATCOM_MULTITHREADED, PLATCOM_RPC_E_CHANGED_MODE);
   EXPECT_EQ(Capture(Sys_InitCom).result, 0);
   PlatCom_SetInitializeAnswer(PLATCOM_APARTMENTTHREADED, PLATCOM_S_OK);
   PlatCom_SetInitializeAnswer(PLATCOM_MULTITHREADED, PLATCOM_S_OK);
   PlatCom_SetSecurityAnswer(PLATCOM_S_OK);
}

/* ---- The report ---- */

TEST(ConfigcliReport, TwoRunsAppendTwoReports)
{
   TempRoot root;
   ASSERT_EQ(RunTool(root, "-- net pqnet3 address 10.3.0.1").code, 1);
   ASSERT_TRUE(WriteDword(CLI_TOOL_KEY, CLI_VALUE_FLAG3, 1));
   ToolRun first = RunTool(root, "-- report");
   EXPECT_EQ(first.code, 1);
   EXPECT_NE(first.out.find("pqnet0: no information"), std::string::npos);
   std::string file = root.path("ProgramData/Pelqar/configcli/report.txt");
   std::string once = TestSupport_ReadFile(file);
   ASSERT_FALSE(once.empty());
   EXPECT_EQ(RunTool(root, "-- report").code, 1);
   EXPECT_EQ(TestSupport_ReadFile(file), once + once);
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0644u);
   /* The Part's order: flags, the objects, the third service, the second, the first, 75, 87. */
   std::vector<std::string> lines = Lines(once);
   ASSERT_GE(lines.size(), 10u);
   EXPECT_EQ(lines[0], "service report 76");
   EXPECT_EQ(lines[1], "check passed");
   EXPECT_EQ(lines[4], CLI_VALUE_FLAG5 " no");
   EXPECT_EQ(lines[5], CLI_VALUE_FLAG4 " yes");
   EXPECT_EQ(lines[6], CLI_VALUE_FLAG3 " yes");
   EXPECT_EQ(lines[7], CLI_VALUE_FLAG2 " no");
   EXPECT_NE(once.find("pqnet3 10.3.0.1 " CLI_DEFAULT_MASK "\npqnet3 FAILED 10.3.0.2 "),
             std::string::npos);
   size_t bridge = once.find("bridge state"), nat = once.find("translation service"),
          lease = once.find("lease service"), last = once.find("service report 75");
   EXPECT_LT(bridge, nat);
   EXPECT_LT(nat, lease);
   EXPECT_LT(lease, last);
   EXPECT_EQ(lines.back(), "service report 87");
}
