// Tests of the installed-product probe: the "Core" value and the editions'
// "ProductVersion" values in a registry under a temporary root, and the
// host type of host names.
#include "ruxConfig/ruxConfig.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "testsupport/tempRoot.h"

namespace {

void
SetMachineValue(const char *keyName, const char *name, uint32_t type, const char *value)
{
   HKEY key;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
             0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, name, 0, type, (const uint8_t *)value,
                                  (uint32_t)strlen(value) + 1),
             0);
   PlatReg_CloseKey(key);
}

std::string
Take(char *text)
{
   std::string s = text != nullptr ? text : "(none)";
   free(text);
   return s;
}

TEST(RuxConfigTest, TheHostTypeOfTheInstalledProductIsTheWholeCoreText)
{
   const struct {
      const char *core;   /* NULL: no value */
      uint32_t type;
      int32_t hostType;
   } cases[] = {
      {nullptr, REG_SZ, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
      {"Pelqar Server", REG_SZ, RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER},
      {"Pelqar Benchra", REG_SZ, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
      {"Pelqar Ondex", REG_SZ, RUX_SERVICEPROVIDER_PELQAR_ONDEX},
      {"Pelqar Server 2", REG_SZ, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
      {"Server", REG_SZ, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
      {"Pelqar Ondex", REG_EXPAND_SZ, RUX_SERVICEPROVIDER_PELQAR_BENCHRA},
   };
   for (const auto &c : cases) {
      TempRoot root;
      if (c.core != nullptr) {
         SetMachineValue(RUX_CONFIG_COMPANY_KEY, RUX_CONFIG_CORE_VALUE, c.type, c.core);
      }
      EXPECT_EQ(RuxConfig_GetHostTypeFromCore(), c.hostType) << (c.core ? c.core : "(none)");
   }
}

TEST(RuxConfigTest, TheHostTypeOfAHostName)
{
   TempRoot root;
   SetMachineValue(RUX_CONFIG_COMPANY_KEY, RUX_CONFIG_CORE_VALUE, REG_SZ, RUX_CONFIG_CORE_ONDEX);
   const struct {
      const char *host;
      int32_t hostType;
   } cases[] = {
      {nullptr, RUX_SERVICEPROVIDER_PELQAR_ONDEX},
      {"", RUX_SERVICEPROVIDER_PELQAR_ONDEX},
      {"http://host/sdk", RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER},
      {"HTTPS://host", RUX_SERVICEPROVIDER_PELQAR_CALDER_SERVER},
      {"httpx://host", RUX_SERVICEPROVIDER_PELQAR_SERVER},
      {"hostA", RUX_SERVICEPROVIDER_PELQAR_SERVER},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(RuxConfig_GetHostType(c.host), c.hostType) << (c.host ? c.host : "(none)");
   }
}

TEST(RuxConfigTest, TheInstalledVersionIsCutBeforeItsLastDot)
{
   const struct {
      const char *value;   /* NULL: no value */
      uint32_t type;
      const char *version;
   } cases[] = {
      {"6.5.0.12345", REG_SZ, "6.5.0"},
      {"6.5.0.1234", REG_SZ, "6.5.0"},
      {"e.x.p.99", REG_SZ, "e.x.p"},
      {"7", REG_SZ, "7"},
      {"", REG_SZ, ""},
      {"6.0.1.2", REG_EXPAND_SZ, "(none)"},
      {nullptr, REG_SZ, "(none)"},
   };
   for (const auto &c : cases) {
      for (bool desktop : {true, false}) {
         TempRoot root;
         if (c.value != nullptr) {
            SetMachineValue(desktop ? RUX_CONFIG_BENCHRA_KEY : RUX_CONFIG_ONDEX_KEY,
                            RUX_CONFIG_VERSION_VALUE, c.type, c.value);
         }
         const char *label = c.value ? c.value : "(none)";
         EXPECT_EQ(Take(ProductState_GetVersionFromRegistry(desktop)), c.version) << label;
         /* Only the edition asked for is read. */
         EXPECT_EQ(Take(desktop ? RuxConfig_GetOndexVersion() : RuxConfig_GetBenchraVersion()),
                   "(none)")
            << label;
         EXPECT_EQ(Take(desktop ? RuxConfig_GetBenchraVersion() : RuxConfig_GetOndexVersion()),
                   c.version)
            << label;
      }
   }
}

}  // namespace
