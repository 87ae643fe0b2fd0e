/*
 * win32uRegistry.h --
 *
 *    UTF-8 registry wrappers. Names are UTF-8; string data (REG_SZ,
 *    REG_EXPAND_SZ, REG_MULTI_SZ) are UTF-8 on this side and UTF-16 in
 *    the registry, converted both ways here; other types pass as bytes.
 *    Every wrapper returns the registry's Windows error number
 *    (platform/platRegistry.h): 0, 2 missing, 5 access denied, 234 a
 *    buffer too small, 259 the end of an enumeration, 1113 stored text
 *    that has no UTF-8 form. Close keys with PlatReg_CloseKey.
 */
#pragma once

#include <cstdint>

#include "platform/platRegistry.h"

/* RegOpenKeyExW. */
int32_t Win32U_RegOpenKeyEx(HKEY key, const char *subKey, uint32_t options, uint32_t access,
                            HKEY *result);

/* RegCreateKeyExW; reserved and security are accepted and ignored. */
int32_t Win32U_RegCreateKeyEx(HKEY key, const char *subKey, uint32_t reserved,
                              const char *className, uint32_t options, uint32_t access,
                              const void *security, HKEY *result, uint32_t *disposition);

/*
 * RegQueryValueExW with UTF-8 string data. type, data and size may be
 * NULL. Without a data buffer *size gets an upper bound (twice the
 * stored bytes for string types). String data are copied with a
 * terminating NUL; *size gets their UTF-8 length (without it). A buffer
 * too small gives 234 with the length in *size.
 */
int32_t Win32U_RegQueryValueEx(HKEY key, const char *name, uint32_t *reserved, uint32_t *type,
                               uint8_t *data, uint32_t *size);

/*
 * Queries the size of a value, allocates and reads it (string data as
 * UTF-8 with a NUL beyond *size, as Win32U_RegQueryValueEx gives them).
 * *data is a new buffer freed with free (NULL on failure); type and size
 * may be NULL.
 */
int32_t Win32U_QueryRegValueAlloc(HKEY key, const char *name, uint32_t *reserved, uint32_t *type,
                                  uint8_t **data, uint32_t *size);

/* RegDeleteValueW: 2 for a missing value. */
int32_t Win32U_DeleteRegValue(HKEY key, const char *name);

/* RegSetValueExW: string data (size bytes of UTF-8) are stored as UTF-16. */
int32_t Win32U_RegSetValueEx(HKEY key, const char *name, uint32_t reserved, uint32_t type,
                             const uint8_t *data, uint32_t size);

/*
 * RegEnumKeyExW: the name into name (*nameSize bytes with the NUL; on
 * success the length without it), the class likewise when className is
 * given. 234 when either does not fit.
 */
int32_t Win32U_RegEnumKeyEx(HKEY key, uint32_t index, char *name, uint32_t *nameSize,
                            uint32_t *reserved, char *className, uint32_t *classSize,
                            uint64_t *lastWriteTime);

/* RegEnumValueW: the name as for Win32U_RegEnumKeyEx, the data as for queries. */
int32_t Win32U_RegEnumValue(HKEY key, uint32_t index, char *name, uint32_t *nameSize,
                            uint32_t *reserved, uint32_t *type, uint8_t *data, uint32_t *size);
