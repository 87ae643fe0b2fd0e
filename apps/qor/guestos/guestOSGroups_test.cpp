/*
 * guestOSGroups_test.cpp --
 *
 *    The guest OS group constants against the ones a small script builds
 *    from the groups' member lists, and the edge identifiers.
 */
#include "qor/guestos/guestOSGroups.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Runs the script and compares each name and hexadecimal mask it prints with the header's
// constant. A group added to the header needs an entry in this map and in the script's output.
TEST(GuestOSGroups, ConstantsMatchTheMemberLists)
{
   const std::map<std::string, uint64_t> header = {
      {"A", GUESTOS_GROUP_A}, {"B", GUESTOS_GROUP_B}, {"C", GUESTOS_GROUP_C},
      {"D", GUESTOS_GROUP_D}, {"E", GUESTOS_GROUP_E}, {"F", GUESTOS_GROUP_F},
      {"G", GUESTOS_GROUP_G}, {"H", GUESTOS_GROUP_H}, {"I", GUESTOS_GROUP_I},
      {"J", GUESTOS_GROUP_J}, {"K", GUESTOS_GROUP_K}, {"L", GUESTOS_GROUP_L},
      {"M", GUESTOS_GROUP_M}, {"N", GUESTOS_GROUP_N}, {"O", GUESTOS_GROUP_O},
      {"P", GUESTOS_GROUP_P}, {"Q", GUESTOS_GROUP_Q}, {"R", GUESTOS_GROUP_R},
      {"S", GUESTOS_GROUP_S}, {"T", GUESTOS_GROUP_T}, {"U_BASE", GUESTOS_GROUP_U_BASE},
   };
   // The single quotes keep a script path with spaces as one shell argument.
   FILE *p = popen("python3 '" GUESTOS_GROUPS_SCRIPT "'", "r");
   ASSERT_NE(p, nullptr);
   char name[16];
   unsigned long long value;
   size_t seen = 0;
   // The width 15 leaves room for the NUL in name. Reading stops at the end of the output or at
   // the first malformed pair.
   while (fscanf(p, "%15s %llx", name, &value) == 2) {
      auto it = header.find(name);
      ASSERT_NE(it, header.end()) << name;
      EXPECT_EQ(it->second, (uint64_t)value) << name;
      seen++;
   }
   // popen succeeds even when the shell cannot find python3; that shows only in this exit status.
   EXPECT_EQ(pclose(p), 0);
   // Catches output that ends early, which the loop alone would accept.
   EXPECT_EQ(seen, header.size());
}

TEST(GuestOSGroups, EdgeIdentifiers)
{
   // The position gives the letter in groupsOf, 0 for A up to 20 for U, so the order must stay
   // alphabetical.
   bool (*const tests[])(uint32_t) = {
      GuestOS_InGroupA, GuestOS_InGroupB, GuestOS_InGroupC, GuestOS_InGroupD, GuestOS_InGroupE,
      GuestOS_InGroupF, GuestOS_InGroupG, GuestOS_InGroupH, GuestOS_InGroupI, GuestOS_InGroupJ,
      GuestOS_InGroupK, GuestOS_InGroupL, GuestOS_InGroupM, GuestOS_InGroupN, GuestOS_InGroupO,
      GuestOS_InGroupP, GuestOS_InGroupQ, GuestOS_InGroupR, GuestOS_InGroupS, GuestOS_InGroupT,
      GuestOS_InGroupU,
   };
   auto groupsOf = [&](uint32_t id) {
      std::string in;
      for (int g = 0; g < 21; g++) {
         if (tests[g](id)) {
            in += (char)('A' + g);
         }
      }
      return in;
   };
   EXPECT_EQ(groupsOf(0x5003), "LNO");
   EXPECT_EQ(groupsOf(0x5024), "S");   // in U's base group, but S takes it out
   EXPECT_TRUE(GuestOS_InGroup(0x5024, GUESTOS_GROUP_U_BASE));
   EXPECT_EQ(groupsOf(0x5020), "U");
   // One below the base wraps to 0xFFFFFFFF in the unsigned subtraction, so it fails the n < 64
   // test just as 0x5040 (n = 64) does.
   EXPECT_EQ(groupsOf(0x4FFF), "");
   EXPECT_EQ(groupsOf(0x5040), "");
   EXPECT_FALSE(GuestOS_InGroup(0x5040, ~0ull));
   EXPECT_TRUE(GuestOS_InGroup(0x503F, 1ull << 63));
}

}  // namespace
