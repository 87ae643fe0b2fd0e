/*
 * platLocale.h --
 *
 *    The locale facts the installer asks for: the user's default locale
 *    id (GetUserDefaultLCID), the system's default language id
 *    (GetSystemDefaultLangID / GetSystemDefaultLCID) and the names of a
 *    locale (GetLocaleInfoW) from a table of the locales Windows knows by
 *    their three-letter abbreviations ("ENU", "DEU", "DES", "FRA", "FRC",
 *    "ITA", "JPN", "CHS", "CHT", ...). The localized names are those of an
 *    English user interface.
 *
 *    The user's locale is the interface language that platHostFacts.h
 *    derives from LC_ALL, LC_MESSAGES and LANG. The system's is the value
 *    "Default" (four hexadecimal digits, as Windows keeps it) under
 *    HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\Language of
 *    the machine's registry when it is set, else the host's system locale.
 */
#pragma once

#include <cstdint>

uint32_t PlatLocale_GetUserDefaultLCID(void);
uint16_t PlatLocale_GetSystemDefaultLangID(void);
uint32_t PlatLocale_GetSystemDefaultLCID(void);

/* GetLocaleInfoW's pseudo locales and the four names it answers. */
enum : uint32_t {
   PLAT_LOCALE_USER_DEFAULT = 0x0400,
   PLAT_LOCALE_SYSTEM_DEFAULT = 0x0800,
   PLAT_LOCALE_SLANGUAGE = 0x0002,         /* "German (Germany)" */
   PLAT_LOCALE_SABBREVLANGNAME = 0x0003,   /* "DEU" */
   PLAT_LOCALE_SNATIVELANGNAME = 0x0004,   /* "Deutsch" */
   PLAT_LOCALE_SENGLANGUAGE = 0x1001,      /* "German" */
   PLAT_LOCALE_NOUSEROVERRIDE = 0x80000000u,
};

/*
 * GetLocaleInfoW: the name of type for the locale (its sort order
 * ignored) into buffer of size units, terminator included. Returns the
 * units written with the terminator, or with size 0 the units needed; 0
 * on failure with the last error 87 for a locale not in the table (or a
 * NULL buffer with a size), 1004 for another type, 122 when the name does
 * not fit.
 */
int PlatLocale_GetLocaleInfo(uint32_t lcid, uint32_t type, char16_t *buffer, int size);
