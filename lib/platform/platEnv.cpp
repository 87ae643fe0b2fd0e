/*
 * platEnv.cpp --
 *
 *    The environment. Values are copied out under a lock so that a
 *    concurrent PlatEnv_Set cannot free a value a reader is still copying.
 */
#include "platform/platEnv.h"
#include "platform/platError.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

static std::mutex envLock;

char *
PlatEnv_Get(const char *name)
{
   std::lock_guard<std::mutex> guard(envLock);
   const char *value = getenv(name);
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
