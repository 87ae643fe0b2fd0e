/*
 * displayCaps.cpp --
 *
 *    The display's capability masks (see displayCaps.h).
 */
#include "qor/state/displayCaps.h"

#include "qor/guestos/guestOSGroups.h"
#include "qor/state/startup.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/guestOS.h"

#include <cstdio>
#include <cstdlib>

namespace {

/* Entries whose bits are in the start values; the settings switch them. */
const DisplayCapsEntry kTableA[] = {
   {"cursor", 0x20, false},
   {"alphaCursor", 0x200, false},
   {"multimon", 0x8000, false},
   {"pitchLock", 0x20000, false},
   {"commandBuffers", 0x100000, false},
   {"deviceExtensions", 0x200000, true},
   {nullptr, 0, false},
};
const DisplayCapsEntry kTableB[] = {
   {"gmr", 0x1, false},
   {"gmrPages", 0x2, false},
   {"screenTargets", 0x40, false},
   {"extendedFifo", 0x80, true},
   {nullptr, 0, false},
};

// One mark for each mask, so that logging the first does not silence the second.
bool loggedA, loggedB;

// Chooses between the extended and plain start values. The setting alone is not enough: the
// configured guest OS must also be known and belong to one of five groups.
bool
DisplayCapsExtended(void)
{
   if (!Config_IsDevicePresent(DISPLAYCAPS_SETTING_EXTENDED)) {
      return false;
   }
   char *guest = Config_GetString("", "guestOS");
   int number = GuestOS_GetNumber(guest);
   free(guest);
   // A negative number means the guest name gave no usable number, and adding it to the base would
   // form a false id.
   if (number < 0) {
      return false;
   }
   uint32_t id = GUESTOS_ID_BASE + (uint32_t)number;
   return GuestOS_InGroupR(id) || GuestOS_InGroupH(id) || GuestOS_InGroupG(id) ||
          GuestOS_InGroupK(id) || GuestOS_InGroupJ(id);
}

// Applies the settings of each table entry to the start value. Bits without an entry pass through
// unchanged.
uint32_t
DisplayCapsWalk(const DisplayCapsEntry *table, uint32_t mask)
{
   for (const DisplayCapsEntry *e = table; e->mask != 0; e++) {
      // Disabling comes first, so when both settings of an entry are on, the enable setting wins
      // and the bits end up set.
      if (Config_GetBool(false, "svga.no%s", e->name)) {
         mask &= ~e->mask;
      }
      char enable[96];
      snprintf(enable, sizeof enable, "svga.%s", e->name);
      bool on = e->useDeviceTest ? Config_IsDevicePresent(enable)
                                 : Config_GetBool(false, "%s", enable);
      if (on) {
         mask |= e->mask;
      }
   }
   return mask;
}

}  // namespace

/* A mask from its table and start values, ANDed with its setting and logged once. */
static uint32_t
DisplayCapsMask(const DisplayCapsEntry *table, uint32_t extended, uint32_t plain,
                const char *maskSetting, bool bit16Brings19, bool *logged)
{
   uint32_t mask = DisplayCapsWalk(table, DisplayCapsExtended() ? extended : plain);
   // With no settings, the plain start value 0x3C3E2 holds bit 16 and so becomes 0xBC3E2.
   if (bit16Brings19 && (mask & DISPLAYCAPS_BIT16) != 0) {
      mask |= DISPLAYCAPS_BIT19;
   }
   // The default of -1 is all ones and changes nothing. As the AND comes last, it can clear bits
   // that an enable setting or the bit 16 rule has set.
   mask &= (uint32_t)Config_GetLong(-1, "%s", maskSetting);
   // The mask is worked out anew on each call, but only the first result is logged; a later change
   // of settings does not show in the log.
   if (!*logged) {
      Log_Message("SVGA: capabilities (%s) 0x%x.\n", maskSetting, mask);
      *logged = true;
   }
   return mask;
}

uint32_t
DisplayCaps_GetMaskA(void)
{
   return DisplayCapsMask(kTableA, DISPLAYCAPS_A_EXTENDED, DISPLAYCAPS_A_PLAIN,
                          DISPLAYCAPS_SETTING_MASK_A, true, &loggedA);
}

uint32_t
DisplayCaps_GetMaskB(void)
{
   return DisplayCapsMask(kTableB, DISPLAYCAPS_B_EXTENDED, DISPLAYCAPS_B_PLAIN,
                          DISPLAYCAPS_SETTING_MASK_B, false, &loggedB);
}

// The settings are asked in order of strength: the disable setting beats the enable setting, and
// the back end's answer counts only when neither is on.
uint32_t
DisplayCaps_GetBit17(void)
{
   if (Config_GetBool(false, "%s", DISPLAYCAPS_SETTING_NO_BIT17)) {
      return 0;
   }
   if (Config_GetBool(false, "%s", DISPLAYCAPS_SETTING_BIT17)) {
      return DISPLAYCAPS_BIT17;
   }
   /* The headless back end's support answer. */
   return Config_GetBool(false, "%s", DISPLAYCAPS_SETTING_BACKEND) ? (uint32_t)DISPLAYCAPS_BIT17
                                                                   : 0u;
}

// The two bits tested are exactly those by which the extended start values differ from the plain
// ones: 0x200000 in mask A and 0x80 in mask B. Settings can still add or clear either. Mask B is
// not computed when mask A already decides.
bool
DisplayCaps_NeedsVersion12(void)
{
   return (DisplayCaps_GetMaskA() & DISPLAYCAPS_A_VERSION12) != 0 ||
          (DisplayCaps_GetMaskB() & DISPLAYCAPS_B_VERSION12) != 0;
}

void
DisplayCaps_Reset(void)
{
   loggedA = loggedB = false;
}
