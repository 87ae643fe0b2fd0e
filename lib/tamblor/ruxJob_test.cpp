// Tests of jobs and handle events: completion only after queued events
// were delivered, waits refused on a worker thread, errors and getters
// before any result, batches, subscriber order, immediate delivery, and
// nothing posted after completion.
#include "tamblor/ruxJob.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pollDefault/poll.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxOp.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

struct Seen {
   std::mutex lock;
   std::vector<std::pair<int, int>> calls;   /* (subscriber tag, event type) */
   std::vector<std::thread::id> threads;
};

struct Tagged {
   Seen *seen;
   int tag;
};

void
RecordEvent(RuxHandle, int type, RuxHandle, void *data)
{
   Tagged *t = (Tagged *)data;
   std::lock_guard<std::mutex> guard(t->seen->lock);
   t->seen->calls.push_back({t->tag, type});
   t->seen->threads.push_back(std::this_thread::get_id());
}

class RuxJobTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      RuxJob_InitType();
      Poll_InitDefault();
   }
   void TearDown() override
   {
      RuxOp_ShutdownEngine();
      Poll_Exit();
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
   }
   RuxHandle NewJob()
   {
      RuxHandle job = 0;
      EXPECT_EQ(RuxJob_CreateHandle(&job), RUX_OK);
      return job;
   }
   TempRoot root_;
};

TEST_F(RuxJobTest, ErrorsAndGettersBeforeAnyResult)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle job = NewJob();
   EXPECT_EQ(RuxJob_GetError(job), RUX_E_UNFINISHED_JOB);
   RuxHandleRecord *r = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr);
   RuxHandle h = 77;
   EXPECT_EQ(r->ops->getHandle(r, RUX_PROPERTY_JOB_RESULT_HANDLE, &h), RUX_E_BAD_VM_INDEX);
   EXPECT_EQ(h, 0u);
   EXPECT_EQ(RuxJob_GetError(0), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxJob_CreateHandle(nullptr), RUX_E_INVALID_ARG);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxJobTest, CheckCompletionTellsWhetherTheJobIsComplete)
{
   ASSERT_EQ(RuxOp_InitEngine(0, 0), RUX_OK);
   RuxHandle job = NewJob();
   bool complete = true;
   EXPECT_EQ(RuxJob_CheckCompletion(job, &complete), RUX_OK);
   EXPECT_FALSE(complete);
   RuxJob_FinishOperation(job, 0, RUX_OK);
   EXPECT_EQ(RuxJob_Wait(job, 0), RUX_OK);
   EXPECT_EQ(RuxJob_CheckCompletion(job, &complete), RUX_OK);
   EXPECT_TRUE(complete);
   /* Failures store nothing. */
   EXPECT_EQ(RuxJob_CheckCompletion(job, nullptr), RUX_E_INVALID_ARG);
   RuxHandle notAJob = 0;
   ASSERT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_PROPERTY_LIST, &notAJob), RUX_OK);
   for (RuxHandle bad : {(RuxHandle)RUX_INVALID_HANDLE, notAJob}) {
      complete = true;
      EXPECT_EQ(RuxJob_CheckCompletion(bad, &complete), RUX_E_INVALID_ARG);
      EXPECT_TRUE(complete);
   }
   Rux_ReleaseHandle(notAJob);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxJobTest, TwoResultsTheGettersReadTheFirst)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle job = NewJob();
   RuxHandle other = NewJob();
   RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "first.qor");
   RuxJob_AddResult(job, other, RUX_E_FILE_NOT_FOUND);
   RuxJob_AddResult(job, 0, RUX_OK);
   RuxJob_OperationDone(job);
   char *name = nullptr;
   RuxHandle result = 0;
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name, 0),
             RUX_E_FILE_NOT_FOUND);
   RuxHandleRecord *r = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr);
   ASSERT_EQ(r->ops->getString(r, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name), RUX_OK);
   EXPECT_STREQ(name, "first.qor");
   free(name);
   ASSERT_EQ(r->ops->getHandle(r, RUX_PROPERTY_JOB_RESULT_VM_IN_GROUP, &result), RUX_OK);
   EXPECT_EQ(result, other);
   Rux_ReleaseHandle(result);
   Rux_ReleaseHandle(other);
   Rux_ReleaseHandle(job);
}

