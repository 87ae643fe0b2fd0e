/*
 * platTrust.cpp --
 *
 *    The trust store setting: a process-wide override under a lock, the
 *    environment, the system's directory.
 */
#include "platform/platTrust.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platEnv.h"

namespace {

const char TRUST_DEFAULT[] = "/etc/ssl/certs";

std::mutex trustLock;
std::string *trustOverride;   /* NULL: none */

}  // namespace

char *
PlatTrust_GetStorePath(void)
{
   {
      std::lock_guard<std::mutex> guard(trustLock);
      if (trustOverride != nullptr) {
         return strdup(trustOverride->c_str());
      }
   }
   char *env = PlatEnv_Get("PELQAR_TRUST_STORE");
   if (env != nullptr && *env != '\0') {
      return env;
   }
   free(env);
   return strdup(TRUST_DEFAULT);
}

void
PlatTrust_SetStorePath(const char *path)
{
   std::lock_guard<std::mutex> guard(trustLock);
   delete trustOverride;
   trustOverride = path != nullptr ? new std::string(path) : nullptr;
}
