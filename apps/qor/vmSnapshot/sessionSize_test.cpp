/*
 * sessionSize_test.cpp --
 *
 *    The recording session's snapshots and byte count on the fixture
 *    machine, with a scripted record/replay engine and a fake display for
 *    the screenshot writer: the session's files counted against stat(),
 *    another session's left out; recorder growth ignored from a take's
 *    start until the recompute; a session snapshot whose write fails
 *    leaves no file and adds nothing; the limit (none at 0) ending the
 *    recording and cancelling a consolidation; the gate before a
 *    recording take.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/monitor/monitor.h"
#include "qor/screenshot.h"
#include "qor/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/workerPool.h"
#include "snapshot/snapshotVM.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace vmSnapshotTest;

namespace {

/* The scripted engine: records while told, has a position then, counts the ends asked. */
struct Engine {
   bool recording = false;
   uint32_t extraMode = 0;
   int endsAsked = 0;
};
Engine engine;

const ScreenshotDisplayOps kOneScreen = {
   [](int word) -> uint32_t { return word == 0 ? 0x1u : 0u; },
   [](int screen, ScreenRect *rect) {
      *rect = ScreenRect_Make(0, 0, 8, 6);
      return screen == 0;
   },
   [](int, ScreenshotImage *image) {
      for (uint32_t i = 0; i < image->bytesPerRow * image->height; i++) {
         image->pixels[i] = (uint8_t)(i * 7);
      }
      return true;
   },
   [](ScreenRect *rect) {
      *rect = ScreenRect_Make(0, 0, 8, 6);
      return true;
   },
};

int64_t
StatSize(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

void
WriteBytes(const std::string &path, size_t n)
{
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr) << path;
   std::string bytes(n, 'x');
   fwrite(bytes.data(), 1, n, f);
   fclose(f);
}

class SessionSizeTest : public SnapshotTakeTest {
public:
   void SetUp() override
   {
      SnapshotTakeTest::SetUp();
      engine = Engine();
      monitor_ = *Monitor_Get();
      monitor_.modeWord = [] {
         return (engine.recording ? (uint32_t)MONITOR_MODE_RECORDING : 0u) | engine.extraMode;
      };
      previousMonitor_ = Monitor_Install(&monitor_);
      replay_ = {[](MonitorReplayPosition *pos) {
                    *pos = {5000, 77, 0x7c00, 2};
                    return engine.recording;
                 },
                 [](MonitorRecordingEndedFn done, void *d) {
                    engine.endsAsked++;
                    done(d, true);
                 },
                 [](int32_t) {}, [](uint32_t) {}};
      previousReplay_ = Monitor_InstallReplayOps(&replay_);
      previousDisplay_ = Screenshot_SetDisplay(&kOneScreen);
      ASSERT_TRUE(Screenshot_InitQueue());
      SessionSize_Reset();
      ASSERT_TRUE(SessionSize_ReadBase(nullptr));
   }
   void TearDown() override
   {
      DeliverWrites();
      Screenshot_ExitQueue();
      WorkerPool_Exit();
      Screenshot_SetEncoder(nullptr);
      Screenshot_SetDisplay(previousDisplay_);
      Monitor_InstallReplayOps(previousReplay_);
      Monitor_Install(previousMonitor_);
      SessionSize_Reset();
      SnapshotTakeTest::TearDown();
   }
   /* Every queued write done and its completion run on the main loop. */
   static void DeliverWrites()
   {
      Screenshot_Drain();
      for (int i = 0; i < 3; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
   }
   /*
    * A node of type made through the library and tied to session, its file
    * of stateBytes (and, with memBytes, a memory image of that many); a
    * snapshot with memory state becomes the current one. Its uid.
    */
   uint32_t MakeNode(int type, const char *session, size_t stateBytes, size_t memBytes)
   {
      char *path = nullptr;
      SnapshotCreateContext *c = nullptr;
      EXPECT_EQ(Snapshot_CreateBegin(Qor().c_str(), nullptr, nullptr, "node", "", type, 0, &path,
                                     &c),
                0u);
      EXPECT_EQ(Snapshot_CreateAddVPlay(c, 1, 2, 3, 4, false, false, session), 0u);
      WriteBytes(path, stateBytes);
      if (memBytes != 0) {
         char *mem = Snapshot_GetMemFileName(path);
         WriteBytes(mem, memBytes);
         free(mem);
      }
      free(path);
      uint32_t uid = 0;
      EXPECT_EQ(Snapshot_CreateEnd(c, true, false, &uid), 0u);
      return uid;
   }
   uint32_t MakeBase(const char *session, size_t stateBytes, size_t memBytes)
   {
      return MakeNode(SNAPSHOT_TYPE_POWERED_ON, session, stateBytes, memBytes);
   }
   /* A session snapshot of another session, with a file of bytes. */
   void MakeOtherSession(const char *session, size_t bytes)
   {
      MakeNode(SNAPSHOT_TYPE_SCREENSHOT, session, bytes, 0);
   }
   /* The file of snapshot uid in the machine directory ("" when the tree lacks it). */
   std::string FileOf(uint32_t uid)
   {
      std::string name;
      SnapshotTree *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(Qor().c_str(), nullptr, nullptr, &tree), 0u);
      for (int i = 0; tree != nullptr && i < tree->numEntries; i++) {
         if (tree->entries[i].uid == uid && tree->entries[i].fileName != nullptr) {
            name = Dir() + "/" + tree->entries[i].fileName;
         }
      }
      Snapshot_FreeTree(tree);
      return name;
   }
   uint32_t TakeSession(const char *name)
   {
      Done d;
      EXPECT_EQ(SessionSnapshot_Take(name, "", RecordDone, &d), 0u);
      EXPECT_EQ(d.calls, 1);
      EXPECT_EQ(d.err, 0u);
      return d.uid;
   }
   static int64_t Bytes()
   {
      int64_t current = -1;
      SessionSize_Limit(&current, nullptr);
      return current;
   }

