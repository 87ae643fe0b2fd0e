/*
 * userlock_test.cpp --
 *
 *    Tests of the user-level locks: mutexes and their recursive form under
 *    contention, the condition variable's wake-up order and a
 *    producer/consumer queue, events, semaphores woken by window input, and
 *    the pool's limits.
 */
#include "sync/userlock.h"
#include "sync/userlockInt.h"

#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "sync/testHelpers/runThreads.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

/*
 * The pool lives for the whole test program. Threads that the tests start
 * are adopted by the thread table on first use; the main thread reaps
 * their entries after each test so the pool of ids never runs out.
 */
class UserLockTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      VThread_Init(-1, nullptr);
      UserSync_Init();
   }
   static void TearDownTestSuite() { UserSync_Exit(); }
   void TearDown() override { VThread_CheckWatchedThreads(); }
};


uint32_t
Byte(const UserCondVar &cv, int i)
{
   return (Atomic_Read32(&cv.word) >> (8 * i)) & 0xFF;
}

/* Waits (yielding) until pred holds; false after ten seconds. */
template <typename Pred>
bool
Eventually(Pred pred)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

} // namespace

TEST_F(UserLockTest, MutexCounterUnderContention)
{
   UserMutex m;
   UserMutex_Init(&m, 7);
   EXPECT_EQ(m.rank, 7u);
   long counter = 0;
   RunThreads(8, [&](int) {
      for (int i = 0; i < 20000; i++) {
         UserMutex_Lock(&m);
         counter++;
         UserMutex_Unlock(&m);
      }
   });
   EXPECT_EQ(counter, 8L * 20000);
   EXPECT_EQ(Atomic_Read32(&m.lockWord), 0u);
   UserMutex_Destroy(&m);
}

TEST_F(UserLockTest, UncontendedUnlockMakesNoKernelCall)
{
   UserMutex m;
   UserMutex_Init(&m, 0);
   Semaphore *sem = &userSyncPool->shared[m.semaphore].semaphore;
   int fd = PlatHandle_GetFd((PlatHandle)sem->event);
   ASSERT_GE(fd, 0);
   for (int i = 0; i < 3; i++) {
      UserMutex_Lock(&m);
      EXPECT_EQ(Atomic_Read32(&m.lockWord), 1u);
      UserMutex_Unlock(&m);
      EXPECT_EQ(Atomic_Read32(&m.lockWord), 0u);
   }
   /* The shared semaphore was never signalled: no count, event not set. */
   EXPECT_EQ(Atomic_Read32(&sem->count), 0u);
   struct pollfd p = {fd, POLLIN, 0};
   EXPECT_EQ(poll(&p, 1, 0), 0);

   UserMutex other;
   UserMutex_Init(&other, 0);
   EXPECT_NE(other.semaphore, m.semaphore);
   UserMutex_Destroy(&other);
   UserMutex_Destroy(&m);
}

/*
 * An unlock with a queued waiter hands the mutex over, whether the waiter
 * still looks for the signal (the spin budget) or sleeps already (none).
 */
TEST_F(UserLockTest, QueuedWaiterGetsTheMutexSpinningOrAsleep)
{
   const uint32_t saved = userSyncPool->spinCount;
   for (uint32_t spin : {0u, (uint32_t)USERSYNC_SPIN_COUNT}) {
      SCOPED_TRACE(spin);
      userSyncPool->spinCount = spin;
      UserMutex m;
      UserMutex_Init(&m, 0);
      UserMutex_Lock(&m);
      std::atomic<bool> got{false};
      std::thread waiter([&] {
         UserMutex_Lock(&m);
         got = true;
         UserMutex_Unlock(&m);
      });
      ASSERT_TRUE(Eventually([&] { return Atomic_Read32(&m.lockWord) == 2; }));
      EXPECT_FALSE(got.load());
      UserMutex_Unlock(&m);
      waiter.join();
      EXPECT_TRUE(got.load());
      EXPECT_EQ(Atomic_Read32(&m.lockWord), 0u);
      EXPECT_EQ(Atomic_Read32(&userSyncPool->shared[m.semaphore].semaphore.count), 0u);
      UserMutex_Destroy(&m);
   }
   userSyncPool->spinCount = saved;
}

/*
 * The mutex's hand-over signal leaves the event alone while nobody sleeps
 * on it (a spinning taker finds the count) and sets it for a sleeper, whose
 * one bounded wait would otherwise last its whole minute and fail.
 */
