/*
 * diskOp_test.cpp --
 *
 *    The disk-operation request over the real checkpoint layer: the disk
 *    layer's refusal, an accepted request whose operation runs on the
 *    slot's file between the checkpoint's prepare and finish, and a failed
 *    checkpoint; each completion exactly once.
 */
#include "qor/disk/diskOp.h"

#include <gtest/gtest.h>

#include <string>

#include "qor/disk/diskHotPlug.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "testsupport/logCapture.h"

namespace {

struct Done {
   int calls = 0;
   DiskLibError error = 12345;
   // A value none of the tests expects. The failed-checkpoint case expects error 0, so a zero
   // default would match even if the completion had stored nothing.
   bool finished = false;
};

void
RecordDone(void *data, DiskLibError error, bool finished)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->error = error;
   d->finished = finished;
}

struct Ran {
   int calls = 0;
   std::string path;
   int flag = -1;
   int phaseAtRun = -1;
   DiskLibProgressFunc progress = nullptr;
};

// Returns an error on purpose: the test can then see that the operation's own error reaches the
// completion while finished still follows the checkpoint's status.
DiskLibError
RunOperation(const char *path, void *data, DiskLibProgressFunc progress, int flag)
{
   Ran *r = static_cast<Ran *>(data);
   r->calls++;
   r->path = path;
   r->flag = flag;
   r->progress = progress;
   // Sampled here because the phase is back to idle by the time the test body can look.
   r->phaseAtRun = Checkpoint_GetCtx()->phase;
   return DiskLib_MakeError(DISKLIBERR_NO_SPACE, 0);
}

bool
Progress(void *, uint64_t, uint64_t)
{
   return true;
}

// Shared by all tests of the fixture, so SetUp puts it back to 1 after a case has set it to 0.
int prepareAnswer = 1;

// Only the prepare phase can be made to fail; every other phase answers 1.
int
ParticipantPhase(CheckpointCtx *ctx, void *)
{
   return ctx->phase == CHECKPOINT_PHASE_PREPARE ? prepareAnswer : 1;
}

class DiskOpTest : public StateFixture {
protected:
   void SetUp() override
   {
      // Only scsi0:1 gets a file. The test of a slot without one relies on scsi0:2 being absent
      // here.
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"7\"\n"
                   "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"data.pqdk\"\n");
      ASSERT_TRUE(Checkpoint_Init());
      static const CheckpointFuncs funcs = {nullptr, ParticipantPhase, nullptr, nullptr, 0};
      DeviceName_Add("quirk", &funcs, nullptr, nullptr);
      prepareAnswer = 1;
   }
   void TearDown() override
   {
      // The hook is not part of the fixture object and would outlast it; the default-preparation
      // test needs it unset.
      Disk_SetPrepareOperationHook(nullptr);
      StateFixture::TearDown();
   }
   static DiskLibError Accept(const char *, int, int, DiskOpOperation *, DiskLibProgressFunc)
   {
      return 0;
   }
};

// A refusal completes inside DiskOp_Request with finished = true, so finished alone does not mean
// success: the error must be read too. The null run is never reached.
TEST_F(DiskOpTest, TheDefaultPreparationCompletesAtOnceWithKind57)
{
   LogCapture log(root_.path("config-test.log"));
   Done done;
   DiskOpOperation op = {nullptr, nullptr, 7, 9};
   DiskOp_Request("scsi", 0, 1, &op, nullptr, RecordDone, &done);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(DiskLib_ErrorKind(done.error), (uint32_t)DISKLIBERR_UNSUPPORTED_OP);
   EXPECT_TRUE(done.finished);
   EXPECT_TRUE(log.Has("scsi0:1"));
   EXPECT_EQ(Main_GetPendingCheckpointStep(), 0);   // no checkpoint was started
   RunSteps();
   EXPECT_EQ(done.calls, 1);
}

// With prepare 1, run's error is stored and the finish status 1 gives finished = true. With
// prepare 0, run is skipped and the result keeps its zero from calloc, so the completion gets
// error 0 and finished = false; there, only finished shows the failure.
TEST_F(DiskOpTest, AnAcceptedOperationRunsOnTheSlotsFileBetweenPrepareAndFinish)
{
   Disk_SetPrepareOperationHook(Accept);
   struct Case {
      const char *what;
      int prepare;        // the participant's prepare answer
      int runs;
      bool finished;
      DiskLibError error;
   } cases[] = {
      {"the checkpoint is taken", 1, 1, true, DiskLib_MakeError(DISKLIBERR_NO_SPACE, 0)},
      {"the checkpoint fails", 0, 0, false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      prepareAnswer = c.prepare;
      Ran ran;
      Done done;
      DiskOpOperation op = {RunOperation, &ran, 0, 0};
      DiskOp_Request("scsi", 0, 1, &op, Progress, RecordDone, &done);
      EXPECT_EQ(done.calls, 0);   // the checkpoint runs on the main loop
      RunSteps();
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.finished, c.finished);
      EXPECT_EQ(done.error, c.error);
      EXPECT_EQ(ran.calls, c.runs);
      if (c.runs > 0) {
         EXPECT_EQ(ran.flag, 1);
         EXPECT_EQ(ran.progress, &Progress);
         EXPECT_EQ(ran.phaseAtRun, CHECKPOINT_PHASE_PREPARED);
         EXPECT_NE(ran.path.find("data.pqdk"), std::string::npos) << ran.path;
      }
      /* The checkpoint handle is back at rest either way. */
      EXPECT_EQ(Checkpoint_GetCtx()->phase, CHECKPOINT_PHASE_IDLE);
      // Turns the loop again to catch a late second completion.
      RunSteps();
      EXPECT_EQ(done.calls, 1);
   }
}

TEST_F(DiskOpTest, ASlotWithoutAFileCompletesWithoutACheckpoint)
{
   Disk_SetPrepareOperationHook(Accept);
   Ran ran;
   Done done;
   DiskOpOperation op = {RunOperation, &ran, 0, 0};
   DiskOp_Request("scsi", 0, 2, &op, nullptr, RecordDone, &done);
   EXPECT_EQ(done.calls, 1);
   EXPECT_FALSE(done.finished);
   // The lookup itself fails for scsi0:2, hence NOT_FOUND; a slot that is found but lacks a path
   // or a run function gives DISKLIBERR_FAILED instead.
   EXPECT_EQ(DiskLib_ErrorKind(done.error), (uint32_t)DISKLIBERR_NOT_FOUND);
   EXPECT_EQ(ran.calls, 0);
   EXPECT_EQ(Main_GetPendingCheckpointStep(), 0);
}

}  // namespace
