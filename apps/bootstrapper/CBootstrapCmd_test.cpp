/*
 * CBootstrapCmd_test.cpp --
 *
 *    The bootstrap run end to end: installers made by the pack command
 *    with a script and operation modules, started as real processes;
 *    their exit codes, logs, the recorder module's file of Execute and
 *    Rollback calls, and the extraction directory.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootstrapper/CRegistryHive.h"
#include "bootstrapper/CString.h"
#include "bootstrapper/testHelpers/logLines.h"
#include "bootstrapper/testHelpers/packedInstaller.h"
#include "bootstrapper/testHelpers/runProgram.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

namespace {

using BootstrapRun = PackedInstaller;

const char kRecorderScript[] =
   "Import('recorderModule.so')\n"
   "local a, b = Step(2, 'x', 'y')\n"
   "Log('results ' .. a .. b)\n"
   "local c = Other(0x20001, 'r')\n"
   "Log('one result ' .. c)\n"
   "DoOperation('Step', 0)\n"
   "if A(GetSetting('fail', '0')) == '1' then Step(0x80000) end\n"
   "Log('done')\n";

TEST_F(BootstrapRun, OperationsRunAndAFailureRollsBackEveryOneNewestFirst)
{
   Pack(kRecorderScript, {"recorderModule.so"});
   std::string record = root_.path("record.txt");

   Result ok = Setup({"/s", "/z", "recorder_file=" + record});
   EXPECT_EQ(ok.code, 0) << ok.log;
   EXPECT_NE(ok.log.find("CBootstrapCmd::LuaLog: results xy"), std::string::npos);
   EXPECT_NE(ok.log.find("CBootstrapCmd::LuaLog: one result r"), std::string::npos);
   EXPECT_NE(ok.log.find("Operation 'Other' completed successfully with return code 131073"),
             std::string::npos);
   EXPECT_NE(ok.log.find("CBootstrapCmd::LuaLog: done"), std::string::npos);
   EXPECT_NE(ok.log.find("  SettingsDB:"), std::string::npos);
   EXPECT_NE(ok.log.find(record + " = recorder_file"), std::string::npos);
   EXPECT_TRUE(CRegistryHive(HKEY_LOCAL_MACHINE, 0xF003F)
                  .ValueExists(u"Software\\Pelqar, Inc.\\NeedReboot", u"Brant"));
   EXPECT_EQ(ReadFile(record), "Execute Step 2 Step\nExecute Other 131073 Other\n"
                               "Execute Step 0 Step\n");
   EXPECT_TRUE(Entries(tmp_, "pelqar_").empty()) << "the extraction directory is removed";
   unlink(record.c_str());

   Result failed = Setup({"/s", "/z", "recorder_file=" + record, "fail=1"});
   EXPECT_EQ(failed.code, 37) << failed.log;
   EXPECT_NE(failed.log.find("CBootstrapCmd::RunOperation: Operation 'Step' failed!"),
             std::string::npos);
   EXPECT_NE(failed.log.find("  Rolling Back - ops:4"), std::string::npos);
   EXPECT_NE(failed.log.find("  Completed Rollback"), std::string::npos);
   EXPECT_EQ(failed.log.find("CBootstrapCmd::LuaLog: done"), std::string::npos);
   EXPECT_NE(failed.log.find("1 = fail"), std::string::npos);
   EXPECT_EQ(ReadFile(record),
             "Execute Step 2 Step\nExecute Other 131073 Other\nExecute Step 0 Step\n"
             "Execute Step 524288 Step\n"
             "Rollback Step 524288\nRollback Step 0\nRollback Other 131073\nRollback Step 2\n");
   EXPECT_TRUE(Entries(tmp_, "pelqar_").empty());
}

TEST_F(BootstrapRun, AModulesFatalErrorAndAnUnknownNameEndTheRun)
{
   Pack("Import('fatalModule.so', 'nullCreateModule.so', 'recorderModule.so')\n"
        "local which = A(GetSetting('which', ''))\n"
        "if which == 'explode' then Explode() end\n"
        "if which == 'unknown' then DoOperation('Nobody') end\n"
        "if which == 'null' then Nothing() end\n"
        "if which == 'throw' then Step('throw') end\n"
        "if which == 'noname' then DoOperation() end\n",
        {"fatalModule.so", "nullCreateModule.so", "recorderModule.so"});
   Result r = Setup({"/z", "which=explode"});
   EXPECT_EQ(r.code, 26);
   EXPECT_EQ(r.err, "Setup.exe\nThe MSI 'first payload' failed.\nsecond payload\n");
   struct Row {
      const char *which;
      int code;
   } rows[] = {{"unknown", 28}, {"null", 24}, {"throw", 1}, {"noname", 2}, {"", 0}};
   for (const Row &row : rows) {
      r = Setup({"/s", "/z", std::string("which=") + row.which});
      EXPECT_EQ(r.code, row.code) << row.which << r.log;
   }
}

TEST_F(BootstrapRun, BlankNamesRunTheirOperationAndABadNameCannotBeIntegrated)
{
   std::string record = root_.path("record.txt");
   Pack("T = {}\n"
        "Import('namesModule.so')\n"
        "Install_Files(0)\n"
        "T.Copy(0)\n"
        "Log('a is ' .. type(a) .. ', b is ' .. type(b))\n"
        "a(0)\n"
        "if A(GetSetting('bad', '')) == '1' then Import('badNamesModule.so') end\n",
        {"namesModule.so", "badNamesModule.so"});
   Result r = Setup({"/s", "/z", "recorder_file=" + record});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: a is function, b is nil"), std::string::npos);
   EXPECT_EQ(ReadFile(record), "Execute Install Files 0 Install Files\nExecute T.Copy 0 T.Copy\n"
                               "Execute a,b 0 a,b\n");
   r = Setup({"/s", "/z", "bad=1"});
   EXPECT_EQ(r.code, 49);
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaImport: Failed to integrate Check'A with the lua "
                        "environment"),
             std::string::npos);
}

TEST_F(BootstrapRun, TheExtractionDirectoryIsANewPrivateOne)
{
   Pack("Log('dir ' .. A(GetSetting('extraction_dir', '')))\n"
        "local f = io.open(A(GetSetting('extraction_dir', '')) .. '/own.txt', 'w')\n"
        "f:write('x') f:close()\n",
        {});
   /* Every name of the next seconds is taken: the run moves on to "_1". */
   time_t now = time(nullptr);
   for (time_t t = now; t < now + 5; t++) {
      std::string taken = tmp_ + "/pelqar_" + std::to_string(static_cast<int32_t>(t));
      ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
      std::ofstream(taken + "/foreign.txt") << "not ours";
   }
   Result r = Setup({"/s"});
   EXPECT_EQ(r.code, 0) << r.log;
   size_t at = r.log.find("CBootstrapCmd::LuaLog: dir ");
   ASSERT_NE(at, std::string::npos);
   std::string dir = r.log.substr(at + 27, r.log.find('\r', at) - at - 27);
   EXPECT_EQ(dir.substr(dir.size() - 2), "_1") << dir;
   EXPECT_EQ(access(dir.c_str(), F_OK), -1) << "removed at the end";
   EXPECT_EQ(Entries(tmp_, "pelqar_").size(), 5u) << "the taken ones are left as they were";
   for (const std::string &name : Entries(tmp_, "pelqar_")) {
      EXPECT_EQ(ReadFile(tmp_ + "/" + name + "/foreign.txt"), "not ours");
   }

   /* A directory named by /T is used as it is and keeps its other files. */
   std::string given = root_.path("given");
   ASSERT_EQ(mkdir(given.c_str(), 0755), 0);
   std::ofstream(given + "/keep.txt") << "keep";
   std::string backslashed = given;
   for (char &c : backslashed) {
      c = c == '/' ? '\\' : c;
   }
   r = Setup({"/s", "/T", backslashed});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_EQ(ReadFile(given + "/keep.txt"), "keep");
}

