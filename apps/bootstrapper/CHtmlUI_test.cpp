/*
 * CHtmlUI_test.cpp --
 *
 *    The task-progress reports of the HTML user interface through a
 *    recording page caller: the step of a hundredth of the maximum, the
 *    direction's low byte, the progress function's new-entry and block
 *    calls, and the silent run that calls no page.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CHtmlUI.h"

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

/* A CHtmlUI whose page calls land in calls. */
struct RecordedUI {
   RecordedUI()
   {
      ui.SetPageCaller([this](const CString &function, const CString &argument) {
         calls.emplace_back(CStr::ToUtf8(function), CStr::ToUtf8(argument));
      });
   }
   CHtmlUI ui;
   Calls calls;
};

TEST(CHtmlUI, ProgressIsReportedInPiecesOfMoreThanAHundredth)
{
   struct Row {
      int64_t maximum;
      std::vector<int64_t> increments;
      Calls expected;   /* after the "TaskProgSetMax" call */
   } rows[] = {
      {250, {1, 1, 1}, {{"TaskProgIncr", "3"}}},
      {250, {1, 1, 1, 1, 1}, {{"TaskProgIncr", "3"}}},   /* 2 stay pending, unreported */
      {50, {1, 1, 1}, {{"TaskProgIncr", "1"}, {"TaskProgIncr", "1"}, {"TaskProgIncr", "1"}}},
      {1000, {25, 0}, {{"TaskProgIncr", "25"}}},
      {5000000000LL, {49999999, 2}, {{"TaskProgIncr", "50000001"}}},
   };
   for (const Row &row : rows) {
      RecordedUI r;
      r.ui.TaskProgSetMax(row.maximum);
      for (int64_t amount : row.increments) {
         r.ui.TaskProgIncr(amount);
      }
      Calls expected{{"TaskProgSetMax", std::to_string(row.maximum)}};
      expected.insert(expected.end(), row.expected.begin(), row.expected.end());
      EXPECT_EQ(r.calls, expected) << row.maximum;
   }
}

TEST(CHtmlUI, MaximumAndDirectionAreClampedAsThePageExpects)
{
   RecordedUI r;
   r.ui.TaskProgSetMax(0);
   r.ui.TaskProgIncr(1);
   r.ui.TaskProgSetMax(-7);
   r.ui.TaskProgSetDirection(1);
   r.ui.TaskProgSetDirection(0x1FF);
   EXPECT_EQ(r.calls, (Calls{{"TaskProgSetMax", "1"},
                             {"TaskProgIncr", "1"},
                             {"TaskProgSetMax", "1"},
                             {"TaskProgSetDirection", "1"},
                             {"TaskProgSetDirection", "255"}}));
}

TEST(CHtmlUI, TheProgressFunctionTitlesANewEntryAndMovesOnPerBlock)
{
   RecordedUI r;
   EXPECT_TRUE(TaskProgSetTitle(&r.ui, u"setup.dat", 0, 300));
   EXPECT_TRUE(TaskProgSetTitle(&r.ui, u"setup.dat", 2, 300));
   EXPECT_TRUE(TaskProgSetTitle(&r.ui, u"setup.dat", 4, 300));
   EXPECT_TRUE(TaskProgSetTitle(nullptr, u"setup.dat", 0, 300));
   EXPECT_EQ(r.calls, (Calls{{"TaskProgSetTitle", "setup.dat"},
                             {"TaskProgSetMax", "300"},
                             {"TaskProgIncr", "6"}}));
}

TEST(CHtmlUI, ASilentRunCallsNoPage)
{
   RecordedUI r;
   GetAppContext()->silent = 1;
   r.ui.TaskProgSetMax(10);
   r.ui.CallJavaScriptFunction(u"TaskProgSetTitle", u"x");
   GetAppContext()->silent = 0;
   EXPECT_TRUE(r.calls.empty());
   r.ui.CallJavaScriptFunction(u"TaskProgSetTitle", u"x");
   EXPECT_EQ(r.calls, (Calls{{"TaskProgSetTitle", "x"}}));
}

}  // namespace
