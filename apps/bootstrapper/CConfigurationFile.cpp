/*
 * CConfigurationFile.cpp --
 *
 *    Configuration values: the decorated section, the persistent registry
 *    layer, variable expansion and the built-in variables.
 */
#include "bootstrapper/CConfigurationFile.h"

#include <cstdlib>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platLocale.h"
#include "platform/platRegistry.h"

const char16_t CConfigurationFile::kCommonPersistentKey[] =
   u"SOFTWARE\\Pelqar, Inc.\\Pelqar All Products\\Persistent Data";

namespace {

const char16_t kDataStore[] = u"Data Store";
constexpr int kMaxSubstitutions = 64;
constexpr size_t kMaxExpandedLength = 65536;

CString
Unquoted(const CString &value)
{
   return CStr::Trim(CStr::Trim(value, u" \t\r\n"), u"\"");
}

/* Leading blanks and tabs skipped. */
CString
SkipBlanks(const CString &text)
{
   return CStr::TrimLeft(text, u" \t");
}

CString
Decimal(uint32_t value)
{
   return CStr::Format(u"%u", static_cast<unsigned>(value));
}

/* The locale's abbreviated language name; empty when it has none. */
CString
AbbreviatedLanguage(uint32_t lcid)
{
   char16_t buffer[10] = {};
   int n = PlatLocale_GetLocaleInfo(lcid, PLAT_LOCALE_SABBREVLANGNAME, buffer, 10);
   return n > 1 ? CString(buffer, static_cast<size_t>(n - 1)) : CString();
}

}  // namespace

CConfigurationFile::CConfigurationFile() : registry_(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS) {}

bool
CConfigurationFile::ReadBool(const CString &section, const CString &key)
{
   CString value;
   if (!file_.GetValue(section, key, value)) {
      return false;
   }
   return TextIsTrue(value);
}

bool
CConfigurationFile::TextIsTrue(const CString &value)
{
   CString text = Unquoted(value);
   CString lower = CBzipPackage::LowerName(text);
   return CStr::ToInt(text) != 0 || lower == u"true" || lower == u"yes";
}

CConfigurationFile::SectionInfo
CConfigurationFile::Describe(const CString &section, const CString &key)
{
   SectionInfo info;
   CString decoration;
   if (file_.GetValue(section, u".Section Decoration", decoration)) {
      decoration = Expand(decoration);
   }
   (void)ReadBool(section, u".Section Persistent");   /* the product layer: no product name */
   info.commonPersistent = ReadBool(section, u".Section Common Persistent");
   info.decoratedSection = section + decoration;
   info.decoratedName = info.decoratedSection + u":" + key;
   info.plainName = section + u":" + key;
   return info;
}

bool
CConfigurationFile::InternalGetValue(const CString &section, const CString &key, CString &value)
{
   GetLog()->LogDebug(u"CConfigurationFile::InternalGetValue: Getting %s:%s", section.c_str(),
                      key.c_str());
   SectionInfo info = Describe(section, key);
   CString raw;
   bool found = false;
   if (info.commonPersistent && registry_.ValueExists(kCommonPersistentKey, info.decoratedName)) {
      raw = registry_.GetString(kCommonPersistentKey, info.decoratedName);
      found = true;
   } else if (file_.GetValue(info.decoratedSection, key, raw)) {
      found = true;
   } else if (info.commonPersistent &&
              registry_.ValueExists(kCommonPersistentKey, info.plainName)) {
      raw = registry_.GetString(kCommonPersistentKey, info.plainName);
      found = true;
   } else if (file_.GetValue(section, key, raw)) {
      found = true;
   }
   if (!found) {
      value.clear();
      return false;
   }
   value = Expand(raw);
   return true;
}

CString
CConfigurationFile::GetValue(const CString &section, const CString &key,
                             const CString &defaultValue)
{
   CString value;
   return InternalGetValue(section, key, value) ? value : defaultValue;
}

CString
CConfigurationFile::ExpandVariables(const CString &text)
{
   return Expand(text);
}

