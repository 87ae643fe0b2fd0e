/*
 * qorMainJob_test.cpp --
 *
 *    The VM process driven by the small host program (scripts/run-qor)
 *    end to end: a sample machine is made under a fresh PELQAR_ROOT, the
 *    VM process runs it powered on and the host program reports
 *    "poweredOn"; an interrupt makes the host ask for a power-off over
 *    VMDB, report "poweredOff" and exit 0. Every wait has a deadline.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/scopedEnv.h"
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

}  // namespace

TEST(QorMainJob, TheSampleMachineRunsAndPowersOffOnAnInterrupt)
{
   TempRoot root;
   ScopedEnv qor("QOR", QOR_PROGRAM);
   ScopedEnv host("QOR_HOST", QOR_HOST);
   std::string out = root.path("main-job.out");
   std::string script = QOR_MAIN_JOB;
   char *argv[] = {script.data(), nullptr};
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_adddup2(&actions, 1, 2);
   pid_t pid = -1;
   ASSERT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ));
   posix_spawn_file_actions_destroy(&actions);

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
