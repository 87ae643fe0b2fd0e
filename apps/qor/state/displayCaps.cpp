/*
 * displayCaps.cpp --
 *
 *    The display queries in their least form (see displayCaps.h).
 */
#include "qor/state/displayCaps.h"

bool
HostFeature_IsHeld(void)
{
   return false;
}

bool
DisplayCaps_NeedsVersion12(void)
{
   return false;
}

bool
DisplayRom_IsRegistered(void)
{
   return false;
}
