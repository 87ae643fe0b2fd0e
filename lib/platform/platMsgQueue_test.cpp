/*
 * platMsgQueue_test.cpp --
 *
 *    Tests of window messages: per-thread queues, peek and get with their
 *    filters, get-message hooks, registered message numbers and the wait on
 *    handles together with the queue.
 */
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

/* Empties the calling thread's queue so a test starts from nothing. */
void
Drain(void)
{
   PlatMsg m;
   // Each pass removes one message, and the last, failing peek also clears the "new input" flag,
   // so a wait that follows starts with neither messages nor input pending.
   while (PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE)) {
   }
}

uint32_t
Self(void)
{
   return PlatThread_GetCurrentId();
}

/* A thread that runs the steps it is given, one at a time, while its creator waits. */
class Worker {
public:
   Worker() : thread_([this] { Loop(); }) {}
   ~Worker()
   {
      // The empty function is the stop signal. The join then waits for the thread's thread_local
      // destructors too, so the worker's queue and hooks are gone once this destructor returns.
      Run(nullptr);
      thread_.join();
   }
   /* Runs fn on the worker and returns when it is done; NULL ends the worker. */
   void Run(std::function<void()> fn)
   {
      // The step is handed over under the lock, and the wait releases it so that Loop can pick the
      // step up. There is one slot, so only one caller may use a worker at a time.
      std::unique_lock<std::mutex> guard(lock_);
      step_ = std::move(fn);
      pending_ = true;
      cv_.notify_all();
      cv_.wait(guard, [this] { return !pending_; });
   }

private:
   void Loop()
   {
      for (;;) {
         std::unique_lock<std::mutex> guard(lock_);
         cv_.wait(guard, [this] { return pending_; });
         // The step is moved into a local, which also keeps the answer to "was it empty?" for the
         // check below. It runs with lock_ held, so a step must not call Run on its own worker:
         // that would deadlock.
         std::function<void()> fn = std::move(step_);
         if (fn) {
            fn();
         }
         // This is done for the empty step as well, before the loop ends; otherwise the Run in the
         // destructor would wait for ever.
         pending_ = false;
         cv_.notify_all();
         if (!fn) {
            return;
         }
      }
   }

   std::mutex lock_;
   std::condition_variable cv_;
   std::function<void()> step_;
   bool pending_ = false;
   // Declared last because members are built in order: Loop starts at once and uses the lock, the
   // condition and pending_, which must exist by then.
   std::thread thread_;
};

}  // namespace

TEST(PlatMsgQueue, PostingNeedsTheThreadsQueue)
{
   uint32_t id = 0;
   {
      Worker w;
      // Run returns only after the step has finished, so id can be read here without a lock of its
      // own. Asking for the id does not create a queue, which the failing post below relies on.
      w.Run([&] { id = Self(); });
      EXPECT_FALSE(PlatMsg_PostThreadMessage(id, WM_USER, 0, 0));
      EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_THREAD_ID);
      w.Run([] { PlatMsg_EnsureQueue(); });
      EXPECT_TRUE(PlatMsg_PostThreadMessage(id, WM_USER, 0, 0));
   }
   /* A queue goes with its thread. */
   EXPECT_FALSE(PlatMsg_PostThreadMessage(id, WM_USER, 0, 0));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_THREAD_ID);
}

TEST(PlatMsgQueue, PeekKeepsOrderAndFilters)
{
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   Drain();
   // The window number is only stored and compared with the filter; posting does not check that
   // such a window exists.
   ASSERT_TRUE(PlatMsg_PostToThread(Self(), 0x1234, WM_USER + 1, 11, -1));
   ASSERT_TRUE(PlatMsg_PostThreadMessage(Self(), WM_USER + 2, 22, 0));
   ASSERT_TRUE(PlatMsg_PostThreadMessage(Self(), WM_APP, 33, 0));

   PlatMsg m;
   /* Without removal the same message comes back. */
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_NOREMOVE));
   EXPECT_EQ(m.message, WM_USER + 1);
   EXPECT_EQ(m.hwnd, 0x1234u);
   EXPECT_EQ(m.lParam, -1);
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_NOREMOVE));
   EXPECT_EQ(m.message, WM_USER + 1);

   // The queue holds 0x401 for window 0x1234, then 0x402 and 0x8000 as thread messages. Each row
   // gives the oldest match: the thread-only filter skips 0x401 and finds 0x402, while the range
   // 1..0x400 ends just below the first message and finds none.
   struct {
      uintptr_t hwnd;
      uint32_t min, max;
      bool found;
      uint32_t message;
   } rows[] = {
      {PLAT_MSG_THREAD_ONLY, 0, 0, true, WM_USER + 2},
      {0x1234, 0, 0, true, WM_USER + 1},
      {0x9999, 0, 0, false, 0},
      {0, WM_APP, 0xFFFF, true, WM_APP},
      {0, WM_USER + 2, WM_USER + 2, true, WM_USER + 2},
      {0, 1, WM_USER, false, 0},
   };
   for (auto &r : rows) {
      // Nothing is removed, so every row searches the same three messages.
      bool found = PlatMsg_Peek(&m, r.hwnd, r.min, r.max, PM_NOREMOVE);
      EXPECT_EQ(found, r.found) << r.hwnd << " " << r.min;
      if (found) {
         EXPECT_EQ(m.message, r.message);
      }
   }

   /* Removal with a filter takes the matching one out of the middle. */
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, WM_USER + 2, WM_USER + 2, PM_REMOVE));
   std::vector<uint32_t> rest;
   while (PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE)) {
      rest.push_back(m.message);
   }
   EXPECT_EQ(rest, (std::vector<uint32_t>{WM_USER + 1, WM_APP}));
   EXPECT_FALSE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
}

