/*
 * instanceRace.cpp --
 *
 *    A second process for the single-instance test: creates the instance
 *    mutex, waits for one byte on standard input (the start signal that
 *    lets two of these check at the same moment), runs the check, prints
 *    "kept" or the error id, then holds what it has until standard input
 *    ends.
 */
#include <unistd.h>

#include <cstdio>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/wWinMain.h"

int
main()
{
   CMutexHandle mutex;
   mutex.Create(nullptr, false, kInstanceMutexName);
   char c;
   if (read(0, &c, 1) != 1) {
      return 2;
   }
   try {
      CheckSingleInstance(mutex);
      printf("kept\n");
   } catch (const CFatalException &e) {
      printf("%d\n", e.GetErrorId());
   }
   fflush(stdout);
   while (read(0, &c, 1) > 0) {
   }
   return 0;
}
