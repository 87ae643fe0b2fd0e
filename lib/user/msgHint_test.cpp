/*
 * msgHint_test.cpp --
 *
 *    Tests of hints (stored answers and "msg.noOK" skip the handlers),
 *    the progress slots and the progress of parts, ready nodes, and a
 *    fresh state after Msg_Exit.
 */
#include "user/msg.h"
#include "user/msgInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "misc/msgfmt.h"

namespace {

// Handler slots are plain function pointers, so the lambdas put into them cannot capture anything;
// they record into these shared variables instead. SetUp empties the map and the call list before
// each test.
std::map<std::string, std::string> prefs;
std::vector<std::string> calls;
int lastPercent;

char *
TestPref(const char *name)
{
   auto it = prefs.find(name);
   return it == prefs.end() ? nullptr : strdup(it->second.c_str());
}

class MsgHintTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(false);
      Msg_GetHandlers(&saved_);
      // The table starts zeroed, so the slots not filled below are empty. ProgressSlots relies on
      // this for its first three checks.
      MsgCallback cb = {};
      cb.hint = [](int type, const char *id, const char *text) {
         calls.push_back(std::string("hint ") + std::to_string(type) + " " + id + " " + text);
         return 0;
      };
      cb.progress = [](const char *, const char *, int percent, bool) {
         lastPercent = percent;
         calls.push_back("progress " + std::to_string(percent));
         return 0;
      };
      Msg_SetHandlers(&cb);
      calls.clear();
      prefs.clear();
      // Preferences now come from the map alone, so settings of the machine cannot skip a hint.
      MsgSetPrefLookup(TestPref);
   }
   void TearDown() override
   {
      MsgSetPrefLookup(nullptr);
      Msg_Reset(false);
      // The handlers found at the start go back, so that one test's lambdas are not called in the
      // next.
      Msg_SetHandlers(&saved_);
   }
   MsgCallback saved_;
};

TEST_F(MsgHintTest, StoredAnswersAndNoOkSkipTheHandlers)
{
   static const struct {
      const char *answer;    /* "answer.msg.hint.disk", NULL: none */
      const char *noOK;
      int hintType;
      // 0 is OK, 1 is Cancel, and 2 means that "msg.noOK" skipped the hint without an answer.
      int expected;
      bool handlerCalled;
   } cases[] = {
      {"Cancel", nullptr, MSG_HINT_OKCANCEL, 1, false},
      {"OK", nullptr, MSG_HINT_OKCANCEL, 0, false},
      {"OK", "TRUE", MSG_HINT_OK, 0, false},       /* a stored answer beats msg.noOK */
      {nullptr, "TRUE", MSG_HINT_OK, 2, false},
      {nullptr, "FALSE", MSG_HINT_OK, 0, true},
      {"Maybe", nullptr, MSG_HINT_OK, 0, true},    /* not a choice: not an answer */
   };
   for (const auto &c : cases) {
      prefs.clear();
      calls.clear();
      if (c.answer != nullptr) {
         prefs["answer.msg.hint.disk"] = c.answer;
      }
      if (c.noOK != nullptr) {
         prefs["msg.noOK"] = c.noOK;
      }
      int got = Msg_Hint(0, c.hintType, "@&!*@*@(msg.hint.disk)Disk %s is slow.", "ide0");
      EXPECT_EQ(got, c.expected) << (c.answer ? c.answer : "-") << (c.noOK ? c.noOK : "-");
      EXPECT_EQ(!calls.empty(), c.handlerCalled);
      if (c.handlerCalled) {
         // The handler sees the bare identifier, without its prefix, and the text with its
         // argument already filled in.
         EXPECT_EQ(calls[0], "hint " + std::to_string(c.hintType) +
                                " msg.hint.disk Disk ide0 is slow.");
      }
   }
}

TEST_F(MsgHintTest, TheHintHookReplacesTheAnswer)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.hintHook = [](int type, const MsgList *msg) {
      calls.push_back(std::string("hook ") + msg->id);
      return 40 + type;
   };
   Msg_SetHandlers(&cb);
   // The handler answers 0 and the hook 40 + 1, so 41 shows that the hook's result wins. The call
   // list then shows that the handler still ran, and ran first.
   EXPECT_EQ(Msg_Hint(0, MSG_HINT_OKCANCEL, "@&!*@*@(msg.hint.x)X"), 41);
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[1], "hook msg.hint.x");
}