TEST_F(UserLockTest, HandOverSignalSetsTheEventOnlyForASleeper)
{
   Semaphore sem;
   Semaphore_Init(&sem);
   int fd = PlatHandle_GetFd((PlatHandle)sem.event);
   ASSERT_GE(fd, 0);
   SemaphoreSignalSleepers(&sem);
   EXPECT_EQ(Atomic_Read32(&sem.count), 1u);
   struct pollfd p = {fd, POLLIN, 0};
   EXPECT_EQ(poll(&p, 1, 0), 0);
   EXPECT_TRUE(Semaphore_TryDown(&sem));

   std::atomic<bool> woken{false};
   std::thread sleeper([&] { woken = Semaphore_TimedWait(&sem, 0, 60 * 1000 * 1000); });
   ASSERT_TRUE(Eventually([&] { return Atomic_Read32(&sem.sleepers) == 1; }));
   SemaphoreSignalSleepers(&sem);
   sleeper.join();
   EXPECT_TRUE(woken.load());
   EXPECT_EQ(Atomic_Read32(&sem.count), 0u);
   EXPECT_EQ(Atomic_Read32(&sem.sleepers), 0u);
   Semaphore_Destroy(&sem);
}

TEST_F(UserLockTest, RecursiveMutexNestedUnderContention)
{
   UserRecMutex m;
   UserRecMutex_Init(&m, 0);
   long counter = 0;
   RunThreads(6, [&](int) {
      for (int i = 0; i < 5000; i++) {
         UserRecMutex_Lock(&m);
         UserRecMutex_Lock(&m);
         counter++;
         UserRecMutex_Unlock(&m);
         EXPECT_EQ(Atomic_Read32(&m.mutex.lockWord) >= 1, true);
         counter++;
         UserRecMutex_Unlock(&m);
      }
   });
   EXPECT_EQ(counter, 6L * 5000 * 2);
   EXPECT_EQ(Atomic_Read32(&m.owner), (uint32_t)-1);
   EXPECT_EQ(m.count, 0);
   UserRecMutex_Destroy(&m);
}

TEST_F(UserLockTest, CondVarSignalWithoutWaiterIsLost)
{
   UserCondVar cv;
   UserCondVar_Init(&cv);
   EXPECT_EQ(Atomic_Read32(&cv.word), 0x0000FFFFu);
   UserCondVar_Signal(&cv);
   EXPECT_EQ(Atomic_Read32(&cv.word), 0x0000FFFFu);
}

/* Four waiters on a lock word; one advance with "all" lets every one go, oldest first. */
TEST_F(UserLockTest, LockWordAdvanceAllReleasesEveryWaiterInArrivalOrder)
{
   UserMutex m;
   UserMutex_Init(&m, 0);
   UserCondVar word;
   UserCondVar_Init(&word);
   LockWord_AdvanceAll(&word);   /* nobody waits: nothing is kept for later */
   EXPECT_EQ(Atomic_Read32(&word.word), 0x0000FFFFu);
   std::vector<int> order;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
         UserMutex_Lock(&m);
         LockWord_Wait(&word, &m);
         order.push_back(t);
         UserMutex_Unlock(&m);
      });
      ASSERT_TRUE(Eventually([&] { return Byte(word, 3) == (uint32_t)t + 1; }));
   }
   UserMutex_Lock(&m);
   LockWord_AdvanceAll(&word);
   UserMutex_Unlock(&m);
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
   EXPECT_EQ(Atomic_Read32(&word.word), 0x0000FFFFu);
   UserMutex_Destroy(&m);
}

TEST_F(UserLockTest, EventTryWaitTakesOneSignalWithoutWaiting)
{
   UserEvent e;
   UserEvent_Init("tryWait", 3, &e);
   PlatHandle handle = (PlatHandle)e.semaphore.event;
   EXPECT_FALSE(UserEvent_TryWait(&e));
   UserEvent_SignalOnce(&e);
   UserEvent_SignalOnce(&e);   /* still signalled: counts once */
   EXPECT_EQ(PlatWait_One(handle, 0), WAIT_OBJECT_0);
   EXPECT_TRUE(UserEvent_TryWait(&e));
   EXPECT_EQ(PlatWait_One(handle, 0), (uint32_t)WAIT_TIMEOUT);
   EXPECT_FALSE(UserEvent_TryWait(&e));
   /* The signalled flag was cleared: the next signal counts again. */
   UserEvent_SignalOnce(&e);
   EXPECT_TRUE(UserEvent_TimedWait(&e, 0));
   UserEvent_Destroy(&e);
}

