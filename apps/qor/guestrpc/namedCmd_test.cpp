/*
 * namedCmd_test.cpp --
 *
 *    The guest request table through the guest double, which plays the
 *    guest's half of "RPCI" channels: matching of command words, unknown
 *    and disabled words, empty replies, a request while the answer is
 *    pending, the built-in commands, what becomes of a posted answer, and a
 *    slot registered twice.
 */
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestrpc/guestVar.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "qor/userMessage.h"

#include "config/config.h"
#include "testsupport/guestDouble.h"
#include "config/testHelpers/configFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The argument is copied, since the tests read it after the request has been answered.
struct Call {
   int channel;
   std::string argument;
};

// Shared by all tests here: SetUp empties it, and the word table empties it again before each row,
// so a size of 1 means that this very request reached Echo once.
std::vector<Call> gCalls;

// The data pointer given at registration is the reply text, so one handler can serve several slots
// with different answers; it must point to a NUL-terminated string that outlives the registration.
bool
Echo(void *data, int channel, const char *arg, size_t length, const char **reply,
     size_t *replyLength)
{
   gCalls.push_back({channel, std::string(arg, length)});
   return Tools_SetReply(reply, replyLength, static_cast<const char *>(data), true);
}

// Leaves gCalls alone, which is why the "quiet" row below has a null argument although this
// handler runs and gives the "1 " answer.
bool
Quiet(void *, int, const char *, size_t, const char **reply, size_t *replyLength)
{
   return Tools_SetReply(reply, replyLength, "", true);
}

class NamedCmdTest : public GuestRpcFixture {
protected:
   void SetUp() override
   {
      gCalls.clear();
      GuestRpcFixture::SetUp();
   }
   void TearDown() override
   {
      // Frees every slot the tests use, whether or not this test filled it. A slot left in use
      // would stop the process when the next test registers it.
      for (int slot : {20, 21, 22}) {
         NamedCmd_Unregister(slot);
      }
      GuestVar_Clear();
      GuestRpcFixture::TearDown();
   }

   /* What was logged since the last call. */
   std::string NewLog()
   {
      std::string all = TestSupport_ReadFile(root_.path("config-test.log"));
      // The min keeps substr from throwing when the log is shorter than the mark: with a mark of
      // 120 and a file of 100 bytes it starts at 100 and returns an empty string, and the mark
      // then moves back to 100.
      std::string fresh = all.substr(std::min(logMark_, all.size()));
      logMark_ = all.size();
      return fresh;
   }
   // Starting at 0, the first call returns the whole log, so tests call NewLog once and discard
   // the result before the step they want to observe.
   size_t logMark_ = 0;
};

TEST_F(NamedCmdTest, WordsMatchAloneOrBeforeASpace)
{
   NamedCmd_Register(20, nullptr, "echo", Echo, const_cast<char *>("ok"));
   NamedCmd_Register(21, nullptr, "quiet", Quiet, nullptr);
   // The setting is on only while slot 22 is registered and is put back before any request is
   // sent. The "off" row still expects an unknown command, so what counts is the setting at
   // registration.
   ASSERT_TRUE(GuestChanHarness_SetIsolation("rsvd1Disable", true));
   EXPECT_TRUE(NamedCmd_Register(22, "rsvd1Disable", "off", Echo, const_cast<char *>("x")));
   ASSERT_TRUE(GuestChanHarness_SetIsolation("rsvd1Disable", false, true));

   // Only the first space separates word and argument: "echo  two" passes " two", with the second
   // space kept. "echoes" starts with a registered word but no space follows it, so it does not
   // match.
   struct Row {
      const char *request;
      const char *answer;
      const char *argument;  // NULL: the handler is not called
   } rows[] = {
      {"echo", "1 ok", ""},
      {"echo some text", "1 ok", "some text"},
      {"echo  two", "1 ok", " two"},
      {"echoes", "0 " GUESTRPC_UNKNOWN_COMMAND, nullptr},
      {"nothing", "0 " GUESTRPC_UNKNOWN_COMMAND, nullptr},
      {"off", "0 " GUESTRPC_UNKNOWN_COMMAND, nullptr},
      {"quiet", "1 ", nullptr},
   };
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   ASSERT_TRUE(guest.IsOpen());
   for (const Row &row : rows) {
      SCOPED_TRACE(row.request);
      gCalls.clear();
      EXPECT_EQ(guest.Ask(row.request), row.answer);
      if (row.argument != nullptr) {
         ASSERT_EQ(gCalls.size(), 1u);
         EXPECT_EQ(gCalls[0].argument, row.argument);
         EXPECT_EQ(gCalls[0].channel, guest.channel());
      } else {
         EXPECT_TRUE(gCalls.empty());
      }
   }
   // Exactly the two bytes of the prefix for an empty reply.
   EXPECT_EQ(guest.Ask("quiet").size(), 2u);
}

