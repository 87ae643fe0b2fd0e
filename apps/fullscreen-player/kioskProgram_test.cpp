/*
 * kioskProgram_test.cpp --
 *
 *    The program pelqar-fullscreen run as a process of its own under a
 *    temporary machine root: its exit codes, the usage box, the command
 *    dispatch, the start-up and teardown lines of its log, and the
 *    single-instance hand-off between two real instances (and between an
 *    instance and a window of this test that stands for the running one).
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "file/fileLock.h"
#include "fullscreen-player/kioskSingleInstance.h"
#include "fullscreen-player/testHelpers/playerFixture.h"
#include "platform/platMsgQueue.h"
#include "platform/platMutex.h"
#include "platform/platWindow.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/terminal.h"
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
   std::vector<pid_t> started_;   /* every program Start made, reaped or not */

public:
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

   /* Starts the program with the arguments in dir (empty: this directory); its pid. */
   pid_t Start(const std::vector<std::string> &args, const std::string &out,
               const std::string &dir = "", const char *program = PELQAR_FULLSCREEN)
   {
      unlink(out.c_str());
      std::vector<std::string> all = {program};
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
      if (!dir.empty()) {
         posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
      }
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
         pid = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
      if (pid > 0) {
         started_.push_back(pid);
      }
      return pid;
   }

   /*
    * A case that stopped early leaves no program running: SIGTERM (a
    * player then powers its machines off), SIGKILL after half a minute.
    */
   void TearDown() override
   {
      for (pid_t pid : started_) {
         if (waitpid(pid, nullptr, WNOHANG) != 0) {
            continue;
         }
         kill(pid, SIGTERM);
         int i = 0;
         while (i++ < 3000 && waitpid(pid, nullptr, WNOHANG) == 0) {
            usleep(10000);
         }
         if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
         }
      }
   }

   /*
    * Waits for the program (a minute at most, then it is stopped and the
    * case fails), serving this thread's messages meanwhile; its exit
    * code as a shell sees it, -1 when it did not exit.
    */
   static int Wait(pid_t pid)
   {
      if (pid <= 0) {
         return -1;
      }
      int status = 0;
      /* By the clock: a wait ends early whenever a message comes, so a count bounds nothing. */
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
         PlatMsg_WaitForMultiple(0, nullptr, 10, QS_ALLINPUT, 0);
         PlatMsg msg;
         while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
            PlatWnd_Dispatch(&msg);
         }
      }
      if (waitpid(pid, &status, WNOHANG) == 0) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         return -1;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   /* A sample machine made by the small host program in the directory name; its configuration. */
   std::string MakeMachine(const std::string &name)
   {
      std::string machine = root.path(name);
      std::string made = root.path("made.txt");
      if (mkdir(machine.c_str(), 0700) != 0 ||
          Wait(Start({"make", machine}, made, "", PQ_KIOSK_QOR_HOST)) != 0) {
         return "";
      }
      std::string config = TestSupport_ReadFile(made);
      while (!config.empty() && config.back() == '\n') {
         config.pop_back();
      }
      return config;
   }

   ProgramRun Run(const std::vector<std::string> &args, const std::string &dir = "")
   {
      std::string out = root.path("out.txt");
      ProgramRun run = {-1, "", ""};
      run.exitCode = Wait(Start(args, out, dir));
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
      /* A failing command says its reasons on stderr too (teardown's last line only in the log). */
      if (c.exitCode != 0) {
         std::vector<std::string> reasons = c.lines;
         std::erase(reasons, std::string("Initialization failed"));
         EXPECT_TRUE(InOrder(run.output, reasons)) << what << "\n" << run.output;
      }
   }
}

TEST_F(KioskProgramTest, TheLogHeaderNamesTheProductAndItsVersion)
{
   ProgramRun run = Run({"-listvms"});
   EXPECT_EQ(run.exitCode, 0);
   EXPECT_NE(run.log.find("| Log for Pelqar Benchra pid="), std::string::npos) << run.log;
   EXPECT_EQ(run.log.find(" version= "), std::string::npos) << run.log;
   EXPECT_NE(run.log.find(" version=1."), std::string::npos) << run.log;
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
   EXPECT_EQ(run.log.find("DTMon"), std::string::npos) << "no kiosk desktop unless asked";

   /* With the kiosk desktop its threads start first and stop first. */
   WritePrefs("fullScreenSwitch.onSeparateDesktop = \"TRUE\"\n"
              "fullScreenSwitch.cycleKey = \"0x7b,0x6\"\n"
              "fullScreenSwitch.hostDirectKey = \"0x7b,0x6\"\n");
   run = Run({"-list"});
   EXPECT_EQ(run.exitCode, 255);
   EXPECT_TRUE(InOrder(run.log, {"DTMon startup", "Desk-switch catcher startup",
                                 "Config file specifies same key for hostDirectKey and cycleKey",
                                 "InitKioskUI: fail", "Requesting desktop thread exit.",
                                 "DTMon shutdown", "Desk-switch catcher shutdown", "Closed desktop.",
                                 "Rux: last host disconnected", "Initialization failed"}))
      << run.log;
}

TEST_F(KioskProgramTest, QueryWithoutARunningInstanceSaysSoAndWritesNoLog)
{
   ProgramRun run = Run({"-QUERY"});
   EXPECT_EQ(run.exitCode, 1);
   EXPECT_EQ(run.output, "Pelqar Fullscreen Ondex\nPelqar Fullscreen Ondex is not running.\n");
   EXPECT_EQ(run.log, "");
}

