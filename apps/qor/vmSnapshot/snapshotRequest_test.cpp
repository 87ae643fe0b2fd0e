/*
 * snapshotRequest_test.cpp --
 *
 *    The power-off action, the start revert, the small requests and the
 *    test loop over the fixture machine with the real snapshot library:
 *    "keep" reads nothing, asking offers only the answers that apply, the
 *    taking word names its snapshot by the local date and time, a revert
 *    leaves every disk reading as it did at the snapshot (cmp against a
 *    reference image), and three rounds of the test loop leave each disk
 *    a single link with its content.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "disklib/diskLib.h"
#include "disklib/diskLibOpen.h"
#include "misc/win32util_misc.h"
#include "platform/platClock.h"
#include "productState/productState.h"
#include "testsupport/logCapture.h"
#include "user/msg.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace vmSnapshotTest;

namespace {

const uint64_t kSectors = 64;


class SnapshotRequestTest : public SnapshotTakeTest {
public:
   void SetUp() override
   {
      SnapshotTakeTest::SetUp();
      ScriptedQuestion_Install();
   }
   void TearDown() override
   {
      ProductState_Reset();
      SnapshotTakeTest::TearDown();
   }
   std::string Disk(int slot) { return Dir() + "/" + Setting(slot == 0 ? "scsi0:0.fileName" : "scsi0:1.fileName"); }
   void Write(int slot, uint8_t seed)
   {
      std::vector<uint8_t> data(kSectors * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8_t)(seed + i * 7 + slot);
      }
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(Disk(slot).c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u)
         << Disk(slot);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, kSectors, data.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
   /* The disk of slot as it reads now, written into a file of the root. */
   std::string Image(int slot, const std::string &name)
   {
      std::vector<uint8_t> got(kSectors * 512);
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(Disk(slot).c_str(),
                             DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, nullptr, &h),
                0u)
         << Disk(slot);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, got.data(), nullptr, nullptr), 0u);
         DiskLib_Close(h);
      }
      std::string path = root_.path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, std::string(got.begin(), got.end())));
      return path;
   }
   static bool Same(const std::string &a, const std::string &b)
   {
      return system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
   }
   /* A snapshot of the machine as it is (through the library, the machine stopped). */
   uint32_t Snap(const char *name)
   {
      uint32_t uid = 0;
      EXPECT_EQ(Snapshot_Create(QorPath().c_str(), nullptr, nullptr, name, "", 0, false, &uid),
                0u);
      return uid;
   }
   std::vector<std::string> Names()
   {
      std::vector<std::string> names;
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(QorPath().c_str(), nullptr, nullptr, &tree), 0u);
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         names.push_back(tree->entries[i].displayName);
      }
      Snapshot_FreeTree(tree);
      return names;
   }
   /* A snapshot database that cannot be read: a directory in its place. */
   void BreakTree()
   {
      std::string db = QorPath();
      db = db.substr(0, db.size() - 4) + ".pqsd";
      (void)File_DeletePath(db.c_str());
      ASSERT_TRUE(File_CreateDirHierarchy(db.c_str()));
   }
   /* What the fixture's log took from now on. */
   LogCapture Log() { return LogCapture(root_.path("config-test.log")); }
   static void ForbidTaking() { ProductState_Set(0, nullptr, nullptr, 1, 0x3); }
};

}  // namespace

TEST_F(SnapshotRequestTest, KeepReadsNoTree)
{
   BreakTree();
   EXPECT_EQ(SnapshotPowerOff_Apply("keep"), 0u);
   EXPECT_NE(SnapshotPowerOff_Apply("autoRevert"), 0u) << "the other actions read the tree";
   EXPECT_EQ(questionsAsked, 0);
}

struct PowerOffCase {
   const char *action;
   bool forbidTaking;
   bool withCurrent;
   const char *preparedAnswer;   /* nullptr: none */
   size_t snapshotsAdded;
   bool reverted;
};

const PowerOffCase kPowerOffCases[] = {
   {"keep", false, true, nullptr, 0, false},
   /* One answer left (keep): chosen without a question. */
   {"prompt", true, false, nullptr, 0, false},
   {"prompt", false, false, "Take a snapshot", 1, false},
   {"prompt", false, true, "Revert to the current snapshot", 0, true},
   {"autoCommit", false, false, nullptr, 1, false},
   {"autoCommit", true, true, nullptr, 0, false},
   {"autoRevert", false, true, nullptr, 0, true},
   {"autoRevertPlease", false, true, nullptr, 0, true},
   {"autoRevert", false, false, nullptr, 0, false},
   {"autoRever", false, true, nullptr, 0, false},
};

void
PrintTo(const PowerOffCase &c, std::ostream *os)
{
   *os << c.action << (c.forbidTaking ? " forbidden" : "") << (c.withCurrent ? " current" : "");
}

