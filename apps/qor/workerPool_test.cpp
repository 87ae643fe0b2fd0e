/*
 * workerPool_test.cpp --
 *
 *    Tests of the worker pool: the thread cap, queue shares, draining by
 *    queue and by key, completions on the poll loop's thread, and the
 *    join of every worker at exit.
 */
#include "qor/workerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pollDefault/poll.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

// Exercises the worker pool against a real default poll loop, with a new loop and pool for each
// test. The test's own thread initialises the pool and pumps the loop, so thread ids recorded by
// the callbacks show whether an item ran on a worker or on this thread. Counters gather those ids
// and totals, while gates hold workers busy so that a test can fix what is running and what is
// still queued. Pumping leaves the work to the workers, whereas draining may run it on the calling
// thread, so each test picks the one its assertions need.
class WorkerPoolTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      UserSync_Init();
      VThread_Init(VTHREAD_INVALID_ID, "main");
      WorkerPool_Exit();   // a pool of an earlier test completes on a loop that has gone
      // The loop must be installed before the pool, whose init registers its completion event with
      // it; teardown goes in the reverse order.
      Poll_InitDefault();
      ASSERT_TRUE(WorkerPool_Init());
   }
   void TearDown() override
   {
      WorkerPool_Exit();
      Poll_Exit();
   }

   /* Runs the poll loop until cond holds; false after a generous bound. */
   template <class F>
   bool PumpUntil(F cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!cond()) {
         // The deadline is checked only between passes, so a lost completion fails the test
         // instead of looping forever.
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      return true;
   }
};

// Shared by callbacks on several threads: the numbers are atomic, the vectors need the lock. It
// lives on the test's stack, so its items must be finished before it goes out of scope.
struct Counters {
   std::atomic<int> running{0};
   std::atomic<int> maxRunning{0};
   std::atomic<int> ran{0};
   std::atomic<int> completed{0};
   std::mutex lock;
   std::vector<std::thread::id> workThreads;
   std::vector<std::thread::id> completionThreads;
};

void
CountingWork(void *data)
{
   Counters *c = static_cast<Counters *>(data);
   int now = ++c->running;
   int seen = c->maxRunning.load();
   // A failed exchange reloads seen. With now 3 and seen 1, another thread storing 2 causes a
   // retry that stores 3; had it stored 4, the loop ends and 4 stays.
   while (now > seen && !c->maxRunning.compare_exchange_weak(seen, now)) {
   }
   // Stretches the item so that two running at once would overlap and show in maxRunning.
   for (int i = 0; i < 200; i++) {
      std::this_thread::yield();
   }
   {
      std::lock_guard<std::mutex> hold(c->lock);
      c->workThreads.push_back(std::this_thread::get_id());
   }
   --c->running;
   // Raised last: whoever reads the full count knows that the thread ids are already recorded.
   ++c->ran;
}

void
CountingCompletion(void *data)
{
   Counters *c = static_cast<Counters *>(data);
   std::lock_guard<std::mutex> hold(c->lock);
   c->completionThreads.push_back(std::this_thread::get_id());
   ++c->completed;
}

/* Holds a worker until opened. */
struct Gate {
   std::atomic<bool> entered{false};
   std::atomic<bool> open{false};
};

// Reports that it has started, then occupies its thread until the gate opens; draining its item
// with the gate closed would never return.
void
GateWork(void *data)
{
   Gate *g = static_cast<Gate *>(data);
   g->entered = true;
   while (!g->open.load()) {
      std::this_thread::yield();
   }
}

}  // namespace

TEST_F(WorkerPoolTest, TheCapIsTheSumOfSharesAtMostFiftyNine)
{
   struct Case {
      std::vector<uint32_t> shares;
      uint32_t cap;
   };
   const Case cases[] = {{{1}, 1}, {{40, 30}, 59}, {{2, 3, 4}, 9}, {{59, 1}, 59}};
   for (const Case &c : cases) {
      // Each case needs a new pool because the cap keeps the shares of closed queues. Shares 40
      // and 30 add up to 70 and are cut to 59.
      WorkerPool_Exit();
      ASSERT_TRUE(WorkerPool_Init());
      std::vector<WorkerQueue *> queues;
      for (uint32_t s : c.shares) {
         queues.push_back(WorkerPool_OpenQueue(s));
      }
      EXPECT_EQ(WorkerPool_ThreadCap(), c.cap);
      for (WorkerQueue *q : queues) {
         WorkerPool_CloseQueue(q);
      }
      /* Closing does not lower the cap. */
      EXPECT_EQ(WorkerPool_ThreadCap(), c.cap);
   }
}