/* Three waiters; two signals wake the first two in arrival order, the third sleeps on. */
TEST_F(UserLockTest, CondVarWakesInArrivalOrder)
{
   UserMutex m;
   UserMutex_Init(&m, 0);
   UserCondVar cv;
   UserCondVar_Init(&cv);
   std::vector<int> order;
   std::vector<std::thread> threads;
   for (int t = 0; t < 3; t++) {
      threads.emplace_back([&, t] {
         UserMutex_Lock(&m);
         UserCondVar_Wait(&cv, &m);
         order.push_back(t);
         UserMutex_Unlock(&m);
      });
      /* Let thread t be queued before the next one starts. */
      ASSERT_TRUE(Eventually([&] { return Byte(cv, 3) == (uint32_t)t + 1; }));
   }
   UserCondVar_Signal(&cv);
   UserCondVar_Signal(&cv);
   ASSERT_TRUE(Eventually([&] {
      UserMutex_Lock(&m);
      size_t n = order.size();
      UserMutex_Unlock(&m);
      return n == 2;
   }));
   UserMutex_Lock(&m);
   EXPECT_EQ(order, (std::vector<int>{0, 1}));
   UserMutex_Unlock(&m);
   EXPECT_EQ(Byte(cv, 3), 1u);   /* one still waiting */
   EXPECT_EQ(Byte(cv, 2), 0u);   /* no wake-up left over */

   UserCondVar_Signal(&cv);
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
   EXPECT_EQ(Atomic_Read32(&cv.word), 0x0000FFFFu);
   UserMutex_Destroy(&m);
}

/*
 * A thread of the thread table gets its per-thread semaphore when it starts
 * (so it can wait on a condition variable) and loses it when its entry goes.
 */
struct TableThreadArgs {
   UserMutex *mutex;
   UserCondVar *cv;
   std::atomic<bool> woken{false};
};

static void
TableThreadWaits(void *arg)
{
   TableThreadArgs *args = (TableThreadArgs *)arg;
   UserMutex_Lock(args->mutex);
   UserCondVar_Wait(args->cv, args->mutex);
   args->woken = true;
   UserMutex_Unlock(args->mutex);
}

TEST_F(UserLockTest, ThreadTableGivesAndTakesPerThreadSemaphores)
{
   UserMutex m;
   UserMutex_Init(&m, 0);
   UserCondVar cv;
   UserCondVar_Init(&cv);
   TableThreadArgs args;
   args.mutex = &m;
   args.cv = &cv;
   VThreadID id = VThread_CreateThread(TableThreadWaits, &args, -1, "waiter");
   ASSERT_GE(id, 36);
   EXPECT_EQ(userSyncPool->perThread[id].created, 1);
   ASSERT_TRUE(Eventually([&] { return Byte(cv, 3) == 1; }));
   EXPECT_EQ(Byte(cv, 0), (uint32_t)id);
   UserCondVar_Signal(&cv);
   VThread_DestroyThread(id);   /* waits for the thread's end */
   EXPECT_TRUE(args.woken.load());
   EXPECT_EQ(userSyncPool->perThread[id].created, 0);
   EXPECT_EQ(userSyncPool->perThread[id].semaphore.event, SEMAPHORE_NO_EVENT);
   UserMutex_Destroy(&m);
}

