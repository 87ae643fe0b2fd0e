/*
 * win32util_misc.cpp --
 *
 *    Helpers over the UTF-8 wrappers.
 */
#include "misc/win32util_misc.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/win32u.h"
#include "platform/platCodePage.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platShellFolder.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static bool
W32UtilIsSep(char c)
{
   return c == '\\' || c == '/';
}

/* The name the file system reports for the last component of path, or "". */
static std::string
W32UtilReportedName(const std::string &path)
{
   PlatFindData data;
   PlatFind *find = Win32U_FindFirstFile(path.c_str(), &data);
   if (find == nullptr) {
      return "";
   }
   PlatPath_FindClose(find);
   char *name = Unicode_AllocWithUTF16(data.fileName);
   std::string out = name != nullptr ? name : "";
   free(name);
   return out;
}

char *
W32Util_RobustGetLongPath(const char *path)
{
   uint32_t savedError = PlatError_GetLast();
   char *fullPath = Win32U_GetFullPathName(path);
   if (fullPath == nullptr) {
      Log_Message("%s: Win32U_GetFullPathName failed\n", "W32Util_RobustGetLongPath");
      return nullptr;
   }
   std::string full = fullPath;
   free(fullPath);

   std::string result;
   size_t pos;
   bool unc = false;
   /* A host path (leading '/') may hold colons in its names. */
   size_t colon = full[0] == '/' ? std::string::npos : full.find(':');
   if (colon != std::string::npos) {
      if (colon + 1 >= full.size() || !W32UtilIsSep(full[colon + 1])) {
         return nullptr;
      }
      result = full.substr(0, colon + 2);
      /* A one-letter drive ("c:", "\\?\c:") is upper-cased. */
      if (colon == 1 || (colon >= 2 && W32UtilIsSep(full[colon - 2]))) {
         result[colon - 1] = (char)toupper((unsigned char)result[colon - 1]);
      }
      pos = colon + 2;
   } else {
      if (full.empty() || !W32UtilIsSep(full[0])) {
         return nullptr;
      }
      unc = full.size() > 1 && W32UtilIsSep(full[1]);
      result = full.substr(0, 1);
      pos = 1;
   }

   /*
    * Component by component, each with its leading separators. The server
    * and share of a UNC path are not files to look up; neither is a name
    * with wildcards, which would find some other file.
    */
   int index = 0;
   while (pos < full.size()) {
      size_t nameStart = pos;
      while (nameStart < full.size() && W32UtilIsSep(full[nameStart])) {
         nameStart++;
      }
      size_t nameEnd = nameStart;
      while (nameEnd < full.size() && !W32UtilIsSep(full[nameEnd])) {
         nameEnd++;
      }
      std::string name = full.substr(nameStart, nameEnd - nameStart);
      result += full.substr(pos, nameStart - pos);
      size_t nameAt = result.size();
      result += name;
      bool lookUp = !name.empty() && !(unc && index < 2) &&
                    name.find_first_of("*?") == std::string::npos;
      if (lookUp) {
         std::string reported = W32UtilReportedName(result);
         if (!reported.empty()) {
            result.replace(nameAt, name.size(), reported);
         }
      }
      pos = nameEnd;
      index++;
   }
   PlatError_SetLast(savedError);
   return strdup(result.c_str());
}

char *
W32Util_GetAppDataDir(void)
{
   char *base = nullptr;
   if (Win32U_SHGetFolderPath(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, &base) != 0 ||
       base == nullptr) {
      free(base);
      return nullptr;
   }
   /* Joined with this host's separator (docs/platform.md, "Paths"). */
   char *dir = Str_FormatAlloc(nullptr, "%s/%s", base, "Pelqar");
   free(base);
   if (dir == nullptr) {
      return nullptr;
   }
   if (!Win32U_CreateDirectory(dir, nullptr) && PlatError_GetLast() != ERROR_ALREADY_EXISTS) {
      free(dir);
      return nullptr;
   }
   return dir;
}

char *
W32Util_GetShortPathName(const char16_t *widePath)
{
   char *path = Unicode_AllocWithUTF16(widePath);
   if (path == nullptr) {
      return nullptr;
   }
   char *shortPath = Win32U_GetLongPathName(path);   /* no 8.3 names on this host */
   free(path);
   if (shortPath == nullptr) {
      return nullptr;
   }
   char *result = nullptr;
   if (PlatPath_Utf16Length(shortPath) <= PLATPATH_MAX_PATH) {
      result = (char *)Unicode_ExportToEncoding(shortPath, STRING_ENCODING_DEFAULT, -1, nullptr);
   } else {
      PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
   }
   free(shortPath);
   return result;
}

char *
W32Util_PipeName(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   while (*name == '\\') {
      name++;
   }
   if (*name == '\0') {
      return nullptr;
   }
   return Str_FormatAlloc(nullptr, "\\\\.\\pipe\\%s", name);
}

char *
W32Util_FormatTime(int64_t time, bool withDate, bool withTime)
{
   if ((!withDate && !withTime) || time < 0 || time > 32482080000LL) {
      return nullptr;
   }
   struct tm tm;
   if (!PlatClock_LocalTime(time, &tm)) {
      return nullptr;
   }
   int year = tm.tm_year + 1900;
   if (year < 1601 || year > 30827 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_wday < 0 ||
       tm.tm_wday > 6 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
       tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
      return nullptr;
   }
   PlatSystemTime st = {(uint16_t)year, (uint16_t)(tm.tm_mon + 1), (uint16_t)tm.tm_wday,
                        (uint16_t)tm.tm_mday, (uint16_t)tm.tm_hour, (uint16_t)tm.tm_min,
                        (uint16_t)tm.tm_sec, 0};
   char date[100], clock[100];
   if (withDate && Win32U_GetDateFormatBuf(LOCALE_USER_DEFAULT, PLAT_DATE_SHORTDATE, &st, nullptr,
                                           date, sizeof date) == 0) {
      return nullptr;
   }
   if (withTime && Win32U_GetTimeFormatBuf(LOCALE_USER_DEFAULT, 0, &st, nullptr, clock,
                                           sizeof clock) == 0) {
      return nullptr;
   }
   if (withDate && withTime) {
      return Str_FormatAlloc(nullptr, "%s %s", date, clock);
   }
   return Str_FormatAlloc(nullptr, "%s", withDate ? date : clock);
}

char *
W32Util_WideToMultiByte(const char16_t *text, uint32_t codePage)
{
   int size = PlatCodePage_WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr,
                                               nullptr);
   if (size <= 0) {
      return nullptr;
   }
   char *out = static_cast<char *>(Mem_AllocOrDie(-1, (size_t)size, __FILE__, __LINE__));
   if (PlatCodePage_WideCharToMultiByte(codePage, 0, text, -1, out, size, nullptr, nullptr) <=
       0) {
      free(out);
      return nullptr;
   }
   return out;
}

char *
W32Util_WideToUtf8(const char16_t *text)
{
   return W32Util_WideToMultiByte(text, 65001);
}
