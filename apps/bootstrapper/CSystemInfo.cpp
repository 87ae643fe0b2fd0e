/*
 * CSystemInfo.cpp --
 *
 *    Reading the version record and the WOW64 flag.
 */
#include "bootstrapper/CSystemInfo.h"

#include "bootstrapper/CFatalException.h"
#include "platform/platError.h"

CSystemInfo::CSystemInfo()
{
   PlatWinVersion_Get(&version_);
   if (!version_.available) {
      throw CFatalException(43, u"GetVersionEx failed inside CSystemInfo", PlatError_GetLast());
   }
   /* Without IsWow64Process there is no WOW64. */
   wow64_ = version_.hasWow64Calls && version_.isWow64;
}
