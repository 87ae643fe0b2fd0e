/*
 * ruxServerNotify_test.cpp --
 *
 *    Checkpoint events as clients on sockets receive them: events 0, 4
 *    and 5 send every connection the snapshot event with the machine's
 *    configuration text, the end of a deferred save without a waiting
 *    take sends nothing, nothing is sent without a machine or once it is
 *    powered off, and an event posted while another thread holds the
 *    machine lock arrives from the main loop after that thread lets go.
 *    The machine starting to run sends the snapshot event too, unless a
 *    checkpoint is under way.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/testHelpers/ruxMachineFiles.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

class RuxNotifyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      ASSERT_TRUE(LoadMachineFiles(root_));
      ServerUp(true);
   }
   void TearDown() override
   {
      a_.reset();
      b_.reset();
      ServerUp(false);
      Config_Exit();
   }
   /* Whether m is a snapshot event that carries the configuration text. */
   static bool IsSnapshotEvent(const std::vector<uint8_t> &m)
   {
      if (m.size() < 63 || (m[22] & RUX_MSGFLAG_EVENT) == 0 ||
          RuxServerMsg_GetU32(m.data(), 51) != (uint32_t)RUX_EVENTTYPE_SNAPSHOT_CHANGED) {
         return false;
      }
      std::string bytes(m.begin() + 63, m.end());
      return RuxServerMsg_GetU32(m.data(), 59) == m.size() - 63 &&
             bytes.find("config.version") != std::string::npos;
   }

   TempRoot root_;
   RunningVm vm_;
   std::unique_ptr<PairConnection> a_ = std::make_unique<PairConnection>(true);
   std::unique_ptr<PairConnection> b_ = std::make_unique<PairConnection>(true);
};

TEST_F(RuxNotifyTest, TreeAndSnapshotChangesReachEveryClient)
{
   for (int kind : {0, 4, 5}) {
      SCOPED_TRACE(kind);
      RuxServer_NotifySnapshot(kind);
      EXPECT_TRUE(IsSnapshotEvent(a_->Read()));
      EXPECT_TRUE(IsSnapshotEvent(b_->Read()));
   }
   /* Progress without its key, and a save's end that no take waits for. */
   for (int kind : {1, 2, 3}) {
      RuxServer_NotifySnapshot(kind);
   }
   EXPECT_TRUE(a_->Quiet());
   EXPECT_TRUE(b_->Quiet());
}

TEST_F(RuxNotifyTest, NothingIsSentWithoutARunningMachine)
{
   vm_.vm.runState = MAIN_RUN_POWERED_OFF;
   RuxServer_NotifySnapshot(5);
   EXPECT_TRUE(a_->Quiet());
   VMMain *vm = Main_ReplaceVMMain(nullptr);
   RuxServer_NotifySnapshot(0);
   EXPECT_TRUE(a_->Quiet());
   Main_ReplaceVMMain(vm);
}

TEST_F(RuxNotifyTest, AnEventPostedWhileAnotherThreadHoldsTheMachineWaitsForTheMainLoop)
{
   static bool syncReady = (UserSync_Init(), true);
   (void)syncReady;
   Main_SetMachineLockLive(true);
   std::mutex m;
   std::condition_variable cv;
   bool held = false;
   bool release = false;
   std::thread holder([&] {
      UserRecMutex_Lock(Main_GetMachineLock());
      std::unique_lock<std::mutex> l(m);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      UserRecMutex_Unlock(Main_GetMachineLock());
   });
   {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return held; });
   }
   RuxServer_NotifySnapshot(5);   /* queued: the lock is not free */
   uint8_t byte;
   EXPECT_LT(recv(a_->peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK), 0);
   {
      std::lock_guard<std::mutex> l(m);
      release = true;
      cv.notify_all();
   }
   holder.join();
   EXPECT_TRUE(IsSnapshotEvent(a_->Read()));
   EXPECT_TRUE(a_->Quiet());
   Main_SetMachineLockLive(false);
}

TEST_F(RuxNotifyTest, TheMachineRunningSendsTheSnapshotEventOutsideCheckpoints)
{
   RuxServer_ReportStateChange(0, MAIN_STATE_POWERED_ON, true, 0);
   EXPECT_TRUE(IsSnapshotEvent(a_->Read()));
   EXPECT_TRUE(IsSnapshotEvent(b_->Read()));
   vm_.ckpt.phase = CHECKPOINT_PHASE_RESUMING;
   RuxServer_ReportStateChange(0, MAIN_STATE_POWERED_ON, true, 0);
   EXPECT_TRUE(a_->Quiet());
   vm_.ckpt.phase = CHECKPOINT_PHASE_IDLE;
}

}  // namespace