/*
 * The results operations put on their jobs are read by RuxJob_Wait by
 * their ids: a debugger command's reply, a shared folder's count, name,
 * host path and flags.
 */
TEST_F(RuxJobTest, OperationResultsAreReadByWait)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle job = NewJob();
   RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, "OK");
   RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, "share");
   RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, "/srv/share");
   RuxJob_SetResultInt(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, 3);
   RuxJob_SetResultInt(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, 4);
   RuxJob_FinishOperation(job, 0, RUX_OK);
   char *output = nullptr;
   char *name = nullptr;
   char *host = nullptr;
   int32_t count = 0;
   int32_t flags = 0;
   ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT, &output,
                         RUX_PROPERTY_JOB_RESULT_ITEM_NAME, &name,
                         RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, &host,
                         RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, &count,
                         RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, &flags, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(output, "OK");
   EXPECT_STREQ(name, "share");
   EXPECT_STREQ(host, "/srv/share");
   EXPECT_EQ(count, 3);
   EXPECT_EQ(flags, 4);
   free(output);
   free(name);
   free(host);
   Rux_ReleaseHandle(job);
}

/* Every result set of a job stays readable by its index, and is counted by property. */
TEST_F(RuxJobTest, ResultSetsAreCountedAndReadByIndex)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle job = NewJob();
   RuxHandle other = NewJob();
   EXPECT_EQ(RuxJob_GetNumProperties(job, RUX_PROPERTY_JOB_RESULT_ERROR_CODE), 0);
   RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, "first.qor");
   RuxJob_AddResult(job, 0, RUX_E_FILE_NOT_FOUND);
   RuxJob_AddResult(job, 0, RUX_OK);
   RuxJob_SetResultHandle(job, RUX_PROPERTY_JOB_RESULT_HANDLE, other);
   RuxJob_AddResult(job, 0, RUX_E_FAIL);
   RuxJob_OperationDone(job);
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_NONE), RUX_E_FILE_NOT_FOUND);

   /* After the wait the job's own properties are those of its current (first) set. */
   char *name = nullptr;
   int64_t error = -1;
   ASSERT_EQ(Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name,
                               RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error, RUX_PROPERTY_NONE),
             RUX_OK);
   EXPECT_STREQ(name, "first.qor");
   free(name);
   EXPECT_EQ(error, (int64_t)RUX_E_FILE_NOT_FOUND);
   RuxHandle result = 77;
   EXPECT_EQ(Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &result, RUX_PROPERTY_NONE),
             RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(result, 0u);

   EXPECT_EQ(Rux_GetHandleType(job), RUX_HANDLETYPE_JOB);
   EXPECT_EQ(Rux_GetHandleType(0), RUX_HANDLETYPE_NONE);
   struct Count {
      int32_t id;
      int count;
   } counts[] = {
      {RUX_PROPERTY_JOB_RESULT_ERROR_CODE, 3},
      {RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, 1},
      {RUX_PROPERTY_JOB_RESULT_HANDLE, 1},
      {RUX_PROPERTY_VM_ENCRYPTION_KEY, 0},
   };
   for (const Count &c : counts) {
      EXPECT_EQ(RuxJob_GetNumProperties(job, c.id), c.count) << c.id;
   }

   name = nullptr;
   error = -1;
   ASSERT_EQ(RuxJob_GetNthProperties(job, 0, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name,
                                     RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error, 0),
             RUX_OK);
   EXPECT_STREQ(name, "first.qor");
   free(name);
   EXPECT_EQ(error, (int64_t)RUX_E_FILE_NOT_FOUND);
   ASSERT_EQ(RuxJob_GetNthProperties(job, 1, RUX_PROPERTY_JOB_RESULT_HANDLE, &result,
                                     RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error, 0),
             RUX_OK);
   EXPECT_EQ(result, other);
   EXPECT_EQ(error, 0);
   Rux_ReleaseHandle(result);
   ASSERT_EQ(RuxJob_GetNthProperties(job, 2, RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error, 0),
             RUX_OK);
   EXPECT_EQ(error, (int64_t)RUX_E_FAIL);

   /* A set without the property, a property no job has, no such set, no job. */
   name = (char *)"stale";
   EXPECT_EQ(RuxJob_GetNthProperties(job, 1, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name, 0),
             RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(name, nullptr);
   int32_t number = 0;
   EXPECT_EQ(RuxJob_GetNthProperties(job, 0, 123456, &number, 0), RUX_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(RuxJob_GetNthProperties(job, 0, RUX_PROPERTY_JOB_RESULT_ERROR_CODE, nullptr, 0),
             RUX_E_INVALID_ARG);
   for (int index : {3, -1}) {
      error = -1;
      EXPECT_EQ(RuxJob_GetNthProperties(job, index, RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error,
                                        0),
                RUX_E_BAD_VM_INDEX)
         << index;
      EXPECT_EQ(error, -1) << index;
   }
   EXPECT_EQ(RuxJob_GetNthProperties(0, 0, RUX_PROPERTY_NONE), RUX_E_INVALID_ARG);
   EXPECT_EQ(RuxJob_GetNumProperties(0, RUX_PROPERTY_JOB_RESULT_ERROR_CODE), 0);

   Rux_ReleaseHandle(other);
   Rux_ReleaseHandle(job);
   RuxHandle_DestroyPending();
   /* A released handle has no type any more. */
   EXPECT_EQ(Rux_GetHandleType(job), RUX_HANDLETYPE_NONE);
}

TEST_F(RuxJobTest, AJobCompletesOnlyAfterItsQueuedEventsWereDelivered)
{
   ASSERT_EQ(RuxOp_InitEngine(0, 0), RUX_OK);
   std::promise<void> entered;
   std::promise<void> latch;
   std::shared_future<void> open = latch.get_future().share();
   struct Ctx {
      std::promise<void> *entered;
      std::shared_future<void> open;
      std::atomic<bool> released{false};
   } ctx{&entered, open};
   RuxHandle job = RuxJob_CreateJobWithCallback(
      [](RuxHandle, int type, RuxHandle, void *data) {
         Ctx *c = (Ctx *)data;
         if (type == RUX_EVENTTYPE_JOB_COMPLETED) {
            c->entered->set_value();
            c->open.wait();
            c->released = true;
         }
      },
      &ctx);
   ASSERT_NE(job, 0u);
   RuxJob_FinishOperation(job, 0, RUX_OK);
   std::future<RuxError> waited =
      std::async(std::launch::async, [job] { return RuxJob_Wait(job, 0); });
   entered.get_future().wait();
   /* The subscriber blocks on the worker: the waiter must still wait. */
   EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
   /* (The delivery holds the job's lock across its callbacks.) */
   EXPECT_EQ(RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr)->pendingEvents.load(), 1);
   latch.set_value();
   EXPECT_EQ(waited.get(), RUX_OK);
   EXPECT_TRUE(ctx.released);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxJobTest, WaitingOnAWorkerThreadGives28)
{
   ASSERT_EQ(RuxOp_InitEngine(0, 0), RUX_OK);
   static RuxHandle job;
   job = NewJob();
   static std::promise<RuxError> answer;
   answer = {};
   RuxOp *op = RuxOp_Alloc(5, [](RuxOp *o) {
      answer.set_value(RuxJob_Wait(job, 0));
      RuxOp_Finish(RUX_OK, o);
   }, nullptr, nullptr, nullptr, 0);
   RuxOp_Submit(op);
   EXPECT_EQ(answer.get_future().get(), RUX_E_CANNOT_WAIT_IN_CALLBACK);
   RuxOp_DrainAll(false);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxJobTest, EndBatchWithNothingExpectedCompletesWithSuccessAndNoHandle)
{
   ASSERT_EQ(RuxOp_InitEngine(0, 0), RUX_OK);
   RuxHandle job = NewJob();
   RuxJob_BeginBatch(job);
   EXPECT_FALSE(RuxJob_IsComplete(job));
   RuxJob_EndBatch(job);
   RuxHandle result = 99;
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_VM_IN_GROUP, &result, 0), RUX_OK);
   EXPECT_EQ(result, 0u);
   Rux_ReleaseHandle(job);
}

