/*
 * msgDefault_test.cpp --
 *
 *    The default handlers: console questions and hints (with empty,
 *    malformed and out-of-range answers, and the end of input), the
 *    progress line, and the posted message's box. Each runs in a child
 *    process whose standard input and output are files.
 */
#include "user/msg.h"

#include <gtest/gtest.h>

#include <string>

#include "productState/productState.h"
#include "user/userTestUtil.h"

namespace {

std::string
Heading(const char *title, const char *text)
{
   return std::string("\n\n") + ProductState_GetName() + " " + title + ":\n" + text + "\n";
}

// The count shows how often the handler tried to read: once for each refused line and once for the
// attempt that settles the answer.
std::string
Prompts(int highest, int count)
{
   std::string one = "Please choose a number [0-" + std::to_string(highest) + "]: ";
   std::string all;
   for (int i = 0; i < count; i++) {
      all += one;
   }
   return all;
}

const char *const yesNo[] = {"Yes", "No", nullptr};

// The answer is compared first, so a wrong answer is reported without the output. The brackets
// make stray spaces and line breaks visible.
std::string
Check(int got, int wanted, const std::string &output, const std::string &expected)
{
   if (got != wanted) {
      return "answer " + std::to_string(got) + ", wanted " + std::to_string(wanted);
   }
   if (output != expected) {
      return "output:\n[" + output + "]\nwanted:\n[" + expected + "]";
   }
   return "";
}

} // namespace

TEST(MsgDefaultHandlerTest, QuestionPromptsUntilAValidNumber)
{
   // Six lines give six prompts: the empty line, the blanks, "x", 7 and -1 are refused, then " 1 "
   // with a carriage return counts as 1. The default is 0, so the answer must come from the input.
   RunWithConsole("\n  \t\r\nx\n7\n-1\n 1 \r\n", [](const TestReader &out) {
      int r = Msg_DefaultQuestion(yesNo, 0, "msg.q", "Proceed?");
      return Check(r, 1, out(), Heading("Question", "Proceed?") + "0) Yes\n1) No\n\n" +
                                   Prompts(1, 6));
   });
}

TEST(MsgDefaultHandlerTest, QuestionAtTheEndOfInputTakesTheDefault)
{
   RunWithConsole("", [](const TestReader &out) {
      int r = Msg_DefaultQuestion(yesNo, 1, "msg.q", "Proceed?");
      return Check(r, 1, out(), Heading("Question", "Proceed?") + "0) Yes\n1) No\n\n" +
                                   Prompts(1, 1));
   });
   // The word has no line break after it. The first prompt reads and refuses it, the second meets
   // the end of input, and the default 0 is taken.
   RunWithConsole("nonsense", [](const TestReader &out) {
      int r = Msg_DefaultQuestion(yesNo, 0, "msg.q", "Again?");
      return Check(r, 0, out(), Heading("Question", "Again?") + "0) Yes\n1) No\n\n" +
                                   Prompts(1, 2));
   });
}

TEST(MsgDefaultHandlerTest, HintReadsANumberAndDiscardsTheRest)
{
   // 5 is outside 0-1 and is refused; on the next line the leading 1 counts and the words after it
   // are dropped.
   RunWithConsole("5\n1 and more\n", [](const TestReader &out) {
      int r = Msg_DefaultHint(MSG_HINT_OKCANCEL, "msg.h", "Careful.");
      return Check(r, 1, out(), Heading("Hint", "Careful.") + "0) OK\n1) Cancel\n\n" +
                                   Prompts(1, 2));
   });
   // With OK alone the highest choice is 0, so 1 is refused here although it means Cancel in the
   // two-button hint.
   RunWithConsole("1\n0\n", [](const TestReader &out) {
      int r = Msg_DefaultHint(MSG_HINT_OK, "msg.h", "Note.");
      return Check(r, 0, out(), Heading("Hint", "Note.") + "0) OK\n\n" + Prompts(0, 2));
   });
}

TEST(MsgDefaultHandlerTest, HintAtTheEndOfInputCancelsWhenItCan)
{
   RunWithConsole("", [](const TestReader &out) {
      int r = Msg_DefaultHint(MSG_HINT_OKCANCEL, "msg.h", "Careful.");
      out();
      return r == 1 ? std::string() : "answer " + std::to_string(r);
   });
   RunWithConsole("", [](const TestReader &out) {
      int r = Msg_DefaultHint(MSG_HINT_OK, "msg.h", "Note.");
      out();
      return r == 0 ? std::string() : "answer " + std::to_string(r);
   });
}

TEST(MsgDefaultHandlerTest, ProgressRewritesOneLine)
{
   RunWithConsole("", [](const TestReader &out) -> std::string {
      // Padding to 79 columns wipes out what is left of a longer earlier text. The argument must
      // not exceed 79 characters, as the subtraction is unsigned; the longest here has 64 + 6 =
      // 70.
      auto field = [](const std::string &s) { return "\r" + s + std::string(79 - s.size(), ' '); };
      std::string longCaption(100, 'c');
      int r = Msg_DefaultProgress("msg.p", "Copying files", -1, false) +
              Msg_DefaultProgress("msg.p", "ignored", 50, true) +
              Msg_DefaultProgress("msg.p", "ignored", 101, false) +
              Msg_DefaultProgress("msg.p", longCaption.c_str(), -1, false);
      if (r != 0) {
         return "a progress call asked to cancel";
      }
      // The caption given with -1 stays for the later percentages, 101 ends the line with a line
      // break, and the caption of 100 characters is cut to 64.
      std::string expected = field("Copying files (-1%)") + field("Copying files (50%)") +
                             field("Copying files (101%)") + "\n" +
                             field(std::string(64, 'c') + " (-1%)");
      std::string got = out();
      return got == expected ? std::string() : "output:\n[" + got + "]";
   });
}

TEST(MsgDefaultHandlerTest, PostShowsCaptionAndText)
{
   std::string caption = std::string(ProductState_GetName()) + " Warning";
   // EXPECT_EXIT matches a regular expression against the child's standard error, hence the
   // escaped dots. A text that already ends with a line break gets no second one, and severity 6
   // has no title, so only a space follows the product name.
   EXPECT_EXIT(
      {
         Msg_DefaultPost(MSG_WARNING, "msg.x", "Disk almost full.");
         Msg_DefaultPost(MSG_ERROR, "msg.y", "Ends with a line break.\n");
         Msg_DefaultPost(6, "msg.z", "untitled");
         _exit(0);
      },
      ::testing::ExitedWithCode(0),
      caption + "\nDisk almost full\\.\n" + ProductState_GetName() +
         " Error\nEnds with a line break\\.\n" + ProductState_GetName() + " \nuntitled\n");
}
