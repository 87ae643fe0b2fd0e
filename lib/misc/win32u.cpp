/*
 * win32u.cpp --
 *
 *    UTF-8 wrappers of Win32 calls over the platform layer. The platform
 *    already speaks UTF-8 for names, so most wrappers here carry the
 *    Windows contract (result forms, buffer rules, refused argument
 *    combinations) rather than a conversion.
 */
#include "misc/win32u.h"
#include "misc/panic.h"
#include "platform/platDebug.h"
#include "platform/platError.h"
#include "platform/platMsgTable.h"
#include "platform/platProcess.h"
#include "platform/platRoot.h"
#include "platform/platShellFolder.h"
#include "platform/platWinVersion.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>

/* ------------------------------------------------------------------ */
/* Buffer forms. */

/*
 * Copies a wrapper's UTF-8 result into the caller's buffer as the narrow
 * call would: with no buffer (or size 0) returns the length needed with
 * the terminator; otherwise copies and returns the length, with the
 * terminator when withTerminator. A result that does not fit panics.
 */
static size_t
Win32UCopyOut(const char *text, char *buffer, size_t size, bool withTerminator)
{
   size_t len = strlen(text);
   if (buffer == nullptr || size == 0) {
      return len + 1;
   }
   if (len + 1 > size) {
      NOT_IMPLEMENTED();
   }
   memcpy(buffer, text, len + 1);
   return withTerminator ? len + 1 : len;
}

/* Win32UCopyOut of a new result that it then frees; 0 for a failed (NULL) one. */
static size_t
Win32UCopyOutFree(char *text, char *buffer, size_t size, bool withTerminator)
{
   if (text == nullptr) {
      return 0;
   }
   size_t n = Win32UCopyOut(text, buffer, size, withTerminator);
   free(text);
   return n;
}

/* ------------------------------------------------------------------ */
/* Debugger output and modules. */

void
Win32U_OutputDebugString(const char *text)
{
   if (text == nullptr) {
      return;
   }
   if (Unicode_IsBufferValid(text, -1, STRING_ENCODING_US_ASCII)) {
      PlatDebug_Output(text);
      return;
   }
   char *escaped = Unicode_EscapeBuffer(text, -1, STRING_ENCODING_UTF8);
   if (escaped == nullptr) {
      return;
   }
   char *line = Str_FormatAlloc(nullptr, "%s: String with invalid encoding: %s",
                                "Win32U_OutputDebugString", escaped);
   PlatDebug_Output(line != nullptr ? line : escaped);
   free(line);
   free(escaped);
}

void *
Win32U_GetModuleHandle(const char *name)
{
   (void)name;
   PlatError_SetLast(ERROR_MOD_NOT_FOUND);
   return nullptr;
}

void *
Win32U_GetModuleHandleFromAddress(const void *address)
{
   Dl_info info;
   if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   return info.dli_fbase;
}

/* What Win32UFindModule learns about the object that holds an address. */
struct Win32UModuleSearch {
   uintptr_t address;
   bool found;
   bool isProgram;
   std::string name;
};

static int
Win32UFindModule(struct dl_phdr_info *info, size_t size, void *data)
{
   (void)size;
   Win32UModuleSearch *search = (Win32UModuleSearch *)data;
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) {
         continue;
      }
      uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      if (search->address >= start && search->address < start + ph.p_memsz) {
         search->found = true;
         search->isProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
         search->name = info->dlpi_name != nullptr ? info->dlpi_name : "";
         return 1;
      }
   }
   return 0;
}

char *
Win32U_GetModuleFileName(void *module)
{
   if (module == nullptr) {
      return PlatProcess_GetExePath();
   }
   Win32UModuleSearch search = {(uintptr_t)module, false, false, ""};
   dl_iterate_phdr(Win32UFindModule, &search);
   if (!search.found) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return nullptr;
   }
   if (search.isProgram) {
      return PlatProcess_GetExePath();
   }
   char *full = realpath(search.name.c_str(), nullptr);
   if (full == nullptr) {
      PlatError_SetFromErrno();
   }
   return full;
}

/* ------------------------------------------------------------------ */
/* Paths and names. */

char *
Win32U_GetFullPathName(const char *path)
{
   return PlatPath_GetFullPathName(path);
}

PlatFind *
Win32U_FindFirstFile(const char *pattern, PlatFindData *data)
{
   return PlatPath_FindFirst(pattern, data);
}

char *
Win32U_GetComputerNameEx(int nameType)
{
   return PlatHostFacts_GetComputerName(nameType);
}

char *
Win32U_GetComputerName(void)
{
   return Win32U_GetComputerNameEx(PLAT_COMPUTER_NAME_NETBIOS);
}

bool
Win32U_CreateDirectory(const char *path, const void *securityAttributes)
{
   (void)securityAttributes;
   return PlatPath_CreateDirectory(path);
}

