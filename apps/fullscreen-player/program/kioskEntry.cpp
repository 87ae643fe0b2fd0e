/*
 * kioskEntry.cpp --
 *
 *    The entry of pelqar-fullscreen: the (already UTF-8) argument vector
 *    goes to WinMain, whose result is the exit code.
 */
#include "fullscreen-player/kioskCommands.h"

int
main(int argc, char **argv)
{
   return WinMain(argc, argv);
}
