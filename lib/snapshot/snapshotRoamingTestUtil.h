/*
 * snapshotRoamingTestUtil.h --
 *
 *    Shared by the roaming tests: whether a file exists, and one plain
 *    value of a configuration file as it stands on disk.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"

inline bool
RoamingTest_Exists(const std::string &path)
{
   return access(path.c_str(), F_OK) == 0;
}

/* "" when the file does not load or has no such entry. */
inline std::string
RoamingTest_Value(const std::string &path, const char *name)
{
   Dictionary *dict = Dictionary_Create();
   std::string value;
   if (Dictionary_Load(dict, path.c_str(), 0)) {
      char *v = Dictionary_GetStringPlainF(dict, "", "%s", name);
      value = v == nullptr ? "" : v;
      free(v);
   }
   Dictionary_Destroy(dict);
   return value;
}
