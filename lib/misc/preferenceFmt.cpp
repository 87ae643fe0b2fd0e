/*
 * preferenceFmt.cpp --
 *
 *    The printf-keyed 64-bit preference getter.
 */
#include "misc/preferenceFmt.h"

#include "config/preference.h"
#include "string/str.h"

#include <cstdarg>

// Builds the preference name in a fixed stack buffer, then leaves the lookup and the default to
// the plain 64-bit getter.
int64_t
Preference_GetInt64Fmt(int64_t defaultValue, const char *fmt, ...)
{
   char name[1024];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(name, sizeof name, fmt, args);
   va_end(args);
   return Preference_GetInt64(name, defaultValue);
}
