/*
 * fileTestUtil.h --
 *
 *    Support for the file module's tests: a helper process driven line by
 *    line over pipes (testHelpers/lockHelper.h), a process log that
 *    a test can read back, and a sleep function that accounts for time
 *    without sleeping.
 */
#pragma once

#include "file/fileInt.h"
#include "file/testHelpers/lockHelper.h"
#include "log/log.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


/*
 * The process log written to a file of the test's root, so that a test
 * can look for the lines the module logs.
 */
class LogCapture {
public:
   explicit LogCapture(const TempRoot &root) : path_(root.path("test.log"))
   {
      Log_Init(path_.c_str(), nullptr, nullptr, "fileTest", "1");
   }
   ~LogCapture() { Log_Exit(); }

   std::string Text() const { return TestSupport_ReadFile(path_); }
   bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }
   size_t Count(const std::string &text) const
   {
      std::string all = Text();
      size_t n = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
         n++;
      }
      return n;
   }

private:
   std::string path_;
};

/*
 * Sleeps of the module counted, not slept: each test that installs it
 * reads the total and the number of sleeps afterwards.
 */
struct SleepLedger {
   static std::atomic<uint64_t> totalMs;
   static std::atomic<uint32_t> count;
   static void (*onSleep)(uint32_t ms);

   static void Sleep(uint32_t ms)
   {
      totalMs += ms;
      count++;
      if (onSleep != nullptr) {
         onSleep(ms);
      }
   }

   SleepLedger()
   {
      totalMs = 0;
      count = 0;
      onSleep = nullptr;
      FileSetSleepFunction(Sleep);
   }
   ~SleepLedger()
   {
      FileSetSleepFunction(nullptr);
      onSleep = nullptr;
   }
};

inline std::atomic<uint64_t> SleepLedger::totalMs{0};
inline std::atomic<uint32_t> SleepLedger::count{0};
inline void (*SleepLedger::onSleep)(uint32_t ms) = nullptr;

/*
 * Runs fn in a child process as an unprivileged user (65534 when the tests
 * run as root, the current user otherwise) and returns its verdict: "" or
 * what went wrong. The test's root is opened to that user first.
 */
template <typename Fn>
std::string
RunUnprivileged(const TempRoot &root, Fn fn, uid_t uid = 65534)
{
   if (geteuid() == 0) {
      chmod(root.path().c_str(), 0755);
   }
   int verdict[2];
   if (pipe(verdict) != 0) {
      return "pipe";
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(verdict[0]);
      std::string result;
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)uid) != 0 ||
                             setuid(uid) != 0)) {
         result = "cannot drop privileges";
      } else {
         result = fn();
      }
      ssize_t n = write(verdict[1], result.data(), result.size());
      (void)n;
      _exit(0);
   }
   close(verdict[1]);
   std::string result;
   char buf[256];
   for (ssize_t n; (n = read(verdict[0], buf, sizeof buf)) > 0;) {
      result.append(buf, (size_t)n);
   }
   close(verdict[0]);
   int status;
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status)) {
      return "child died";
   }
   return result;
}

