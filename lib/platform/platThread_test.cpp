/*
 * platThread_test.cpp --
 *
 *    Tests of native threads: creation, handles as liveness tests, ending,
 *    thread-local storage slots and priorities.
 */
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "testsupport/sanitizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises the thread layer with real threads, using manual-reset events to hold a thread at a
// known point while the test looks at it. A thread function gets a pointer to a struct on the
// test's stack, reports through its atomics, and blocks until the test opens an event or ends it.
// The test therefore waits on the thread's handle before that struct goes out of scope. Handle
// checks come in pairs: WAIT_TIMEOUT while the thread is held, WAIT_OBJECT_0 once it has ended.
// Last-error checks directly follow the call that failed.
struct Gate {
   PlatHandle go = PlatEvent_Create(true, false, nullptr);
   std::atomic<uint32_t> seenId{0};
   std::atomic<bool> ranPastExit{false};
   ~Gate() { PlatHandle_Close(go); }
};

// Stores its id before it blocks, so the id is in place whenever the gate opens. The result 7 is
// not seen by any test, since exit codes are not kept.
uint32_t
WaitForGate(void *arg)
{
   Gate *g = static_cast<Gate *>(arg);
   g->seenId = PlatThread_GetCurrentId();
   PlatWait_One(g->go, INFINITE);
   return 7;
}

// The store after PlatThread_Exit is the probe: ranPastExit stays false only if that call does not
// come back.
uint32_t
ExitEarly(void *arg)
{
   Gate *g = static_cast<Gate *>(arg);
   PlatThread_Exit(3);
   g->ranPastExit = true;
   return 0;
}

/* Marks, from a destructor, that the thread's stack unwound. */
struct Unwound {
   std::atomic<bool> *flag;
   ~Unwound() { *flag = true; }
};

struct Stuck {
   PlatHandle never = PlatEvent_Create(true, false, nullptr);
   // Set by the thread just before it blocks on never, so the test knows that it has started and
   // has its destructor probe in place.
   PlatHandle waiting = PlatEvent_Create(true, false, nullptr);
   std::atomic<bool> unwound{false};
   std::atomic<bool> returned{false};
   ~Stuck()
   {
      PlatHandle_Close(never);
      PlatHandle_Close(waiting);
   }
};

// The mark is built before waiting is set. In the other order the test could end the thread before
// there was a destructor to run, and unwound would stay false. The store to returned is reached
// only if the endless wait comes back normally.
uint32_t
WaitForever(void *arg)
{
   Stuck *s = static_cast<Stuck *>(arg);
   Unwound mark{&s->unwound};
   PlatEvent_Set(s->waiting);
   PlatWait_One(s->never, INFINITE);
   s->returned = true;
   return 0;
}

}  // namespace

TEST(PlatThread, TerminateEndsAThreadThatWaits)
{
   if (PQ_TSAN_BUILD) {
      /*
       * ThreadSanitizer stops watching a thread's locks once it is
       * cancelled inside a blocking call (its guard around the call is
       * not unwound), so the locked end of the thread reads as a race.
       */
      GTEST_SKIP() << "a cancelled thread's locks are invisible to ThreadSanitizer";
   }
   Stuck s;
   PlatHandle h = PlatThread_Create(WaitForever, &s, 0, nullptr);
   ASSERT_NE(h, 0u);
   // Without this wait the end could be asked for before WaitForever has built its mark.
   ASSERT_EQ(PlatWait_One(s.waiting, 10000), WAIT_OBJECT_0);
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_TIMEOUT);
   EXPECT_TRUE(PlatThread_Terminate(h));
   EXPECT_EQ(PlatWait_One(h, 10000), WAIT_OBJECT_0);
   // Read only after the handle is signalled, when the destructor has had its chance to run.
   // Unwound true with returned false means that the stack was left by unwinding and not by a
   // normal return.
   EXPECT_TRUE(s.unwound.load());
   EXPECT_FALSE(s.returned.load());
   /* The event it waited on is still a working event. */
   EXPECT_TRUE(PlatEvent_Set(s.never));
   EXPECT_EQ(PlatWait_One(s.never, 0), WAIT_OBJECT_0);
   /* An ended thread, and a handle that is no thread, are refused. */
   EXPECT_FALSE(PlatThread_Terminate(h));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
   EXPECT_TRUE(PlatHandle_Close(h));
   // The handle of never is still open here, so the refusal is about its kind: it names an event,
   // not a thread.
   EXPECT_FALSE(PlatThread_Terminate(s.never));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
}

