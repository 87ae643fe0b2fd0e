// Tests of a machine's snapshot jobs (removal and the MRU list, with and
// without a VM process), the reload that follows them with host services
// that stay busy, record/replay events, the fault-tolerance word from a
// mounted tree, and the completion queue's drain.
#include "tamblor/ruxSnapshotJobs.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/testHelpers/ruxMachineFixture.h"
#include "tamblor/testHelpers/ruxPython.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

// The tests drive the jobs, the reload and the completion queue on a real machine configuration
// with two snapshots, while replaceable hooks take the place of the VM process and of the host
// services' reload. FakeSend keeps the bytes of the last request in gSent and answers with
// gAnswer, so a test sets the answer, runs a job through Finish and then checks the bytes or the
// MRU list on disk. Completion is asynchronous, so the tests pump the poll loop until a condition
// holds. A second fixture mounts a machine in VMDB and writes fault-tolerance nodes to provoke the
// events.
std::string gSent;
RuxError gAnswer = RUX_OK;

// Copies the request before it finishes the operation, which may free it. It returns RUX_OK even
// when gAnswer is an error, because RuxJobsSend would otherwise finish the operation a second
// time.
RuxError
FakeSend(RuxOp *op)
{
   const RuxCommonHeader *h = (const RuxCommonHeader *)op->request;
   gSent.assign((const char *)op->request, h->totalMessageLength);
   RuxOp_Finish(gAnswer, op);
   return RUX_OK;
}

int gReloadCalls = 0;
int gReloadAnswer = -20;

// Counts its calls, so a test can tell a reload that was skipped from one that failed.
int
FakeReload(VIRIContext *, const char *)
{
   gReloadCalls++;
   return gReloadAnswer;
}

// clientData has to be a vector<int> that outlives the subscription.
void
RecordEvent(RuxHandle, int eventType, RuxHandle, void *clientData)
{
   static_cast<std::vector<int> *>(clientData)->push_back(eventType);
}

class RuxSnapshotJobsTest : public RuxMachineFixture {
protected:
   // Starts each test with snapshots s1 and s2, empty records and a machine that has neither a VM
   // process nor a mounted tree.
   void SetUp() override
   {
      RuxMachineFixture::SetUp();
      ASSERT_EQ(Snapshot_Create(cfg_.c_str(), nullptr, nullptr, "s1", "", 0, false, &uid1_), 0u);
      ASSERT_EQ(Snapshot_Create(cfg_.c_str(), nullptr, nullptr, "s2", "", 0, false, &uid2_), 0u);
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(r, nullptr);
      // The machine data and the handle record each get their own copy of the path, as they are
      // separate owners.
      info_->configPath = strdup(cfg_.c_str());
      // Headless, so the reload after a snapshot job does not try to launch a UI.
      info_->openOptions = RUX_VMOPEN_HEADLESS;
      r->configPath = strdup(cfg_.c_str());
      vm_ = r->handle;
      gSent.clear();
      gAnswer = RUX_OK;
      gReloadCalls = 0;
   }
   // The hooks are process-wide, so they are put back for the next test.
   void TearDown() override
   {
      RuxSnapshot_SetRequestSender(nullptr);
      RuxVM_SetReloadConfigFn(nullptr);
      if (info_ != nullptr) {
         // Connect stores the address of a plain int here, so it has to be cleared before the
         // release tears the machine down.
         info_->live->socketConnection = nullptr;
      }
      Rux_ReleaseHandle(vm_);
      RuxHandle_DestroyPending();
      RuxMachineFixture::TearDown();
   }
   // Waits for the job, reads its error while the handle is still valid and then releases it, so a
   // job can be passed in straight from the call that made it.
   RuxError Finish(RuxHandle job)
   {
      EXPECT_NE(job, 0u);
      EXPECT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
      RuxError err = RuxJob_GetError(job);
      Rux_ReleaseHandle(job);
      return err;
   }
   // Reads the list afresh through the snapshot library, so it shows what was stored and not what
   // the handle remembers. Zero entries are left out.
   std::vector<uint32_t> Mru()
   {
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(cfg_.c_str(), nullptr, nullptr, &tree), 0u);
      std::vector<uint32_t> out;
      for (int i = 0; tree != nullptr && i < tree->mruCount; i++) {
         if (tree->mru[i] != 0) {
            out.push_back(tree->mru[i]);
         }
      }
      Snapshot_FreeTree(tree);
      return out;
   }
   // Makes the machine count as connected: the code under test only needs a non-null connection,
   // since the requests go to FakeSend.
   void Connect()
   {
      static int connection;
      info_->live->socketConnection = &connection;
      RuxSnapshot_SetRequestSender(FakeSend);
   }

   uint32_t uid1_ = 0, uid2_ = 0;
   RuxVMInfo *info_ = nullptr;
   RuxHandle vm_ = 0;
};

