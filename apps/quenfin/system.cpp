/*
 * system.cpp --
 *
 *    The guest's shutdown: the privilege, the kind (power-off on an ACPI
 *    machine), and the call the Windows version asks for. On this host
 *    the platform records the shutdown and never performs it.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "misc/winVersion.h"
#include "misc/win32uRegistry.h"
#include "platform/platAccessControl.h"
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platShutdown.h"
#include "platform/platWinVersion.h"
#include "quenfin/quenfin.h"

namespace {

const uint32_t kDesktopSwitchDesktop = 0x0100;
const uint32_t kErrorNotReady = 21;
const char kHalKey[] =
   "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E966-E325-11CE-BFC1-08002BE10318}\\0000";

}  // namespace

bool
System_SetProcessPrivilege(const char *name, bool enable)
{
   if (WinVersion_GetType() < WINVERSION_NT4) {
      return true;
   }
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES | PLAT_TOKEN_QUERY, &token)) {
      return false;
   }
   uint64_t luid = 0;
   bool ok = PlatAccess_LookupPrivilegeValue(name, &luid);
   /* Disabling has no call of its own here: privileges have no effect on this host. */
   if (ok && enable) {
      ok = PlatAccess_EnablePrivilege(token, luid);
   }
   PlatAccess_CloseToken(token);
   return ok;
}

bool
System_HasAcpiHal(void)
{
   HKEY key;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kHalKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
   }
   char text[1024];
   uint32_t size = sizeof text - 1;
   uint32_t type = 0;
   int32_t err = Win32U_RegQueryValueEx(key, "DriverDesc", nullptr, &type,
                                        reinterpret_cast<uint8_t *>(text), &size);
   PlatReg_CloseKey(key);
   if (err != ERROR_SUCCESS) {
      return false;
   }
   text[size < sizeof text ? size : sizeof text - 1] = '\0';
   std::string lower(text);
   for (char &c : lower) {
      c = (char)tolower((unsigned char)c);
   }
   return lower.find("acpi") != std::string::npos;
}

int
System_GetServicePackMajor(void)
{
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   return v.available ? (int)v.servicePackMajor : -1;
}

bool
System_IsLoginScreenActive(void)
{
   PlatDesktop desktop = PlatDesktop_OpenInput(0, false, kDesktopSwitchDesktop);
   if (desktop == 0) {
      return true;
   }
   std::string name;
   bool winlogon = PlatDesktop_GetName(desktop, &name) && name == "Winlogon";
   PlatDesktop_Close(desktop);
   return winlogon;
}

void
System_ShutdownFor(int type)
{
   System_SetProcessPrivilege("SeShutdownPrivilege", true);
   uint32_t kind = System_HasAcpiHal() ? PLAT_EWX_POWEROFF : PLAT_EWX_SHUTDOWN;
   if (type < WINVERSION_NT4) {
      PlatShutdown_ExitWindowsEx(kind, 0);
      return;
   }
   if (type == WINVERSION_2K || (type == WINVERSION_2K_PRO && System_GetServicePackMajor() == 0)) {
      if (System_IsLoginScreenActive()) {
         kind |= PLAT_EWX_FORCE;
      }
      PlatShutdown_ExitWindowsEx(kind, 0);
      return;
   }
   if (PlatShutdown_InitiateSystemShutdown(nullptr, nullptr, 0, false, false) ||
       PlatShutdown_InitiateSystemShutdown(nullptr, nullptr, 0, true, false)) {
      return;
   }
   if (PlatError_GetLast() == kErrorNotReady) {
      PlatShutdown_ExitWindowsEx(kind, 0);
   }
}

void
System_Shutdown(void)
{
   System_ShutdownFor(WinVersion_GetType());
}
