/*
 * platShutdown.cpp --
 *
 *    The shutdown recorder of platShutdown.h.
 */
#include "platform/platShutdown.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platError.h"
#include "platform/platRecorderInt.h"

bool
PlatShutdown_ExitWindowsEx(uint32_t flags, uint32_t reason)
{
   (void)reason;
   char line[64];
   snprintf(line, sizeof line, "ExitWindowsEx flags=0x%x", flags);
   PlatRecorder_Append("shutdown", line);
   return true;
}

bool
PlatShutdown_InitiateSystemShutdown(const char16_t *machine, const char16_t *message,
                                    uint32_t timeout, bool forceAppsClosed, bool reboot)
{
   (void)machine, (void)message;
   char line[96];
   snprintf(line, sizeof line, "InitiateSystemShutdown force=%d reboot=%d timeout=%u",
            forceAppsClosed ? 1 : 0, reboot ? 1 : 0, timeout);
   PlatRecorder_Append("shutdown", line);
   std::string script;
   const std::string key = "InitiateSystemShutdown=";
   if (PlatRecorder_ReadScript("shutdown", &script)) {
      size_t at = script.find(key);
      if (at != std::string::npos) {
         PlatError_SetLast((uint32_t)strtoul(script.c_str() + at + key.size(), nullptr, 10));
         return false;
      }
   }
   return true;
}
