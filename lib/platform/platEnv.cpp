/*
 * platEnv.cpp --
 *
 *    The environment. Values are copied out under a lock so that a
 *    concurrent PlatEnv_Set cannot free a value a reader is still copying.
 *    A few machine variables of Windows answer with their defaults when
 *    the host's environment does not set them.
 */
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platCodePage.h"
#include "platform/platShellFolder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <strings.h>

static std::mutex envLock;

/*
 * The variables every Windows machine sets and this host lacks, by their
 * Windows names (any case, as Windows compares them); NULL with
 * ERROR_ENVVAR_NOT_FOUND for any other name.
 */
static char *
PlatEnvMachineDefault(const char *name)
{
   const char *value = nullptr;
   if (strcasecmp(name, "SystemDrive") == 0) {
      value = "C:";
   } else if (strcasecmp(name, "SystemRoot") == 0 || strcasecmp(name, "windir") == 0) {
      value = "C:\\Windows";
   } else if (strcasecmp(name, "TEMP") == 0 || strcasecmp(name, "TMP") == 0) {
      /* The user's temporary directory, as GetTempPathW finds it here. */
      std::lock_guard<std::mutex> guard(envLock);
      const char *tmpdir = getenv("TMPDIR");
      value = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
      char *copy = strdup(value);
      if (copy == nullptr) {
         PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      }
      return copy;
   } else if (strcasecmp(name, "ProgramData") == 0 || strcasecmp(name, "ALLUSERSPROFILE") == 0) {
      char *folder = nullptr;
      if (PlatShellFolder_GetPath(CSIDL_COMMON_APPDATA, &folder) == PLAT_S_OK) {
         return folder;
      }
   }
   if (value == nullptr) {
      PlatError_SetLast(ERROR_ENVVAR_NOT_FOUND);
      return nullptr;
   }
   char *copy = strdup(value);
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

char *
PlatEnv_Get(const char *name)
{
   {
      std::lock_guard<std::mutex> guard(envLock);
      const char *value = getenv(name);
      if (value != nullptr) {
         char *copy = strdup(value);
         if (copy == nullptr) {
            PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         }
         return copy;
      }
   }
   /* Outside the lock: the machine-wide folder reads the environment too. */
   return PlatEnvMachineDefault(name);
}

bool
PlatEnv_Set(const char *name, const char *value)
{
   std::lock_guard<std::mutex> guard(envLock);
   int rc = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
   if (rc != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

uint32_t
PlatEnv_ExpandStrings(const char16_t *src, char16_t *dst, uint32_t size)
{
   if (src == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   std::u16string out;
   const char16_t *p = src;
   while (*p != 0) {
      const char16_t *close = nullptr;
      if (*p == u'%') {
         for (const char16_t *q = p + 1; *q != 0; q++) {
            if (*q == u'%') {
               close = q;
               break;
            }
         }
      }
      if (close == nullptr || close == p + 1) {
         out.push_back(*p++);
         continue;
      }
      /* The name between the two '%' in UTF-8, looked up. */
      std::u16string wideName(p + 1, close);
      int n = PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, wideName.c_str(), -1, nullptr, 0,
                                               nullptr, nullptr);
      char *value = nullptr;
      if (n > 0) {
         std::string name((size_t)n, '\0');
         PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, wideName.c_str(), -1, name.data(), n,
                                          nullptr, nullptr);
         uint32_t saved = PlatError_GetLast();
         value = PlatEnv_Get(name.c_str());
         PlatError_SetLast(saved);
      }
      if (value == nullptr) {
         out.append(p, close + 1);
      } else {
         int units = PlatCodePage_MultiByteToWideChar(PLAT_CP_UTF8, 0, value, -1, nullptr, 0);
         if (units > 1) {
            std::u16string wide((size_t)units, u'\0');
            PlatCodePage_MultiByteToWideChar(PLAT_CP_UTF8, 0, value, -1, wide.data(), units);
            out.append(wide.c_str());
         }
         free(value);
      }
      p = close + 1;
   }
   uint32_t need = (uint32_t)out.size() + 1;
   if (dst != nullptr && size >= need) {
      memcpy(dst, out.c_str(), need * sizeof(char16_t));
   }
   return need;
}
