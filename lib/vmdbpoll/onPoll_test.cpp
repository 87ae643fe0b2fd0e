/*
 * onPoll_test.cpp --
 *
 *    Tests of the VMDB poll object over the poll loop: the mapping of the
 *    loop's statuses, reference counting, the process's database pair,
 *    and callback delivery end to end: a change committed on one thread
 *    runs its callback on the thread that runs the poll loop, through the
 *    work-queue pool and through the message-loop hook, with the database
 *    mutex released during the callback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdb/vmdbWin32MsgLoop.h"
#include "vmdbpoll/onPoll.h"

/*
 *----------------------------------------------------------------------
 * The poll object over a recording poll implementation
 *----------------------------------------------------------------------
 */

namespace {

// Exercises the poll object in two setups. The first replaces the poll loop with an implementation
// that records add and remove calls in global vectors and answers with nextStatus, so arguments
// and status mapping are checked without waiting. The second runs the default loop on its own
// thread: the test thread commits a change, the watcher's callback runs on the poll thread, stores
// what it saw in a Watch under its mutex and wakes the test. The watching context is made and
// freed on the poll thread through PollThread::Do.
struct Added {
   PollClassSet classSet;
   int flags;
   PollerFunction f;
   void *clientData;
   int type;
   intptr_t info;
};

int nextStatus;
std::vector<Added> added;
std::vector<Added> removed;

void
RecInit(void)
{
}

void
RecExit(void)
{
}

void
RecLoop(bool, bool *, int, int64_t)
{
}

int
RecAdd(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type,
       intptr_t info, void *)
{
   // The call is recorded whatever nextStatus says, so failing adds appear in the vector too.
   added.push_back({classSet, flags, f, clientData, type, info});
   return nextStatus;
}

bool
RecRemove(PollClassSet classSet, int flags, PollerFunction f, void *clientData, int type)
{
   // A removal carries no info, so 0 fills that field and says nothing about the handle.
   removed.push_back({classSet, flags, f, clientData, type, 0});
   return true;
}

const PollImpl recordingImpl = {RecInit, RecExit, RecLoop, RecAdd, RecRemove};

void
Nothing(void *)
{
}

class OnPollTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      // The vectors and nextStatus are globals that outlive a test, so they are reset before each
      // one.
      added.clear();
      removed.clear();
      nextStatus = POLL_STATUS_OK;
      Poll_InitWithImpl(&recordingImpl);
   }
   void TearDown() override { Poll_Exit(); }
};

} // namespace

TEST_F(OnPollTest, CallbacksAreRegisteredAsPeriodicDeviceCallbacksInTheClassSet)
{
   // The lowest bit of the first word and the highest bit of the last are set, so a lost or
   // reordered word would show in the recorded set.
   const uint32_t classes[4] = {1, 0, 0, 0x80000000u};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   ASSERT_NE(poll, nullptr);
   EXPECT_EQ(poll->refCount, 1);
   EXPECT_EQ(poll->ops->addTimer, nullptr);
   EXPECT_EQ(poll->ops->removeTimer, nullptr);
   // 7 and 42 are mere markers. The recording implementation stores them and never calls the
   // function or uses the handle.
   ASSERT_EQ(poll->ops->addCallback(poll, 2, Nothing, (void *)7, 42), 0);
   ASSERT_EQ(added.size(), 1u);
   EXPECT_EQ(added[0].flags, POLL_FLAG_PERIODIC | POLL_FLAG_READ);
   EXPECT_EQ(added[0].type, POLL_DEVICE);
   EXPECT_EQ(added[0].info, 42);
   EXPECT_EQ(added[0].clientData, (void *)7);
   EXPECT_EQ(added[0].classSet.bits[0], 1u);
   EXPECT_EQ(added[0].classSet.bits[3], 0x80000000u);
   poll->ops->removeCallback(poll, 2, Nothing, (void *)7);
   ASSERT_EQ(removed.size(), 1u);
   EXPECT_EQ(removed[0].flags, POLL_FLAG_PERIODIC | POLL_FLAG_READ);
   EXPECT_EQ(removed[0].type, POLL_DEVICE);

   EXPECT_EQ(poll->ops->addRef(poll), poll);
   EXPECT_EQ(poll->refCount, 2);
   // The count goes from 2 to 1 here and to 0 on the next line, which frees the object.
   poll->ops->release(poll);
   poll->ops->release(poll);   /* freed (the sanitizer build sees a leak otherwise) */
}

