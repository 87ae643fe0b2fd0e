/*
 * ruxConfig.cpp --
 *
 *    Service providers of hosts and of the installed product
 *    (ruxConfig/ruxConfig.h).
 */
#include "lib/ruxConfig/ruxConfig.h"

#include <cstring>
#include <strings.h>

#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "user/w32utilKiosk.h"

int32_t
RuxConfig_GetInstalledProvider(void)
{
   HKEY key = W32Util_OpenProductKey(KEY_READ);
   char value[256] = "";
   if (key != nullptr) {
      uint32_t size = sizeof value - 1;
      uint32_t type = 0;
      if (Win32U_RegQueryValueEx(key, RUX_CONFIG_CORE_VALUE, nullptr, &type, (uint8_t *)value,
                                 &size) != 0 ||
          type != REG_SZ) {
         value[0] = '\0';
      }
      value[sizeof value - 1] = '\0';
      PlatReg_CloseKey(key);
   }
   if (strcmp(value, RUX_CONFIG_CORE_SERVER) == 0) {
      return RUX_SERVICEPROVIDER_PELQAR_WEB_SERVER;
   }
   if (strcmp(value, RUX_CONFIG_CORE_PLAYER) == 0) {
      return RUX_SERVICEPROVIDER_PELQAR_ONDEX;
   }
   return RUX_SERVICEPROVIDER_PELQAR_BENCHRA;
}

int32_t
RuxConfig_GetProviderForHost(const char *hostName)
{
   if (hostName == nullptr || hostName[0] == '\0') {
      return RuxConfig_GetInstalledProvider();
   }
   if (strncasecmp(hostName, "http://", 7) == 0 || strncasecmp(hostName, "https://", 8) == 0) {
      return RUX_SERVICEPROVIDER_PELQAR_WEB_SERVER;
   }
   return RUX_SERVICEPROVIDER_PELQAR_SERVER;
}