TEST(PlatThread, HandleTellsWhetherTheThreadRuns)
{
   Gate g;
   uint32_t nativeId = 0;
   PlatHandle h = PlatThread_Create(WaitForGate, &g, 0, &nativeId);
   ASSERT_NE(h, 0u);
   EXPECT_NE(nativeId, 0u);
   // The new thread's id must differ from the caller's, which rules out an id taken on the
   // creating side.
   EXPECT_NE(nativeId, PlatThread_GetCurrentId());
   EXPECT_EQ(PlatThread_GetId(h), nativeId);

   EXPECT_EQ(PlatWait_One(h, 0), WAIT_TIMEOUT);
   PlatEvent_Set(g.go);
   EXPECT_EQ(PlatWait_One(h, INFINITE), WAIT_OBJECT_0);
   // The thread has ended by now, so its store to seenId is complete.
   EXPECT_EQ(g.seenId.load(), nativeId);
   /* Stays signalled: a second test agrees. */
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_OBJECT_0);
   /* An ended thread has no id or priority any more. */
   EXPECT_EQ(PlatThread_GetId(h), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
   EXPECT_TRUE(PlatHandle_Close(h));
}

TEST(PlatThread, ExitEndsTheThreadAtOnce)
{
   Gate g;
   // Also covers an explicit stack size, where the other tests pass 0 for the default.
   PlatHandle h = PlatThread_Create(ExitEarly, &g, 64 * 1024, nullptr);
   ASSERT_NE(h, 0u);
   EXPECT_EQ(PlatWait_One(h, 10000), WAIT_OBJECT_0);
   EXPECT_FALSE(g.ranPastExit.load());
   PlatHandle_Close(h);
}

TEST(PlatThread, HandleWaitsBesideEvents)
{
   Gate g;
   PlatHandle h = PlatThread_Create(WaitForGate, &g, 0, nullptr);
   ASSERT_NE(h, 0u);
   PlatHandle other = PlatEvent_Create(true, false, nullptr);
   // The event stands first and is never set, so the thread's end must be reported for index 1, as
   // WAIT_OBJECT_0 + 1.
   PlatHandle list[2] = {other, h};
   EXPECT_EQ(PlatWait_Any(2, list, 0), WAIT_TIMEOUT);
   PlatEvent_Set(g.go);
   EXPECT_EQ(PlatWait_Any(2, list, INFINITE), WAIT_OBJECT_0 + 1);
   PlatHandle_Close(other);
   PlatHandle_Close(h);
}

TEST(PlatThread, ForeignThreadGetsAHandleToItself)
{
   PlatHandle h = 0;
   PlatHandle go = PlatEvent_Create(true, false, nullptr);
   PlatHandle ready = PlatEvent_Create(true, false, nullptr);
   uint32_t id = 0;
   std::thread t([&] {
      h = PlatThread_OpenCurrent();
      id = PlatThread_GetCurrentId();
      PlatEvent_Set(ready);
      PlatWait_One(go, INFINITE);
   });
   // h and id are plain variables written by the other thread. It sets ready after both stores, so
   // they may be read once this wait returns.
   PlatWait_One(ready, INFINITE);
   ASSERT_NE(h, 0u);
   EXPECT_EQ(PlatThread_GetId(h), id);
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_TIMEOUT);
   PlatEvent_Set(go);
   t.join();
   // A zero timeout is enough: the handle must already be signalled when join returns.
   EXPECT_EQ(PlatWait_One(h, 0), WAIT_OBJECT_0);
   PlatHandle_Close(h);
   PlatHandle_Close(go);
   PlatHandle_Close(ready);
}

TEST(PlatThread, DuplicatesOutliveTheOriginal)
{
   PlatHandle self = PlatThread_OpenCurrent();
   PlatHandle copy = PlatHandle_Duplicate(self);
   ASSERT_NE(copy, 0u);
   // Closing the first handle must leave the copy usable, both for waiting and for finding the
   // thread's id.
   PlatHandle_Close(self);
   EXPECT_EQ(PlatWait_One(copy, 0), WAIT_TIMEOUT);
   EXPECT_EQ(PlatThread_GetId(copy), PlatThread_GetCurrentId());
   PlatHandle_Close(copy);
}

