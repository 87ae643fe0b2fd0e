/*
 * rcStartup_test.cpp --
 *
 *    The console's start-up pieces in process: module tables that fail at
 *    each entry unwind the entries before it, nearest first, with their
 *    pending messages logged under their names; the panic's nested cases
 *    (a panic inside the panic's steps writes the loop notice and ends
 *    with 1); the connection argument's keys; the RFB pixel format check.
 */
#include "remote-console/rcStartup.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "remote-console/rcControl.h"
#include "remote-console/rfb/rfbPixelFormat.h"
#include "testsupport/logCapture.h"
#include "user/msg.h"

namespace {

std::vector<std::string> calls;
int failAt = -1;

template <int N>
bool
Init(void)
{
   calls.push_back("init " + std::to_string(N));
   if (N != 1) {
      Msg_Append("@&!*@*@(msg.test.pending%d)pending of %d\n", N, N);
   }
   return N != failAt;
}

template <int N>
void
Cleanup(void)
{
   calls.push_back("cleanup " + std::to_string(N));
   Msg_Append("@&!*@*@(msg.test.cleanup%d)cleanup of %d\n", N, N);
}

const RemoteConsoleModule kTable[] = {
   {"zero", Init<0>, Cleanup<0>},
   {"one", Init<1>, nullptr},
   {"two", nullptr, Cleanup<2>},
   {"three", Init<3>, Cleanup<3>},
   {"four", Init<4>, Cleanup<4>},
   {nullptr, nullptr, nullptr},
};

TEST(RemoteConsoleModulesTest, AFailingInitialiserUnwindsTheEntriesBeforeItNearestFirst)
{
   struct Case {
      int failAt;
      bool result;
      std::vector<std::string> calls;
   };
   const Case cases[] = {
      {-1, true, {"init 0", "init 1", "init 3", "init 4"}},
      {0, false, {"init 0"}},
      {1, false, {"init 0", "init 1", "cleanup 0"}},
      {3, false, {"init 0", "init 1", "init 3", "cleanup 2", "cleanup 0"}},
      {4, false, {"init 0", "init 1", "init 3", "init 4", "cleanup 3", "cleanup 2", "cleanup 0"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failAt);
      calls.clear();
      failAt = c.failAt;
      LogCapture log;
      EXPECT_EQ(RemoteConsole_RunModules(kTable, true), c.result);
      EXPECT_EQ(calls, c.calls);
      if (c.failAt == 3) {
         /* The messages after each clean-up are logged under that entry's name. */
         std::string text = log.Text();
         size_t failed = text.find("\"three\" failed to start");
         size_t two = text.find("messages of \"two\"", failed);
         size_t zero = text.find("messages of \"zero\"", two);
         ASSERT_NE(failed, std::string::npos) << text;
         ASSERT_NE(two, std::string::npos) << text;
         ASSERT_NE(zero, std::string::npos) << text;
         EXPECT_NE(text.find("cleanup of 2", two), std::string::npos);
         EXPECT_NE(text.find("cleanup of 0", zero), std::string::npos);
      }
      Msg_Reset(false);
   }
   calls.clear();
   EXPECT_TRUE(RemoteConsole_RunModules(kTable, false));
   EXPECT_EQ(calls, (std::vector<std::string>{"cleanup 4", "cleanup 3", "cleanup 2", "cleanup 0"}));
   Msg_Reset(false);
}

void
PanicAgain(void)
{
   Panic_ConsoleAbort("second panic %d\n", 2);
}

TEST(RemoteConsolePanicDeathTest, APanicInsideThePanicStepsEndsWithTheLoopNotice)
{
   EXPECT_EXIT(
      {
         Panic_SetCoreDumpOnPanic(false);
         Panic_SetUserNotice(false);
         RemoteConsole_SetPanicStepHook(PanicAgain);
         Panic_ConsoleAbort("first panic %d\n", 1);
      },
      ::testing::ExitedWithCode(1), "first panic 1\nsecond panic 2\nPanic loop\n");
   EXPECT_EXIT(
      {
         Panic_SetCoreDumpOnPanic(false);
         Panic_SetUserNotice(false);
         Panic_ConsoleAbort("only panic\n");
      },
      ::testing::ExitedWithCode(1), "only panic\n");
}

TEST(RemoteConsoleStartupBlockTest, SecurityTextsWithoutTheirNulsStayInsideTheirFields)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
   uint8_t block[RC_STARTUP_BLOCK_SIZE] = {};
   memset(block + RC_SECURITY_TEXT_A_OFFSET, 'A', RC_SECURITY_TEXT_A_SIZE);
   memset(block + RC_SECURITY_TEXT_B_OFFSET, 'B', RC_SECURITY_TEXT_B_SIZE + 3);
   ASSERT_EQ(write(sv[1], block, sizeof block), (ssize_t)sizeof block);
   RemoteConsoleState *state = RemoteConsole_GetState();
   state->pipeHandle = sv[0];
   /* No socket came with the bytes: reply 0, start-up fails; the texts are kept all the same. */
   EXPECT_FALSE(RemoteConsole_ReadStartupBlock());
   uint8_t reply[4] = {9, 9, 9, 9};
   EXPECT_EQ(read(sv[1], reply, sizeof reply), 4);
   EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
   EXPECT_EQ(strlen(state->securityTextA), (size_t)RC_SECURITY_TEXT_A_SIZE - 1);
   EXPECT_EQ(strlen(state->securityTextB), (size_t)RC_SECURITY_TEXT_B_SIZE - 1);
   SSLCheckRecord record;
   RemoteConsole_SecurityRecord(&record);
   EXPECT_EQ(std::string(record.hostName), std::string(511, 'A'));
   EXPECT_EQ(std::string(record.thumbprint), std::string(60, 'B'));
   close(sv[0]);
   close(sv[1]);
   state->pipeHandle = -1;
}

TEST(ControlArgumentTest, KeysCountAtTheStartOrAfterADelimiter)
{
   const std::string longValue(256, 'p');
   const std::string longPipe(256, '7');
   struct Case {
      std::string text;
      bool ok;
      std::string path;
      bool viewer;
      int64_t first, second, pipe;
      const char *warning;
   };
   const Case cases[] = {
      {"path=1;kind=viewer;a=3;b=0x10;pipe=7", true, "1", true, 3, 16, 7, nullptr},
      {"kind=other path=x", true, "x", false, -1, 0, -1, nullptr},
      {"kind=viewer", false, "", false, 0, 0, 0, "no usable \"path=\""},
      {"path=1", false, "", false, 0, 0, 0, "no usable \"kind=\""},
      {"path=" + longValue + ";kind=viewer", false, "", false, 0, 0, 0, "no usable \"path=\""},
      {"path=1;kind=viewer;pipe=12x", false, "", false, 0, 0, 0, "\"12x\" of \"pipe=\""},
      {"path=1;kind=viewer;pipe=" + longPipe, true, "1", true, -1, 0, -1, nullptr},
      /* A value holding another key's text is not that key. */
      {"path=/a/pipe=9;kind=viewer;pipe=4", true, "/a/pipe=9", true, -1, 0, 4, nullptr},
      {"kind=viewer;path=skind=x", true, "skind=x", true, -1, 0, -1, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text.substr(0, 60));
      LogCapture log;
      ControlArgs args;
      bool ok = ControlConnection_ParseArgument(c.text.c_str(), &args);
      EXPECT_EQ(ok, c.ok);
      if (c.warning != nullptr) {
         EXPECT_TRUE(log.Has(c.warning)) << log.Text();
      }
      if (ok) {
         EXPECT_EQ(args.path, c.path);
         EXPECT_EQ(args.viewer, c.viewer);
         EXPECT_EQ(args.first, c.first);
         EXPECT_EQ(args.second, c.second);
         EXPECT_EQ(args.pipe, c.pipe);
      }
   }
}

TEST(RfbPixelFormatTest, TheAcceptedFormats)
{
   struct Case {
      uint8_t bpp, depth, trueColour, r, g, b;
      bool accepted;
   };
   const Case cases[] = {
      {8, 8, 1, 0, 3, 6, true},
      {8, 8, 1, 4, 2, 0, true},
      {8, 8, 1, 0, 2, 4, false},
      {8, 6, 0, 0, 0, 0, true},
      {8, 8, 0, 0, 0, 0, true},
      {16, 16, 1, 11, 5, 0, true},
      {16, 16, 0, 11, 5, 0, false},
      {16, 15, 1, 10, 5, 0, true},
      {24, 24, 1, 16, 8, 0, true},
      {32, 24, 1, 16, 8, 0, true},
      {32, 32, 1, 16, 8, 0, true},
      {32, 16, 1, 11, 5, 0, false},
      {16, 8, 1, 0, 3, 6, false},
      {8, 12, 1, 0, 3, 6, false},
   };
   for (const Case &c : cases) {
      RfbPixelFormat f = {};
      f.bitsPerPixel = c.bpp;
      f.depth = c.depth;
      f.trueColour = c.trueColour;
      f.redShift = c.r;
      f.greenShift = c.g;
      f.blueShift = c.b;
      f.redMax = 0xFFFF;   /* neither the maxima nor the byte order count */
      f.bigEndian = 1;
      EXPECT_EQ(RfbPixelFormat_IsAccepted(&f), c.accepted)
         << (int)c.bpp << "/" << (int)c.depth << " tc " << (int)c.trueColour;
   }
}

}  // namespace