TEST_F(RuxJobTest, ABatchCompletesWhenEveryExpectedOperationFinished)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle job = NewJob();
   RuxJob_BeginBatch(job);
   RuxJob_AddExpected(job);
   RuxJob_AddExpected(job);
   RuxJob_FinishOperation(job, 0, RUX_OK);
   RuxJob_FinishOperation(job, 0, RUX_E_FAIL);
   EXPECT_FALSE(RuxJob_IsComplete(job));   /* held */
   RuxJob_EndBatch(job);
   EXPECT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   Rux_ReleaseHandle(job);
}

/* (options, event type, delivered in the posting thread) */
struct DeliveryCase {
   uint32_t options;
   int eventType;
   bool inPostingThread;
};

class RuxEventDeliveryTest : public RuxJobTest,
                             public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(RuxEventDeliveryTest, SubscribersRunNewestFirstWhereTheRuleSays)
{
   const DeliveryCase &c = GetParam();
   ASSERT_EQ(RuxOp_InitEngine(c.options, 0), RUX_OK);
   RuxHandle job = NewJob();
   Seen seen;
   Tagged first{&seen, 1};
   Tagged second{&seen, 2};
   Tagged third{&seen, 3};
   ASSERT_EQ(Rux_SubscribeToEvents(job, c.eventType, RecordEvent, &first), RUX_OK);
   ASSERT_EQ(Rux_SubscribeToEvents(job, c.eventType, RecordEvent, &second), RUX_OK);
   ASSERT_EQ(Rux_SubscribeToEvents(job, c.eventType, RecordEvent, &third), RUX_OK);
   ASSERT_EQ(Rux_CancelEventSubscription(job, c.eventType, RecordEvent, &second), RUX_OK);
   EXPECT_EQ(Rux_CancelEventSubscription(job, c.eventType, RecordEvent, &second),
             RUX_E_INVALID_ARG);
   EXPECT_EQ(Rux_SubscribeToEvents(job, c.eventType, nullptr, &first), RUX_OK);
   EXPECT_EQ(Rux_SubscribeToEvents(0, c.eventType, RecordEvent, &first), RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr);
   EXPECT_EQ(RuxHandle_CountSubscribers(r, c.eventType), 2);
   ASSERT_EQ(RuxHandle_PostEvent(r, c.eventType, 0), RUX_OK);
   if (!c.inPostingThread) {
      RuxOp_DrainAll(false);
   }
   std::lock_guard<std::mutex> guard(seen.lock);
   EXPECT_EQ(seen.calls, (std::vector<std::pair<int, int>>{{3, c.eventType}, {1, c.eventType}}));
   for (std::thread::id id : seen.threads) {
      EXPECT_EQ(id == std::this_thread::get_id(), c.inPostingThread);
   }
   Rux_ReleaseHandle(job);
}

