/*
 * msgLink_test.cpp --
 *
 *    The guest's channel against the host simulator: the open with and
 *    without cookies, low- and high-bandwidth sends and receives checked
 *    register by register, restarts at each step, the reply prefixes, an
 *    unconfirmed close, protocol errors and a size that would wrap.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "guestImgCustLib/msgLink.h"
#include "guestImgCustLib/rpcOut.h"
#include "guestImgCustLib/testHelpers/hostSim.h"

namespace {

const char kOpenFailed[] = "RpcOut: Unable to open the communication channel";
const char kSendFailed[] = "RpcOut: Unable to send the RPCI command";
const char kRecvFailed[] = "RpcOut: Unable to receive the result of the RPCI command";
const char kBadFormat[] = "RpcOut: Invalid format for the result of the RPCI command";

struct Answer {
   bool ok;
   std::string text;
   bool hasText;
};

Answer
Ask(const std::string &request)
{
   char *reply = nullptr;
   size_t length = 99;
   bool ok = RpcOut_Request(request.data(), request.size(), &reply, &length);
   Answer a{ok, reply != nullptr ? std::string(reply, length) : "", reply != nullptr};
   free(reply);
   return a;
}

TEST(MsgLinkTest, OpenAsksForCookiesThenTakesThePlainForm)
{
   for (bool refuse : {false, true}) {
      HostSim sim;
      sim.refuseCookies = refuse;
      MsgLink *link = MsgLink_Open(RPCOUT_PROTOCOL);
      ASSERT_NE(link, nullptr);
      ASSERT_EQ(sim.log.size(), refuse ? 2u : 1u);
      EXPECT_EQ(sim.log[0].in.ebx, RPCOUT_PROTOCOL | 0x80000000u);
      EXPECT_EQ(sim.log[0].in.eax, HVPORT_MAGIC);
      EXPECT_EQ(sim.log[0].in.ecx, 30u);
      EXPECT_EQ(sim.log[0].in.edx & 0xFFFF, HVPORT_LB_PORT);
      if (refuse) {
         EXPECT_EQ(sim.log[1].in.ebx, RPCOUT_PROTOCOL);
      }
      EXPECT_EQ(link->id, HostSim::kChannel);
      EXPECT_EQ(link->cookieA, refuse ? 0u : HostSim::kCookieA);
      EXPECT_EQ(link->cookieB, refuse ? 0u : HostSim::kCookieB);
      EXPECT_EQ(link->capacity, 0u);
      EXPECT_EQ(link->buffer, nullptr);
      EXPECT_TRUE(MsgLink_Close(link));
      /* The close carries the channel and the cookies. */
      const HvPortRegs &c = sim.log.back().in;
      EXPECT_EQ(c.ecx, 6u << 16 | 30u);
      EXPECT_EQ(c.edx >> 16, HostSim::kChannel);
      EXPECT_EQ(c.esi, link == nullptr ? 0u : (refuse ? 0u : HostSim::kCookieA));
   }
   HostSim sim;
   sim.refuseOpen = true;
   EXPECT_EQ(MsgLink_Open(RPCOUT_PROTOCOL), nullptr);
   EXPECT_EQ(Ask("x").text, kOpenFailed);
}

TEST(MsgLinkTest, LowBandwidthSendsCarryFourBytesPerStep)
{
   HostSim sim;
   MsgLink *link = MsgLink_Open(RPCOUT_PROTOCOL);
   ASSERT_NE(link, nullptr);
   sim.log.clear();
   ASSERT_TRUE(MsgLink_Send(link, "", 0));
   ASSERT_EQ(sim.Steps(), (std::vector<int>{1}));
   EXPECT_EQ(sim.log[0].in.ebx, 0u);
   sim.log.clear();
   ASSERT_TRUE(MsgLink_Send(link, "abcde", 5));
   ASSERT_EQ(sim.Steps(), (std::vector<int>{1, 2, 2}));
   EXPECT_EQ(sim.log[0].in.ebx, 5u);
   EXPECT_EQ(sim.log[1].in.ebx, 0x64636261u);
   EXPECT_EQ(sim.log[2].in.ebx, 0x65u);   // one byte, zeros above it
   for (const HostSim::Access &a : sim.log) {
      EXPECT_EQ(a.in.edx >> 16, HostSim::kChannel);
      EXPECT_EQ(a.in.esi, HostSim::kCookieA);
      EXPECT_EQ(a.in.edi, HostSim::kCookieB);
   }
   EXPECT_EQ(sim.requests.back(), "abcde");
   EXPECT_TRUE(MsgLink_Close(link));
}

