/*
 * mainCall_test.cpp --
 *
 *    The main-thread call between real threads: two callers of one record
 *    are served one after the other, each with its own work; an owner that
 *    gives up while a call waits makes it return false and the record stays
 *    failed, while one that gives up after the call ran leaves it done; a
 *    record never set up returns false without waiting; many
 *    calls in a row, each on a record freed as soon as its call returns,
 *    lose no wake-up and leave the poll thread nothing to touch. The test's
 *    thread plays the poll thread of the real-time class.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "deviceHarness.h"
#include "qor/poll/mainCall.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "thread/vthread.h"

namespace {

struct Work {
   MainCall *call;
   int tag;
   std::atomic<int> *inside;
   std::atomic<bool> ranAlone{true};
   std::atomic<bool> ranUnderGlobalLock{false};
   std::atomic<int> requester{-2};
   std::atomic<bool> result{false};
   std::atomic<bool> finished{false};
   int callerId = -1;
};

void
DoWork(void *data)
{
   auto *w = static_cast<Work *>(data);
   if (w->inside->fetch_add(1) != 0) {
      w->ranAlone = false;
   }
   w->ranUnderGlobalLock = Main_HoldsGlobalLock();
   w->requester = w->call->requester;
   w->inside->fetch_sub(1);
}

void
Caller(void *data)
{
   auto *w = static_cast<Work *>(data);
   w->callerId = VThread_GetCurrentId();
   w->result = MainCall_Run(w->call, DoWork, w, 0);
   w->finished = true;
}

class MainCallTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Poll_StartMultithreaded();
      Main_EnableGlobalLock(true);
   }
   void TearDown() override
   {
      Main_EnableGlobalLock(false);
      Poll_StopMultithreaded();
      DeviceHarness::TearDown();
   }
   /* Plays the poll thread of the real-time class until done() (bounded). */
   template <typename Done>
   void PollUntil(Done done)
   {
      for (int i = 0; i < 20000 && !done(); i++) {
         Poll_LoopOnce(QORPOLL_CS_REALTIME, 1000, nullptr);
      }
      ASSERT_TRUE(done());
   }
};

TEST_F(MainCallTest, TwoCallersAreServedOneAfterTheOther)
{
   MainCall call{};
   MainCall_Init(&call, 80);
   std::atomic<int> inside{0};
   Work a, b;
   a.call = b.call = &call;
   a.tag = 1;
   b.tag = 2;
   a.inside = b.inside = &inside;
   VThreadID ta = VThread_CreateThread(Caller, &a, -1, "mainCallA");
   VThreadID tb = VThread_CreateThread(Caller, &b, -1, "mainCallB");
   ASSERT_GE(ta, 0);
   ASSERT_GE(tb, 0);
   PollUntil([&] { return a.finished && b.finished; });
   VThread_DestroyThread(ta);
   VThread_DestroyThread(tb);
   for (Work *w : {&a, &b}) {
      EXPECT_TRUE(w->result) << w->tag;
      EXPECT_TRUE(w->ranAlone) << w->tag;
      EXPECT_TRUE(w->ranUnderGlobalLock) << w->tag;
      EXPECT_EQ(w->requester, w->callerId) << w->tag;   // the record held this caller's call
   }
   EXPECT_EQ(call.state, MAINCALL_IDLE);
   EXPECT_EQ(call.requester, -1);
   UserRecMutex_Destroy(&call.inner);
   UserMutex_Destroy(&call.outer);
}

TEST_F(MainCallTest, AnOwnerThatGivesUpEndsTheWaitingCall)
{
   MainCall call{};
   MainCall_Init(&call, 80);
   std::atomic<int> inside{0};
   Work w;
   w.call = &call;
   w.inside = &inside;
   VThreadID t = VThread_CreateThread(Caller, &w, -1, "mainCallWait");
   ASSERT_GE(t, 0);
   /* Wait (bounded) until the call is queued, without running the poll class. */
   auto queued = [&call] {
      UserRecMutex_Lock(&call.inner);
      bool is = call.state == MAINCALL_QUEUED;
      UserRecMutex_Unlock(&call.inner);
      return is;
   };
   for (int i = 0; i < 10000000 && !queued(); i++) {
      std::this_thread::yield();
   }
   ASSERT_EQ(call.state, MAINCALL_QUEUED);
   MainCall_SetFailed(&call);
   VThread_DestroyThread(t);
   EXPECT_TRUE(w.finished);
   EXPECT_FALSE(w.result);
   EXPECT_EQ(call.state, MAINCALL_FAILED);
   /* The queued callback still comes and does nothing. */
   Poll_LoopOnce(QORPOLL_CS_REALTIME, 0, nullptr);
   EXPECT_EQ(call.state, MAINCALL_FAILED);
   EXPECT_EQ(w.requester, -2);
   EXPECT_FALSE(MainCall_Run(&call, DoWork, &w, 0));
   UserRecMutex_Destroy(&call.inner);
   UserMutex_Destroy(&call.outer);
}