class SnapshotPowerOffTest : public SnapshotRequestTest,
                             public ::testing::WithParamInterface<PowerOffCase> {};

TEST_P(SnapshotPowerOffTest, ActsAsTheWordSays)
{
   const PowerOffCase &c = GetParam();
   if (c.forbidTaking) {
      ForbidTaking();
   }
   if (c.preparedAnswer != nullptr) {
      Config_SetString(c.preparedAnswer, "answer.snapshot.powerOff.question");
   }
   Write(0, 1);
   Write(1, 2);
   if (c.withCurrent) {
      Snap("base");
   }
   std::string ref0 = Image(0, "ref0"), ref1 = Image(1, "ref1");
   Write(0, 50);
   Write(1, 60);
   std::string late0 = Image(0, "late0");
   size_t before = Names().size();
   int64_t when = PlatClock_WallUs() / 1000000;
   EXPECT_EQ(SnapshotPowerOff_Apply(c.action), 0u);
   EXPECT_EQ(questionsAsked, 0) << "answered by the configuration or not asked";
   std::vector<std::string> names = Names();
   ASSERT_EQ(names.size(), before + c.snapshotsAdded);
   if (c.snapshotsAdded != 0) {
      /* Named by the local date and time (either second of the call). */
      char *a = W32Util_FormatTime(when, true, true);
      char *b = W32Util_FormatTime(PlatClock_WallUs() / 1000000, true, true);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(names.back() == a || names.back() == b) << names.back();
      free(a);
      free(b);
   }
   EXPECT_EQ(Same(Image(0, "now0"), ref0), c.reverted);
   EXPECT_EQ(Same(Image(1, "now1"), ref1), c.reverted);
   if (!c.reverted) {
      EXPECT_TRUE(Same(Image(0, "now0"), late0));
   }
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotPowerOffTest, ::testing::ValuesIn(kPowerOffCases));

TEST_F(SnapshotRequestTest, AskingOffersTakeAndRevertAndTheAnswerDecides)
{
   Write(0, 1);
   Snap("base");
   std::string ref0 = Image(0, "ref0");
   Write(0, 9);
   scriptedAnswers = {2};   /* keep, take, revert: the third */
   EXPECT_EQ(SnapshotPowerOff_Apply("prompt"), 0u);
   EXPECT_EQ(questionsAsked, 1);
   EXPECT_TRUE(Same(Image(0, "now0"), ref0));
   EXPECT_EQ(Names().size(), 1u);

   ForbidTaking();
   Write(0, 9);
   scriptedAnswers = {1};   /* keep, revert: the second */
   EXPECT_EQ(SnapshotPowerOff_Apply("prompt"), 0u);
   EXPECT_EQ(questionsAsked, 2);
   EXPECT_TRUE(Same(Image(0, "now0"), ref0));
}

TEST_F(SnapshotRequestTest, StartRevert)
{
   Write(0, 1);
   /* -2 without a current snapshot: nothing, success. */
   std::string before = Image(0, "before");
   EXPECT_EQ(SnapshotStart_Revert(-2), 0u);
   EXPECT_TRUE(Same(Image(0, "after"), before));

   uint32_t first = Snap("first");
   std::string ref = Image(0, "ref");
   Write(0, 7);
   Snap("second");
   Write(0, 8);
   {
      LogCapture log = Log();
      EXPECT_EQ(SnapshotStart_Revert((int32_t)first), 0u);
      EXPECT_TRUE(log.Has("checkpoint event 5")) << log.Text();
   }
   EXPECT_TRUE(Same(Image(0, "now"), ref));
   Write(0, 3);
   EXPECT_EQ(SnapshotStart_Revert(-2), 0u) << "the current snapshot is now the first";
   EXPECT_TRUE(Same(Image(0, "now"), ref));
   EXPECT_NE(SnapshotStart_Revert(999), 0u);
}

