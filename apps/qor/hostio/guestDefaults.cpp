/*
 * guestDefaults.cpp --
 *
 *    The per-guest-OS defaults of settings (contract in guestDefaults.h).
 *    Every guest has the same default for the rows entered so far; rows
 *    take overrides per guest group as guests need them.
 */
#include "qor/hostio/guestDefaults.h"

#include <strings.h>

#include "config/config.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/hostio/guestState.h"

namespace {

const GuestDefaultOverride kNoOverrides[] = {{0, 0}};

/* The keyboard controller's: no pacing, wheel detection on, no key activity hooks. */
const GuestDefaultRow kRows[] = {
   {"keyboard.pacingDelay", 0, kNoOverrides},
   {"mouse.pacingDelay", 0, kNoOverrides},
   {"mouse.noWheelDetection", 0, kNoOverrides},
   {"keyboard.keyActivity", 0, kNoOverrides},
};

int32_t
DefaultFor(const char *name, int32_t defaultValue)
{
   const GuestDefaultRow *row = GuestDefault_Find(name);
   return row != nullptr ? GuestDefault_Value(row, GuestOS_GetConfigured()) : defaultValue;
}

}  // namespace

const GuestDefaultRow *
GuestDefault_Find(const char *name)
{
   for (const GuestDefaultRow &row : kRows) {
      if (strcasecmp(row.name, name) == 0) {
         return &row;
      }
   }
   return nullptr;
}

int32_t
GuestDefault_Value(const GuestDefaultRow *row, int32_t guestId)
{
   if (guestId >= 0) {
      for (const GuestDefaultOverride *o = row->overrides; o != nullptr && o->group != 0; o++) {
         if (GuestOS_InGroup((uint32_t)guestId, o->group)) {
            return o->value;
         }
      }
   }
   return row->value;
}

int32_t
Config_GetLongGuestDefault(VMMain *, const char *name, int32_t defaultValue)
{
   if (!Config_IsDefault("%s", name)) {
      return Config_GetLong(defaultValue, "%s", name);
   }
   return DefaultFor(name, defaultValue);
}

bool
Config_GetBoolGuestDefault(VMMain *, const char *name, bool defaultValue)
{
   if (!Config_IsDefault("%s", name)) {
      return Config_GetBool(defaultValue, "%s", name);
   }
   return DefaultFor(name, defaultValue ? 1 : 0) != 0;
}