TEST_F(MsgHintTest, ProgressOfOnePartOfMany)
{
   static const struct {
      int percent, index, count;
      int reported;   /* -1: nothing reported */
   } cases[] = {
      {50, 1, 4, 37}, {0, 0, 4, 0},  {100, 3, 4, 100}, {100, 0, 4, 25}, {50, 0, 3, 16},
      {50, 2, 3, 83}, {70, 0, 0, 70}, {-1, 0, 0, -1},  {-1, 1, 4, -2},  {101, 1, 4, -2},
   };
   for (const auto &c : cases) {
      calls.clear();
      // No row expects -100, so a value left over from the row before cannot pass for a report.
      lastPercent = -100;
      int result = Msg_ProgressScaled(c.percent, c.index, c.count, false);
      EXPECT_EQ(result, 0);
      // Rows with -2 expect no call of the progress handler at all. A -1 is an ordinary reported
      // value: with a count of 0 the percentage goes through unchanged.
      if (c.reported == -2) {
         EXPECT_TRUE(calls.empty()) << c.percent << " " << c.index << "/" << c.count;
      } else {
         EXPECT_EQ(lastPercent, c.reported) << c.percent << " " << c.index << "/" << c.count;
      }
   }
}

TEST_F(MsgHintTest, ProgressSlots)
{
   EXPECT_EQ(Msg_ProgressValue(5, "@&!*@*@(msg.p)Step %d", 1), 0);   /* no slot: nothing */
   EXPECT_FALSE(Msg_ProgressEx(1, 2, 3, nullptr));
   EXPECT_EQ(Msg_CallProgressHandler(9), 0);

   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.progressValue = [](const char *id, const char *text, int value) {
      calls.push_back(std::string("value ") + id + " " + text + " " + std::to_string(value));
      return 4;
   };
   cb.progressValueHook = [](const MsgList *msg) {
      calls.push_back(std::string("valueHook ") + msg->id);
      return 11;
   };
   cb.progressExtended = [](int a, const char *id, const char *text, int b, int c) {
      // A null identifier cannot be joined to a std::string, so it is recorded as "(none)".
      calls.push_back("ex " + std::to_string(a) + " " + (id != nullptr ? id : "(none)") + " [" +
                      text + "] " + std::to_string(b) + " " + std::to_string(c));
      return true;
   };
   cb.progressCall = [](int value) { return value * 2; };
   Msg_SetHandlers(&cb);

   // The value handler returns 4 and the hook 11; both run, and the hook's result is returned.
   EXPECT_EQ(Msg_ProgressValue(5, "@&!*@*@(msg.p)Step %d", 1), 11);
   EXPECT_TRUE(Msg_ProgressEx(1, 2, 3, nullptr));
   EXPECT_TRUE(Msg_ProgressEx(1, 2, 3, "@&!*@*@(msg.q)Copying %s", "a"));
   EXPECT_EQ(Msg_CallProgressHandler(9), 18);
   // The progressCall lambda records nothing, so only its return value, 9 * 2 = 18, is checked
   // above.
   EXPECT_EQ(calls, (std::vector<std::string>{"value msg.p Step 1 5", "valueHook msg.p",
                                              "ex 1 (none) [] 2 3",
                                              "ex 1 msg.q [Copying a] 2 3"}));
}

TEST_F(MsgHintTest, ATranslationThatDoesNotFitFallsBackOnTheDefaultText)
{
   MsgCatalogue *cat = MsgCatalogueCreate();
   MsgCatalogueSet(cat, "msg.p", "Schritt %s von %s");   /* two strings for one number */
   // The state takes over both the catalogue and the name, so the name must be an allocated string
   // and the test frees neither.
   MsgSetCatalogue(cat, strdup("de"));
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.progressValue = [](const char *, const char *text, int) {
      // Msg_ProgressValue frees the text once the handler returns, so the list has to keep a copy.
      calls.push_back(text);
      return 0;
   };
   Msg_SetHandlers(&cb);
   Msg_ProgressValue(5, "@&!*@*@(msg.p)Step %d", 1);
   // Dropping the catalogue here keeps the translation out of the tests that follow.
   MsgSetCatalogue(nullptr, nullptr);
   EXPECT_EQ(calls, (std::vector<std::string>{"Step 1"}));
}

