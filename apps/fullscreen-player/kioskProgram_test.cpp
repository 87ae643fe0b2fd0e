/*
 * kioskProgram_test.cpp --
 *
 *    The program pelqar-fullscreen run as a process of its own under a
 *    temporary machine root: its exit codes, the usage box, the command
 *    dispatch and the start-up and teardown lines of its log.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fullscreen-player/testHelpers/playerFixture.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"

extern char **environ;

namespace {

struct ProgramRun {
   int exitCode;        /* 0..255 as a shell sees it; -1 when it did not exit */
   std::string output;  /* standard output and error */
   std::string log;
};

class KioskProgramTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      logPath = root.path("fs.log");
      WritePrefs("fullScreenSwitch.cycleKey = \"0x7b,0x6\"\n"
                 "fullScreenSwitch.hostDirectKey = \"0x70,0x0\"\n");
   }

   void WritePrefs(const std::string &keys)
   {
      char *prefs = W32Util_GetAppDataPathWith("preferences.ini");
      ASSERT_NE(prefs, nullptr);
      ASSERT_TRUE(TestSupport_WriteFile(
         prefs, keys + "fullScreenSwitch.log.filename = \"" + logPath + "\"\n"));
      free(prefs);
   }

   ProgramRun Run(const std::vector<std::string> &args)
   {
      std::string out = root.path("out.txt");
      unlink(out.c_str());
      std::vector<std::string> all = {PELQAR_FULLSCREEN};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (std::string &a : all) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      pid_t pid = 0;
      ProgramRun run = {-1, "", ""};
      if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
         /* A player that does not end within a minute is stopped (and fails the case). */
         int status = 0;
         for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; i++) {
            usleep(10000);
         }
         if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
         }
         run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      run.output = TestSupport_ReadFile(out);
      run.log = TestSupport_ReadFile(logPath);
      unlink(logPath.c_str());
      return run;
   }

   TempRoot root;
   std::string logPath;
};

TEST_F(KioskProgramTest, WithoutArgumentsShowsTheUsageBoxAndExitsMinusTwoWithoutALog)
{
   ProgramRun run = Run({});
   EXPECT_EQ(run.exitCode, 254);
   EXPECT_EQ(run.output, TestSupport_ReadFile(std::string(PQ_KIOSK_TESTDATA) + "/usage.txt"));
   EXPECT_EQ(run.log, "");
}

TEST_F(KioskProgramTest, CommandLinesGiveTheirExitCodesAndLogLines)
{
   struct Case {
      std::vector<std::string> args;
      int exitCode;
      std::vector<std::string> lines;   /* in this order */
      bool usage;                       /* the usage box was shown */
   } cases[] = {
      {{"-bogus"}, 255, {"Did not recognize command: '-bogus'", "Initialization failed"}, true},
      {{"-list"},
       0,
       {"Pelqar Benchra: Pelqar Fullscreen Ondex", "Command line: \"", "\" \"-list\"",
        "List of active VMs:", "Clean exit."},
       false},
      {{"-LISTVMS"}, 0, {"List of active VMs:", "Clean exit."}, false},
      {{"-POWERON", "-s"},
       255,
       {"Option -s bad, ignoring", "Add: No config file specified.", "Command '-poweron' failed"},
       true},
      {{"-poweroff", "host"}, 255, {"Illegal call to OKVmlist_Remove(1)", "Command '-poweroff' failed"}, true},
      {{"-poweroff"}, 255, {"No VM specified in poweroff command."}, true},
      {{"-switchto", "nowhere"}, 255, {"-switchto: Can't find VM 'nowhere'"}, true},
      {{"-switchto", "host"}, 0, {"Clean exit."}, false},
   };
   for (const Case &c : cases) {
      ProgramRun run = Run(c.args);
      std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
      EXPECT_EQ(run.exitCode, c.exitCode) << what << "\n" << run.log;
      EXPECT_TRUE(InOrder(run.log, c.lines)) << what;
      EXPECT_EQ(run.output.find("is driven by command-line arguments") != std::string::npos, c.usage)
         << what << "\n" << run.output;
   }
}

TEST_F(KioskProgramTest, ListInAFirstInstanceShowsNoVirtualMachines)
{
   ProgramRun run = Run({"-list"});
   EXPECT_EQ(run.exitCode, 0);
   EXPECT_NE(run.output.find("No virtual machines."), std::string::npos) << run.output;
}

TEST_F(KioskProgramTest, EqualHostAndCycleKeysFailTheStartAndTearDownInOrder)
{
   WritePrefs("fullScreenSwitch.cycleKey = \"0x7b,0x6\"\n"
              "fullScreenSwitch.hostDirectKey = \"0x7b,0x6\"\n");
   ProgramRun run = Run({"-list"});
   EXPECT_EQ(run.exitCode, 255);
   EXPECT_TRUE(InOrder(run.log, {"Config file specifies same key for hostDirectKey and cycleKey",
                                 "InitKioskUI: fail", "Rux: last host disconnected",
                                 "Initialization failed"}));
   EXPECT_EQ(run.log.find("Clean exit."), std::string::npos);
}

}  // namespace
