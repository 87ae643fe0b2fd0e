/*
 * platLocale_test.cpp --
 *
 *    Default locale ids: the user's from the locale variables, the
 *    system's from the machine's registry when set there.
 */
#include <gtest/gtest.h>

#include "platform/platLocale.h"
#include "platform/platRegistry.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

void
SetSystemLanguage(const char16_t *hex)
{
   HKEY key;
   ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                               nullptr, 0, KEY_ALL_ACCESS, &key, nullptr),
             0);
   std::u16string text(hex);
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
   ScopedEnv ja("LC_ALL", "ja_JP.UTF-8");
   EXPECT_EQ(PlatLocale_GetUserDefaultLCID(), 0x0411u);

   SetSystemLanguage(u"040C");
   EXPECT_EQ(PlatLocale_GetSystemDefaultLangID(), 0x040C);
   EXPECT_EQ(PlatLocale_GetSystemDefaultLCID(), 0x040Cu);
   SetSystemLanguage(u"0411");
   EXPECT_EQ(PlatLocale_GetSystemDefaultLangID(), 0x0411);
   SetSystemLanguage(u"zz");   /* not a language id: the host's own */
   uint16_t host = PlatLocale_GetSystemDefaultLangID();
   EXPECT_NE(host, 0);
}

}  // namespace
