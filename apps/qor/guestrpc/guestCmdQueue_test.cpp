/*
 * guestCmdQueue_test.cpp --
 *
 *    The host-to-guest command queue against the guest double on "TCLO"
 *    channels, on a fake channel clock: the dialogue as a table of guest
 *    actions and host answers, queueing before a listener connects,
 *    take-over, keep-alive, abandonment, time-outs and channel resets.
 */
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestrpcFixture.h"
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestMsg.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "testsupport/guestDouble.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint64_t gNow;
std::vector<std::string> gDone;

uint64_t
FakeClock()
{
   return gNow;
}

void
Record(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   char head[64];
   snprintf(head, sizeof head, "%s 0x%02x %d ", static_cast<const char *>(data), flags, status);
   gDone.push_back(head + (answer != nullptr ? std::string(answer, length) : std::string("-")));
}

GuestCmdMsg *
Queue(const char *listener, const char *text, uint64_t timeoutUs = 0)
{
   return GuestCmd_Send(listener, text, static_cast<uint32_t>(strlen(text)), Record,
                        const_cast<char *>(text), timeoutUs);
}

class GuestCmdQueueTest : public GuestRpcFixture {
protected:
   void SetUp() override
   {
      gNow = 1000000000;
      GuestMsg_SetClock(FakeClock);
      gDone.clear();
      GuestRpcFixture::SetUp();
   }
   void TearDown() override
   {
      GuestRpcFixture::TearDown();
      GuestMsg_SetClock(nullptr);
   }

   /* The handshake: the first message gets "reset", then the announcement. */
   static void Connect(GuestDouble &agent, const char *name)
   {
      ASSERT_EQ(agent.Ask(""), GUESTRPC_TCLO_RESET);
      ASSERT_TRUE(agent.Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + name));
   }
};

TEST_F(GuestCmdQueueTest, TheDialogueStepByStep)
{
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   struct Step {
      const char *hostSends;  // queued before the guest acts, or NULL
      const char *guest;      // what the guest sends
      bool received;          // the host's receive result
      const char *reply;      // the reply then attached ("(none)": nothing)
      const char *done;       // the completion seen after the step, or NULL
   } steps[] = {
      {nullptr, "", true, GUESTRPC_TCLO_RESET, nullptr},
      {nullptr, GUESTRPC_TCLO_ANNOUNCE GUESTRPC_LISTENER_SYSTEM, true, "(none)", nullptr},
      {nullptr, "", true, "(none)", nullptr},
      {"first", "", true, "first", nullptr},
      {nullptr, "OK fine", true, "(none)", "first 0x01 0 fine"},
      {"second", "", true, "second", nullptr},
      {nullptr, "ERROR bad OK x", true, "(none)", "second 0x01 1 bad OK x"},
      {"third", "", true, "third", nullptr},
      {nullptr, GUESTRPC_TCLO_UNKNOWN, true, "(none)", "third 0x01 1 unknown command"},
      {"fourth", "", true, "fourth", nullptr},
      {nullptr, "what?", false, "(none)", "fourth 0x00 0 -"},
   };
   for (const Step &step : steps) {
      SCOPED_TRACE(step.guest);
      gDone.clear();
      if (step.hostSends != nullptr) {
         ASSERT_NE(Queue(GUESTRPC_LISTENER_SYSTEM, step.hostSends), nullptr);
      }
      EXPECT_EQ(agent.Send(step.guest), step.received);
      std::string reply;
      EXPECT_EQ(agent.Take(&reply) ? reply : "(none)", step.reply);
      if (step.done != nullptr) {
         ASSERT_EQ(gDone.size(), 1u);
         EXPECT_EQ(gDone[0], step.done);
      } else {
         EXPECT_TRUE(gDone.empty());
      }
   }
   // The unknown answer closed the channel and freed the listener.
   EXPECT_FALSE(agent.IsOpen());
   EXPECT_EQ(GuestCmd_FindListener(GUESTRPC_LISTENER_SYSTEM), nullptr);
}

