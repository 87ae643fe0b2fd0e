// Tests of the operation engine: where and in which order operations
// start, completion paths and bulk failures, shutdown and drains, VMDB
// request status read from a real database, and the progress estimate
// on a replaced clock.
#include "tamblor/ruxOp.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "tamblor/ruxJob.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

// What the start and completion functions saw, in order. Worker threads write it while the test
// reads, hence the lock.
struct Probe {
   std::mutex lock;
   std::vector<int> started;
   std::vector<std::thread::id> threads;
   std::vector<RuxError> finished;
   std::atomic<int> completions{0};
};
// Start functions are plain function pointers and cannot carry the fixture, so they reach its
// Probe through this pointer, which is set in SetUp and cleared at the very end of TearDown.
Probe *probe = nullptr;

// Identifies the operation by the number Make put into argWord. The probe's lock is released
// before RuxOp_Finish because that runs RecordCompletion, which takes the same non-recursive
// mutex; keeping it would deadlock.
void
RecordStart(RuxOp *op)
{
   {
      std::lock_guard<std::mutex> guard(probe->lock);
      probe->started.push_back((int)op->argWord);
      probe->threads.push_back(std::this_thread::get_id());
   }
   RuxOp_Finish(RUX_OK, op);
}

/* Starts and stays active until something else finishes it. */
void
StayActive(RuxOp *op)
{
   std::lock_guard<std::mutex> guard(probe->lock);
   // The record stays on the active list, so a test may go on using its pointer until it finishes
   // the operation or has it failed.
   probe->started.push_back((int)op->argWord);
}

void
RecordCompletion(RuxError error, RuxOp *, RuxHandle)
{
   {
      std::lock_guard<std::mutex> guard(probe->lock);
      probe->finished.push_back(error);
   }
   // Counted after the error is stored, so a test that sees n completions also finds n errors.
   probe->completions++;
}

// Each test picks its own engine mode, so SetUp prepares the handle types, the job type and the
// poll loop but creates no engine. Tests must release the handles they allocate, or the live count
// in TearDown fails them.
class RuxOpTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(RuxClient_InitTypes(), RUX_OK);
      RuxJob_InitType();
      Poll_InitDefault();
      probe = &probe_;
   }
   void TearDown() override
   {
      // Goes first, since it can still finish operations left by the test, and their completions
      // need the probe and the poll loop. Some tests have shut the engine down themselves, so this
      // also runs without one.
      RuxOp_ShutdownEngine();
      RuxOp_SetClock(nullptr);
      Poll_Exit();
      // Destroys the handles whose destruction was put off, so that the count below shows real
      // leaks and not work still waiting.
      RuxHandle_DestroyPending();
      EXPECT_EQ(RuxHandleTable_LiveCount(), 0u);
      probe = nullptr;
   }
   // Opcode 5, the default, has no initial estimate, so the estimate timer has no jobs to raise in
   // tests that are not about it. The operation has no job and no host; argWord is its number in
   // Probe::started.
   RuxOp *Make(int arg, RuxOpStartFn start = RecordStart, int32_t opcode = 5,
               RuxHandleRecord *vm = nullptr)
   {
      RuxOp *op = RuxOp_Alloc(opcode, start, RecordCompletion, nullptr, vm, 0);
      op->argWord = (uint32_t)arg;
      return op;
   }
   /* Waits until n completions were seen (the worker runs them). */
   void WaitCompletions(int n)
   {
      // There is no time limit: a completion that never comes shows as a hanging test, not as a
      // failed check.
      while (probe_.completions.load() < n) {
         std::this_thread::yield();
      }
   }

   TempRoot root_;
   Probe probe_;
};

