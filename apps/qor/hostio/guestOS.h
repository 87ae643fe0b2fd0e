/*
 * guestOS.h --
 *
 *    Setting reads whose default depends on the running machine's guest
 *    operating system (the table of qor/guestos/guestOSDefaults.h).
 */
#pragma once

#include <cstdint>

struct VMMain;

/*
 * The table's default of key for the machine's guest type (the first
 * entry whose key matches without case and whose mask covers the type),
 * else 0. The guest type is vm's, or the configured one while vm has none.
 */
int32_t GuestOS_DefaultFor(const VMMain *vm, const char *key);
/* The setting's explicit value in any layer, else the table's default. */
int32_t Config_GetLongGuestDefault(const VMMain *vm, const char *key);
bool Config_GetBoolGuestDefault(const VMMain *vm, const char *key);