   MonitorOps monitor_ = {};
   const MonitorOps *previousMonitor_ = nullptr;
   MonitorReplayOps replay_ = {};
   const MonitorReplayOps *previousReplay_ = nullptr;
   const ScreenshotDisplayOps *previousDisplay_ = nullptr;
};

const int64_t kMemBytes = 16 * 1048576;   /* the fixture's "memsize" */

}  // namespace

TEST_F(SessionSizeTest, TheSessionsFilesAreCountedAndAnotherSessionsAreNot)
{
   engine.recording = true;
   uint32_t base = MakeBase("sessionA", 1000, 3000);
   ASSERT_TRUE(SessionSize_ReadBase(nullptr));
   char *copy = SessionBase_Copy();
   ASSERT_NE(copy, nullptr);
   EXPECT_STREQ(copy, "sessionA");
   free(copy);

   std::string baseFile = FileOf(base);
   char *mem = Snapshot_GetMemFileName(baseFile.c_str());
   ASSERT_EQ(StatSize(baseFile), 1000);
   ASSERT_EQ(StatSize(mem), 3000);
   int64_t baseBytes = StatSize(baseFile) + kMemBytes + StatSize(mem);
   free(mem);
   EXPECT_EQ(SessionSize_OfSnapshots(), baseBytes);
   SessionSize_Recompute();
   EXPECT_EQ(Bytes(), baseBytes);

   /* Two session snapshots: each write's file is added when its completion runs. */
   uint32_t s1 = TakeSession("first");
   uint32_t s2 = TakeSession("second");
   EXPECT_EQ(Bytes(), baseBytes) << "nothing before the writes are done";
   DeliverWrites();
   int64_t f1 = StatSize(FileOf(s1));
   int64_t f2 = StatSize(FileOf(s2));
   ASSERT_GT(f1, 0);
   ASSERT_GT(f2, 0);
   EXPECT_EQ(Bytes(), baseBytes + f1 + f2);

   MakeOtherSession("sessionB", 4444);
   EXPECT_EQ(SessionSize_OfSnapshots(), baseBytes + f1 + f2) << "another base's file is not counted";
   SessionSize_Recompute();
   EXPECT_EQ(Bytes(), baseBytes + f1 + f2);

   /* Without a recorder position there is nothing to count. */
   engine.recording = false;
   EXPECT_EQ(SessionSize_OfSnapshots(), -1);
}

