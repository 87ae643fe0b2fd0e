/*
 * guestOS_test.cpp --
 *
 *    The guest operating system table: numbers by identifier and the
 *    guest group.
 */
#include "misc/guestOS.h"

#include <gtest/gtest.h>

// Feeds each name to GuestOS_GetNumber and hands the result straight to GuestOS_IsInGroup, so the
// -1 expected for an unknown, empty or null name must also fall outside the group. Direct checks
// after the loop fix more numbers: 32 is inside, 30 and 37 are outside.
TEST(GuestOS, NumbersAndGroup)
{
   struct Case {
      const char *name;
      int number;
      bool inGroup;
   };
   const Case cases[] = {
      {"other", 0, false},        {"winxppro", 11, false},   {"WinXPPro", 11, false},
      {"otherlinux", 30, false},  {"longhorn", 31, true},    {"winvista", 33, true},
      {"windows7-64", 36, true},  {"otherlinux-64", 37, false},
      {"no-such-guest", -1, false}, {"", -1, false},         {nullptr, -1, false},
   };
   for (const Case &c : cases) {
      int n = GuestOS_GetNumber(c.name);
      EXPECT_EQ(c.number, n) << (c.name != nullptr ? c.name : "<null>");
      EXPECT_EQ(c.inGroup, GuestOS_IsInGroup(n)) << (c.name != nullptr ? c.name : "<null>");
   }
   EXPECT_FALSE(GuestOS_IsInGroup(30));
   EXPECT_TRUE(GuestOS_IsInGroup(32));
   EXPECT_FALSE(GuestOS_IsInGroup(37));
}
