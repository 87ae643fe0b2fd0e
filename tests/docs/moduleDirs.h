/*
 * moduleDirs.h --
 *
 *    The module directories of a source tree, as the architecture map and
 *    the dependency rule both name them: each immediate subdirectory of
 *    lib/ and apps/ that holds code, the subdirectories of one that only
 *    groups others (apps/lib), and every folder of apps/qor and
 *    apps/qor/devices that holds code.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace moduleDirs {

namespace fs = std::filesystem;

inline bool
IsSource(const fs::path &p)
{
   std::string ext = p.extension().string();
   return ext == ".cpp" || ext == ".h" || ext == ".c";
}

/* Whether dir itself (not below it) holds a source file. */
inline bool
HoldsCode(const fs::path &dir)
{
   std::error_code ec;
   for (const auto &e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file() && IsSource(e.path())) {
         return true;
      }
   }
   return false;
}

/* The immediate subdirectories of dir, by name. */
inline std::vector<std::string>
Subdirs(const fs::path &dir)
{
   std::vector<std::string> names;
   std::error_code ec;
   for (const auto &e : fs::directory_iterator(dir, ec)) {
      if (e.is_directory()) {
         names.push_back(e.path().filename().string());
      }
   }
   std::sort(names.begin(), names.end());
   return names;
}

/* The module directories of the tree at root, as paths relative to it. */
inline std::set<std::string>
ModuleDirs(const fs::path &root)
{
   std::set<std::string> dirs;
   for (const char *top : {"lib", "apps"}) {
      for (const std::string &d : Subdirs(root / top)) {
         std::string rel = std::string(top) + "/" + d;
         if (HoldsCode(root / rel)) {
            dirs.insert(rel);
            continue;
         }
         for (const std::string &e : Subdirs(root / rel)) {
            if (HoldsCode(root / rel / e)) {
               dirs.insert(rel + "/" + e);
            }
         }
      }
   }
   for (const char *parent : {"apps/qor", "apps/qor/devices"}) {
      for (const std::string &d : Subdirs(root / parent)) {
         std::string rel = std::string(parent) + "/" + d;
         if (HoldsCode(root / rel)) {
            dirs.insert(rel);
         }
      }
   }
   return dirs;
}

}  // namespace moduleDirs