TEST_F(KioskProgramTest, ASecondInstanceHandsItsCommandLineToTheRunningOne)
{
   /* The first instance runs a machine: one of its own command line that fails would end it. */
   std::string config = MakeMachine("first");
   ASSERT_FALSE(config.empty());
   ScopedEnv qor("PELQAR_QOR_FULLPATH", PQ_KIOSK_QOR);
   std::string firstOut = root.path("first.txt");
   pid_t first = Start({"-poweron", config}, firstOut);
   ASSERT_GT(first, 0);
   /* The first instance is up once "-query" finds its window (its mutex comes first). */
   ProgramRun query;
   std::string running = "Pelqar Fullscreen Ondex running: process " + std::to_string(first) + ", window 0x";
   /* Two minutes at most, however loaded the machine is. */
   auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
   while (std::chrono::steady_clock::now() < end) {
      std::string out = root.path("query.txt");
      query.exitCode = Wait(Start({"-query"}, out));
      query.output = TestSupport_ReadFile(out);
      if (query.output.find("running: ") != std::string::npos) {
         break;
      }
   }
   EXPECT_EQ(query.exitCode, 0);
   EXPECT_NE(query.output.find(running), std::string::npos) << query.output;

   /* A relative path is resolved in the sender's directory. */
   std::string elsewhere = root.path("elsewhere");
   ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
   ASSERT_EQ(mkdir((elsewhere + "/rel").c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(elsewhere + "/rel/x.qor", "config.version = \"8\"\n"));
   std::string out = root.path("second.txt");
   pid_t second = Start({"-poweron", "rel/x.qor"}, out, elsewhere);
   EXPECT_EQ(Wait(second), 0);
   EXPECT_EQ(TestSupport_ReadFile(out), "") << "no usage box, no message";

   /*
    * A handed command's answer reaches the asking process: a failure's
    * reasons on its standard error, with a failure status.
    */
   struct Handed {
      std::vector<std::string> args;
      int exitCode;
      std::vector<std::string> says;   /* in this order, nothing else before the first */
   } handed[] = {
      {{"-poweroff", "nothing"}, 1,
       {"-poweroff: Can't find VM 'nothing'\n", "Command '-poweroff' failed\n",
        "the running player could not run the command"}},
      {{"-switchto"}, 1, {"No VM specified in switchto command.\n", "Command '-switchto' failed\n"}},
      {{"-nonsense"}, 1, {"Did not recognize command: '-nonsense'\n"}},
   };
   for (const Handed &h : handed) {
      SCOPED_TRACE(h.args[0]);
      std::string answer = root.path("answer.txt");
      EXPECT_EQ(Wait(Start(h.args, answer)), h.exitCode);
      std::string said = TestSupport_ReadFile(answer);
      EXPECT_EQ(said.rfind(h.says[0], 0), 0u) << said;
      EXPECT_TRUE(InOrder(said, h.says)) << said;
   }

   pid_t exiter = Start({"-exit"}, out);
   EXPECT_EQ(Wait(exiter), 0);
   EXPECT_EQ(Wait(first), 0) << TestSupport_ReadFile(firstOut);
   /* With the player gone, "-query" says so and fails. */
   EXPECT_EQ(Wait(Start({"-query"}, out)), 1);
   EXPECT_NE(TestSupport_ReadFile(out).find("is not running."), std::string::npos);
   std::string log = TestSupport_ReadFile(logPath);
   EXPECT_TRUE(InOrder(log, {"Received IPC command 1 from process pid " + std::to_string(second) +
                                ": \"-poweron\" \"rel/x.qor\"",
                             "  relative to directory '" + elsewhere + "'",
                             elsewhere + "/rel/x.qor: Reloading config state.",
                             "Received IPC command 1 from process pid " + std::to_string(exiter) +
                                ": \"-exit\"",
                             "Exit requested; shutting down VMs",
                             "VMlist shutdown complete; requesting UI shutdown", "Clean exit."}))
      << log;
   EXPECT_EQ(log.find("Initialization failed"), std::string::npos);
}

/* Whether the process is gone (or only waits to be reaped, by whoever adopted it). */
bool
ProcessGone(int pid)
{
   std::string stat = TestSupport_ReadFile("/proc/" + std::to_string(pid) + "/stat");
   size_t close = stat.rfind(')');
   return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
}

/* The VM processes whose command line names a path below root. */
std::vector<int>
QorProcessesBelow(const std::string &root)
{
   std::vector<int> found;
   for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
         continue;
      }
      std::string cmdline = TestSupport_ReadFile(entry.path().string() + "/cmdline");
      if (cmdline.find("pelqar-qor") != std::string::npos &&
          cmdline.find(root + "/") != std::string::npos && !ProcessGone(atoi(name.c_str()))) {
         found.push_back(atoi(name.c_str()));
      }
   }
   return found;
}

/* Waits (a minute at most) until no VM process below root runs; those left. */
std::vector<int>
QorProcessesLeftBelow(const std::string &root)
{
   std::vector<int> left = QorProcessesBelow(root);
   for (int i = 0; i < 3000 && !left.empty(); i++) {
      usleep(20000);
      left = QorProcessesBelow(root);
   }
   return left;
}

/* Waits (a minute at most) until the log shows the machine on, or the player has ended. */
std::string
WaitForPowerOn(const std::string &logPath, pid_t player)
{
   std::string log;
   for (int i = 0; i < 3000; i++) {
      log = TestSupport_ReadFile(logPath);
      if (log.find("has just powered on") != std::string::npos ||
          log.find("failed to power on") != std::string::npos ||
          waitpid(player, nullptr, WNOHANG) != 0) {
         break;
      }
      usleep(20000);
   }
   return log;
}

