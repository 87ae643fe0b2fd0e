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
#include "platform/platShellFolder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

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
