/*
 * vmdbCmd_test.cpp --
 *
 *    Snapshot command elements written by a VMDB peer in a second process
 *    (toolsPeer over the machine's pipe) against a recording double of
 *    the snapshot operations: what each command starts, the answer the
 *    peer reads back, the generation raised before each completion's
 *    answer, a consolidation the peer cancels, and an element the peer
 *    removed before its answer.
 */
#include "qor/tools/toolsPeerFixture.h"

#include "qor/vmdbReq/vmdbCmd.h"

#include "qor/monitor/monitor.h"

#include "testsupport/logCapture.h"
#include "vmdb/vmdbCallback.h"

#include <functional>
#include <string>
#include <vector>

namespace {

const char kCmdArray[] = "/vm/#1/qor/snapshot/cmd/##";
const char kPeerGeneration[] = "/vm/#1/" VMDBCMD_PATH_GENERATION;

/* What the handler asked of the snapshot operations, and the completion it handed over. */
struct SnapshotDouble {
   std::vector<std::string> calls;
   uint32_t flags = 0xffffffff;
   std::string name;
   int cloneCount = -1;
   SnapshotTakeDoneFn takeDone = nullptr;
   SnapshotCloneDoneFn cloneDone = nullptr;
   SnapshotProgressFunc progress = nullptr;
   void *progressData = nullptr;
   SnapshotConsolidateDoneFn consolidateDone = nullptr;
   void *data = nullptr;
   int busy = 0;
};
SnapshotDouble gSnap;

const VmdbReqSnapshotOps kDouble = {
   [](const char *name, const char *, uint32_t flags, uint32_t, SnapshotTakeDoneFn done,
      void *data) {
      gSnap.calls.push_back("take");
      gSnap.flags = flags;
      gSnap.name = name != nullptr ? name : "";
      gSnap.takeDone = done;
      gSnap.data = data;
   },
   [](int count, char **, char **, bool, SnapshotCloneDoneFn done, void *data) {
      gSnap.calls.push_back("clone");
      gSnap.cloneCount = count;
      /* The process's clone refuses no clones at once. */
      if (count <= 0) {
         done(data, SnapshotMakeError(1), 0, count, nullptr, nullptr);
         return;
      }
      gSnap.cloneDone = done;
      gSnap.data = data;
   },
   [](SnapshotProgressFunc progress, void *progressData, SnapshotConsolidateDoneFn done,
      void *data) {
      gSnap.calls.push_back("consolidate");
      gSnap.progress = progress;
      gSnap.progressData = progressData;
      gSnap.consolidateDone = done;
      gSnap.data = data;
   },
   [](bool enter, const char *) { gSnap.busy += enter ? 1 : -1; },
   [](VmdbReqRecordingDoneFn, void *) {
      gSnap.calls.push_back("stopRecording");
      return false;
   },
   [](VmdbReqRecordingDoneFn, void *) {
      gSnap.calls.push_back("goLive");
      return false;
   },
};

class VmdbCmdTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      gSnap = SnapshotDouble();
      old_ = VmdbReq_SetSnapshotOps(&kDouble);
      ASSERT_EQ(Line(), "ready");
      ASSERT_EQ(0, Vmdb_AddPathCallback(VmVmdb_GetMainCtx(), VMDBCMD_PATH_SNAPSHOT_OP, 6,
                                        reinterpret_cast<void *>(&VmdbReq_OnSnapshotCommand)));
      ASSERT_EQ(0, Vmdb_SetInt(client_, VMDBCMD_PATH_GENERATION, 7));
   }
   void TearDown() override
   {
      (void)Vmdb_RemovePathCallback(VmVmdb_GetMainCtx(), VMDBCMD_PATH_SNAPSHOT_OP,
                                    reinterpret_cast<void *>(&VmdbReq_OnSnapshotCommand));
      VmdbReq_SetSnapshotOps(old_);
      VmdbReq_ClearStun();
      ToolsPeerFixture::TearDown();
   }

   /* The peer writes a command; the element's path in the peer's namespace. */
   std::string Command(const std::string &op, const std::string &nodes = "")
   {
      std::string line = Say(std::string("cmd ") + kCmdArray + " " + op + " " + nodes);
      EXPECT_EQ(line.rfind("cmd ", 0), 0u) << line;
      return line.size() > 4 ? line.substr(4) : "";
   }
   /* Serves the tree until the double saw n calls. */
   void UntilCalls(size_t n)
   {
      for (int i = 0; i < 2000 && gSnap.calls.size() < n; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
      ASSERT_EQ(gSnap.calls.size(), n);
   }

   const VmdbReqSnapshotOps *old_ = nullptr;
};