TEST_F(GuestCmdQueueTest, ANonEmptyPollOrAMissingAnnouncementClosesTheChannel)
{
   GuestDouble a(GUESTRPC_PROTO_TCLO);
   Connect(a, GUESTRPC_LISTENER_SESSION);
   Queue(GUESTRPC_LISTENER_SESSION, "queued");
   EXPECT_FALSE(a.Send("not empty"));
   EXPECT_FALSE(a.IsOpen());
   EXPECT_EQ(gDone, (std::vector<std::string>{"queued 0x08 0 -"}));

   GuestDouble b(GUESTRPC_PROTO_TCLO);
   EXPECT_EQ(b.Ask(""), GUESTRPC_TCLO_RESET);
   EXPECT_FALSE(b.Send("hello"));
   EXPECT_FALSE(b.IsOpen());
}

TEST_F(GuestCmdQueueTest, CommandsQueuedBeforeTheListenerComeInOrder)
{
   Queue(GUESTRPC_LISTENER_SESSION, "one");
   Queue(GUESTRPC_LISTENER_SESSION, "two");
   Queue(GUESTRPC_LISTENER_SESSION, "three");
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Connect(agent, GUESTRPC_LISTENER_SESSION);
   std::string got;
   for (const char *want : {"one", "two", "three"}) {
      ASSERT_TRUE(agent.Take(&got));
      EXPECT_EQ(got, want);
      agent.Send("OK ");
   }
   EXPECT_EQ(gDone, (std::vector<std::string>{"one 0x01 0 ", "two 0x01 0 ", "three 0x01 0 "}));
   EXPECT_EQ(GuestCmd_GetChannelState(agent.channel()), 3);
}

TEST_F(GuestCmdQueueTest, ANewChannelTakesAListenerOverOnlyAfterSixtySeconds)
{
   GuestDouble old(GUESTRPC_PROTO_TCLO);
   Connect(old, GUESTRPC_LISTENER_SYSTEM);
   Queue(GUESTRPC_LISTENER_SYSTEM, "pending");

   GuestDouble early(GUESTRPC_PROTO_TCLO);
   gNow += 30 * 1000000ull;
   EXPECT_EQ(early.Ask(""), GUESTRPC_TCLO_RESET);
   EXPECT_FALSE(early.Send(GUESTRPC_TCLO_ANNOUNCE GUESTRPC_LISTENER_SYSTEM));
   EXPECT_FALSE(early.IsOpen());
   EXPECT_TRUE(old.IsOpen());

   GuestDouble late(GUESTRPC_PROTO_TCLO);
   gNow += 61 * 1000000ull;
   EXPECT_EQ(late.Ask(""), GUESTRPC_TCLO_RESET);
   gNow += 1000000ull;  // old's last activity is now over 60 s ago
   EXPECT_TRUE(late.Send(GUESTRPC_TCLO_ANNOUNCE GUESTRPC_LISTENER_SYSTEM));
   EXPECT_FALSE(old.IsOpen());
   // The old channel's listener went with its command; the new one is bound.
   EXPECT_EQ(gDone, (std::vector<std::string>{"pending 0x4c 0 -"}));
   GuestCmdListener *l = GuestCmd_FindListener(GUESTRPC_LISTENER_SYSTEM);
   ASSERT_NE(l, nullptr);
   EXPECT_EQ(l->channel, late.channel());
   EXPECT_EQ(l->state, 1);
}

TEST_F(GuestCmdQueueTest, KeepAliveTimeoutsGiveTwoThenNotConnected)
{
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Connect(agent, GUESTRPC_LISTENER_SYSTEM);
   GuestCmdListener *l = GuestCmd_FindListener(GUESTRPC_LISTENER_SYSTEM);
   ASSERT_NE(l, nullptr);
   std::vector<int> states{l->state};
   for (int round = 0; round < 2; round++) {
      gNow += GUESTCMD_KEEPALIVE_PERIOD_US;
      GuestCmd_PollTimers();  // keep-alive queued; the guest does not poll
      gNow += GUESTCMD_KEEPALIVE_TIMEOUT_US;
      GuestCmd_PollTimers();
      states.push_back(l->state);
   }
   EXPECT_EQ(states, (std::vector<int>{1, 2, 0}));

   // An agent that answers its keep-alive stays connected.
   GuestDouble fresh(GUESTRPC_PROTO_TCLO);
   Connect(fresh, GUESTRPC_LISTENER_SESSION);
   GuestCmdListener *s = GuestCmd_FindListener(GUESTRPC_LISTENER_SESSION);
   gNow += GUESTCMD_KEEPALIVE_PERIOD_US;
   GuestCmd_PollTimers();
   EXPECT_EQ(fresh.Ask(""), GUESTRPC_TCLO_KEEPALIVE);
   EXPECT_TRUE(fresh.Send("OK "));
   gNow += GUESTCMD_KEEPALIVE_TIMEOUT_US;
   GuestCmd_PollTimers();
   EXPECT_EQ(s->state, 1);
}

