// Shared helper for the fuzz targets: a directory of the target's own
// under TMPDIR for the files it works on, made at the first call and
// removed with everything in it when the program exits (libFuzzer ends
// its bounded runs through exit, and so does the replay program).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

static inline const std::string &FuzzTemp_Dir(const char *name)
{
   /* Never destroyed: the exit handler that removes it runs after static destructors. */
   static const std::string *dir = [name] {
      const char *tmp = getenv("TMPDIR");
      auto *d = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                                name + "-XXXXXX");
      if (mkdtemp(d->data()) == nullptr) {
         abort();
      }
      atexit([] {
         std::error_code ec;
         std::filesystem::remove_all(*dir, ec);
      });
      return d;
   }();
   return *dir;
}
