/*
 * guestOSDefaults.cpp --
 *
 *    The per-guest-OS default table (see guestOSDefaults.h): one entry per
 *    setting that a module reads with a per-guest-OS default.
 */
#include "qor/guestos/guestOSDefaults.h"

#include <strings.h>

#include "qor/guestos/guestOSGroups.h"
#include "qor/guestos/guestOSSettings.h"

#define GUESTOS_MASK(m) (uint32_t)(m), (uint32_t)((m) >> 32)

const GuestOSDefault guestOSDefaultTable[] = {
   /* The idle hint of the guest channel (command 34): guests that halt when idle. */
   {GUESTCMD_SETTING_IDLE_HINT, GUESTOS_MASK(GUESTOS_GROUP_A), 1},
   /* The graphics adapter: every guest has one. */
   {"svga.present", GUESTOS_MASK(~0ull), 1},
   /* Display memory: at most 64 MiB for DOS to Windows NT; what older and newer guests need. */
   {DISPLAYMEM_SETTING_SMALL_LIMIT, GUESTOS_MASK(0x7Eull), 1},
   {DISPLAYMEM_SETTING_GUEST_SIZE, GUESTOS_MASK(0x6ull), 0x400000},
   {DISPLAYMEM_SETTING_GUEST_SIZE, GUESTOS_MASK(0x1F80000000ull), 0x2000000},
   /* The floppy controller's minimum operation durations: none for any guest. */
   {FLOPPY_SETTING_MIN_OP, GUESTOS_MASK(~0ull), 0},
   {FLOPPY_SETTING_MIN_READ_ID, GUESTOS_MASK(~0ull), 0},
   /* The memory hot-add's growth step in MB and its fine steps below 4 GB: alike for every guest. */
   {"mem.hotAddGranularityMB", GUESTOS_MASK(~0ull), 128},
   {"mem.hotAddFineSteps", GUESTOS_MASK(~0ull), 0},
   {nullptr, 0, 0, 0},
};

bool
GuestOSDefault_Find(const GuestOSDefault *table, int32_t id, const char *key, int32_t *value)
{
   uint32_t n = (uint32_t)id - GUESTOS_ID_BASE;
   if (id < 0 || n >= 64 || key == nullptr) {
      return false;
   }
   uint64_t bit = (uint64_t)1 << n;
   for (const GuestOSDefault *e = table; e->key != nullptr; e++) {
      uint64_t mask = (uint64_t)e->maskHigh << 32 | e->maskLow;
      if ((mask & bit) != 0 && strcasecmp(e->key, key) == 0) {
         *value = e->value;
         return true;
      }
   }
   return false;
}
