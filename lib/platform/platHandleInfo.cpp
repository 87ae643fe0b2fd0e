/*
 * platHandleInfo.cpp --
 *
 *    GetHandleInformation over descriptors (see platHandleInfo.h).
 */
#include "platform/platHandleInfo.h"

#include <fcntl.h>

#include <climits>

#include "platform/platError.h"

// Asks fcntl for the descriptor flags, so the validity test and the inherit answer come from one
// call; a value above INT_MAX is rejected before the cast could truncate it.
bool
PlatHandle_GetInformation(int64_t descriptor, uint32_t *flags)
{
   int fdFlags = -1;
   if (descriptor >= 0 && descriptor <= INT_MAX) {
      fdFlags = fcntl((int)descriptor, F_GETFD);
   }
   if (fdFlags < 0) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (flags != nullptr) {
      *flags = (fdFlags & FD_CLOEXEC) != 0 ? 0u : (uint32_t)PLAT_HANDLE_FLAG_INHERIT;
   }
   return true;
}
