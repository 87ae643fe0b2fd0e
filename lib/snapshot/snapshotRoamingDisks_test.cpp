/*
 * snapshotRoamingDisks_test.cpp --
 *
 *    Roaming sessions over real disks and the built-in disk operations: a
 *    session's writes land in its write cache over a read cache over the
 *    master disk; committed through a pending link or folded into the
 *    master, partially committed and then discarded, the master's chain
 *    reads byte for byte what the session left; shadowing releases what
 *    ended processes left locked on the master disk.
 */
#include "snapshot/snapshotRoamingInt.h"
#include "snapshot/snapshotRoamingTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "file/fileLock.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

const uint64_t kSectors = 2048;

const char kMaster[] =
   "config.version = \"8\"\n"
   "displayName = \"Roamer\"\n"
   "roamingVM.enabled = \"TRUE\"\n"
   "roamingVM.cacheId = \"disks\"\n"
   "nvram = \"vm.nvram\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:0.present = \"TRUE\"\n"
   "scsi0:0.fileName = \"disk.pqdk\"\n";

std::vector<uint8_t>
Pattern(uint64_t sectors, uint8_t seed)
{
   std::vector<uint8_t> v(sectors * 512);
   for (size_t i = 0; i < v.size(); i++) {
      v[i] = (uint8_t)(i * 7 + seed * 31 + i / 512);
   }
   return v;
}

class RoamingDisksTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      Snapshot_SetRoamingVMDiskOps(nullptr);
      ASSERT_EQ(mkdir(MasterDir().c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(Master(), kMaster));
      ASSERT_TRUE(TestSupport_WriteFile(MasterDir() + "/vm.nvram", "nvram"));
      DiskLibCreateParams p = {};
      p.adapter = 1;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      std::string disk = MasterDir() + "/disk.pqdk";
      p.path = disk.c_str();
      p.capacity = kSectors;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      ref_.assign(kSectors * 512, 0);
      Write(disk, 0, Pattern(600, 1));
   }
   void TearDown() override
   {
      Snapshot_FreeRoamingVMInfo(info_);
      KeySafeUserRing_Destroy(keys_);
      DiskLib_Exit();
   }
   std::string MasterDir() const { return root_.path("share"); }
   std::string Master() const { return MasterDir() + "/vm.qor"; }
   std::string MasterTop() const { return MasterDir() + "/" + RoamingTest_Value(Master(), "scsi0:0.fileName"); }

   /* Writes through the chain of top and into the reference. */
   void Write(const std::string &top, uint64_t start, const std::vector<uint8_t> &data,
              bool intoReference = true)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, keys_, &h),
                DISKLIBERR_SUCCESS)
         << top;
      ASSERT_EQ(DiskLib_WriteSectors(h, start, data.size() / 512, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      if (intoReference) {
         memcpy(ref_.data() + start * 512, data.data(), data.size());
      }
   }

   std::vector<uint8_t> ReadAll(const std::string &top)
   {
      std::vector<uint8_t> got(kSectors * 512);
      DiskLibHandle *h = nullptr;
      DiskLibError err =
         DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, keys_, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << top << ": " << DiskLib_ErrorText(err);
      if (h == nullptr) {
         return {};
      }
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, got.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return got;
   }

   /* A session at level 4 whose machine wrote sectors from start into its write cache. */
   std::string RunSession(uint64_t start, uint8_t seed)
   {
      Snapshot_FreeRoamingVMInfo(info_);
      info_ = nullptr;
      EXPECT_EQ(Snapshot_InitRoamingVMCache(Master().c_str(), false, &info_), 0u);
      if (info_ == nullptr) {
         return "";
      }
      if (keys_ != nullptr) {
         EXPECT_EQ(Snapshot_UnlockRoamingVM(info_, nullptr, keys_), 0u);
      }
      EXPECT_EQ(Snapshot_SessionShadow(info_, 4, nullptr, nullptr), 0u);
      std::string wc = RoamingTest_Value(info_->shadowPath, "scsi0:0.wcFileName");
      Write(wc, start, Pattern(500, seed));
      EXPECT_TRUE(ReadAll(wc) == ref_);
      return wc;
   }

   void ExpectNoCaches()
   {
      EXPECT_FALSE(RoamingTest_Exists(info_->shadowDir + "/disk.cache.pqdk"));
      EXPECT_FALSE(RoamingTest_Exists(info_->shadowDir + "/disk.change.pqdk"));
      EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
   }

   TempRoot root_;
   RoamingVMInfo *info_ = nullptr;
   std::vector<uint8_t> ref_;
   KeySafeUserRing *keys_ = nullptr;   /* the disks' keys; NULL: plain disks */
};

