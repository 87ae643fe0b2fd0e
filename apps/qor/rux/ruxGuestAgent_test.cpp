/*
 * ruxGuestAgent_test.cpp --
 *
 *    Requests carried out by the guest agents, through the real
 *    dispatcher, the host-to-guest command queue and scripted agents on
 *    the fake clock: the encoded form read back by an agent written in
 *    Python (testdata/ruxAgentForm.py), the answers turned into replies,
 *    the retries, the interactive-session route, the tokens, the program
 *    runs and their exit reports, and the wait for the agent.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "misc/base64.h"
#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/testHelpers/ruxAgentFixture.h"
#include "qor/rux/testHelpers/ruxDecode.h"
#include "qor/state/checkpoint.h"
#include "tamblor/ruxPropList.h"

using namespace ruxtest;

namespace {

std::string
WriteFile(const TempRoot &root, const std::string &name, const std::string &bytes)
{
   std::string path = root.path(name);
   std::ofstream(path, std::ios::binary) << bytes;
   return path;
}

class RuxGuestAgentTest : public RuxAgentFixture {
protected:
   /* A request (cookie) whose agent's channel was reset, left in the resend list; its new agent. */
   GuestDouble &QueueResend(uint32_t cookie)
   {
      GuestDouble &agent = Agent();
      Send(Request(200, cookie, {}, Forwarded(RUX_RESULT_TEXT)));
      EXPECT_EQ(NextRequest(agent).rfind(RUX_AGENT_CMD_REQUEST, 0), 0u);
      GuestCmd_ResetChannels(NAMEDCMD_NUM_CHANNELS);   /* the guest's channels start over */
      EXPECT_EQ(RuxServer_CountQueuedResends(), 1);
      EXPECT_EQ(RuxServer_CountPending(), 1);
      return Agent();
   }
};

TEST_F(RuxGuestAgentTest, TheEncodedFormCarriesWordTokenAndTheWholeRequest)
{
   GuestDouble &agent = Agent();
   Send(Request(200, 11, Words({5, 6}), Forwarded(RUX_RESULT_TEXT)));
   std::string command = Next(agent);
   ASSERT_FALSE(command.empty());
   std::string out = RunScript("python3 " + Script("ruxAgentForm.py") + " " +
                         WriteFile(root_, "form.bin", command));
   std::string token = Token(command);
   EXPECT_EQ(out, "word " RUX_AGENT_CMD_REQUEST "\ntoken " + token +
                     "\nmagic d00d0001 version 5 header 51 body 8 cred " +
                     std::to_string(EncodedMessage(command).size() - 59) +
                     " common 13 opcode 200 rflags 0 cookie 11 credtype 1\nexact 1\n"
                     "credential name 5 password 6\n");
   Answer(agent, "0 0 the result");
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 11u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Body(reply), WithNul("the result"));
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

struct AnswerCase {
   const char *what;
   uint8_t result;
   std::string answer;
   uint32_t error;
   uint32_t extra;
   std::string body;
};