TEST_F(KioskProgramTest, AMachinePowersOnAndASecondInstancesExitPowersItOff)
{
   std::string config = MakeMachine("sample");
   ASSERT_FALSE(config.empty());

   setenv("PELQAR_QOR_FULLPATH", PQ_KIOSK_QOR, 1);
   std::string firstOut = root.path("first.txt");
   pid_t first = Start({"-poweron", config}, firstOut);
   ASSERT_GT(first, 0);
   /* Up to a minute for the VM process to start and report. */
   std::string log = WaitForPowerOn(logPath, first);
   ASSERT_NE(log.find("VM " + config + " has just powered on"), std::string::npos) << log;

   /* "-listvms" handed to the player prints the list in the asking process. */
   std::string listed = root.path("listed.txt");
   EXPECT_EQ(Wait(Start({"-listvms"}, listed)), 0);
   EXPECT_EQ(TestSupport_ReadFile(listed), "List of active VMs:\nVM config=\"" + config +
                                              "\" hotkey=0x0,0x0\n");

   std::string out = root.path("exit.txt");
   pid_t exiter = Start({"-exit"}, out);
   EXPECT_EQ(Wait(exiter), 0);
   EXPECT_EQ(TestSupport_ReadFile(out), "");
   EXPECT_EQ(Wait(first), 0) << TestSupport_ReadFile(firstOut);
   unsetenv("PELQAR_QOR_FULLPATH");
   log = TestSupport_ReadFile(logPath);
   /* The VM process's pid is logged after its power-on line: read it from the whole log. */
   int qorPid = 0;
   size_t noted = log.find("(info) noted QOR pid ");
   if (noted != std::string::npos) {
      qorPid = atoi(log.c_str() + noted + strlen("(info) noted QOR pid "));
   }
   EXPECT_TRUE(InOrder(log, {"Pelqar Benchra: Pelqar Fullscreen Ondex", "Command line:",
                             "Requesting " + config + " to become poweredOn",
                             "VM " + config + " has just powered on",
                             "Received IPC command 1 from process pid " + std::to_string(exiter) + ":",
                             "Exit requested; shutting down VMs",
                             "VM " + config + " has just powered off",
                             "VMlist shutdown complete; requesting UI shutdown", "Clean exit."}))
      << log;
   EXPECT_GT(qorPid, 0) << log;
   if (qorPid > 0) {
      bool gone = false;
      for (int i = 0; i < 3000 && !(gone = ProcessGone(qorPid)); i++) {
         usleep(20000);
      }
      EXPECT_TRUE(gone) << "the VM process " << qorPid << " is left";
   }
   /*
    * The player's own arguments reach the VM process first, as its log
    * records its command line: without the automatic answer the machine's
    * first question would wait for no one.
    */
   std::string qorLog;
   for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
         std::string text = TestSupport_ReadFile(entry.path().string());
         if (text.find("QOR: command line:") != std::string::npos) {
            qorLog = text;
         }
      }
   }
   ASSERT_NE(qorLog, "") << "no log of the VM process below " << root.path();
   EXPECT_TRUE(InOrder(qorLog, {"QOR: command line:", "QOR:   argv[1] = \"-s\"",
                                "QOR:   argv[2] = \"msg.autoAnswer=TRUE\"",
                                "QOR: end of command line."}))
      << qorLog;
}

/*
 * A player that cannot start or cannot run its command line says why on
 * stderr (with the log's name) and exits with a failure status.
 */
TEST_F(KioskProgramTest, AFailingStartSaysWhyOnStderr)
{
   struct Case {
      const char *what;
      const char *prefs;   /* the hot-key preferences */
      std::vector<std::string> args;
      std::vector<std::string> says;   /* in this order */
      bool usage;                      /* the usage text is shown */
   };
   const char *keys =
      "fullScreenSwitch.cycleKey = \"0x7b,0x6\"\nfullScreenSwitch.hostDirectKey = \"0x70,0x0\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(root.path("corrupt.qor"), "config.version = \"8\n= \x01\n"));
   const Case cases[] = {
      {"a list without the hot keys", "", {"-listvms"},
       {"Must specify fullScreenSwitch.cycleKey", "start-up failed; the log is "}, false},
      {"a machine that does not exist", keys, {"-poweron", "no-such.qor"},
       {"Cannot power on no-such.qor: the file was not found.",
        "the command line could not be run; the log "}, false},
      {"a machine whose file does not load", keys, {"-poweron", "corrupt.qor"},
       {"Cannot power on corrupt.qor: the configuration does not load: File \"" +
           root.path("corrupt.qor") + "\" line 1",
        "the command line could not be run; the log "}, false},
      {"an unknown option of -poweron", keys, {"-poweron", "-Z", "corrupt.qor"},
       {"-poweron: unknown option '-Z'", "the command line could not be run; the log "}, true},
      {"a machine in a directory that does not exist", keys,
       {"-poweron", root.path("none/x.qor")},
       {"Cannot power on " + root.path("none/x.qor") +
           ": The configuration file for this virtual machine cannot be found. It might be",
        "might be incorrect. Configuration file: " + root.path("none/x.qor") + ".\n",
        "the command line could not be run; the log "}, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      WritePrefs(c.prefs);
      ProgramRun run = Run(c.args, root.path());
      EXPECT_EQ(run.exitCode, 255) << run.output;
      EXPECT_TRUE(InOrder(run.output, c.says)) << run.output;
      EXPECT_EQ(run.output.find("is driven by command-line arguments") != std::string::npos, c.usage)
         << run.output;
      EXPECT_EQ(run.output.find(", code -"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("@&!*@*@"), std::string::npos) << run.output;
   }
}

/*
 * Help ("-h", "-?", in any case) shows the usage and exits 0 whether or
 * not the preferences hold the hot keys, and starts no log.
 */
TEST_F(KioskProgramTest, HelpNeedsNoPreferencesAndWritesNoLog)
{
   const char *keys =
      "fullScreenSwitch.cycleKey = \"0x7b,0x6\"\nfullScreenSwitch.hostDirectKey = \"0x70,0x0\"\n";
   for (const char *prefs : {"", keys}) {
      for (const char *arg : {"-h", "-H", "-?"}) {
         SCOPED_TRACE(std::string(arg) + (*prefs != '\0' ? " with the hot keys" : " without them"));
         WritePrefs(prefs);
         unlink(logPath.c_str());
         ProgramRun run = Run({arg}, root.path());
         EXPECT_EQ(run.exitCode, 0) << run.output;
         EXPECT_TRUE(InOrder(run.output, {"is driven by command-line arguments", "-poweron "}))
            << run.output;
         EXPECT_EQ(run.output.find("Must specify"), std::string::npos) << run.output;
         EXPECT_EQ(run.log, "");
      }
   }
}

/*
 * A player that is killed leaves no VM process: SIGTERM powers its
 * machines off as "-exit" does; after SIGKILL the VM process, whose host
 * has gone, powers off at the end of its idle time (two seconds here).
 * Either way the next "-poweron" of the machine runs it again.
 */
TEST_F(KioskProgramTest, AKilledPlayerLeavesNoVmProcessAndTheMachinePowersOnAgain)
{
   const int signals[] = {SIGTERM, SIGKILL};
   for (int sig : signals) {
      SCOPED_TRACE(strsignal(sig));
      std::string config = MakeMachine("sample-" + std::to_string(sig));
      ASSERT_FALSE(config.empty());
      std::string text = TestSupport_ReadFile(config) + "qor.idleTimeout = \"2\"\n";
      ASSERT_TRUE(TestSupport_WriteFile(config, text));
      ScopedEnv qor("PELQAR_QOR_FULLPATH", PQ_KIOSK_QOR);

      unlink(logPath.c_str());
      pid_t first = Start({"-poweron", config}, root.path("first.txt"));
      ASSERT_GT(first, 0);
      std::string log = WaitForPowerOn(logPath, first);
      ASSERT_NE(log.find("VM " + config + " has just powered on"), std::string::npos) << log;
      /* The VM process's pid is logged just after the power-on line. */
      for (int i = 0; i < 3000 && log.find("(info) noted QOR pid ") == std::string::npos; i++) {
         usleep(20000);
         log = TestSupport_ReadFile(logPath);
      }
      size_t noted = log.find("(info) noted QOR pid ");
      ASSERT_NE(noted, std::string::npos) << log;
      int qorPid = atoi(log.c_str() + noted + strlen("(info) noted QOR pid "));
      ASSERT_EQ(kill(first, sig), 0);
      int code = Wait(first);
      if (sig == SIGTERM) {
         EXPECT_EQ(code, 0) << TestSupport_ReadFile(logPath);
      }
      bool gone = false;
      for (int i = 0; i < 3000 && !(gone = ProcessGone(qorPid)); i++) {
         usleep(20000);
      }
      ASSERT_TRUE(gone) << "the VM process " << qorPid << " is left";

      unlink(logPath.c_str());
      pid_t again = Start({"-poweron", config}, root.path("again.txt"));
      ASSERT_GT(again, 0);
      log = WaitForPowerOn(logPath, again);
      EXPECT_NE(log.find("VM " + config + " has just powered on"), std::string::npos) << log;
      /* A command the running player cannot run is not answered as done. */
      std::string refused = root.path("refused.txt");
      EXPECT_EQ(Wait(Start({"-switchto", root.path("no-such.qor")}, refused)), 1);
      EXPECT_NE(TestSupport_ReadFile(refused).find("the running player could not run the command"),
                std::string::npos) << TestSupport_ReadFile(refused);
      EXPECT_EQ(Wait(Start({"-switchto", config}, refused)), 0) << TestSupport_ReadFile(refused);
      EXPECT_EQ(Wait(Start({"-exit"}, root.path("exit.txt"))), 0);
      EXPECT_EQ(Wait(again), 0) << TestSupport_ReadFile(root.path("again.txt"));
   }
}

/* The first text below dir of a ".log" file that holds what (empty when none does). */
std::string
LogBelowWith(const std::string &dir, const std::string &what)
{
   for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
         std::string text = TestSupport_ReadFile(entry.path().string());
         if (text.find(what) != std::string::npos) {
            return text;
         }
      }
   }
   return "";
}

