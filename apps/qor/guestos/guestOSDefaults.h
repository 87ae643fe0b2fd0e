/*
 * guestOSDefaults.h --
 *
 *    The per-guest-OS default table: for a setting key, the default that
 *    applies to the guest types of a mask (bit n for id 0x5000 + n). One
 *    key may have several entries; the first whose mask covers the guest
 *    type wins. The table ends with an entry whose key is NULL.
 */
#pragma once

#include <cstdint>

struct GuestOSDefault {
   const char *key;
   uint32_t maskLow;
   uint32_t maskHigh;
   int32_t value;
};

extern const GuestOSDefault guestOSDefaultTable[];
