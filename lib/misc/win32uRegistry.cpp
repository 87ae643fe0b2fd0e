/*
 * win32uRegistry.cpp --
 *
 *    UTF-8 registry wrappers over the platform registry, whose string data
 *    are UTF-16 as the wide calls see them.
 *
 *    Reading a string value into a caller's buffer: the wide data are read
 *    into a buffer of twice the caller's size plus 2 bytes (enough for any
 *    UTF-16 form of what fits); when even that is too small the value is
 *    read whole once more, so that the caller learns the exact UTF-8 length
 *    it needs. The UTF-16 data are then converted (Win32URegistry_ConvertData).
 */
#include "misc/win32uRegistry.h"
#include "misc/codeset.h"
#include "misc/panic.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

static bool
Win32URegistryIsString(uint32_t type)
{
   return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

/*
 * Win32URegistry_ConvertData --
 *
 *    Turns what a wide query or enumeration returned (result, type, wide
 *    data of wideSize bytes) into the caller's data and size. String types:
 *    with a failed call or no data buffer the size reported is twice the
 *    wide byte count; otherwise the UTF-16 (for REG_SZ up to its first NUL)
 *    is converted to UTF-8 and copied with a terminating NUL when it fits
 *    (else 234); the size is the UTF-8 length. Stored text that is not
 *    valid UTF-16 came from outside and gives ERROR_NO_UNICODE_TRANSLATION.
 *    Other types are copied as they are (234 when they do not fit), the
 *    size being their byte count.
 */
static int32_t
Win32URegistry_ConvertData(int32_t result, uint32_t type, const uint8_t *wide, uint32_t wideSize,
                           uint8_t *data, uint32_t *size)
{
   if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) {
      return result;
   }
   if (!Win32URegistryIsString(type)) {
      if (size == nullptr) {
         return result;
      }
      if (data == nullptr || result != ERROR_SUCCESS) {
         *size = wideSize;
         return result;
      }
      if (wideSize > *size) {
         *size = wideSize;
         return ERROR_MORE_DATA;
      }
      memcpy(data, wide, wideSize);
      *size = wideSize;
      return ERROR_SUCCESS;
   }
   if (result != ERROR_SUCCESS || data == nullptr) {
      if (size != nullptr) {
         *size = 2 * wideSize;
      }
      return result;
   }
   size_t units = wideSize / 2;
   if (type == REG_SZ) {
      const char16_t *w = (const char16_t *)wide;
      size_t n = 0;
      while (n < units && w[n] != 0) {
         n++;
      }
      units = n;
   }
   char *utf8 = nullptr;
   size_t utf8Len = 0;
   if (!CodeSet_ConvertUtf16ToUtf8((const char *)wide, units * 2, &utf8, &utf8Len)) {
      return ERROR_NO_UNICODE_TRANSLATION;
   }
   int32_t err = ERROR_SUCCESS;
   if (utf8Len + 1 <= *size) {
      memcpy(data, utf8, utf8Len);
      data[utf8Len] = '\0';
   } else {
      err = ERROR_MORE_DATA;
   }
   free(utf8);
   *size = (uint32_t)utf8Len;
   return err;
}

/*
 * Runs a wide read (fetch) for a caller's data buffer and converts it. The
 * wide buffer is 2 * size + 2 bytes; a string value that does not fit is
 * read again whole. fetch gets (wide buffer or NULL, in-out size).
 */
static int32_t
Win32URegistryRead(const std::function<int32_t(uint32_t *, uint8_t *, uint32_t *)> &fetch,
                   uint32_t *type, uint8_t *data, uint32_t *size)
{
   uint32_t t = REG_NONE;
   if (data == nullptr || size == nullptr) {
      uint32_t wideSize = 0;
      int32_t err = fetch(&t, nullptr, &wideSize);
      if (type != nullptr) {
         *type = t;
      }
      return Win32URegistry_ConvertData(err, t, nullptr, wideSize, nullptr, size);
   }
   uint64_t guess = 2 * (uint64_t)*size + 2;
   uint32_t wideSize = guess > 0xFFFFFF00u ? 0xFFFFFF00u : (uint32_t)guess;
   std::vector<uint8_t> wide(wideSize + 2);
   int32_t err = fetch(&t, wide.data(), &wideSize);
   for (int tries = 0; err == ERROR_MORE_DATA && Win32URegistryIsString(t) && tries < 8; tries++) {
      wide.assign(wideSize + 2, 0);
      err = fetch(&t, wide.data(), &wideSize);
   }
   if (type != nullptr) {
      *type = t;
   }
   if (err == ERROR_MORE_DATA && Win32URegistryIsString(t)) {
      /* The value kept growing under us; report the upper bound. */
      *size = 2 * wideSize;
      return err;
   }
   return Win32URegistry_ConvertData(err, t, wide.data(), wideSize, data, size);
}

int32_t
Win32U_RegOpenKeyEx(HKEY key, const char *subKey, uint32_t options, uint32_t access,
                    HKEY *result)
{
   return PlatReg_OpenKey(key, subKey, options, access, result);
}

