/*
 * platProfile.h --
 *
 *    Private profile (INI) files as GetPrivateProfileStringW and
 *    WritePrivateProfileStringW give them, by an engine of our own with
 *    Windows' conventions: section and key names compare without case
 *    (ASCII) and without their surrounding blanks; a value loses its
 *    surrounding blanks and one pair of enclosing quotes (" or '); lines
 *    that begin with ';' are comments; of duplicate keys the first wins.
 *    A file that begins with the UTF-16LE mark is read and written as
 *    UTF-16LE, any other in the ANSI code page (platCodePage.h). A write
 *    replaces the file whole (a new file renamed over it), so a reader
 *    never sees half of it; writers of one file serialise themselves
 *    (the installer holds a named mutex around every call).
 *
 *    Paths are UTF-8 in either syntax of platform/platPath.h.
 */
#pragma once

#include <cstdint>

/*
 * GetPrivateProfileStringW. section NULL: the section names; key NULL: the
 * section's key names; each list is names ended by a zero each, then one
 * more zero, and a list cut to fit answers size - 2. Otherwise the value,
 * or def (its trailing blanks removed) when the key is absent; a value
 * cut to fit answers size - 1. Returns the units copied without the
 * final zero; a missing file reads as empty (last error 2).
 */
uint32_t PlatProfile_GetString(const char16_t *section, const char16_t *key, const char16_t *def,
                               char16_t *buffer, uint32_t size, const char *path);

/*
 * WritePrivateProfileStringW. key NULL deletes the section, value NULL
 * the key; otherwise the key's first line gets the value, or the key is
 * added at the end of its section (made at the end of the file when
 * absent). A missing file is made (ANSI). False with the Windows error
 * (5 when the file or its directory cannot be written).
 */
bool PlatProfile_WriteString(const char16_t *section, const char16_t *key, const char16_t *value,
                             const char *path);
