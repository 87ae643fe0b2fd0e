/*
 * lockHelper.h --
 *
 *    A test's handle on a second process, testHelpers/fileLockHelper.cpp,
 *    driven line by line over pipes: it takes and holds file locks, opens
 *    files and crashes on command. The program's path is FILE_LOCK_HELPER,
 *    which the test's build defines. Header only.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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
