/*
 * crashWriterConfig.h --
 *
 *    What the crash writer writes and the test reads back. The
 *    configuration: rewrite n sets every key to "round n", enough keys
 *    that the file spans several pages, so that a torn file shows as keys
 *    of two rounds or keys missing. The registry: round n sets the value
 *    "first" of CRASH_REGISTRY_KEY to "round n", then "second", each in
 *    its own call.
 */
#pragma once

#include <cstdint>
#include <string>

#include "dict/dictionary.h"
#include "platform/platRegistry.h"

enum { CRASH_CONFIG_KEYS = 300 };

inline std::string
CrashWriterConfig_Key(int i)
{
   return "crash.key" + std::to_string(i);
}

inline void
CrashWriterConfig_Fill(Dictionary *dict, uint32_t round)
{
   std::string value = "round " + std::to_string(round);
   for (int i = 0; i < CRASH_CONFIG_KEYS; i++) {
      const char *text = value.c_str();
      Dictionary_SetEntry(dict, &text, DICT_STRING, CrashWriterConfig_Key(i).c_str());
   }
}

#define CRASH_REGISTRY_KEY "Software\\CrashTest"

/* Round n of the registry writer; false when a call fails. */
inline bool
CrashWriterRegistry_Set(uint32_t round)
{
   HKEY key = nullptr;
   if (PlatReg_CreateKey(HKEY_CURRENT_USER, CRASH_REGISTRY_KEY, nullptr, 0, KEY_ALL_ACCESS, &key,
                         nullptr) != 0) {
      return false;
   }
   std::string value = "round " + std::to_string(round);
   bool ok = true;
   for (const char *name : {"first", "second"}) {
      ok = ok && PlatReg_SetValue(key, name, REG_SZ, (const uint8_t *)value.c_str(),
                                  (uint32_t)value.size() + 1) == 0;
   }
   PlatReg_CloseKey(key);
   return ok;
}