TEST_F(RuxGuestAgentTest, AnAnswerBecomesTheReplyTheRequestAskedFor)
{
   const AnswerCase cases[] = {
      {"text", RUX_RESULT_TEXT, "0 0 some text", 0, 0, WithNul("some text")},
      {"runs of spaces", RUX_RESULT_TEXT, "0   0   spaced", 0, 0, WithNul("spaced")},
      {"boolean", RUX_RESULT_BOOL, "0 0 1", 0, 0, std::string(1, '\1')},
      {"boolean not a number", RUX_RESULT_BOOL, "0 0 yes", RUX_E_INVALID_ARG, 0, ""},
      {"quoted", RUX_RESULT_QUOTED, "0 0 \"in quotes\"", 0, 0, WithNul("in quotes")},
      {"raw after the mark", RUX_RESULT_RAW, std::string("0 0 #\1\0\2", 8), 0, 0,
       std::string("\1\0\2", 3)},
      {"raw without the mark", RUX_RESULT_RAW, "0 0 none", RUX_E_INVALID_ARG, 0, ""},
      {"raw and empty", RUX_RESULT_RAW, "0 0 #", RUX_E_FAIL, 0, ""},
      {"no two numbers", RUX_RESULT_TEXT, "done", RUX_E_INVALID_ARG, 0, ""},
      {"one number", RUX_RESULT_TEXT, "0", RUX_E_INVALID_ARG, 0, ""},
      {"an error with a text", RUX_RESULT_TEXT, "3016 77 but a text", 3016, 77, ""},
      {"no result asked", 0, "0 0 ignored", 0, 0, ""},
   };
   GuestDouble &agent = Agent();
   uint32_t cookie = 100;
   for (const AnswerCase &c : cases) {
      SCOPED_TRACE(c.what);
      Send(Request(200, ++cookie, {}, Forwarded(c.result)));
      ASSERT_FALSE(Next(agent).empty());
      Answer(agent, c.answer);
      std::vector<uint8_t> reply = conn_->Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), c.error);
      EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 43), c.extra);
      EXPECT_EQ(Body(reply), c.body);
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

/* The memory hot-add values closing a tools-state list, none read (no machine tree). */
const char kNoMemoryHotAdd[] = "prop 249 type 5 len 8 0\nprop 244 type 3 len 1 0\n"
                               "prop 251 type 1 len 4 0\nprop 250 type 5 len 8 0\n";

TEST_F(RuxGuestAgentTest, APropertyListAnswerIsTheToolsStateList)
{
   RuxServer_ClearMemoryHotAddInfo();
   RuxPropList list;
   RuxPropList_Init(&list);
   ASSERT_EQ(RuxPropList_SetString(&list, 300, "guest name"), RUX_OK);
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   ASSERT_EQ(RuxPropList_Serialize(&list, false, &length, &bytes), RUX_OK);
   RuxPropList_Free(&list);
   std::string text(Base64_EncodedLength(length), '\0');
   ASSERT_TRUE(Base64_Encode(bytes, length, &text[0], text.size(), nullptr));
   text.resize(strlen(text.c_str()));
   free(bytes);
   GuestDouble &agent = Agent();
   Send(Request(200, 5, {}, Forwarded(RUX_RESULT_PROPLIST)));
   ASSERT_FALSE(Next(agent).empty());
   Answer(agent, "0 0 " + text);
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(Error(reply), 0u);
   std::string body = Body(reply);
   ASSERT_GE(body.size(), 4u);
   EXPECT_EQ(RuxServerMsg_GetU32(reinterpret_cast<const uint8_t *>(body.data()), 0),
             body.size() - 4);
   EXPECT_EQ(RunScript("python3 " + std::string(RUX_DECODE_SCRIPT) + " " +
                 WriteFile(root_, "list.bin", body.substr(4)) + " list"),
             std::string("prop 300 type 2 len 11 'guest name'\nprop 152 type 1 len 4 2\n") +
                kNoMemoryHotAdd);
}

TEST_F(RuxGuestAgentTest, AnUnansweredRequestIsResentUpToTheLimitThenBusy)
{
   GuestDouble &agent = Agent();
   Send(Request(200, 9, {}, Forwarded(RUX_RESULT_TEXT)));
   for (uint32_t sends = 0; sends < 6; sends++) {
      SCOPED_TRACE(sends);
      ASSERT_EQ(NextRequest(agent).rfind(RUX_AGENT_CMD_REQUEST, 0), 0u);
      Advance(RUX_AGENT_DEFAULT_WAIT_US - 1);
      EXPECT_TRUE(conn_->Quiet());
      Advance(1);   /* timed out: resent (the sixth time: answered 5) */
      Answer(agent, "0 0 too late");
   }
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 9u);
   EXPECT_EQ(Error(reply), RUX_E_OBJECT_IS_BUSY);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   EXPECT_EQ(NextRequest(agent), "");
}