TEST_F(WorkerPoolTest, AShareOneQueueNeverRunsTwoItemsAtOnceAndCompletesOnThePollThread)
{
   WorkerQueue *wide = WorkerPool_OpenQueue(6);
   WorkerQueue *narrow = WorkerPool_OpenQueue(1);
   /* Start idle workers through the wide queue. */
   Counters warm;
   for (int i = 0; i < 12; i++) {
      WorkerPool_Submit(wide, WORKERPOOL_NO_KEY, CountingWork, &warm, nullptr, nullptr);
   }
   WorkerPool_Drain(wide);
   ASSERT_GE(WorkerPool_ThreadCount(), 1u);

   Counters c;
   const int n = 40;
   // Submitting from another thread shows that completions follow the poll loop's thread, not the
   // submitter's.
   std::thread submitter([&] {
      for (int i = 0; i < n; i++) {
         WorkerPool_Submit(narrow, WORKERPOOL_NO_KEY, CountingWork, &c, CountingCompletion, &c);
      }
   });
   submitter.join();
   // Pumped, not drained: a drain could run items on this thread and break the workThreads check
   // below.
   ASSERT_TRUE(PumpUntil([&] { return c.completed.load() == n; }));
   EXPECT_EQ(c.ran.load(), n);
   EXPECT_EQ(c.maxRunning.load(), 1);
   std::lock_guard<std::mutex> hold(c.lock);
   for (std::thread::id t : c.completionThreads) {
      EXPECT_EQ(t, std::this_thread::get_id());
   }
   for (std::thread::id t : c.workThreads) {
      EXPECT_NE(t, std::this_thread::get_id());
   }
   WorkerPool_CloseQueue(narrow);
   WorkerPool_CloseQueue(wide);
}

TEST_F(WorkerPoolTest, DrainingRunsQueuedItemsOnTheDrainingThreadAndTheirCompletions)
{
   WorkerQueue *q = WorkerPool_OpenQueue(1);
   Gate gate;
   Counters c;
   WorkerPool_Submit(q, WORKERPOOL_NO_KEY, GateWork, &gate, CountingCompletion, &c);
   // The worker must hold the gate item before the drain starts, or the drain could take it and
   // spin on this thread.
   while (!gate.entered.load()) {
      std::this_thread::yield();
   }
   /* The queue's one share is busy: these stay queued. */
   for (int i = 0; i < 3; i++) {
      WorkerPool_Submit(q, WORKERPOOL_NO_KEY, CountingWork, &c, CountingCompletion, &c);
   }
   // The gate opens only after the other three items have run. The one allowed worker is stuck in
   // it, so a drain that merely waited would hang here.
   std::thread opener([&] {
      while (c.ran.load() != 3) {
         std::this_thread::yield();
      }
      gate.open = true;
   });
   WorkerPool_Drain(q);
   opener.join();
   // The gate item and three counting items, completed without a pass of the poll loop.
   EXPECT_EQ(c.completed.load(), 4);
   std::lock_guard<std::mutex> hold(c.lock);
   // GateWork records no thread id, so three are expected, not four.
   ASSERT_EQ(c.workThreads.size(), 3u);
   for (std::thread::id t : c.workThreads) {
      EXPECT_EQ(t, std::this_thread::get_id());
   }
   for (std::thread::id t : c.completionThreads) {
      EXPECT_EQ(t, std::this_thread::get_id());
   }
   WorkerPool_CloseQueue(q);
}

