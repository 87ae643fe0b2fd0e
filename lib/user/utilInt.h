/*
 * utilInt.h --
 *
 *    Shared by the files of the user utilities only.
 */
#pragma once

/*
 * Accepts a candidate safe temporary directory. On a volume without
 * access lists (volumeKeepsAcls false) the directory is created when
 * missing and an existing one is taken as it is; otherwise a missing one
 * is made safe and an existing one must be safe.
 */
bool UtilAcceptSafeDirectory(const char *path, bool volumeKeepsAcls);

#include <cstdint>

#include "misc/win32uRegistry.h"

/*
 * A string value (REG_SZ or REG_EXPAND_SZ) of an open key as a new
 * string, or NULL; the key is closed. Read into initialSize bytes, grown
 * once to the size the registry reports.
 */
char *W32UtilReadKeyString(HKEY key, const char *name, uint32_t initialSize);