TEST_F(SessionSizeTest, RecorderGrowthIsUncountedFromATakesStartUntilTheRecompute)
{
   engine.recording = true;
   MakeBase("sessionA", 100, 0);
   ASSERT_TRUE(SessionSize_ReadBase(nullptr));
   SessionSize_RecorderGrew(500);   /* not counting yet: only remembered */
   EXPECT_EQ(Bytes(), 0);
   SessionSize_Recompute();
   int64_t counted = Bytes();
   ASSERT_GT(counted, 0);
   SessionSize_RecorderGrew(800);
   EXPECT_EQ(Bytes(), counted + 300);

   Done d;
   Snapshot_BeginTake("plain", "", 0, 0, RecordDone, &d);
   EXPECT_EQ(Bytes(), 0) << "the take's start stops the count";
   SessionSize_RecorderGrew(2000);
   EXPECT_EQ(Bytes(), 0);
   for (int i = 0; i < 10 && d.calls == 0; i++) {
      RunSteps();
   }
   ASSERT_EQ(d.calls, 1);
   ASSERT_EQ(d.err, 0u);
   EXPECT_EQ(Bytes(), counted) << "recomputed from the session's files after the take";
   SessionSize_RecorderGrew(2100);
   EXPECT_EQ(Bytes(), counted + 100);

   /* While the engine is busy, a report changes nothing, not even the last size. */
   Main_SetCoreValues(1, 0);
   ASSERT_TRUE(Main_CoreValueTest());
   SessionSize_RecorderGrew(9000);
   Main_SetCoreValues(0, 0);
   EXPECT_EQ(Bytes(), counted + 100);
   SessionSize_RecorderGrew(2200);
   EXPECT_EQ(Bytes(), counted + 200);
}

TEST_F(SessionSizeTest, ASessionSnapshotWhoseWriteFailsLeavesNoFileAndAddsNothing)
{
   engine.recording = true;
   MakeBase("sessionA", 100, 0);
   ASSERT_TRUE(SessionSize_ReadBase(nullptr));
   SessionSize_Recompute();
   int64_t counted = Bytes();
   ASSERT_GT(counted, 0);
   std::set<std::string> before = Listing();

   Screenshot_SetEncoder([](const ScreenshotImage *, std::vector<uint8_t> *) { return false; });
   uint32_t uid = TakeSession("fails");
   DeliverWrites();
   std::string file = FileOf(uid);
   ASSERT_FALSE(file.empty());
   EXPECT_EQ(StatSize(file), -1) << "no file of the failed write";
   EXPECT_EQ(Bytes(), counted);
   for (const std::string &n : Listing()) {
      EXPECT_TRUE(before.count(n) != 0 || n.find(".png") == std::string::npos) << n;
   }
}

TEST_F(SessionSizeTest, TheLimitEndsTheRecordingAndCancelsAConsolidation)
{
   struct Case {
      int32_t maxMB;
      bool ends;
   };
   for (Case c : {Case{0, false}, Case{64, false}, Case{1, true}}) {
      SCOPED_TRACE(c.maxMB);
      Config_SetLong(c.maxMB, VMSNAP_SETTING_SESSION_MAX_MB);
      engine = Engine();
      engine.recording = true;
      if (TreeSize() == 0) {
         MakeBase("sessionA", 100, 0);
      }
      ASSERT_TRUE(SessionSize_ReadBase(nullptr));
      SessionSize_Recompute();
      ASSERT_GT(Bytes(), 16 * 1048576 - 1);
      int64_t limit = -1;
      SessionSize_Limit(nullptr, &limit);
      EXPECT_EQ(limit, (int64_t)c.maxMB * 1048576);

      Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATING);
      SessionSize_RecorderGrew(10);
      EXPECT_EQ(engine.endsAsked, c.ends ? 1 : 0);
      EXPECT_EQ(Main_GetStateSlot(3), c.ends ? MAIN_STATE_CONSOLIDATED : MAIN_STATE_CONSOLIDATING);
      Main_SetStateSlot(3, 0);
   }
}

TEST_F(SessionSizeTest, TheGateBeforeARecordingTakeTakesASessionSnapshotOnlyWhenItMust)
{
   struct Case {
      bool recording;
      uint32_t extraMode;
      bool preSnapshot;
      int newNodes;
   };
   MakeBase("sessionA", 100, 0);
   ASSERT_TRUE(SessionSize_ReadBase(nullptr));
   for (Case c : {Case{false, 0, true, 0}, Case{true, 0x1, true, 0}, Case{true, 0, false, 0},
                  Case{true, 0, true, 1}}) {
      SCOPED_TRACE(testing::Message() << c.recording << " " << c.extraMode << " " << c.preSnapshot);
      engine.recording = c.recording;
      engine.extraMode = c.extraMode;
      Config_SetBool(c.preSnapshot, VMSNAP_SETTING_SESSION_PRESNAPSHOT);
      int nodes = TreeSize();
      EXPECT_TRUE(SessionSnapshot_Allowed());
      EXPECT_EQ(TreeSize(), nodes + c.newNodes);
      DeliverWrites();
   }
}