// With no poll thread the submitting thread dispatches, so start and completion have both run when
// RuxOp_Submit returns. That is why the probe is read here without its lock and without waiting.
TEST_F(RuxOpTest, WithoutAPollThreadAnOperationStartsBeforeSubmitReturns)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxOp_Submit(Make(7));
   ASSERT_EQ(probe_.started.size(), 1u);
   EXPECT_EQ(probe_.started[0], 7);
   EXPECT_EQ(probe_.threads[0], std::this_thread::get_id());
   EXPECT_EQ(probe_.finished, std::vector<RuxError>{RUX_OK});
   EXPECT_EQ(RuxOp_CountQueued(), 0);
}

// A worker count of 0 still yields a worker. Comparing each thread id with the first shows that
// one thread ran them all, without which the order of the starts would not be certain.
TEST_F(RuxOpTest, OneWorkerStartsTenOperationsInSubmissionOrder)
{
   ASSERT_EQ(RuxOp_InitEngine(0, 0), RUX_OK);
   for (int i = 0; i < 10; i++) {
      RuxOp_Submit(Make(i));
   }
   WaitCompletions(10);
   std::lock_guard<std::mutex> guard(probe_.lock);
   EXPECT_EQ(probe_.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
   for (std::thread::id id : probe_.threads) {
      EXPECT_NE(id, std::this_thread::get_id());
      EXPECT_EQ(id, probe_.threads[0]);
   }
}

// The engine mode would normally start the operation inline in RuxOp_Submit; ownThread must
// override that. The start function reports its thread and whether the VM's lock was held through
// a promise.
TEST_F(RuxOpTest, AnOwnThreadOperationRunsElsewhereWithTheVmLockHeld)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxHandleRecord *vm = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   // Static because a lambda with captures does not convert to the plain function pointer
   // RuxOpStartFn. The promise is replaced on the next line, as one that has been fulfilled cannot
   // be set again when the test is repeated in the same process.
   static std::promise<std::pair<std::thread::id, bool>> seen;
   seen = {};
   static RuxHandleRecord *theVm;
   theVm = vm;
   auto start = [](RuxOp *op) {
      /* Another thread cannot enter the VM's lock while the start runs. */
      bool heldElsewhere = std::async(std::launch::async, [] {
                              bool got = theVm->lockBlock->section.try_lock();
                              if (got) {
                                 theVm->lockBlock->section.unlock();
                              }
                              return !got;
                           }).get();
      seen.set_value({std::this_thread::get_id(), heldElsewhere});
      RuxOp_Finish(RUX_OK, op);
   };
   RuxOp *op = Make(1, start, 5, vm);
   op->ownThread = true;
   auto result = seen.get_future();
   RuxOp_Submit(op);
   auto [thread, held] = result.get();
   EXPECT_NE(thread, std::this_thread::get_id());
   EXPECT_TRUE(held);
   // The promise is fulfilled before RuxOp_Finish, so having the result does not mean the
   // operation is done. Waiting here keeps the teardown from overtaking the operation's own
   // thread.
   WaitCompletions(1);
   Rux_ReleaseHandle(vm->handle);
}

// A record without a start function is completed by the engine itself, so its owner still hears of
// it and nothing is left in the queues.
TEST_F(RuxOpTest, NoStartFunctionFinishesWithFail)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxOp_Submit(Make(1, nullptr));
   EXPECT_EQ(probe_.finished, std::vector<RuxError>{RUX_E_FAIL});
}

TEST_F(RuxOpTest, ShutdownFinishesPendingAndActiveOperationsWithFail)
{
   /* Event-pump mode without pumping: nothing dispatches by itself. */
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   // The first operation is dispatched and becomes active; the second is submitted after the
   // dispatch and stays pending. Shutdown thus meets one record in either queue and must finish
   // both with RUX_E_FAIL.
   RuxOp_Submit(Make(1, StayActive));
   RuxOp_Dispatch();
   RuxOp_Submit(Make(2, StayActive));
   ASSERT_EQ(probe_.started, std::vector<int>{1});
   EXPECT_EQ(RuxOp_CountQueued(), 2);
   RuxOp_ShutdownEngine();
   EXPECT_EQ(probe_.finished, (std::vector<RuxError>{RUX_E_FAIL, RUX_E_FAIL}));
   EXPECT_FALSE(RuxOp_EngineExists());
}

