/*
 * ruxServerStartup_test.cpp --
 *
 *    The automation server as the VM process's start-up and power-on
 *    bring it up, with the real pelqar-qor: a Python client
 *    (testdata/ruxPowerClient.py) listens on a loopback port,
 *    handoffClient hands its connection to the process through the
 *    listener's hand-off pipe, and the client's power request acts on the
 *    machine the process runs. While the machine runs, so does its
 *    user-interface thread "mks". A suspend reads the machine's VMDB tree
 *    through the server's own context, writes the state file and ends
 *    the process, the thread stopped on the way; the request is never
 *    refused.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/net/childProcess.h"   /* the second process, with its output lines */
#include "qor/testHelpers/qorProcess.h"
#include "testsupport/tempRoot.h"

namespace {

/* The exit code, or -1 when the process did not end by itself within 120 s (it is killed). */
int
WaitExit(pid_t pid)
{
   int status = 0;
   for (int i = 0; i < 12000; i++) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   kill(pid, SIGKILL);
   waitpid(pid, &status, 0);
   return -1;
}

/* Waits (at most 60 s) for path to exist: the process has reached that step. */
bool
WaitForFile(const std::string &path)
{
   for (int i = 0; i < 6000; i++) {
      if (std::filesystem::exists(path)) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return false;
}

/* Whether a thread of process pid is named name (the kernel's names of its tasks). */
bool
HasThread(pid_t pid, const std::string &name)
{
   std::error_code ec;
   std::string dir = "/proc/" + std::to_string(pid) + "/task";
   for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream comm(entry.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) {
         return true;
      }
   }
   return false;
}

/* The files of dir whose names end with suffix. */
std::vector<std::string>
FilesEndingWith(const std::string &dir, const std::string &suffix)
{
   std::vector<std::string> names;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
         names.push_back(name);
      }
   }
   return names;
}

TEST(RuxServerStartupProcessTest, AClientSuspendsTheRunningMachine)
{
   TempRoot root;
   std::string dir = root.path("vm");
   std::filesystem::create_directories(dir);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
   ChildProcess client({"python3", RUX_POWER_CLIENT_SCRIPT, "3", "0"});
   std::string portLine = client.WaitForLine("PORT ");
   ASSERT_FALSE(portLine.empty());

   std::string base = "startup" + std::to_string(getpid());
   std::string log = root.path("qor.log");
   pid_t qor = QorTest_Start(root, {"-x", "-s", "rux.listener.name=" + base, "-s",
                               "qor.idleTimeout=60", "-s", "log.fileName=" + log, "-@", "log=0;",
                               config});
   ASSERT_GT(qor, 0);
   /* A failed check below must not leave the process running. */
   struct Reaper {
      pid_t pid;
      ~Reaper()
      {
         if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
         }
      }
   } reaper{qor};
   /* The listener's pipes exist once the server's first stage has run. */
   std::string pidPipe = "rux-" + base + "-pid-" + std::to_string(qor);
   ASSERT_TRUE(WaitForFile(root.path("pipes/" + pidPipe)))
      << TestSupport_ReadFile(root.path("qor.out"));
   ChildProcess hander({HANDOFF_CLIENT, pidPipe, "rux-" + base, "sendplain", portLine.substr(5)});
   EXPECT_EQ(hander.WaitForLine("RESULT"), "RESULT 0");
   ASSERT_EQ(client.WaitForLine("ACCEPTED"), "ACCEPTED");

   /* The machine runs with its user-interface thread (at most 60 s to get there). */
   bool mks = false;
   for (int i = 0; i < 6000 && !(mks = HasThread(qor, "mks")); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(mks) << TestSupport_ReadFile(log);
   ASSERT_TRUE(client.Write("go\n"));

   /* The request waits for the machine to run, then suspends it; nothing refuses it. */
   ASSERT_EQ(client.WaitForLine("CLOSED"), "CLOSED") << TestSupport_ReadFile(log);
   EXPECT_EQ(WaitExit(qor), 0) << TestSupport_ReadFile(log);
   reaper.pid = -1;
   for (const std::string &line : client.Lines()) {
      EXPECT_NE(line.rfind("reply", 0), 0u) << line;
   }
   EXPECT_EQ(FilesEndingWith(dir, ".pqss").size(), 1u);
}

}  // namespace