INSTANTIATE_TEST_SUITE_P(Cases, RuxEventDeliveryTest,
                         ::testing::Values(DeliveryCase{0, RUX_EVENTTYPE_JOB_PROGRESS, false},
                                           DeliveryCase{0, RUX_EVENTTYPE_IMMEDIATE, true},
                                           DeliveryCase{RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD,
                                                        RUX_EVENTTYPE_JOB_PROGRESS, true}));

TEST_F(RuxJobTest, NothingIsPostedAfterCompletion)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   Seen seen;
   Tagged tag{&seen, 1};
   RuxHandle job = RuxJob_CreateJobWithCallback(RecordEvent, &tag);
   RuxJob_SetPercent(job, 0, 40);
   RuxJob_FinishOperation(job, 0, RUX_OK);
   RuxHandleRecord *r = RuxHandle_Lookup(job, RUX_HANDLETYPE_JOB, nullptr);
   RuxHandle_PostEvent(r, RUX_EVENTTYPE_JOB_COMPLETED, 0);
   RuxJob_SetPercent(job, 0, 50);
   std::lock_guard<std::mutex> guard(seen.lock);
   /* Progress 40, the final progress (current = total), completion; nothing after. */
   EXPECT_EQ(seen.calls, (std::vector<std::pair<int, int>>{
                            {1, RUX_EVENTTYPE_JOB_PROGRESS},
                            {1, RUX_EVENTTYPE_JOB_PROGRESS},
                            {1, RUX_EVENTTYPE_JOB_COMPLETED}}));
   Rux_ReleaseHandle(job);
}

