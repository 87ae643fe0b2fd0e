/*
 * statsConfig.cpp --
 *
 *    The statistics build's configuration look-up (see statsConfig.h).
 */
#include "qor/stats/statsConfig.h"

#include "config/config.h"

#include <cstdarg>
#include <cstdio>

namespace {

/* The size the configuration's getters format a name into. */
const size_t kNameSize = 1024;

}  // namespace

const char *
Config_GetLayerEntry(const char *fmt, ...)
{
   char name[kNameSize];
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(name, sizeof name, fmt, args);
   va_end(args);
   if (n < 0) {
      return nullptr;
   }
   const char *value = nullptr;
   return Config_LookupValue(CONFIG_LAYER_NONE, name, &value) ? value : nullptr;
}
