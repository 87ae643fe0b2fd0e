/*
 * toviProxy.cpp --
 *
 *    The proxy program: "toviProxy [hostname] [port]". Prints its usage,
 *    asks the operator for the passcode clients authenticate with, and
 *    serves the debugger control library to remote clients until SIGINT
 *    or SIGTERM ends it. Exit code 0 when the proxy ended normally, 1 when
 *    no passcode could be read or the proxy did not start.
 */

#include <pthread.h>
#include <signal.h>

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

} // namespace

int
main(int argc, char **argv)
{
   PrintUsage();
   const char *host = argc > 1 ? argv[1] : nullptr;
   uint32_t port = argc > 2 ? static_cast<uint16_t>(atoi(argv[2])) : 0;

   /* SIGINT and SIGTERM stop the proxy from a thread of their own; SIGUSR1 ends that thread. */
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGINT);
   sigaddset(&set, SIGTERM);
   sigaddset(&set, SIGUSR1);
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
   std::atomic<bool> signalled{false};
   std::thread stopper([&set, &signalled] {
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
         if (sig != SIGUSR1) {
            signalled = true;
            TOVIProxy_Stop();
         }
         break;
      }
   });

   char *passcode = nullptr;
   int code = 0;
   if (TOVIProxy_PromptForPasscode(&passcode) != 0) {
      printf("Unable to get a passcode.\n");
      code = 1;
   } else {
      size_t length = strlen(passcode);
      if (TOVIProxy_Start(host, port, passcode) != 0) {
         printf("Unable to start the proxy.\n");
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
