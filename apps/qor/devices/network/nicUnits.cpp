/*
 * nicUnits.cpp --
 *
 *    The power-on of the configured legacy and paravirtual Ethernet
 *    units (contract in nicUnits.h).
 */
#include "qor/devices/network/nicUnits.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "qor/devices/network/legacyNic.h"
#include "qor/devices/network/paraNet.h"

bool
NicUnits_PowerOn(void)
{
   for (int32_t n = 0; n < PCNET_MAX_UNITS; n++) {
      if (!Config_GetBool(false, NICUNITS_SETTING_PRESENT, n)) {
         continue;
      }
      char *kind = Config_GetString(NICUNITS_KIND_LEGACY, NICUNITS_SETTING_KIND, n);
      const char *k = kind != nullptr ? kind : NICUNITS_KIND_LEGACY;
      bool ok = true;
      if (strcasecmp(k, NICUNITS_KIND_LEGACY) == 0 ||
          strcasecmp(k, NICUNITS_KIND_PERSONALITY) == 0) {
         PcnetDevice *d = nullptr;
         ok = Pcnet_ModuleInit() && Pvnic_ModuleInit() && Pcnet_CreateUnit(n, n, &d);
      } else if (strcasecmp(k, NICUNITS_KIND_PARANET) == 0) {
         ParaNetAdapter *a = nullptr;
         ok = ParaNet_Create(n, n, &a);
      }
      if (!ok) {
         Log_Message("Ethernet%d: the %s adapter could not be created.\n", n, k);
      }
      free(kind);
      if (!ok) {
         return false;
      }
   }
   return true;
}
