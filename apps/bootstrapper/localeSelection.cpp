/*
 * localeSelection.cpp --
 *
 *    The installer's locale choice (localeSelection.h).
 */
#include "bootstrapper/localeSelection.h"

#include <algorithm>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/settingsStore.h"
#include "platform/platLocale.h"

namespace {

const char16_t kSelf[] = u"CBootstrapCmd::LuaInitializeLocale";

/* GetLocaleInfoW into a buffer of size units; empty when it fails. */
CString
LocaleName(uint32_t lcid, uint32_t type, int size)
{
   std::vector<char16_t> buffer(static_cast<size_t>(size), 0);
   if (PlatLocale_GetLocaleInfo(lcid, type, buffer.data(), size) == 0) {
      return CString();
   }
   return CString(buffer.data());
}

/* The Hong Kong and Taiwan Chinese locales share no primary language. */
bool
MatchesByPrimaryLanguage(uint32_t lcid)
{
   return lcid != 0x0C04 && lcid != 0x0404;
}

}  // namespace

uint32_t
InitializeLocale(const std::vector<uint32_t> &offered)
{
   CLog *log = GetLog();
   CAppContext *context = GetAppContext();
   uint32_t lcid = PlatLocale_GetUserDefaultLCID();
   bool found = false;
   if (context->commandLine != nullptr && context->commandLine->HasOption(Options::lang)) {
      CString value = CStr::Trim(context->commandLine->GetValue(Options::lang), u"\" \t");
      log->Log(3, u"%s: Locale requested from command line: %s", kSelf, value.c_str());
      int number = CStr::ToInt(CStr::Trim(value, u"\""));
      if (number < 1) {
         const uint32_t types[] = {PLAT_LOCALE_SLANGUAGE, PLAT_LOCALE_SENGLANGUAGE,
                                   PLAT_LOCALE_SABBREVLANGNAME, PLAT_LOCALE_SNATIVELANGNAME};
         CString wanted = CBzipPackage::LowerName(value);
         for (size_t i = 0; i < offered.size() && !found; i++) {
            for (uint32_t type : types) {
               CString name = LocaleName(offered[i], type, 64);
               if (!name.empty() && CBzipPackage::LowerName(name) == wanted) {
                  lcid = offered[i];
                  found = true;
                  log->Log(3, u"%s: Locale selected: %s, %d", kSelf, name.c_str(),
                           static_cast<int>(lcid));
                  break;
               }
            }
         }
      } else {
         lcid = static_cast<uint32_t>(number);
         if (std::find(offered.begin(), offered.end(), lcid) != offered.end()) {
            found = true;
            log->Log(3, u"%s: Locale selected: %d (exact match from Supported Locales)", kSelf,
                     static_cast<int>(lcid));
         }
      }
   }
   if (!found) {
      auto match = MatchesByPrimaryLanguage(lcid)
                      ? std::find_if(offered.begin(), offered.end(),
                                     [lcid](uint32_t id) { return (id & 0x3FF) == (lcid & 0x3FF); })
                      : offered.end();
      if (match != offered.end()) {
         lcid = *match;
         log->Log(3, u"%s: Locale selected: %d (Primary Language match found)", kSelf,
                  static_cast<int>(lcid));
      } else {
         log->Log(2, u"%s: %d is not a suppported locale, defaulting to %d", kSelf,
                  static_cast<int>(lcid), 1033);
         lcid = 1033;
      }
   }
   context->localeId = lcid;
   context->languageId = static_cast<uint16_t>(lcid & 0xFFFF);
   SaveSetting(u"locale", CStr::Format(u"%d", static_cast<int>(lcid)));
   SaveSetting(u"langid", CStr::Format(u"%d", static_cast<int>(context->languageId)));
   CString abbreviation = LocaleName(lcid, PLAT_LOCALE_SABBREVLANGNAME, 10);
   if (!abbreviation.empty()) {
      SaveSetting(u"language", abbreviation);
   }
   return lcid;
}
