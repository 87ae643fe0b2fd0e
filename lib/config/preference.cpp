/*
 * preference.cpp --
 *
 *    Preference getters. No preference file is loaded yet, so every
 *    lookup answers its default.
 */
#include "config/preference.h"

#include "misc/mem.h"
#include "string/str.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

/* Returns true and the layer's text when a name is set; none is yet. */
static bool
PreferenceFind(const char *name, const char **value)
{
   (void)name;
   (void)value;
   // While this is false the callers' v stays unset, so each getter has to test the result before
   // it reads v.
   return false;
}

bool
Preference_Init(void)
{
   return true;
}

void
Preference_Exit(void)
{
}

bool
Preference_GetBoolValue(const char *name, bool defaultValue)
{
   const char *v;
   if (!PreferenceFind(name, &v)) {
      return defaultValue;
   }
   // A set value counts as true only as "true" in any letter case or exactly "1"; other text, such
   // as "yes" or "2", reads as false and not as defaultValue.
   return strcasecmp(v, "true") == 0 || strcmp(v, "1") == 0;
}

int32_t
Preference_GetIntValue(const char *name, int32_t defaultValue)
{
   const char *v;
   // Base 0 takes the radix from the prefix: "0x20" gives 32 and "010" gives 8. A set value
   // without digits gives 0, not defaultValue.
   return PreferenceFind(name, &v) ? (int32_t)strtol(v, nullptr, 0) : defaultValue;
}

int32_t
Preference_GetTriState(const char *name, int32_t defaultValue)
{
   const char *v;
   if (!PreferenceFind(name, &v)) {
      return defaultValue;
   }
   if (strcasecmp(v, "true") == 0) return 1;
   if (strcasecmp(v, "false") == 0) return 0;
   // Any other set text, "1" included, ends here, whereas Preference_GetBoolValue takes "1" as
   // true.
   return -1;
}

char *
Preference_GetStringValue(const char *name, const char *defaultValue)
{
   const char *v;
   if (!PreferenceFind(name, &v)) {
      v = defaultValue;
   }
   return Mem_StrdupOrDie(-1, v, __FILE__, __LINE__);
}

char *
Preference_GetStringDup(const char *name, const char *defaultValue)
{
   const char *v;
   if (!PreferenceFind(name, &v)) {
      v = defaultValue;
   }
   // strdup must not be given a null pointer, so a null default is passed back as null.
   return v != nullptr ? strdup(v) : nullptr;
}

/* Formats a preference name into a 1024-byte buffer. */
#define PREF_FORMAT_NAME(buf, fmt)                 \
   char buf[1024];                                 \
   do {                                            \
      va_list args;                                \
      va_start(args, fmt);                         \
      Str_FormatTruncV(buf, sizeof buf, fmt, args); \
      va_end(args);                                \
   } while (0)

bool
Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...)
{
   // The macro declares name in this scope; va_start only works in the variadic function itself,
   // with fmt as its last named parameter.
   PREF_FORMAT_NAME(name, fmt);
   return Preference_GetBoolValue(name, defaultValue);
}

int32_t
Preference_GetIntFmt(int32_t defaultValue, const char *fmt, ...)
{
   PREF_FORMAT_NAME(name, fmt);
   return Preference_GetIntValue(name, defaultValue);
}

int32_t
Preference_GetTriStateFmt(int32_t defaultValue, const char *fmt, ...)
{
   PREF_FORMAT_NAME(name, fmt);
   return Preference_GetTriState(name, defaultValue);
}

char *
Preference_GetStringDupFmt(const char *defaultValue, const char *fmt, ...)
{
   PREF_FORMAT_NAME(name, fmt);
   return Preference_GetStringDup(name, defaultValue);
}
