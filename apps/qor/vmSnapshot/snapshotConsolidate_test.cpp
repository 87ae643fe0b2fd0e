/*
 * snapshotConsolidate_test.cpp --
 *
 *    Consolidation of the running machine's disks on the fixture machine
 *    (its disks written through the disk library, no device holding them
 *    open): a three-link chain ending in the disk the machine writes is
 *    folded into one disk with one interim snapshot, state slot 3 at 1880
 *    while it runs and 1881 after, its content equal byte for byte (cmp)
 *    to a flat image that took the same writes; the combine runs on a
 *    thread of its own, so a take started while it runs cancels it (code
 *    33) and proceeds, and the caller's progress function stops it while
 *    the machine answers a VMDB request; the online setting false keeps
 *    the machine stopped and slot 3 alone; a second request is refused. With the disks defined as the machine's
 *    devices: a take reopens the device on the new child, and the device
 *    opens through the plan (its combine record set) while the combine
 *    runs and the guest writes through it.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmSnapshot/vmSnapshotInt.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "qor/deviceRegistry/device.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/qorState.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdbCallback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vmSnapshotTest;

namespace {

const uint64_t kSectors = 4096;   /* 2 MiB */

struct Consolidated {
   int calls = 0;
   SnapshotError err = ~0ull;
};

void
RecordConsolidated(void *data, SnapshotError err)
{
   auto *c = static_cast<Consolidated *>(data);
   c->calls++;
   c->err = err;
}

/*
 * An action run on the main thread while the combine certainly runs: the
 * combine's first progress report (on the combine's own thread) waits
 * until the test's loop has taken the action up (RunPending); a first
 * report that comes on the main thread itself runs the action there. With hold
 * the combine waits until the action is done; without, it goes on as the
 * action starts (an action that cancels the combine waits for its end).
 * The hook is put back, and a waiting combine let go, when the test ends.
 */
class AtFirstReport {
public:
   explicit AtFirstReport(std::function<void()> action, bool hold = true)
      : action_(std::move(action)), hold_(hold)
   {
      current = this;
      saved_ = SnapshotConsolidate_SetCombineHook(Hook);
   }
   ~AtFirstReport()
   {
      SnapshotConsolidate_SetCombineHook(saved_);
      Release();
      current = nullptr;
   }
   /* The test's loop, on the main thread: the action when the combine waits for it. */
   static void RunPending()
   {
      AtFirstReport *h = current;
      if (h == nullptr) {
         return;
      }
      {
         std::lock_guard<std::mutex> g(h->lock_);
         if (!h->waiting_ || h->started_) {
            return;
         }
         h->started_ = true;
      }
      if (!h->hold_) {
         h->Release();
      }
      h->action_();
      h->ran = true;
      h->Release();
   }
   bool ran = false;

private:
   void Release()
   {
      std::lock_guard<std::mutex> g(lock_);
      released_ = true;
      cv_.notify_all();
   }
   static void Hook()
   {
      AtFirstReport *h = current;
      if (h == nullptr) {
         return;
      }
      std::unique_lock<std::mutex> g(h->lock_);
      if (h->reports_++ != 0) {
         return;
      }
      h->waiting_ = true;
      if (std::this_thread::get_id() == h->loopThread_) {
         /*
          * The report comes from a completion that the disks' I/O back end
          * delivered on the test's loop thread: waiting here for the loop
          * would never end, so the action runs now.
          */
         g.unlock();
         RunPending();
         return;
      }
      h->cv_.wait(g, [h] { return h->released_; });
   }

   static inline AtFirstReport *current = nullptr;
   std::thread::id loopThread_ = std::this_thread::get_id();
   std::function<void()> action_;
   bool hold_;
   std::mutex lock_;
   std::condition_variable cv_;
   int reports_ = 0;
   bool waiting_ = false;
   bool started_ = false;
   bool released_ = false;
   SnapshotCombineHook saved_ = nullptr;
};