/*
 * The two paths of an open that finishes with a handle result, at once:
 * one thread holds the opened record's lock and takes a reference on the
 * job (as an open with a job does), the other sets the opened handle as
 * the job's result, holding the job's lock and taking a reference on the
 * opened record. Neither may wait for the other's lock.
 */
TEST_F(RuxJobTest, AReferenceTakenInsideAnotherRecordsLockNeverDeadlocks)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle job = NewJob();
   RuxHandle opened = NewJob();
   RuxJob_AddResult(job, 0, RUX_OK);
   RuxHandleRecord *openedRecord = RuxHandle_Lookup(opened, RUX_HANDLETYPE_JOB, nullptr);
   ASSERT_NE(openedRecord, nullptr);
   constexpr int kRounds = 2000;
   std::thread opener([&] {
      for (int i = 0; i < kRounds; i++) {
         RuxHandle_Lock(openedRecord);
         Rux_AddRefHandle(job);
         RuxHandle_Unlock(openedRecord);
         Rux_ReleaseHandle(job);
      }
   });
   for (int i = 0; i < kRounds; i++) {
      RuxJob_SetResultHandle(job, RUX_PROPERTY_JOB_RESULT_HANDLE, opened);
   }
   opener.join();
   RuxJob_OperationDone(job);
   RuxHandle result = 0;
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &result, 0), RUX_OK);
   EXPECT_EQ(result, opened);
   Rux_ReleaseHandle(result);
   Rux_ReleaseHandle(opened);
   Rux_ReleaseHandle(job);
}

/*
 * The two paths of a team's open, at once: one thread holds the team's
 * lock while it subscribes to a member's open job and references it (as
 * RuxTeamOpenWithJob does), the other finishes that job, whose completion
 * reaches the subscriber, which takes the team's lock (as
 * RuxTeamOnMemberOpened does). The callback must run outside the job's
 * lock, or the two wait for each other.
 */
struct TeamOpenRace {
   RuxHandleRecord *team = nullptr;
   std::atomic<int> answers{0};
   std::atomic<int> underLock{0};
   std::mutex lock;
   std::condition_variable changed;
   int threadsDone = 0;
};

void
OnMemberOpened(RuxHandle, int type, RuxHandle, void *data)
{
   TeamOpenRace *race = (TeamOpenRace *)data;
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   if (RuxHandle_HoldsAnyLock()) {
      race->underLock++;
   }
   RuxHandle_Lock(race->team);
   race->answers++;
   RuxHandle_Unlock(race->team);
}

