/*
 * diskFiles.h --
 *
 *    Test support: the disk files (".pqdk") in a directory, sorted, so
 *    that a test can show which files an operation wrote or left behind.
 */
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"

inline std::vector<std::string>
DiskTest_DiskFiles(const std::string &dir)
{
   std::vector<std::string> names;
   char **list = nullptr;
   int n = File_ListDir(dir.c_str(), &list);
   for (int i = 0; i < n; i++) {
      if (strstr(list[i], ".pqdk") != nullptr) {
         names.push_back(list[i]);
      }
      free(list[i]);
   }
   free(list);
   std::sort(names.begin(), names.end());
   return names;
}