// The worker is started by the engine, so the drain has something to wait for. The second drain
// begins with empty queues, where waiting for another finish would hang.
TEST_F(RuxOpTest, DrainsWaitForTheWorkerAndASecondDrainReturnsAtOnce)
{
   ASSERT_EQ(RuxOp_InitEngine(0, 0), RUX_OK);
   for (int i = 0; i < 5; i++) {
      RuxOp_Submit(Make(i));
   }
   RuxOp_DrainAll(true);
   /* Both queues are empty (the last completion may still be running). */
   EXPECT_EQ(RuxOp_CountQueued(), 0);
   WaitCompletions(5);
   RuxOp_DrainAll(true);
   EXPECT_EQ(RuxOp_CountQueued(), 0);
}

// Both operations are active and StayActive never finishes them. With no worker in this mode, the
// drain can end only by cancelling them itself. The opcodes 62 and 38 matter: they are the kinds
// that cancelWaits applies to.
TEST_F(RuxOpTest, DrainCancelsWaitingReceivesWithCancelled)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   RuxOp_Submit(Make(1, StayActive, 62));
   RuxOp_Submit(Make(2, StayActive, 38));
   RuxOp_Dispatch();
   RuxOp_DrainAll(true);
   EXPECT_EQ(probe_.finished, (std::vector<RuxError>{RUX_E_CANCELLED, RUX_E_CANCELLED}));
}

// Four operations on one VM: 1 is a power-off, 2 is marked as finished early, 3 is active and 4 is
// still pending. RuxOp_FailVm must finish 3 and 4 with RUX_E_VM_NOT_RUNNING and leave the other
// two, so two errors are recorded and two records remain queued.
TEST_F(RuxOpTest, AVmGoneFailsItsOperationsButPowerOffAndEarlyFinishes)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   RuxHandleRecord *vm = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   RuxOp *powerOff = Make(1, StayActive, RUX_OPCODE_POWER_OFF, vm);
   RuxOp *early = Make(2, StayActive, 9, vm);
   early->flags |= RUX_OPFLAG_FINISHED_EARLY;
   RuxOp_Submit(powerOff);
   RuxOp_Submit(early);
   RuxOp_Submit(Make(3, StayActive, 9, vm));
   RuxOp_Dispatch();
   RuxOp_Submit(Make(4, StayActive, 9, vm));   /* still pending */
   RuxOp_FailVm(vm);
   EXPECT_EQ(probe_.finished,
             (std::vector<RuxError>{RUX_E_VM_NOT_RUNNING, RUX_E_VM_NOT_RUNNING}));
   EXPECT_EQ(RuxOp_CountQueued(), 2);
   // A null request path leaves the search to the VM and the opcode. Getting the same pointer back
   // shows that the power-off was kept on the active list.
   EXPECT_EQ(RuxOp_FindActive(vm, RUX_OPCODE_POWER_OFF, nullptr), powerOff);
   // Finishes the two survivors, which drops the references they hold on the VM before the test
   // gives up its own.
   RuxOp_ShutdownEngine();
   Rux_ReleaseHandle(vm->handle);
}

/*
 * The lock-order fault: a bulk failure must not hold the operation lock
 * while it finishes a record (taking the VM's lock), since a thread that
 * holds the VM's lock takes the operation lock. Both run here at once,
 * many times; a wrong order hangs.
 */
