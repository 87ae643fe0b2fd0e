/*
 * guestOS.cpp --
 *
 *    Per-guest-OS defaults of setting reads (contract in guestOS.h).
 */
#include "qor/hostio/guestOS.h"

#include <strings.h>

#include "config/config.h"
#include "qor/guestos/guestOSDefaults.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/hostio/guestState.h"
#include "qor/qorRunState.h"

int32_t
GuestOS_DefaultFor(const VMMain *vm, const char *key)
{
   int32_t id = vm != nullptr && vm->guestOS >= 0 ? vm->guestOS : GuestOS_GetConfigured();
   uint32_t n = (uint32_t)id - GUESTOS_ID_BASE;
   if (id < 0 || n >= 64) {
      return 0;
   }
   uint64_t bit = (uint64_t)1 << n;
   for (const GuestOSDefault *e = guestOSDefaultTable; e->key != nullptr; e++) {
      uint64_t mask = (uint64_t)e->maskHigh << 32 | e->maskLow;
      if ((mask & bit) != 0 && strcasecmp(e->key, key) == 0) {
         return e->value;
      }
   }
   return 0;
}

int32_t
Config_GetLongGuestDefault(const VMMain *vm, const char *key)
{
   if (Config_IsDefault("%s", key)) {
      return GuestOS_DefaultFor(vm, key);
   }
   return Config_GetLong(0, "%s", key);
}

bool
Config_GetBoolGuestDefault(const VMMain *vm, const char *key)
{
   if (Config_IsDefault("%s", key)) {
      return GuestOS_DefaultFor(vm, key) != 0;
   }
   return Config_GetBool(false, "%s", key);
}
