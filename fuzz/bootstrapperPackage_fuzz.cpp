// Fuzz target: a plain payload container (entries read from the end,
// each closed by its MD5-checked trailer) opened read-only, listed, and
// every entry extracted into a temporary file. Failures are the
// installer's fatal errors; nothing else may escape.
#include <cstdio>
#include <string>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CFatalException.h"
#include "platform/platEnv.h"
#include "platform/platFile.h"
#include "fuzzTemp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string dir = [] {
      std::string d = FuzzTemp_Dir("bootstrapperPackage-fuzz");
      PlatEnv_Set("PELQAR_ROOT", (d + "/root").c_str());
      return d;
   }();
   std::string path = dir + "/input.pak";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   std::string out = dir + "/entry.out";
   try {
      CBzipPackage package;
      package.OpenPackage(CStr::FromUtf8(path), 0);
      CDelimString names = package.GetAllFilenames();
      CString name;
      for (names.First(name); !names.AtEnd(); names.Next(name)) {
         PlatFile *file = PlatFile_Create(out.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, 0,
                                          PLAT_CREATE_ALWAYS, 0);
         if (file == nullptr) {
            continue;
         }
         try {
            (void)package.GetFileSize(name.c_str());
            package.GetFile(name.c_str(), file, nullptr, nullptr);
         } catch (const CFatalException &) {
         }
         PlatFile_Close(file);
      }
   } catch (const CFatalException &) {
   }
   return 0;
}