TEST_F(OnPollTest, TheLoopsStatusesBecomeVmdbStatuses)
{
   const uint32_t classes[4] = {1, 0, 0, 0};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   const struct {
      int poll;
      VmdbError vmdb;
   } cases[] = {
      {POLL_STATUS_OK, 0},
      {POLL_STATUS_ERROR, VMDB_E_FAIL},
      {POLL_STATUS_NOMEM, VMDB_E_NO_MEMORY},
      {POLL_STATUS_FULL, VMDB_E_FAIL},
      {POLL_STATUS_BADARG, VMDB_E_INVALID_ARG},
   };
   for (const auto &c : cases) {
      nextStatus = c.poll;
      EXPECT_EQ(poll->ops->addCallback(poll, 1, Nothing, nullptr, 1), c.vmdb) << c.poll;
   }
   nextStatus = 9;
   // 9 matches no case of the mapping, so the call must panic. The death test runs it in a child
   // process, so poll is still valid here and is released below.
   EXPECT_DEATH(poll->ops->addCallback(poll, 1, Nothing, nullptr, 1), "NOT_REACHED");
   poll->ops->release(poll);
}

TEST_F(OnPollTest, TheProcessDatabaseHoldsReferences)
{
   VmdbDb *db;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   const uint32_t classes[4] = {1, 0, 0, 0};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   EXPECT_TRUE(Vmdb_SetProcessDb(db, poll));
   EXPECT_EQ(poll->refCount, 2);
   // Three references: one from the allocation, one held by the process pair and the one this call
   // adds. The next line gives the last back.
   EXPECT_EQ(Vmdb_AddDbRef(db), 3);
   Vmdb_ReleaseDb(db);
   EXPECT_TRUE(Vmdb_ClearProcessDb());
   EXPECT_EQ(poll->refCount, 1);
   EXPECT_TRUE(Vmdb_SetProcessDb(db, nullptr));
   EXPECT_TRUE(Vmdb_ClearProcessDb());
   // 0 means that both clears returned the pair's reference and only the allocation's was left.
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   poll->ops->release(poll);
}

/*
 *----------------------------------------------------------------------
 * Delivery end to end on a thread that runs the poll loop
 *----------------------------------------------------------------------
 */

namespace {

/* A thread running the default poll loop; work is handed to it through a posted job. */
class PollThread {
public:
   PollThread()
   {
      stop_ = PlatEvent_Create(false, false, nullptr);
      job_ = PlatEvent_Create(false, false, nullptr);
      // Started in the body and not in an initializer, because thread_ is declared before mutex_,
      // cv_ and the flags that Run uses; here all of them are constructed.
      thread_ = std::thread([this] { Run(); });
      std::unique_lock<std::mutex> lock(mutex_);
      // Run sets running_ after it has stored id_ and added both callbacks, so Id and Do can be
      // used as soon as the constructor returns.
      cv_.wait(lock, [this] { return running_; });
   }
   ~PollThread()
   {
      // The event makes the loop call Stop, which sets exit_ and lets Poll_Loop return. The
      // handles are closed only after the join, since the loop waits on them until then.
      PlatEvent_Set(stop_);
      thread_.join();
      PlatHandle_Close(stop_);
      PlatHandle_Close(job_);
   }

   /* Runs fn on the poll thread, between turns of its loop, and waits for it. */
   void Do(std::function<void()> fn)
   {
      // pending_ is both the job and the sign that it is unfinished: Job empties it after running
      // it. Do must not be called on the poll thread, which would then wait for itself, and it
      // takes one caller at a time.
      std::unique_lock<std::mutex> lock(mutex_);
      pending_ = std::move(fn);
      PlatEvent_Set(job_);
      cv_.wait(lock, [this] { return !pending_; });
   }

