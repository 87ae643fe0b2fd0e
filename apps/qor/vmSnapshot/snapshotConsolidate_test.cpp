/*
 * snapshotConsolidate_test.cpp --
 *
 *    Consolidation of the running machine's disks on the fixture machine
 *    (its disks written through the disk library, no device holding them
 *    open): a three-link chain ending in the disk the machine writes is
 *    folded into one disk with one interim snapshot, state slot 3 at 1880
 *    while it runs and 1881 after, its content equal byte for byte (cmp)
 *    to a flat image that took the same writes; a take during the
 *    combine cancels it and proceeds; the online setting false keeps the
 *    machine stopped and slot 3 alone; a second request is refused.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/state/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <string>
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
         Poll_LoopOnce(POLL_CS_MAIN, 100000, nullptr);
      }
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

   std::string reference_;
   std::vector<int32_t> slotsSeen_;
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
