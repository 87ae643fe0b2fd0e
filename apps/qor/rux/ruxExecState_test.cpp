/*
 * ruxExecState_test.cpp --
 *
 *    The automation server's execution reports: the execution state pair
 *    read back from the machine's VMDB tree by a second context for every
 *    report kind and stop reason, the one-shot waiter, the pauses the core
 *    asks for (by setting and replay end behaviour) against a recording
 *    double of the core's pauses, client pauses (opcodes 122, 123) and the
 *    record/replay events as a connection receives them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxReplay.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/testHelpers/ruxMachineFiles.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ssl/sockConn.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

using namespace ruxtest;

namespace {

std::vector<std::string> gPauseCalls;
std::vector<std::string> gWaiterStates;

const MainPauseOps kPauseDouble = {
   [] { gPauseCalls.push_back("pause"); },
   [](MainPauseDoneFn done, const char *reason) {
      gPauseCalls.push_back(std::string("pauseWithDone:") + reason);
      done(7, true);
   },
};

class RuxExecStateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      ASSERT_TRUE(LoadMachineFiles(root_));
      ServerUp(true);
      RuxServer_ResetExecState();
      oldPause_ = Main_SetPauseOps(&kPauseDouble);
      gPauseCalls.clear();
      gWaiterStates.clear();
   }
   void TearDown() override
   {
      Main_SetPauseOps(oldPause_);
      RuxServer_ResetExecState();
      ServerUp(false);
      Config_Exit();
   }
   static uint32_t EventType(const std::vector<uint8_t> &m)
   {
      return m.size() >= 55 && (m[22] & 2) != 0 ? RuxServerMsg_GetU32(m.data(), 51) : 0;
   }

   TempRoot root_;
   RunningVm vm_;
   const MainPauseOps *oldPause_ = nullptr;
};

struct StateCase {
   int kind;
   int32_t stopReason;
   const char *state;
   const char *reason;
};

TEST_F(RuxExecStateTest, EachReportKindPublishesItsStateAndReason)
{
   static bool syncReady = (UserSync_Init(), true);   /* the machine's state lock */
   (void)syncReady;
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", root_.path("vm.qor").c_str()));
   VmdbCtx *peer = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &peer));
   const std::vector<StateCase> cases = {
      {3, 2, "sync", "starting"},      {7, 0, "sync", "starting"},
      {4, 3, "running", "starting"},   {5, 0, "running", "starting"},
      {8, 5, "running", "starting"},   {6, 0, "none", "starting"},
      {6, 1, "none", "divergence"},    {6, 2, "none", "reset"},
      {6, 3, "none", "disconnected"},  {6, 4, "none", "partial_hw_failure"},
      {6, 5, "none", "user_initiated"}, {2, 2, "none", "reset"},
      {9, 5, "none", "user_initiated"},
   };
   RuxServer_SetExecStateWaiter([](const RuxExecStateRecord *r) {
      gWaiterStates.push_back(r->state);
   });
   for (const StateCase &c : cases) {
      SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.stopReason));
      vm_.vm.stopReason = c.stopReason;
      EXPECT_TRUE(RuxServer_PublishExecState(c.kind));
      char state[64] = "";
      char reason[64] = "";
      EXPECT_EQ(0, Vmdb_Get(peer, RUX_EXECSTATE_PATH_STATE, state, sizeof state));
      EXPECT_EQ(0, Vmdb_Get(peer, RUX_EXECSTATE_PATH_REASON, reason, sizeof reason));
      EXPECT_STREQ(state, c.state);
      EXPECT_STREQ(reason, c.reason);
   }
   /* The waiter saw only the first publication. */
   EXPECT_EQ(gWaiterStates, std::vector<std::string>{"sync"});
   Vmdb_FreeCtx(peer);
   VmVmdb_Shutdown();
}

TEST_F(RuxExecStateTest, CorePausesFollowTheSettingAndTheReplayEndBehaviour)
{
   PairConnection c(true);
   /* Behaviour 0: the core pauses with a completion; the count stays 0. */
   RuxServer_RequestPause();
   EXPECT_EQ(gPauseCalls, std::vector<std::string>{std::string("pauseWithDone:") +
                                                   RUX_PAUSE_REASON});
   EXPECT_EQ(RuxServer_GetPauseCount(), 0u);
   /* The setting on: the core's own pause, whatever the behaviour. */
   Config_SetBool(true, RUX_SETTING_CORE_PAUSE);
   RuxServer_SetReplayEndBehavior(1);
   RuxServer_RequestPause();
   EXPECT_EQ(gPauseCalls.back(), "pause");
   Config_SetBool(false, RUX_SETTING_CORE_PAUSE);
   /* Another behaviour pauses nothing. */
   RuxServer_SetReplayEndBehavior(4);
   RuxServer_RequestPause();
   EXPECT_EQ(gPauseCalls.size(), 2u);
   EXPECT_TRUE(c.Quiet());
   /* Behaviour 1: the count and a busy section; only the first sends event 24 (true). */
   RuxServer_SetReplayEndBehavior(1);
   RuxServer_RequestPause();
   std::vector<uint8_t> event = c.Read();
   ASSERT_EQ(event.size(), 56u);
   EXPECT_EQ(EventType(event), (uint32_t)RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED);
   EXPECT_EQ(event[55], 1);
   RuxServer_RequestPause();
   EXPECT_TRUE(c.Quiet());
   EXPECT_EQ(RuxServer_GetPauseCount(), 2u);
   EXPECT_EQ(vm_.vm.busyCount, 2);
}

