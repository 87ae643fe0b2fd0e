/*
 * terminal.h --
 *
 *    Test support: a program on a pseudo-terminal of its own, as a user's
 *    shell starts it (forkpty). What it writes is gathered (bounded) and
 *    waited for with a deadline; what a test writes is typed at it.
 */
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct Terminal {
   pid_t pid = -1;
   int master = -1;
   std::string text;   /* what it wrote, at most kMaxText bytes */
   static constexpr size_t kMaxText = 1 << 20;

   explicit Terminal(const std::string &program) : Terminal(std::vector<std::string>{program}) {}
   explicit Terminal(const std::vector<std::string> &args)
   {
      pid = forkpty(&master, nullptr, nullptr, nullptr);
      if (pid == 0) {
         std::vector<char *> argv;
         for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
         }
         argv.push_back(nullptr);
         execv(argv[0], argv.data());
         _exit(127);
      }
   }
   ~Terminal()
   {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
         kill(-pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      if (master >= 0) {
         close(master);
      }
   }
   Terminal(const Terminal &) = delete;
   Terminal &operator=(const Terminal &) = delete;

   /* Reads until the text shows want (true), the terminal closes or seconds pass. */
   bool ReadUntil(const std::string &want, int seconds)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (want.empty() || text.find(want) == std::string::npos) {
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
         if (left.count() <= 0) {
            return false;
         }
         struct pollfd p = {master, POLLIN, 0};
         if (poll(&p, 1, (int)left.count()) <= 0) {
            continue;
         }
         char buf[4096];
         ssize_t n = read(master, buf, sizeof buf);
         if (n <= 0) {
            return false;   /* every writer has gone */
         }
         if (text.size() < kMaxText) {
            text.append(buf, (size_t)n);
         }
      }
      return true;
   }
   /* Types a line. */
   bool Type(const std::string &line)
   {
      std::string s = line + "\n";
      return write(master, s.data(), s.size()) == (ssize_t)s.size();
   }
   /* Waits for the program's end: its exit status, -1 when it did not exit. */
   int Wait()
   {
      ReadUntil("", 120);
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) {
         return -1;
      }
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }
};