TEST_F(RuxGuestAgentTest, TheInteractiveRouteLogsInFirstThenGoesToTheSessionAgent)
{
   GuestDouble &system = Agent(GUESTRPC_LISTENER_SYSTEM);
   Send(Request(200, 3, {}, Forwarded(RUX_RESULT_TEXT), RUX_REQFLAG_INTERACTIVE));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_INTERACTIVE_SESSION_NOT_PRESENT);

   GuestDouble &session = Agent(GUESTRPC_LISTENER_SESSION);
   Send(Request(200, 4, {}, Forwarded(RUX_RESULT_TEXT), RUX_REQFLAG_INTERACTIVE));
   std::vector<uint8_t> first = EncodedMessage(Next(system));
   ASSERT_GE(first.size(), 51u);
   EXPECT_EQ(RuxServerMsg_GetU32(first.data(), 23), 78u);
   EXPECT_EQ(RuxServerMsg_GetU32(first.data(), 47), 1u);
   EXPECT_EQ(Next(session), "");
   Answer(system, "0 0");

   std::vector<uint8_t> second = EncodedMessage(Next(session));
   ASSERT_GE(second.size(), 51u);
   EXPECT_EQ(RuxServerMsg_GetU32(second.data(), 23), 200u);
   EXPECT_EQ(RuxServerMsg_GetU32(second.data(), 47), 8u);
   EXPECT_EQ(RuxServerMsg_GetU32(second.data(), 6), second.size());
   uint32_t credOffset = 51 + RuxServerMsg_GetU32(second.data(), 14);
   EXPECT_EQ(RuxServerMsg_GetU32(second.data(), credOffset + 4), 0u);   /* no password */
   char *name = nullptr;
   char *password = nullptr;
   ASSERT_TRUE(RuxCred_Decode(reinterpret_cast<const char *>(second.data() + credOffset + 8),
                              &name, &password));
   EXPECT_STREQ(name, "guest");
   EXPECT_STREQ(password, "");
   free(name);
   free(password);
   Answer(session, "0 0 in the session");
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 4u);
   EXPECT_EQ(Body(reply), WithNul("in the session"));
}

/* The server's checkpoint device in phase. */
int
DevicePhase(int phase)
{
   DeviceNameEntry *device = DeviceName_Find(RUX_DEVICE_NAME);
   CheckpointCtx ctx{};
   ctx.phase = phase;
   return device != nullptr ? device->funcs.phase(&ctx, device->data) : -100;
}

TEST_F(RuxGuestAgentTest, AResetChannelQueuesTheRequestForALaterResend)
{
   GuestDouble &again = QueueResend(31);
   EXPECT_TRUE(conn_->Quiet());
   RuxServer_RunResendQueue();
   EXPECT_EQ(RuxServer_CountQueuedResends(), 0);
   ASSERT_EQ(NextRequest(again).rfind(RUX_AGENT_CMD_REQUEST, 0), 0u);
   Answer(again, "0 0 after the reset");
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 31u);
   EXPECT_EQ(Body(reply), WithNul("after the reset"));
   RuxServer_RunResendQueue();   /* nothing left: nothing happens */
   EXPECT_TRUE(conn_->Quiet());
}

TEST_F(RuxGuestAgentTest, AQueuedResendGoesWhenACheckpointFinishes)
{
   ASSERT_TRUE(RuxServer_RegisterCheckpointDevice());
   GuestDouble &again = QueueResend(32);
   EXPECT_EQ(DevicePhase(CHECKPOINT_PHASE_RESUMING), CHECKPOINT_DONE);   /* not yet */
   EXPECT_EQ(RuxServer_CountQueuedResends(), 1);
   EXPECT_EQ(DevicePhase(CHECKPOINT_PHASE_FINISHING), CHECKPOINT_DONE);
   EXPECT_EQ(RuxServer_CountQueuedResends(), 0);
   EXPECT_EQ(NextRequest(again).rfind(RUX_AGENT_CMD_REQUEST, 0), 0u);
   Device_Unlink(Device_FindByName(RUX_DEVICE_NAME));
}

