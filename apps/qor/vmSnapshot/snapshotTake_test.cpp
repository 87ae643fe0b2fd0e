/*
 * snapshotTake_test.cpp --
 *
 *    The running machine's take and clone over a fixture machine with two
 *    disks, driven through the real checkpoint layer and the snapshot
 *    library with a test participant: takes without and with memory
 *    state (the state file read back by the Python checkpoint reader),
 *    a take that stops the machine, a clone into three destinations whose
 *    second fails, and a failure at each step, each completing exactly
 *    once and leaving no state or memory-image file behind.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/monitor/monitor.h"
#include "qor/startup/qorRunLoop.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/stateSlots.h"
#include "qor/state/suspend.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "snapshot/snapshotInt.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "testsupport/logCapture.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

using namespace vmSnapshotTest;

namespace {

bool
HavePython()
{
   return system("python3 -c 'import struct, zlib' >/dev/null 2>&1") == 0;
}

}  // namespace

TEST_F(SnapshotTakeTest, ATakeWithoutMemoryWritesNoStateAndResumesAtOnce)
{
   Done d;
   Snapshot_BeginTake("plain", "", 0, 0, RecordDone, &d);
   EXPECT_EQ(d.calls, 0);
   EXPECT_TRUE(Snapshot_IsTaking());
   EXPECT_EQ(Suspend_GetSnapshotState(), 1) << "a suspend is refused while the take runs";
   for (int i = 0; i < 10 && d.calls == 0; i++) {
      RunSteps();
   }
   ASSERT_EQ(d.calls, 1);
   EXPECT_EQ(d.err, 0u);
   EXPECT_NE(d.uid, 0u);
   EXPECT_EQ(part.saves, 0) << "no save-to-file step";
   /* Only the snapshot's own file, which holds the configuration: no memory image. */
   EXPECT_EQ(StateFiles(), 1);
   EXPECT_EQ(TreeSize(), 1);
   /* Both disks go on in children. */
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000001.pqdk");
   EXPECT_EQ(Setting("scsi0:1.fileName"), "data-000001.pqdk");
   EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
   EXPECT_EQ(Checkpoint_GetCtx()->kind, CHECKPOINT_KIND_NONE);
   EXPECT_FALSE(Snapshot_IsTaking());
   EXPECT_EQ(Suspend_GetSnapshotState(), 0);
   EXPECT_NE(Main_GetStateSlot(1), VMSNAP_STATE_STOPPED_AFTER_TAKE);
}

TEST_F(SnapshotTakeTest, ATakeWithMemoryWritesTheStateFileOfTheSnapshot)
{
   Done d = Take(VMSNAP_TAKE_MEMORY);
   ASSERT_EQ(d.calls, 1);
   ASSERT_EQ(d.err, 0u) << Snapshot_ErrorText(d.err);
   ASSERT_NE(d.uid, 0u);
   EXPECT_EQ(part.saves, 1);
   EXPECT_EQ(TreeSize(), 1);
   char *full = nullptr, *name = nullptr;
   ASSERT_TRUE(SnapshotGetStateFile(d.uid, &name, &full));
   std::string state = full, base = name;
   free(full);
   free(name);
   EXPECT_EQ(state, Dir() + "/" + base);
   ASSERT_TRUE(File_PathExists(state.c_str()));
   EXPECT_FALSE(SnapshotGetStateFile(d.uid + 100, nullptr, nullptr));
   EXPECT_EQ(Setting("scsi0:0.fileName"), "disk-000001.pqdk");
   if (HavePython()) {
      std::string out = StateTest_RunCommand(
         std::string("python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); "
                     "import checkpointReader as r; v, g = r.read(sys.argv[2]); "
                     "i = g['part'][0]; print(i.name, i.value.hex())\" '") +
         CHECKPOINT_READER_DIR + "' '" + state + "'");
      EXPECT_EQ(out, "value 0df0a5a5\n");
   }
}