TEST_F(RuxOpTest, BulkFailuresNeverFinishUnderTheOperationLock)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   RuxHandleRecord *vm = RuxHandle_Alloc(RUX_HANDLETYPE_VM, nullptr, nullptr, nullptr);
   RuxHandleRecord *host = RuxHandle_Alloc(RUX_HANDLETYPE_HOST, nullptr, nullptr, nullptr);
   static int hostData;
   // The host needs non-null type data for the run. It points to a static int that the handle does
   // not own, so it is set back to null before the handle is released.
   host->typeData = &hostData;
   /* The connection of a VM lost, and a host disconnecting (opcode 12 is failed at once). */
   for (bool hostFailure : {false, true}) {
      for (int round = 0; round < 100; round++) {
         for (int i = 0; i < 3; i++) {
            RuxOp *op = Make(i, StayActive, hostFailure ? 12 : 9, vm);
            op->host = host;
            // RuxOp_FailConnectionBound selects by this flag, the host failure by the host set
            // above.
            op->flags |= RUX_OPFLAG_CONNECTION_BOUND;
            RuxOp_Submit(op);
         }
         RuxOp_Dispatch();
         std::atomic<bool> go{false};
         std::thread holder([&] {
            // Spinning holds the thread back until the main thread is about to start the bulk
            // failure, so that the two meet as closely as possible.
            while (!go) {
            }
            RuxHandle_Lock(vm);
            // The result is ignored on purpose: the bulk failure may free a found record as soon
            // as the operation lock is released. The call is here for the order of the locks, VM
            // first and operation second.
            RuxOp_FindActive(vm, -1, nullptr);   /* takes the operation lock */
            RuxHandle_Unlock(vm);
         });
         go = true;
         if (hostFailure) {
            RuxOp_FailHostOps(host->handle, RUX_E_VM_HOST_DISCONNECTED);
         } else {
            RuxOp_FailConnectionBound(vm, RUX_E_VM_NOT_RUNNING);
         }
         holder.join();
      }
   }
   EXPECT_EQ(probe_.completions.load(), 600);
   EXPECT_EQ(RuxOp_CountQueued(), 0);
   host->typeData = nullptr;
   Rux_ReleaseHandle(host->handle);
   Rux_ReleaseHandle(vm->handle);
}

// A request may report success before the dispatcher has started its operation. The status
// callback then only marks the operation, because finishing it would free a record that is still
// to be dispatched; the same status finishes it once it has started.
TEST_F(RuxOpTest, StatusCheckedMarksAnUnstartedSuccessFinishedEarly)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   VmdbSchemaNode dir = {};
   dir.flags = 7;
   VmdbSchemaNode text = dir;
   text.type = VMDB_TYPE_STRING;
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/req/", &dir), 0);
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/req/status/", &text), 0);
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/req/val/", &text), 0);
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   RuxOp *op = Make(1, StayActive);
   // The context belongs to the operation and goes with it, so the test does not free it.
   ASSERT_EQ(Vmdb_AllocCtx(db, &op->vmdbCtx), 0);
   ASSERT_EQ(Vmdb_Set(op->vmdbCtx, "/req/status", "done"), 0);
   RuxOp_Submit(op);
   VmdbChange change = {};
   change.op = VMDB_OP_SET;
   // The change names a sibling of the status node. The callback has to work out the request from
   // the changed path and read "/req/status" there, where "done" was written above.
   change.path = "/req/val/";
   RuxOp_OnStatusChecked(op, nullptr, &change);
   // Reading the record is possible because the first callback must not have finished it; the
   // empty list of errors confirms that.
   EXPECT_NE(op->flags & RUX_OPFLAG_FINISHED_EARLY, 0u);
   EXPECT_TRUE(probe_.finished.empty());
   /* Once started, success finishes it. */
   RuxOp_Dispatch();
   RuxOp_OnStatusChecked(op, nullptr, &change);
   EXPECT_EQ(probe_.finished, std::vector<RuxError>{RUX_OK});
   RuxOp_ShutdownEngine();
   Vmdb_ReleaseDb(db);
}

