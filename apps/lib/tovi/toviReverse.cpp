/*
 * toviReverse.cpp --
 *
 *    The queries the rest of the library asks of reverse execution. No
 *    reverse execution runs in this build of the library yet, so no thread
 *    is ever the reverse-execution thread.
 */

#include "lib/tovi/toviInt.h"

bool
TOVIReverseIsRunning()
{
   return false;
}

bool
TOVIReverseIsReverseThread()
{
   return false;
}