class SnapshotConsolidateTest : public SnapshotTakeTest {
public:
   void SetUp() override
   {
      SnapshotTakeTest::SetUp();
      /* A bigger running disk than the fixture's, and its flat reference image. */
      SnapshotTest_WriteFlatDisk(Dir(), "disk", 1, 0xFFFFFFFF, nullptr, "", kSectors);
      reference_ = ReadRunningDisk();
      ASSERT_EQ(reference_.size(), kSectors * 512);
   }
   /* The machine writes count sectors of byte b from sector start; the reference takes them too. */
   void GuestWrite(uint64_t start, uint64_t count, uint8_t b)
   {
      if (device_ != nullptr) {
         std::string bytes(count * 512, (char)b);
         ASSERT_EQ(DeviceIO(true, start, count, &bytes[0]), DISK_IO_DONE);
         reference_.replace(start * 512, count * 512, bytes);
         return;
      }
      std::string file = Dir() + "/" + Setting("scsi0:0.fileName");
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(file.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u) << file;
      std::string bytes(count * 512, (char)b);
      EXPECT_EQ(DiskLib_WriteSectors(h, start, count, bytes.data(), nullptr, nullptr), 0u);
      DiskLib_Close(h);
      reference_.replace(start * 512, count * 512, bytes);
   }
   /* The whole running disk as the chain of the configured file reads it. */
   std::string ReadRunningDisk()
   {
      if (device_ != nullptr) {
         std::string data(kSectors * 512, '\0');
         EXPECT_EQ(DeviceIO(false, 0, kSectors, &data[0]), DISK_IO_DONE);
         return data;
      }
      std::string file = Dir() + "/" + Setting("scsi0:0.fileName");
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(file.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                             nullptr, &h),
                0u)
         << file;
      std::string data(kSectors * 512, '\0');
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, &data[0], nullptr, nullptr), 0u);
         DiskLib_Close(h);
      }
      return data;
   }
   /* How many links the chain of the configured file has. */
   size_t RunningChainLength()
   {
      return SnapshotTest_ChainLength(Dir() + "/" + Setting("scsi0:0.fileName"), nullptr);
   }
   /* The reference written out as a flat image, compared with cmp against the disk's data file. */
   bool SameAsReferenceByCmp(const std::string &flatFile)
   {
      std::string ref = root_.path("reference.img");
      FILE *f = fopen(ref.c_str(), "wb");
      if (f == nullptr) {
         return false;
      }
      fwrite(reference_.data(), 1, reference_.size(), f);
      fclose(f);
      return system(("cmp -s '" + ref + "' '" + flatFile + "'").c_str()) == 0;
   }
   /*
    * Snapshots s1 and s2 taken with writes before and after each, then
    * both deleted: the running disk is the top of disk <- -000001 <-
    * -000002 and both lower links only held the deleted snapshots.
    */
   void MakeThreeLinkChain()
   {
      GuestWrite(0, 64, 'a');
      GuestWrite(1000, 8, 'b');
      Done d1 = Take(0, "s1");
      ASSERT_EQ(d1.err, 0u);
      GuestWrite(10, 20, 'c');
      GuestWrite(2000, 300, 'd');
      Done d2 = Take(0, "s2");
      ASSERT_EQ(d2.err, 0u);
      GuestWrite(20, 4, 'e');
      GuestWrite(3000, 100, 'f');
      ASSERT_EQ(RunningChainLength(), 3u);
      const uint32_t uids[] = {d1.uid, d2.uid};
      ASSERT_EQ(SnapshotRequest_Delete(uids, 2, 0), 0u);
      ASSERT_GT(Snapshot_CountConsolidatePairs(Qor().c_str(), nullptr, nullptr), 0);
      ASSERT_TRUE(ReadRunningDisk() == reference_);
   }
   /* The consolidation run to its end on the main loop; slot 3 seen while it ran. */
   Consolidated Consolidate(SnapshotProgressFunc progress = nullptr, void *data = nullptr)
   {
      Consolidated c;
      Snapshot_BeginConsolidate(progress, data, RecordConsolidated, &c);
      for (int i = 0; i < 2000 && c.calls == 0; i++) {
         slotsSeen_.push_back(Main_GetStateSlot(3));
         AtFirstReport::RunPending();
         Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
      }
      /* A last report the combine signalled before it ended runs (and frees its post). */
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      return c;
   }
   /* The last uid the machine's snapshots were given. */
   uint32_t LastUid()
   {
      SnapshotConfigInfo *info = nullptr;
      EXPECT_EQ(SnapshotConfigInfoGet(Qor().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READ, &info),
                0u);
      uint32_t uid = info != nullptr ? info->lastUID : 0;
      SnapshotConfigInfoFree(info);
      return uid;
   }
   int InterimSnapshotsLeft()
   {
      int n = 0;
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(Qor().c_str(), nullptr, nullptr, &tree), 0u);
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         const char *name = tree->entries[i].displayName;
         n += name != nullptr && strncmp(name, VMSNAP_INTERIM_WORD, strlen(VMSNAP_INTERIM_WORD)) == 0;
      }
      Snapshot_FreeTree(tree);
      return n;
   }

   /*
    * One guest request through the device's I/O path (Disk_QueueIO, its
    * completion on a disk-library worker); the completion code, -1 when
    * none came within a minute.
    */
   std::thread::id pollThread_ = std::this_thread::get_id();

   int DeviceIO(bool write, uint64_t start, uint64_t count, char *buffer)
   {
      struct Wait {
         std::mutex lock;
         std::condition_variable cv;
         int code = -1;
      } w;
      AioMgrRequest r = {};
      AioMgr_InitSingleRequest(&r, write, start, count, 512, buffer);
      DiskLibError err = Disk_QueueIO(
         device_, &r, nullptr,
         [](int code, void *data) {
            auto *w = static_cast<Wait *>(data);
            std::lock_guard<std::mutex> g(w->lock);
            w->code = code;
            w->cv.notify_all();
         },
         &w);
      EXPECT_EQ(err, DISKLIBERR_PENDING);
      if (std::this_thread::get_id() != pollThread_) {
         /* The poll loop's thread delivers the disks' completions meanwhile. */
         std::unique_lock<std::mutex> g(w.lock);
         w.cv.wait_for(g, std::chrono::minutes(1), [&] { return w.code != -1; });
         return w.code;
      }
      /* On the poll loop's thread: the completions arrive through its turns. */
      auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      for (;;) {
         {
            std::lock_guard<std::mutex> g(w.lock);
            if (w.code != -1 || std::chrono::steady_clock::now() > deadline) {
               return w.code;
            }
         }
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
   }

   /*
    * A take started from inside the running combine: the combine is
    * cancelled (code 33, step 5 deletes the interim snapshot), the take
    * proceeds and nothing written is lost.
    */
   void TakeDuringTheCombine()
   {
      Done take;
      int32_t slotAtTake = 0;
      /* The take cancels the combine and waits for its end: the combine is not held. */
      AtFirstReport during(
         [&] {
            slotAtTake = Main_GetStateSlot(3);
            Snapshot_BeginTake("during", "", 0, 0, RecordDone, &take);
         },
         false);
      Consolidated c;
      Snapshot_BeginConsolidate(nullptr, nullptr, RecordConsolidated, &c);
      for (int i = 0; i < 3000 && (c.calls == 0 || take.calls == 0); i++) {
         AtFirstReport::RunPending();
         CheckpointRun_Steps();
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      ASSERT_TRUE(during.ran) << "the combine reported no progress";
      EXPECT_EQ(slotAtTake, MAIN_STATE_CONSOLIDATING);
      ASSERT_EQ(c.calls, 1);
      ASSERT_EQ(take.calls, 1);
      EXPECT_EQ(c.err, SnapshotMakeError(SNAPSHOT_DISKLIB, 33)) << Snapshot_ErrorText(c.err);
      EXPECT_EQ(take.err, 0u) << Snapshot_ErrorText(take.err);
      EXPECT_EQ(Main_GetStateSlot(3), MAIN_STATE_CONSOLIDATED);
      EXPECT_EQ(InterimSnapshotsLeft(), 0) << "step 5 deletes the interim snapshot";
      EXPECT_EQ(TreeSize(), 1) << "the take's snapshot";
      EXPECT_TRUE(ReadRunningDisk() == reference_) << "the cancelled combine lost nothing";
   }

   std::string reference_;
   std::vector<int32_t> slotsSeen_;
   DiskDevice *device_ = nullptr;   /* the running disk as the machine's device, or NULL */
};

/*
 * The machine with its disks defined and checked as at power-on: they
 * are the checkpoint's participants (closed while the machine stops,
 * reopened from the configuration as it resumes), and the guest writes
 * and reads through the device.
 */
class SnapshotDeviceConsolidateTest : public SnapshotConsolidateTest {
public:
   void SetUp() override
   {
      SnapshotConsolidateTest::SetUp();
      savedVmdb_ = Device_SetVmdbOps(&kNoVmdb);
      Config_SetLong(0, DISK_SETTING_TICK_MS);
      ASSERT_TRUE(Disk_DefineAll());
      ASSERT_TRUE(Disk_RunChecks());
      device_ = Disk_FindDevice("scsi0:0");
      ASSERT_NE(device_, nullptr);
      ASSERT_TRUE(device_->isOpen);
   }
   void TearDown() override
   {
      device_ = nullptr;
      Disk_FreeAll();
      Device_SetVmdbOps(savedVmdb_);
      SnapshotConsolidateTest::TearDown();
   }
   /* The name of the file the device has open, without its directory. */
   std::string DeviceFile()
   {
      std::string f = device_->openedFile != nullptr ? device_->openedFile : "";
      size_t slash = f.rfind('/');
      return slash == std::string::npos ? f : f.substr(slash + 1);
   }
   /* The links of the device's open chain. */
   uint32_t DeviceLinks()
   {
      DiskLibInfo *info = nullptr;
      if (!device_->isOpen || !DiskLib_IsSuccess(DiskLib_GetInfo(device_->handle, &info))) {
         return 0;
      }
      uint32_t n = info->linkCount;
      DiskLib_FreeInfo(info);
      return n;
   }

   static constexpr DeviceVmdbOps kNoVmdb = {nullptr, nullptr, nullptr, nullptr, nullptr};
   const DeviceVmdbOps *savedVmdb_ = nullptr;
};

/* The test's progress function: what it was told; optionally a take while the combine runs. */
struct ProgressSeen {
   std::vector<int> percents;
   bool takeWhileCombining = false;
   Done take;
};

bool
SeeProgress(void *data, int percent)
{
   auto *p = static_cast<ProgressSeen *>(data);
   p->percents.push_back(percent);
   if (p->takeWhileCombining && p->percents.size() == 1) {
      Snapshot_BeginTake("during", "", 0, 0, RecordDone, &p->take);
   }
   return true;
}


}  // namespace