/* A bounded queue: producers and consumers wait on two condition variables. */
TEST_F(UserLockTest, CondVarProducersAndConsumers)
{
   for (bool recursive : {false, true}) {
      UserRecMutex m;
      UserRecMutex_Init(&m, 0);
      UserCondVar notEmpty, notFull;
      UserCondVar_Init(&notEmpty);
      UserCondVar_Init(&notFull);
      std::deque<long> queue;
      constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
      constexpr size_t kCapacity = 8;
      std::atomic<long> sum{0};

      auto lock = [&] {
         if (recursive) {
            UserRecMutex_Lock(&m);
            UserRecMutex_Lock(&m);   /* waits must work at any depth */
         } else {
            UserMutex_Lock(&m.mutex);
         }
      };
      auto unlock = [&] {
         if (recursive) {
            UserRecMutex_Unlock(&m);
            UserRecMutex_Unlock(&m);
         } else {
            UserMutex_Unlock(&m.mutex);
         }
      };
      auto wait = [&](UserCondVar *cv) {
         if (recursive) {
            UserCondVar_WaitRec(cv, &m);
            EXPECT_EQ(m.count, 2);
         } else {
            UserCondVar_Wait(cv, &m.mutex);
         }
      };

      RunThreads(kProducers + kConsumers, [&](int t) {
         if (t < kProducers) {
            for (long i = 1; i <= kEach; i++) {
               lock();
               while (queue.size() == kCapacity) {
                  wait(&notFull);
               }
               queue.push_back(i);
               UserCondVar_Signal(&notEmpty);
               unlock();
            }
         } else {
            for (int i = 0; i < kEach; i++) {
               lock();
               while (queue.empty()) {
                  wait(&notEmpty);
               }
               sum += queue.front();
               queue.pop_front();
               UserCondVar_Signal(&notFull);
               unlock();
            }
         }
      });
      EXPECT_EQ(sum.load(), (long)kProducers * kEach * (kEach + 1) / 2);
      EXPECT_TRUE(queue.empty());
      EXPECT_EQ(Byte(notEmpty, 3), 0u);
      EXPECT_EQ(Byte(notFull, 3), 0u);
      UserRecMutex_Destroy(&m);
   }
}

TEST_F(UserLockTest, EventSignalledTwiceIsTakenOnce)
{
   UserEvent ev;
   UserEvent_Init("unused", 3, &ev);
   EXPECT_FALSE(UserEvent_TimedWait(&ev, 0));
   UserEvent_SignalOnce(&ev);
   UserEvent_SignalOnce(&ev);
   EXPECT_TRUE(UserEvent_TimedWait(&ev, 0));
   EXPECT_FALSE(UserEvent_TimedWait(&ev, 1000));
   EXPECT_EQ(Atomic_Read32(&ev.signalled), 0u);

   /* Signalled again after a take; an unbounded wait is woken from another thread. */
   std::thread signaller([&] { UserEvent_SignalOnce(&ev); });
   UserEvent_Wait(&ev);
   signaller.join();
   EXPECT_FALSE(UserEvent_TimedWait(&ev, 0));
   UserEvent_Destroy(&ev);
}

/* A signal given right after a wait took the event counts for the next wait. */
static void
SignalAgainOnTake(UserEvent *event)
{
   userEventTakenHook = nullptr;
   UserEvent_SignalOnce(event);
}