/*
 * A "-poweron" whose disk another process holds: held by a live process,
 * the machine fails to power on, the player says so on stderr and takes
 * it off its list, and the VM process's messages name the holder; held
 * by a process that has ended (its lock member left behind), the lock is
 * taken over and the machine powers on.
 */
TEST_F(KioskProgramTest, APowerOnMeetsTheDiskLockOfALiveOrAnEndedProcess)
{
   std::string config = MakeMachine("locked");
   ASSERT_FALSE(config.empty());
   std::string disk = config.substr(0, config.rfind('.')) + ".pqdk";
   ScopedEnv qor("PELQAR_QOR_FULLPATH", PQ_KIOSK_QOR);
   int err = 0;
   void *token = FileLock_Lock(disk.c_str(), false, 0, &err);
   ASSERT_NE(token, nullptr) << err;
   std::string member = static_cast<const char *>(token);

   std::string firstOut = root.path("first.txt");
   pid_t first = Start({"-poweron", config}, firstOut);
   ASSERT_GT(first, 0);
   std::string log = WaitForPowerOn(logPath, first);
   EXPECT_NE(log.find("VM " + config + " failed to power on"), std::string::npos) << log;
   /* The machine of its own command line did not come up: the player ends, saying why. */
   EXPECT_EQ(Wait(first), 1) << TestSupport_ReadFile(firstOut);
   std::string said = TestSupport_ReadFile(firstOut);
   EXPECT_NE(said.find("Pelqar Fullscreen Ondex: VM " + config + " failed to power on: "),
             std::string::npos) << said;
   /* The VM process's own log, beside the machine, names the holder. */
   std::string qorLog = TestSupport_ReadFile(root.path("locked/pelqar.log"));
   EXPECT_NE(qorLog.find("The disk is in use by process " + std::to_string(getpid()) +
                         " on this host"), std::string::npos) << qorLog;
   EXPECT_EQ(LogBelowWith(root.path(), "BUG FILING"), "");

   /* The same member as a process that has ended leaves it: its pid is one no process has. */
   pid_t ended = Start({}, root.path("true.txt"), "", "/bin/true");
   ASSERT_EQ(Wait(ended), 0);
   std::string record = TestSupport_ReadFile(member);
   ASSERT_EQ(record.size(), 512u);
   size_t pidAt = record.find(' ') + 1;
   size_t pidEnd = record.find(' ', pidAt);
   record.replace(pidAt, pidEnd - pidAt, std::to_string(ended));
   record.resize(512, '\0');
   std::string stale = member.substr(0, member.rfind('/') + 1) +
                       (member.substr(member.rfind('/') + 1) == "M00000.lck" ? "M00001.lck"
                                                                            : "M00000.lck");
   ASSERT_TRUE(TestSupport_WriteFile(stale, record));
   EXPECT_EQ(FileLock_Unlock(disk.c_str(), token), 0);

   unlink(logPath.c_str());
   first = Start({"-poweron", config}, firstOut);
   ASSERT_GT(first, 0);
   for (int i = 0; i < 3000 && log.find("VM " + config + " has just powered on") == std::string::npos;
        i++) {
      usleep(20000);
      log = TestSupport_ReadFile(logPath);
   }
   EXPECT_NE(log.find("VM " + config + " has just powered on"), std::string::npos) << log;
   EXPECT_NE(LogBelowWith(root.path(), "invalid executionID."), "") << "the ended member was cleared";
   EXPECT_EQ(Wait(Start({"-exit"}, root.path("exit.txt"))), 0);
   EXPECT_EQ(Wait(first), 0) << TestSupport_ReadFile(firstOut);
}

/*
 * A player that ends ends the VM processes it launched, also one still
 * starting (not yet connected or mounted, its machine not yet on): asked
 * by a signal or by a second instance's "-exit" as soon as the VM
 * process runs, or by both at once after the machine is on, the player
 * exits 0, no VM process of the root is left and the log files no bug.
 */
