/*
 * diskLibFloppy.cpp --
 *
 *    Default host floppy device names, one per virtual drive.
 */
#include "disklib/diskLibFloppy.h"

static const char *const kFloppyDefaultNames[4] = {
   "A:",
   "B:",
   "\\\\.\\Floppy2",
   "\\\\.\\Floppy3",
};

const char *
DiskLib_FloppyDefaultName(int drive)
{
   if (drive < 0 || drive >= 4) {
      drive = 0;
   }
   return kFloppyDefaultNames[drive];
}