TEST(MsgLinkTest, HighBandwidthTransfersCarryTheChannelAndCookies)
{
   HostSim sim;
   sim.offerHighBandwidth = true;
   sim.handler = [](const std::string &) { return std::optional<std::string>("1 result"); };
   Answer a = Ask("imgCustRequest body");
   EXPECT_TRUE(a.ok);
   EXPECT_EQ(a.text, "result");
   ASSERT_EQ(sim.Steps(), (std::vector<int>{0, 1, 100, 3, 101, 5, 6}));
   const HvPortRegs &out = sim.log[2].in;
   EXPECT_EQ(out.eax, HVPORT_MAGIC);
   EXPECT_EQ(out.ebx, 0x10000u);
   EXPECT_EQ(out.ecx, 19u);
   EXPECT_EQ(out.edx, (uint32_t)HostSim::kChannel << 16 | HVPORT_HB_PORT);
   EXPECT_EQ(out.edi, HostSim::kCookieB);
   EXPECT_EQ(out.ebp, HostSim::kCookieA);
   EXPECT_EQ(sim.log[2].bytes, "imgCustRequest body");
   const HvPortRegs &in = sim.log[4].in;
   EXPECT_EQ(in.ebx, 0x10000u);
   EXPECT_EQ(in.ecx, 8u);
   EXPECT_EQ(in.edx, (uint32_t)HostSim::kChannel << 16 | HVPORT_HB_PORT);
   EXPECT_EQ(in.esi, HostSim::kCookieA);
   EXPECT_EQ(in.ebp, HostSim::kCookieB);
   EXPECT_EQ(sim.log[5].in.ebx, 1u);   // the acknowledgement
}

/* A restart at each step of a send and of a receive. */
TEST(MsgLinkTest, RestartsRepeatTheTransferFromItsFirstStep)
{
   struct Case {
      bool bulk;
      int sub;
      int at;
      bool ok;
      std::vector<int> steps;
   } cases[] = {
      /* "abcde" out, "1 xyz" back; the first step of each transfer cannot restart. */
      {false, 1, 1, false, {0, 1, 6}},
      {false, 2, 1, true, {0, 1, 2, 1, 2, 2, 3, 4, 4, 5, 6}},
      {false, 2, 2, true, {0, 1, 2, 2, 1, 2, 2, 3, 4, 4, 5, 6}},
      {false, 3, 1, false, {0, 1, 2, 2, 3, 6}},
      {false, 4, 2, true, {0, 1, 2, 2, 3, 4, 4, 3, 4, 4, 5, 6}},
      {false, 5, 1, true, {0, 1, 2, 2, 3, 4, 4, 5, 3, 4, 4, 5, 6}},
      {true, 100, 1, true, {0, 1, 100, 1, 100, 3, 101, 5, 6}},
      {true, 101, 1, true, {0, 1, 100, 3, 101, 3, 101, 5, 6}},
      {true, 5, 1, true, {0, 1, 100, 3, 101, 5, 3, 101, 5, 6}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "sub " << c.sub << " at " << c.at << " bulk " << c.bulk);
      HostSim sim;
      sim.offerHighBandwidth = c.bulk;
      sim.handler = [](const std::string &) { return std::optional<std::string>("1 xyz"); };
      sim.restartSub = c.sub;
      sim.restartAt = c.at;
      Answer a = Ask("abcde");
      EXPECT_EQ(a.ok, c.ok);
      EXPECT_EQ(sim.Steps(), c.steps);
      if (c.ok) {
         EXPECT_EQ(a.text, "xyz");
         EXPECT_EQ(sim.requests.back(), "abcde");
      }
   }
}

