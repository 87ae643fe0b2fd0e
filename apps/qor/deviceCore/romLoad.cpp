/*
 * romLoad.cpp --
 *
 *    Firmware images of the devices (contract in romLoad.h).
 */
#include "qor/deviceCore/romLoad.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "user/w32util.h"

char *
Rom_ResolvePath(const char *imageName, uint32_t resource)
{
   std::string name;
   if (imageName != nullptr && imageName[0] != '\0') {
      if (imageName[0] == '/') {
         return strdup(imageName);
      }
      name = imageName;
   } else {
      char buffer[32];
      snprintf(buffer, sizeof buffer, ROM_RESOURCE_FMT, resource);
      name = buffer;
   }
   /* Names are looked up in one directory only: no way out of it. */
   if (name.find("..") != std::string::npos) {
      Log_Warning("Rom: the image name %s is refused.\n", name.c_str());
      return nullptr;
   }
   std::string dir;
   char *setting = Config_GetString(nullptr, "%s", ROM_SETTING_DIR);
   if (setting != nullptr && setting[0] != '\0') {
      dir = setting;
   } else {
      char *install = W32Util_GetInstallPathWith(ROM_FIRMWARE_SUBDIR);
      if (install != nullptr) {
         dir = install;
      }
      free(install);
   }
   free(setting);
   if (dir.empty()) {
      return nullptr;
   }
   return strdup((dir + "/" + name).c_str());
}

size_t
Rom_Load(VMMain *, const char *imageName, uint32_t resource, void *destination, size_t maxSize)
{
   char *path = Rom_ResolvePath(imageName, resource);
   if (path == nullptr) {
      Log_Warning("Rom: no firmware directory for image %s (resource %u).\n",
                  imageName != nullptr ? imageName : "", resource);
      return 0;
   }
   size_t loaded = 0;
   struct stat st;
   FILE *f = fopen(path, "rb");
   if (f == nullptr || fstat(fileno(f), &st) != 0) {
      Log_Warning("Rom: cannot open the image %s.\n", path);
   } else if ((uint64_t)st.st_size > maxSize) {
      Log_Warning("Rom: the image %s has %lld bytes, more than %zu.\n", path,
                  (long long)st.st_size, maxSize);
   } else {
      loaded = fread(destination, 1, (size_t)st.st_size, f);
      if (loaded != (size_t)st.st_size) {
         Log_Warning("Rom: the image %s could not be read whole.\n", path);
         loaded = 0;
      }
   }
   if (f != nullptr) {
      fclose(f);
   }
   free(path);
   return loaded;
}
