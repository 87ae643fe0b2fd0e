/*
 * rollingTier_test.cpp --
 *
 *    The rolling tiers of the running machine on a replaced clock, the
 *    timer's work called directly: tiers due together share one
 *    snapshot, a child tier fires on every n-th firing of its base, the
 *    minimum gap holds unless the machine records, a trim leaves a
 *    consolidation for the next tick, a managed machine loads nothing,
 *    and suspend time moves the live tiers' last times.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/deviceRegistry/deviceServices.h"
#include "qor/monitor/monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace vmSnapshotTest;

namespace {

const int64_t kSec = 1000000;
int64_t testNow = 0;

int64_t
TestClock(void)
{
   return testNow;
}

uint32_t testMode = 0;

/* The recorder's side of a recording machine: a position is always there. */
bool
TestPosition(MonitorReplayPosition *pos)
{
   *pos = {1000, 20, 0x7c00, 3};
   return true;
}

uint32_t
TestModeWord(void)
{
   return testMode;
}

class RollingTierTest : public SnapshotTakeTest {
public:
   void SetUp() override
   {
      SnapshotTakeTest::SetUp();
      /* The one-second tier timer is held back: the tests run its work themselves. */
      DelayedCall_Install();
      testNow = 1000000 * kSec;
      testMode = 0;
      previousClock_ = VmSnapshot_SetClock(TestClock);
      monitor_ = *Monitor_Get();
      monitor_.modeWord = TestModeWord;
      previousMonitor_ = Monitor_Install(&monitor_);
      replay_ = {TestPosition, [](MonitorRecordingEndedFn done, void *d) { done(d, true); },
                 [](int32_t) {}, [](uint32_t) {}};
      previousReplay_ = Monitor_InstallReplayOps(&replay_);
      /* The tiers' own snapshots only: no session snapshot before a recording take. */
      Config_SetBool(false, VMSNAP_SETTING_SESSION_PRESNAPSHOT);
   }
   void TearDown() override
   {
      RollingTier_Free();
      Main_SetManagedVM(false);
      Monitor_Install(previousMonitor_);
      Monitor_InstallReplayOps(previousReplay_);
      VmSnapshot_SetClock(previousClock_);
      SnapshotTakeTest::TearDown();
   }
   uint32_t AddTier(const char *name, int32_t interval, uint32_t base = 0, int32_t baseInterval = 0,
                    int32_t maximum = 0, bool recording = false, bool live = true)
   {
      uint32_t id = 0;
      EXPECT_EQ(RollingTier_Add(name, "", interval, base, baseInterval, maximum, 0, recording,
                                false, live, &id),
                0u);
      return id;
   }
   /* One timer tick at now + seconds, and whatever it started run to its end. */
   void TickAt(int64_t seconds)
   {
      testNow += seconds * kSec;
      RollingTier_Tick();
      RunUntilIdle();
   }
   /*
    * Every snapshot's display name by uid; recording-session snapshots
    * (screenshot nodes, which the real one-second timer may add while the
    * machine records) are not the tiers' and are left out.
    */
   std::map<uint32_t, std::string> Snapshots()
   {
      std::map<uint32_t, std::string> names;
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(QorPath().c_str(), nullptr, nullptr, &tree), 0u);
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         const SnapshotTreeEntry &e = tree->entries[i];
         if (e.type != SNAPSHOT_TYPE_SCREENSHOT) {
            names[e.uid] = e.displayName != nullptr ? e.displayName : "";
         }
      }
      Snapshot_FreeTree(tree);
      return names;
   }
   /* The members of tier id as the library keeps them. */
   std::vector<uint32_t> Members(uint32_t id)
   {
      std::vector<uint32_t> uids;
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(QorPath().c_str(), nullptr, nullptr, &tree), 0u);
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         for (const uint32_t *t = tree->entries[i].tiers; t != nullptr && *t != 0; t++) {
            if (*t == id) {
               uids.push_back(tree->entries[i].uid);
            }
         }
      }
      Snapshot_FreeTree(tree);
      return uids;
   }

   int64_t (*previousClock_)(void) = nullptr;
   MonitorOps monitor_ = {};
   const MonitorOps *previousMonitor_ = nullptr;
   MonitorReplayOps replay_ = {};
   const MonitorReplayOps *previousReplay_ = nullptr;
};

}  // namespace

TEST_F(RollingTierTest, TiersDueTogetherShareOneSnapshot)
{
   ASSERT_EQ(RollingTier_Load(), 0u);
   uint32_t first = AddTier("first", 60);
   uint32_t second = AddTier("second", 90);
   uint32_t child = AddTier("child", 0, first, 3);
   ASSERT_EQ(RollingTier_Count(), 3);

   /* 200 s on: both top tiers are due (and the minimum gap has passed). */
   TickAt(200);
   std::map<uint32_t, std::string> shots = Snapshots();
   ASSERT_EQ(shots.size(), 1u);
   uint32_t uid = shots.begin()->first;
   /* The name is the one of the tier iterated last: the first one added. */
   EXPECT_EQ(shots.begin()->second, "first");
   EXPECT_EQ(Members(first), std::vector<uint32_t>{uid});
   EXPECT_EQ(Members(second), std::vector<uint32_t>{uid});
   EXPECT_TRUE(Members(child).empty());
   int64_t last = 0;
   ASSERT_TRUE(RollingTier_GetLastTime(first, &last));
   EXPECT_EQ(last, testNow);

   /* The child fires with every third firing of its base, in the base's snapshot. */
   std::vector<size_t> childCounts;
   for (int i = 0; i < 5; i++) {
      TickAt(200);
      childCounts.push_back(Members(child).size());
   }
   EXPECT_EQ(childCounts, (std::vector<size_t>{0, 1, 1, 1, 2}));
   std::vector<uint32_t> childUids = Members(child), firstUids = Members(first);
   for (uint32_t u : childUids) {
      EXPECT_NE(std::find(firstUids.begin(), firstUids.end(), u), firstUids.end());
   }
   EXPECT_EQ(Snapshots().size(), 6u);
}

