/*
 * crashWriterConfig.h --
 *
 *    The configuration the crash writer rewrites and the test reads back:
 *    rewrite n sets every key to "round n", enough keys that the file
 *    spans several pages, so that a torn file shows as keys of two rounds
 *    or keys missing.
 */
#pragma once

#include <cstdint>
#include <string>

#include "dict/dictionary.h"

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
