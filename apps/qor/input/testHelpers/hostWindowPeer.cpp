/*
 * hostWindowPeer.cpp --
 *
 *    A second process for the host window's focus tests: publishes a
 *    window of class CLASS with title TITLE (so that the test process
 *    finds it and learns its process), prints "ready" and serves the
 *    window until its standard input ends.
 *
 *    usage: hostWindowPeer CLASS TITLE
 */
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"

int
main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: hostWindowPeer CLASS TITLE\n");
      return 1;
   }
   if (!PlatWnd_RegisterClass(argv[1], PlatWnd_DefProc) ||
       PlatWnd_Create(argv[1], argv[2], 0) == 0) {
      return 2;
   }
   printf("ready\n");
   fflush(stdout);
   for (;;) {
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         (void)PlatWnd_Dispatch(&msg);
      }
      struct pollfd in = {0, POLLIN, 0};
      if (poll(&in, 1, 20) > 0) {
         char b[64];
         if (read(0, b, sizeof b) <= 0) {
            return 0;
         }
      }
   }
}
