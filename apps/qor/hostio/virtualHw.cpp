/*
 * virtualHw.cpp --
 *
 *    The virtual-hardware upgrade of the host I/O services (virtualHw.h).
 */
#include "qor/hostio/virtualHw.h"

#include "log/log.h"

bool
VirtualHw_Upgrade(int kind, bool *canceled)
{
   if (canceled != nullptr) {
      *canceled = false;
   }
   Log_Message("VirtualHw: no upgrade of kind %d is due\n", kind);
   return false;
}
