/*
 * ruleList_test.cpp --
 *
 *    Tests of the refusal rules: every refusing rule posts its message
 *    (value, context, rule), options reach the pattern, and removal by
 *    match.
 */
#include "qor/ruleList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user/msg.h"

namespace {

std::vector<std::string> gPosted;

void
CapturePost(int, const char *msgId, const char *)
{
   gPosted.push_back(msgId != nullptr ? msgId : "");
}

}  // namespace

TEST(RuleList, RefusingRulesPostAndTheCheckFails)
{
   MsgCallback saved;
   Msg_GetHandlers(&saved);
   MsgCallback cb = saved;
   cb.post = CapturePost;
   Msg_SetHandlers(&cb);
   gPosted.clear();

   RuleList *list = RuleList_Create();
   EXPECT_FALSE(RuleList_Add(nullptr, "*"));
   EXPECT_FALSE(RuleList_Add(list, nullptr));
   ASSERT_TRUE(RuleList_Add(list, "*.exe"));
   ASSERT_TRUE(RuleList_Add(list, "/secret/*"));
   ASSERT_TRUE(RuleList_Insert(list, "*.EXE", RULE_CASE_FOLD));
   char message[200] = "";
   struct Case {
      const char *value;
      bool allowed;
      size_t posts;
   } cases[] = {
      {"/home/a.txt", true, 0},
      {"/home/a.exe", false, 2},
      {"/home/A.Exe", false, 1},
      {"/secret/x", false, 1},
   };
   for (const Case &c : cases) {
      gPosted.clear();
      EXPECT_EQ(RuleList_Check(list, c.value, "drive", message, sizeof message), c.allowed)
         << c.value;
      EXPECT_EQ(gPosted.size(), c.posts) << c.value;
   }
   EXPECT_STREQ(message, "\"/secret/x\" (drive) is refused by the rule \"/secret/*\".");
   EXPECT_FALSE(RuleList_Check(list, "b.exe", nullptr, message, sizeof message));
   EXPECT_STREQ(message, "\"b.exe\" () is refused by the rule \"*.exe\".");

   EXPECT_EQ(RuleList_RemoveMatching(list, "c.exe"), 2);
   EXPECT_TRUE(RuleList_Check(list, "c.exe", "drive", nullptr, 0));
   EXPECT_FALSE(RuleList_Check(list, "/secret/y", "drive", nullptr, 0));
   RuleList_Destroy(list);
   Msg_SetHandlers(&saved);
}
