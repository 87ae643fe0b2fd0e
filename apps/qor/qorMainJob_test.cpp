/*
 * qorMainJob_test.cpp --
 *
 *    The VM process driven by the small host program (scripts/run-qor)
 *    end to end: a sample machine is made under a fresh PELQAR_ROOT, the
 *    VM process runs it powered on and the host program reports
 *    "poweredOn"; an interrupt makes the host ask for a power-off over
 *    VMDB, report "poweredOff" and exit 0. Both README scripts (this one
 *    and the player's main job) also run as a user runs them, on a
 *    terminal: Ctrl-C, twice on one root, and no VM process is left. Every
 *    wait has a deadline.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/scopedEnv.h"
#include "testsupport/terminal.h"
#include "testsupport/tempRoot.h"

extern char **environ;

namespace {

/* Waits (at most seconds) until the file holds text. */
bool
WaitForText(const std::string &path, const std::string &text, int seconds)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   while (TestSupport_ReadFile(path).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   return true;
}

/* The process's exit status, -1 when it did not end within seconds (it is killed then). */
int
WaitExit(pid_t pid, int seconds)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   int status = 0;
   while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The processes (other than this one) whose command line names text. */
std::vector<std::string>
ProcessesNaming(const std::string &text)
{
   std::vector<std::string> found;
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return found;
   }
   for (struct dirent *e; (e = readdir(proc)) != nullptr;) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) {
         continue;
      }
      std::string cmdline = TestSupport_ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
      for (char &c : cmdline) {
         c = c == '\0' ? ' ' : c;
      }
      if (cmdline.find(text) != std::string::npos) {
         found.push_back(std::string(e->d_name) + ": " + cmdline);
      }
   }
   closedir(proc);
   return found;
}

}  // namespace

TEST(QorMainJob, BothScriptsRunTwiceOnOneRootAndPowerOffOnCtrlC)
{
   struct Case {
      const char *what;
      const char *script;
      const char *on;    /* the machine runs */
      const char *off;   /* it powered off and the program ended */
   };
   const Case cases[] = {
      {"the VM process with its small host", QOR_MAIN_JOB, "qor/execState/val = poweredOn",
       "qor/execState/val = poweredOff"},
      {"the player's main job", QOR_PLAYER_MAIN_JOB, "has just powered on",
       "pelqar-fullscreen ended with status 0"},
   };
   ScopedEnv fullscreen("FULLSCREEN", QOR_FULLSCREEN);
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   for (const Case &c : cases) {
      TempRoot root;
      for (int run = 1; run <= 2; run++) {
         SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
         Terminal t(c.script);
         ASSERT_GT(t.pid, 0);
         ASSERT_TRUE(t.ReadUntil(c.on, 120)) << t.text;
         ASSERT_EQ(1, write(t.master, "\x03", 1));   /* the terminal's Ctrl-C */
         t.ReadUntil("", 120);
         int status = -1;
         ASSERT_EQ(t.pid, waitpid(t.pid, &status, 0));
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << t.text;
         EXPECT_NE(t.text.find(c.off), std::string::npos) << t.text;
         EXPECT_NE(t.text.find("machine: " + root.path("machines/sample/sample.qor")),
                   std::string::npos) << t.text;
         std::vector<std::string> left;
         for (int i = 0; i < 600 && !(left = ProcessesNaming(root.path())).empty(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         EXPECT_TRUE(left.empty()) << left.front();
      }
      /*
       * One log per run: the VM process's moves beside the machine once
       * the configuration is loaded, the run before it kept as the first
       * old one, none left in the temporary directory; the player keeps
       * its own the same way.
       */
      std::string machine = root.path("machines/sample/");
      for (const char *name : {"pelqar.log", "pelqar-0.log"}) {
         EXPECT_NE(TestSupport_ReadFile(machine + name).find("QOR: command line:"),
                   std::string::npos) << c.what << ": " << name;
      }
      EXPECT_EQ(TestSupport_ReadLogsBelow(root.path("temp")).find("QOR: command line:"),
                std::string::npos) << c.what;
      if (strcmp(c.script, QOR_PLAYER_MAIN_JOB) == 0) {
         EXPECT_NE(TestSupport_ReadFile(root.path("pelqar-fullscreen-0.log")).find("Clean exit."),
                   std::string::npos);
      }
   }
}

TEST(QorMainJob, TheSampleMachineRunsAndPowersOffOnAnInterrupt)
{
   TempRoot root;
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   std::string out = root.path("main-job.out");
   pid_t pid = TestSupport_SpawnToFile({QOR_MAIN_JOB}, out);
   ASSERT_GT(pid, 0);

   EXPECT_TRUE(WaitForText(out, "qor/execState/val = poweredOn", 120))
      << TestSupport_ReadFile(out);
   ASSERT_EQ(0, kill(pid, SIGINT));
   EXPECT_EQ(WaitExit(pid, 120), 0) << TestSupport_ReadFile(out);
   std::string text = TestSupport_ReadFile(out);
   EXPECT_NE(text.find("machine: " + root.path("machines/sample/sample.qor")), std::string::npos)
      << text;
   EXPECT_NE(text.find("qor/execState/val = poweredOff"), std::string::npos) << text;
   EXPECT_TRUE(std::ifstream(root.path("machines/sample/sample.pqdk")).good());
}
