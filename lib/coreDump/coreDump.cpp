/*
 * coreDump.cpp --
 *
 *    Core dumps. No dump writer is available yet: nothing is written.
 */
#include "coreDump/coreDump.h"

bool
CoreDump_CoreDump(void)
{
   return false;
}