// Without a VM process the removal is refused, while the push goes to the library. Pushing uid1_
// and then uid2_ leaves {uid2_, uid1_}, the latest first.
TEST_F(RuxSnapshotJobsTest, APoweredOffMachineCannotRemoveButPushesItsMRUInTheLibrary)
{
   const uint32_t uids[1] = {uid1_};
   EXPECT_EQ(Finish(RuxVM_RemoveSnapshots(vm_, uids, 1, 2, nullptr, nullptr)),
             RUX_E_VM_NOT_RUNNING);
   ASSERT_EQ(Finish(RuxVM_PushSnapshotMRU(vm_, uid1_, 4, nullptr, nullptr)), RUX_OK);
   ASSERT_FALSE(Mru().empty());
   EXPECT_EQ(Mru()[0], uid1_);
   ASSERT_EQ(Finish(RuxVM_PushSnapshotMRU(vm_, uid2_, 4, nullptr, nullptr)), RUX_OK);
   EXPECT_EQ(Mru(), (std::vector<uint32_t>{uid2_, uid1_}));
   /* Bad arguments complete the job with 3. */
   EXPECT_EQ(Finish(RuxVM_RemoveSnapshots(vm_, uids, 0, 2, nullptr, nullptr)), RUX_E_INVALID_ARG);
   // A host handle is valid but of another type, so the machine lookup fails and the job completes
   // with the error.
   EXPECT_EQ(Finish(RuxVM_RemoveSnapshots(host_, uids, 1, 2, nullptr, nullptr)),
             RUX_E_INVALID_ARG);
   EXPECT_EQ(Finish(RuxVM_PushSnapshotMRU(host_, uid1_, 4, nullptr, nullptr)), RUX_E_INVALID_ARG);
}

// The request goes out, is refused as unknown, and RuxVMPushMRUDone then pushes in the library.
// The job still ends in RUX_OK because a connected machine needs no reload.
TEST_F(RuxSnapshotJobsTest, AVMProcessThatDoesNotKnowTheMRURequestHasItPushedLocally)
{
   Connect();
   gAnswer = RUX_E_UNRECOGNIZED_COMMAND;
   ASSERT_EQ(Finish(RuxVM_PushSnapshotMRU(vm_, uid2_, 3, nullptr, nullptr)), RUX_OK);
   // 51 bytes of header, then the uid at 51 and the maximum at 55, make 59.
   ASSERT_EQ(gSent.size(), 59u);
   uint32_t words[2];
   memcpy(words, gSent.data() + 51, sizeof words);
   EXPECT_EQ(words[0], uid2_);
   EXPECT_EQ(words[1], 3u);
   ASSERT_FALSE(Mru().empty());
   EXPECT_EQ(Mru()[0], uid2_);
   /* Another refusal of the VM process is the job's result. */
   gAnswer = RUX_E_FILE_ACCESS_ERROR;
   EXPECT_EQ(Finish(RuxVM_PushSnapshotMRU(vm_, uid1_, 3, nullptr, nullptr)),
             RUX_E_FILE_ACCESS_ERROR);
   // The list still starts with uid2_, which shows that this error did not trigger the local push.
   EXPECT_EQ(Mru()[0], uid2_);
}

// Compares the whole message with one packed independently by Python. The little-endian format
// without padding gives the 51 header bytes, then options 2, count 3 and the three uids: 59 + 3 *
// 4 = 71, the length in the header.
TEST_F(RuxSnapshotJobsTest, TheRemovalRequestIsWhatStructBuilds)
{
   if (!RuxTest_HavePython()) {
      GTEST_SKIP() << "python3 is not installed";
   }
   Connect();
   // 77 need not be a snapshot of the machine, because FakeSend only records the request.
   const uint32_t uids[3] = {uid2_, uid1_, 77};
   std::vector<int> events;
   ASSERT_EQ(Finish(RuxVM_RemoveSnapshots(vm_, uids, 3, 2, RecordEvent, &events)), RUX_OK);
   ASSERT_GE(gSent.size(), 51u);
   uint64_t cookie;
   // The cookie is assigned at run time, so it is taken from the sent header and put into the
   // expected bytes.
   memcpy(&cookie, gSent.data() + 35, sizeof cookie);
   char expr[512];
   snprintf(expr, sizeof expr,
            "struct.pack('<IHIIIIBIIIQII', 0xD00D0001, 5, 71, 51, 20, 0, 1, 172, 0, 0xFFFFFFFF, "
            "%llu, 0, 0) + struct.pack('<IIIII', 2, 3, %u, %u, 77)",
            (unsigned long long)cookie, uid2_, uid1_);
   EXPECT_EQ(gSent, RuxTest_PythonBytes(*root_, expr));
}

