/*
 * rcEntry.cpp --
 *
 *    The entry of remote-console: the argument vector (already UTF-8 on
 *    this host) goes to the console's start-up after the exception filter
 *    that writes a core dump and the socket library (version 2.0).
 */
#include "coreDump/coreDump.h"
#include "platform/platSocket.h"
#include "remote-console/rcStartup.h"

int
main(int argc, char **argv)
{
   CoreDump_SetExceptionFilter();
   if (PlatSocket_Startup(2) != 0) {
      return 1;
   }
   int result = RemoteConsole_Main(argc, argv);
   PlatSocket_Cleanup();
   return result;
}
