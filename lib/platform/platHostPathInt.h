/*
 * platHostPathInt.h --
 *
 *    Shared by the platform's volume and file-attribute calls: the host
 *    path of a path as a std::string.  The file calls check the path their
 *    own way first, then use PlatHostPathString.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "platform/platError.h"
#include "platform/platPath.h"

/* PlatPath_ToHost as a std::string: "" with the last error it left when none. */
static inline std::string
PlatHostPathString(const char *path)
{
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return "";
   }
   std::string out = host;
   free(host);
   return out;
}

/* The host path path stands for; "" with the last error (87 for NULL or "") when none. */
static inline std::string
PlatHostPathOf(const char *path)
{
   if (path == nullptr || *path == '\0') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return "";
   }
   return PlatHostPathString(path);
}