TEST_F(RuxSnapshotJobsTest, AReloadThatStaysBusyEndsOnceItsBoundOfTimeHasPassed)
{
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
   // A path makes the machine count as mounted; without one the reload would return before it
   // called FakeReload.
   r->vmdbPath = strdup("/vm/#notMounted/");
   RuxVM_SetReloadConfigFn(FakeReload);
   gReloadAnswer = -20;
   /* Retried while busy for the bound's time (a short one here), not for a number of tries. */
   RuxVM_SetReloadBoundMs(300);
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(RuxVM_ReloadAfterSnapshotOp(info_), RUX_E_FAIL);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
   EXPECT_GE(gReloadCalls, 2);
   RuxVM_SetReloadBoundMs(0);
   /* Another failure ends at once. */
   gReloadCalls = 0;
   // Only -20 is retried, so -5 has to end the reload after a single call.
   gReloadAnswer = -5;
   EXPECT_EQ(RuxVM_ReloadAfterSnapshotOp(info_), RUX_E_FAIL);
   EXPECT_EQ(gReloadCalls, 1);
   /* A machine with a VM process, or without a tree, needs no reload. */
   gReloadCalls = 0;
   // The tree path is still set here, so it is the connection alone that prevents the reload.
   Connect();
   EXPECT_EQ(RuxVM_ReloadAfterSnapshotOp(info_), RUX_OK);
   info_->live->socketConnection = nullptr;
   // Now the other reason is tested alone: no connection, but no tree either. Setting the pointer
   // to null also keeps the freed path from being used again.
   free(r->vmdbPath);
   r->vmdbPath = nullptr;
   EXPECT_EQ(RuxVM_ReloadAfterSnapshotOp(info_), RUX_OK);
   EXPECT_EQ(gReloadCalls, 0);
}

// Five calls give four events. The repeated REPLAYING changes nothing and 7 is out of range, so
// neither posts; the move from recording to replaying posts two, the stop first.
TEST_F(RuxSnapshotJobsTest, RecordingThenReplayingPostsStopThenStart)
{
   std::vector<int> events;
   for (int e : {RUX_EVENTTYPE_VM_START_RECORDING, RUX_EVENTTYPE_VM_STOP_RECORDING,
                 RUX_EVENTTYPE_VM_START_PLAYBACK, RUX_EVENTTYPE_VM_STOP_PLAYBACK}) {
      ASSERT_EQ(Rux_SubscribeToEvents(vm_, e, RecordEvent, &events), RUX_OK);
   }
   RuxVM_SetRecordReplayState(info_, RUX_RECORDREPLAY_RECORDING);
   EXPECT_STREQ(RuxVM_RecordReplayStateName(info_), "recording");
   RuxVM_SetRecordReplayState(info_, RUX_RECORDREPLAY_REPLAYING);
   RuxVM_SetRecordReplayState(info_, RUX_RECORDREPLAY_REPLAYING);
   RuxVM_SetRecordReplayState(info_, 7);
   RuxVM_SetRecordReplayState(info_, RUX_RECORDREPLAY_NONE);
   ASSERT_TRUE(PumpUntil([&] { return events.size() >= 4; }));
   EXPECT_EQ(events, (std::vector<int>{RUX_EVENTTYPE_VM_START_RECORDING,
                                       RUX_EVENTTYPE_VM_STOP_RECORDING,
                                       RUX_EVENTTYPE_VM_START_PLAYBACK,
                                       RUX_EVENTTYPE_VM_STOP_PLAYBACK}));
}

// Leaves the operation open, so that only the completion drain can finish it.
void
DoNothing(RuxOp *)
{
}

RuxError gCompleted = 0;
int gCompletions = 0;

// Counts as well as records, so that an operation finished twice would show.
void
RecordCompletion(RuxError error, RuxOp *, RuxHandle)
{
   gCompleted = error;
   gCompletions++;
}

