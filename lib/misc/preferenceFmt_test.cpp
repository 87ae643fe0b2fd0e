/*
 * preferenceFmt_test.cpp --
 *
 *    Tests of the printf-keyed 64-bit preference getter.
 */
#include "misc/preferenceFmt.h"

#include "config/preference.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PreferenceFmt, Int64WithAFormattedName)
{
   TempRoot root;
   /* Before the layers are loaded every getter answers its default. */
   EXPECT_EQ(5000000000LL, Preference_GetInt64Fmt(5000000000LL, "pq.test.%s.%d", "disk", 3));

   Preference_DisablePolling();
   Preference_Init();
   EXPECT_EQ(-7, Preference_GetInt64Fmt(-7, "pq.test.%s.%d", "disk", 4));
   /* The name that was formatted now answers with the default recorded for it. */
   EXPECT_EQ(-7, Preference_GetInt64("pq.test.disk.4", 99));

   /* A name longer than 1023 bytes is cut on a whole character (4 + 3 * 339 bytes). */
   std::string longName = "pq.x";
   while (longName.size() < 1500) {
      longName += "\xe2\x82\xac";
   }
   EXPECT_EQ(12, Preference_GetInt64Fmt(12, "%s", longName.c_str()));
   EXPECT_EQ(12, Preference_GetInt64(longName.substr(0, 1021).c_str(), 99));
   Preference_Exit();
}

}  // namespace
