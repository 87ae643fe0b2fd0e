/*
 * bootstrapperEntry.cpp --
 *
 *    The installer program: the host's entry hands over to wWinMain, whose
 *    result is the exit code.
 */
#include "bootstrapper/wWinMain.h"

int
main()
{
   return wWinMain(nullptr, nullptr, nullptr, 1);
}