TEST_F(VmdbCmdTest, ATakeIsAnsweredByItsCompletionAfterTheGenerationRose)
{
   struct Case {
      const char *what;
      std::string nodes;
      uint32_t flags;
   } cases[] = {
      {"device state unset", "op/take/in/displayName=one", 0},
      {"device state false", "op/take/in/saveDeviceState=0", 0},
      {"device state true", "op/take/in/saveDeviceState=1", VMSNAP_TAKE_MEMORY},
   };
   int32_t generation = 7;
   uint32_t uid = 40;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      gSnap = SnapshotDouble();
      std::string element = Command("take", c.nodes);
      UntilCalls(1);
      EXPECT_EQ(gSnap.flags, c.flags);
      EXPECT_EQ(PeerGets(element + "status"), "");
      gSnap.takeDone(gSnap.data, SnapshotMakeError(0), ++uid);
      EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");
      EXPECT_EQ(PeerGets(element + "op/take/out/snapshotUID"), std::to_string(uid));
      EXPECT_EQ(PeerGets(kPeerGeneration), std::to_string(++generation));
   }
   EXPECT_EQ(gSnap.name, "");
}

TEST_F(VmdbCmdTest, ImmediateAnswersOfStunUnstunUnknownNamesAndForkWithoutClones)
{
   /* "unstun" alone: done, no busy section left. */
   std::string element = Command("unstun");
   EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");
   EXPECT_EQ(gSnap.busy, 0);

   /* "stun": done, stunned, busy; the next take ends it before its completion. */
   element = Command("stun");
   EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMDBCMD_PATH_STUNNED, "1"), "ok");
   EXPECT_TRUE(VmdbReq_IsStunned());
   EXPECT_EQ(gSnap.busy, 1);
   element = Command("take");
   UntilCalls(1);
   EXPECT_FALSE(VmdbReq_IsStunned());
   EXPECT_EQ(gSnap.busy, 0);
   gSnap.takeDone(gSnap.data, SnapshotMakeError(0), 3);
   EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");

   /*
    * An operation name in another case is unknown: -19. (The schema refuses
    * such a value from a peer; the handler is handed one directly.)
    */
   EXPECT_EQ(PeerGets(kPeerGeneration), "8");
   element = Command("unstun");
   EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");
   char index[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_NewArrayIndex(client_, "qor/snapshot/cmd/##", index));
   char abs[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetAbsPath(client_, index, abs));
   std::string local = std::string(abs) + (abs[strlen(abs) - 1] == '/' ? "" : "/");
   /* Made quietly: the handler sees only the change it is handed. */
   ASSERT_EQ(0, Vmdb_RemovePathCallback(VmVmdb_GetMainCtx(), VMDBCMD_PATH_SNAPSHOT_OP,
                                        reinterpret_cast<void *>(&VmdbReq_OnSnapshotCommand)));
   ASSERT_EQ(0, Vmdb_Set(client_, (local + "op").c_str(), "take"));
   for (int i = 0; i < 5; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   ASSERT_EQ(0, Vmdb_AddPathCallback(VmVmdb_GetMainCtx(), VMDBCMD_PATH_SNAPSHOT_OP, 6,
                                     reinterpret_cast<void *>(&VmdbReq_OnSnapshotCommand)));
   std::string opPath = local + "op";
   VmdbChange change = {};
   change.op = VMDB_OP_SET;
   change.path = opPath.c_str();
   change.value = "Take";
   VmdbReq_OnSnapshotCommand(nullptr, &change);
   EXPECT_EQ(Get(local + "status"), "error");
   EXPECT_EQ(Get(local + "status/error/errCode"), "-19");
   EXPECT_EQ(gSnap.calls.size(), 1u);

   /* A fork without clones is refused by the clone's own completion. */
   element = Command("fork");
   EXPECT_EQ(PeerWaits(element + "status", "error"), "ok");
   EXPECT_EQ(gSnap.cloneCount, 0);
   EXPECT_EQ(PeerGets(element + "status/error/errCode"), "-44");
   EXPECT_NE(PeerGets(element + "status/error/errMsg").find("Error taking snapshot"),
             std::string::npos);
   EXPECT_EQ(PeerGets(kPeerGeneration), "9");

   /* The record/replay layer refuses: answered -44. */
   element = Command("stopLogging");
   EXPECT_EQ(PeerWaits(element + "status", "error"), "ok");
   EXPECT_EQ(PeerGets(element + "status/error/errCode"), "-44");
}