/*
 * The owner gives up just as the call has run, before its caller wakes:
 * the test holds the record's lock over the poll pass (the callback takes
 * it again, being on the same thread), so the caller cannot leave before
 * the give-up lands on the finished call. The call ran and says so; only
 * later calls are refused.
 */
TEST_F(MainCallTest, AGiveUpAfterTheCallRanLeavesItDone)
{
   MainCall call{};
   MainCall_Init(&call, 80);
   std::atomic<int> inside{0};
   Work w;
   w.call = &call;
   w.inside = &inside;
   VThreadID t = VThread_CreateThread(Caller, &w, -1, "mainCallDone");
   ASSERT_GE(t, 0);
   /* Bounded: until the caller sleeps on its queued call, then keep its lock. */
   bool sleeping = false;
   for (int i = 0; i < 10000000 && !sleeping; i++) {
      UserRecMutex_Lock(&call.inner);
      sleeping = call.waiting;
      if (!sleeping) {
         UserRecMutex_Unlock(&call.inner);
         std::this_thread::yield();
      }
   }
   ASSERT_TRUE(sleeping);
   for (int i = 0; i < 20000 && call.state != MAINCALL_DONE; i++) {
      Poll_LoopOnce(QORPOLL_CS_REALTIME, 1000, nullptr);
   }
   EXPECT_EQ(call.state, MAINCALL_DONE);
   MainCall_SetFailed(&call);
   EXPECT_EQ(call.state, MAINCALL_DONE);
   UserRecMutex_Unlock(&call.inner);
   VThread_DestroyThread(t);
   EXPECT_TRUE(w.finished);
   EXPECT_TRUE(w.result);
   EXPECT_EQ(w.requester, w.callerId);
   EXPECT_EQ(call.state, MAINCALL_FAILED);
   EXPECT_FALSE(MainCall_Run(&call, DoWork, &w, 0));
   UserRecMutex_Destroy(&call.inner);
   UserMutex_Destroy(&call.outer);
}

void
Count(void *data)
{
   static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

/*
 * Round trips back to back, with nothing to do: the poll thread often
 * finishes a call before its caller sleeps, and a lost wake-up leaves the
 * caller asleep (the bounded poll below then fails and the record is
 * given up, which ends the wait). Each record is freed as soon as its call
 * returns, so a callback that touched it after that is a use after free.
 */
TEST_F(MainCallTest, ManyCallsInARowLoseNoWakeUp)
{
   constexpr int kCalls = 3000;
   struct Loop {
      std::atomic<int> ran{0};
      std::atomic<int> returnedTrue{0};
      std::atomic<int> done{0};
      std::atomic<MainCall *> current{nullptr};
   } loop;
   auto body = [](void *data) {
      auto *l = static_cast<Loop *>(data);
      for (int i = 0; i < kCalls; i++) {
         auto call = std::make_unique<MainCall>();
         MainCall_Init(call.get(), 80);
         l->current = call.get();
         bool ran = MainCall_Run(call.get(), Count, &l->ran, 0);
         l->current = nullptr;
         MainCall_Destroy(call.get());
         if (!ran) {
            break;   /* given up: the test fails on the count */
         }
         l->returnedTrue++;
      }
      l->done = 1;
   };
   VThreadID t = VThread_CreateThread(body, &loop, -1, "mainCallLoop");
   ASSERT_GE(t, 0);
   /* Stuck: no call has come back for a long while (the whole run takes well under that). */
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   for (int seen = 0; loop.done == 0 && std::chrono::steady_clock::now() < deadline;) {
      Poll_LoopOnce(QORPOLL_CS_REALTIME, 100, nullptr);
      if (loop.returnedTrue != seen) {
         seen = loop.returnedTrue;
         deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      }
   }
   if (loop.done == 0) {
      /* A caller asleep with its call run: end its wait so the thread can be joined. */
      MainCall *stuck = loop.current.load();
      if (stuck != nullptr) {
         MainCall_SetFailed(stuck);
      }
   }
   VThread_DestroyThread(t);
   EXPECT_EQ(loop.ran, kCalls);
   EXPECT_EQ(loop.returnedTrue, kCalls);
}

TEST_F(MainCallTest, ARecordNeverSetUpReturnsFalseAtOnce)
{
   MainCall call{};
   std::atomic<int> inside{0};
   Work w;
   w.call = &call;
   w.inside = &inside;
   EXPECT_FALSE(MainCall_Run(&call, DoWork, &w, 0));
   EXPECT_EQ(w.requester, -2);
}

}  // namespace