/* The address ranges of this process. */
std::vector<std::pair<uint64_t, uint64_t>>
Mappings()
{
   std::vector<std::pair<uint64_t, uint64_t>> ranges;
   std::ifstream maps("/proc/self/maps");
   std::string line;
   while (std::getline(maps, line)) {
      unsigned long long lo = 0;
      unsigned long long hi = 0;
      if (sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2) {
         ranges.emplace_back(lo, hi);
      }
   }
   return ranges;
}

TEST_F(RuxGuestAgentTest, TokensAreFreshRandomTextsAndNoAddresses)
{
   GuestDouble &agent = Agent();
   Send(Request(200, 1, {}, Forwarded(0)));
   Send(Request(200, 2, {}, Forwarded(0)));
   std::string a = Token(Next(agent));
   Answer(agent, "0 0");
   std::string b = Token(Next(agent));
   Answer(agent, "0 0");
   EXPECT_NE(a, b);
   auto ranges = Mappings();
   ASSERT_FALSE(ranges.empty());
   for (const std::string &token : {a, b}) {
      SCOPED_TRACE(token);
      EXPECT_GE(token.size(), 24u);   /* at least 96 bits */
      EXPECT_LT(token.size(), (size_t)RUX_GUEST_TOKEN_SIZE);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
      for (size_t at = 0; at + 16 <= token.size(); at++) {   /* no 64-bit window is mapped */
         uint64_t value = strtoull(token.substr(at, 16).c_str(), nullptr, 16);
         for (const auto &r : ranges) {
            EXPECT_FALSE(value >= r.first && value < r.second);
         }
      }
   }
}

/* The body of a program run: options, path and argument lengths, the texts. */
std::vector<uint8_t>
ProgramBody(uint32_t options, const std::string &path, const std::string &args)
{
   std::vector<uint8_t> body = Words({options, (uint32_t)path.size() + 1,
                                      args.empty() ? 0u : (uint32_t)args.size() + 1});
   body.insert(body.end(), path.begin(), path.end());
   body.push_back(0);
   if (!args.empty()) {
      body.insert(body.end(), args.begin(), args.end());
      body.push_back(0);
   }
   return body;
}

TEST_F(RuxGuestAgentTest, AProgramRunIsAnsweredByTheGuestsExitReport)
{
   GuestDouble &agent = Agent();
   GuestDouble rpci(GUESTRPC_PROTO_RPCI);
   Send(Request(4, 21, ProgramBody(0, "/bin/tool", "-v now")));
   std::string command = Next(agent);
   char *path = RuxText_EncodeString("/bin/tool");
   char *args = RuxText_EncodeString("-v now");
   std::string token = Token(command);
   std::string expect = std::string(RUX_AGENT_CMD_RUN_PROGRAM " ") + token + " " + path + " " +
                        args + " 1 ";
   free(path);
   free(args);
   EXPECT_EQ(command.substr(0, expect.size()), expect);
   Answer(agent, "0 0");
   EXPECT_TRUE(conn_->Quiet());   /* started: it waits for the exit */
   Advance(7500000);

   EXPECT_EQ(rpci.Ask(RUX_GUEST_REQ_PROGRAM_EXITED " 0123456789abcdef 0 0 1 2"),
             std::string(GUESTRPC_STATUS_OK) + RUX_GUEST_REQ_REPLY_OK);
   EXPECT_EQ(rpci.Ask(RUX_GUEST_REQ_PROGRAM_EXITED " "), std::string(GUESTRPC_STATUS_OK) +
                                                             RUX_GUEST_REQ_REPLY_OK);
   EXPECT_TRUE(conn_->Quiet());
   EXPECT_EQ(rpci.Ask(RUX_GUEST_REQ_PROGRAM_EXITED " " + token + " 0 0 3 4242"),
             std::string(GUESTRPC_STATUS_OK) + RUX_GUEST_REQ_REPLY_OK);
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(reply.size(), 79u);
   EXPECT_EQ(Cookie(reply), 21u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 31), RUX_REPLYFLAG_PROGRAM_EXITED);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 3u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55), 7u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 63), 4242u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 71), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   /* The same report again names no pending request. */
   rpci.Ask(RUX_GUEST_REQ_PROGRAM_EXITED " " + token + " 0 0 3 4242");
   EXPECT_TRUE(conn_->Quiet());
}