TEST_F(UserLockTest, EventSignalAfterTakeIsKeptForNextWait)
{
   struct Case {
      const char *name;
      bool (*take)(UserEvent *);
   };
   const Case cases[] = {
      {"wait", [](UserEvent *e) { UserEvent_Wait(e); return true; }},
      {"timedWait", [](UserEvent *e) { return UserEvent_TimedWait(e, 1000000); }},
      {"tryWait", [](UserEvent *e) { return UserEvent_TryWait(e); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      UserEvent ev;
      UserEvent_Init("again", 3, &ev);
      UserEvent_SignalOnce(&ev);
      userEventTakenHook = SignalAgainOnTake;
      EXPECT_TRUE(c.take(&ev));
      userEventTakenHook = nullptr;
      EXPECT_EQ(Atomic_Read32(&ev.signalled), 1u);
      EXPECT_TRUE(UserEvent_TimedWait(&ev, 0));
      EXPECT_FALSE(UserEvent_TryWait(&ev));
      UserEvent_Destroy(&ev);
   }
}

/* Every signal is followed by a take that sees it: no signal is lost between threads. */
TEST_F(UserLockTest, EventSignalsAcrossThreadsAreNotLost)
{
   UserEvent ev;
   UserEvent_Init("latch", 3, &ev);
   constexpr int kRounds = 2000;
   std::atomic<int> sent{0};
   std::thread producer([&] {
      for (int i = 1; i <= kRounds; i++) {
         sent.store(i);
         UserEvent_SignalOnce(&ev);
      }
   });
   int seen = 0;
   while (seen < kRounds) {
      ASSERT_TRUE(UserEvent_TimedWait(&ev, 10 * 1000 * 1000)) << "seen " << seen;
      seen = sent.load();
   }
   producer.join();
   /*
    * The last wait may have been woken by an earlier signal after the
    * producer stored its last round: the signals after it merge into one.
    */
   (void)UserEvent_TryWait(&ev);
   EXPECT_FALSE(UserEvent_TryWait(&ev));
   UserEvent_Destroy(&ev);
}

TEST_F(UserLockTest, SemaphoreCountsAcrossThreads)
{
   Semaphore sem;
   Semaphore_Init(&sem);
   EXPECT_FALSE(Semaphore_TryDown(&sem));
   constexpr int kEach = 4000;
   std::atomic<int> taken{0};
   RunThreads(8, [&](int t) {
      if (t < 4) {
         for (int i = 0; i < kEach; i++) {
            Semaphore_Signal(&sem);
         }
      } else {
         for (int i = 0; i < kEach; i++) {
            ASSERT_TRUE(Semaphore_Wait(&sem, 0));
            taken++;
         }
      }
   });
   EXPECT_EQ(taken.load(), 4 * kEach);
   EXPECT_EQ(Atomic_Read32(&sem.count), 0u);
   Semaphore_Destroy(&sem);
   EXPECT_EQ(sem.event, SEMAPHORE_NO_EVENT);
}

/* Window input ends a bounded wait early; the mouse messages are dropped. */
TEST_F(UserLockTest, WindowInputEndsTimedWaitAndMouseMessagesGo)
{
   Semaphore sem;
   Semaphore_Init(&sem);
   std::atomic<uint32_t> nativeId{0};
   std::atomic<bool> posted{false};
   bool result = true;
   std::vector<uint32_t> left;
   std::chrono::steady_clock::duration took{};
   std::thread waiter([&] {
      PlatMsg_EnsureQueue();
      nativeId = PlatThread_GetCurrentId();
      while (!posted) {
         std::this_thread::yield();
      }
      auto start = std::chrono::steady_clock::now();
      result = Semaphore_TimedWait(&sem, 0, 60 * 1000 * 1000);
      took = std::chrono::steady_clock::now() - start;
      PlatMsg msg;
      while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         left.push_back(msg.message);
      }
   });
   ASSERT_TRUE(Eventually([&] { return nativeId.load() != 0; }));
   for (uint32_t message : {0x200u, 0x400u, 0x201u, 0x20Du, 0x20Eu}) {
      ASSERT_TRUE(PlatMsg_PostThreadMessage(nativeId, message, 0, 0));
   }
   posted = true;
   waiter.join();
   EXPECT_FALSE(result);
   EXPECT_LT(took, std::chrono::seconds(30));
   EXPECT_EQ(left, (std::vector<uint32_t>{0x400, 0x20E}));
   Semaphore_Destroy(&sem);
}

/* An unbounded wait goes on after window input and takes the count that comes later. */
TEST_F(UserLockTest, UnboundedWaitOutlastsWindowInput)
{
   Semaphore sem;
   Semaphore_Init(&sem);
   std::atomic<uint32_t> nativeId{0};
   std::atomic<bool> done{false};
   std::thread waiter([&] {
      PlatMsg_EnsureQueue();
      nativeId = PlatThread_GetCurrentId();
      EXPECT_TRUE(Semaphore_Wait(&sem, 0));
      done = true;
   });
   ASSERT_TRUE(Eventually([&] { return nativeId.load() != 0; }));
   ASSERT_TRUE(PlatMsg_PostThreadMessage(nativeId, 0x200, 0, 0));
   EXPECT_FALSE(done.load());
   Semaphore_Signal(&sem);
   waiter.join();
   EXPECT_TRUE(done.load());
   Semaphore_Destroy(&sem);
}

using UserLockDeathTest = UserLockTest;

TEST_F(UserLockDeathTest, MoreThan160MutexesIsAnAssertion)
{
   EXPECT_DEATH(
      {
         static UserMutex mutexes[USERSYNC_SHARED_SEMAPHORES + 1];
         for (UserMutex &m : mutexes) {
            UserMutex_Init(&m, 0);
         }
      },
      "ASSERT .*userMutex.cpp");
}

TEST_F(UserLockDeathTest, WaitOnSemaphoreWithoutEventStops)
{
   EXPECT_DEATH(
      {
         Semaphore sem;
         Semaphore_Init(&sem);
         Semaphore_Destroy(&sem);
         Semaphore_Wait(&sem, 0);
      },
      "Semaphore invalid.");
}

TEST_F(UserLockTest, AllSharedSemaphoresCanBeLentAndReturned)
{
   static UserMutex mutexes[USERSYNC_SHARED_SEMAPHORES];
   for (int round = 0; round < 2; round++) {
      for (UserMutex &m : mutexes) {
         UserMutex_Init(&m, 0);
      }
      for (UserMutex &m : mutexes) {
         UserMutex_Destroy(&m);
      }
   }
   UserMutex m;
   UserMutex_Init(&m, 0);
   EXPECT_EQ(m.semaphore, 0u);
   UserMutex_Destroy(&m);
}

namespace {

struct LockEvent {
   std::thread::id thread;
   int event;
   uint32_t rank;
};

std::mutex lockEventsGuard;
std::vector<LockEvent> lockEvents;

void
RecordLockEvent(int event, uint32_t semaphore, uint32_t rank)
{
   (void)semaphore;
   std::lock_guard<std::mutex> guard(lockEventsGuard);
   lockEvents.push_back({std::this_thread::get_id(), event, rank});
}

std::vector<int>
EventsOf(std::thread::id thread)
{
   std::lock_guard<std::mutex> guard(lockEventsGuard);
   std::vector<int> out;
   for (const LockEvent &e : lockEvents) {
      if (e.thread == thread) {
         out.push_back(e.event);
      }
   }
   return out;
}

} // namespace

TEST_F(UserLockTest, TryLockRecursesForTheHolderAndFailsQuietlyForOthers)
{
   UserRecMutex m;
   UserRecMutex_Init(&m, 130);
   lockEvents.clear();
   UserLockStatsFn previous = UserSync_SetLockStatsHook(RecordLockEvent);
   EXPECT_FALSE(UserRecMutex_IsLockedByCaller(&m));
   ASSERT_TRUE(UserRecMutex_TryLock(&m));
   ASSERT_TRUE(UserRecMutex_TryLock(&m));
   EXPECT_EQ(2, m.count);
   EXPECT_TRUE(UserRecMutex_IsLockedByCaller(&m));
   bool otherGot = true;
   bool otherHolds = true;
   std::thread other([&] {
      otherGot = UserRecMutex_TryLock(&m);
      otherHolds = UserRecMutex_IsLockedByCaller(&m);
   });
   std::thread::id otherId = other.get_id();
   other.join();
   EXPECT_FALSE(otherGot);
   EXPECT_FALSE(otherHolds);
   EXPECT_TRUE(EventsOf(otherId).empty());
   UserRecMutex_Unlock(&m);
   UserRecMutex_Unlock(&m);
   EXPECT_FALSE(UserRecMutex_IsLockedByCaller(&m));
   /* One acquisition and one release, whatever the recursion. */
   EXPECT_EQ((std::vector<int>{USERLOCK_EVENT_ACQUIRED, USERLOCK_EVENT_RELEASED}),
             EventsOf(std::this_thread::get_id()));
   EXPECT_EQ(130u, lockEvents.front().rank);
   UserSync_SetLockStatsHook(previous);
   UserRecMutex_Destroy(&m);
}

TEST_F(UserLockTest, LockEventsComeInOrderUnderContention)
{
   UserRecMutex m;
   UserRecMutex_Init(&m, 5);
   lockEvents.clear();
   UserLockStatsFn previous = UserSync_SetLockStatsHook(RecordLockEvent);
   UserRecMutex_Lock(&m);
   std::thread waiter([&] {
      UserRecMutex_Lock(&m);
      UserRecMutex_Unlock(&m);
   });
   std::thread::id waiterId = waiter.get_id();
   ASSERT_TRUE(Eventually([&] { return !EventsOf(waiterId).empty(); }));
   UserRecMutex_Unlock(&m);
   waiter.join();
   UserSync_SetLockStatsHook(previous);
   std::vector<int> expected = {USERLOCK_EVENT_ACQUIRING, USERLOCK_EVENT_ACQUIRED,
                                USERLOCK_EVENT_RELEASED};
   EXPECT_EQ(expected, EventsOf(std::this_thread::get_id()));
   EXPECT_EQ(expected, EventsOf(waiterId));
   /* The waiter holds the lock only after the holder released it. */
   size_t released = 0;
   size_t acquired = 0;
   for (size_t i = 0; i < lockEvents.size(); i++) {
      if (lockEvents[i].thread != waiterId && lockEvents[i].event == USERLOCK_EVENT_RELEASED) {
         released = i;
      }
      if (lockEvents[i].thread == waiterId && lockEvents[i].event == USERLOCK_EVENT_ACQUIRED) {
         acquired = i;
      }
   }
   EXPECT_LT(released, acquired);
   UserRecMutex_Destroy(&m);
}