TEST_F(VmdbCmdTest, AConsolidationReportsProgressAndStopsWhenThePeerCancels)
{
   std::string element = Command("consolidate");
   UntilCalls(1);
   EXPECT_TRUE(gSnap.progress(gSnap.progressData, 30));
   EXPECT_EQ(PeerWaits(element + "status", "inProgress"), "ok");
   EXPECT_EQ(PeerGets(element + "status/inProgress/percentDone"), "30");
   EXPECT_EQ(Say("set " + element + "cancel 1"), "ok");
   /* The report's own poll passes take the cancel in. */
   bool goOn = true;
   for (int i = 0; i < 200 && goOn; i++) {
      goOn = gSnap.progress(gSnap.progressData, 31 + i % 60);
   }
   EXPECT_FALSE(goOn);
   gSnap.consolidateDone(gSnap.data, SnapshotMakeError(5, 33));
   EXPECT_EQ(PeerWaits(element + "status", "error"), "ok");
   EXPECT_EQ(PeerGets(element + "status/error/errCode"), "-48");
   EXPECT_NE(PeerGets(element + "status/error/errMsg").find("Unable to clean up"),
             std::string::npos);
}

TEST_F(VmdbCmdTest, AnElementGoneBeforeItsAnswerIsDroppedAndTheProcessGoesOn)
{
   /* The peer removes its element (a local element's removal stays on its side). */
   std::string element = Command("take");
   UntilCalls(1);
   EXPECT_EQ(Say("unset " + element), "ok");
   EXPECT_EQ(PeerWaits(element + "op", ""), "ok");
   gSnap.takeDone(gSnap.data, SnapshotMakeError(0), 5);

   /* The element went away here too (its connection dropped it): nothing is written. */
   gSnap = SnapshotDouble();
   element = Command("take");
   UntilCalls(1);
   std::string opPath = static_cast<const char *>(gSnap.data);
   std::string local = opPath.substr(0, opPath.rfind("op"));
   ASSERT_EQ(0, Vmdb_Unset(client_, local.c_str()));
   LogCapture log = Capture();
   gSnap.takeDone(gSnap.data, SnapshotMakeError(0), 6);
   EXPECT_TRUE(log.Has("the answer is dropped")) << log.Text();
   EXPECT_EQ(Vmdb_Exists(client_, local.c_str()), 1);

   /* The next command is served as usual. */
   element = Command("unstun");
   EXPECT_EQ(PeerWaits(element + "status", "done"), "ok");
}

/*
 * The process's own "stopLogging" and "goLive" ask the record/replay
 * engine (a double of its two ends here, then the stand-in that neither
 * records nor replays); the engine's completion answers the element.
 */
