/*
 * platLocale_test.cpp --
 *
 *    Default locale ids: the user's from the locale variables, the
 *    system's from the machine's registry when set there.
 */
#include <gtest/gtest.h>

#include "platform/platError.h"
#include "platform/platLocale.h"
#include "platform/platRegistry.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

// Checks the default locale ids and the locale names against sources the tests set themselves:
// LC_ALL through ScopedEnv and the registry's language value through SetSystemLanguage. The first
// test changes each source and watches the ids follow. The second reads names through Info, then
// calls PlatLocale_GetLocaleInfo directly for its size and error rules.
void
SetSystemLanguage(const char16_t *hex)
{
   HKEY key;
   ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                               nullptr, 0, KEY_ALL_ACCESS, &key, nullptr),
             0);
   std::u16string text(hex);
   // The size is in bytes and includes the terminator: "040C" takes (4 + 1) * 2 = 10.
   ASSERT_EQ(PlatReg_SetValue(key, "Default", REG_SZ, reinterpret_cast<const uint8_t *>(text.c_str()),
                              static_cast<uint32_t>((text.size() + 1) * 2)),
             0);
   PlatReg_CloseKey(key);
}

TEST(PlatLocaleTest, UserAndSystemDefaultsComeFromTheirSources)
{
   TempRoot root;
   ScopedEnv all("LC_ALL", "de_DE.UTF-8");
   EXPECT_EQ(PlatLocale_GetUserDefaultLCID(), 0x0407u);
   // Set over the first value while that is still in scope; the new answer shows that the variable
   // is read at each call.
   ScopedEnv ja("LC_ALL", "ja_JP.UTF-8");
   EXPECT_EQ(PlatLocale_GetUserDefaultLCID(), 0x0411u);

   // LC_ALL still says Japanese, so a French id can only have come from the registry.
   SetSystemLanguage(u"040C");
   EXPECT_EQ(PlatLocale_GetSystemDefaultLangID(), 0x040C);
   EXPECT_EQ(PlatLocale_GetSystemDefaultLCID(), 0x040Cu);
   SetSystemLanguage(u"0411");
   EXPECT_EQ(PlatLocale_GetSystemDefaultLangID(), 0x0411);
   SetSystemLanguage(u"zz");   /* not a language id: the host's own */
   uint16_t host = PlatLocale_GetSystemDefaultLangID();
   // The host's language differs between machines, so only a nonzero id can be expected.
   EXPECT_NE(host, 0);
}

}  // namespace

namespace {

std::u16string
Info(uint32_t lcid, uint32_t type)
{
   char16_t buffer[64];
   int n = PlatLocale_GetLocaleInfo(lcid, type, buffer, 64);
   // The count includes the terminator, so "DEU" returns 4 and yields 3 characters. The marker
   // text makes a failed call show up as a plain mismatch.
   return n > 0 ? std::u16string(buffer, n - 1) : u"<failed>";
}

TEST(PlatLocaleTest, LocaleInfoNamesTheLanguageFourWays)
{
   struct Row {
      uint32_t lcid;
      const char16_t *localized, *english, *abbreviation, *native;
   } rows[] = {
      {0x0409, u"English (United States)", u"English", u"ENU", u"English"},
      {0x0407, u"German (Germany)", u"German", u"DEU", u"Deutsch"},
      {0x0807, u"German (Switzerland)", u"German", u"DES", u"Deutsch"},
      {0x0C0C, u"French (Canada)", u"French", u"FRC", u"fran\u00e7ais"},
      {0x0411, u"Japanese (Japan)", u"Japanese", u"JPN", u"\u65e5\u672c\u8a9e"},
      {0x0404, u"Chinese (Traditional, Taiwan)", u"Chinese", u"CHT", u"\u4e2d\u6587(\u7e41\u9ad4)"},
   };
   for (const Row &row : rows) {
      EXPECT_EQ(Info(row.lcid, PLAT_LOCALE_SLANGUAGE), row.localized);
      EXPECT_EQ(Info(row.lcid, PLAT_LOCALE_SENGLANGUAGE), row.english);
      EXPECT_EQ(Info(row.lcid, PLAT_LOCALE_SABBREVLANGNAME), row.abbreviation);
      // Adding the override flag must not change the answer.
      EXPECT_EQ(Info(row.lcid, PLAT_LOCALE_SNATIVELANGNAME | PLAT_LOCALE_NOUSEROVERRIDE),
                row.native);
   }

   /* The user's default and the buffer rules. */
   TempRoot root;
   ScopedEnv all("LC_ALL", "de_DE.UTF-8");
   EXPECT_EQ(Info(PLAT_LOCALE_USER_DEFAULT, PLAT_LOCALE_SABBREVLANGNAME), u"DEU");
   EXPECT_EQ(PlatLocale_GetLocaleInfo(0x0407, PLAT_LOCALE_SABBREVLANGNAME, nullptr, 0), 4);
   // Room for the three letters but not for the terminator, hence the failure.
   char16_t small[3];
   EXPECT_EQ(PlatLocale_GetLocaleInfo(0x0407, PLAT_LOCALE_SABBREVLANGNAME, small, 3), 0);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   // The type is checked before the size, so the short buffer does not decide the error here.
   EXPECT_EQ(PlatLocale_GetLocaleInfo(0x0407, 0x5A, small, 3), 0);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_FLAGS);
   // The locale is looked up first of all, so its error wins over the buffer's.
   EXPECT_EQ(PlatLocale_GetLocaleInfo(0x7777, PLAT_LOCALE_SLANGUAGE, small, 3), 0);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
}

}  // namespace
