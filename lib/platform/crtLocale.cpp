/*
 * crtLocale.cpp --
 *
 *    The runtime's _configthreadlocale and setlocale over POSIX locales:
 *    a thread in per-thread mode owns a locale_t made current with
 *    uselocale; leaving the mode puts back the locale the thread used
 *    before and frees its own.
 */
#include "platform/crt.h"
#include "platform/platCodePage.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace {

struct ThreadLocale {
   bool perThread = false;
   locale_t own = nullptr;                 /* current while perThread */
   locale_t before = LC_GLOBAL_LOCALE;     /* what the thread used before */
   std::string name = "C";

   ~ThreadLocale()
   {
      if (own != nullptr) {
         uselocale(before);
         freelocale(own);
      }
   }
};

thread_local ThreadLocale gThread;
std::string gProcessName = "C";   /* the name of the process's locale, as last set here */

/* A new locale for a setlocale name, its name in *name; NULL when the name is unknown. */
locale_t
NewLocaleFor(const char *locale, std::string *name)
{
   if (*locale == '\0') {
      locale_t made = newlocale(LC_ALL_MASK, "", nullptr);
      if (made == nullptr) {
         made = newlocale(LC_ALL_MASK, "C", nullptr);
      }
      *name = "." + std::to_string(PlatCodePage_GetAnsi());
      return made;
   }
   if (locale[0] != '.' || locale[1] == '\0') {
      return nullptr;
   }
   char *end = nullptr;
   unsigned long page = strtoul(locale + 1, &end, 10);
   if (*end != '\0' || page == 0 || page > 65535 ||
       !PlatCodePage_IsValid(static_cast<uint32_t>(page))) {
      return nullptr;
   }
   *name = "." + std::to_string(page);
   return newlocale(LC_ALL_MASK, "C", nullptr);
}

}  // namespace

int
PlatCrt_ConfigThreadLocale(int type)
{
   int previous = gThread.perThread ? CRT_ENABLE_PER_THREAD_LOCALE : CRT_DISABLE_PER_THREAD_LOCALE;
   if (type == CRT_ENABLE_PER_THREAD_LOCALE && !gThread.perThread) {
      locale_t own = duplocale(LC_GLOBAL_LOCALE);
      if (own == nullptr) {
         return -1;
      }
      gThread.before = uselocale(own);
      gThread.own = own;
      gThread.name = gProcessName;
      gThread.perThread = true;
   } else if (type == CRT_DISABLE_PER_THREAD_LOCALE && gThread.perThread) {
      uselocale(gThread.before);
      freelocale(gThread.own);
      gThread.own = nullptr;
      gThread.before = LC_GLOBAL_LOCALE;
      gThread.perThread = false;
   } else if (type != 0 && type != CRT_ENABLE_PER_THREAD_LOCALE &&
              type != CRT_DISABLE_PER_THREAD_LOCALE) {
      return -1;
   }
   return previous;
}

const char *
PlatCrt_SetLocale(int category, const char *locale)
{
   if (category != CRT_LC_ALL) {
      return nullptr;
   }
   if (locale == nullptr) {
      return gThread.perThread ? gThread.name.c_str() : gProcessName.c_str();
   }
   std::string name;
   locale_t made = NewLocaleFor(locale, &name);
   if (made == nullptr) {
      return nullptr;
   }
   if (gThread.perThread) {
      uselocale(made);
      freelocale(gThread.own);
      gThread.own = made;
      gThread.name = name;
      return gThread.name.c_str();
   }
   freelocale(made);
   if (setlocale(LC_ALL, *locale == '\0' ? "" : "C") == nullptr) {
      return nullptr;
   }
   gProcessName = name;
   return gProcessName.c_str();
}