TEST_F(GuestCmdQueueTest, AbandonAndTimeouts)
{
   // Before delivery: freed at once, 0x08.
   GuestCmdMsg *queued = Queue(GUESTRPC_LISTENER_SESSION, "never");
   EXPECT_TRUE(GuestCmd_Abandon(queued));
   EXPECT_EQ(gDone, (std::vector<std::string>{"never 0x08 0 -"}));

   // After delivery: kept, and no completion when the answer comes.
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Connect(agent, GUESTRPC_LISTENER_SESSION);
   GuestCmdMsg *taken = Queue(GUESTRPC_LISTENER_SESSION, "taken");
   EXPECT_EQ(agent.Ask(""), "taken");
   gDone.clear();
   EXPECT_FALSE(GuestCmd_Abandon(taken));
   EXPECT_EQ(gDone, (std::vector<std::string>{"taken 0x00 0 -"}));
   EXPECT_TRUE(agent.Send("OK late"));
   EXPECT_EQ(gDone.size(), 1u);

   // Timed out after delivery: one completion, status 2; the late answer completes nothing more.
   gDone.clear();
   Queue(GUESTRPC_LISTENER_SESSION, "slow", 1000000);
   EXPECT_EQ(agent.Ask(""), "slow");
   gNow += 2000000;
   GuestCmd_PollTimers();
   EXPECT_TRUE(agent.Send("OK at last"));
   EXPECT_EQ(gDone, (std::vector<std::string>{"slow 0x00 2 -"}));

   // Timed out while posted and not taken: dropped, never sent.
   gDone.clear();
   Queue(GUESTRPC_LISTENER_SESSION, "untaken", 1000000);
   EXPECT_TRUE(agent.Send(""));
   gNow += 2000000;
   GuestCmd_PollTimers();
   std::string reply;
   EXPECT_FALSE(agent.Take(&reply));
   EXPECT_EQ(gDone, (std::vector<std::string>{"untaken 0x08 2 -"}));
}

TEST_F(GuestCmdQueueTest, AResetEndsCommandsWithTheResetFlagAndKeepsChannelsOpen)
{
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Connect(agent, GUESTRPC_LISTENER_SYSTEM);
   Queue(GUESTRPC_LISTENER_SYSTEM, "posted");
   EXPECT_TRUE(agent.Send(""));  // posted, not taken
   Queue(GUESTRPC_LISTENER_SYSTEM, "waiting");
   Queue("elsewhere", "unbound");
   GuestCmd_ResetChannels(GUESTMSG_NUM_CHANNELS);
   EXPECT_EQ(gDone, (std::vector<std::string>{"posted 0x10 0 -", "waiting 0x18 0 -",
                                              "unbound 0x18 0 -"}));
   EXPECT_TRUE(agent.IsOpen());
   EXPECT_EQ(GuestCmd_GetChannelState(agent.channel()), 0);
   // The dialogue starts again on the same channel.
   Connect(agent, GUESTRPC_LISTENER_SYSTEM);
   EXPECT_EQ(GuestCmd_FindListener(GUESTRPC_LISTENER_SYSTEM)->channel, agent.channel());
}

TEST_F(GuestCmdQueueTest, TeardownEndsEverythingWithShutdown)
{
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Connect(agent, GUESTRPC_LISTENER_SYSTEM);
   Queue(GUESTRPC_LISTENER_SYSTEM, "posted");
   EXPECT_TRUE(agent.Send(""));
   Queue(GUESTRPC_LISTENER_SYSTEM, "waiting");
   GuestCmd_ModuleExit();
   EXPECT_EQ(gDone, (std::vector<std::string>{"posted 0x20 0 -", "waiting 0x28 0 -"}));
   EXPECT_EQ(Queue(GUESTRPC_LISTENER_SYSTEM, "late"), nullptr);
   ASSERT_TRUE(GuestCmd_ModuleInit());
}