TEST_F(WorkerPoolTest, DrainingAKeyWaitsForThatKeyOnly)
{
   WorkerQueue *q = WorkerPool_OpenQueue(4);
   uint64_t mine = WorkerPool_NewKey();
   uint64_t other = WorkerPool_NewKey();
   EXPECT_NE(mine, other);
   Gate gate;
   Counters c, o;
   WorkerPool_Submit(q, other, GateWork, &gate, CountingCompletion, &o);
   for (int i = 0; i < 8; i++) {
      WorkerPool_Submit(q, mine, CountingWork, &c, CountingCompletion, &c);
   }
   // The other key's gate is still closed, so a drain that waited for every item would never
   // return.
   WorkerPool_DrainKey(mine);
   EXPECT_EQ(c.completed.load(), 8);
   EXPECT_EQ(o.completed.load(), 0);
   gate.open = true;
   WorkerPool_DrainKey(other);
   EXPECT_EQ(o.completed.load(), 1);
   WorkerPool_CloseQueue(q);
}

TEST_F(WorkerPoolTest, ExitJoinsEveryStartedWorker)
{
   WorkerQueue *q = WorkerPool_OpenQueue(8);
   Counters c;
   for (int i = 0; i < 64; i++) {
      WorkerPool_Submit(q, WORKERPOOL_NO_KEY, CountingWork, &c, nullptr, nullptr);
   }
   WorkerPool_Drain(q);
   // Read before the exit, after which the count is 0.
   uint32_t started = WorkerPool_ThreadCount();
   EXPECT_GE(started, 1u);
   EXPECT_LE(started, 8u);
   WorkerPool_CloseQueue(q);
   WorkerPool_Exit();
   EXPECT_EQ(WorkerPool_ThreadCount(), 0u);
   EXPECT_EQ(c.ran.load(), 64);
   /* Every worker's thread-table entry was released: a new pool can take them all again. */
   ASSERT_TRUE(WorkerPool_Init());
   WorkerQueue *again = WorkerPool_OpenQueue(8);
   for (int i = 0; i < 64; i++) {
      WorkerPool_Submit(again, WORKERPOOL_NO_KEY, CountingWork, &c, nullptr, nullptr);
   }
   WorkerPool_Drain(again);
   // The counters carry over from the first pool: 64 + 64.
   EXPECT_EQ(c.ran.load(), 128);
   WorkerPool_CloseQueue(again);
}

/*
 * Idle workers are woken one per submitted item: rounds of one to six
 * items, submitted from this thread or from another, each reach their
 * completion while the six started workers go idle and wake again and
 * again; a lost wake-up leaves an item queued and the round never ends.
 */
TEST_F(WorkerPoolTest, ItemsSubmittedToIdleWorkersAllRunInEveryRound)
{
   const int kWorkers = 6;
   WorkerQueue *q = WorkerPool_OpenQueue(kWorkers);
   Gate gates[kWorkers];
   for (Gate &g : gates) {
      WorkerPool_Submit(q, WORKERPOOL_NO_KEY, GateWork, &g, nullptr, nullptr);
   }
   // Every gate must be entered before one opens. A worker released early could take a second gate
   // item, and fewer than six might be started.
   for (Gate &g : gates) {
      while (!g.entered.load()) {
         std::this_thread::yield();
      }
   }
   for (Gate &g : gates) {
      g.open = true;
   }
   WorkerPool_Drain(q);
   ASSERT_EQ(WorkerPool_ThreadCount(), (uint32_t)kWorkers);

   Counters c;
   int expected = 0;
   for (int round = 0; round < 400; round++) {
      // Cycles through 1 to 6: round 0 gives 1, round 5 gives 6, round 6 gives 1 again. Even
      // rounds thus submit 1, 3 or 5 items from this thread, odd rounds 2, 4 or 6 from another.
      int k = 1 + round % kWorkers;
      auto submit = [&] {
         for (int i = 0; i < k; i++) {
            // With no work function, the item passes through the pool just to deliver its
            // completion.
            WorkerPool_Submit(q, WORKERPOOL_NO_KEY, nullptr, nullptr, CountingCompletion, &c);
         }
      };
      if (round % 2 == 0) {
         submit();
      } else {
         std::thread other(submit);
         other.join();
      }
      // The completion count is never reset, so the target is a running total: 1, 3, 6, 10 after
      // the first four rounds.
      expected += k;
      ASSERT_TRUE(PumpUntil([&] { return c.completed.load() == expected; })) << "round " << round;
   }
   EXPECT_EQ(WorkerPool_ThreadCount(), (uint32_t)kWorkers);
   WorkerPool_CloseQueue(q);
}
