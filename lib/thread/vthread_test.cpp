/*
 * vthread_test.cpp --
 *
 *    Tests of the thread table: the main thread's id, pool ids, names,
 *    adoption of foreign threads, creation and release, the thread
 *    callback, and the ways the exit routine ends a thread or the process.
 */
#include "thread/vthread.h"
#include "thread/vthreadInt.h"

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using testing::ExitedWithCode;

namespace {

/*
 * Every test starts with the main thread registered as id 3, a fresh
 * machine root and the process log in it. A "threadsafe" death test runs
 * the test again in a child, which must use the parent's root (inherited
 * through the environment) so that the parent can read the child's log.
 */
class VThreadTest : public testing::Test {
protected:
   // The thread table belongs to the process, not to the fixture, so its state carries over from
   // test to test, and after the first call VThread_Init changes nothing. A test that renames the
   // main thread, takes an id or installs a callback has to undo that itself.
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      root_ = std::make_unique<SharedTempRoot>();
      dir_ = root_->path();
      // LogPath() is built from dir_, so the root must exist first. A fatal assertion in SetUp
      // keeps the test body from running.
      ASSERT_TRUE(Log_Init(LogPath().c_str(), nullptr, nullptr, "vthread_test", "1.0"));
   }
   void TearDown() override
   {
      root_.reset();
   }
   std::string LogPath() const { return dir_ + "/vthread-test.log"; }
   std::string LogText() const { return TestSupport_ReadFile(LogPath()); }

   std::unique_ptr<SharedTempRoot> root_;
   std::string dir_;
};

/* The thread callback's calls, in order, as "id+" (started) and "id-" (released). */
std::mutex callsLock;
// Guarded by callsLock, because the callback can run on a thread other than the one that compares
// the list.
std::vector<std::string> calls;

void
RecordCall(VThreadID id, bool started)
{
   std::lock_guard<std::mutex> guard(callsLock);
   calls.push_back(std::to_string(id) + (started ? "+" : "-"));
}

// Leaves the list as it is, so a later TakeCalls() still returns the same calls; meant for a look
// in the middle of a test.
std::vector<std::string>
PeekCalls(void)
{
   std::lock_guard<std::mutex> guard(callsLock);
   return calls;
}

std::vector<std::string>
TakeCalls(void)
{
   std::lock_guard<std::mutex> guard(callsLock);
   // Copy and clearing happen under one lock, so a call recorded meanwhile lands either in this
   // result or in the next one and is not lost.
   return std::exchange(calls, {});
}

/* Installs RecordCall for one test. */
struct CallbackScope {
   CallbackScope()
   {
      // Calls left by earlier tests are dropped before the callback goes in; the tests compare the
      // whole list, so one stale entry would fail them.
      TakeCalls();
      VThread_SetThreadCallback(RecordCall);
   }
   // Needed even when a test fails: installing over a callback that is still set stops the
   // process, as ProgrammingErrorsStopTheProcess shows.
   ~CallbackScope() { VThread_SetThreadCallback(nullptr); }
};

// What a created thread reports to its test. The thread writes through a plain pointer, so the
// object must outlive it: tests call VThread_DestroyThread(), which waits for the end, before they
// read id and name and before the object leaves scope.
struct Seen {
   // Neither a table id nor the -1 of a failure, so a value still at -2 proves that RecordAndWait
   // never ran.
   VThreadID id = -2;
   std::string name;
   uint32_t nativeId = 0;
   std::vector<std::string> callsAtStart;
   PlatHandle go = PlatEvent_Create(true, false, nullptr);
   ~Seen() { PlatHandle_Close(go); }
};

void
RecordAndWait(void *arg)
{
   Seen *s = static_cast<Seen *>(arg);
   s->id = VThread_GetCurrentId();
   s->name = VThread_GetCurrentName();
   s->nativeId = PlatThread_GetCurrentId();
   {
      // The list is copied as it stands when the body begins, which shows whether the start was
      // announced before the body ran.
      std::lock_guard<std::mutex> guard(callsLock);
      s->callsAtStart = calls;
   }
   PlatWait_One(s->go, INFINITE);
}

