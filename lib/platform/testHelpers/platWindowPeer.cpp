/*
 * platWindowPeer.cpp --
 *
 *    A second process for the window tests: finds the published window
 *    CLASS/TITLE of another process, checks the owner's process and
 *    thread ids, hands it the block "hand-off" (dwData 5, wParam 3) as
 *    WM_COPYDATA and checks that the result is 77, and that other
 *    messages and posts to it are refused.
 *
 *    usage: platWindowPeer CLASS TITLE PID THREAD
 *    Exit status 0 when all held, else the number of the failed check.
 */
#include "platform/platError.h"
#include "platform/platWindow.h"

#include <cstdio>
#include <cstdlib>

int
main(int argc, char **argv)
{
   if (argc != 5) {
      fprintf(stderr, "usage: platWindowPeer CLASS TITLE PID THREAD\n");
      return 1;
   }
   PlatHwnd w = PlatWnd_Find(argv[1], argv[2]);
   if (w == 0) {
      return 2;
   }
   if (PlatWnd_Find(argv[1], "Other") != 0) {
      return 3;
   }
   uint32_t pid = 0;
   if (PlatWnd_GetThreadProcessId(w, &pid) != strtoul(argv[4], nullptr, 10) ||
       pid != strtoul(argv[3], nullptr, 10)) {
      return 4;
   }
   char text[] = "hand-off";
   PlatCopyData cds = {5, 8, text};
   if (PlatWnd_Send(w, WM_COPYDATA, 3, (intptr_t)&cds) != 77) {
      return 5;
   }
   if (PlatWnd_Send(w, 0x400, 1, 0) != 0 ||
       PlatError_GetLast() != ERROR_ACCESS_DENIED || PlatWnd_Post(w, 0x400, 0, 0)) {
      return 6;
   }
   return 0;
}