TEST(PlatThread, TlsSlotsArePerThread)
{
   uint32_t slot = PlatThread_TlsAlloc();
   ASSERT_NE(slot, PLAT_TLS_OUT_OF_INDEXES);
   int mine = 1, theirs = 2;
   EXPECT_EQ(PlatThread_TlsGet(slot), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_SUCCESS);
   EXPECT_TRUE(PlatThread_TlsSet(slot, &mine));
   // Each starts with a value that the expected result differs from, so a lookup that did not
   // happen cannot pass as a right answer.
   void *seenFirst = &theirs, *seenAfter = nullptr;
   std::thread t([&] {
      seenFirst = PlatThread_TlsGet(slot);
      PlatThread_TlsSet(slot, &theirs);
      seenAfter = PlatThread_TlsGet(slot);
   });
   t.join();
   EXPECT_EQ(seenFirst, nullptr);
   EXPECT_EQ(seenAfter, &theirs);
   EXPECT_EQ(PlatThread_TlsGet(slot), &mine);

   EXPECT_TRUE(PlatThread_TlsFree(slot));
   // The same NULL as from an unset slot; only the last error tells the freed slot apart.
   EXPECT_EQ(PlatThread_TlsGet(slot), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_FALSE(PlatThread_TlsSet(slot, &mine));
   EXPECT_FALSE(PlatThread_TlsFree(slot));
   EXPECT_FALSE(PlatThread_TlsSet(PLAT_TLS_OUT_OF_INDEXES, &mine));
}

TEST(PlatThread, PrioritiesAreKept)
{
   Gate g;
   PlatHandle h = PlatThread_Create(WaitForGate, &g, 0, nullptr);
   ASSERT_NE(h, 0u);
   EXPECT_EQ(PlatThread_GetPriority(h), PLAT_THREAD_PRIORITY_NORMAL);
   EXPECT_TRUE(PlatThread_SetPriority(h, PLAT_THREAD_PRIORITY_BELOW_NORMAL));
   EXPECT_EQ(PlatThread_GetPriority(h), PLAT_THREAD_PRIORITY_BELOW_NORMAL);
   // 7 is not one of the listed priorities. It must be refused, and the check after the next one
   // shows that BELOW_NORMAL was kept.
   EXPECT_FALSE(PlatThread_SetPriority(h, 7));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_EQ(PlatThread_GetPriority(h), PLAT_THREAD_PRIORITY_BELOW_NORMAL);
   PlatEvent_Set(g.go);
   PlatWait_One(h, INFINITE);
   EXPECT_FALSE(PlatThread_SetPriority(h, PLAT_THREAD_PRIORITY_NORMAL));
   EXPECT_EQ(PlatThread_GetPriority(h), PLAT_THREAD_PRIORITY_ERROR_RETURN);
   PlatHandle_Close(h);

   PlatHandle ev = PlatEvent_Create(true, false, nullptr);
   EXPECT_EQ(PlatThread_GetPriority(ev), PLAT_THREAD_PRIORITY_ERROR_RETURN);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HANDLE);
   PlatHandle_Close(ev);
}

TEST(PlatThread, CreateRefusesNoFunction)
{
   EXPECT_EQ(PlatThread_Create(nullptr, nullptr, 0, nullptr), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
}

/*
 * The id is kept per thread after the first query: it stays the kernel's
 * id of each thread, and a forked child (a new thread of a new process)
 * answers with its own id, not the forking thread's.
 */
TEST(PlatThread, CurrentIdIsEachThreadsOwnAlsoAfterFork)
{
   uint32_t mine = PlatThread_GetCurrentId();
   // gettid gives the kernel's id, an independent source to compare with.
   EXPECT_EQ(mine, (uint32_t)gettid());
   EXPECT_EQ(PlatThread_GetCurrentId(), mine);

   std::atomic<uint32_t> first{0}, second{0}, kernel{0};
   std::thread other([&] {
      first = PlatThread_GetCurrentId();
      second = PlatThread_GetCurrentId();
      kernel = (uint32_t)gettid();
   });
   other.join();
   EXPECT_EQ(first.load(), kernel.load());
   EXPECT_EQ(second.load(), kernel.load());
   EXPECT_NE(first.load(), mine);

   int answer[2];
   ASSERT_EQ(pipe(answer), 0);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      /* A child's only thread has the process's id. */
      uint32_t ids[2] = {PlatThread_GetCurrentId(), (uint32_t)getpid()};
      // _exit leaves without running the exit handlers and stream flushing inherited from the test
      // process. The exit code is 0 only if both ids were written whole.
      _exit(write(answer[1], ids, sizeof ids) == (ssize_t)sizeof ids ? 0 : 1);
   }
   // With the parent's write end closed, the read below sees end of file instead of blocking if
   // the child ends without writing.
   close(answer[1]);
   uint32_t ids[2] = {0, 0};
   EXPECT_EQ(read(answer[0], ids, sizeof ids), (ssize_t)sizeof ids);
   close(answer[0]);
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_EQ(ids[0], ids[1]);
   EXPECT_EQ(ids[1], (uint32_t)child);
   EXPECT_NE(ids[0], mine);
   // The fork must not disturb the id kept for the parent's thread.
   EXPECT_EQ(PlatThread_GetCurrentId(), mine);
}
