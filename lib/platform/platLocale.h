/*
 * platLocale.h --
 *
 *    The locale facts the installer asks for: the user's default locale
 *    id (GetUserDefaultLCID) and the system's default language id
 *    (GetSystemDefaultLangID / GetSystemDefaultLCID).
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