TEST_F(SnapshotConsolidateTest, AChainEndingInTheRunningDiskFoldsIntoOneDiskEqualToTheWrites)
{
   MakeThreeLinkChain();
   slotsSeen_.clear();
   uint32_t uidsBefore = LastUid();
   ProgressSeen seen;
   Consolidated c = Consolidate(SeeProgress, &seen);
   ASSERT_EQ(c.calls, 1);
   EXPECT_EQ(c.err, 0u) << Snapshot_ErrorText(c.err);
   EXPECT_EQ(Main_GetStateSlot(3), MAIN_STATE_CONSOLIDATED);
   ASSERT_GE(slotsSeen_.size(), 2u);
   EXPECT_EQ(slotsSeen_[1], MAIN_STATE_CONSOLIDATING) << "held from the first stop";
   EXPECT_EQ(LastUid() - uidsBefore, 1u) << "one interim snapshot for the one pass";
   EXPECT_EQ(InterimSnapshotsLeft(), 0) << "the interim snapshot is deleted at the end";
   EXPECT_EQ(TreeSize(), 0);
   EXPECT_EQ(Snapshot_CountConsolidatePairs(Qor().c_str(), nullptr, nullptr), 0);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   EXPECT_EQ(RunningChainLength(), 1u);
   EXPECT_FALSE(seen.percents.empty());
   for (int p : seen.percents) {
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 100);
   }
   EXPECT_TRUE(SameAsReferenceByCmp(Dir() + "/disk-flat.pqdk"));
   EXPECT_TRUE(ReadRunningDisk() == reference_);
   Main_SetStateSlot(3, 0);
}

