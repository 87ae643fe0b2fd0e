/*
 * CSystemInfo.cpp --
 *
 *    Reading the version record and the WOW64 flag.
 */
#include "bootstrapper/CSystemInfo.h"

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "misc/win32u.h"
#include "platform/platError.h"

namespace {

/* GetCurrentProcess's pseudo-handle. */
void *const kCurrentProcess = reinterpret_cast<void *>(static_cast<intptr_t>(-1));

}  // namespace

CSystemInfo::CSystemInfo()
{
   PlatWinVersion_Get(&version_);
   if (!version_.available) {
      throw CFatalException(43, u"GetVersionEx failed inside CSystemInfo", PlatError_GetLast());
   }
   /* Without IsWow64Process there is no WOW64. */
   using IsWow64Process = int (*)(void *, int *);
   void *kernel = Win32U_GetModuleHandle("kernel32");
   auto call = kernel != nullptr
                  ? reinterpret_cast<IsWow64Process>(PlatDynLib_GetProc(kernel, "IsWow64Process"))
                  : nullptr;
   if (call != nullptr) {
      int wow64 = 0;
      if (call(kCurrentProcess, &wow64) != 0) {
         wow64_ = wow64 != 0;
      } else {
         GetLog()->LogWarning(u"%s- IsWow64Process failed, error %d", u"CSystemInfo::CSystemInfo",
                              static_cast<int>(PlatError_GetLast()));
      }
   }
}
