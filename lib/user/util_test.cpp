/*
 * util_test.cpp --
 *
 *    Expansion of environment references, the backtrace in the log, the
 *    abrupt exit and the UTF-8 suffix test.
 */
#include "user/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "misc/win32u.h"
#include "platform/platProcess.h"
#include "user/msg.h"
#include "user/userTestUtil.h"

TEST(UtilExpandStringTest, References)
{
   ScopedEnv temp("TEMP", "/var/tmp/t");
   ScopedEnv foo("FOO", nullptr);
   ScopedEnv pid("PID", nullptr);
   ScopedEnv user("USER", nullptr);
   ScopedEnv lower("pid", nullptr);
   ScopedEnv a1("A_1", "v");
   std::string myPid = std::to_string(PlatProcess_GetId());
   std::string myUser = Take(Win32U_GetUserName());

   struct Case {
      const char *in;
      std::string out;
   } cases[] = {
      {"$TEMP\\x", "/var/tmp/t\\x"},
      {"a$", "a$"},
      {"$", "$"},
      {"$$", "$$"},
      {"$PID", myPid},
      {"$pid.log", myPid + ".log"},
      {"$FOO", "$FOO"},
      {"pre-$FOO-post", "pre-$FOO-post"},
      {"$USER-$PID", myUser + "-" + myPid},
      {"$A_1$A_1/$A_1x", "vv/$A_1x"},
      {"$-x", "$-x"},
      {"~/dir", "~/dir"},
      {"~/$TEMP", "~//var/tmp/t"},
      {"no references", "no references"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(Util_ExpandString(c.in)), c.out) << c.in;
   }
   EXPECT_EQ(Util_ExpandString(nullptr), nullptr);
}

TEST(UtilExpandStringTest, DefinedVariablesWinOverThePidAndTheUser)
{
   ScopedEnv pid("PID", "fixed");
   ScopedEnv user("USER", "someone");
   EXPECT_EQ(Take(Util_ExpandString("$PID/$USER")), "fixed/someone");
}

TEST(UtilExpandStringTest, AtMostAHundredChunks)
{
   Msg_Reset(false);
   ScopedEnv x("X", "y");
   std::string fifty;
   for (int i = 0; i < 50; i++) {
      fifty += "-$X";   /* two chunks each */
   }
   EXPECT_EQ(Take(Util_ExpandString(fifty.c_str())).size(), 100u);
   EXPECT_FALSE(Msg_HasPending());

   std::string tooMany = fifty + "/";
   EXPECT_EQ(Take(Util_ExpandString(tooMany.c_str())), "<NULL>");
   EXPECT_EQ(std::string(Msg_GetMessagesAndReset()),
             "Filename \"" + tooMany + "\" has too many chunks.\n");
}

TEST(UtilTest, RoundDecimalsThinOutByPowersOfAHundred)
{
   const struct {
      uint64_t n;
      bool round;
   } cases[] = {
      {0, true},           {1, true},           {99, true},         {100, true},
      {101, false},        {9900, true},        {9999, false},      {10000, true},
      {10100, false},      {990000, true},      {999900, false},    {1000000, true},
      {1010000, false},    {7000000, true},     {4000000000ull, true}, {4000000001ull, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.round, Util_IsRoundDecimal(c.n)) << c.n;
   }
}

TEST(UtilTest, BacktraceGoesToTheLog)
{
   RunWithLog([](const TestReader &log) -> std::string {
      Util_Backtrace(7);
      Util_Backtrace(0);
      std::string text = log();
      size_t bug = text.find("Backtrace for bugNr=7\n");
      size_t plain = text.find("Backtrace:\n");
      if (bug == std::string::npos || plain == std::string::npos || plain < bug ||
          text.find("backtrace[00] ") == std::string::npos) {
         return "log:\n" + text;
      }
      return "";
   });
}

namespace {
void
SayBye()
{
   fprintf(stderr, "exit handler ran\n");
}
} // namespace

TEST(UtilTest, AbruptExitSkipsExitHandlers)
{
   EXPECT_EXIT(
      {
         atexit(SayBye);
         Util_ExitProcessAbruptly(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}