TEST(PlatMsgQueue, GetWaitsForAPostFromAnotherThread)
{
   // The queue must exist before the other thread posts: without it both posts would fail and the
   // get below would block for ever.
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   Drain();
   // Taken here because Self() inside the lambda would give the posting thread's id.
   uint32_t me = Self();
   std::thread t([&] {
      PlatMsg_PostThreadMessage(me, WM_USER + 7, 70, 700);
      PlatMsg_PostThreadMessage(me, WM_QUIT, 5, 0);
   });
   PlatMsg m;
   // The order of the threads does not matter: a message posted earlier is found by the first peek
   // inside the get, a later one signals the input event and wakes it.
   EXPECT_EQ(PlatMsg_Get(&m, 0, 0, 0), 1);
   EXPECT_EQ(m.message, WM_USER + 7);
   EXPECT_EQ(m.wParam, 70u);
   EXPECT_EQ(m.lParam, 700);
   // WM_QUIT gives 0, yet the message is still filled in, so the exit code can be read from
   // wParam.
   EXPECT_EQ(PlatMsg_Get(&m, 0, 0, 0), 0);
   EXPECT_EQ(m.wParam, 5u);
   t.join();

   PlatMsg_PostQuit(9);
   EXPECT_EQ(PlatMsg_Get(&m, 0, 0, 0), 0);
   EXPECT_EQ(m.message, WM_QUIT);
   EXPECT_EQ(m.wParam, 9u);
   EXPECT_EQ(PlatMsg_Get(nullptr, 0, 0, 0), -1);
}

TEST(PlatMsgQueue, RegisteredNumbers)
{
   uint32_t a = PlatMsg_Register("Test.RegisteredNumbers.A");
   uint32_t b = PlatMsg_Register("Test.RegisteredNumbers.B");
   // Only the range and the difference are checked, since the exact numbers depend on how many
   // names the process registered before.
   EXPECT_GE(a, 0xC000u);
   EXPECT_LE(a, 0xFFFFu);
   EXPECT_GE(b, 0xC000u);
   EXPECT_NE(a, b);
   EXPECT_EQ(PlatMsg_Register("Test.RegisteredNumbers.A"), a);
   EXPECT_EQ(PlatMsg_Register("test.registerednumbers.a"), a);
   uint32_t fromThread = 0;
   // The table of names belongs to the process, so another thread gets the same number.
   std::thread t([&] { fromThread = PlatMsg_Register("TEST.REGISTEREDNUMBERS.B"); });
   t.join();
   EXPECT_EQ(fromThread, b);
   EXPECT_EQ(PlatMsg_Register(""), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_EQ(PlatMsg_Register(nullptr), 0u);
}

namespace {

std::vector<std::string> hookCalls;
// A hook function is not told its own handle, so the handles are kept here for
// PlatMsg_CallNextHook to find the next older hook.
PlatMsgHookHandle firstHook, secondHook;

intptr_t
FirstHook(int code, uintptr_t wParam, PlatMsg *msg)
{
   hookCalls.push_back("first " + std::to_string(code) + " " + std::to_string(wParam) + " " +
                       std::to_string(msg->message));
   return PlatMsg_CallNextHook(firstHook, code, wParam, msg);
}

intptr_t
SecondHook(int code, uintptr_t wParam, PlatMsg *msg)
{
   hookCalls.push_back("second " + std::to_string(msg->message));
   // This alters the caller's copy only; after a peek without removal the queued message still has
   // its old lParam.
   msg->lParam = 4242;   /* a hook may change what the caller gets */
   return PlatMsg_CallNextHook(secondHook, code, wParam, msg);
}

}  // namespace

TEST(PlatMsgQueue, GetMessageHooksSeeRetrievedMessages)
{
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   Drain();
   hookCalls.clear();
   // Thread id 0 and the thread's own id both mean the calling thread. The hook installed second
   // is the newest and is called first.
   firstHook = PlatMsg_SetGetMessageHook(FirstHook, 0);
   ASSERT_NE(firstHook, nullptr);
   secondHook = PlatMsg_SetGetMessageHook(SecondHook, Self());
   ASSERT_NE(secondHook, nullptr);

   PlatMsg_PostThreadMessage(Self(), WM_USER, 1, 2);
   PlatMsg m;
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_NOREMOVE));
   EXPECT_EQ(m.lParam, 4242);
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
   const std::string user = std::to_string(WM_USER);
   // WM_USER is 1024, so the removing peek records "second 1024" and then "first 0 1 1024": code
   // HC_ACTION, wParam PM_REMOVE, message number.
   EXPECT_EQ(hookCalls, (std::vector<std::string>{"second " + user, "first 0 0 " + user,
                                                  "second " + user, "first 0 1 " + user}));

   /* Nothing retrieved, nothing called. */
   hookCalls.clear();
   EXPECT_FALSE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
   EXPECT_TRUE(hookCalls.empty());

   EXPECT_TRUE(PlatMsg_Unhook(secondHook));
   // The handle is looked up by its pointer value before it is used, so one already removed is
   // refused without being dereferenced.
   EXPECT_FALSE(PlatMsg_Unhook(secondHook));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_HOOK_HANDLE);
   PlatMsg_PostThreadMessage(Self(), WM_USER + 1, 0, 2);
   ASSERT_TRUE(PlatMsg_Get(&m, 0, 0, 0));
   // The posted value 2 comes through unchanged, since the hook that wrote 4242 is gone.
   EXPECT_EQ(m.lParam, 2);
   EXPECT_EQ(hookCalls, (std::vector<std::string>{"first 0 1 " + std::to_string(WM_USER + 1)}));
   // Later tests may run on this same thread, where a hook left behind would still be called.
   EXPECT_TRUE(PlatMsg_Unhook(firstHook));
}

