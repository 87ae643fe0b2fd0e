/*
 * toolsListener.cpp --
 *
 *    The listener notifications of the guest tools service: acknowledged.
 */
#include "qor/toolsListener.h"

bool
Tools_OnListenerUp(const char *)
{
   return true;
}

bool
Tools_SetListenerState(const char *, int, int)
{
   return true;
}

bool
Tools_OnHeartbeat(void)
{
   return true;
}
