/*
 * ruxConfig.cpp --
 *
 *    The installed-product probe (ruxConfig/ruxConfig.h): registry reads
 *    under HKEY_LOCAL_MACHINE and the host type of a host name.
 */
#include "ruxConfig/ruxConfig.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"

char *
RuxConfig_ReadMachineString(const char *keyName, const char *valueName)
{
   HKEY key;
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != 0) {
      return nullptr;
   }
   /* Once for the type and the size; only a string is read. */
   uint32_t type = 0;
   uint32_t size = 0;
   char *text = nullptr;
   if (Win32U_RegQueryValueEx(key, valueName, nullptr, &type, nullptr, &size) == 0 &&
       type == REG_SZ) {
      text = (char *)malloc((size_t)size + 1);
      if (text != nullptr) {
         uint32_t got = size;
         if (Win32U_RegQueryValueEx(key, valueName, nullptr, &type, (uint8_t *)text, &got) != 0 ||
             type != REG_SZ) {
            free(text);
            text = nullptr;
         } else {
            text[got < size ? got : size] = '\0';
         }
      }
   }
   PlatReg_CloseKey(key);
   return text;
}

int32_t
RuxConfig_GetHostTypeFromCore(void)
{
   char *core = RuxConfig_ReadMachineString(RUX_CONFIG_COMPANY_KEY, RUX_CONFIG_CORE_VALUE);
   int32_t hostType = RUX_SERVICEPROVIDER_PELQAR_BENCHRA;
   if (core != nullptr) {
      if (strcmp(core, RUX_CONFIG_CORE_SERVER) == 0) {
         hostType = RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER;
      } else if (strcmp(core, RUX_CONFIG_CORE_ONDEX) == 0) {
         hostType = RUX_SERVICEPROVIDER_PELQAR_ONDEX;
      }
      free(core);
   }
   return hostType;
}

int32_t
RuxConfig_GetHostType(const char *hostName)
{
   if (hostName == nullptr || hostName[0] == '\0') {
      return RuxConfig_GetHostTypeFromCore();
   }
   if (strncasecmp(hostName, "http://", 7) == 0 || strncasecmp(hostName, "https://", 8) == 0) {
      return RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER;
   }
   return RUX_SERVICEPROVIDER_PELQAR_SERVER;
}

char *
ProductState_GetVersionFromRegistry(bool desktopEdition)
{
   char *version = RuxConfig_ReadMachineString(
      desktopEdition ? RUX_CONFIG_BENCHRA_KEY : RUX_CONFIG_ONDEX_KEY, RUX_CONFIG_VERSION_VALUE);
   if (version != nullptr) {
      char *dot = strrchr(version, '.');
      if (dot != nullptr) {
         *dot = '\0';
      }
   }
   return version;
}

char *
RuxConfig_GetBenchraVersion(void)
{
   return ProductState_GetVersionFromRegistry(true);
}

char *
RuxConfig_GetOndexVersion(void)
{
   return ProductState_GetVersionFromRegistry(false);
}