/* Posts two items, one of them for an operation of the machine: that one finishes it. */
void
DrainFinishesThePostedOperation(RuxHandle vm, RuxHandleRecord *host,
                                const std::function<bool(std::function<bool()>)> &pump)
{
   RuxHandleRecord *r = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_DELETE_VM, DoNothing, RecordCompletion, host, r, 0);
   ASSERT_NE(op, nullptr);
   // Saved now because op may be gone once the drain has finished it. The lookups below pass 0 for
   // the high half, so they rely on a cookie that fits in 32 bits.
   uint64_t cookie = op->cookie;
   RuxOp_Submit(op);
   // The drain skips an item whose operation it cannot find, so the operation has to be registered
   // before its completion is posted.
   ASSERT_TRUE(pump([&] { return RuxOp_FindByCookie((uint32_t)cookie, 0) != nullptr; }));
   gCompletions = 0;
   /* An item whose operation is gone is skipped; the next one finishes its operation. */
   RuxClient_PostCompletion(vm, cookie + 1000, RUX_E_FAIL, nullptr);
   // An error makes the drain finish the operation directly; RUX_OK would have it open the machine
   // again first.
   RuxClient_PostCompletion(vm, cookie, RUX_E_FILE_ACCESS_ERROR, nullptr);
   ASSERT_TRUE(pump([&] { return gCompletions == 1; }));
   EXPECT_EQ(gCompleted, RUX_E_FILE_ACCESS_ERROR);
   EXPECT_EQ(RuxOp_FindByCookie((uint32_t)cookie, 0), nullptr);
}

// The second start must also return RUX_OK, as a registered poll is left as it is.
TEST_F(RuxSnapshotJobsTest, TheCompletionDrainFinishesThePostedOperation)
{
   ASSERT_EQ(RuxClient_StartCompletionPoll(), RUX_OK);
   ASSERT_EQ(RuxClient_StartCompletionPoll(), RUX_OK);
   DrainFinishesThePostedOperation(vm_, hostRecord_,
                                   [&](std::function<bool()> c) { return PumpUntil(c); });
   RuxClient_StopCompletionPoll();
}

// Makes no start call of its own, so it passes only if starting the client has already registered
// the drain.
TEST_F(RuxSnapshotJobsTest, TheClientsStartRegistersTheCompletionDrain)
{
   DrainFinishesThePostedOperation(vm_, hostRecord_,
                                   [&](std::function<bool()> c) { return PumpUntil(c); });
}

/* A machine whose tree the host services mounted. */
class RuxFTStateTest : public RuxLocalHostFixture {
protected:
   // Releasing the handle does not end it at once, so pending handles are destroyed until even a
   // zombie can no longer be found. Only then is the host taken down.
   void TearDown() override
   {
      Rux_ReleaseHandle(vm_);
      PumpUntil([&] {
         RuxHandle_DestroyPending();
         return RuxHandle_Lookup(vm_, RUX_HANDLETYPE_NONE_OR_ZOMBIE, nullptr) == nullptr;
      });
      RuxLocalHostFixture::TearDown();
   }
   RuxHandle vm_ = 0;
};