std::vector<std::string> gDeferredDone;

void
RecordDeferred(bool success, void *data, const char *answer, size_t length)
{
   gDeferredDone.push_back(std::string(static_cast<const char *>(data)) +
                           (success ? " ok " : " failed ") +
                           (answer != nullptr ? std::string(answer, length) : "-"));
}

TEST_F(GuestCmdQueueTest, ADeferrableCommandOutlivesAResetAndEndsOnce)
{
   GuestCmd_InitDeferred();
   gDeferredDone.clear();
   GuestDouble agent(GUESTRPC_PROTO_TCLO);
   Connect(agent, GUESTRPC_LISTENER_SESSION);
   GuestCmdStatus status{GUESTRPC_LISTENER_SESSION, 0, -1};
   const char packet[] = {'\x01', '\x00', '\x02'};
   ASSERT_NE(GuestCmd_SendDeferrable(packet, sizeof packet, &status, RecordDeferred,
                                     const_cast<char *>("packet"), 0),
             nullptr);
   EXPECT_EQ(agent.Ask(""), std::string(GUESTRPC_PACKET_PREFIX) + std::string(packet, 3));

   GuestCmd_ResetChannels(GUESTMSG_NUM_CHANNELS);  // after a checkpoint save
   EXPECT_TRUE(gDeferredDone.empty());
   EXPECT_EQ(GuestCmd_DeferredCount(), 1u);

   GuestCmd_ResendDeferred();
   EXPECT_EQ(GuestCmd_DeferredCount(), 0u);
   Connect(agent, GUESTRPC_LISTENER_SESSION);
   std::string again;
   ASSERT_TRUE(agent.Take(&again));
   EXPECT_EQ(again, std::string(GUESTRPC_PACKET_PREFIX) + std::string(packet, 3));
   EXPECT_TRUE(agent.Send("OK done"));
   EXPECT_EQ(gDeferredDone, (std::vector<std::string>{"packet ok done"}));
   EXPECT_EQ(status.flags, GUESTCMD_ANSWERED);
   EXPECT_EQ(status.status, 0);

   // Answered after its time-out: a failure.
   gDeferredDone.clear();
   GuestCmd_SendDeferrable("x", 1, &status, RecordDeferred, const_cast<char *>("slow"), 1000);
   EXPECT_EQ(agent.Ask(""), GUESTRPC_PACKET_PREFIX "x");
   gNow += 5000;
   GuestCmd_PollTimers();
   EXPECT_EQ(gDeferredDone, (std::vector<std::string>{"slow failed -"}));
   EXPECT_EQ(status.status, GUESTCMD_STATUS_TIMEOUT);

   // No listener name: failure at once.
   gDeferredDone.clear();
   GuestCmdStatus unnamed{nullptr, 0, 0};
   EXPECT_EQ(GuestCmd_SendDeferrable("y", 1, &unnamed, RecordDeferred, const_cast<char *>("y"), 0),
             nullptr);
   EXPECT_EQ(gDeferredDone, (std::vector<std::string>{"y failed -"}));
}

TEST_F(GuestCmdQueueTest, CancellingDeferredCommandsFailsEachOnce)
{
   GuestCmd_InitDeferred();
   gDeferredDone.clear();
   GuestCmdStatus records[3] = {{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}};
   const char *names[3] = {"a", "b", "c"};
   for (int i = 0; i < 3; i++) {
      GuestCmd_SendDeferrable("p", 1, &records[i], RecordDeferred, const_cast<char *>(names[i]), 0);
   }
   GuestCmd_ResetChannels(GUESTMSG_NUM_CHANNELS);
   EXPECT_EQ(GuestCmd_DeferredCount(), 3u);
   GuestCmd_CancelDeferred();
   EXPECT_EQ(GuestCmd_DeferredCount(), 0u);
   EXPECT_EQ(gDeferredDone, (std::vector<std::string>{"a failed -", "b failed -", "c failed -"}));
   for (const GuestCmdStatus &r : records) {
      EXPECT_EQ(r.flags, GUESTCMD_SHUTDOWN);
      EXPECT_EQ(r.status, 1);
   }
}

}  // namespace