TEST(MsgLinkTest, RepliesAndProtocolErrors)
{
   struct Case {
      const char *name;
      std::optional<std::string> reply;
      bool ok;
      const char *text;
      void (*setup)(HostSim &);
      std::vector<int> steps;   // empty: not checked
   } cases[] = {
      {"no reply", std::nullopt, false, kBadFormat, nullptr, {0, 1, 2, 3, 6}},
      {"true, empty", std::string("1 "), true, "", nullptr, {}},
      {"false with text", std::string("0 no such thing"), false, "no such thing", nullptr, {}},
      {"other prefix", std::string("2 x"), false, kBadFormat, nullptr, {}},
      {"one byte", std::string("1"), false, kBadFormat, nullptr, {}},
      {"prefix without space", std::string("1x"), false, kBadFormat, nullptr, {}},
      {"wrong size type", std::string("1 x"), false, kRecvFailed,
       [](HostSim &s) { s.wrongSizeType = 2; }, {0, 1, 2, 3, 6}},
      {"wrong payload type", std::string("1 x"), false, kRecvFailed,
       [](HostSim &s) { s.wrongPayloadType = 1; }, {0, 1, 2, 3, 4, 4, 6}},
      {"payload refused", std::string("1 x"), false, kRecvFailed,
       [](HostSim &s) { s.failSub = 4; }, {0, 1, 2, 3, 4, 4, 6}},
      {"ack refused", std::string("1 x"), false, kRecvFailed,
       [](HostSim &s) { s.failSub = 5; }, {0, 1, 2, 3, 4, 5, 5, 6}},
      {"size that wraps", std::string("1 x"), false, kRecvFailed,
       [](HostSim &s) { s.announcedSize = 0xFFFFFFFFu; }, {0, 1, 2, 3, 5, 6}},
      {"send refused", std::string("1 x"), false, kSendFailed,
       [](HostSim &s) { s.failSub = 2; }, {0, 1, 2, 6}},
      {"no hypervisor", std::string("1 x"), false, kOpenFailed,
       [](HostSim &s) { s.portsDead = true; }, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      HostSim sim;
      std::optional<std::string> reply = c.reply;
      sim.handler = [reply](const std::string &) { return reply; };
      if (c.setup != nullptr) {
         c.setup(sim);
      }
      Answer a = Ask("abcd");
      EXPECT_EQ(a.ok, c.ok);
      EXPECT_TRUE(a.hasText);
      EXPECT_EQ(a.text, c.text);
      if (!c.steps.empty()) {
         EXPECT_EQ(sim.Steps(), c.steps);
      }
   }
}

TEST(MsgLinkTest, TheErrorQuitAnswersTheStepInProgress)
{
   HostSim sim;
   sim.handler = [](const std::string &) { return std::optional<std::string>("1 x"); };
   sim.wrongPayloadType = 1;
   Ask("abcd");
   /* Payload outstanding: subcommand 4 with EBX 0. */
   const HostSim::Access &quit = sim.log[sim.log.size() - 2];
   EXPECT_EQ(quit.in.ecx >> 16, 4u);
   EXPECT_EQ(quit.in.ebx, 0u);
   EXPECT_EQ(quit.in.esi, HostSim::kCookieA);
}

TEST(MsgLinkTest, AnUnconfirmedCloseFailsTheRequestWithoutText)
{
   HostSim sim;
   sim.refuseClose = true;
   char *reply = reinterpret_cast<char *>(1);
   EXPECT_FALSE(RpcOut_Request("a", 1, &reply, nullptr));
   EXPECT_EQ(reply, nullptr);
}

TEST(MsgLinkTest, ReceiveGrowsItsBufferAndEndsItWithNul)
{
   HostSim sim;
   MsgLink *link = MsgLink_Open(RPCOUT_PROTOCOL);
   ASSERT_NE(link, nullptr);
   std::string big(1000, 'q');
   sim.handler = [&big](const std::string &) { return std::optional<std::string>(big); };
   ASSERT_TRUE(MsgLink_Send(link, "z", 1));
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_TRUE(MsgLink_Receive(link, &bytes, &length));
   EXPECT_EQ(length, 1000u);
   EXPECT_EQ(link->capacity, 1001u);
   EXPECT_EQ(bytes[1000], 0);
   /* Nothing waiting: success with length 0. */
   ASSERT_TRUE(MsgLink_Receive(link, &bytes, &length));
   EXPECT_EQ(length, 0u);
   EXPECT_TRUE(MsgLink_Close(link));
}

}  // namespace

namespace {

/* Without a test backend and a bridge the processor's access is made and faults here. */
TEST(MsgLinkTest, OffAHypervisorTheChannelCannotOpen)
{
   ASSERT_EQ(getenv("PELQAR_GUEST_PORT_BRIDGE"), nullptr);
   HvPortRegs r{};
   EXPECT_FALSE(HvPort_Call(&r));
   EXPECT_EQ(Ask("x").text, kOpenFailed);
}

}  // namespace
