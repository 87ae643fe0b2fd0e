/*
 * uiRequests.cpp --
 *
 *    The user-interface request queue in its least form (see uiRequests.h).
 */
#include "qor/uiRequests.h"

#include "log/log.h"

bool
UiRequest_Queue(int kind, MainUIRequestDoneFn done, void *data)
{
   (void)done;
   (void)data;
   Log_Message("QOR: no user interface takes request %d.\n", kind);
   return false;
}

bool
UiRequest_Accepts(void)
{
   return false;
}

bool
UiRequest_Stop(int mode, bool quiet, int argument)
{
   (void)quiet;
   Log_Message("QOR: no user interface takes the stop (%d, %d).\n", mode, argument);
   return false;
}