void
ReturnAtOnce(void *)
{
}

int
CountInUse(void)
{
   int n = 0;
   for (VThreadID id = 0; id < VTHREAD_MAX_THREADS; id++) {
      n += VThread_IsInUse(id) ? 1 : 0;
   }
   return n;
}

}  // namespace

TEST_F(VThreadTest, MainThreadIsThreeAndInitHappensOnce)
{
   EXPECT_EQ(VThread_GetCurrentId(), 3);
   EXPECT_STREQ(VThread_GetCurrentName(), "vthread-3");
   EXPECT_TRUE(VThread_IsInUse(3));
   EXPECT_EQ(VThread_GetNativeId(3), PlatThread_GetCurrentId());
   EXPECT_EQ(PlatWait_One(VThread_GetNativeHandle(3), 0), WAIT_TIMEOUT);

   VThread_Init(7, "other");
   EXPECT_EQ(VThread_GetCurrentId(), 3);
   EXPECT_STREQ(VThread_GetCurrentName(), "vthread-3");
   EXPECT_FALSE(VThread_IsInUse(7));
}

TEST_F(VThreadTest, AskingForTheIdKeepsTheLastError)
{
   // Some error value is planted first; both queries have to leave it in place, so that a caller
   // can ask for its id between a failing call and reading its error.
   PlatError_SetLast(ERROR_SHARING_VIOLATION);
   EXPECT_EQ(VThread_GetCurrentId(), 3);
   EXPECT_STREQ(VThread_GetCurrentName(), "vthread-3");
   EXPECT_EQ(PlatError_GetLast(), ERROR_SHARING_VIOLATION);
}

TEST_F(VThreadTest, ReinitializeRenamesARegisteredThread)
{
   EXPECT_EQ(VThread_ReinitializeThread(-1, "mainLoop"), 3);
   EXPECT_STREQ(VThread_GetCurrentName(), "mainLoop");
   // The entry keeps 31 bytes of the name: the text up to and including the hyphen of "thirty-" is
   // 31 characters long, and the rest is cut.
   EXPECT_EQ(VThread_ReinitializeThread(-1, "a name much longer than thirty-one bytes"), 3);
   EXPECT_STREQ(VThread_GetCurrentName(), "a name much longer than thirty-");
   // A null name brings back the default, which the other tests expect of the main thread.
   EXPECT_EQ(VThread_ReinitializeThread(-1, nullptr), 3);
   EXPECT_STREQ(VThread_GetCurrentName(), "vthread-3");
   EXPECT_EQ(VThreadGetEntry(3)->adopted.load(), 0);
}

TEST_F(VThreadTest, UnregisteredThreadIsUnknownAndStaysUnregistered)
{
   int before = CountInUse();
   std::string name;
   // Asking for the name does not adopt the thread, unlike VThread_GetCurrentId(), so the count
   // below must be unchanged.
   std::thread t([&] { name = VThread_GetCurrentName(); });
   t.join();
   EXPECT_EQ(name, "unknown");
   EXPECT_EQ(CountInUse(), before);
}

TEST_F(VThreadTest, SlotIdIsMinusOneOffTheTableAndTheIdOnIt)
{
   int before = CountInUse();
   VThreadID seen = 0;
   std::thread t([&] {
      VThread_InitTls();
      seen = VThread_GetTlsId();
   });
   t.join();
   EXPECT_EQ(seen, -1);
   EXPECT_EQ(CountInUse(), before);
   EXPECT_EQ(VThread_GetTlsId(), 3);
}

