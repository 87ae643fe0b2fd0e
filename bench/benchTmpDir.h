/*
 * benchTmpDir.h --
 *
 *    The directory the benchmarks make their files under: $TMPDIR when it
 *    is set and not empty, else /tmp. A benchmark makes a directory of its
 *    own there (mkdtemp) and removes it when it ends.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string
BenchTmpDir()
{
   const char *tmp = getenv("TMPDIR");
   return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

/*
 * Makes a directory of prefix's under BenchTmpDir() the machine root
 * (PELQAR_ROOT) for the rest of the run and removes it, with what the code
 * under measure wrote there, at exit; its path. Called once a program.
 */
inline const std::string &
BenchMachineRoot(const char *prefix)
{
   static std::string root;
   root = BenchTmpDir() + "/" + prefix + "-XXXXXX";
   if (mkdtemp(root.data()) == nullptr) {
      abort();
   }
   setenv("PELQAR_ROOT", root.c_str(), 1);
   atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
   });
   return root;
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

/* Writes text as the whole file at path; a benchmark that cannot write its input stops. */
inline void
BenchWriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
      abort();
   }
   fclose(f);
}