TEST_F(BootstrapRun, AStopSignalRollsTheRunBackRemovesItsDirectoryAndGivesTheInstanceBack)
{
   Pack("Log('spin ' .. A(GetSetting('spin', '0')))\n"
        "while A(GetSetting('spin', '0')) == '1' do tostring(1) end\n",
        {});
   struct Row {
      int signal;
      std::vector<std::string> args;
      std::string err;
   } rows[] = {
      {SIGINT, {"/s", "/z", "spin=1"}, ""},
      {SIGTERM, {"/z", "spin=1"},
       "Setup.exe\nStopped by signal 15 (Terminated); the installer rolled back what it had "
       "done\n"},
      {SIGHUP, {"/s", "/z", "spin=1"}, ""},
   };
   std::string errPath = root_.path("running.err");
   for (const Row &row : rows) {
      pid_t pid = StartProgram(root_.path("drives/c/out/Setup.exe"), row.args, errPath);
      ASSERT_GT(pid, 0);
      bool spinning =
         TestSupport_WaitUntil([&] { return PeekLogs().find("LuaLog: spin 1") != std::string::npos; });
      EXPECT_TRUE(spinning) << PeekLogs();
      EXPECT_EQ(Entries(tmp_, "pelqar_").size(), 1u);
      /* Its log stays for the checks below: not through Run. */
      ProgramResult second =
         RunProgram(root_.path("drives/c/out/Setup.exe"), {"/s"}, root_.path("second.err"));
      EXPECT_EQ(second.code, 27) << "one runs";
      kill(pid, row.signal);
      ProgramResult stopped = FinishProgram(pid, errPath);
      EXPECT_EQ(stopped.code, 128 + row.signal) << row.signal;
      EXPECT_EQ(stopped.err, row.err);
      EXPECT_TRUE(Entries(tmp_, "pelqar_").empty()) << "its directory went with the rollback";
      std::string log = PeekLogs();
      EXPECT_NE(log.find("StopThread: Signal " + std::to_string(row.signal)), std::string::npos);
      EXPECT_NE(log.find("  Completed Rollback"), std::string::npos) << log;
      EXPECT_NE(log.find("wWinMain:Checking exceptions [29]"), std::string::npos);
      Result next = Run(root_.path("drives/c/out/Setup.exe"), {"/s"});
      EXPECT_EQ(next.code, 0) << "the instance was given back: " << next.log;
   }
}

