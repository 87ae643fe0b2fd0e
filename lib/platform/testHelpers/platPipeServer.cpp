/*
 * platPipeServer.cpp --
 *
 *    A second process for the pipe file tests: serves the pipe
 *    "\\.\pipe\<base>-<its pid>" under the inherited machine root, says
 *    "<pid>\n" on standard output once it serves, and then ends as its
 *    mode says:
 *      exit  returns from main at once (the pipe still open);
 *      term  waits for SIGTERM, which its own handler turns into a
 *            return from main;
 *      hold  waits until it is killed.
 *    Exit status 2 when the pipe cannot be made.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platPipe.h"

namespace {

volatile sig_atomic_t stopped = 0;

/* Still open when the process ends, on purpose (held here, so not a leak). */
PlatPipe *served = nullptr;

void
OnTerm(int)
{
   stopped = 1;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: platPipeServer <base> exit|term|hold\n");
      return 2;
   }
   std::string mode = argv[2];
   if (mode == "term") {
      struct sigaction sa = {};
      sa.sa_handler = OnTerm;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGTERM, &sa, nullptr);
   }
   std::string name = std::string("\\\\.\\pipe\\") + argv[1] + "-" + std::to_string(getpid());
   served = PlatPipe_Create(name.c_str(), 1);
   if (served == nullptr) {
      return 2;
   }
   printf("%d\n", (int)getpid());
   fflush(stdout);
   if (mode == "term") {
      sigset_t none;
      sigemptyset(&none);
      while (!stopped) {
         sigsuspend(&none);
      }
   } else if (mode == "hold") {
      for (;;) {
         pause();
      }
   }
   return 0;
}
