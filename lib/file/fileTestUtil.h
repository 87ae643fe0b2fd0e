/*
 * fileTestUtil.h --
 *
 *    Support for the file module's tests: a helper process driven line by
 *    line over pipes (testHelpers/fileLockHelper.cpp), a process log that
 *    a test can read back, and a sleep function that accounts for time
 *    without sleeping.
 */
#pragma once

#include "file/fileInt.h"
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

/* A running fileLockHelper. */
class LockHelper {
public:
   LockHelper()
   {
      int toChild[2], fromChild[2];
      if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         dup2(toChild[0], 0);
         dup2(fromChild[1], 1);
         execl(FILE_LOCK_HELPER, FILE_LOCK_HELPER, (char *)nullptr);
         _exit(127);
      }
      close(toChild[0]);
      close(fromChild[1]);
      in_ = toChild[1];
      out_ = fromChild[0];
      std::string ready = Read();
      if (ready.compare(0, 6, "ready ") == 0) {
         childPid_ = atoi(ready.c_str() + 6);
      }
   }

   ~LockHelper()
   {
      if (in_ >= 0) {
         close(in_);   /* end of input: the helper releases what it holds and ends */
      }
      if (pid_ > 0 && !reaped_) {
         int status;
         waitpid(pid_, &status, 0);
      }
      if (out_ >= 0) {
         close(out_);
      }
   }

   LockHelper(const LockHelper &) = delete;
   LockHelper &operator=(const LockHelper &) = delete;

   bool ok() const { return childPid_ > 0; }
   pid_t pid() const { return pid_; }

   /* Sends one command line. */
   void Send(const std::string &line)
   {
      std::string text = line + "\n";
      ASSERT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size());
   }

   /* The next answer line; "" when the helper ended (or after a minute). */
   std::string Read()
   {
      std::string line;
      for (;;) {
         size_t nl = buffered_.find('\n');
         if (nl != std::string::npos) {
            line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
         }
         struct pollfd p = {out_, POLLIN, 0};
         if (poll(&p, 1, 60000) <= 0) {
            return "";
         }
         char buf[512];
         ssize_t n = read(out_, buf, sizeof buf);
         if (n <= 0) {
            return "";
         }
         buffered_.append(buf, (size_t)n);
      }
   }

   std::string Call(const std::string &line)
   {
      Send(line);
      return Read();
   }

   /* Waits for the helper to end; its exit status (or -signal). */
   int Wait()
   {
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
   }

private:
   pid_t pid_ = -1;
   int childPid_ = -1;
   int in_ = -1;
   int out_ = -1;
   bool reaped_ = false;
   std::string buffered_;
};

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