TEST_F(SnapshotConsolidateTest, ATakeDuringTheCombineCancelsItAndProceeds)
{
   MakeThreeLinkChain();
   ProgressSeen seen;
   seen.takeWhileCombining = true;
   Consolidated c = Consolidate(SeeProgress, &seen);
   for (int i = 0; i < 200 && seen.take.calls == 0; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
   }
   ASSERT_EQ(c.calls, 1);
   ASSERT_EQ(seen.take.calls, 1);
   EXPECT_EQ(seen.take.err, 0u) << "the take proceeds";
   if (seen.percents.size() >= 1 && c.err != 0) {
      EXPECT_EQ(c.err, SnapshotMakeError(SNAPSHOT_DISKLIB, 33)) << Snapshot_ErrorText(c.err);
   }
   EXPECT_EQ(Main_GetStateSlot(3), MAIN_STATE_CONSOLIDATED);
   EXPECT_EQ(InterimSnapshotsLeft(), 0);
   EXPECT_TRUE(ReadRunningDisk() == reference_) << "nothing lost, whatever the combine had done";
   Main_SetStateSlot(3, 0);
}

TEST_F(SnapshotConsolidateTest, ATakeWhileTheCombineRunsCancelsItWithCode33AndProceeds)
{
   MakeThreeLinkChain();
   TakeDuringTheCombine();
   Main_SetStateSlot(3, 0);
}

