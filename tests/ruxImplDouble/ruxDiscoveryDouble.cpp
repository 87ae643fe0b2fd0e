/*
 * ruxDiscoveryDouble.cpp --
 *
 *    A discovery library for the wrapper's tests: RuxWrapper_FindLibrary
 *    names the library of the environment variable
 *    RUX_DISCOVERY_DOUBLE_TARGET, or fails when it is unset.
 */
#include <cstdlib>
#include <cstring>

#include "ruxImplDouble/ruxImplDouble.h"

extern "C" RUX_IMPL_DOUBLE_EXPORT RuxError
RuxWrapper_FindLibrary(int, int, int, char **outPath)
{
   const char *target = getenv(RUX_DISCOVERY_DOUBLE_TARGET_VAR);
   if (target == nullptr) {
      return RUX_E_NOT_FOUND;
   }
   *outPath = strdup(target);
   return RUX_OK;
}
