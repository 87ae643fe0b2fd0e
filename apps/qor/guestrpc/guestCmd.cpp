/*
 * guestCmd.cpp --
 *
 *    Start-up and teardown of the guest message module.
 */
#include "qor/guestrpc/guestCmd.h"

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/hostio/guestMsg.h"

#include "log/log.h"

bool
GuestCmd_ModuleInit(void)
{
   NamedCmd_Reset();
   if (!GuestMsg_RegisterProtocol(0, GUESTRPC_PROTO_RPCI, NamedCmd_Dispatch, nullptr, nullptr,
                                  nullptr)) {
      Log_Warning("GuestRpc: the request protocol cannot be installed\n");
      return false;
   }
   NamedCmd_RegisterBuiltins(true);
   if (!GuestCmd_QueueInit()) {
      Log_Warning("GuestRpc: the command protocol cannot be installed\n");
      GuestMsg_UnregisterProtocol(0);
      return false;
   }
   return true;
}

void
GuestCmd_ModuleExit(void)
{
   NamedCmd_RegisterBuiltins(false);
   GuestMsg_UnregisterProtocol(0);
   GuestCmd_QueueExit();
}