TEST_F(RuxJobTest, ATeamSubscribingUnderItsLockAndAJobCompletingUnderItsOwnNeverDeadlock)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   constexpr int kRounds = 500;
   std::vector<RuxHandle> jobs;
   for (int i = 0; i < kRounds; i++) {
      jobs.push_back(NewJob());
   }
   RuxHandle team = NewJob();
   auto *race = new TeamOpenRace;
   race->team = RuxHandle_Lookup(team, RUX_HANDLETYPE_JOB, nullptr);
   ASSERT_NE(race->team, nullptr);
   auto done = [race] {
      std::lock_guard<std::mutex> guard(race->lock);
      race->threadsDone++;
      race->changed.notify_all();
   };
   std::thread opener([&, race] {
      for (RuxHandle job : jobs) {
         RuxHandle_Lock(race->team);
         Rux_SubscribeToEvents(job, RUX_EVENTTYPE_JOB_COMPLETED, OnMemberOpened, race);
         Rux_AddRefHandle(job);
         RuxHandle_Unlock(race->team);
      }
      done();
   });
   std::thread finisher([&, race] {
      for (RuxHandle job : jobs) {
         RuxJob_FinishOperation(job, 0, RUX_OK);
      }
      done();
   });
   bool ended;
   {
      std::unique_lock<std::mutex> guard(race->lock);
      ended = race->changed.wait_for(guard, std::chrono::minutes(2),
                                     [race] { return race->threadsDone == 2; });
   }
   if (!ended) {
      /* Both threads wait for each other's lock: nothing can end them. */
      ADD_FAILURE() << "the team's open and the job's completion deadlocked";
      std::abort();
   }
   opener.join();
   finisher.join();
   EXPECT_EQ(race->underLock.load(), 0);
   EXPECT_LE(race->answers.load(), kRounds);
   for (RuxHandle job : jobs) {
      EXPECT_TRUE(RuxJob_IsComplete(job));
      Rux_ReleaseHandle(job);   /* the opener's */
      Rux_ReleaseHandle(job);
   }
   Rux_ReleaseHandle(team);
   delete race;
}

/* An event fired under a record lock reaches its subscriber once the lock is left. */
TEST_F(RuxJobTest, ACompletionUnderALockIsDeliveredWhenTheLockIsLeft)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandle outer = NewJob();
   RuxHandleRecord *outerRecord = RuxHandle_Lookup(outer, RUX_HANDLETYPE_JOB, nullptr);
   Seen seen;
   Tagged tag{&seen, 1};
   RuxHandle job = RuxJob_CreateJobWithCallback(RecordEvent, &tag);
   RuxHandle_Lock(outerRecord);
   RuxJob_FinishOperation(job, 0, RUX_OK);
   {
      std::lock_guard<std::mutex> guard(seen.lock);
      EXPECT_TRUE(seen.calls.empty());
   }
   /* Not complete while its completion is still to be delivered. */
   EXPECT_FALSE(RuxJob_IsComplete(job));
   RuxHandle_Unlock(outerRecord);
   {
      std::lock_guard<std::mutex> guard(seen.lock);
      EXPECT_EQ(seen.calls, (std::vector<std::pair<int, int>>{
                               {1, RUX_EVENTTYPE_JOB_PROGRESS},
                               {1, RUX_EVENTTYPE_JOB_COMPLETED}}));
   }
   EXPECT_TRUE(RuxJob_IsComplete(job));
   EXPECT_EQ(RuxJob_Wait(job, 0), RUX_OK);
   Rux_ReleaseHandle(job);
   Rux_ReleaseHandle(outer);
}

TEST_F(RuxJobTest, TemporaryObjects)
{
   RuxHandle h = 0;
   EXPECT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_JOB, nullptr), RUX_E_INVALID_ARG);
   EXPECT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_VM, &h), RUX_E_FAIL);
   ASSERT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_JOB, &h), RUX_OK);
   EXPECT_NE(RuxHandle_Lookup(h, RUX_HANDLETYPE_JOB, nullptr), nullptr);
   Rux_ReleaseHandle(h);
   ASSERT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_PROPERTY_LIST, &h), RUX_OK);
   EXPECT_NE(RuxHandle_Lookup(h, RUX_HANDLETYPE_PROPERTY_LIST, nullptr), nullptr);
   Rux_ReleaseHandle(h);
}

}  // namespace
