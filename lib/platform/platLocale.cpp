/*
 * platLocale.cpp --
 *
 *    Default locale and language ids of the user and the system, and the
 *    names of the locales Windows knows.
 */
#include "platform/platLocale.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platError.h"
#include "platform/platPath.h"

#include "platform/platHostFacts.h"
#include "platform/platRegistry.h"

namespace {

// Answers which locale is the default and what a locale is called. The system's language is read
// from the registry at each call and falls back to the host's interface language, while the user's
// comes straight from the host facts. PlatLocale_GetLocaleInfo first turns a pseudo locale into
// one of these defaults, then finds the row in kLocales, picks one of its UTF-8 names and converts
// it to UTF-16. Its failures return 0 and set the last error.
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
   // Two bytes of the zeroed buffer are held back, so a value stored without a terminator is still
   // followed by a zero UTF-16 unit.
   uint32_t size = sizeof data - 2;
   uint32_t type = 0;
   int32_t status = PlatReg_QueryValue(key, "Default", &type, data, &size);
   // Closed before the result is looked at, so the failure path releases the key too.
   PlatReg_CloseKey(key);
   if (status != ERROR_SUCCESS || type != REG_SZ) {
      return 0;
   }
   std::string text;
   // Takes the low byte of each little-endian UTF-16 unit, which is enough for hexadecimal digits:
   // 30 00 34 00 becomes "04". The test on i + 1 keeps a trailing odd byte out.
   for (uint32_t i = 0; i + 1 < size && data[i] != 0; i += 2) {
      text.push_back(static_cast<char>(data[i]));
   }
   char *end = nullptr;
   unsigned long value = strtoul(text.c_str(), &end, 16);
   // The whole text must be a number of at most 16 bits: "040C" gives 0x040C, while "zz" stops the
   // parse at its first character and gives 0, which the caller takes as unset.
   return text.empty() || *end != '\0' || value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

/* One locale: its language id and the names GetLocaleInfoW gives (UTF-8). */
struct LocaleNames {
   // The low ten bits are the language and the upper six its regional variant: 0x0407 and 0x0807
   // are both German (0x07), variants 1 and 2.
   uint16_t id;
   const char *abbreviation;
   const char *english;
   const char *localized;
   const char *native;
};

// Ids must be unique, since the lookup stops at the first match. Some literals are split after an
// escape because a hex escape would otherwise swallow a following letter such as the "a" of "ais".
const LocaleNames kLocales[] = {
   {0x0409, "ENU", "English", "English (United States)", "English"},
   {0x0809, "ENG", "English", "English (United Kingdom)", "English"},
   {0x0C09, "ENA", "English", "English (Australia)", "English"},
   {0x1009, "ENC", "English", "English (Canada)", "English"},
   {0x0407, "DEU", "German", "German (Germany)", "Deutsch"},
   {0x0807, "DES", "German", "German (Switzerland)", "Deutsch"},
   {0x0C07, "DEA", "German", "German (Austria)", "Deutsch"},
   {0x040C, "FRA", "French", "French (France)", "fran\xc3\xa7" "ais"},
   {0x0C0C, "FRC", "French", "French (Canada)", "fran\xc3\xa7" "ais"},
   {0x080C, "FRB", "French", "French (Belgium)", "fran\xc3\xa7" "ais"},
   {0x100C, "FRS", "French", "French (Switzerland)", "fran\xc3\xa7" "ais"},
   {0x0410, "ITA", "Italian", "Italian (Italy)", "italiano"},
   {0x0810, "ITS", "Italian", "Italian (Switzerland)", "italiano"},
   {0x0411, "JPN", "Japanese", "Japanese (Japan)", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
   {0x0804, "CHS", "Chinese", "Chinese (Simplified, PRC)",
    "\xe4\xb8\xad\xe6\x96\x87(\xe7\xae\x80\xe4\xbd\x93)"},
   {0x0404, "CHT", "Chinese", "Chinese (Traditional, Taiwan)",
    "\xe4\xb8\xad\xe6\x96\x87(\xe7\xb9\x81\xe9\xab\x94)"},
   {0x0412, "KOR", "Korean", "Korean (Korea)", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},
   {0x0C0A, "ESN", "Spanish", "Spanish (Spain, International Sort)", "espa\xc3\xb1ol"},
   {0x040A, "ESP", "Spanish", "Spanish (Spain, Traditional Sort)", "espa\xc3\xb1ol"},
   {0x080A, "ESM", "Spanish", "Spanish (Mexico)", "espa\xc3\xb1ol"},
   {0x0416, "PTB", "Portuguese", "Portuguese (Brazil)", "Portugu\xc3\xaas"},
   {0x0816, "PTG", "Portuguese", "Portuguese (Portugal)", "portugu\xc3\xaas"},
   {0x0413, "NLD", "Dutch", "Dutch (Netherlands)", "Nederlands"},
   {0x041D, "SVE", "Swedish", "Swedish (Sweden)", "svenska"},
   {0x0406, "DAN", "Danish", "Danish (Denmark)", "dansk"},
   {0x0414, "NOR", "Norwegian", "Norwegian, Bokm\xc3\xa5l (Norway)", "norsk (bokm\xc3\xa5l)"},
   {0x040B, "FIN", "Finnish", "Finnish (Finland)", "suomi"},
   {0x0419, "RUS", "Russian", "Russian (Russia)",
    "\xd1\x80\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9"},
   {0x0415, "PLK", "Polish", "Polish (Poland)", "polski"},
   {0x0405, "CSY", "Czech", "Czech (Czech Republic)", "\xc4\x8d" "e\xc5\xa1tina"},
   {0x040E, "HUN", "Hungarian", "Hungarian (Hungary)", "magyar"},
   {0x041F, "TRK", "Turkish", "Turkish (Turkey)", "T\xc3\xbcrk\xc3\xa7" "e"},
   {0x0408, "ELL", "Greek", "Greek (Greece)",
    "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac"},
};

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
   // Widening leaves the upper 16 bits zero, which means the default sort order.
   return PlatLocale_GetSystemDefaultLangID();
}

int
PlatLocale_GetLocaleInfo(uint32_t lcid, uint32_t type, char16_t *buffer, int size)
{
   // A NULL buffer is accepted only with size 0, the call that asks for the length.
   if (size < 0 || (buffer == nullptr && size != 0)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   // Must come before the lookup, as the pseudo values have no row in the table.
   if (lcid == 0 || lcid == PLAT_LOCALE_USER_DEFAULT) {
      lcid = PlatLocale_GetUserDefaultLCID();
   } else if (lcid == PLAT_LOCALE_SYSTEM_DEFAULT) {
      lcid = PlatLocale_GetSystemDefaultLCID();
   }
   const LocaleNames *locale = nullptr;
   for (const LocaleNames &entry : kLocales) {
      if (entry.id == (lcid & 0xFFFF)) {
         locale = &entry;
         break;
      }
   }
   // Bits 16 to 19 hold the sort order and are ignored, but anything above them is refused:
   // 0x10407 finds German, 0x100407 fails.
   if (locale == nullptr || (lcid >> 20) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   const char *name;
   // The override flag is masked off because the names come from a fixed table: 0x80000003 is
   // treated as 3.
   switch (type & ~PLAT_LOCALE_NOUSEROVERRIDE) {
   case PLAT_LOCALE_SLANGUAGE: name = locale->localized; break;
   case PLAT_LOCALE_SABBREVLANGNAME: name = locale->abbreviation; break;
   case PLAT_LOCALE_SNATIVELANGNAME: name = locale->native; break;
   case PLAT_LOCALE_SENGLANGUAGE: name = locale->english; break;
   default: PlatError_SetLast(ERROR_INVALID_FLAGS); return 0;
   }
   // Counted in UTF-16 units, not bytes: "français" is 9 bytes in UTF-8 but 8 units, so 9 with the
   // terminator.
   int needed = static_cast<int>(PlatPath_Utf16Length(name)) + 1;
   if (size == 0) {
      return needed;
   }
   // A name that does not fit is not cut short; the buffer stays untouched.
   if (size < needed) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return 0;
   }
   PlatPath_Utf8ToUtf16(name, strlen(name), buffer, static_cast<size_t>(size));
   return needed;
}