TEST_F(SnapshotTakeTest, StopAfterSucceedsRightAfterTheWriteAndLeavesTheMachineStopping)
{
   Done d;
   {
      LogCapture log;
      d = Take(VMSNAP_TAKE_MEMORY | VMSNAP_TAKE_STOP_AFTER);
      EXPECT_TRUE(log.Has("QOR: stop refused")) << "a stop of the machine was requested";
   }
   ASSERT_EQ(d.calls, 1);
   EXPECT_EQ(d.err, 0u);
   EXPECT_NE(d.uid, 0u);
   EXPECT_EQ(Main_GetStateSlot(1), VMSNAP_STATE_STOPPED_AFTER_TAKE);
   /* Not resumed: the checkpoint is still where the write left it. */
   EXPECT_NE(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
   Checkpoint_Finish([](void *, int) {}, nullptr);
   RunSteps();
}

TEST_F(SnapshotTakeTest, AFailedPowerOnCancelsTheTakeUnderWayAtEachStep)
{
   struct Case {
      const char *what;
      uint32_t flags;
      int untilStep;   /* the checkpoint step the take waits for when the power-on fails */
   };
   const Case cases[] = {
      {"waiting for the machine to stop", 0, 1},
      {"its memory state about to be written", VMSNAP_TAKE_MEMORY, 3},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Done d;
      Snapshot_BeginTake("cancelled", "", c.flags, 0, RecordDone, &d);
      for (int i = 0; i < 100 && Main_GetPendingCheckpointStep() != c.untilStep; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
      ASSERT_EQ(Main_GetPendingCheckpointStep(), c.untilStep);
      ASSERT_EQ(d.calls, 0);
      /* A working directory that is not there fails the power-on. */
      Config_SetString(root_.path("no/such/dir").c_str(), "workingDir");
      {
         LogCapture log;
         Main_PowerOn(false);
         EXPECT_TRUE(log.Has("is cancelled at step")) << log.Text();
      }
      Config_Unset("workingDir");
      EXPECT_FALSE(Main_IsPoweredOn() && Main_GetVMMain()->runState == MAIN_RUN_RUNNING);
      EXPECT_EQ(Main_GetStateSlot(0), MAIN_STATE_POWERED_OFF);
      ASSERT_EQ(d.calls, 1) << "the take's completion ran at the failed power-on";
      EXPECT_EQ(d.err, SnapshotMakeError(SNAPSHOT_DISKLIB, 33)) << Snapshot_ErrorText(d.err);
      EXPECT_FALSE(Snapshot_IsTaking());
      EXPECT_EQ(Suspend_GetSnapshotState(), 0);
      RunSteps();
      EXPECT_EQ(d.calls, 1) << "nothing of the checkpoint reached the cancelled take";
      EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE) << "the handle was given back";
      EXPECT_EQ(StateFiles(), 0);
      EXPECT_EQ(TreeSize(), 0);
      EXPECT_EQ(Setting("scsi0:0.fileName"), "disk.pqdk");
      EXPECT_FALSE(Main_CancelSnapshotOperation("again")) << "nothing is under way now";
   }
   /* The machine takes snapshots again. */
   Done again = Take(0);
   ASSERT_EQ(again.calls, 1);
   EXPECT_EQ(again.err, 0u) << Snapshot_ErrorText(again.err);
}

TEST_F(SnapshotTakeTest, ACloneStopsAtItsFirstFailingDestination)
{
   /* A take refused outright calls back before the begin returns. */
   struct CloneDone {
      int calls = 0;
      SnapshotError err = ~0ull;
      uint32_t uid = ~0u;
   } none, three;
   auto record = [](void *data, SnapshotError err, uint32_t uid, int, char **, char **) {
      auto *c = static_cast<CloneDone *>(data);
      c->calls++;
      c->err = err;
      c->uid = uid;
   };
   Snapshot_BeginClone(0, nullptr, nullptr, false, record, &none);
   EXPECT_EQ(none.calls, 1);
   EXPECT_EQ(SnapshotErrorKind(none.err), (uint32_t)SNAPSHOT_INVAL);
   EXPECT_EQ(none.uid, 0u);
   EXPECT_EQ(TreeSize(), 0);

   File_CreateDirHierarchy(root_.path("c1").c_str());
   File_CreateDirHierarchy(root_.path("c3").c_str());
   std::string p1 = root_.path("c1/one.qor"), p2 = root_.path("missing/dir/two.qor"),
               p3 = root_.path("c3/three.qor");
   char *paths[] = {p1.data(), p2.data(), p3.data()};
   char n1[] = "one", n2[] = "two", n3[] = "three";
   char *names[] = {n1, n2, n3};
   LogCapture log(root_.path("config-test.log"));
   Snapshot_BeginClone(3, paths, names, true, record, &three);
   for (int i = 0; i < 10 && three.calls == 0; i++) {
      RunSteps();
   }
   ASSERT_EQ(three.calls, 1);
   EXPECT_TRUE(log.Has("SNAPSHOT: clone 1 failed")) << Snapshot_ErrorText(three.err);
   EXPECT_NE(three.err, 0u);
   EXPECT_NE(three.uid, 0u);
   /* The first clone opens and carries both entries; the third was never tried. */
   Dictionary *dict = Dictionary_Create();
   EXPECT_TRUE(Dictionary_Load(dict, p1.c_str(), 0));
   char *cloned = Dictionary_GetStringFmt(dict, "", "%s", VMSNAP_CLONE_ENTRY_CLONED);
   EXPECT_STREQ(cloned, "TRUE");
   free(cloned);
   char *marked = Dictionary_GetStringFmt(dict, "", "%s", VMSNAP_CLONE_ENTRY_MARKED);
   EXPECT_STREQ(marked, "TRUE");
   free(marked);
   Dictionary_Destroy(dict);
   EXPECT_FALSE(File_PathExists(p3.c_str()));
}

/* A failure injected at one step of a take with memory state. */
struct FailureCase {
   const char *what;
   void (*arrange)(SnapshotTakeTest *t);
   uint32_t kind;
   bool snapshotMade;   /* the failure comes after the snapshot exists */
};

class SnapshotTakeFailureTest : public SnapshotTakeTest,
                                public ::testing::WithParamInterface<FailureCase> {};

const FailureCase failureCases[] = {
   {"configurationMissing",
    [](SnapshotTakeTest *t) {
       ASSERT_EQ(rename(t->Qor().c_str(), (t->Qor() + ".away").c_str()), 0);
    },
    SNAPSHOT_NOTFOUND, false},
   {"engineBusy", [](SnapshotTakeTest *) { Main_SetCoreValues(1, 0); }, SNAPSHOT_INVAL, false},
   {"machineNotStopped", [](SnapshotTakeTest *) { part.prepareResult = 0; }, SNAPSHOT_CHECKPOINT,
    false},
   {"beginCreate", [](SnapshotTakeTest *) { Config_SetBool(true, "roamingVM.enabled"); },
    SNAPSHOT_INVAL, false},
   {"spaceCheck", [](SnapshotTakeTest *) { Config_SetLong(1 << 30, "memsize"); },
    SNAPSHOT_NOSPACE, false},
   {"saveToFile", [](SnapshotTakeTest *) { part.saveResult = 0; }, SNAPSHOT_CHECKPOINT, false},
   {"finishCreate",
    [](SnapshotTakeTest *t) {
       std::string disk = t->Dir() + "/data.pqdk";
       part.onSave = [disk] { ASSERT_EQ(rename(disk.c_str(), (disk + ".away").c_str()), 0); };
    },
    SNAPSHOT_DISKLIB, false},
   {"resume", [](SnapshotTakeTest *) { part.finishResult = 0; }, SNAPSHOT_CHECKPOINT, true},
};

INSTANTIATE_TEST_SUITE_P(Steps, SnapshotTakeFailureTest, ::testing::ValuesIn(failureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                            return std::string(info.param.what);
                         });

TEST_P(SnapshotTakeFailureTest, CompletesOnceWithItsKindAndLeavesNoStateFile)
{
   const FailureCase &c = GetParam();
   std::set<std::string> before = Listing();
   c.arrange(this);
   Done d;
   {
      LogCapture log(root_.path("config-test.log"));
      d = Take(VMSNAP_TAKE_MEMORY);
      if (c.snapshotMade) {
         /* No machine runs in the test: the stop request is seen refused. */
         EXPECT_TRUE(log.Has("QOR: stop refused")) << log.Text();
      }
   }
   EXPECT_EQ(d.calls, 1);
   EXPECT_EQ(SnapshotErrorKind(d.err), c.kind) << Snapshot_ErrorText(d.err);
   EXPECT_FALSE(Snapshot_IsTaking());
   EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE) << "the handle was given back";
   if (c.snapshotMade) {
      EXPECT_NE(d.uid, 0u);
      return;
   }
   EXPECT_EQ(d.uid, 0u);
   EXPECT_EQ(StateFiles(), 0);
   if (c.kind != SNAPSHOT_DISKLIB && c.kind != SNAPSHOT_NOTFOUND) {
      EXPECT_EQ(Listing(), before);
      EXPECT_EQ(TreeSize(), 0);
   }
}