int32_t
Win32U_RegCreateKeyEx(HKEY key, const char *subKey, uint32_t reserved, const char *className,
                      uint32_t options, uint32_t access, const void *security, HKEY *result,
                      uint32_t *disposition)
{
   (void)reserved;
   (void)security;
   return PlatReg_CreateKey(key, subKey, className, options, access, result, disposition);
}

int32_t
Win32U_RegQueryValueEx(HKEY key, const char *name, uint32_t *reserved, uint32_t *type,
                       uint8_t *data, uint32_t *size)
{
   (void)reserved;
   if (data != nullptr && size == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   return Win32URegistryRead(
      [&](uint32_t *t, uint8_t *wide, uint32_t *wideSize) {
         return PlatReg_QueryValue(key, name, t, wide, wideSize);
      },
      type, data, size);
}

int32_t
Win32U_QueryRegValueAlloc(HKEY key, const char *name, uint32_t *reserved, uint32_t *type,
                          uint8_t **data, uint32_t *size)
{
   *data = nullptr;
   /* The value may grow between the size query and the read: ask again. */
   for (;;) {
      uint32_t need = 0;
      int32_t err = Win32U_RegQueryValueEx(key, name, reserved, nullptr, nullptr, &need);
      if (err != ERROR_SUCCESS) {
         return err;
      }
      uint8_t *buffer = static_cast<uint8_t *>(malloc((size_t)need + 1));
      if (buffer == nullptr) {
         return ERROR_NOT_ENOUGH_MEMORY;
      }
      uint32_t got = need + 1;
      err = Win32U_RegQueryValueEx(key, name, reserved, type, buffer, &got);
      if (err == ERROR_MORE_DATA) {
         free(buffer);
         continue;
      }
      if (err != ERROR_SUCCESS) {
         free(buffer);
         return err;
      }
      buffer[got < need + 1 ? got : need] = 0;
      *data = buffer;
      if (size != nullptr) {
         *size = got;
      }
      return ERROR_SUCCESS;
   }
}

int32_t
Win32U_DeleteRegValue(HKEY key, const char *name)
{
   return PlatReg_DeleteValue(key, name);
}

int32_t
Win32U_RegSetValueEx(HKEY key, const char *name, uint32_t reserved, uint32_t type,
                     const uint8_t *data, uint32_t size)
{
   (void)reserved;
   if (!Win32URegistryIsString(type) || data == nullptr || size == 0) {
      return PlatReg_SetValue(key, name, type, data, size);
   }
   char *wide = nullptr;
   size_t wideSize = 0;
   if (!CodeSet_ConvertUtf8ToUtf16((const char *)data, size, &wide, &wideSize)) {
      return ERROR_NO_UNICODE_TRANSLATION;
   }
   int32_t err = PlatReg_SetValue(key, name, type, (const uint8_t *)wide, (uint32_t)wideSize);
   free(wide);
   return err;
}

/* Copies a name into a caller's buffer of *size bytes; 234 when it does not fit. */
static int32_t
Win32URegistryCopyName(const char *text, char *buffer, uint32_t *size)
{
   size_t len = strlen(text);
   if (buffer == nullptr || size == nullptr || len + 1 > *size) {
      return ERROR_MORE_DATA;
   }
   memcpy(buffer, text, len + 1);
   *size = (uint32_t)len;
   return ERROR_SUCCESS;
}

int32_t
Win32U_RegEnumKeyEx(HKEY key, uint32_t index, char *name, uint32_t *nameSize, uint32_t *reserved,
                    char *className, uint32_t *classSize, uint64_t *lastWriteTime)
{
   (void)reserved;
   char *n = nullptr;
   char *c = nullptr;
   int32_t err = PlatReg_EnumKey(key, index, &n, className != nullptr ? &c : nullptr,
                                 lastWriteTime);
   if (err == ERROR_SUCCESS) {
      err = Win32URegistryCopyName(n, name, nameSize);
   }
   if (err == ERROR_SUCCESS && className != nullptr) {
      err = Win32URegistryCopyName(c != nullptr ? c : "", className, classSize);
   }
   free(n);
   free(c);
   return err;
}

int32_t
Win32U_RegEnumValue(HKEY key, uint32_t index, char *name, uint32_t *nameSize, uint32_t *reserved,
                    uint32_t *type, uint8_t *data, uint32_t *size)
{
   (void)reserved;
   if (data != nullptr && size == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   char *valueName = nullptr;
   int32_t err = Win32URegistryRead(
      [&](uint32_t *t, uint8_t *wide, uint32_t *wideSize) {
         free(valueName);
         valueName = nullptr;
         return PlatReg_EnumValue(key, index, &valueName, t, wide, wideSize);
      },
      type, data, size);
   if (valueName != nullptr) {
      int32_t nameErr = Win32URegistryCopyName(valueName, name, nameSize);
      free(valueName);
      if (err == ERROR_SUCCESS) {
         err = nameErr;
      }
   }
   return err;
}
