/*
 * snapshotLibrary_test.cpp --
 *
 *    Tests of the MRU list (set and push, pruned to snapshots that
 *    exist), the rolling tiers (smallest free uid, removal renumbering
 *    the stored positions, listing copies), the database's modification
 *    time and the disk library's file creation installed at start-up.
 */
#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

/* Snapshots 3, 5 and 7 in a chain. */
const char kDb[] = "snapshot.lastUID = \"7\"\n"
                   "snapshot.numSnapshots = \"3\"\n"
                   "snapshot0.uid = \"3\"\n"
                   "snapshot1.uid = \"5\"\nsnapshot1.parent = \"3\"\n"
                   "snapshot2.uid = \"7\"\nsnapshot2.parent = \"5\"\n"
                   "snapshot.current = \"7\"\n"
                   "snapshot.mru.maxNum = \"3\"\n"
                   "snapshot.mru0.uid = \"3\"\nsnapshot.mru1.uid = \"7\"\nsnapshot.mru2.uid = \"5\"\n";

class SnapshotLibraryTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), cfgText_));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.pqsd"), kDb));
   }
   std::string Cfg() const { return root_.path("vm.qor"); }
   std::vector<uint32_t> MRU()
   {
      SnapshotConfigInfo *info = nullptr;
      EXPECT_EQ(SnapshotConfigInfoRead(Cfg().c_str(), nullptr, nullptr, false, SNAPSHOT_LOCK_READ,
                                       &info),
                0u);
      std::vector<uint32_t> mru;
      for (int i = 0; info != nullptr && i < info->mruCount; i++) {
         mru.push_back(info->mru[i]);
      }
      SnapshotConfigInfoFree(info);
      return mru;
   }
   std::vector<uint32_t> TierUIDs()
   {
      SnapshotRollingTier *tiers = nullptr;
      int n = 0;
      EXPECT_EQ(Snapshot_ListRollingTiers(Cfg().c_str(), nullptr, nullptr, &tiers, &n), 0u);
      std::vector<uint32_t> uids;
      for (int i = 0; i < n; i++) {
         uids.push_back(tiers[i].uid);
      }
      Snapshot_FreeRollingTiers(tiers, n);
      return uids;
   }
   std::string cfgText_ = "config.version = \"8\"\n";
   TempRoot root_;
};

TEST_F(SnapshotLibraryTest, PushAndSetKeepTheCountAndDropUnknownUIDs)
{
   struct Case {
      uint32_t uid;
      int count;
      std::vector<uint32_t> want;
   };
   /* Each case starts from {3, 7, 5}. */
   const Case cases[] = {
      {7, 4, {7, 3, 5, 0}},
      {3, 3, {3, 7, 5}},      /* already first */
      {5, 2, {5, 3}},
      {9, 3, {3, 7, 0}},      /* no snapshot 9: pruned */
   };
   for (const Case &c : cases) {
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.pqsd"), kDb));
      EXPECT_EQ(Snapshot_PushMRU(Cfg().c_str(), nullptr, nullptr, c.uid, c.count), 0u);
      EXPECT_EQ(MRU(), c.want) << "push " << c.uid;
   }
   const uint32_t set[] = {9, 5, 3};
   EXPECT_EQ(Snapshot_SetMRU(Cfg().c_str(), nullptr, nullptr, 3, set), 0u);
   EXPECT_EQ(MRU(), (std::vector<uint32_t>{5, 3, 0}));
   EXPECT_EQ(Snapshot_SetMRU(Cfg().c_str(), nullptr, nullptr, 0, nullptr), 0u);
   EXPECT_EQ(MRU(), std::vector<uint32_t>{});

   for (SnapshotError err : {Snapshot_PushMRU(Cfg().c_str(), nullptr, nullptr, 0, 3),
                             Snapshot_PushMRU(Cfg().c_str(), nullptr, nullptr, 3, 0),
                             Snapshot_PushMRU(nullptr, nullptr, nullptr, 3, 3),
                             Snapshot_SetMRU(nullptr, nullptr, nullptr, 0, nullptr)}) {
      EXPECT_EQ(SnapshotErrorKind(err), (uint32_t)SNAPSHOT_INVAL);
   }
}