TEST_F(SnapshotRequestTest, SmallRequestsChangeTheTreeAndTellTheClients)
{
   uint32_t a = Snap("a");
   uint32_t b = Snap("b");
   {
      LogCapture log = Log();
      EXPECT_EQ(SnapshotRequest_SetInfo(a, "renamed", "new words", 0, -1, nullptr), 0u);
      EXPECT_TRUE(log.Has("checkpoint event 5"));
   }
   EXPECT_EQ(Names(), (std::vector<std::string>{"renamed", "b"}));
   EXPECT_EQ(SnapshotRequest_PushMRU(a, 2), 0u);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(QorPath().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_GE(tree->mruCount, 1);
   EXPECT_EQ(tree->mru[0], a);
   Snapshot_FreeTree(tree);
   {
      LogCapture log = Log();
      EXPECT_EQ(SnapshotRequest_Delete(&b, 1, 0), 0u);
      EXPECT_TRUE(log.Has("checkpoint event 5"));
   }
   EXPECT_EQ(Names(), std::vector<std::string>{"renamed"});
   {
      LogCapture log = Log();
      EXPECT_NE(SnapshotRequest_Delete(&b, 1, 0), 0u);
      EXPECT_FALSE(log.Has("checkpoint event 5")) << "a failure changes nothing";
   }
}

TEST(SnapshotClampDelay, StaysWithinOneAnd2100Seconds)
{
   const int64_t cases[][2] = {{-1, 1}, {0, 1}, {1, 1}, {60, 60}, {2100, 2100}, {5000, 2100}};
   for (const auto &c : cases) {
      EXPECT_EQ(SnapshotClampDelaySeconds(c[0]), c[1]) << c[0];
   }
}

class SnapshotTestLoopTest : public SnapshotRequestTest {
public:
   void SetUp() override
   {
      SnapshotRequestTest::SetUp();
      DelayedCall_Install();
      /* A run of no steps only starts the counter again (an earlier test may have run one). */
      Config_SetLong(0, VMSNAP_SETTING_TEST_STEPS);
      SnapshotTest_Next(VMSNAP_TEST_TAKE);
      Config_Unset(VMSNAP_SETTING_TEST_STEPS);
      EXPECT_TRUE(delayedCalls.empty());
   }
   /* Runs the next held-back step and whatever it started; its delay in seconds. */
   int64_t RunStep()
   {
      int64_t delay = -1;
      EXPECT_TRUE(DelayedCall_RunNext(&delay));
      RunUntilIdle();
      return delay / 1000000;
   }
};

TEST_F(SnapshotTestLoopTest, ThreeRoundsLeaveEachDiskOneLinkWithItsContent)
{
   Config_SetLong(5000, VMSNAP_SETTING_TEST_INTERVAL);
   Write(0, 11);
   Write(1, 12);
   std::string ref0 = Image(0, "ref0"), ref1 = Image(1, "ref1");
   SnapshotTest_Next(VMSNAP_TEST_TAKE);
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      /*
       * 5000 s is used as 2100 s; -1 s, set after the first round (whose
       * last step scheduled the second take), as one second.
       */
      EXPECT_EQ(RunStep(), round <= 1 ? 2100 : 1) << "take";
      EXPECT_EQ(TreeSize(), 1);
      EXPECT_NE(Setting("scsi0:0.fileName"), "disk.pqdk");
      EXPECT_EQ(RunStep(), round == 0 ? 2100 : 1) << "delete and consolidate";
      EXPECT_EQ(TreeSize(), 0);
      EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
      EXPECT_EQ(Setting("scsi0:1.fileName"), "data.pqdk");
      EXPECT_TRUE(Same(Image(0, "now0"), ref0));
      EXPECT_TRUE(Same(Image(1, "now1"), ref1));
      Config_SetLong(-1, VMSNAP_SETTING_TEST_INTERVAL);
   }
   EXPECT_EQ(delayedCalls.size(), 1u) << "the next take is scheduled";
   EXPECT_EQ(delayedCalls.front().delayUs, 1000000);
   std::set<std::string> files = Listing();
   for (const std::string &f : files) {
      EXPECT_EQ(f.find("-0000"), std::string::npos) << "a link left: " << f;
   }
}

TEST_F(SnapshotTestLoopTest, TheStepCountEndsARun)
{
   Config_SetLong(2, VMSNAP_SETTING_TEST_STEPS);
   SnapshotTest_Next(VMSNAP_TEST_TAKE);
   RunStep();
   RunStep();
   EXPECT_TRUE(delayedCalls.empty()) << "two steps, then the run ends";
   SnapshotTest_Next(VMSNAP_TEST_TAKE);
   EXPECT_EQ(delayedCalls.size(), 1u) << "the counter starts again";
}

using SnapshotTestLoopDeathTest = SnapshotTestLoopTest;

TEST_F(SnapshotTestLoopDeathTest, AFailingStepStopsTheProcessWithItsText)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   SnapshotTest_Next(VMSNAP_TEST_TAKE);
   RunStep();
   /* The snapshot the take made is gone before the delete step runs. */
   uint32_t uid = 0;
   {
      SnapshotTree *tree = nullptr;
      ASSERT_EQ(Snapshot_GetTree(QorPath().c_str(), nullptr, nullptr, &tree), 0u);
      ASSERT_EQ(tree->numEntries, 1);
      uid = tree->entries[0].uid;
      Snapshot_FreeTree(tree);
   }
   ASSERT_EQ(Snapshot_Delete(QorPath().c_str(), nullptr, nullptr, &uid, 1, false, true), 0u);
   EXPECT_DEATH(RunStep(), "could not be deleted");
}
