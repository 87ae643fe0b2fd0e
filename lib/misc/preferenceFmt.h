/*
 * preferenceFmt.h --
 *
 *    The printf-keyed 64-bit preference getter of the kiosk player.
 */
#pragma once

#include <cstdint>

/*
 * Preference_GetInt64 of the name formatted from (fmt, ...) into 1024
 * bytes (cut at a character boundary when longer).
 */
int64_t Preference_GetInt64Fmt(int64_t defaultValue, const char *fmt, ...);