TEST_F(MsgHintTest, ADefaultTextThatDoesNotFitStopsTheProcess)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   // A handler must be installed: with both slots empty Msg_ProgressValue returns before it reads
   // the format, and nothing would stop the process.
   cb.progressValue = [](const char *, const char *, int) { return 0; };
   Msg_SetHandlers(&cb);
   EXPECT_DEATH(Msg_ProgressValue(5, "@&!*@*@(msg.p)Step %*d", 3, 1), "PANIC");
}

TEST_F(MsgHintTest, NodesAreAppendedPostedAndNamed)
{
   std::vector<std::string> posts;
   // The post lambda cannot capture the local list, but it can name a static pointer, which is set
   // anew on each run.
   static std::vector<std::string> *postsOut;
   postsOut = &posts;
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   cb.post = [](int severity, const char *id, const char *text) {
      postsOut->push_back(std::to_string(severity) + " " + id + " " + text);
   };
   Msg_SetHandlers(&cb);

   EXPECT_EQ(Msg_LastNodeText(nullptr), nullptr);
   MsgNode *first = Msg_Append("@&!*@*@(msg.a)First %s.\n", "one");
   Msg_Append("@&!*@*@(msg.b)Second.\n");
   EXPECT_STREQ(Msg_LastNodeText(first), "msg.b");
   // The two messages above must go, since the list taken below is expected to start with the
   // ready node.
   Msg_Reset(false);

   MsgFmtArg *args = nullptr;
   int count = 0;
   char *error = nullptr;
   // A va_list exists only inside a variadic function, so this lambda turns ordinary arguments
   // into the collected form that Msg_AppendNode takes.
   auto collect = [&](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      ASSERT_TRUE(MsgFmt_GetArgsSimple(fmt, ap, &args, &count, &error));
      va_end(ap);
   };
   collect("Copied %s.\n", "two");
   // The node takes over the collected arguments, so they are released by Msg_FreeList below and
   // not by the test.
   MsgNode *ready = Msg_AppendNode("msg.c", "Copied %s.\n", args, count);
   MsgList *taken = Msg_GetAndResetList();
   ASSERT_EQ(taken, ready);
   // The node is still whole here, as Msg_PostNode copies it. Freeing the taken list afterwards
   // leaves the posted copy alone.
   Msg_PostNode(MSG_WARNING, ready);
   Msg_FreeList(taken);
   EXPECT_EQ(posts, (std::vector<std::string>{"2 msg.c Copied two.\n"}));

   const char *const ids[] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.no)No", nullptr};
   // "OK" and "ok" match although the identifiers differ, because only the texts are compared,
   // without case. Zero means equal.
   EXPECT_EQ(Msg_IdEquals(ids, 0, "@&!*@*@(x.y)ok"), 0);
   EXPECT_NE(Msg_IdEquals(ids, 1, "@&!*@*@(x.y)ok"), 0);
}

TEST_F(MsgHintTest, AfterExitAFreshStateHasTheBuiltInHandlers)
{
   Msg_Append("@&!*@*@(msg.a)Pending.\n");
   // The handlers set by SetUp go with the old state; the next call makes a new one from the
   // template.
   Msg_Exit();
   EXPECT_FALSE(Msg_HasPending());
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   EXPECT_EQ(cb.hint, Msg_DefaultHint);
   EXPECT_EQ(cb.post, Msg_DefaultPost);
   // The built-in hint handler would ask on the console, so "msg.noOK" skips it. The answer 2 also
   // shows that the test's preference lookup is still in use after Msg_Exit.
   prefs["msg.noOK"] = "TRUE";
   EXPECT_EQ(Msg_Hint(0, MSG_HINT_OK, "@&!*@*@(msg.hint.y)Y"), 2);
   Msg_SetHandlers(&saved_);
}

}  // namespace