TEST_F(NamedCmdTest, ARequestBeforeTheAnswerIsTakenIsDropped)
{
   NamedCmd_Register(20, nullptr, "echo", Echo, const_cast<char *>("first"));
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   NewLog();
   // Send leaves the answer untaken, so the slot stays busy and the second request is refused. The
   // single entry in gCalls shows that the handler did not run for the dropped one.
   EXPECT_TRUE(guest.Send("echo 1"));
   EXPECT_FALSE(guest.Send("echo 2"));
   EXPECT_EQ(gCalls.size(), 1u);
   EXPECT_NE(NewLog().find("request dropped"), std::string::npos);
   std::string reply;
   // Taking the answer is what frees the slot; the next Ask succeeds only because of it.
   ASSERT_TRUE(guest.Take(&reply));
   EXPECT_EQ(reply, "1 first");
   EXPECT_EQ(NamedCmd_GetAnswer(guest.channel())->busy, 0u);
   EXPECT_EQ(guest.Ask("echo 3"), "1 first");

   // A pending answer is freed when the guest closes the channel.
   EXPECT_TRUE(guest.Send("echo 4"));
   // The number is saved before Close because the slot is looked up again afterwards.
   int channel = guest.channel();
   EXPECT_EQ(NamedCmd_GetAnswer(channel)->busy, 1u);
   guest.Close();
   EXPECT_EQ(NamedCmd_GetAnswer(channel)->busy, 0u);
   EXPECT_EQ(NamedCmd_GetAnswer(channel)->buffer, nullptr);

   // Channels are separate: one busy channel leaves another free.
   GuestDouble a(GUESTRPC_PROTO_RPCI), b(GUESTRPC_PROTO_RPCI);
   // The answer of a is never taken, so its slot is still busy while b completes a full exchange.
   EXPECT_TRUE(a.Send("echo a"));
   EXPECT_EQ(b.Ask("echo b"), "1 first");
}

TEST_F(NamedCmdTest, TheLogCommandWritesOneEscapedLine)
{
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   // The text is a std::string so that the last row can hold a NUL: with the explicit length 6 the
   // bytes after it are kept, where a plain C string would end after "nul".
   struct Row {
      std::string text;
      std::string line;
   } rows[] = {
      {"plain words\n", "Guest: plain words\n"},
      {"two\nlines", "Guest: two\\x0Alines\n"},
      {"tab\there\x7f", "Guest: tab\\x09here\\x7F\n"},
      {"caf\xc3\xa9 \xe2\x82\xac", "Guest: caf\xc3\xa9 \xe2\x82\xac\n"},
      {"bad \xc3 \xff\xfe end", "Guest: bad \\xC3 \\xFF\\xFE end\n"},
      {std::string("nul\0in", 6), "Guest: nul\\x00in\n"},
   };
   NewLog();
   for (const Row &row : rows) {
      EXPECT_EQ(guest.Ask("log " + row.text), "1 ");
      std::string logged = NewLog();
      // One line: the text's own, after the log line's prefix.
      size_t at = logged.find("Guest: ");
      ASSERT_NE(at, std::string::npos) << row.line;
      // The comparison runs to the end of the new log text, so a second line or a doubled newline
      // would fail it too.
      EXPECT_EQ(logged.substr(at), row.line);
   }
}

bool gShowResult = true;
std::vector<std::pair<std::string, int>> gShown;

// Records the message before returning the result, so a refused message is still found in gShown.
bool
ShowStandIn(const char *text, int flag)
{
   gShown.emplace_back(text, flag);
   return gShowResult;
}

