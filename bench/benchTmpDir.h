/*
 * benchTmpDir.h --
 *
 *    The directory the benchmarks make their files under: $TMPDIR when it
 *    is set and not empty, else /tmp. A benchmark makes a directory of its
 *    own there (mkdtemp) and removes it when it ends.
 */
#pragma once

#include <cstdlib>
#include <string>

inline std::string
BenchTmpDir()
{
   const char *tmp = getenv("TMPDIR");
   return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

/* One T for the whole run, made at the first call and deleted at exit (its files with it). */
template <typename T>
T &
BenchFixtureOnce()
{
   static T *fixture = new T;
   static bool registered = [] {
      atexit([] { delete fixture; });
      return true;
   }();
   (void)registered;
   return *fixture;
}