TEST_F(KioskProgramTest, AStopWhileTheMachineStartsOrRunsLeavesNoVmProcess)
{
   struct Case {
      const char *what;
      std::vector<int> stops;   /* in this order: a signal, or 0 for "-exit" of a second instance */
      bool once_on;             /* sent once the machine is on, else as soon as its process runs */
   } cases[] = {
      {"SIGTERM while starting", {SIGTERM}, false},
      {"SIGINT while starting", {SIGINT}, false},
      {"-exit while starting", {0}, false},
      {"-exit and SIGTERM at once, the machine on", {0, SIGTERM}, true},
   };
   ScopedEnv qor("PELQAR_QOR_FULLPATH", PQ_KIOSK_QOR);
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string config = MakeMachine("stop-" + std::to_string(n++));
      ASSERT_FALSE(config.empty());
      unlink(logPath.c_str());
      std::string out = root.path("player.txt");
      pid_t player = Start({"-poweron", config}, out);
      ASSERT_GT(player, 0);
      if (c.once_on) {
         std::string log = WaitForPowerOn(logPath, player);
         ASSERT_NE(log.find("VM " + config + " has just powered on"), std::string::npos) << log;
      } else {
         bool running = false;
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         while (!(running = !QorProcessesBelow(root.path()).empty()) &&
                waitpid(player, nullptr, WNOHANG) == 0 &&
                std::chrono::steady_clock::now() < deadline) {
            usleep(5000);
         }
         ASSERT_TRUE(running) << TestSupport_ReadFile(logPath);
      }
      std::vector<pid_t> exiters;
      for (int stop : c.stops) {
         if (stop == 0) {
            exiters.push_back(Start({"-exit"}, root.path("exit-" + std::to_string(exiters.size()))));
         } else {
            ASSERT_EQ(kill(player, stop), 0);
         }
      }
      EXPECT_EQ(Wait(player), 0) << TestSupport_ReadFile(out);
      for (pid_t exiter : exiters) {
         Wait(exiter);
      }
      std::vector<int> left = QorProcessesLeftBelow(root.path());
      EXPECT_TRUE(left.empty()) << "the VM process " << left[0] << " is left";
      std::string log = TestSupport_ReadFile(logPath);
      EXPECT_NE(log.find("Clean exit."), std::string::npos) << log;
      EXPECT_EQ(log.find("BUG FILING"), std::string::npos) << log;
   }
}

/*
 * A machine that fails to power on (its disk cannot be read) ends the
 * player that was started to run it, with status 1 and the VM process's
 * reason on stderr; the main job finds such a machine broken before it
 * starts the player, says so and exits 1. No VM process is left.
 */
