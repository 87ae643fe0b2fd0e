/*
 * ruxServerState_test.cpp --
 *
 *    State reports and agent waits of the automation server on the VM
 *    process's poll loop with a fake clock: a failed suspend answers the
 *    pending suspends with the reason's error, the machine running
 *    answers power-ons and resets, the system agent gone for 60 s fails
 *    the started program runs and its return in time keeps them, and
 *    the waits on the session agent (opcode 132).
 */
#include <gtest/gtest.h>

#include "qor/poll/qorPoll.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

int64_t fakeNow;

int64_t
FakeClock(void)
{
   return fakeNow;
}

/* A handler that leaves its request pending. */
RuxError
Keep(RuxServerRequest *, const uint8_t *)
{
   return 0;
}

/* A program run the agent started. */
RuxError
Started(RuxServerRequest *request, const uint8_t *)
{
   request->state.started = true;
   return 0;
}

/* Answers and frees the request itself, then fails: the dispatcher must not answer again. */
RuxError
RepliesThenFails(RuxServerRequest *request, const uint8_t *)
{
   RuxServer_FinishRequest(request, 0);
   return RUX_E_FAIL;
}

class RuxStateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      fakeNow = 1000000;
      QorPollSetClock(FakeClock);
      Poll_InitWithImpl(&qorPollImpl);
      ServerReady();
      RuxServer_OnAgentStates(0, 0);
      for (uint32_t op : {0u, 2u, 3u, 4u, 1u}) {
         RuxServer_OverrideOpcode(op, op == 4 ? Started : Keep, 0);
      }
   }
   void TearDown() override
   {
      for (uint32_t op : {0u, 1u, 2u, 3u, 4u, 77u}) {
         RuxServer_OverrideOpcode(op, nullptr, 0);
      }
      conn_.reset();
      RuxServer_OnAgentStates(0, 0);
      RuxServer_Shutdown();
      RuxServer_SetListenerPresent(false);
      Poll_Exit();
      QorPollSetClock(nullptr);
   }
   void Pass() { Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr); }

   TempRoot root_;
   RunningVm vm_;
   std::unique_ptr<PairConnection> conn_ = std::make_unique<PairConnection>(true);
};

TEST_F(RuxStateTest, AFailedSuspendAnswersThePendingSuspendsWithItsReason)
{
   Deliver(conn_->conn, Request(3, 1));
   Deliver(conn_->conn, Request(3, 2));
   Deliver(conn_->conn, Request(1, 3));
   EXPECT_EQ(RuxServer_CountPending(), 3);
   RuxServer_ReportStateChange(1, MAIN_STATE_SUSPENDED, true, 0);   /* success: none */
   EXPECT_TRUE(conn_->Quiet());
   RuxServer_ReportStateChange(1, MAIN_STATE_SUSPENDED, false, 2);
   std::vector<uint8_t> a = conn_->Read();
   std::vector<uint8_t> b = conn_->Read();
   EXPECT_EQ(Cookie(a) + Cookie(b), 3u);
   EXPECT_EQ(Error(a), RUX_E_FILE_ACCESS_ERROR);
   EXPECT_EQ(Error(b), RUX_E_FILE_ACCESS_ERROR);
   EXPECT_EQ(RuxServer_CountPending(), 1);   /* the power-off waits on */
   EXPECT_TRUE(conn_->Quiet());
}

TEST_F(RuxStateTest, TheMachineRunningAnswersPowerOnsAndResets)
{
   Deliver(conn_->conn, Request(0, 1));
   Deliver(conn_->conn, Request(2, 2));
   Deliver(conn_->conn, Request(3, 3));
   RuxServer_ReportStateChange(0, MAIN_STATE_POWERED_OFF, true, 0);
   EXPECT_TRUE(conn_->Quiet());
   RuxServer_ReportStateChange(0, MAIN_STATE_POWERED_ON, true, 0);
   std::vector<uint8_t> a = conn_->Read();
   std::vector<uint8_t> b = conn_->Read();
   EXPECT_EQ(Cookie(a) + Cookie(b), 3u);
   EXPECT_EQ(Error(a), 0u);
   EXPECT_EQ(Error(b), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 1);
}

TEST_F(RuxStateTest, TheSystemAgentGoneForAMinuteFailsProgramRuns)
{
   RuxServer_OnAgentStates(1, 0);
   Deliver(conn_->conn, Request(4, 1));
   RuxServer_OnAgentStates(0, 0);
   for (int i = 0; i < 2; i++) {   /* tools state changed: running, stopped */
      std::vector<uint8_t> event = conn_->Read();
      ASSERT_EQ(event.size(), 55u);
      EXPECT_EQ(event[22], RUX_MSGFLAG_EVENT);
      EXPECT_EQ(RuxServerMsg_GetU32(event.data(), 51), RUX_EVENTTYPE_TOOLS_STATE_CHANGED);
   }
   EXPECT_TRUE(RuxServer_IsAgentTimeoutArmed(false));
   fakeNow += 59000000;
   Pass();
   EXPECT_TRUE(conn_->Quiet());
   fakeNow += 1000000;
   Pass();
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 1u);
   EXPECT_EQ(Error(reply), RUX_E_TOOLS_NOT_RUNNING);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxStateTest, TheSystemAgentBackInTimeRemovesTheTimeout)
{
   RuxServer_OnAgentStates(1, 0);
   Deliver(conn_->conn, Request(4, 1));
   RuxServer_OnAgentStates(0, 0);
   fakeNow += 30000000;
   Pass();
   RuxServer_OnAgentStates(1, 0);
   EXPECT_FALSE(RuxServer_IsAgentTimeoutArmed(false));
   fakeNow += 60000000;
   Pass();
   for (int i = 0; i < 3; i++) {   /* the tools-state events */
      EXPECT_EQ(conn_->Read().size(), 55u);
   }
   EXPECT_TRUE(conn_->Quiet());
   EXPECT_EQ(RuxServer_CountPending(), 1);
}

TEST_F(RuxStateTest, SessionAgentWaits)
{
   /* Not running yet: the wait stays until the agent starts. */
   Deliver(conn_->conn, Request(132, 1, Words({0, 0, 0})));
   EXPECT_TRUE(conn_->Quiet());
   RuxServer_OnAgentStates(0, 1);
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 1u);
   EXPECT_EQ(reply.size(), 56u);
   EXPECT_EQ(reply[51], 1);
   /* Running: answered at once. */
   Deliver(conn_->conn, Request(132, 2, Words({0, 0, 0})));
   reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 2u);
   EXPECT_EQ(reply.size(), 56u);
   /* Its own limit of 2 s on the fake clock. */
   RuxServer_OnAgentStates(0, 0);
   Deliver(conn_->conn, Request(132, 3, Words({0, 0, 2})));
   fakeNow += 2000000;
   Pass();
   reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 3u);
   EXPECT_EQ(Error(reply), RUX_E_TIMEOUT);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxStateTest, AHandlerThatAnswersItselfAndFailsIsAnsweredOnce)
{
   RuxServer_OverrideOpcode(77, RepliesThenFails, 0);
   Deliver(conn_->conn, Request(77, 9));
   std::vector<uint8_t> reply = conn_->Read();
   EXPECT_EQ(Cookie(reply), 9u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_TRUE(conn_->Quiet());
}

}  // namespace
