/*
 * winVersion.cpp --
 *
 *    WinVersion_GetType of winVersion.h.
 */
#include "misc/winVersion.h"

#include <mutex>

#include "platform/platWinVersion.h"

namespace {

enum : uint16_t {
   SUITE_ENTERPRISE = 0x0002,
   SUITE_DATACENTER = 0x0080,
   SUITE_PERSONAL = 0x0200,
   SUITE_BLADE = 0x0400,
};

}  // namespace

int
WinVersion_TypeOf(const PlatWinVersion *v)
{
   if (!v->available) {
      return WINVERSION_UNKNOWN;
   }
   if (v->platformId == PLAT_VER_PLATFORM_WIN32_WINDOWS) {
      if (v->major == 4 && v->minor == 0) {
         return WINVERSION_95;
      }
      if (v->major == 4 && v->minor == 10) {
         return WINVERSION_98;
      }
      if (v->major == 4 && v->minor == 90) {
         return WINVERSION_ME;
      }
      return WINVERSION_UNKNOWN;
   }
   if (v->platformId != PLAT_VER_PLATFORM_WIN32_NT) {
      return WINVERSION_UNKNOWN;
   }
   if (v->major <= 4) {
      return WINVERSION_NT4;
   }
   bool workstation = v->productType == PLAT_VER_NT_WORKSTATION;
   if (v->major == 5 && v->minor == 0) {
      if (!v->hasExtended) {
         return WINVERSION_2K;
      }
      if (workstation) {
         return WINVERSION_2K_PRO;
      }
      return (v->suiteMask & SUITE_ENTERPRISE) ? WINVERSION_2K_ADV_SERVER : WINVERSION_2K_SERVER;
   }
   if (v->major == 5 && v->minor == 1) {
      if (!v->hasExtended) {
         return WINVERSION_XP;
      }
      return (v->suiteMask & SUITE_PERSONAL) ? WINVERSION_XP_HOME : WINVERSION_XP_PRO;
   }
   if (v->major == 5 && v->minor == 2) {
      if (!v->hasExtended) {
         return WINVERSION_2K3;
      }
      if (workstation) {
         return WINVERSION_XP_PRO_X64;
      }
      if (v->suiteMask & SUITE_DATACENTER) {
         return WINVERSION_2K3_DATACENTER;
      }
      if (v->suiteMask & SUITE_ENTERPRISE) {
         return WINVERSION_2K3_ENTERPRISE;
      }
      if (v->suiteMask & SUITE_BLADE) {
         return WINVERSION_2K3_WEB;
      }
      return WINVERSION_2K3_STANDARD;
   }
   if (v->major == 6 && v->minor == 0) {
      return workstation ? WINVERSION_VISTA : WINVERSION_VISTA_SERVER;
   }
   if (v->major == 6 && v->minor == 1) {
      return workstation ? WINVERSION_WIN7 : WINVERSION_WIN7_SERVER;
   }
   return WINVERSION_UNKNOWN;
}

int
WinVersion_GetType(void)
{
   static std::once_flag once;
   static int type = WINVERSION_UNKNOWN;
   std::call_once(once, [] {
      PlatWinVersion v;
      PlatWinVersion_Get(&v);
      type = WinVersion_TypeOf(&v);
   });
   return type;
}