TEST_F(VThreadTest, ForeignThreadIsAdoptedFromThePoolAndReaped)
{
   CallbackScope scope;
   VThreadID id = -2;
   std::string name;
   PlatHandle go = PlatEvent_Create(true, false, nullptr);
   PlatHandle ready = PlatEvent_Create(true, false, nullptr);
   std::thread t([&] {
      // The first request for an id is what adopts the thread; the second, below, has to find the
      // same entry.
      id = VThread_GetCurrentId();
      name = VThread_GetCurrentName();
      EXPECT_EQ(VThread_GetCurrentId(), id);
      PlatEvent_Set(ready);
      PlatWait_One(go, INFINITE);
   });
   // The id and name are written before ready is set, so they may be read after this wait, while
   // the thread is held at go.
   PlatWait_One(ready, INFINITE);
   ASSERT_GE(id, VTHREAD_POOL_FIRST);
   ASSERT_LE(id, VTHREAD_POOL_LAST);
   EXPECT_EQ(name, "vthread-" + std::to_string(id));
   EXPECT_TRUE(VThread_IsInUse(id));
   EXPECT_EQ(VThreadGetEntry(id)->adopted.load(), 1);
   EXPECT_EQ(VThreadGetEntry(id)->fromPool.load(), 1);
   EXPECT_EQ(TakeCalls(), (std::vector<std::string>{std::to_string(id) + "+"}));

   /* Alive: the watch leaves it alone. */
   VThread_CheckWatchedThreads();
   EXPECT_TRUE(VThread_IsInUse(id));

   PlatEvent_Set(go);
   t.join();
   // After the join the handle shows the end, and the same call that spared the thread before now
   // frees its id and reports the release.
   VThread_CheckWatchedThreads();
   EXPECT_FALSE(VThread_IsInUse(id));
   EXPECT_EQ(VThread_GetNativeHandle(id), 0u);
   EXPECT_EQ(TakeCalls(), (std::vector<std::string>{std::to_string(id) + "-"}));
   PlatHandle_Close(go);
   PlatHandle_Close(ready);
}

TEST_F(VThreadTest, EndedAdoptedThreadsGiveTheirIdsBackWhenThePoolRunsOut)
{
   /* Twice as many short-lived system threads as the pool holds, no watch between them. */
   const int pool = VTHREAD_POOL_LAST - VTHREAD_POOL_FIRST + 1;
   std::vector<VThreadID> ids;
   // No call to VThread_CheckWatchedThreads() helps here: once the pool is used up, the loop can
   // get further ids only if the request itself takes back those of ended threads.
   for (int i = 0; i < 2 * pool; i++) {
      VThreadID id = VTHREAD_INVALID_ID;
      std::thread t([&] { id = VThread_GetCurrentId(); });
      t.join();
      ASSERT_GE(id, VTHREAD_POOL_FIRST) << i;
      ASSERT_LE(id, VTHREAD_POOL_LAST) << i;
      ids.push_back(id);
   }
   /* A thread that still runs keeps its id while the others are taken back. */
   PlatHandle go = PlatEvent_Create(true, false, nullptr);
   PlatHandle ready = PlatEvent_Create(true, false, nullptr);
   VThreadID kept = VTHREAD_INVALID_ID;
   std::thread alive([&] {
      kept = VThread_GetCurrentId();
      PlatEvent_Set(ready);
      PlatWait_One(go, INFINITE);
   });
   PlatWait_One(ready, INFINITE);
   for (int i = 0; i < 2 * pool; i++) {
      VThreadID id = VTHREAD_INVALID_ID;
      std::thread t([&] { id = VThread_GetCurrentId(); });
      t.join();
      ASSERT_NE(id, kept) << i;
      ASSERT_GE(id, VTHREAD_POOL_FIRST) << i;
   }
   EXPECT_TRUE(VThread_IsInUse(kept));
   PlatEvent_Set(go);
   alive.join();
   VThread_CheckWatchedThreads();
   for (VThreadID id = VTHREAD_POOL_FIRST; id <= VTHREAD_POOL_LAST; id++) {
      // Only the two together are an error: an entry no longer in use may still carry its adopted
      // mark.
      EXPECT_FALSE(VThread_IsInUse(id) && VThreadGetEntry(id)->adopted.load()) << id;
   }
   PlatHandle_Close(go);
   PlatHandle_Close(ready);
}

