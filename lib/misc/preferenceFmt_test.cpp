/*
 * preferenceFmt_test.cpp --
 *
 *    Tests of the printf-keyed 64-bit preference getter.
 */
#include "misc/preferenceFmt.h"

#include "config/preference.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(PreferenceFmt, Int64WithAFormattedName)
{
   TempRoot root;
   /* Before the layers are loaded every getter answers its default. */
   EXPECT_EQ(5000000000LL, Preference_GetInt64Fmt(5000000000LL, "pq.test.%s.%d", "disk", 3));

   /* A name longer than 1023 bytes is cut on a whole character (4 + 3 * 339 bytes). */
   std::string longName = "pq.x";
   while (longName.size() < 1500) {
      longName += "\xe2\x82\xac";
   }
   /* The user's preferences hold the formatted name and the cut one. */
   char *dir = W32Util_GetAppDataPathWith(nullptr);
   ASSERT_NE(dir, nullptr);
   std::string prefs = std::string(dir) + "/preferences.ini";
   free(dir);
   std::filesystem::create_directories(std::filesystem::path(prefs).parent_path());
   ASSERT_TRUE(TestSupport_WriteFile(prefs, "pq.test.disk.4 = \"-7\"\n" +
                                               longName.substr(0, 1021) + " = \"12\"\n"));
   Preference_DisablePolling();
   Preference_Init();
   EXPECT_EQ(-7, Preference_GetInt64Fmt(99, "pq.test.%s.%d", "disk", 4));
   EXPECT_EQ(12, Preference_GetInt64Fmt(99, "%s", longName.c_str()));
   EXPECT_EQ(99, Preference_GetInt64Fmt(99, "pq.test.%s.%d", "disk", 5));
   Preference_Exit();
}

}  // namespace
