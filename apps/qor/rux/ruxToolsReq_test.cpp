/*
 * ruxToolsReq_test.cpp --
 *
 *    Guest tools and variable requests through the real dispatcher on
 *    the fake clock: the wait for the tools (timer, the tools' start,
 *    tools already running), guest variables read and written through
 *    the guest-variable store, run-time settings for trusted connections
 *    only, malformed bodies, and the tools installation's answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/guestrpc/guestVar.h"
#include "qor/tools/toolsInstall.h"
#include "qor/rux/testHelpers/ruxAgentFixture.h"

using namespace ruxtest;

namespace {

/* An opcode-88 body: type, a word, the name's length, the name. */
std::vector<uint8_t>
ReadBody(uint32_t type, const std::string &name)
{
   std::vector<uint8_t> body = Words({type, 0, (uint32_t)name.size() + 1});
   body.insert(body.end(), name.begin(), name.end());
   body.push_back(0);
   return body;
}

/* An opcode-89 body: type, a word, the two lengths, name and value each with its NUL. */
std::vector<uint8_t>
WriteBody(uint32_t type, const std::string &name, const std::string &value)
{
   std::vector<uint8_t> body =
      Words({type, 0, (uint32_t)name.size(), (uint32_t)value.size()});
   body.insert(body.end(), name.begin(), name.end());
   body.push_back(0);
   body.insert(body.end(), value.begin(), value.end());
   body.push_back(0);
   return body;
}

/* The value text of an opcode-88 reply (checks the body's layout). */
std::string
Value(const std::vector<uint8_t> &reply)
{
   if (reply.size() < 64 || RuxServerMsg_GetU32(reply.data(), 51) != 2 ||
       RuxServerMsg_GetU32(reply.data(), 55) != 0) {
      return "<no value body>";
   }
   uint32_t length = RuxServerMsg_GetU32(reply.data(), 59);
   if (length == 0 || reply.size() != 63 + length || reply.back() != 0) {
      return "<bad length>";
   }
   return std::string(reinterpret_cast<const char *>(reply.data() + 63), length - 1);
}

class RuxToolsReqTest : public RuxAgentFixture {
protected:
   std::string ExtraConfig() override
   {
      return "some.setting = \"from the file\"\nrux.permission.WriteVariable = \"TRUE\"\n";
   }
   void TearDown() override
   {
      GuestVar_Clear();
      RuxAgentFixture::TearDown();
   }
   /* Every reply that waits on the connection now (events skipped). */
   static std::vector<std::vector<uint8_t>> Replies(PairConnection &c)
   {
      std::vector<std::vector<uint8_t>> got;
      while (!c.Quiet()) {
         std::vector<uint8_t> m = c.Read();
         if (m.size() >= 51 && (m[22] & RUX_MSGFLAG_EVENT) == 0) {
            got.push_back(m);
         }
      }
      return got;
   }
   /* The next reply, past the tools-state events. */
   std::vector<uint8_t> ReadReply(PairConnection &c)
   {
      for (int i = 0; i < 10; i++) {
         std::vector<uint8_t> m = c.Read();
         if (m.size() < 51 || (m[22] & RUX_MSGFLAG_EVENT) == 0) {
            return m;
         }
      }
      return {};
   }
};

TEST_F(RuxToolsReqTest, AWaitForTheToolsEndsAfterItsTime)
{
   Send(Request(38, 1, Words({5})));
   Advance(4999999);
   EXPECT_TRUE(conn_->Quiet());
   Advance(1);
   std::vector<uint8_t> reply = ReadReply(*conn_);
   EXPECT_EQ(Cookie(reply), 1u);
   EXPECT_EQ(Error(reply), RUX_E_TIMEOUT_WAITING_FOR_TOOLS);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxToolsReqTest, TheToolsStartingAnswersTheWaitAndNoTimeoutFollows)
{
   Send(Request(38, 2, Words({5})));
   Advance(2000000);
   RuxServer_OnAgentStates(1, 0);
   std::vector<std::vector<uint8_t>> replies = Replies(*conn_);
   ASSERT_EQ(replies.size(), 1u);
   EXPECT_EQ(Cookie(replies[0]), 2u);
   EXPECT_EQ(Error(replies[0]), 0u);
   Advance(10000000);
   EXPECT_TRUE(Replies(*conn_).empty());
   RuxServer_OnAgentStates(0, 0);
}

