/*
 * nicUnits.cpp --
 *
 *    The creation of one legacy or paravirtual Ethernet unit, the step
 *    of its device-class row (contract in nicUnits.h).
 */
#include "qor/devices/network/nicUnits.h"

#include "config/config.h"
#include "log/log.h"
#include "qor/devices/network/legacyNic.h"
#include "qor/devices/network/paraNet.h"

bool
NicUnits_CreateLegacy(const char *name, int index, DeviceDesc **out)
{
   PcnetDevice *d = nullptr;
   if (!Pcnet_ModuleInit() || !Pvnic_ModuleInit() || !Pcnet_CreateUnit(index, index, &d)) {
      Log_Message("%s: the legacy adapter could not be created.\n", name);
      return false;
   }
   *out = &d->desc;
   return true;
}

bool
NicUnits_CreateParaNet(const char *name, int index, DeviceDesc **out)
{
   ParaNetAdapter *a = nullptr;
   if (!ParaNet_Create(index, index, &a)) {
      Log_Message("%s: the paravirtual adapter could not be created.\n", name);
      return false;
   }
   *out = &a->desc;
   return true;
}