struct EngineDouble {
   std::vector<std::string> calls;
   MonitorRecordingEndedFn done = nullptr;
   void *data = nullptr;
};
EngineDouble gEngine;

void
EngineKeeps(const char *what, MonitorRecordingEndedFn done, void *data)
{
   gEngine.calls.push_back(what);
   gEngine.done = done;
   gEngine.data = data;
}

TEST_F(VmdbCmdTest, StopLoggingAndGoLiveAreAnsweredByTheRecordReplayEngine)
{
   VmdbReq_SetSnapshotOps(nullptr);
   MonitorReplayOps replay = {};
   replay.position = [](MonitorReplayPosition *) { return false; };
   replay.endRecording = [](MonitorRecordingEndedFn done, void *data) {
      EngineKeeps("endRecording", done, data);
   };
   replay.postEvent = [](int32_t) {};
   replay.noteCreatingUid = [](uint32_t) {};
   MonitorReplayControlOps control = {};
   control.endReplay = [](MonitorRecordingEndedFn done, void *data) {
      EngineKeeps("endReplay", done, data);
   };
   const MonitorReplayOps *oldReplay = Monitor_InstallReplayOps(&replay);
   const MonitorReplayControlOps *oldControl = Monitor_InstallReplayControlOps(&control);

   struct Case {
      const char *op;
      const char *engineCall;
      bool ok;
      const char *status;
   } cases[] = {
      {"stopLogging", "endRecording", true, "done"},
      {"stopLogging", "endRecording", false, "error"},
      {"goLive", "endReplay", true, "done"},
      {"goLive", "endReplay", false, "error"},
   };
   int32_t generation = 7;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.op) + (c.ok ? " succeeds" : " fails"));
      gEngine = EngineDouble();
      std::string element = Command(c.op);
      for (int i = 0; i < 2000 && gEngine.calls.empty(); i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
      ASSERT_EQ(gEngine.calls, std::vector<std::string>{c.engineCall});
      /* The engine holds a copy of the op node's path: nothing is answered yet. */
      std::string opPath = VmdbCmd_TrimPath(static_cast<const char *>(gEngine.data));
      EXPECT_EQ(opPath.substr(opPath.size() - 3), "/op");
      EXPECT_EQ(PeerGets(element + "status"), "");
      gEngine.done(gEngine.data, c.ok);
      EXPECT_EQ(PeerWaits(element + "status", c.status), "ok");
      EXPECT_EQ(PeerGets(kPeerGeneration), std::to_string(++generation));
      if (!c.ok) {
         EXPECT_EQ(PeerGets(element + "status/error/errCode"), "-44");
         EXPECT_NE(PeerGets(element + "status/error/errMsg").find("Unable to change the recording"),
                   std::string::npos);
      }
   }

   /* The stand-in engine neither records nor replays: both end in an error at once. */
   Monitor_InstallReplayOps(nullptr);
   Monitor_InstallReplayControlOps(nullptr);
   for (const char *op : {"stopLogging", "goLive"}) {
      SCOPED_TRACE(op);
      std::string element = Command(op);
      EXPECT_EQ(PeerWaits(element + "status", "error"), "ok");
      EXPECT_EQ(PeerGets(element + "status/error/errCode"), "-44");
      EXPECT_EQ(PeerGets(kPeerGeneration), std::to_string(++generation));
   }
   Monitor_InstallReplayOps(oldReplay);
   Monitor_InstallReplayControlOps(oldControl);
}

TEST(VmdbCmdCompose, TheCatalogueMessageIsFollowedByTheDetails)
{
   char *text = VmdbCmd_ComposeError("The disk is full.", VMDBCMD_MSG_TAKE);
   EXPECT_STREQ(text, "Error taking snapshot: The disk is full.");
   free(text);
   text = VmdbCmd_ComposeError("busy", "@&!*@*@(x.y)Failed %d", 3);
   EXPECT_STREQ(text, "Failed 3 (busy)");
   free(text);
}

}  // namespace