TEST_F(KioskProgramTest, AMachineThatFailsToPowerOnEndsThePlayerAndTheMainJob)
{
   struct Case {
      const char *what;
      bool mainJob;
   } cases[] = {{"the player", false}, {"the main job", true}};
   ScopedEnv qor("PELQAR_QOR_FULLPATH", PQ_KIOSK_QOR);
   ScopedEnv fullscreen("FULLSCREEN", PELQAR_FULLSCREEN);
   ScopedEnv qorProgram("QOR", PQ_KIOSK_QOR);
   ScopedEnv host("QOR_HOST", PQ_KIOSK_QOR_HOST);
   ASSERT_EQ(mkdir(root.path("machines").c_str(), 0700), 0);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      /* The main job makes its machine under machines/sample, or finds it there. */
      std::string config = MakeMachine(c.mainJob ? "machines/sample" : "broken");
      ASSERT_FALSE(config.empty());
      std::string disk = config.substr(0, config.rfind('.')) + ".pqdk";
      int fd = open(disk.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      std::string junk(4096, 'x');
      ASSERT_EQ(write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
      close(fd);
      std::string out = root.path("failed.txt");
      pid_t pid = c.mainJob ? Start({}, out, "", PQ_KIOSK_MAIN_JOB) : Start({"-poweron", config}, out);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(Wait(pid), 1) << TestSupport_ReadFile(out);
      std::string said = TestSupport_ReadFile(out);
      if (c.mainJob) {
         /* The main job finds the machine broken before it starts the player. */
         EXPECT_TRUE(InOrder(said, {"cannot be used: its disk " + disk + " cannot be read",
                                    "main-job: no usable sample machine in"}))
            << said;
         EXPECT_EQ(said.find("pelqar-fullscreen ended"), std::string::npos) << said;
      } else {
         EXPECT_TRUE(InOrder(said, {"Pelqar Fullscreen Ondex: VM " + config + " failed to power on: ",
                                    "Cannot open the disk"}))
            << said;
      }
      std::vector<int> left = QorProcessesLeftBelow(root.path());
      EXPECT_TRUE(left.empty()) << "the VM process " << left[0] << " is left";
   }
}

/*
 * The README's main job (scripts/main-job, which runs scripts/run-player)
 * on a fresh root without preferences: it makes the sample machine and
 * the player's preferences, the player powers the machine on and the
 * script prints the log; stopped by an interrupt of the script or by a
 * second instance's "-exit", the machine powers off, the player ends
 * cleanly and so does the script, and no VM process is left.
 */
enum MainJobStop { kInterruptWhileStarting, kInterrupt, kSecondInstanceExit };

void
RunMainJob(KioskProgramTest *t, const TempRoot &root, MainJobStop stop)
{
   char *prefs = W32Util_GetAppDataPathWith("preferences.ini");
   ASSERT_NE(prefs, nullptr);
   unlink(prefs);
   free(prefs);
   ScopedEnv fullscreen("FULLSCREEN", PELQAR_FULLSCREEN);
   ScopedEnv qor("QOR", PQ_KIOSK_QOR);
   ScopedEnv host("QOR_HOST", PQ_KIOSK_QOR_HOST);
   std::string out = root.path("main-job.txt");
   pid_t job = t->Start({}, out, "", PQ_KIOSK_MAIN_JOB);
   ASSERT_GT(job, 0);
   std::string config = root.path("machines/sample/sample.qor");
   /* The script prints the log from its first line, which names the player (its trap is set by then). */
   const std::string awaited = stop == kInterruptWhileStarting ? "| Log for Pelqar Benchra pid="
                                                               : "has just powered on";
   std::string text;
   for (int i = 0; i < 3000; i++) {
      text = TestSupport_ReadFile(out);
      if (text.find(awaited) != std::string::npos || waitpid(job, nullptr, WNOHANG) != 0) {
         break;
      }
      usleep(5000);
   }
   ASSERT_NE(text.find(awaited), std::string::npos) << text;
   if (stop == kSecondInstanceExit) {
      EXPECT_EQ(KioskProgramTest::Wait(t->Start({"-exit"}, root.path("exit.txt"))), 0);
   } else {
      ASSERT_EQ(kill(job, SIGINT), 0);
   }
   EXPECT_EQ(KioskProgramTest::Wait(job), 0) << TestSupport_ReadFile(out);
   text = TestSupport_ReadFile(out);
   EXPECT_EQ(text.find("BUG FILING"), std::string::npos) << text;
   std::vector<int> left = QorProcessesLeftBelow(root.path());
   EXPECT_TRUE(left.empty()) << "the VM process " << left[0] << " is left";
   if (stop == kInterruptWhileStarting) {
      EXPECT_TRUE(InOrder(text, {"Exit requested; shutting down VMs", "Clean exit.",
                                 "pelqar-fullscreen ended with status 0"}))
         << text;
      return;
   }
   EXPECT_TRUE(InOrder(text, {"PELQAR_ROOT=" + root.path(), "machine: " + config,
                              "log: " + root.path("pelqar-fullscreen.log"),
                              "Pelqar Benchra: Pelqar Fullscreen Ondex",
                              "Requesting " + config + " to become poweredOn",
                              "VM " + config + " has just powered on",
                              "Exit requested; shutting down VMs",
                              "VM " + config + " has just powered off", "Clean exit.",
                              "pelqar-fullscreen ended with status 0"}));
   size_t noted = text.find("(info) noted QOR pid ");
   ASSERT_NE(noted, std::string::npos) << text;
   int qorPid = atoi(text.c_str() + noted + strlen("(info) noted QOR pid "));
   bool gone = false;
   for (int i = 0; i < 3000 && !(gone = ProcessGone(qorPid)); i++) {
      usleep(20000);
   }
   EXPECT_TRUE(gone) << "the VM process " << qorPid << " is left";
}

TEST_F(KioskProgramTest, TheMainJobEndsCleanlyOnAnInterrupt)
{
   RunMainJob(this, root, kInterrupt);
}

TEST_F(KioskProgramTest, TheMainJobEndsCleanlyOnAnInterruptWhileTheMachineStarts)
{
   RunMainJob(this, root, kInterruptWhileStarting);
}

TEST_F(KioskProgramTest, TheMainJobEndsWithThePlayerWhenASecondInstanceAsksItToExit)
{
   RunMainJob(this, root, kSecondInstanceExit);
}

/*
 * A machine root that others may write to is refused by every program
 * and by the main job before anything is written into it: the one line
 * that names it, a non-zero status, the directory left empty.
 */
TEST_F(KioskProgramTest, ARootOthersMayWriteToIsRefusedUntouched)
{
   std::string open = root.path("open");
   ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
   ASSERT_EQ(chmod(open.c_str(), 0777), 0);
   std::string config = MakeMachine("mine");
   ASSERT_FALSE(config.empty());
   ScopedEnv fullscreen("FULLSCREEN", PELQAR_FULLSCREEN);
   ScopedEnv qorProgram("QOR", PQ_KIOSK_QOR);
   ScopedEnv host("QOR_HOST", PQ_KIOSK_QOR_HOST);
   ScopedEnv refused("PELQAR_ROOT", open.c_str());
   struct Case {
      const char *program;
      std::vector<std::string> args;
      int exitCode;
   } cases[] = {
      {PQ_KIOSK_MAIN_JOB, {}, 1},
      {PQ_KIOSK_QOR_HOST, {"make", open + "/machines/other"}, 5},
      {PELQAR_FULLSCREEN, {"-poweron", config}, 1},
      {PQ_KIOSK_QOR, {"-x", config}, 1},
   };
   const std::string line = "The machine state directory \"" + open +
                            "\" is not used: other users may write to it (owner uid " +
                            std::to_string(geteuid()) + ", mode 0777).\n";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.program);
      std::string out = root.path("refused.txt");
      int code = Wait(Start(c.args, out, "", c.program));
      std::string said = TestSupport_ReadFile(out);
      EXPECT_EQ(code, c.exitCode) << said;
      /* The main job names its root on stdout first; stderr has only the refusal. */
      if (c.program == std::string(PQ_KIOSK_MAIN_JOB)) {
         EXPECT_EQ(said, "PELQAR_ROOT=" + open + "\n" + line);
      } else {
         EXPECT_EQ(said, line);
      }
      EXPECT_TRUE(std::filesystem::is_empty(open));
   }
}

/*
 * The main job as a user starts it: "--help" prints its usage and runs
 * nothing; a relative PELQAR_ROOT is below the directory it was started
 * from; a second run on a root whose player runs hands that player the
 * machine and says so; the first run then ends cleanly on an interrupt.
 */