TEST_F(VThreadTest, CreatedThreadRunsUnderItsIdAndName)
{
   CallbackScope scope;
   Seen seen;
   VThreadID id = VThread_CreateThread(RecordAndWait, &seen, -1, "worker");
   ASSERT_GE(id, VTHREAD_POOL_FIRST);
   ASSERT_LE(id, VTHREAD_POOL_LAST);
   /* The thread has started, and told the callback, before the creator goes on. */
   EXPECT_EQ(PeekCalls(), (std::vector<std::string>{std::to_string(id) + "+"}));
   PlatHandle handle = VThread_GetNativeHandle(id);
   EXPECT_EQ(PlatWait_One(handle, 0), WAIT_TIMEOUT);

   PlatEvent_Set(seen.go);
   VThread_DestroyThread(id);   /* waits for the thread's end */
   EXPECT_EQ(seen.id, id);
   EXPECT_EQ(seen.name, "worker");
   EXPECT_EQ(seen.callsAtStart, (std::vector<std::string>{std::to_string(id) + "+"}));
   EXPECT_NE(seen.nativeId, PlatThread_GetCurrentId());
   EXPECT_EQ(TakeCalls(),
             (std::vector<std::string>{std::to_string(id) + "+", std::to_string(id) + "-"}));
   EXPECT_FALSE(VThread_IsInUse(id));
   EXPECT_EQ(VThread_GetNativeHandle(id), 0u);
   EXPECT_EQ(VThread_GetNativeId(id), 0u);
}

TEST_F(VThreadTest, CreatedThreadGetsTheDefaultName)
{
   Seen seen;
   VThreadID id = VThread_CreateThread(RecordAndWait, &seen, -1, nullptr);
   ASSERT_NE(id, -1);
   // Read while the entry is live, because the release sets the native id to 0.
   uint32_t nativeId = VThread_GetNativeId(id);
   PlatEvent_Set(seen.go);
   VThread_DestroyThread(id);
   EXPECT_EQ(seen.name, "vthread-" + std::to_string(id));
   EXPECT_EQ(seen.nativeId, nativeId);
}

TEST_F(VThreadTest, FixedIdsMustBeReserved)
{
   Seen seen;
   EXPECT_EQ(VThread_CreateThread(RecordAndWait, &seen, 10, "fixed"), -1);
   EXPECT_EQ(VThread_CreateThread(RecordAndWait, &seen, 96, "fixed"), -1);

   /* What a program's reservation does: take the entry. */
   uint32_t expected = VTHREAD_STATE_FREE;
   ASSERT_TRUE(VThreadGetEntry(10)->state.compare_exchange_strong(expected,
                                                                  VTHREAD_STATE_IN_USE));
   EXPECT_EQ(VThread_CreateThread(RecordAndWait, &seen, 10, "fixed"), 10);
   PlatEvent_Set(seen.go);
   VThread_DestroyThread(10);
   EXPECT_EQ(seen.id, 10);
   EXPECT_EQ(seen.name, "fixed");
   /* A fixed id stays reserved for the program. */
   EXPECT_TRUE(VThread_IsInUse(10));
   VThread_FreeId(10);
}

TEST_F(VThreadTest, AThreadCreatedUnderAFixedIdASystemThreadUsedIsWaitedFor)
{
   /* A system thread ran under id 11 and ended without giving it up. */
   std::thread system([] { EXPECT_EQ(VThread_ReinitializeThread(11, "system"), 11); });
   system.join();
   ASSERT_TRUE(VThreadGetEntry(11)->adopted.load());

   uint32_t expected = VTHREAD_STATE_FREE;
   // The adopted mark outlived the thread although the entry's state is free, so
   // VThread_CreateThread() has to clear it; the checks below rely on that.
   ASSERT_TRUE(VThreadGetEntry(11)->state.compare_exchange_strong(expected,
                                                                  VTHREAD_STATE_IN_USE));
   Seen seen;
   ASSERT_EQ(VThread_CreateThread(RecordAndWait, &seen, 11, "ours"), 11);
   /* Ours, not adopted: its destroy waits for its end. */
   EXPECT_FALSE(VThreadGetEntry(11)->adopted.load());
   PlatHandle handle = VThread_GetNativeHandle(11);
   EXPECT_EQ(PlatWait_One(handle, 0), WAIT_TIMEOUT);
   PlatEvent_Set(seen.go);
   VThread_DestroyThread(11);
   EXPECT_EQ(seen.id, 11);
   EXPECT_EQ(seen.name, "ours");
   VThread_FreeId(11);
}