   uint32_t Id() const { return id_; }

private:
   static void Stop(void *data)
   {
      // Runs on the poll thread, the same one that passes exit_ to the loop, so the flag needs no
      // lock.
      static_cast<PollThread *>(data)->exit_ = true;
   }
   static void Job(void *data)
   {
      auto *self = static_cast<PollThread *>(data);
      std::function<void()> fn;
      {
         std::lock_guard<std::mutex> lock(self->mutex_);
         // Copies the job and leaves pending_ set. Emptying it now would let Do return before fn
         // has run, and running fn under the mutex would hold the lock for as long as the job
         // takes.
         fn = self->pending_;
      }
      if (!fn) {
         return;
      }
      fn();
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->pending_ = nullptr;
      self->cv_.notify_all();
   }
   void Run()
   {
      id_ = PlatThread_GetCurrentId();
      // Done before running_ is announced, so the queue is there before a test registers the
      // message-loop hook for this thread.
      PlatMsg_EnsureQueue();
      PollClassSet main = PollClassSet_Singleton(POLL_CS_MAIN);
      Poll_AddCallback(main, POLL_FLAG_PERIODIC, Stop, this, POLL_DEVICE, stop_, nullptr);
      Poll_AddCallback(main, POLL_FLAG_PERIODIC, Job, this, POLL_DEVICE, job_, nullptr);
      {
         std::lock_guard<std::mutex> lock(mutex_);
         running_ = true;
         cv_.notify_all();
      }
      Poll_Loop(true, &exit_, POLL_CS_MAIN);
      Poll_RemoveCallback(main, POLL_FLAG_PERIODIC, Stop, this, POLL_DEVICE);
      Poll_RemoveCallback(main, POLL_FLAG_PERIODIC, Job, this, POLL_DEVICE);
   }

   std::thread thread_;
   PlatHandle stop_;
   PlatHandle job_;
   bool exit_ = false;
   uint32_t id_ = 0;
   std::mutex mutex_;
   std::condition_variable cv_;
   bool running_ = false;
   std::function<void()> pending_;
};

/* What the watching context's callback saw. */
struct Watch {
   std::mutex mutex;
   std::condition_variable cv;
   int calls = 0;
   uint32_t thread = 0;
   // Starts as true, so the later check for false passes only if the callback has really stored
   // its result.
   bool lockWasOurs = true;
   std::string read;
   std::string committed;
   VmdbCtx *ctx = nullptr;
   VmdbCtx *other = nullptr;
   VmdbDb *db = nullptr;

