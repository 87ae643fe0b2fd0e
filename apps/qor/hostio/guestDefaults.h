/*
 * guestDefaults.h --
 *
 *    Settings whose default depends on the configured guest operating
 *    system. The value is the configured one when a layer holds it; else
 *    the default of the setting's row in the per-guest-OS table (the
 *    override of the first group that holds the guest, else the row's
 *    default); else, for a name without a row, the caller's default.
 */
#pragma once

#include <cstdint>

struct VMMain;

int32_t Config_GetLongGuestDefault(VMMain *vm, const char *name, int32_t defaultValue);
bool Config_GetBoolGuestDefault(VMMain *vm, const char *name, bool defaultValue);

/* One per-guest-OS override of a row: the group (guestOSGroups.h) and its value. */
struct GuestDefaultOverride {
   uint64_t group;
   int32_t value;
};

/* A row of the table; overrides end with a zero group. */
struct GuestDefaultRow {
   const char *name;
   int32_t value;
   const GuestDefaultOverride *overrides;
};

/* The row of a name (without case), NULL when it has none. */
const GuestDefaultRow *GuestDefault_Find(const char *name);
/* The table's default of a row for a guest identifier (-1: none configured). */
int32_t GuestDefault_Value(const GuestDefaultRow *row, int32_t guestId);