TEST_F(RollingTierTest, TheMinimumGapHoldsUnlessTheMachineRecords)
{
   struct Case {
      const char *what;
      uint32_t mode;
      bool recordingTier;
      int64_t after;   /* seconds after the load */
      size_t snapshots;
   };
   const Case cases[] = {
      {"live, before the gap", 0, false, 100, 0},
      {"live, after the gap", 0, false, 130, 1},
      {"recording, before the gap", MONITOR_MODE_RECORDING, true, 100, 1},
      {"recording tier while live", 0, true, 130, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      RollingTier_Free();
      char *cfg = Config_GetFileNameCopy();
      SnapshotTree *tree = nullptr;
      ASSERT_EQ(Snapshot_GetTree(cfg, nullptr, nullptr, &tree), 0u);
      std::vector<uint32_t> uids;
      for (int i = 0; i < tree->numEntries; i++) {
         uids.push_back(tree->entries[i].uid);
      }
      Snapshot_FreeTree(tree);
      if (!uids.empty()) {
         ASSERT_EQ(Snapshot_Delete(cfg, nullptr, nullptr, uids.data(), (int)uids.size(), false,
                                   true),
                   0u);
      }
      free(cfg);
      ASSERT_EQ(Snapshots().size(), 0u) << "the case starts without snapshots";
      ASSERT_EQ(RollingTier_Load(), 0u);
      testMode = c.mode;
      uint32_t id = AddTier("t", 10, 0, 0, 0, c.recordingTier, !c.recordingTier);
      TickAt(c.after);
      EXPECT_EQ(Snapshots().size(), c.snapshots);
      testMode = 0;
      EXPECT_EQ(RollingTier_Remove(id), 0u);
      EXPECT_EQ(RollingTier_Count(), 0);
   }
}

TEST_F(RollingTierTest, ATrimThatRemovesSnapshotsMakesTheNextTickConsolidate)
{
   ASSERT_EQ(RollingTier_Load(), 0u);
   uint32_t id = AddTier("kept two", 10, 0, 0, 2);
   TickAt(200);
   TickAt(200);
   EXPECT_EQ(RollingTier_PendingConsolidations(), 0);
   EXPECT_EQ(Members(id).size(), 2u);
   TickAt(200);
   EXPECT_EQ(Members(id).size(), 2u);
   EXPECT_EQ(Snapshots().size(), 2u) << "the oldest was deleted by the trim";
   EXPECT_EQ(RollingTier_PendingConsolidations(), 1);
   /* The next tick consolidates instead of taking a snapshot. */
   TickAt(200);
   EXPECT_EQ(RollingTier_PendingConsolidations(), 0);
   EXPECT_EQ(Snapshots().size(), 2u);
   TickAt(200);
   EXPECT_EQ(Members(id).size(), 2u);
   EXPECT_EQ(RollingTier_PendingConsolidations(), 1);
}

TEST_F(RollingTierTest, AManagedMachineLoadsNoTiersAndStoredTimesComeBack)
{
   ASSERT_EQ(RollingTier_Load(), 0u);
   uint32_t id = AddTier("t", 600);
   testNow += 50 * kSec;
   RollingTier_Store();
   EXPECT_EQ(RollingTier_Count(), 0);

   Main_SetManagedVM(true);
   EXPECT_TRUE(RollingTier_PowerOn());
   EXPECT_EQ(RollingTier_Count(), 0);
   Main_SetManagedVM(false);

   testNow += 1000 * kSec;
   EXPECT_TRUE(RollingTier_PowerOn());
   ASSERT_EQ(RollingTier_Count(), 1);
   int64_t last = 0;
   ASSERT_TRUE(RollingTier_GetLastTime(id, &last));
   EXPECT_EQ(last, testNow - 50 * kSec);
}

TEST_F(RollingTierTest, SuspendTimeMovesTheLiveTiersLastTimes)
{
   ASSERT_EQ(RollingTier_Load(), 0u);
   uint32_t live = AddTier("live", 600);
   uint32_t rec = AddTier("recording", 600, 0, 0, 0, true, false);
   int64_t liveBefore = 0, recBefore = 0;
   ASSERT_TRUE(RollingTier_GetLastTime(live, &liveBefore));
   ASSERT_TRUE(RollingTier_GetLastTime(rec, &recBefore));
   testMode = 0x1;
   EXPECT_TRUE(RollingTier_CheckpointBegin("suspend"));
   testNow += 300 * kSec + 400000;
   testMode = MONITOR_MODE_REPOST_AT_FINISH;
   EXPECT_TRUE(RollingTier_CheckpointEnd("suspend"));
   int64_t liveAfter = 0, recAfter = 0;
   ASSERT_TRUE(RollingTier_GetLastTime(live, &liveAfter));
   ASSERT_TRUE(RollingTier_GetLastTime(rec, &recAfter));
   EXPECT_EQ(liveAfter - liveBefore, 300 * kSec);
   EXPECT_EQ(recAfter, recBefore);

   RollingTierTimes times;
   testMode = 0;
   RollingTier_NextTimes(&times);
   EXPECT_EQ(times.live, liveAfter + 600 * kSec);
   EXPECT_EQ(times.recording, INT64_MAX);
   EXPECT_EQ(times.session, INT64_MAX);
}