/* One expansion; the substitution count is shared by the nested ones. */
CString
CConfigurationFile::Expand(const CString &text)
{
   struct Depth {
      CConfigurationFile *self;
      explicit Depth(CConfigurationFile *s) : self(s)
      {
         if (self->depth_++ == 0) {
            self->substitutions_ = 0;
         }
      }
      ~Depth() { self->depth_--; }
   } depth(this);

   CLog *log = GetLog();
   log->LogDebug(u"CConfigurationFile::ExpandVariables: Original String '%s'", text.c_str());
   auto fail = [&]() {
      log->LogError(u"CConfigurationFile::ExpandVariables: Exceeded maximum number of variable "
                    u"expansions, %s likely contains a cyclic variable",
                    text.c_str());
      throw CFatalException(40, PlatError_GetLast());
   };
   CString result = text;
   size_t start = result.find(u"${");
   while (start != CString::npos) {
      if (++substitutions_ >= kMaxSubstitutions) {
         fail();
      }
      size_t close = result.find(u'}', start);
      if (close == CString::npos) {
         log->LogDebug(u"CConfigurationFile::ExpandVariables: '${' found, but no ending '}' "
                       u"found.  No expansion for '%s'.",
                       text.c_str());
         return result;
      }
      CString reference = result.substr(start, close - start + 1);
      CString name = CStr::Trim(reference, u"${}");
      CString value;
      size_t colon = name.find(u':');
      if (!name.empty() && colon != CString::npos) {
         CString section = SkipBlanks(name.substr(0, colon));
         CString key = SkipBlanks(name.substr(name.rfind(u':') + 1));
         InternalGetValue(section, key, value);
      } else if (!InternalGetValue(kDataStore, name, value)) {
         char *env = PlatEnv_Get(CStr::ToUtf8(name).c_str());
         value = env != nullptr ? CStr::FromUtf8(env) : CString();
         free(env);
         SetIn(kDataStore, name, value);
      }
      result = CStr::Replace(result, reference, value);
      if (result.size() > kMaxExpandedLength) {
         fail();
      }
      log->LogDebug(u"CConfigurationFile::ExpandVariables: Replaced '%s' with '%s'",
                    reference.c_str(), value.c_str());
      start = result.find(u"${");
   }
   return result;
}

void
CConfigurationFile::SetIn(const CString &section, const CString &key, const CString &value)
{
   GetLog()->LogInfo(u"CConfigurationFile::SetIn: Setting %s:%s to %s", section.c_str(),
                     key.c_str(), value.c_str());
   SectionInfo info = Describe(section, key);
   if (info.commonPersistent) {
      registry_.SetString(kCommonPersistentKey, info.decoratedName, value);
      registry_.SetString(kCommonPersistentKey, info.plainName, value);
   }
   CString existing;
   if (file_.GetValue(info.decoratedSection, key, existing)) {
      file_.SetValue(info.decoratedSection, key, value);
   } else {
      file_.SetValue(section, key, value);
   }
}

void
CConfigurationFile::SetBuiltInVariables()
{
   auto directory = [](int kind) {
      CString path = CPath::GetKnownPath(kind);
      return path.empty() ? path : CPath::AddBackslash(path);
   };
   CString windir = directory(CPath::KNOWN_WINDOWS);
   SetIn(kDataStore, u"windir", windir);
   SetIn(kDataStore, u"windrive", CPath::GetRoot(windir));
   SetIn(kDataStore, u"cwd", directory(CPath::KNOWN_CURRENT));
   SetIn(kDataStore, u"configfile", file_.GetPath());
   SetIn(kDataStore, u"programfiles", directory(CPath::KNOWN_PROGRAM_FILES));
   SetIn(kDataStore, u"programfilesCommon", directory(CPath::KNOWN_COMMON_FILES));
   SetIn(kDataStore, u"system", directory(CPath::KNOWN_SYSTEM));
   uint32_t user = PlatLocale_GetUserDefaultLCID();
   SetIn(kDataStore, u"user lcid", Decimal(user));
   SetIn(kDataStore, u"lcid", Decimal(user));
   CString userLocale = AbbreviatedLanguage(user);
   if (!userLocale.empty()) {
      SetIn(kDataStore, u"user locale", userLocale);
      SetIn(kDataStore, u"locale", userLocale);
   }
   uint32_t system = PlatLocale_GetSystemDefaultLCID();
   SetIn(kDataStore, u"sys lcid", Decimal(system));
   CString systemLocale = AbbreviatedLanguage(system);
   if (!systemLocale.empty()) {
      SetIn(kDataStore, u"sys locale", systemLocale);
   }
}