   bool WaitFor(int n)
   {
      std::unique_lock<std::mutex> lock(mutex);
      // The limit of a minute turns a callback that never comes into a failed test instead of a
      // hang.
      return cv.wait_for(lock, std::chrono::minutes(1), [&] { return calls >= n; });
   }
};

/*
 * The callback: notes the thread, checks the database mutex is not held,
 * reads and writes the database through its own context, and lets another
 * thread commit while it runs.
 */
void
Watched(void *clientData, void *, VmdbChange *)
{
   auto *w = static_cast<Watch *>(clientData);
   uint32_t self = PlatThread_GetCurrentId();
   // Compares the owner with this thread only; another thread may well hold the mutex at this
   // moment.
   bool lockOurs = Atomic_Read32(&w->db->header->lock.owner) == self;
   std::string read = VmdbTestGet(w->ctx, "/t/v/");
   // Writes to a path other than the watched /t/v/, so the callback does not set itself off again.
   EXPECT_EQ(Vmdb_Set(w->ctx, "/t/echo/", ("echo " + read).c_str()), 0);
   // A commit from a second thread can finish during the callback only if the database mutex is
   // free, which the owner check alone would not prove.
   auto other = std::async(std::launch::async, [w] { return Vmdb_Set(w->other, "/t/n/", "7"); });
   bool otherDone = other.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
   std::lock_guard<std::mutex> lock(w->mutex);
   w->calls++;
   w->thread = self;
   w->lockWasOurs = lockOurs;
   w->read = read;
   // get is reached only when the result is ready, so it cannot block while the mutex of w is
   // held.
   w->committed = otherDone && other.get() == 0 ? "yes" : "no";
   w->cv.notify_all();
}

class VmdbPollDeliveryTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      VThread_Init(-1, nullptr);
      Poll_InitDefault();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      // The parent /t/ is declared before the nodes below it.
      for (const char *p : {"/t/", "/t/v/", "/t/echo/", "/t/n/"}) {
         VmdbTestDeclare(db, p);
      }
      ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &watch.other), 0);
      watch.db = db;
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      // Comes after Poll_InitDefault, because the new thread adds its callbacks to the poll loop
      // straight away.
      loop = std::make_unique<PollThread>();
   }
   void TearDown() override
   {
      // Joins the poll thread first, so no callback can run while the objects it uses are
      // released. The database goes after its contexts, and the expected 0 shows that no reference
      // is left.
      loop.reset();
      poll->ops->release(poll);
      Vmdb_FreeCtx(watch.other);
      Vmdb_FreeCtx(writer);
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
      Poll_Exit();
   }

   /* The watching context, made and registered on the poll thread. */
   void MakeWatcher(bool viaMessages)
   {
      loop->Do([&] {
         // A failed ASSERT in this lambda leaves only the lambda: the failure is recorded, but
         // MakeWatcher and its caller carry on.
         ASSERT_EQ(Vmdb_AllocCtx(db, &watch.ctx), 0);
         Vmdb_SetCtxParam(watch.ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)Watched);
         Vmdb_SetCtxParam(watch.ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&watch);
         ASSERT_EQ(Vmdb_AddPathCallback(watch.ctx, "/t/v/", 0, nullptr), 0);
         if (viaMessages) {
            ASSERT_EQ(Vmdb_MsgLoopRegister(watch.ctx, PlatThread_GetCurrentId()), 0);
         } else {
            ASSERT_EQ(Vmdb_PollRegister(watch.ctx, poll), 0);
         }
      });
   }
   void FreeWatcher()
   {
      // Needs the running loop, so a test calls it before it ends; TearDown does not free this
      // context.
      loop->Do([&] { Vmdb_FreeCtx(watch.ctx); });
   }

   void CheckDelivery()
   {
      // Setting "hello" makes the callback read "hello", write "echo hello" to /t/echo/ and have
      // another thread store "7" in /t/n/. The checks below follow that chain.
      ASSERT_EQ(Vmdb_Set(writer, "/t/v/", "hello"), 0);
      ASSERT_TRUE(watch.WaitFor(1));
      std::lock_guard<std::mutex> lock(watch.mutex);
      EXPECT_EQ(watch.thread, loop->Id());
      EXPECT_NE(watch.thread, PlatThread_GetCurrentId());
      EXPECT_FALSE(watch.lockWasOurs);
      EXPECT_EQ(watch.read, "hello");
      EXPECT_EQ(watch.committed, "yes");
      EXPECT_EQ(VmdbTestGet(writer, "/t/echo/"), "echo hello");
      EXPECT_EQ(VmdbTestGet(writer, "/t/n/"), "7");
   }

   VmdbDb *db = nullptr;
   VmdbCtx *writer = nullptr;
   VmdbPoll *poll = nullptr;
   Watch watch;
   std::unique_ptr<PollThread> loop;
};

} // namespace

TEST_F(VmdbPollDeliveryTest, AChangeCommittedHereRunsItsCallbackOnThePollThread)
{
   MakeWatcher(false);
   CheckDelivery();
   /* Many changes in a row: each batch is delivered, the last value is seen last. */
   for (int i = 0; i < 50; i++) {
      ASSERT_EQ(Vmdb_Set(writer, "/t/v/", ("v" + std::to_string(i)).c_str()), 0);
   }
   // An empty lambda still makes a non-empty std::function, so Job runs it and clears pending_,
   // and Do returns only after the loop has handled it.
   loop->Do([] {});   /* one more turn of the loop */
   {
      std::unique_lock<std::mutex> lock(watch.mutex);
      EXPECT_TRUE(watch.cv.wait_for(lock, std::chrono::minutes(1),
                                    [&] { return watch.read == "v49"; }));
      // One call comes from CheckDelivery and at least one from the 50 writes. The exact number is
      // left open, since one callback may cover several changes.
      EXPECT_GE(watch.calls, 2);
   }
   FreeWatcher();
}

TEST_F(VmdbPollDeliveryTest, TheSameThroughThePollThreadsMessageQueue)
{
   MakeWatcher(true);
   CheckDelivery();
   FreeWatcher();
}
