// Tests of the service provider of the installed product (the registry
// value "Core" in a registry under a temporary root) and of host names.
#include "lib/ruxConfig/ruxConfig.h"

#include <cstring>

#include <gtest/gtest.h>

#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "productState/productState.h"
#include "testsupport/tempRoot.h"

namespace {

void
SetCore(const char *value)
{
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, ProductState_GetRegistryKey(), 0, nullptr,
                                   0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
             0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, RUX_CONFIG_CORE_VALUE, 0, REG_SZ, (const uint8_t *)value,
                                  (uint32_t)strlen(value) + 1),
             0);
   PlatReg_CloseKey(key);
}

TEST(RuxConfigTest, TheInstalledProviderFollowsTheCoreValue)
{
   const struct {
      const char *core;   /* NULL: no value */
      int32_t provider;
   } cases[] = {
      {nullptr, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
      {RUX_CONFIG_CORE_SERVER, RUX_SERVICEPROVIDER_PELQAR_WEB_SERVER},
      {RUX_CONFIG_CORE_DESKTOP, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
      {RUX_CONFIG_CORE_PLAYER, RUX_SERVICEPROVIDER_PELQAR_ONDEX},
      {"something else", RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
   };
   for (const auto &c : cases) {
      TempRoot root;
      if (c.core != nullptr) {
         SetCore(c.core);
      }
      EXPECT_EQ(RuxConfig_GetInstalledProvider(), c.provider) << (c.core ? c.core : "(none)");
   }
}

TEST(RuxConfigTest, TheProviderForAHost)
{
   TempRoot root;
   SetCore(RUX_CONFIG_CORE_PLAYER);
   const struct {
      const char *host;
      int32_t provider;
   } cases[] = {
      {nullptr, RUX_SERVICEPROVIDER_PELQAR_ONDEX},
      {"", RUX_SERVICEPROVIDER_PELQAR_ONDEX},
      {"http://host/sdk", RUX_SERVICEPROVIDER_PELQAR_WEB_SERVER},
      {"HTTPS://host", RUX_SERVICEPROVIDER_PELQAR_WEB_SERVER},
      {"httpx://host", RUX_SERVICEPROVIDER_PELQAR_SERVER},
      {"hostA", RUX_SERVICEPROVIDER_PELQAR_SERVER},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(RuxConfig_GetProviderForHost(c.host), c.provider) << (c.host ? c.host : "(none)");
   }
}

}  // namespace
