/*
 * platLocale.cpp --
 *
 *    Default locale and language ids of the user and the system.
 */
#include "platform/platLocale.h"

#include <cstdlib>
#include <string>

#include "platform/platHostFacts.h"
#include "platform/platRegistry.h"

namespace {

const char kLanguageKey[] = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

/* The registry's "Default" as a language id; 0 when unset or not hexadecimal. */
uint16_t
RegistrySystemLanguage(void)
{
   HKEY key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, kLanguageKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return 0;
   }
   uint8_t data[64] = {};
   uint32_t size = sizeof data - 2;
   uint32_t type = 0;
   int32_t status = PlatReg_QueryValue(key, "Default", &type, data, &size);
   PlatReg_CloseKey(key);
   if (status != ERROR_SUCCESS || type != REG_SZ) {
      return 0;
   }
   std::string text;
   for (uint32_t i = 0; i + 1 < size && data[i] != 0; i += 2) {
      text.push_back(static_cast<char>(data[i]));
   }
   char *end = nullptr;
   unsigned long value = strtoul(text.c_str(), &end, 16);
   return text.empty() || *end != '\0' || value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

}  // namespace

uint32_t
PlatLocale_GetUserDefaultLCID(void)
{
   return PlatHostFacts_GetUserUILanguage();   /* sort order 0 */
}

uint16_t
PlatLocale_GetSystemDefaultLangID(void)
{
   uint16_t language = RegistrySystemLanguage();
   return language != 0 ? language : PlatHostFacts_GetSystemUILanguage();
}

uint32_t
PlatLocale_GetSystemDefaultLCID(void)
{
   return PlatLocale_GetSystemDefaultLangID();
}