// Follows a VMDB write from the watch through to the property, the event and the record/replay
// state.
TEST_F(RuxFTStateTest, AFaultToleranceChangeSetsTheWordAndPostsEvent16)
{
   std::string cfg = root_->path("vm.qor");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                                          "displayName = \"FT\"\nguestOS = \"other\"\n"));
   // Mounting gives the record its VMDB path, without which RuxVM_UpdateFTState returns early.
   RuxHandle job = RuxVMOpenInternal(host_, cfg.c_str(), RUX_VMOPEN_MOUNT_VM_IN_VMDB, nullptr, 0,
                                     nullptr, nullptr);
   ASSERT_TRUE(PumpUntil([&] { return RuxJob_IsComplete(job); }));
   ASSERT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), RUX_OK);
   Rux_ReleaseHandle(job);
   void *data = nullptr;
   RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, &data);
   ASSERT_NE(r, nullptr);
   ASSERT_NE(r->vmdbPath, nullptr);
   RuxVMInfo *info = (RuxVMInfo *)data;
   std::vector<int> events;
   ASSERT_EQ(Rux_SubscribeToEvents(vm_, RUX_EVENTTYPE_VM_FT_STATE_CHANGED, RecordEvent, &events),
             RUX_OK);

   // Writes through a context of its own, as another VMDB client would, and not through the one
   // the handle reads with.
   VmdbCtx *writer = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   ASSERT_GE(Vmdb_SetCurrentPath(writer, r->vmdbPath), 0);
   ASSERT_GE(Vmdb_SetBool(writer, RUX_FT_ENABLED_PATH, true), 0);
   ASSERT_GE(Vmdb_Set(writer, RUX_FT_STATUS_PATH, RUX_FT_STATUS_RUNNING), 0);
   ASSERT_GE(Vmdb_SetInt(writer, RUX_FT_MODE_PATH, 1), 0);
   /* The change reaches the handle through its watch on the fault-tolerance nodes. */
   ASSERT_TRUE(PumpUntil([&] { return !events.empty(); }));
   int32_t word = 0;
   ASSERT_EQ(Rux_GetProperties(vm_, RUX_PROPERTY_VM_FAULT_TOLERANT_STATE, &word,
                               RUX_PROPERTY_NONE),
             RUX_OK);
   // 0x10 | 0x2 | 0x8 = 0x1A: role 1 gives LOGGING, the enabled node ENABLED and the status
   // "running" LIVE. Gaining LIVE together with LOGGING starts the recording state.
   EXPECT_EQ(word, RUX_FTSTATE_LOGGING | RUX_FTSTATE_ENABLED | RUX_FTSTATE_LIVE);
   EXPECT_EQ(info->live->recordReplayState, RUX_RECORDREPLAY_RECORDING);

   /* Syncing without the live bit ends the recording state. */
   size_t seen = events.size();
   // The word goes from 0x1A to 0x16; losing the LIVE bit is what sets the state back to none.
   ASSERT_GE(Vmdb_Set(writer, RUX_FT_STATUS_PATH, RUX_FT_STATUS_SYNC), 0);
   ASSERT_TRUE(PumpUntil([&] { return events.size() > seen; }));
   EXPECT_EQ(info->live->faultTolerantState,
             RUX_FTSTATE_LOGGING | RUX_FTSTATE_ENABLED | RUX_FTSTATE_SYNCING);
   EXPECT_EQ(info->live->recordReplayState, RUX_RECORDREPLAY_NONE);
   Vmdb_FreeCtx(writer);
}

/* What the host services' done function was told, and how often. */
struct HostSvcsDone {
   // The error starts with all bits set, so a function that was not called cannot be mistaken for
   // one that reported RUX_OK.
   int calls = 0;
   uint64_t error = ~0ull;
};

void
RecordHostSvcsDone(void *data, uint64_t error)
{
   auto *d = static_cast<HostSvcsDone *>(data);
   d->calls++;
   d->error = error;
}

// The machine is named by its configuration path alone. A true return means the removal was
// accepted, and its outcome then arrives once through the done function, for success and failure
// alike.
TEST_F(RuxSnapshotJobsTest, TheHostServicesRemoveARunningMachinesSnapshotsThroughItsHandle)
{
   const VIRIAutomationOps *ops = RuxClient_HostServicesOps();
   ASSERT_NE(ops, nullptr);
   Connect();
   const uint32_t uids[2] = {uid2_, uid1_};
   for (RuxError answer : {RUX_OK, RUX_E_FILE_ACCESS_ERROR}) {
      SCOPED_TRACE(answer);
      gAnswer = answer;
      gSent.clear();
      HostSvcsDone done;
      ASSERT_TRUE(ops->removeSnapshots(cfg_.c_str(), uids, 2, RecordHostSvcsDone, &done));
      ASSERT_TRUE(PumpUntil([&] { return done.calls > 0; }));
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.error, answer);
      /* The removal request (opcode 172) with both uids went to the VM process. */
      ASSERT_GE(gSent.size(), 67u);
      // The opcode lies at offset 23. The words from 51 on are the options, the count and the
      // first uid, and two uids give the 59 + 2 * 4 = 67 bytes required above.
      uint32_t opcode = 0, words[3] = {};
      memcpy(&opcode, gSent.data() + 23, sizeof opcode);
      memcpy(words, gSent.data() + 51, sizeof words);
      EXPECT_EQ(opcode, 172u);
      EXPECT_EQ(words[1], 2u);
      EXPECT_EQ(words[2], uid2_);
   }
   /* A machine no handle reaches: the host services are told to do it themselves. */
   HostSvcsDone none;
   // False means that nothing was started, so the done function must not be called either.
   EXPECT_FALSE(ops->removeSnapshots(root_->path("other.qor").c_str(), uids, 2,
                                     RecordHostSvcsDone, &none));
   EXPECT_EQ(none.calls, 0);
   ItemArray shots = {};
   EXPECT_NE(ops->getSnapshotScreenshot(root_->path("other.qor").c_str(), uid1_, &shots), 0u);
   EXPECT_NE(ops->getSnapshotScreenshot(cfg_.c_str(), 999, &shots), 0u);
   EXPECT_NE(ops->errorText(RUX_E_FILE_ACCESS_ERROR), nullptr);
}