TEST_F(RuxToolsReqTest, AWaitWhileTheToolsRunIsAnsweredAtOnce)
{
   RuxServer_SetAgentRunning(false, true);
   Send(Request(38, 3, Words({0})));
   std::vector<uint8_t> reply = ReadReply(*conn_);
   EXPECT_EQ(Cookie(reply), 3u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxToolsReqTest, AWaitWithoutItsWordIsRefused)
{
   Send(Request(38, 4, {}));
   EXPECT_EQ(Error(ReadReply(*conn_)), RUX_E_INVALID_MESSAGE_BODY);
}

TEST_F(RuxToolsReqTest, GuestVariablesGoThroughTheGuestVariableStore)
{
   /* A limit that two 40,000-byte values pass, within the protocol's message size. */
   Config_SetLong(64 * 1024, GUESTVAR_SETTING_LIMIT);
   ASSERT_TRUE(GuestVar_Init());
   Send(Request(88, 1, ReadBody(1, "color")));
   std::vector<uint8_t> reply = ReadReply(*conn_);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Value(reply), "");

   struct WriteCase {
      std::string name;
      std::string value;
      uint32_t error;
   };
   const WriteCase cases[] = {
      {"color", "blue", 0},
      {"a/b", "x", RUX_E_INVALID_ARG},             /* invalid name */
      {"", "x", RUX_E_INVALID_ARG},                /* empty name */
      {"bytes", "\xff\xfe", RUX_E_FAIL},           /* not valid text */
      {"big1", std::string(40000, 'x'), 0},
      {"big2", std::string(40000, 'x'), RUX_E_OUT_OF_MEMORY},   /* over the store's total */
   };
   uint32_t cookie = 10;
   for (const WriteCase &c : cases) {
      SCOPED_TRACE(c.name);
      Send(Request(89, ++cookie, WriteBody(1, c.name, c.value)));
      EXPECT_EQ(Error(ReadReply(*conn_)), c.error);
   }
   char *value = nullptr;
   size_t length = 0;
   ASSERT_EQ(GuestVar_Get(GUESTVAR_PREFIX "color", &value, &length), GUESTVAR_OK);
   EXPECT_EQ(std::string(value, length), "blue");
   free(value);
   Send(Request(88, 20, ReadBody(1, "color")));
   EXPECT_EQ(Value(ReadReply(*conn_)), "blue");
   GuestVar_Exit();
}

TEST_F(RuxToolsReqTest, RunTimeSettingsAreServedToTrustedConnectionsOnly)
{
   Send(Request(88, 1, ReadBody(2, "some.setting")));
   EXPECT_EQ(Value(ReadReply(*conn_)), "from the file");
   Send(Request(88, 2, ReadBody(2, "not.there")));
   EXPECT_EQ(Value(ReadReply(*conn_)), "");
   Send(Request(89, 3, WriteBody(2, "some.setting", "changed")));
   EXPECT_EQ(Error(ReadReply(*conn_)), 0u);
   EXPECT_STREQ(Config_GetAsText("some.setting"), "changed");

   Send(Request(89, 4, WriteBody(2, GUESTVAR_PREFIX "color", "red")));
   EXPECT_EQ(Error(ReadReply(*conn_)), RUX_E_INVALID_ARG);
   EXPECT_EQ(Config_GetAsText(GUESTVAR_PREFIX "color"), nullptr);
   char *value = nullptr;
   size_t length = 0;
   EXPECT_EQ(GuestVar_Get(GUESTVAR_PREFIX "color", &value, &length), GUESTVAR_NOT_SET);
   free(value);

   PairConnection guest(false);
   Deliver(guest.conn, Request(88, 5, ReadBody(2, "some.setting")));
   EXPECT_EQ(Error(ReadReply(guest)), RUX_E_HOST_USER_PERMISSIONS);
   Deliver(guest.conn, Request(89, 6, WriteBody(2, "rux.permission.x", "TRUE")));
   EXPECT_EQ(Error(ReadReply(guest)), RUX_E_HOST_USER_PERMISSIONS);
   EXPECT_EQ(Config_GetAsText("rux.permission.x"), nullptr);
}

TEST_F(RuxToolsReqTest, MalformedVariableBodiesAreRefused)
{
   std::vector<uint8_t> longName = WriteBody(1, "name", "value");
   RuxServerMsg_PutU32(longName.data(), 8, 400);   /* the name runs past the body */
   std::vector<uint8_t> noNul = WriteBody(1, "name", "value");
   noNul.back() = 'x';
   std::vector<uint8_t> unterminated = ReadBody(1, "name");
   unterminated.back() = 'x';
   const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
      {89, longName},
      {89, noNul},
      {89, Words({1, 0})},
      {88, unterminated},
      {88, Words({1})},
      {89, {}},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      Send(Request(c.first, ++cookie, c.second));
      EXPECT_EQ(Error(ReadReply(*conn_)), RUX_E_INVALID_MESSAGE_BODY) << cookie;
   }
}

TEST_F(RuxToolsReqTest, TheUpgradeOfTheVirtualHardwareIsAnsweredAtOnce)
{
   Send(Request(27, 1));
   EXPECT_EQ(Error(ReadReply(*conn_)), 0u);
}

/* A tools installer that records what it was asked and answers with a set status. */
struct InstallDouble {
   int32_t status = 0;
   int begins = 0;
   int cancels = 0;
   std::string args;
   bool automatic = false;
   void (*done)(int32_t, void *) = nullptr;
   void *doneData = nullptr;
   bool failAtOnce = false;
};
InstallDouble gInstall;

int32_t
DoubleBegin(const ToolsInstallRequest *a)
{
   gInstall.begins++;
   gInstall.args = a->upgradeArgs != nullptr ? a->upgradeArgs : "(none)";
   gInstall.automatic = a->automatic;
   gInstall.done = a->done;
   gInstall.doneData = a->doneData;
   if (gInstall.status != 0 && gInstall.failAtOnce && a->done != nullptr) {
      /* As the tools service does: a start that fails tells its completion at once. */
      gInstall.done = nullptr;
      a->done(gInstall.status, a->doneData);
   }
   return gInstall.status;
}

