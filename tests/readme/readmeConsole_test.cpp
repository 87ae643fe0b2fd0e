/*
 * readmeConsole_test.cpp --
 *
 *    The remote console's README commands as a user runs them: the
 *    program without arguments (the usage on standard error, exit 1), and
 *    scripts/run-console on a terminal: Xvnc, the controller and the
 *    console come up, the flags and a screenshot line are printed, and
 *    Ctrl-C ends all three with status 0.
 */
#include "readmeLine.h"

#include <dirent.h>
#include <unistd.h>

#include <string>

#include "testsupport/waitUntil.h"

namespace {

/* Whether some process other than this one has text in its command line. */
bool
AProcessNames(const std::string &text)
{
   DIR *proc = opendir("/proc");
   if (proc == nullptr) {
      return false;
   }
   bool found = false;
   for (struct dirent *e; !found && (e = readdir(proc)) != nullptr;) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) {
         continue;
      }
      std::string cmdline = TestSupport_ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
      found = cmdline.find(text) != std::string::npos;
   }
   closedir(proc);
   return found;
}

TEST(ReadmeConsole, WithoutArgumentsTheUsageGoesToStandardErrorAndItExitsOne)
{
   TempRoot root;
   ReadmeRun run = Readme_Run(root, "build/release/apps/remote-console/remote-console");
   EXPECT_EQ(run.status, 1) << run.err;
   EXPECT_EQ(run.out, "");
   EXPECT_NE(run.err.find("Usage: "), std::string::npos) << run.err;
}

TEST(ReadmeConsole, RunConsoleShowsTheFlagsAndAScreenshotAndCtrlCEndsAllThree)
{
   TempRoot root;
   ScopedEnv build("BUILD_DIR", PQ_BUILD_DIR);
   ScopedEnv interval("SHOT_INTERVAL", "1");
   ReadmeTerminal t("scripts/run-console");
   ASSERT_TRUE(t->ReadUntil("FLAG connected true", 120)) << t->text;
   EXPECT_NE(t->text.find("FLAG rfbMode true"), std::string::npos) << t->text;
   ASSERT_TRUE(t->ReadUntil("SCREENSHOT ", 120)) << t->text;
   ASSERT_TRUE(t->ReadUntil("screen.png", 60)) << t->text;
   size_t at = t->text.find("socket ");
   ASSERT_NE(at, std::string::npos) << t->text;
   std::string socket = t->text.substr(at + 7, t->text.find_first_of("\r\n", at) - at - 7);
   ASSERT_TRUE(AProcessNames(socket)) << socket;
   ASSERT_EQ(write(t->master, "\x03", 1), 1);   /* the terminal's Ctrl-C */
   EXPECT_EQ(t->Wait(), 0) << t->text;
   /* The server, the controller and the console have gone, and the script's directory too. */
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return !AProcessNames(socket); })) << socket;
   EXPECT_NE(access(socket.c_str(), F_OK), 0) << socket;
   EXPECT_FALSE(TestSupport_ReadFile(root.path("remote-console.log")).empty());
}

}  // namespace
