/*
 * toviReverse.cpp --
 *
 *    The calls the rest of the library makes of reverse execution. No
 *    reverse execution runs in this build of the library yet: no thread
 *    is ever the reverse-execution thread, the event caches stay empty,
 *    a reverse run cannot be started and no checkpoint is found by name.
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

bool
TOVIReverseInDiscoveryCallback()
{
   return false;
}

void
TOVIReverseFlushCaches()
{
}

bool
TOVIReverseInitModule()
{
   return true;
}

void
TOVIReverseExitModule()
{
}

int
TOVIReverseExec(bool, int, bool, const TOVIPosition &)
{
   return TOVI_FAILURE;
}

int
TOVIReverseGetNextEvent(TOVIEventCacheEntry *)
{
   return TOVI_NO_EVENT;
}

int
TOVIRemoteFindCheckpointByName(RuxHandle, const char *, RuxHandle *)
{
   return TOVI_NO_SUCH_CHECKPOINT;
}