TEST_F(RoamingDisksTest, CommitsThroughAPendingLinkOrByFoldingTheCacheIntoTheMasterDisk)
{
   /* A background commit leaves the session's data in a pending link over the master disk. */
   RunSession(400, 2);
   ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk-pending000.pqdk");
   EXPECT_TRUE(ReadAll(MasterTop()) == ref_);
   ExpectNoCaches();

   /* The next session's caches sit on that link; a combine folds them into it. */
   RunSession(1500, 3);
   ASSERT_EQ(Snapshot_CombinePendingDisks(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk-pending000.pqdk");
   EXPECT_TRUE(ReadAll(MasterTop()) == ref_);
   ExpectNoCaches();

   /* And a third session starts cleanly from there. */
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.useBackgroundSync"), "");
   RunSession(0, 4);
   ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk-pending001.pqdk");
   EXPECT_TRUE(ReadAll(MasterTop()) == ref_);
}

TEST_F(RoamingDisksTest, APartialCommitsPendingLinkIsFoldedIntoTheMasterDiskByTheCombine)
{
   RunSession(300, 5);
   ASSERT_EQ(Snapshot_SessionCommitPartial(info_, true, nullptr, nullptr), 0u);
   std::string wc = RoamingTest_Value(info_->shadowPath, "scsi0:0.wcFileName");
   Write(wc, 1200, Pattern(300, 6));
   ASSERT_EQ(Snapshot_CombinePendingDisks(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk.pqdk");
   EXPECT_FALSE(RoamingTest_Exists(MasterDir() + "/disk-pending000.pqdk"));
   EXPECT_TRUE(ReadAll(MasterDir() + "/disk.pqdk") == ref_);
   ExpectNoCaches();
}

TEST_F(RoamingDisksTest, PartialCommitKeepsWhatWasWrittenAndDiscardDropsTheRest)
{
   std::string wc = RunSession(300, 5);
   ASSERT_EQ(Snapshot_SessionCommitPartial(info_, true, nullptr, nullptr), 0u);
   std::string top = RoamingTest_Value(info_->shadowPath, "scsi0:0.fileName");
   EXPECT_EQ(RoamingVMBaseName(top), "disk-pending000.pqdk");
   EXPECT_TRUE(ReadAll(top) == ref_);
   /* The fresh caches read the same and sit on the pending link. */
   wc = RoamingTest_Value(info_->shadowPath, "scsi0:0.wcFileName");
   EXPECT_TRUE(ReadAll(wc) == ref_);
   std::vector<uint8_t> committed = ref_;

   Write(wc, 1000, Pattern(200, 6));
   ASSERT_EQ(Snapshot_SessionDiscard(info_), 0u);
   EXPECT_FALSE(RoamingTest_Exists(wc));
   ExpectNoCaches();
   EXPECT_TRUE(ReadAll(top) == committed);
}

/* Over an encrypted master disk the caches are encrypted as well and the commit reads back. */
TEST_F(RoamingDisksTest, CachesOfAnEncryptedMasterDiskAreEncryptedToo)
{
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&keys_), 0);
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(keys_, key), 0);
   CryptoKey_Release(key);
   std::string disk = MasterDir() + "/disk.pqdk";
   ASSERT_EQ(unlink(disk.c_str()), 0);
   DiskLibOpParams *op = DiskLib_AllocOpParams(true);
   ASSERT_NE(op, nullptr);
   DiskLib_OpParamsSetKeys(op, keys_);
   DiskLibCreateParams p = {};
   p.adapter = 1;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.opParams = op;
   p.path = disk.c_str();
   p.capacity = kSectors;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_FreeOpParams(op);
   ref_.assign(kSectors * 512, 0);
   Write(disk, 0, Pattern(600, 7));

   std::string wc = RunSession(400, 8);
   std::string needle((const char *)Pattern(500, 8).data() + 512, 512);
   EXPECT_EQ(TestSupport_ReadFile(wc).find(needle), std::string::npos);
   ASSERT_EQ(Snapshot_SessionCommit(info_, nullptr, nullptr), 0u);
   EXPECT_EQ(RoamingTest_Value(Master(), "scsi0:0.fileName"), "disk-pending000.pqdk");
   EXPECT_TRUE(ReadAll(MasterTop()) == ref_);
   EXPECT_EQ(TestSupport_ReadFile(MasterTop()).find(needle), std::string::npos);
   ExpectNoCaches();
}

}  // namespace

/*
 * Shadowing the disks releases the lock an ended process left on the
 * master disk; a lock a live process of this host holds stops the step,
 * which takes its session out of the master's list again.
 */
TEST_F(RoamingDisksTest, ShadowingReleasesLocksOfEndedProcessesAndStopsAtALiveOne)
{
   std::string disk = MasterDir() + "/disk.pqdk";
   fflush(nullptr);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      int err = 0;
      _exit(FileLock_Lock(disk.c_str(), false, 0, &err) != nullptr ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   ASSERT_TRUE(RoamingTest_Exists(disk + ".lck"));

   ASSERT_EQ(Snapshot_InitRoamingVMCache(Master().c_str(), false, &info_), 0u);
   ASSERT_EQ(Snapshot_SessionShadow(info_, 3, nullptr, nullptr), 0u);
   EXPECT_FALSE(RoamingTest_Exists(disk + ".lck"));
   ASSERT_EQ(Snapshot_SessionDiscard(info_), 0u);

   int err = 0;
   void *held = FileLock_Lock(disk.c_str(), true, 0, &err);
   ASSERT_NE(held, nullptr);
   Snapshot_FreeRoamingVMInfo(info_);
   info_ = nullptr;
   ASSERT_EQ(Snapshot_InitRoamingVMCache(Master().c_str(), false, &info_), 0u);
   LogCapture log;
   EXPECT_EQ(Snapshot_SessionShadow(info_, 3, nullptr, nullptr),
             SnapshotMakeError(SNAPSHOT_SHADOWWRITE));
   EXPECT_TRUE(log.Has("RoamingVMShadowDisks: Failed to unlock disks."));
   EXPECT_EQ(RoamingTest_Value(Master(), "roamingVM.session.count"), "0");
   EXPECT_FALSE(RoamingTest_Exists(info_->shadowDir + "/disk.cache.pqdk"));
   EXPECT_EQ(FileLock_Unlock(disk.c_str(), held), 0);
}
