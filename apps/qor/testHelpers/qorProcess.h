/*
 * qorProcess.h --
 *
 *    Test support: the real pelqar-qor started as a second process with
 *    the test's environment, its standard input empty and its standard
 *    output and error in "qor.out" of the test's root. The child is sent
 *    SIGTERM (its clean stop) when the test process ends, so a test that
 *    is killed or halted leaves no VM process running behind it.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/tempRoot.h"

extern char **environ;

/* The process id (-1, with a test failure, when it cannot start). */
inline pid_t
QorTest_Start(const TempRoot &root, const std::vector<std::string> &args)
{
   std::vector<std::string> copies = args;
   std::string program = QOR_PROGRAM;
   std::vector<char *> argv{program.data()};
   for (std::string &arg : copies) {
      argv.push_back(arg.data());
   }
   argv.push_back(nullptr);
   std::string out = root.path("qor.out");
   const pid_t parent = getpid();
   pid_t pid = fork();
   if (pid == 0) {
      /* Only async-signal-safe calls from here to the exec. */
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
         _exit(127);
      }
      int in = open("/dev/null", O_RDONLY);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || fd < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
         _exit(127);
      }
      execve(argv[0], argv.data(), environ);
      _exit(127);
   }
   EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
   return pid;
}

/* A machine's configuration "vm.qor" in dir (made), extra lines after the versions; its path. */
inline std::string
QorTest_WriteMachine(const std::string &dir, const std::string &extra = "")
{
   std::filesystem::create_directories(dir);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n" << extra;
   return config;
}

/*
 * pelqar-qor powering config on at start, its guest ports served on the
 * bridge socket bridge and its log in log (see QorTest_Start).
 */
inline pid_t
QorTest_StartBridged(const TempRoot &root, const std::string &config, const std::string &bridge,
                     const std::string &log)
{
   return QorTest_Start(root, {"-x", "-s", "qor.idleTimeout=60", "-s",
                               "guestChannel.portBridge=" + bridge, "-s", "log.fileName=" + log,
                               "-@", "log=0;", config});
}

/* Whether a thread of process pid is named name (the kernel's names of its tasks). */
inline bool
QorTest_HasThread(pid_t pid, const std::string &name)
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

/* Kills and reaps the child at the end of a scope when it still runs (a failed check left it). */
struct QorTestReaper {
   pid_t pid;
   ~QorTestReaper()
   {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
};

/*
 * Waits, within bound, until pid ends or ready() holds: the exit status
 * (128 + the signal for a killed one), or -1 while it runs (a test
 * failure when the bound passed with neither).
 */
template <typename Ready>
int
QorTest_WaitUntil(pid_t pid, Ready ready, std::chrono::seconds bound = std::chrono::seconds(60))
{
   auto end = std::chrono::steady_clock::now() + bound;
   while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
         return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ready()) {
         return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ADD_FAILURE() << "pelqar-qor neither ended nor got ready";
   return -1;
}
