/*
 * toviProxy.cpp --
 *
 *    The proxy program: "toviProxy [hostname] [port]". Prints its usage,
 *    makes sure the debugger control library can start, asks the operator
 *    for the passcode clients authenticate with, and serves the library to
 *    remote clients until SIGINT or SIGTERM ends it. A port that is not a
 *    number is a usage error. Exit code 0 when the proxy ended normally,
 *    1 when the arguments are wrong, the library cannot start, no passcode
 *    could be read (a signal at the prompt among them: the terminal is
 *    given back as it was) or the proxy did not start; failures are told
 *    on the standard error stream.
 */

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/tovi/tovi.h"

namespace {

constexpr char kDefaultHost[] = "localhost";
constexpr unsigned kDefaultPort = 9932;

void
PrintUsage()
{
   printf("Usage:\n");
   printf("toviProxy [hostname] [port]\n");
   printf("  hostname - The hostname at which to listen for new connections.\n");
   printf("             If omitted, hostname '%s' will be used by default.\n", kDefaultHost);
   printf("  port     - The port number at which to listen for new connections.\n");
   printf("             If omitted, port %u will be used by default.\n", kDefaultPort);
   printf("\n");
   fflush(stdout);
}

/* A port of decimal digits, cut to its low 16 bits (0 is the default); false for other text. */
bool
ParsePort(const char *text, uint32_t *port)
{
   size_t length = strlen(text);
   if (length == 0 || length > 10 || strspn(text, "0123456789") != length) {
      return false;
   }
   *port = static_cast<uint32_t>(strtoull(text, nullptr, 10) & 0xffffu);
   return true;
}

} // namespace

int
main(int argc, char **argv)
{
   PrintUsage();
   const char *host = argc > 1 ? argv[1] : nullptr;
   uint32_t port = 0;
   if (argc > 2 && !ParsePort(argv[2], &port)) {
      fprintf(stderr, "toviProxy: the port \"%s\" is not a number.\n", argv[2]);
      return 1;
   }

   /* The terminal as it was, for a signal that comes while the prompt has its echo off. */
   struct termios terminal;
   bool haveTerminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &terminal) == 0;
   std::atomic<bool> prompting{false};

   /*
    * SIGINT and SIGTERM stop the proxy from a thread of their own; SIGUSR1
    * ends that thread. They are blocked before the library starts a thread.
    */
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGINT);
   sigaddset(&set, SIGTERM);
   sigaddset(&set, SIGUSR1);
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
   std::atomic<bool> signalled{false};
   std::thread stopper([&] {
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
         if (sig != SIGUSR1 && prompting.load()) {
            /* Nothing runs yet: the terminal back, and no passcode. */
            if (haveTerminal) {
               tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
            }
            static const char kLine[] = "\nUnable to get a passcode.\n";
            ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
            (void)written;
            _exit(1);
         }
         if (sig != SIGUSR1) {
            signalled = true;
            TOVIProxy_Stop();
         }
         break;
      }
   });

   char *passcode = nullptr;
   int code = 0;
   prompting = true;
   /* Before anyone types a passcode: can the library start here at all? */
   bool usable = TOVIProxy_CheckLibrary() == 0;
   int prompted = usable ? TOVIProxy_PromptForPasscode(&passcode) : 1;
   prompting = false;
   if (!usable) {
      fprintf(stderr, "Unable to start the proxy.\n");
      code = 1;
   } else if (prompted != 0) {
      fprintf(stderr, "Unable to get a passcode.\n");
      code = 1;
   } else {
      size_t length = strlen(passcode);
      if (TOVIProxy_Start(host, port, passcode) != 0) {
         fprintf(stderr, "Unable to start the proxy.\n");
         code = 1;
      }
      memset(passcode, 0, length);
      free(passcode);
   }
   fflush(stdout);
   if (!signalled.load()) {
      pthread_kill(stopper.native_handle(), SIGUSR1);
   }
   stopper.join();
   return code;
}