TEST_F(SnapshotLibraryTest, TiersTakeTheSmallestFreeUIDAndRemovalRenumbersPositions)
{
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), "config.version = \"8\"\n"
                                            "snapshot.numRollingTiers = \"2\"\n"
                                            "rollingTier0.uid = \"1\"\nrollingTier0.interval = \"60\"\n"
                                            "rollingTier1.uid = \"3\"\nrollingTier1.interval = \"600\"\n"));
   uint32_t uid = 0;
   ASSERT_EQ(Snapshot_AddRollingTier(Cfg().c_str(), nullptr, nullptr, "Hourly", "every hour",
                                     3600, 0, 0, 24, 5, true, false, true, &uid),
             0u);
   EXPECT_EQ(uid, 2u);
   ASSERT_EQ(Snapshot_AddRollingTier(Cfg().c_str(), nullptr, nullptr, "Daily", "", 86400, 0, 0,
                                     7, 0, false, false, false, &uid),
             0u);
   EXPECT_EQ(uid, 4u);
   EXPECT_EQ(TierUIDs(), (std::vector<uint32_t>{1, 3, 2, 4}));

   SnapshotRollingTier *tiers = nullptr;
   int n = 0;
   ASSERT_EQ(Snapshot_ListRollingTiers(Cfg().c_str(), nullptr, nullptr, &tiers, &n), 0u);
   ASSERT_EQ(n, 4);
   EXPECT_STREQ(tiers[2].displayName, "Hourly");
   EXPECT_STREQ(tiers[2].description, "every hour");
   EXPECT_EQ(tiers[2].interval, 3600);
   EXPECT_EQ(tiers[2].maximum, 24);
   EXPECT_EQ(tiers[2].clientFlags, 5u);
   EXPECT_TRUE(tiers[2].recording);
   EXPECT_FALSE(tiers[2].replaying);
   EXPECT_TRUE(tiers[2].live);
   EXPECT_EQ(tiers[2].baseTierSnapshotCount, 0);
   Snapshot_FreeRollingTiers(tiers, n);

   ASSERT_EQ(Snapshot_RemoveRollingTier(Cfg().c_str(), nullptr, nullptr, 3), 0u);
   EXPECT_EQ(TierUIDs(), (std::vector<uint32_t>{1, 2, 4}));
   std::string cfg = TestSupport_ReadFile(Cfg());
   EXPECT_NE(cfg.find("rollingTier1.uid = \"2\""), std::string::npos) << cfg;
   EXPECT_NE(cfg.find("rollingTier2.uid = \"4\""), std::string::npos) << cfg;
   EXPECT_NE(cfg.find("snapshot.numRollingTiers = \"3\""), std::string::npos) << cfg;
}

TEST_F(SnapshotLibraryTest, ModifiedTimeIsTheDatabaseFiles)
{
   struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, root_.path("vm.pqsd").c_str(), times, 0), 0);
   EXPECT_EQ(Snapshot_GetModifiedTime(Cfg().c_str()), 1000000000);
   EXPECT_EQ(Snapshot_GetModifiedTime(root_.path("other.qor").c_str()), -1);
}

DiskLibError
CreateNothing(const char *, const char *, bool)
{
   return 0;
}

TEST_F(SnapshotLibraryTest, StartUpInstallsFileCreationThatHonoursExclusive)
{
   ASSERT_TRUE(Snapshot_Init(false));
   auto create = reinterpret_cast<DiskLibCreateFileFn>(DiskLib_Options()->createFileFunc);
   ASSERT_NE(create, nullptr);
   std::string path = root_.path("new.pqdk");
   EXPECT_EQ(create(path.c_str(), nullptr, true), 0u);
   EXPECT_EQ(access(path.c_str(), F_OK), 0);
   EXPECT_EQ(create(path.c_str(), nullptr, false), 0u);   /* existing allowed */
   EXPECT_NE(DiskLib_ErrorKind(create(path.c_str(), nullptr, true)), 0u);
   EXPECT_NE(DiskLib_ErrorKind(create(root_.path("no/such/dir.pqdk").c_str(), nullptr, false)), 0u);
   DiskLib_Exit();
}

TEST_F(SnapshotLibraryTest, StartUpKeepsARuleTheProcessChose)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskLibOptions *options = DiskLib_Options();
   for (uintptr_t chosen : {uintptr_t{DISKLIB_CREATE_POSIX_UMASK},
                            uintptr_t{DISKLIB_CREATE_POSIX_CLONE},
                            reinterpret_cast<uintptr_t>(&CreateNothing)}) {
      options->createFileFunc = chosen;
      ASSERT_TRUE(Snapshot_Init(false));
      EXPECT_EQ(options->createFileFunc, chosen);
      DiskLib_Exit();
   }
   options->createFileFunc = DISKLIB_CREATE_LEGACY;
   ASSERT_TRUE(Snapshot_Init(false));
   EXPECT_NE(options->createFileFunc, uintptr_t{DISKLIB_CREATE_LEGACY});
   DiskLib_Exit();
   DiskLib_Exit();
}

} // namespace
