/*
 * kioskEntry.cpp --
 *
 *    The entry of pelqar-fullscreen: the (already UTF-8) argument vector
 *    goes to WinMain, whose result is the exit code. A refused machine
 *    root ends it first, untouched (the line that names it, exit 1).
 */
#include "fullscreen-player/kioskCommands.h"
#include "platform/platRoot.h"

int
main(int argc, char **argv)
{
   if (PlatRoot_Refused()) {
      return 1;
   }
   return WinMain(argc, argv);
}