char *
Win32U_GetTempPath(void)
{
   char *dir = PlatRoot_EnsureDir("temp");
   if (dir == nullptr) {
      return nullptr;
   }
   char *withSep = Str_FormatAlloc(nullptr, "%s/", dir);
   free(dir);
   if (withSep == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return withSep;
}

uint32_t
Win32U_GetTempPathBuf(uint32_t size, char *buffer)
{
   return (uint32_t)Win32UCopyOutFree(Win32U_GetTempPath(), buffer, size, false);
}

char *
Win32U_GetUserName(void)
{
   return PlatHostFacts_GetUserName();
}

bool
Win32U_GetUserNameBuf(char *buffer, uint32_t *size)
{
   char *name = Win32U_GetUserName();
   if (name == nullptr) {
      return false;
   }
   if (buffer == nullptr || *size == 0) {
      *size = (uint32_t)strlen(name) + 1;
      free(name);
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   *size = (uint32_t)Win32UCopyOut(name, buffer, *size, true);
   free(name);
   return true;
}

char *
Win32U_GetLongPathName(const char *path)
{
   return PlatPath_GetLongPathName(path);
}

uint32_t
Win32U_GetLongPathNameBuf(const char *path, char *buffer, uint32_t size)
{
   return (uint32_t)Win32UCopyOutFree(Win32U_GetLongPathName(path), buffer, size, false);
}

/* ------------------------------------------------------------------ */
/* Messages, folders, locale formats, version. */

char *
Win32U_FormatMessage(uint32_t flags, const void *source, uint32_t messageId,
                     uint32_t languageId, va_list *arguments)
{
   (void)source;
   if ((flags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)) != 0 ||
       arguments != nullptr ||
       (languageId != 0 && languageId != LANG_USER_DEFAULT && languageId != LANG_ENGLISH_US)) {
      NOT_IMPLEMENTED();
   }
   if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
      /* No module carries a message table on this host. */
      PlatError_SetLast(ERROR_MR_MID_NOT_FOUND);
      return nullptr;
   }
   return PlatMsgTable_Lookup(messageId, languageId);
}

int32_t
Win32U_SHGetFolderPath(void *window, int folder, void *token, uint32_t flags, char **path)
{
   (void)window;
   (void)token;
   (void)flags;
   *path = nullptr;
   return (int32_t)PlatShellFolder_GetPath(folder, path);
}

/* The one locale the date and time wrappers know. */
static void
Win32UCheckLocale(uint32_t locale, uint32_t flags)
{
   if (locale != LOCALE_USER_DEFAULT || (flags & LOCALE_USE_CP_ACP) != 0) {
      NOT_IMPLEMENTED();
   }
}

char *
Win32U_GetDateFormat(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                     const char *format)
{
   Win32UCheckLocale(locale, flags);
   return PlatHostFacts_FormatDate(flags, time, format);
}

int
Win32U_GetDateFormatBuf(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                        const char *format, char *buffer, int size)
{
   return (int)Win32UCopyOutFree(Win32U_GetDateFormat(locale, flags, time, format), buffer,
                                 size > 0 ? (size_t)size : 0, true);
}

char *
Win32U_GetTimeFormat(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                     const char *format)
{
   Win32UCheckLocale(locale, flags);
   return PlatHostFacts_FormatTime(flags, time, format);
}

int
Win32U_GetTimeFormatBuf(uint32_t locale, uint32_t flags, const PlatSystemTime *time,
                        const char *format, char *buffer, int size)
{
   return (int)Win32UCopyOutFree(Win32U_GetTimeFormat(locale, flags, time, format), buffer,
                                 size > 0 ? (size_t)size : 0, true);
}

bool
Win32U_GetVersionEx(Win32UOSVersionInfo *info)
{
   uint32_t size = info->osVersionInfoSize;
   if (size != WIN32U_OSVERSIONINFO_SIZE && size != WIN32U_OSVERSIONINFOEX_SIZE) {
      NOT_IMPLEMENTED();
   }
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   if (!v.available || (size == WIN32U_OSVERSIONINFOEX_SIZE && !v.hasExtended)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   info->majorVersion = v.major;
   info->minorVersion = v.minor;
   info->buildNumber = v.build;
   info->platformId = v.platformId;
   memset(info->csdVersion, 0, sizeof info->csdVersion);
   Unicode_ConvertToBuffer(info->csdVersion, v.csdVersion, sizeof info->csdVersion, nullptr,
                           STRING_ENCODING_DEFAULT);
   if (size == WIN32U_OSVERSIONINFOEX_SIZE) {
      info->servicePackMajor = v.servicePackMajor;
      info->servicePackMinor = v.servicePackMinor;
      info->suiteMask = v.suiteMask;
      info->productType = v.productType;
      info->reserved = 0;
   }
   return true;
}

static_assert(offsetof(Win32UOSVersionInfo, servicePackMajor) == WIN32U_OSVERSIONINFO_SIZE,
              "the narrow version record ends its plain part at 148 bytes");
static_assert(sizeof(Win32UOSVersionInfo) == WIN32U_OSVERSIONINFOEX_SIZE,
              "the extended narrow version record is 156 bytes");