/* The machine's side of a VMDB request of the test: "status" answered "done". */
struct VmdbRequestAnswerer {
   VmdbCtx *ctx = nullptr;
   std::string request;   /* "qor/execState/req/#N/" */
   bool answered = false;
};

void
AnswerRequest(void *data, void *, VmdbChange *)
{
   auto *a = static_cast<VmdbRequestAnswerer *>(data);
   if (a->request.empty() || a->answered ||
       Vmdb_Exists(a->ctx, (a->request + "cancel").c_str()) != VMDB_S_OK) {
      return;
   }
   a->answered = Vmdb_Set(a->ctx, (a->request + "status").c_str(), "done") >= 0;
}

/* The caller's progress function: it asks to stop at its first call. */
struct StopAtOnce {
   int calls = 0;
};

bool
StopProgress(void *data, int)
{
   static_cast<StopAtOnce *>(data)->calls++;
   return false;
}

TEST_F(SnapshotConsolidateTest, TheProgressFunctionStopsTheCombineWhileTheMachineAnswersVmdb)
{
   MakeThreeLinkChain();
   VmdbReq_InstallLinkOps();
   ASSERT_TRUE(VmVmdb_Init("", Qor().c_str()));
   VmdbRequestAnswerer machine;
   ASSERT_EQ(0, VmVmdb_AllocCtx(AnswerRequest, &machine, &machine.ctx));
   ASSERT_EQ(0, Vmdb_AddPathCallback(machine.ctx, "qor/execState/req/", VMDB_CB_SUBTREE, nullptr));
   VmdbCtx *peer = nullptr;
   ASSERT_EQ(0, VmVmdb_AllocCtx(nullptr, nullptr, &peer));
   std::string status;
   StopAtOnce stop;

   /* Held at its first report: a request comes in, the machine answers it, the caller says stop. */
   AtFirstReport during([&] {
      char index[VMDB_PATH_SIZE];
      ASSERT_EQ(0, Vmdb_NewArrayIndex(peer, "qor/execState/req/#", index));
      machine.request = index;
      if (machine.request.back() != '/') {
         machine.request += "/";
      }
      ASSERT_EQ(0, Vmdb_SetBool(peer, (machine.request + "cancel").c_str(), false));
      for (int i = 0; i < 3000 && !(machine.answered && stop.calls > 0); i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      char value[64] = "";
      (void)Vmdb_Get(peer, (machine.request + "status").c_str(), value, sizeof value);
      status = value;
   });
   Consolidated c = Consolidate(StopProgress, &stop);
   ASSERT_TRUE(during.ran) << "the combine reported no progress";
   EXPECT_EQ(status, "done") << "the machine answered while its disks were being combined";
   EXPECT_EQ(stop.calls, 1) << "the combine stopped at the report the caller answered";
   ASSERT_EQ(c.calls, 1);
   EXPECT_EQ(c.err, SnapshotMakeError(SNAPSHOT_DISKLIB, 33)) << Snapshot_ErrorText(c.err);
   EXPECT_EQ(Main_GetStateSlot(3), MAIN_STATE_CONSOLIDATED);
   EXPECT_EQ(InterimSnapshotsLeft(), 0) << "the cancelled pass deletes its interim snapshot";
   EXPECT_TRUE(ReadRunningDisk() == reference_) << "the stopped combine lost nothing";
   Vmdb_FreeCtx(peer);
   Vmdb_FreeCtx(machine.ctx);
   VmVmdb_Shutdown();
   Main_SetStateSlot(3, 0);
}

TEST_F(SnapshotConsolidateTest, AFailedPowerOnsCancelEndsTheRunningCombineWithCode33)
{
   MakeThreeLinkChain();
   bool cancelled = false;
   /* Not held: the cancel waits for the combine to end. */
   AtFirstReport during([&] { cancelled = Main_CancelSnapshotOperation("power-on failed"); }, false);
   Consolidated c;
   Snapshot_BeginConsolidate(nullptr, nullptr, RecordConsolidated, &c);
   for (int i = 0; i < 3000 && c.calls == 0; i++) {
      CheckpointRun_Steps();
      AtFirstReport::RunPending();
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   ASSERT_TRUE(during.ran) << "the combine reported no progress";
   EXPECT_TRUE(cancelled);
   ASSERT_EQ(c.calls, 1);
   EXPECT_EQ(c.err, SnapshotMakeError(SNAPSHOT_DISKLIB, 33)) << Snapshot_ErrorText(c.err);
   EXPECT_EQ(Main_GetStateSlot(3), MAIN_STATE_CONSOLIDATED);
   EXPECT_TRUE(ReadRunningDisk() == reference_) << "the cancelled combine lost nothing";
   EXPECT_FALSE(Main_CancelSnapshotOperation("power-on failed")) << "nothing is under way now";
   Main_SetStateSlot(3, 0);
}

TEST_F(SnapshotConsolidateTest, OfflineKeepsTheMachineStoppedAndSlotThreeAlone)
{
   MakeThreeLinkChain();
   Config_SetBool(false, VMSNAP_SETTING_ONLINE_CONSOLIDATE);
   Main_SetStateSlot(3, 0);
   slotsSeen_.clear();
   int savesBefore = part.saves;
   Consolidated c = Consolidate();
   ASSERT_EQ(c.calls, 1);
   EXPECT_EQ(c.err, 0u) << Snapshot_ErrorText(c.err);
   for (int32_t s : slotsSeen_) {
      EXPECT_EQ(s, 0);
   }
   EXPECT_EQ(Main_GetStateSlot(3), 0);
   EXPECT_EQ(InterimSnapshotsLeft(), 0);
   EXPECT_EQ(part.saves, savesBefore);
   EXPECT_TRUE(ReadRunningDisk() == reference_);
}

TEST_F(SnapshotConsolidateTest, ASecondRequestWhileOneHoldsSlotThreeIsRefused)
{
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATING);
   Consolidated c;
   Snapshot_BeginConsolidate(nullptr, nullptr, RecordConsolidated, &c);
   EXPECT_EQ(c.calls, 1);
   EXPECT_EQ(c.err, SnapshotMakeError(SNAPSHOT_DISKLIB, 33));
   EXPECT_FALSE(Snapshot_IsConsolidateRunning());
   Main_SetStateSlot(3, 0);
}

TEST_F(SnapshotDeviceConsolidateTest, ATakeReopensTheDeviceOnTheNewChild)
{
   GuestWrite(0, 64, 'a');
   EXPECT_EQ(DeviceFile(), "disk.pqdk");
   EXPECT_EQ(DeviceLinks(), 1u);
   Done d = Take(0, "s1");
   ASSERT_EQ(d.err, 0u) << Snapshot_ErrorText(d.err);
   std::string child = Setting("scsi0:0.fileName");
   EXPECT_NE(child, "disk.pqdk");
   EXPECT_EQ(DeviceFile(), child) << "the device resumed on the configured child";
   EXPECT_EQ(DeviceLinks(), 2u);
   std::string base = reference_;
   GuestWrite(10, 20, 'c');
   EXPECT_TRUE(ReadRunningDisk() == reference_);
   EXPECT_EQ(TestSupport_ReadFile(Dir() + "/disk-flat.pqdk"), base)
      << "the write after the take went to the child";
}

TEST_F(SnapshotDeviceConsolidateTest, TheDeviceCombinesThroughThePlanWhileTheGuestWrites)
{
   MakeThreeLinkChain();
   std::string interimFile;
   bool planSet = false;
   uint32_t linksDuring = 0;
   std::string fileDuring;
   AtFirstReport during([&] {
      planSet = device_->combinePlan != nullptr;
      linksDuring = DeviceLinks();
      fileDuring = DeviceFile();
      interimFile = Setting("scsi0:0.fileName");
      GuestWrite(5, 10, 'g');
      GuestWrite(3500, 50, 'h');
   });
   Consolidated c = Consolidate();
   ASSERT_EQ(c.calls, 1);
   EXPECT_EQ(c.err, 0u) << Snapshot_ErrorText(c.err);
   ASSERT_TRUE(during.ran);
   EXPECT_TRUE(planSet) << "the device's combine record points at the plan";
   EXPECT_EQ(linksDuring, 4u) << "the interim child over the three links of the plan";
   EXPECT_EQ(fileDuring, interimFile) << "the device writes the interim child";
   EXPECT_EQ(device_->combinePlan, nullptr);
   EXPECT_EQ(InterimSnapshotsLeft(), 0);
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
   EXPECT_EQ(DeviceFile(), "disk.pqdk") << "the device resumed on the one disk left";
   EXPECT_EQ(DeviceLinks(), 1u);
   EXPECT_TRUE(ReadRunningDisk() == reference_) << "the writes during the combine are kept";
   EXPECT_TRUE(SameAsReferenceByCmp(Dir() + "/disk-flat.pqdk"));
   Main_SetStateSlot(3, 0);
}

TEST_F(SnapshotDeviceConsolidateTest, ATakeFromInsideTheDevicesCombineCancelsItAndMovesTheDevice)
{
   MakeThreeLinkChain();
   TakeDuringTheCombine();
   EXPECT_EQ(device_->combinePlan, nullptr);
   EXPECT_EQ(DeviceFile(), Setting("scsi0:0.fileName")) << "the device resumed on the take's child";
   GuestWrite(7, 3, 'k');
   EXPECT_TRUE(ReadRunningDisk() == reference_);
   Main_SetStateSlot(3, 0);
}