TEST_F(BootstrapRun, TheModeOfANewExtractionDirectoryIsPrivate)
{
   Pack("local f = io.popen('stat -c %a ' .. A(GetSetting('extraction_dir', '')))\n"
        "Log('mode ' .. f:read('*l')) f:close()\n",
        {});
   Result r = Setup({"/s"});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: mode 700"), std::string::npos) << r.log;
}

TEST_F(BootstrapRun, AnOperationLendsTheInstanceMutexAndTakesItBack)
{
   Pack("if A(GetSetting('second', '')) == '1' then Log('second ran') return end\n"
        "Import('posterModule.so')\n"
        "Post(0x83E8, A(GetSetting('go1', '')))\n"
        "Post(0x83E9, A(GetSetting('go2', '')))\n",
        {"posterModule.so"});
   std::string go1 = root_.path("go1"), go2 = root_.path("go2");
   std::string program = root_.path("drives/c/out/Setup.exe");
   std::vector<std::string> args = {program, "/s", "/z", "go1=" + go1, "go2=" + go2};
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   pid_t first;
   ASSERT_EQ(posix_spawn(&first, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

   /* The number of the first's operations begun, from the logs. */
   auto posts = [&] {
      size_t n = 0;
      for (const std::string &name : Entries(tmp_, "pqsetup.")) {
         std::string log = ReadLog(tmp_ + "/" + name);
         for (size_t at = 0; (at = log.find("test module: Execute Post", at)) != std::string::npos;
              at++) {
            n++;
         }
      }
      return n;
   };
   auto waitPosts = [&](size_t n) {
      for (int i = 0; i < 1200 && posts() < n; i++) {
         usleep(50000);
      }
      return posts();
   };
   ASSERT_EQ(waitPosts(1), 1u);
   /* While the first waits for go1 inside its operation, the mutex is
    * lent: a second installer runs to its end. */
   int second = -1;
   for (int i = 0; i < 600 && second != 0; i++) {
      second = RunProgram(program, {"/s", "/z", "second=1"}, root_.path("e2")).code;
      if (second != 0) {
         EXPECT_EQ(second, 27);
         usleep(50000);
      }
   }
   EXPECT_EQ(second, 0) << "the lent mutex lets a second installer run";
   std::ofstream(go1) << "";
   ASSERT_EQ(waitPosts(2), 2u);
   /* After 0x83E9 the first holds it again while it waits for go2. */
   int third = 0;
   for (int i = 0; i < 600 && third != 27; i++) {
      third = RunProgram(program, {"/s", "/z", "second=1"}, root_.path("e3")).code;
      if (third != 27) {
         usleep(50000);
      }
   }
   EXPECT_EQ(third, 27) << "the mutex is taken back";
   std::ofstream(go2) << "";
   int status = 0;
   waitpid(first, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   for (const std::string &name : Entries(tmp_, "pqsetup.")) {
      std::string log = ReadLog(tmp_ + "/" + name);
      if (log.find("Execute Post") != std::string::npos && HasFailure()) {
         ADD_FAILURE() << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      }
      unlink((tmp_ + "/" + name).c_str());
   }
}

TEST_F(BootstrapRun, AModuleAsksForTheInstallerToBeDeletedAtTheEnd)
{
   Pack("Import('deleteOnExitModule.so') Mark()\n", {"deleteOnExitModule.so"});
   Result r = Setup({"/s"});
   EXPECT_EQ(r.code, 0) << r.log;
   std::string program = root_.path("drives/c/out/Setup.exe");
   /* The batch that deletes it runs detached once the installer ended. */
   for (int i = 0; i < 600 && access(program.c_str(), F_OK) == 0; i++) {
      usleep(50000);
   }
   EXPECT_EQ(access(program.c_str(), F_OK), -1);
}

TEST_F(BootstrapRun, AReRunAfterARestartResumesWithTheStoredLine)
{
   Pack("local mode = A(GetSetting('mode', ''))\n"
        "Log('mode ' .. mode)\n"
        "if A(GetSetting('action', '')) == 'clean' then Log('resumed run')\n"
        "elseif mode == 'resume' then StartReboot(true, false, '/clean') end\n"
        "if mode == 'restart' then StartReboot(false, true) end\n"
        "if mode == 'numbers' then StartReboot(0, 1) end\n",
        {});
   const char16_t resumeKey[] = u"Software\\Pelqar, Inc.\\Installer";
   const char16_t runOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
   CRegistryHive hive(HKEY_CURRENT_USER, 0xF003F);
   std::string program = root_.path("drives/c/out/Setup.exe");

   Result r = Setup({"/s", "/z", "mode=resume"});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_EQ(r.log.find("Rolling Back"), std::string::npos);
   EXPECT_EQ(CStr::ToUtf8(hive.GetString(resumeKey, u"BrantResume")),
             "\"" + program + "\" /s /z mode=resume /clean");
   EXPECT_EQ(CStr::ToUtf8(hive.GetString(runOnceKey, u"Pelqar Run Installer After Reboot")),
             "\"" + program + "\" /resume");
   EXPECT_EQ(ReadFile(root_.path("recorders/shutdown.log")), "") << "no restart asked for";

   /* The next start with /resume runs the stored line once. */
   r = Setup({"/resume"});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_NE(r.log.find("CBootstrapCmd::LuaLog: resumed run"), std::string::npos) << r.log;
   EXPECT_FALSE(hive.ValueExists(resumeKey, u"BrantResume"));

   r = Setup({"/s", "/z", "mode=restart"});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_FALSE(hive.ValueExists(resumeKey, u"BrantResume"));
   EXPECT_EQ(ReadFile(root_.path("recorders/shutdown.log")), "ExitWindowsEx flags=0x2\n");

   /* Numbers are not booleans: the defaults hold (resume, no restart). */
   r = Setup({"/s", "/z", "mode=numbers"});
   EXPECT_EQ(r.code, 0) << r.log;
   EXPECT_TRUE(hive.ValueExists(resumeKey, u"BrantResume"));
   EXPECT_EQ(ReadFile(root_.path("recorders/shutdown.log")), "ExitWindowsEx flags=0x2\n");
}

}  // namespace
