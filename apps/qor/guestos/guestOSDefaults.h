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

/*
 * The first entry of table whose key equals key without case and whose
 * mask has the bit of guest id (0x5000 + n, n below 64): true with its
 * value in *value; false (value untouched) when none does or id is not a
 * guest id.
 */
bool GuestOSDefault_Find(const GuestOSDefault *table, int32_t id, const char *key,
                         int32_t *value);