/* One request node written by the test, its status read through a changed path. */
struct StatusCase {
   // Becomes the last part of the test's name, so it must be unique and made of letters and
   // digits.
   const char *name;
   const char *changed;   /* the changed path, below the request */
   std::vector<std::pair<const char *, const char *>> nodes;
   // False when the status is not a final one; expected is then not compared.
   bool present;
   RuxError expected;
};

// Takes the engine, poll and handle set-up from RuxOpTest and adds the case as a parameter.
class RuxOpStatusTest : public RuxOpTest, public ::testing::WithParamInterface<StatusCase> {};

// Builds the same schema under four request roots, writes the nodes of the case under one of them
// and reads the status through a list of two changes. The roots differ in the marker their path
// contains, which selects the error layout; "/vm/plain/" contains none.
TEST_P(RuxOpStatusTest, ReadsTheRequestStatus)
{
   const StatusCase &c = GetParam();
   VmdbDb *db = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   VmdbSchemaNode dir = {};
   dir.flags = 7;
   VmdbSchemaNode text = dir;
   text.type = VMDB_TYPE_STRING;
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/vm/", &dir), 0);
   for (const char *root : {"/vm/cmd/", "/vm/req/", "/vm/guestOps/", "/vm/plain/"}) {
      std::string r = root;
      ASSERT_EQ(Vmdb_AddSchemaNode(db, r.c_str(), &dir), 0);
      /* "status" holds a value and has children. */
      ASSERT_EQ(Vmdb_AddSchemaNode(db, (r + "status/").c_str(), &text), 0);
      // Inner nodes are added before the leaves below them, as "status/error/" must exist for
      // "status/error/text/".
      for (const char *d : {"status/error/", "error/", "val/"}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db, (r + d).c_str(), &dir), 0);
      }
      for (const char *leaf : {"status/error/text/", "status/error/errMsg/",
                               "status/error/errCode/", "error/errMsg/", "error/errCode/",
                               "val/x/"}) {
         ASSERT_EQ(Vmdb_AddSchemaNode(db, (r + leaf).c_str(), &text), 0);
      }
   }
   // The writer has a context apart from the operation's, so the values are read back through the
   // database as they would be from another client.
   VmdbCtx *writer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   for (const auto &[path, value] : c.nodes) {
      ASSERT_EQ(Vmdb_Set(writer, path, value), 0) << path;
   }
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   RuxOp *op = Make(1, StayActive);
   ASSERT_EQ(Vmdb_AllocCtx(db, &op->vmdbCtx), 0);
   // An unset placed ahead of the change under test: the reader has to pass over it and follow
   // next to the second entry instead of judging by the first.
   VmdbChange other = {};
   other.op = VMDB_OP_UNSET;
   other.path = "/vm/plain/val/x/";
   VmdbChange change = {};
   change.op = VMDB_OP_SET;
   change.path = c.changed;
   other.next = &change;
   // A value that no case expects, so a reader that returns true without storing an error is
   // caught.
   RuxError error = 12345;
   EXPECT_EQ(RuxOp_ReadVmdbStatus(&other, op, &error), c.present);
   if (c.present) {
      EXPECT_EQ(error, c.expected);
   }
   // The operation was never submitted and is in neither queue, so it is freed directly. This also
   // frees its VMDB context, which must happen before the database is released.
   RuxOp_Free(op);
   Vmdb_FreeCtx(writer);
   Vmdb_ReleaseDb(db);
}

const char kPlainVal[] = "/vm/plain/status/";

