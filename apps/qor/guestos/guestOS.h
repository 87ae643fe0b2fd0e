/*
 * guestOS.h --
 *
 *    The running machine's guest operating system: its id taken from the
 *    configuration at power-on (an older key migrated), the configured one
 *    and its guest tools image, and setting reads whose default depends on
 *    it (the table of qor/guestos/guestOSDefaults.h).
 */
#pragma once

#include <cstdint>

struct VMMain;

/* The configured guest operating system's identifier (0x5000 + n), -1 when none is set. */
int32_t GuestOS_GetConfigured(void);

/*
 * The path of the guest tools image of the configured guest operating
 * system under baseDir (NULL: the product's installation directory); NULL
 * when the guest has none. The text is shared and stays valid for the
 * life of the process (never freed by the caller); callers on any thread
 * that get the same path get the same pointer.
 */
const char *GuestOS_GetDataFilePath(const char *baseDir);

/*
 * The table's default of key for the machine's guest type (the first
 * entry whose key matches without case and whose mask covers the type),
 * else 0. The guest type is vm's, or the configured one while vm has none.
 */
int32_t GuestOS_DefaultFor(const VMMain *vm, const char *key);
/*
 * The setting's explicit value in any layer, else the table's default for
 * the machine's guest type, else defaultValue (no entry covers the guest).
 */
int32_t Config_GetLongGuestDefault(const VMMain *vm, const char *key, int32_t defaultValue = 0);
bool Config_GetBoolGuestDefault(const VMMain *vm, const char *key, bool defaultValue = false);

/*
 * Power-on: reads the guest OS key (else the older key, which is moved to
 * the current key and the configuration saved unless the user's hint
 * answers 1), stores the id in vm, publishes the data file path and posts
 * the one-time notice when its setting is on. When neither key has a
 * value: with fallbackName the machine runs as that guest (logged, the
 * configuration left as it is), without it an error is posted. False, with
 * an error posted, when no name is configured and there is no fallback, or
 * the name is unknown.
 */
bool GuestOS_Init(VMMain *vm, const char *fallbackName = nullptr);
