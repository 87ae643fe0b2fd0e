/*
 * uiRequests.cpp --
 *
 *    The user-interface request queue in its least form and the stop
 *    handed to the user interface (see uiRequests.h).
 */
#include "qor/uiRequests.h"

#include "log/log.h"
#include "qor/qorRunState.h"
#include "qor/vmdbLink/vmVmdb.h"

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
   if (!Main_HasAttachedUI() || !UiRequest_Accepts()) {
      Log_Message("QOR: no user interface takes the stop (%d, %d).\n", mode, argument);
      return false;
   }
   /* The user interface carries the stop out; it reads the request from the tree. */
   if (!VmVmdb_RequestHostStateChange(nullptr)) {
      Log_Warning("QOR: the stop (%d, %d) could not be handed to the user interface.\n", mode,
                  argument);
      return false;
   }
   Log_Message("QOR: the stop (%d, %d) is handed to the user interface.\n", mode, argument);
   return true;
}