TEST_F(KioskProgramTest, TheMainJobsHelpRelativeRootAndSecondRun)
{
   ScopedEnv fullscreen("FULLSCREEN", PELQAR_FULLSCREEN);
   ScopedEnv qorProgram("QOR", PQ_KIOSK_QOR);
   ScopedEnv host("QOR_HOST", PQ_KIOSK_QOR_HOST);
   std::string start = root.path("start");
   ASSERT_EQ(mkdir(start.c_str(), 0700), 0);
   {
      ScopedEnv rel("PELQAR_ROOT", "rel");
      std::string out = root.path("help.txt");
      EXPECT_EQ(Wait(Start({"--help"}, out, start, PQ_KIOSK_MAIN_JOB)), 0);
      std::string said = TestSupport_ReadFile(out);
      EXPECT_EQ(said.rfind("usage: " + std::string(PQ_KIOSK_MAIN_JOB) + "\n", 0), 0u) << said;
      EXPECT_NE(said.find("Ctrl-C"), std::string::npos) << said;
      EXPECT_EQ(Wait(Start({"--poweron"}, out, start, PQ_KIOSK_MAIN_JOB)), 2);
      EXPECT_TRUE(std::filesystem::is_empty(start));
   }
   ScopedEnv relative("PELQAR_ROOT", "rel");
   std::string abs = start + "/rel";
   std::string first = root.path("first.txt");
   pid_t job = Start({}, first, start, PQ_KIOSK_MAIN_JOB);
   ASSERT_GT(job, 0);
   std::string text;
   for (int i = 0; i < 6000; i++) {
      text = TestSupport_ReadFile(first);
      if (text.find("has just powered on") != std::string::npos ||
          waitpid(job, nullptr, WNOHANG) != 0) {
         break;
      }
      usleep(10000);
   }
   ASSERT_NE(text.find("has just powered on"), std::string::npos) << text;
   EXPECT_TRUE(InOrder(text, {"PELQAR_ROOT=" + abs + "\n",
                              "machine: " + abs + "/machines/sample/sample.qor"}))
      << text;
   std::string second = root.path("second.txt");
   EXPECT_EQ(Wait(Start({}, second, start, PQ_KIOSK_MAIN_JOB)), 0);
   std::string said = TestSupport_ReadFile(second);
   EXPECT_TRUE(InOrder(said, {"a player already runs with PELQAR_ROOT=" + abs + ": ",
                              "pelqar-fullscreen ended with status 0"}))
      << said;
   ASSERT_EQ(kill(job, SIGINT), 0);
   EXPECT_EQ(Wait(job), 0) << TestSupport_ReadFile(first);
   text = TestSupport_ReadFile(first);
   EXPECT_TRUE(InOrder(text, {"Clean exit.", "pelqar-fullscreen ended with status 0"})) << text;
   EXPECT_EQ(text.find("a player already runs"), std::string::npos) << text;
   std::vector<int> left = QorProcessesLeftBelow(abs);
   EXPECT_TRUE(left.empty()) << "the VM process " << left[0] << " is left";
}

/* The processes (other than this one) of a run under root: its PELQAR_ROOT, or a path below it. */
std::vector<std::string>
ProcessesOfRoot(const std::string &root)
{
   std::vector<std::string> found;
   for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos ||
          atoi(name.c_str()) == getpid() || ProcessGone(atoi(name.c_str()))) {
         continue;
      }
      std::string environ = TestSupport_ReadFile(entry.path().string() + "/environ");
      std::string cmdline = TestSupport_ReadFile(entry.path().string() + "/cmdline");
      if (("\0" + environ).find(std::string("\0PELQAR_ROOT=", 13) + root + '\0') !=
             std::string::npos ||
          cmdline.find(root + "/") != std::string::npos) {
         std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
         found.push_back(name + ": " + cmdline);
      }
   }
   return found;
}

/*
 * The main job on a terminal of its own, stopped as a user stops it at
 * several moments of its start: the terminal's Ctrl-C, a hang-up sent to
 * its process group, or the terminal closed. Once the player has started,
 * every stop waits for the machine's power-off: the player ends cleanly
 * (its log, the one the script names and the only one, ends "Clean
 * exit.") and so does the script (status 0) when its terminal is still
 * there, and also when it has been closed. A stop before the player
 * starts ends the script with 128 plus the signal and no player. Nothing
 * of the run is left either way.
 */
TEST(KioskMainJobTerminal, EveryStopOfTheStartWaitsForThePowerOffAndLeavesNothing)
{
   enum Stop { kCtrlC, kGroupHangUp, kTerminalClosed };
   /*
    * The moment: what the script has printed first, or (kProcess) once the
    * player's process runs, or (kLogFile) once the player's log has its
    * header: both while the script still waits for that header.
    */
   static const char kProcess[] = "<the player runs>";
   static const char kLogFile[] = "<the player's log is there>";
   struct Case {
      Stop stop;
      const char *after;
      bool playerStarted;  /* the player has surely started by then */
   };
   const Case cases[] = {
      {kCtrlC, "PELQAR_ROOT=", false},
      {kCtrlC, "another shell with PELQAR_ROOT=", false},
      {kCtrlC, kProcess, true},
      {kCtrlC, kLogFile, true},
      {kCtrlC, "| Log for Pelqar Benchra pid=", true},
      {kCtrlC, "Requesting ", true},
      {kCtrlC, "has just powered on", true},
      {kGroupHangUp, kProcess, false},
      {kGroupHangUp, kLogFile, true},
      {kGroupHangUp, "has just powered on", true},
      {kTerminalClosed, kLogFile, true},
      {kTerminalClosed, "has just powered on", true},
   };
   const char *names[] = {"Ctrl-C", "a hang-up of the process group", "the terminal closed"};
   ScopedEnv fullscreen("FULLSCREEN", PELQAR_FULLSCREEN);
   ScopedEnv qor("QOR", PQ_KIOSK_QOR);
   ScopedEnv host("QOR_HOST", PQ_KIOSK_QOR_HOST);
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(names[c.stop]) + " after \"" + c.after + "\"");
      TempRoot root;
      Terminal t(PQ_KIOSK_MAIN_JOB);
      ASSERT_GT(t.pid, 0);
      if (c.after == kProcess || c.after == kLogFile) {
         std::string log = root.path("pelqar-fullscreen.log");
         bool there = false;
         for (int i = 0; i < 120000 && !there; i++) {
            if (c.after == kLogFile) {
               there = TestSupport_ReadFile(log).find("| Log for Pelqar Benchra pid=") !=
                       std::string::npos;
            } else {
               for (const std::string &p : ProcessesOfRoot(root.path())) {
                  there = there || p.find("pelqar-fullscreen -poweron") != std::string::npos;
               }
            }
            if (!there) {
               usleep(1000);
            }
         }
         ASSERT_TRUE(there) << t.text;
      } else {
         ASSERT_TRUE(t.ReadUntil(c.after, 120)) << t.text;
      }
      int signo = SIGHUP;
      if (c.stop == kCtrlC) {
         signo = SIGINT;
         ASSERT_EQ(1, write(t.master, "\x03", 1));   /* the terminal's Ctrl-C */
      } else if (c.stop == kGroupHangUp) {
         ASSERT_EQ(0, kill(-t.pid, SIGHUP));
      } else {
         close(t.master);   /* the kernel hangs the terminal's processes up */
         t.master = -1;
      }
      if (t.master >= 0) {
         t.ReadUntil("", 120);
      }
      int status = -1;
      for (int i = 0; i < 12000 && waitpid(t.pid, &status, WNOHANG) == 0; i++) {
         usleep(10000);
      }
      ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status)) << "the script has not ended\n"
                                                            << t.text;
      t.pid = -1;
      std::vector<std::string> left;
      for (int i = 0; i < 3000 && !(left = ProcessesOfRoot(root.path())).empty(); i++) {
         usleep(20000);
      }
      EXPECT_TRUE(left.empty()) << left.front();

      std::string log = TestSupport_ReadFile(root.path("pelqar-fullscreen.log"));
      EXPECT_FALSE(std::filesystem::exists(root.path("pelqar-fullscreen-0.log")))
         << TestSupport_ReadFile(root.path("pelqar-fullscreen-0.log"));
      if (log.empty()) {
         /* Stopped before it started, or (a hang-up) before it took its stop signals. */
         EXPECT_FALSE(c.playerStarted) << t.text;
         EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 128 + signo) ||
                     (WIFSIGNALED(status) && WTERMSIG(status) == signo))
            << status << "\n" << t.text;
         continue;
      }
      EXPECT_NE(log.find("Clean exit."), std::string::npos) << log;
      EXPECT_EQ(log.find("Initialization failed"), std::string::npos) << log;
      EXPECT_EQ(log.find("BUG FILING"), std::string::npos) << log;
      if (log.find("has just powered on") != std::string::npos) {
         EXPECT_TRUE(InOrder(log, {"has just powered on", "has just powered off", "Clean exit."}));
      }
      /* Its terminal gone or not, the script's status is the player's. */
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << t.text;
      if (c.stop != kTerminalClosed) {
         EXPECT_TRUE(InOrder(t.text, {"Clean exit.", "pelqar-fullscreen ended with status 0"}));
      }
   }
}