TEST_F(RuxGuestAgentTest, ARunThatReturnsAtOnceCarriesTheProcessNumber)
{
   GuestDouble &agent = Agent();
   Send(Request(4, 22, ProgramBody(RUX_RUNPROGRAM_RETURN_IMMEDIATELY, "/bin/tool", "")));
   ASSERT_FALSE(Next(agent).empty());
   Answer(agent, "0 0 5150");
   std::vector<uint8_t> reply = conn_->Read();
   ASSERT_EQ(reply.size(), 79u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 63), 5150u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 0xFFFFFFFFu);
}

TEST_F(RuxGuestAgentTest, MalformedProgramRunsAreRefused)
{
   std::vector<uint8_t> outside = Words({0, 200, 0});
   const std::pair<std::vector<uint8_t>, uint32_t> cases[] = {
      {ProgramBody(0, "", ""), RUX_E_INVALID_ARG},
      {outside, RUX_E_INVALID_MESSAGE_BODY},
      {Words({0}), RUX_E_INVALID_MESSAGE_BODY},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      Send(Request(4, ++cookie, c.first));
      EXPECT_EQ(Error(conn_->Read()), c.second) << cookie;
   }
}

struct HostFormCase {
   const char *what;
   uint32_t opcode;
   std::vector<uint8_t> body;
   uint8_t common;
   std::string prefix;   /* of the command text ("" none sent) */
   uint32_t error;       /* of a refusal */
};

std::vector<uint8_t>
TextBody(uint32_t number, const std::string &text)
{
   std::vector<uint8_t> body = Words({number, (uint32_t)text.size() + 1});
   body.insert(body.end(), text.begin(), text.end());
   body.push_back(0);
   return body;
}

TEST_F(RuxGuestAgentTest, HostBuiltFormsNameTheirArgumentsInOrder)
{
   std::vector<uint8_t> raw = Words({3, 5000000});
   raw.insert(raw.end(), {'x', 0, 'y'});
   const HostFormCase cases[] = {
      {"plain", 34, {}, 1, WithNul(RUX_AGENT_CMD_PLAIN), 0},
      {"text", 33, TextBody(7, "hello there"), 1, WithNul(RUX_AGENT_CMD_TEXT " hello there 7"),
       0},
      {"empty text", 33, TextBody(7, ""), 1, "", RUX_E_INVALID_ARG},
      {"text outside", 33, Words({7, 9}), 1, "", RUX_E_INVALID_MESSAGE_BODY},
      {"raw", 84, raw, 1, std::string(RUX_AGENT_CMD_RAW " 1 "), 0},
      {"raw without data", 84, Words({0, 5}), 1, "", RUX_E_FAIL},
      {"raw longer than its body", 84, Words({99, 5}), 1, "", RUX_E_INVALID_MESSAGE_BODY},
      {"logout", 87, {}, 1, std::string(RUX_AGENT_CMD_LOGOUT " 1 "), 0},
   };
   GuestDouble &agent = Agent();
   uint32_t cookie = 0;
   for (const HostFormCase &c : cases) {
      SCOPED_TRACE(c.what);
      Send(Request(c.opcode, ++cookie, c.body, c.common));
      if (c.prefix.empty()) {
         EXPECT_EQ(Error(conn_->Read()), c.error);
         continue;
      }
      std::string command = Next(agent);
      EXPECT_EQ(command.substr(0, c.prefix.size()), c.prefix);
      if (c.opcode == 84) {
         EXPECT_EQ(command.substr(command.size() - 3), std::string("x\0y", 3));
         Answer(agent, "0 0 #data");
         EXPECT_EQ(Body(conn_->Read()), "data");
      } else {
         Answer(agent, "0 0");
         EXPECT_EQ(Error(conn_->Read()), 0u);
      }
   }
}