void
DoubleCancel(void)
{
   gInstall.cancels++;
   if (gInstall.done != nullptr) {
      auto done = gInstall.done;
      gInstall.done = nullptr;
      done(5, gInstall.doneData);
   }
}

const RuxToolsInstallOps kInstallDouble = {DoubleBegin, DoubleCancel};

/* The body of opcode 25: options, the upgrade text's length, the text. */
std::vector<uint8_t>
InstallBody(uint8_t options, const std::string &args)
{
   std::vector<uint8_t> body = Words({options, args.empty() ? 0u : (uint32_t)args.size() + 1});
   if (!args.empty()) {
      body.insert(body.end(), args.begin(), args.end());
      body.push_back(0);
   }
   return body;
}

class RuxToolsInstallTest : public RuxToolsReqTest {
protected:
   void SetUp() override
   {
      RuxToolsReqTest::SetUp();
      gInstall = InstallDouble();
      RuxServer_SetToolsInstallOps(&kInstallDouble);
   }
   void TearDown() override
   {
      RuxServer_SetToolsInstallOps(nullptr);
      RuxToolsReqTest::TearDown();
   }
};

TEST_F(RuxToolsInstallTest, WithoutACompletionAFailureIsAnsweredAtOnce)
{
   gInstall.status = 8;
   Send(Request(25, 1, InstallBody(1, "--quiet"), 1, RUX_REQFLAG_NO_COMPLETION));
   EXPECT_EQ(Error(ReadReply(*conn_)), RUX_E_TOOLS_INSTALL_ALREADY_UP_TO_DATE);
   EXPECT_EQ(gInstall.args, "--quiet");
   EXPECT_TRUE(gInstall.automatic);
   EXPECT_EQ(gInstall.done, nullptr);
   gInstall.status = 0;
   Send(Request(25, 2, InstallBody(0, ""), 1, RUX_REQFLAG_NO_COMPLETION));
   EXPECT_TRUE(conn_->Quiet());   /* started: no answer is sent */
   EXPECT_EQ(gInstall.args, "(none)");
}

TEST_F(RuxToolsInstallTest, TheCompletionAnswersAndACancelEndsIt)
{
   Send(Request(25, 3, InstallBody(0, "")));
   EXPECT_TRUE(conn_->Quiet());
   ASSERT_NE(gInstall.done, nullptr);
   Send(Request(26, 4));
   std::vector<uint8_t> a = ReadReply(*conn_);
   std::vector<uint8_t> b = ReadReply(*conn_);
   EXPECT_EQ(gInstall.cancels, 1);
   EXPECT_EQ(Cookie(a) == 3 ? Error(a) : Error(b), RUX_E_TOOLS_INSTALL_CANCELLED);
   EXPECT_EQ(Cookie(a) == 4 ? Error(a) : Error(b), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxToolsInstallTest, AStartThatFailsAtOnceIsAnsweredOnceByItsCompletion)
{
   gInstall.status = 1;
   gInstall.failAtOnce = true;
   Send(Request(25, 6, InstallBody(0, "")));
   EXPECT_EQ(Error(ReadReply(*conn_)), RUX_E_TOOLS_INSTALL_NO_IMAGE);
   EXPECT_TRUE(conn_->Quiet());
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxToolsInstallTest, ABodyOutsideItsLengthIsRefused)
{
   Send(Request(25, 5, Words({0, 50})));
   EXPECT_EQ(Error(ReadReply(*conn_)), RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_EQ(gInstall.begins, 0);
}

TEST(RuxToolsInstallErrorTest, EveryStatusHasItsError)
{
   const std::pair<int32_t, RuxError> cases[] = {
      {0, 0},
      {1, RUX_E_TOOLS_INSTALL_NO_IMAGE},
      {2, RUX_E_TOOLS_INSTALL_IMAGE_INACCESIBLE},
      {3, RUX_E_TOOLS_INSTALL_NO_DEVICE},
      {4, RUX_E_TOOLS_INSTALL_DEVICE_NOT_CONNECTED},
      {5, RUX_E_TOOLS_INSTALL_CANCELLED},
      {6, RUX_E_TOOLS_INSTALL_INIT_FAILED},
      {7, RUX_E_TOOLS_INSTALL_AUTO_NOT_SUPPORTED},
      {8, RUX_E_TOOLS_INSTALL_ALREADY_UP_TO_DATE},
      {9, RUX_E_TOOLS_INSTALL_GUEST_NOT_READY},
      {10, RUX_E_TOOLS_INSTALL_IN_PROGRESS},
      {11, RUX_E_TOOLS_INSTALL_SIG_CHECK_FAILED},
      {12, RUX_E_TOOLS_INSTALL_ERROR},
      {-1, RUX_E_TOOLS_INSTALL_ERROR},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(RuxServer_ToolsInstallError(c.first), c.second) << c.first;
   }
}

}  // namespace