/* The blocks a window standing for the running instance received. */
std::vector<std::string> gBlocks;

intptr_t
CaptureProc(PlatHwnd, uint32_t message, uintptr_t, intptr_t lParam)
{
   if (message == WM_COPYDATA) {
      const auto *cds = reinterpret_cast<const PlatCopyData *>(lParam);
      gBlocks.emplace_back(static_cast<const char *>(cds->lpData), cds->cbData);
      return 1;
   }
   return 0;
}

TEST_F(KioskProgramTest, TheHandOffBlockIsTheDocumentedLayout)
{
   PlatMutex *mutex = PlatMutex_Create("PelqarKioskPlayer", true);
   ASSERT_NE(mutex, nullptr);
   ASSERT_TRUE(PlatWnd_RegisterClass("PelqarKioskPlayer", CaptureProc));
   PlatHwnd window = PlatWnd_Create("PelqarKioskPlayer", "Pelqar Fullscreen Ondex", 0);
   ASSERT_NE(window, 0u);

   std::string out = root.path("out.txt");
   pid_t sender = Start({"-switchto", "", "after-the-end"}, out, root.path());
   EXPECT_EQ(Wait(sender), 0) << TestSupport_ReadFile(out);
   ASSERT_EQ(gBlocks.size(), 1u);

   /* i32 command, u32 pid, 260 UTF-16 units of directory, the packed arguments. */
   std::string expected(528, '\0');
   auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++) {
         expected[at + i] = (char)((v >> (8 * i)) & 0xff);
      }
   };
   put32(0, 1);
   put32(4, (uint32_t)sender);
   const std::string &dir = root.path();   /* ASCII: one unit per byte */
   ASSERT_LT(dir.size(), 260u);
   for (size_t i = 0; i < dir.size(); i++) {
      expected[8 + 2 * i] = dir[i];
   }
   expected += std::string("-switchto\0\0after-the-end\0\0", 26);
   EXPECT_EQ(gBlocks[0], expected);

   PlatWnd_Destroy(window);
   PlatWnd_UnregisterClass("PelqarKioskPlayer");
   PlatMutex_Close(mutex);
   gBlocks.clear();

   /* With the mutex held but no window to reach, the sender gives up. */
   mutex = PlatMutex_Create("PelqarKioskPlayer", true);
   ProgramRun run = Run({"-listvms"});
   EXPECT_NE(run.exitCode, 0);
   EXPECT_NE(run.output.find("unable to contact previous instance"), std::string::npos) << run.output;
   PlatMutex_Close(mutex);
}

/* A block of the documented layout: command, pid, directory, the argument bytes. */
std::string
Block(int32_t command, const std::string &dir, const std::string &args)
{
   std::string b(528, '\0');
   for (int i = 0; i < 4; i++) {
      b[i] = (char)(((uint32_t)command >> (8 * i)) & 0xff);
   }
   b[4] = 7;
   for (size_t i = 0; i < dir.size() && i < 260; i++) {
      b[8 + 2 * i] = dir[i];
   }
   return b + args;
}

TEST(KioskReceiveTest, MalformedBlocksAreRefusedBeforeAnythingRuns)
{
   TempRoot root;
   char *cwd = getcwd(nullptr, 0);
   ASSERT_NE(cwd, nullptr);
   std::string full = Block(1, root.path(), std::string("-listvms\0\0", 10));
   struct Case {
      const char *what;
      std::string block;
   } cases[] = {
      {"shorter than the header", full.substr(0, 527)},
      {"directory without its NUL", Block(1, std::string(260, 'd'), std::string("-listvms\0\0", 10))},
      {"argument list without its end", full.substr(0, full.size() - 1)},
      {"argument without its NUL", full.substr(0, full.size() - 2)},
      {"another command", Block(2, root.path(), std::string("-listvms\0\0", 10))},
   };
   for (const Case &c : cases) {
      EXPECT_FALSE(KioskReceiveCommandLine(c.block.data(), c.block.size())) << c.what;
   }
   char *now = getcwd(nullptr, 0);
   EXPECT_STREQ(now, root.path().c_str()) << "only the well-formed block changed the directory";
   free(now);
   EXPECT_EQ(chdir(cwd), 0);
   free(cwd);
}

TEST(KioskReceiveTest, PackedArgumentsEndAtTheFirstEmptyOne)
{
   char a0[] = "-poweron", a1[] = "", a2[] = "lost";
   char *argv[] = {a0, a1, a2, nullptr};
   size_t len = 0;
   char *packed = KioskPackArgs(argv, &len);
   ASSERT_NE(packed, nullptr);
   EXPECT_EQ(std::string(packed, len), std::string("-poweron\0\0lost\0\0", 16));
   char **back = KioskUnpackArgs(packed);
   ASSERT_NE(back, nullptr);
   EXPECT_STREQ(back[0], "-poweron");
   EXPECT_EQ(back[1], nullptr);
   free(back);
   free(packed);
}

}  // namespace