TEST_F(RuxSnapshotJobsTest, TheHostServicesReadTheTreeSetTheMRUListAndCloneThroughTheHandle)
{
   const VIRIAutomationOps *ops = RuxClient_HostServicesOps();
   ASSERT_NE(ops, nullptr);
   SnapshotTree *tree = nullptr;
   uint64_t error = ~0ull;
   /* A handle without the multiple-snapshots feature leaves the read to the host services. */
   info_->supportedFeatures &= ~RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS;
   // A refusal has to leave the outputs alone: tree stays null and error keeps its preset bits.
   EXPECT_FALSE(ops->getSnapshotTree(cfg_.c_str(), nullptr, &tree, &error));
   EXPECT_EQ(tree, nullptr);
   EXPECT_EQ(error, ~0ull);
   info_->supportedFeatures |= RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS;
   /* The tree comes from the handle's cache, which the read fills. */
   ASSERT_TRUE(ops->getSnapshotTree(cfg_.c_str(), nullptr, &tree, &error));
   EXPECT_EQ(error, 0u);
   ASSERT_NE(tree, nullptr);
   EXPECT_EQ(tree->numEntries, 2);
   Snapshot_FreeTree(tree);
   EXPECT_NE(info_->snapshotTree, nullptr);

   /* The MRU list set as a job: its completion is told once, the list is the one given. */
   const struct {
      std::vector<uint32_t> uids;
      std::vector<uint32_t> want;
   } lists[] = {
      {{uid2_, uid1_, 0}, {uid2_, uid1_}},
      {{}, {}},
   };
   for (const auto &l : lists) {
      HostSvcsDone done;
      ASSERT_TRUE(ops->setSnapshotMRU(cfg_.c_str(), static_cast<int>(l.uids.size()),
                                      l.uids.data(), RecordHostSvcsDone, &done));
      ASSERT_TRUE(PumpUntil([&] { return done.calls > 0; }));
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.error, 0u);
      EXPECT_EQ(Mru(), l.want);
   }

   /* A clone at a uid the machine does not have fails with the library's error. */
   uint64_t serr = 0;
   std::string target = root_->path("clone/c.qor");
   // True only says that the handle took on the clone; the failure is reported in serr and error.
   ASSERT_TRUE(ops->cloneVM(cfg_.c_str(), nullptr, 999, false, target.c_str(), "copy", nullptr,
                            nullptr, &serr, &error));
   EXPECT_NE(SnapshotErrorKind(serr), (uint32_t)SNAPSHOT_SUCCESS);
   EXPECT_NE(error, 0u);
   /* One of the current state is made under the name asked for. */
   target = root_->path("copy.qor");
   ASSERT_TRUE(ops->cloneVM(cfg_.c_str(), nullptr, 0, false, target.c_str(), "copy", nullptr,
                            nullptr, &serr, &error));
   EXPECT_EQ(SnapshotErrorKind(serr), (uint32_t)SNAPSHOT_SUCCESS);
   EXPECT_EQ(error, 0u);
   // Reads the new configuration back from disk to check that the display name was really written.
   Dictionary *clone = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(clone, target.c_str(), 0));
   char *name = Dictionary_GetStringFmt(clone, nullptr, "%s", "displayName");
   EXPECT_STREQ(name, "copy");
   free(name);
   Dictionary_Destroy(clone);

   /* A machine no handle reaches: the host services do it themselves. */
   std::string other = root_->path("other.qor");
   EXPECT_FALSE(ops->getSnapshotTree(other.c_str(), nullptr, &tree, &error));
   HostSvcsDone none;
   const uint32_t uids[1] = {uid1_};
   EXPECT_FALSE(ops->setSnapshotMRU(other.c_str(), 1, uids, RecordHostSvcsDone, &none));
   EXPECT_EQ(none.calls, 0);
   EXPECT_FALSE(ops->cloneVM(other.c_str(), nullptr, uid1_, false, target.c_str(), "copy",
                             nullptr, nullptr, &serr, &error));
}

}  // namespace
