/*
 * instanceRace.cpp --
 *
 *    A second process for the single-instance test: creates the instance
 *    mutex, waits for one byte on standard input (the start signal that
 *    lets two of these check at the same moment), runs the check, prints
 *    "kept" or the error id, then holds what it has until standard input
 *    ends, and gives a kept mutex back as the installer does when it ends
 *    (only a holder that is killed leaves it abandoned).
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
   bool kept = false;
   try {
      CheckSingleInstance(mutex);
      kept = true;
      printf("kept\n");
   } catch (const CFatalException &e) {
      printf("%d\n", e.GetErrorId());
   }
   fflush(stdout);
   while (read(0, &c, 1) > 0) {
   }
   if (kept) {
      mutex.Release();
   }
   return 0;
}