TEST_F(RuxExecStateTest, TwoClientPausesAndOneUnpauseEndUnpausedWithTwoEvents)
{
   PairConnection c(true);
   std::vector<std::pair<uint32_t, uint8_t>> events;   /* type, state */
   int replies = 0;
   auto drain = [&] {
      while (!c.Quiet()) {
         std::vector<uint8_t> m = c.Read();
         if (EventType(m) != 0) {
            events.emplace_back(EventType(m), m.size() > 55 ? m[55] : 0xFF);
         } else {
            EXPECT_EQ(Error(m), 0u);
            replies++;
         }
      }
   };
   for (uint32_t opcode : {122u, 122u, 123u}) {
      Deliver(c.conn, Request(opcode, opcode));
      drain();
   }
   EXPECT_EQ(replies, 3);
   EXPECT_EQ(RuxServer_GetPauseCount(), 0u);
   EXPECT_EQ(vm_.vm.busyCount, 0);
   const std::vector<std::pair<uint32_t, uint8_t>> want = {{24, 1}, {24, 0}};
   EXPECT_EQ(events, want);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxExecStateTest, RecordReplayChangesAreSentAsEventsInOrder)
{
   PairConnection c(true);
   /* Recording starts: the snapshot event and event 12 come from the main loop. */
   RuxServer_UpdateRecordReplay(true, false, 0);
   std::vector<uint8_t> snapshot = c.Read();
   EXPECT_EQ(EventType(snapshot), (uint32_t)RUX_EVENTTYPE_SNAPSHOT_CHANGED);
   std::vector<uint8_t> started = c.Read();
   ASSERT_EQ(started.size(), 63u);
   EXPECT_EQ(EventType(started), (uint32_t)RUX_EVENTTYPE_VM_START_RECORDING);
   EXPECT_EQ(RuxServerMsg_GetU32(started.data(), 55), 1u);
   EXPECT_EQ(RuxServerMsg_GetU32(started.data(), 59), 0u);
   /* The same flags again: nothing. */
   RuxServer_UpdateRecordReplay(true, false, 0);
   EXPECT_TRUE(c.Quiet());
   /* Recording to replaying: 13, then 14, each with the new word. */
   RuxServer_UpdateRecordReplay(false, true, 0);
   std::vector<uint8_t> stopped = c.Read();
   std::vector<uint8_t> playing = c.Read();
   EXPECT_EQ(EventType(stopped), (uint32_t)RUX_EVENTTYPE_VM_STOP_RECORDING);
   EXPECT_EQ(RuxServerMsg_GetU32(stopped.data(), 55), 2u);
   EXPECT_EQ(EventType(playing), (uint32_t)RUX_EVENTTYPE_VM_START_PLAYBACK);
   EXPECT_EQ(RuxServerMsg_GetU32(playing.data(), 55), 2u);
   /* Replaying ends: 15 with the reason. */
   RuxServer_UpdateRecordReplay(false, false, 9);
   std::vector<uint8_t> ended = c.Read();
   EXPECT_EQ(EventType(ended), (uint32_t)RUX_EVENTTYPE_VM_STOP_PLAYBACK);
   EXPECT_EQ(RuxServerMsg_GetU32(ended.data(), 55), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(ended.data(), 59), 9u);
   EXPECT_TRUE(c.Quiet());
}

TEST_F(RuxExecStateTest, OpcodesThatAreNeverSupportedAnswerSix)
{
   PairConnection c(true);
   for (uint32_t opcode : {118u, 119u, 120u}) {
      Deliver(c.conn, Request(opcode, opcode));
      std::vector<uint8_t> reply = c.Read();
      EXPECT_EQ(Cookie(reply), opcode);
      EXPECT_EQ(Error(reply), (uint32_t)RUX_E_NOT_SUPPORTED);
   }
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

}  // namespace
