/*
 * diskOpProcess.h --
 *
 *    Test support: the interruption tests' side of diskOpHelper, the
 *    second process that runs one disk operation and waits for a line
 *    after each progress report, so that a test kills it at a chosen
 *    report (or lets it finish) and then looks at what it left.
 */
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

/* The helper running one operation; it waits for a line after each progress report. */
struct OpHelper {
   pid_t pid = -1;
   FILE *out = nullptr;
   FILE *in = nullptr;
   bool held = false;   /* a report waits for its answer (HoldAt) */

   bool Start(const std::vector<std::string> &args)
   {
      int down[2], up[2];
      if (pipe(down) != 0 || pipe(up) != 0) {
         return false;
      }
      pid = fork();
      if (pid == 0) {
         dup2(down[0], 0);
         dup2(up[1], 1);
         close(down[0]);
         close(down[1]);
         close(up[0]);
         close(up[1]);
         std::vector<char *> argv;
         argv.push_back(const_cast<char *>(DISK_OP_HELPER));
         for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
         }
         argv.push_back(nullptr);
         execv(DISK_OP_HELPER, argv.data());
         _exit(127);
      }
      close(down[0]);
      close(up[1]);
      out = fdopen(up[0], "r");
      in = fdopen(down[1], "w");
      return pid > 0 && out != nullptr && in != nullptr;
   }
   /*
    * Lets reports through until the report line (without its line end)
    * arrives, and leaves the helper waiting there until Run. False when
    * the helper ended first.
    */
   bool HoldAt(const std::string &report)
   {
      char line[128];
      while (fgets(line, sizeof line, out) != nullptr) {
         if (strncmp(line, "progress", 8) != 0) {
            continue;
         }
         if (std::string(line) == report + "\n") {
            held = true;
            return true;
         }
         fputs("go\n", in);
         fflush(in);
      }
      return false;
   }
   /*
    * Lets reports through until report n (counted from 1) arrives, then
    * kills; 0: to the end; -1: kills just after answering the report of
    * the whole (done == total).
    */
   std::string Run(int killAt)
   {
      char line[128];
      int reports = 0;
      std::string last;
      /* A helper that has ended must not end this process with SIGPIPE. */
      void (*before)(int) = signal(SIGPIPE, SIG_IGN);
      if (held) {
         fputs("go\n", in);
         fflush(in);
         held = false;
      }
      while (fgets(line, sizeof line, out) != nullptr) {
         last = line;
         if (strncmp(line, "progress", 8) != 0) {
            continue;   /* only a report waits for an answer */
         }
         if (++reports == killAt) {
            kill(pid, SIGKILL);
            last = "killed";
            break;
         }
         fputs("go\n", in);
         fflush(in);
         unsigned long long done = 0, total = 0;
         if (killAt < 0 && sscanf(line, "progress %llu %llu", &done, &total) == 2 &&
             done == total) {
            /* Let the last report through and cut the operation off in what follows. */
            kill(pid, SIGKILL);
            last = "killed";
            break;
         }
      }
      signal(SIGPIPE, before);
      int status = 0;
      waitpid(pid, &status, 0);
      fclose(out);
      fclose(in);
      return last;
   }
};
