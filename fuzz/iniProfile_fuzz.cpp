// Fuzz target: the profile engine's section and key lists and values of a
// fuzzed INI file, and the configuration file's variable expansion of
// every key of its fuzzed "Data Store" (references, cycles and growth
// end in fatal error 40).
#include <cstdio>
#include <string>
#include <vector>

#include "bootstrapper/CConfigurationFile.h"
#include "bootstrapper/CFatalException.h"
#include "platform/platEnv.h"
#include "platform/platProfile.h"
#include "fuzzTemp.h"

namespace {

std::vector<std::u16string>
List(const char16_t *section, const char *path)
{
   std::vector<char16_t> buffer(4096);
   uint32_t n = PlatProfile_GetString(section, nullptr, u"", buffer.data(),
                                      static_cast<uint32_t>(buffer.size()), path);
   std::vector<std::u16string> names;
   for (uint32_t at = 0; at < n && buffer[at] != 0;) {
      names.emplace_back(buffer.data() + at);
      at += static_cast<uint32_t>(names.back().size()) + 1;
   }
   return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string dir = [] {
      std::string d = FuzzTemp_Dir("iniProfile-fuzz");
      PlatEnv_Set("PELQAR_ROOT", (d + "/root").c_str());
      return d;
   }();
   std::string path = dir + "/fuzz.ini";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   for (const std::u16string &section : List(nullptr, path.c_str())) {
      for (const std::u16string &key : List(section.c_str(), path.c_str())) {
         char16_t value[64];
         PlatProfile_GetString(section.c_str(), key.c_str(), u"", value, 64, path.c_str());
      }
   }
   try {
      CConfigurationFile config;
      config.GetFile().Open(CStr::FromUtf8(path));
      int expansions = 0;
      for (const std::u16string &key : List(u"Data Store", path.c_str())) {
         if (expansions++ == 8) {
            break;
         }
         try {
            (void)config.ExpandVariables(u"${" + key + u"}");
         } catch (const CFatalException &) {
         }
      }
   } catch (const CFatalException &) {
   }
   return 0;
}