TEST(PlatMsgQueue, HookOnAnotherThreadNeedsItsQueue)
{
   PlatMsgHookHandle hook;
   {
      Worker w;
      uint32_t id = 0;
      w.Run([&] { id = Self(); });
      EXPECT_EQ(PlatMsg_SetGetMessageHook(FirstHook, id), nullptr);
      EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_THREAD_ID);
      w.Run([] { PlatMsg_EnsureQueue(); });
      hook = PlatMsg_SetGetMessageHook(FirstHook, id);
      EXPECT_NE(hook, nullptr);
   }
   /* The thread's hooks went with it. */
   EXPECT_FALSE(PlatMsg_Unhook(hook));
}

TEST(PlatMsgQueue, WaitEndsForHandlesNewInputOrTime)
{
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   Drain();
   // The first event resets itself when a wait takes it; the second stays signalled until it is
   // reset.
   PlatHandle events[2] = {PlatEvent_Create(false, false, nullptr),
                           PlatEvent_Create(true, false, nullptr)};

   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
   EXPECT_EQ(PlatMsg_WaitForMultiple(0, nullptr, 20, QS_ALLINPUT, 0), WAIT_TIMEOUT);

   PlatEvent_Set(events[1]);
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 1);
   PlatEvent_Reset(events[1]);

   /* New input ends the wait; handles come first when both are ready. */
   PlatMsg_PostThreadMessage(Self(), WM_USER, 0, 0);
   PlatEvent_Set(events[0]);
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
   // The wait before took the automatic-reset event but left the input flag alone, so now the
   // input is reported, as the handle count 2.
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 2);
   /* A wake mask without posted messages ignores them. */
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, 0, QS_KEY, 0), WAIT_TIMEOUT);

   /* Once the thread has looked at its queue the message is no longer new... */
   PlatMsg m;
   // Even a peek that removes nothing clears the "new input" flag, while the message stays in the
   // queue.
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_NOREMOVE));
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
   /* ...unless any input will do. */
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
             WAIT_OBJECT_0 + 2);
   Drain();
   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
             WAIT_TIMEOUT);

   EXPECT_EQ(PlatMsg_WaitForMultiple(2, events, 0, QS_ALLINPUT, MWMO_WAITALL), WAIT_FAILED);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   PlatHandle_Close(events[0]);
   PlatHandle_Close(events[1]);
}

TEST(PlatMsgQueue, PostFromAnotherThreadWakesTheWait)
{
   ASSERT_TRUE(PlatMsg_EnsureQueue());
   Drain();
   PlatHandle never = PlatEvent_Create(true, false, nullptr);
   uint32_t me = Self();
   std::thread t([&] { PlatMsg_PostThreadMessage(me, WM_USER + 3, 0, 0); });
   // If the post came first the flag is already set; if not, the input event ends the wait. Either
   // way the result is the handle count, 1.
   EXPECT_EQ(PlatMsg_WaitForMultiple(1, &never, INFINITE, QS_POSTMESSAGE, MWMO_ALERTABLE),
             WAIT_OBJECT_0 + 1);
   t.join();
   PlatMsg m;
   // The wait only reports input and removes nothing, so the message is still there to be fetched.
   ASSERT_TRUE(PlatMsg_Peek(&m, 0, 0, 0, PM_REMOVE));
   EXPECT_EQ(m.message, WM_USER + 3);
   PlatHandle_Close(never);
}
