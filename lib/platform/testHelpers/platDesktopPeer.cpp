/*
 * platDesktopPeer.cpp --
 *
 *    A second process for the desktop hand-over test: reads the handle
 *    value another process duplicated into it (one line, in hex, on
 *    standard input) and checks that the value names the desktop NAME
 *    here, that its thread can be put on it, that a value nobody handed
 *    over is no handle (6), and that the value, once closed, stays closed.
 *
 *    usage: platDesktopPeer NAME
 *    Exit status 0 when all held, else the number of the failed check.
 */
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platThread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: platDesktopPeer NAME\n");
      return 1;
   }
   char line[64];
   if (fgets(line, sizeof line, stdin) == nullptr) {
      return 2;
   }
   PlatDesktop value = (PlatDesktop)strtoull(line, nullptr, 16);
   std::string name;
   if (!PlatDesktop_GetName(value, &name)) {
      return 3;
   }
   if (name != argv[1]) {
      return 4;
   }
   if (!PlatDesktop_SetThreadDesktop(value) ||
       PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()) != value) {
      return 5;
   }
   /* Below the values other processes hand over, and never opened here. */
   if (PlatDesktop_GetName(value - 4, &name) || PlatError_GetLast() != ERROR_INVALID_HANDLE) {
      return 6;
   }
   if (!PlatDesktop_Close(value) || PlatDesktop_GetName(value, &name)) {
      return 7;
   }
   return 0;
}
