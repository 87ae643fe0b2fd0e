/*
 * benchBuildPath.h --
 *
 *    A file of this build that a benchmark runs or loads: the one named by
 *    an environment variable when it is set and not empty, else the one at
 *    its relative path under the build directory the benchmark itself was
 *    built in ("" when the benchmark's own path cannot be read).
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string
BenchBuildPath(const char *variable, const char *relative)
{
   const char *named = getenv(variable);
   if (named != nullptr && named[0] != '\0') {
      return named;
   }
   char self[4096];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   if (n <= 0) {
      return "";
   }
   self[n] = '\0';
   std::string dir = self;
   dir = dir.substr(0, dir.rfind('/'));   /* .../bench */
   dir = dir.substr(0, dir.rfind('/'));   /* the build directory */
   return dir + "/" + relative;
}