TEST_F(VThreadTest, PoolIdsRunOutAndComeBack)
{
   std::vector<VThreadID> taken;
   for (VThreadID id; (id = VThread_AllocId()) != -1;) {
      EXPECT_GE(id, VTHREAD_POOL_FIRST);
      EXPECT_LE(id, VTHREAD_POOL_LAST);
      taken.push_back(id);
   }
   EXPECT_LE(taken.size(), 60u);
   // Neither 0 nor 35 may be handed out, even when nothing else is left.
   EXPECT_FALSE(VThread_IsInUse(0));
   EXPECT_FALSE(VThread_IsInUse(35));

   Seen seen;
   EXPECT_EQ(VThread_CreateThread(RecordAndWait, &seen, -1, "none left"), -1);
   EXPECT_EQ(seen.id, -2);

   /* The lowest free id comes first. */
   VThread_FreeId(taken[3]);
   // The ids are freed in falling order, so a queue of released ids would give taken[3] next; the
   // rule of lowest first gives taken[1].
   VThread_FreeId(taken[1]);
   EXPECT_EQ(VThread_AllocId(), taken[1]);
   for (VThreadID id : taken) {
      // taken[3] is free already, and freeing an id that is not in use stops the process.
      if (id != taken[3]) {
         VThread_FreeId(id);
      }
   }
   EXPECT_EQ(VThread_AllocId(), VTHREAD_POOL_FIRST);
   VThread_FreeId(VTHREAD_POOL_FIRST);
}

TEST_F(VThreadTest, AdoptionFailsWithoutPoolIds)
{
   std::vector<VThreadID> taken;
   for (VThreadID id; (id = VThread_AllocId()) != -1;) {
      taken.push_back(id);
   }
   VThreadID got = 0;
   // VThread_ReinitializeThread() can report the failure as -1; VThread_GetCurrentId(), tried in
   // the death test below, stops the process instead.
   std::thread t([&] { got = VThread_ReinitializeThread(-1, "late"); });
   t.join();
   EXPECT_EQ(got, -1);
   for (VThreadID id : taken) {
      VThread_FreeId(id);
   }
   // The ids were given back just before, since the statement drains the pool itself. It runs in
   // the child only, so the parent's pool stays as it is.
   EXPECT_DEATH(
      {
         while (VThread_AllocId() != -1) {
         }
         std::thread u([] { VThread_GetCurrentId(); });
         u.join();
      },
      "ASSERT .*vthread.cpp:[0-9]+ bugNr=0");
}

TEST_F(VThreadTest, ProgrammingErrorsStopTheProcess)
{
   EXPECT_DEATH(VThread_FreeId(50), "NOT_REACHED .*vthread.cpp:[0-9]+");
   EXPECT_DEATH(VThread_FreeId(-1), "NOT_REACHED .*vthread.cpp:[0-9]+");
   EXPECT_DEATH(
      {
         VThread_SetThreadCallback(RecordCall);
         VThread_SetThreadCallback(RecordCall);
      },
      "NOT_IMPLEMENTED .*vthread.cpp:[0-9]+");
   /* Clearing and installing again is fine. */
   VThread_SetThreadCallback(RecordCall);
   VThread_SetThreadCallback(nullptr);
   VThread_SetThreadCallback(RecordCall);
   VThread_SetThreadCallback(nullptr);
}

TEST_F(VThreadTest, ExitEndsOnlyTheThreadWhileOthersLive)
{
   VThreadID id = VThread_CreateThread(ReturnAtOnce, nullptr, -1, "short");
   ASSERT_NE(id, -1);
   EXPECT_EQ(PlatWait_One(VThread_GetNativeHandle(id), INFINITE), WAIT_OBJECT_0);
   // Returning from the thread function is enough: the exit routine ran once without an explicit
   // VThread_ExitThread().
   EXPECT_EQ(VThreadGetEntry(id)->exitCalls.load(), 1u);
   EXPECT_EQ(VThreadGetEntry(id)->exiting.load(), 1);
   /* Ended, not released: the entry waits for its destroyer. */
   EXPECT_TRUE(VThread_IsInUse(id));
   VThread_DestroyThread(id);
   EXPECT_FALSE(VThread_IsInUse(id));
}