// Where two layouts could be confused, the case fills both with messages that map to different
// errors. CommandLayoutKnownMessage has "msg.fileio.notfound" in text and "msg.qor.cpus.tooMany"
// in errMsg; RUX_E_VM_NOT_ENOUGH_CPUS proves that errMsg was read. TextLayoutKnownText swaps the
// two. In the plain layout code -2 is mapped by RuxError_FromVmdb, whereas -44 leaves the decision
// to the message: a known one gives its own error, an unknown one RUX_E_FAIL.
INSTANTIATE_TEST_SUITE_P(
   Cases, RuxOpStatusTest,
   ::testing::Values(
      StatusCase{"DoneInAnyCase", kPlainVal, {{"/vm/plain/status", "DoNe"}}, true, RUX_OK},
      StatusCase{"Canceled", kPlainVal, {{"/vm/plain/status", "canceled"}}, true,
                 RUX_E_CANCELLED},
      StatusCase{"TextLayoutUnknownText",
                 "/vm/req/status/",
                 {{"/vm/req/status", "error"}, {"/vm/req/status/error/text", "what"}},
                 true,
                 RUX_E_FAIL},
      /* A host command's message is read where the host services write it. */
      StatusCase{"CommandLayoutKnownMessage",
                 "/vm/cmd/status/",
                 {{"/vm/cmd/status", "error"},
                  {"/vm/cmd/status/error/text", "msg.fileio.notfound"},
                  {"/vm/cmd/status/error/errMsg", "msg.qor.cpus.tooMany"},
                  {"/vm/cmd/status/error/errCode", "-44"}},
                 true,
                 RUX_E_VM_NOT_ENOUGH_CPUS},
      StatusCase{"CommandLayoutUnknownMessage",
                 "/vm/cmd/status/",
                 {{"/vm/cmd/status", "error"},
                  {"/vm/cmd/status/error/errMsg", "not known"},
                  {"/vm/cmd/status/error/errCode", "-44"}},
                 true,
                 RUX_E_FAIL},
      StatusCase{"CodeLayout",
                 "/vm/guestOps/status/",
                 {{"/vm/guestOps/status", "error"},
                  {"/vm/guestOps/status/error/errMsg", "m"},
                  {"/vm/guestOps/status/error/errCode", "-5"}},
                 true,
                 RUX_E_FAIL},
      StatusCase{"PlainLayoutMappedCode",
                 kPlainVal,
                 {{"/vm/plain/status", "error"}, {"/vm/plain/error/errCode", "-2"}},
                 true,
                 RuxError_FromVmdb(-2)},
      StatusCase{"ErrCode44UnknownMessage",
                 kPlainVal,
                 {{"/vm/plain/status", "error"},
                  {"/vm/plain/error/errCode", "-44"},
                  {"/vm/plain/error/errMsg", "nothing known"}},
                 true,
                 RUX_E_FAIL},
      StatusCase{"ErrCode44KnownMessage",
                 kPlainVal,
                 {{"/vm/plain/status", "error"},
                  {"/vm/plain/error/errCode", "-44"},
                  {"/vm/plain/error/errMsg", "msg.fileio.notfound"}},
                 true,
                 RUX_E_FILE_NOT_FOUND},
      StatusCase{"TextLayoutKnownText",
                 "/vm/req/status/",
                 {{"/vm/req/status", "ERROR"},
                  {"/vm/req/status/error/errMsg", "msg.fileio.notfound"},
                  {"/vm/req/status/error/text", "msg.qor.cpus.tooMany"}},
                 true,
                 RUX_E_VM_NOT_ENOUGH_CPUS},
      StatusCase{"NoCodeNoMessage", kPlainVal, {{"/vm/plain/status", "error"}}, true,
                 RUX_E_FAIL},
      StatusCase{"OtherStatusStaysPending", kPlainVal, {{"/vm/plain/status", "running"}},
                 false, 0}),
   [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

/* ---- estimates ---- */

std::atomic<uint64_t> fakeNow{0};
// Stands still until a test moves fakeNow, so measured durations come out exact.
uint64_t
FakeClock(void)
{
   return fakeNow.load();
}

// The default of opcode 39 gives 101 expected ticks, and 300 are run, nearly three times as many.
// The percent must never fall and must stop at 95, leaving the rest to the completion.
TEST_F(RuxOpTest, Opcode39ExpectsDefaultTicksAndNeverPassesNinetyFive)
{
   RuxOp_SetClock(FakeClock);
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   RuxHandle job = 0;
   ASSERT_EQ(RuxJob_CreateHandle(&job), RUX_OK);
   // Uses the engine's usual completion instead of the probe's, so that the outcome can be read
   // from the job itself.
   RuxOp *op = RuxOp_Alloc(39, StayActive, RuxOp_CompleteJob, nullptr, nullptr, job);
   RuxOp_Submit(op);
   EXPECT_NE(op->flags & RUX_OPFLAG_ESTIMATING, 0u);
   EXPECT_EQ(op->expectedTicks, 101);
   RuxOp_Dispatch();
   EXPECT_TRUE(RuxOp_EstimateTimerArmed());
   // Below any percent, so the first tick passes even when it still rounds down to 0.
   int64_t last = -1;
   for (int i = 0; i < 300; i++) {
      // Ticks are made by calling the timer's function directly. Nothing here runs the poll loop,
      // so exactly 300 are counted.
      RuxOp_EstimateTick();
      uint32_t flags;
      int64_t total;
      int64_t current;
      ASSERT_TRUE(RuxJob_GetProgress(job, &flags, &total, &current));
      EXPECT_EQ(total, 100);
      EXPECT_LE(current, 95);
      EXPECT_GE(current, last);
      last = current;
   }
   EXPECT_EQ(last, 95);
   // The operation was submitted at 0, so 5000000 microseconds become 5000 ms in totalMs. With a
   // single completion the average equals its 300 ticks.
   fakeNow = 5000000;
   RuxOp_Finish(RUX_OK, op);
   const RuxOpStats *stats = RuxOp_GetStats(39);
   EXPECT_EQ(stats->completions, 1);
   EXPECT_EQ(stats->totalMs, 5000);
   EXPECT_EQ(stats->averageTicks, 300);
   EXPECT_EQ(RuxJob_GetError(job), RUX_OK);
   Rux_ReleaseHandle(job);
}

// RUX_OPCODE_COUNT, 177, is the first value past the table, where an unchecked index would read
// beyond its end. The second operation is the counterpart: opcode 5 has no estimate either, but
// lies inside the table and is counted.
TEST_F(RuxOpTest, AnOpcodeOutsideTheTableIsNeitherEstimatedNorCounted)
{
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD, 0), RUX_OK);
   RuxOp *op = Make(1, StayActive, RUX_OPCODE_COUNT);
   RuxOp_Submit(op);
   EXPECT_EQ(op->flags & RUX_OPFLAG_ESTIMATING, 0u);
   RuxOp_Finish(RUX_OK, op);
   EXPECT_EQ(RuxOp_GetStats(RUX_OPCODE_COUNT), nullptr);
   RuxOp *counted = Make(2, StayActive, 5);
   RuxOp_Submit(counted);
   RuxOp_Finish(RUX_OK, counted);
   EXPECT_EQ(RuxOp_GetStats(5)->completions, 1);
}

// The setting is read while the engine is created, so it can be removed right afterwards and does
// not reach later tests. Dispatching arms the timer whether or not anything is estimated; the
// first tick finds no estimated operation and lets the timer lapse.
TEST_F(RuxOpTest, WithEstimatesOffTheTimerDisarmsAtItsFirstRun)
{
   Config_SetBool(false, "tamblor.estimateProgress");
   ASSERT_EQ(RuxOp_InitEngine(RUX_HOSTOPTION_USE_EVENT_PUMP, 0), RUX_OK);
   Config_Unset("tamblor.estimateProgress");
   RuxOp *op = Make(1, StayActive, 39);
   RuxOp_Submit(op);
   EXPECT_EQ(op->flags & RUX_OPFLAG_ESTIMATING, 0u);
   RuxOp_Dispatch();
   EXPECT_TRUE(RuxOp_EstimateTimerArmed());
   RuxOp_EstimateTick();
   EXPECT_FALSE(RuxOp_EstimateTimerArmed());
}

}  // namespace