class RuxAgentWaitTest : public RuxAgentFixture,
                         public ::testing::WithParamInterface<std::pair<const char *, int64_t>> {
protected:
   std::string ExtraConfig() override
   {
      return GetParam().first[0] == '\0'
                ? ""
                : std::string(RUX_AGENT_WAIT_SETTING " = \"") + GetParam().first + "\"\n";
   }
};

TEST_P(RuxAgentWaitTest, TheWaitForTheAgentIsBounded)
{
   GuestDouble &agent = Agent();
   Send(Request(62, 1));
   ASSERT_FALSE(Next(agent).empty());
   auto resends = [] {
      uint32_t n = ~0u;
      RuxServer_ForEachPending([&](RuxServerRequest *r) { n = r->state.resendCount; });
      return n;
   };
   Advance(GetParam().second - 1);
   EXPECT_EQ(resends(), 0u);
   Advance(1);
   EXPECT_EQ(resends(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Settings, RuxAgentWaitTest,
                         ::testing::Values(std::make_pair("", 180000000),
                                           std::make_pair("3000", 180000000),
                                           std::make_pair("-1", 180000000),
                                           std::make_pair("10", 10000000)));

TEST_F(RuxGuestAgentTest, TheWaitForTheAgentAnswersTheToolsStateAndConfirmsTheGuestPath)
{
   RuxServer_ClearMemoryHotAddInfo();
   GuestDouble &agent = Agent();
   Send(Request(62, 1));
   ASSERT_FALSE(Next(agent).empty());
   Answer(agent, "0 0");
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Error(reply), 0u);
   std::string body = Body(reply);
   EXPECT_EQ(RunScript("python3 " + std::string(RUX_DECODE_SCRIPT) + " " +
                 WriteFile(root_, "state.bin", body.substr(4)) + " list"),
             std::string("prop 152 type 1 len 4 2\n") + kNoMemoryHotAdd);
   EXPECT_TRUE(RuxServer_IsGuestPathReady(nullptr));

   /* An agent that does not know the encoded wait is asked the older way. */
   RuxServer_SetGuestPath(false);
   Send(Request(62, 2));
   ASSERT_FALSE(Next(agent).empty());
   agent.Send(GUESTRPC_TCLO_UNKNOWN);
   EXPECT_EQ(Next(agent), WithNul(RUX_AGENT_CMD_TOOLS_STATE));
   EXPECT_FALSE(RuxServer_IsGuestPathReady(nullptr));
   Answer(agent, "0 0");
   EXPECT_EQ(Error(conn_->Read()), 0u);
}

TEST_F(RuxGuestAgentTest, AStrippedCredentialKeepsTheNameAndTheTrailer)
{
   char *text = RuxCred_Encode("someone", "a long password");
   std::vector<uint8_t> cred = Words({7, 15});
   cred.insert(cred.end(), text, text + strlen(text) + 1);
   free(text);
   std::vector<uint8_t> m = Request(200, 1, Words({1}), 5, 0x10, 1, cred);
   for (int i = 0; i < 44; i++) {
      m[m.size() - 44 + i] = (uint8_t)(i + 1);
   }
   ASSERT_EQ(RuxServer_StripPassword(m.data()), 0u);
   uint32_t total = RuxServerMsg_GetU32(m.data(), 6);
   uint32_t credLength = RuxServerMsg_GetU32(m.data(), 18);
   ASSERT_EQ(total, 55 + credLength + 44);
   EXPECT_EQ(m[total - 44], 1);
   EXPECT_EQ(m[total - 1], 44);
   char *name = nullptr;
   char *password = nullptr;
   ASSERT_TRUE(RuxCred_Decode(reinterpret_cast<const char *>(m.data() + 63), &name, &password));
   EXPECT_STREQ(name, "someone");
   EXPECT_STREQ(password, "");
   free(name);
   free(password);
   RuxServerMsg_PutU32(m.data(), 47, 2);
   EXPECT_EQ(RuxServer_StripPassword(m.data()), RUX_E_FAIL);
}

}  // namespace