TEST_F(VThreadTest, LastThreadEndsTheProcessCleanly)
{
   EXPECT_EXIT(
      {
         /* The main thread leaves the table; its entry no longer counts as alive. */
         VThread_DestroyThread(3);
         ASSERT_NE(VThread_CreateThread(ReturnAtOnce, nullptr, -1, "last"), -1);
         for (;;) {
            // The main thread must not return: the exit code has to come from the last table
            // thread as it ends.
            pause();
         }
      },
      ExitedWithCode(0), "");
}

namespace {

void
ExitFromWithin(void *)
{
   VThread_ExitThread();
}

std::atomic<int> hookCalls{0};

void
CountingHook(int code)
{
   EXPECT_EQ(code, 0);
   hookCalls++;
}

}  // namespace

TEST_F(VThreadTest, ExitThreadRunsTheExitHookOnce)
{
   hookCalls = 0;
   VThreadID id = VThread_AllocId();
   ASSERT_NE(id, -1);
   // Hook and flag are set between reserving the id and creating the thread, so they are in place
   // before the thread can reach its exit.
   VThreadGetEntry(id)->exitHook = CountingHook;
   VThreadGetEntry(id)->watched = 1;
   /* The thread is created on the id it was given, whose entry carries the hook. */
   ASSERT_EQ(VThread_CreateThread(ExitFromWithin, nullptr, id, "hooked"), id);
   EXPECT_EQ(PlatWait_One(VThread_GetNativeHandle(id), INFINITE), WAIT_OBJECT_0);
   EXPECT_EQ(hookCalls.load(), 1);
   /* A clean exit clears the thread's watched flag. */
   EXPECT_EQ(VThreadGetEntry(id)->watched.load(), 0);
   VThread_DestroyThread(id);
   // An id passed to VThread_CreateThread() explicitly stays reserved after the destroy, even one
   // from the pool.
   VThread_FreeId(id);
}

TEST_F(VThreadTest, DeadWatchedThreadEndsTheMainThread)
{
   EXPECT_EXIT(
      {
         /* A thread that dies without passing through the exit routine. */
         std::thread t([] {
            VThreadID id = VThread_ReinitializeThread(-1, "watched one");
            // A clean exit would clear this flag; here it is still set when the check finds the
            // thread ended, which makes the process exit with 1.
            VThreadGetEntry(id)->watched = 1;
         });
         t.join();
         VThread_CheckWatchedThreads();
      },
      ExitedWithCode(1), "");
   EXPECT_NE(LogText().find("VTHREAD watched thread "), std::string::npos) << LogText();
   EXPECT_NE(LogText().find(" \"watched one\" died\n"), std::string::npos) << LogText();
}

TEST_F(VThreadTest, LiveWatchedThreadIsLeftAlone)
{
   Seen seen;
   VThreadID id = VThread_CreateThread(RecordAndWait, &seen, -1, "watched");
   ASSERT_NE(id, -1);
   VThreadGetEntry(id)->watched = 1;
   VThread_CheckWatchedThreads();
   EXPECT_TRUE(VThread_IsInUse(id));
   PlatEvent_Set(seen.go);
   VThread_DestroyThread(id);
}

TEST_F(VThreadTest, DeadWatchedMainThreadEndsAnotherThread)
{
   // The main thread's entry is altered only in the child, so the parent keeps its real handle.
   // The check runs on a second thread, since it is the main thread that appears dead.
   EXPECT_EXIT(
      {
         VThreadGetEntry(3)->watched = 1;
         /* Stand-in for a dead main thread: its handle shows it ended. */
         PlatHandle ended = PlatEvent_Create(true, true, nullptr);
         PlatHandle mine = VThreadGetEntry(3)->nativeHandle.exchange(ended);
         PlatHandle_Close(mine);
         std::thread t([] { VThread_CheckWatchedThreads(); });
         t.join();
      },
      ExitedWithCode(1), "");
}