TEST_F(NamedCmdTest, TheBuiltinsAnswerAsTheyShould)
{
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   const std::string cfg = GUESTRPC_CMD_HOST_CONFIG;
   const std::string get = GUESTRPC_CMD_VAR_GET;
   const std::string set = GUESTRPC_CMD_VAR_SET;
   const std::string notify = GUESTRPC_CMD_NOTIFY;

   EXPECT_EQ(guest.Ask(cfg), "0 " GUESTRPC_TEXT_NOT_SET);
   Config_SetString("host value", "%s", GUESTRPC_HOST_CONFIG_SETTING);
   EXPECT_EQ(guest.Ask(cfg), "1 host value");
   EXPECT_EQ(guest.Ask(cfg + " arg"), "0 " GUESTRPC_TEXT_NO_ARGUMENT_EXPECTED);
   Config_Unset("%s", GUESTRPC_HOST_CONFIG_SETTING);

   EXPECT_EQ(guest.Ask(get), "0 " GUESTRPC_TEXT_NO_NAME);
   EXPECT_EQ(guest.Ask(get + " " GUESTVAR_PREFIX "color"), "0 No value found");
   // The name ends at the first space after it and the rest is the value, so "blue green" keeps
   // its own space, as the following read shows.
   EXPECT_EQ(guest.Ask(set + " " GUESTVAR_PREFIX "color blue green"), "1 ");
   EXPECT_EQ(guest.Ask(get + " " GUESTVAR_PREFIX "color"), "1 blue green");
   EXPECT_EQ(guest.Ask(set + " " GUESTVAR_PREFIX "color "), "0 " GUESTRPC_TEXT_NO_VALUE);
   EXPECT_EQ(guest.Ask(set + " novalue"), "0 " GUESTRPC_TEXT_NO_VALUE);
   EXPECT_EQ(guest.Ask(set + " other.name x"), "0 Invalid name");
   EXPECT_EQ(guest.Ask(set + " " GUESTVAR_PREFIX "a/b x"), "0 Invalid name");
   EXPECT_EQ(guest.Ask(set + " " GUESTVAR_PREFIX "bad \xff"), "0 Invalid value");
   // The value alone has GUESTVAR_TOTAL_MAX bytes, leaving no room for anything else.
   EXPECT_EQ(guest.Ask(set + " " GUESTVAR_PREFIX "big " + std::string(GUESTVAR_TOTAL_MAX, 'x')),
             "0 Too much data");

   MainUserMessageFn old = Main_SetUserMessageHook(ShowStandIn);
   gShown.clear();
   EXPECT_EQ(guest.Ask(notify), "0 " GUESTRPC_TEXT_NO_MESSAGE);
   EXPECT_EQ(guest.Ask(notify + " hello there"), "1 ");
   EXPECT_EQ(guest.Ask(notify + " " GUESTRPC_NOTIFY_MARKER "marked"), "1 ");
   gShowResult = false;
   EXPECT_EQ(guest.Ask(notify + " refused"), "0 " GUESTRPC_TEXT_NOT_SHOWN);
   gShowResult = true;
   Main_SetUserMessageHook(old);
   // Four requests give three entries, as the one without text never reaches the hook. The marker
   // is removed from the text and turns the flag from 1 to 0.
   EXPECT_EQ(gShown, (std::vector<std::pair<std::string, int>>{
                        {"hello there", 1}, {"marked", 0}, {"refused", 1}}));

   // This answer depends on no policy function having been set through NamedCmd_SetPolicyRequest.
   EXPECT_EQ(guest.Ask(GUESTRPC_CMD_POLICY " anything"), "0 " GUESTRPC_TEXT_POLICY_FAILED);
}

TEST_F(NamedCmdTest, BuiltinsAreDisabledByTheirSettings)
{
   // The order matters: the built-ins must leave their slots before they are registered again,
   // since a used slot stops the process, and the setting must be on by then because it is read at
   // registration.
   GuestCmd_ModuleExit();
   ASSERT_TRUE(GuestChanHarness_SetIsolation(GUESTRPC_DISABLE_LOG, true));
   ASSERT_TRUE(GuestCmd_ModuleInit());
   ASSERT_TRUE(GuestChanHarness_SetIsolation(GUESTRPC_DISABLE_LOG, false, true));
   EXPECT_TRUE(NamedCmd_GetSlot(NAMEDCMD_SLOT_LOG)->disabled);
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   NewLog();
   EXPECT_EQ(guest.Ask("log text"), "0 " GUESTRPC_UNKNOWN_COMMAND);
   EXPECT_EQ(NewLog().find("Guest: text"), std::string::npos);
}

TEST_F(NamedCmdTest, AnAnswerOutlivesAResetAndGoesAtShutdown)
{
   NamedCmd_Register(20, nullptr, "echo", Echo, const_cast<char *>("kept"));
   GuestDouble guest(GUESTRPC_PROTO_RPCI);
   ASSERT_TRUE(guest.Send("echo"));
   // Points at the channel's slot itself, not at a copy, so the same pointer shows the slot
   // emptied after the shutdown. The text must be read before that, while the buffer is still
   // owned.
   const NamedCmdAnswer *a = NamedCmd_GetAnswer(guest.channel());
   EXPECT_EQ(std::string(a->buffer, a->length), "1 kept");
   GuestMsg_Shutdown();
   EXPECT_EQ(a->busy, 0u);
   EXPECT_EQ(a->buffer, nullptr);
}

TEST_F(NamedCmdTest, AUsedSlotStopsTheProcess)
{
   // The log command already holds this slot. EXPECT_DEATH runs the call in a child process, so
   // the test process and its table survive; the number matched is NAMEDCMD_BUG_SLOT_IN_USE.
   EXPECT_DEATH(NamedCmd_Register(NAMEDCMD_SLOT_LOG, nullptr, "again", Quiet, nullptr),
                "bugNr=10887");
}

}  // namespace
