/*
 * replayCheck_test.cpp --
 *
 *    The replay state check on the harness's recorder: which checks are
 *    full, the recorded image in pieces of 0x80000 bytes, a replay of the
 *    same state (no warning, no files), a replay whose state differs by
 *    one byte (the warning, both images, the stop or the framework's
 *    note), and a check of the wrong kind. The state is that of one test
 *    participant whose bytes the test sets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "file/file.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/replayCheck.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "vmdb/vmdb.h"

namespace {

// Runs the replay state check over a state the tests control: one registered checkpoint
// participant hands out the bytes of this vector. A typical test fills the vector, starts
// recording, takes a check, switches to replaying and takes it again. Results are read from the
// recorded stream, the log, the image files and the state behind ReplayCheck_Get. The framework
// callbacks report through the file-level variables, which SetUp resets. CreateEnabled has to run
// before a recording, as the check needs both the setting and the database value.
std::vector<uint8_t> participantState;

// Reads the vector at the moment of the call, so changing a byte between recording and replaying
// is all a test needs to make the states differ.
int
ParticipantCheckpoint(CheckpointCtx *ctx, void *)
{
   Checkpoint_Block(ctx, "state", -1, -1, participantState.data(), participantState.size(), -1);
   return CHECKPOINT_DONE;
}

uint32_t divergedCount = 0;
int checksDone = 0;
bool continueAfter = false;

int32_t
Counter(int)
{
   return 0;
}

// The answer is chosen per test: false leads to the logged stop, true to a call of Diverged with
// the count.
bool
Continue(void)
{
   return continueAfter;
}

void
CheckDone(uint8_t, bool)
{
   checksDone++;
}

void
Diverged(uint32_t count)
{
   divergedCount = count;
}

const ReplayCheckFrameworkOps kOps = {Counter, Continue, CheckDone, Diverged};

class ReplayCheckTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      divergedCount = 0;
      checksDone = 0;
      continueAfter = false;
      // The previous table is kept because TearDown must put it back for whatever runs next in
      // this process.
      old_ = ReplayCheck_InstallFrameworkOps(&kOps);
      CheckpointFuncs funcs{};
      funcs.checkpoint = ParticipantCheckpoint;
      DeviceName_Add("testState", &funcs, nullptr, nullptr);
   }
   void TearDown() override
   {
      DeviceName_Remove("testState");
      if (ReplayCheck_Get() != nullptr) {
         Device_Unlink(&ReplayCheck_Get()->desc);
      }
      // Only tests that went through CreateEnabled have a database to shut down; the flag is set
      // right after VmVmdb_Init succeeds.
      if (vmdb_) {
         VmVmdb_Shutdown();
      }
      ReplayCheck_InstallFrameworkOps(old_);
      DeviceHarness::TearDown();
   }
   /* Creates the module with the check enabled in the VM database and by the setting. */
   void CreateEnabled(const std::string &settings)
   {
      LoadSettings("replay.noStateCheck = \"FALSE\"\n" + settings);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      vmdb_ = true;
      // Vmdb_SetBool reports success as 0, unlike the true/false calls around it. The path is the
      // VM's root followed by the relative name.
      ASSERT_EQ(0, Vmdb_SetBool(VmVmdb_GetMainCtx(),
                                (std::string(VmVmdb_GetVmRoot()) + "qor/replay/stateCheck").c_str(),
                                true));
      ASSERT_TRUE(ReplayCheck_IsEnabled());
      ASSERT_TRUE(ReplayCheck_Init());
      ASSERT_TRUE(ReplayCheck_Get()->enabled);
   }
   bool FileThere(const char *name)
   {
      return File_PathExists(root_.path(std::string("vm/") + name).c_str());
   }

   const ReplayCheckFrameworkOps *old_ = nullptr;
   bool vmdb_ = false;
};

TEST_F(ReplayCheckTest, EveryTwentiethCheckIsFull)
{
   LoadSettings("");
   ASSERT_TRUE(ReplayCheck_Init());
   EXPECT_FALSE(ReplayCheck_Get()->enabled);   // no database value, the setting's default
   EXPECT_EQ(ReplayCheck_Get()->fullEvery, 20);
   // 45 calls reach past two full periods: 1 is expected for calls 0, 20 and 40, and 0 for the
   // others.
   for (uint32_t i = 0; i < 45; i++) {
      EXPECT_EQ(ReplayCheck_NextKey(), i % 20 == 0 ? 1 : 0) << i;
   }
}

TEST_F(ReplayCheckTest, ImagesAreRecordedInPiecesAndASameReplayIsQuiet)
{
   CreateEnabled("");
   struct Case {
      // Three pieces hold 3 * 0x80000 = 1572864 bytes. The first state is 1564672 bytes, which
      // leaves 8192 for what the image adds; the second, 1677312 bytes, needs a fourth piece.
      size_t state;
      size_t pieces;
   } cases[] = {
      {1536 * 1024 - 8192, 3},   // the image with the file's own bytes just under 1.5 MiB
      {1638 * 1024, 4},          // 1.6 MiB
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.state);
      participantState.assign(c.state, 0);
      for (size_t i = 0; i < c.state; i++) {
         participantState[i] = (uint8_t)(i * 13);
      }
      StartRecording();
      ReplayCheck_Take(REPLAYCHECK_KEY_LIGHT);
      uint32_t length = ReplayCheck_Get()->currentLength;
      std::vector<std::vector<uint8_t>> entries = RecordedEntries(REPLAYCHECK_STREAM_NAME);
      ASSERT_EQ(entries.size(), c.pieces);
      size_t total = 0;
      for (size_t i = 0; i < entries.size(); i++) {
         // Each entry starts with 34 bytes before its piece of the image: byte 32 is the kind of
         // check and byte 33 says whether another piece follows. Three pieces carry 1, 1, 0.
         EXPECT_EQ(entries[i][32], REPLAYCHECK_KEY_LIGHT);
         EXPECT_EQ(entries[i][33], i + 1 < entries.size() ? 1 : 0);
         if (i + 1 < entries.size()) {
            EXPECT_EQ(entries[i].size(), 34u + 0x80000);
         }
         total += entries[i].size() - 34;
      }
      EXPECT_EQ(total, length);

      // The log grows over both cases, so the search starts where this replay's text begins.
      size_t before = LogText().size();
      StartReplaying();
      ReplayCheck_Take(REPLAYCHECK_KEY_LIGHT);
      StopRecordReplay();
      EXPECT_EQ(LogText().find("ReplayCheck: the state differs", before), std::string::npos);
      EXPECT_EQ(ReplayCheck_Get()->differenceCount, 0u);
      EXPECT_FALSE(FileThere("replay-recorded-0.img"));
      EXPECT_FALSE(FileThere("replay-current-0.img"));
   }
}

TEST_F(ReplayCheckTest, AOneByteDifferenceWarnsWritesBothImagesAndStops)
{
   for (bool goOn : {false, true}) {
      SCOPED_TRACE(goOn);
      // On the second round the first round's module and database still exist and must go before
      // CreateEnabled makes new ones. Clearing vmdb_ keeps TearDown from shutting the database
      // down twice.
      if (ReplayCheck_Get() != nullptr) {
         Device_Unlink(&ReplayCheck_Get()->desc);
         VmVmdb_Shutdown();
         vmdb_ = false;
      }
      continueAfter = goOn;
      divergedCount = 0;
      CreateEnabled("replay.stateCheckMaxDiffs = \"1\"\n");
      participantState.assign(4096, 0x11);
      StartRecording();
      ReplayCheck_Take(REPLAYCHECK_KEY_FULL);
      // A state of 4096 bytes fits in one piece, so the last entry holds the whole image after its
      // 34 leading bytes.
      std::vector<uint8_t> recorded = RecordedEntries(REPLAYCHECK_STREAM_NAME).back();
      participantState[100] = 0x22;
      StartReplaying();
      // Counted after the recorded check, so only the replayed one can change it.
      int doneBefore = checksDone;
      ReplayCheck_Take(REPLAYCHECK_KEY_FULL);
      StopRecordReplay();
      ReplayCheckState *c = ReplayCheck_Get();
      ASSERT_EQ(c->differenceCount, 1u);
      // The offset counts within the image, not within the participant's 4096 bytes, so it is
      // taken from the result rather than expected to be 100.
      uint32_t at = c->differences[0];
      EXPECT_EQ(recorded[34 + at], 0x11);
      EXPECT_NE(LogText().find("differs at offset " + std::to_string(at) +
                               ": recorded 0x11, now 0x22"),
                std::string::npos);
      EXPECT_TRUE(FileThere("replay-recorded-0.img"));
      EXPECT_TRUE(FileThere("replay-current-0.img"));
      EXPECT_EQ(checksDone, doneBefore);   // the check does not end as done
      if (goOn) {
         EXPECT_EQ(divergedCount, 1u);
      } else {
         EXPECT_EQ(divergedCount, 0u);
         EXPECT_NE(LogText().find("1 differences; the machine stops"), std::string::npos);
      }
   }
}

TEST_F(ReplayCheckTest, ACheckOfTheWrongKindEndsTheMachine)
{
   // In this style the child process runs the test again from its start, so it makes its own
   // recording before it reaches the fatal call.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   CreateEnabled("");
   participantState.assign(64, 0x5A);
   StartRecording();
   ReplayCheck_Take(REPLAYCHECK_KEY_LIGHT);
   StartReplaying();
   EXPECT_DEATH(ReplayCheck_Take(REPLAYCHECK_KEY_FULL), "");
   // Only the child died; the parent is still replaying here and has to stop.
   StopRecordReplay();
}

TEST_F(ReplayCheckTest, ARecordingChecksAtPowerOnAndThenEveryPeriod)
{
   CreateEnabled("replay.stateCheckPeriodMs = \"100\"\n");
   participantState.assign(64, 0x33);
   StartRecording();
   ASSERT_TRUE(Device_PowerOnAll());
   EXPECT_TRUE(ReplayCheck_Get()->running);
   ReplayEvent_Pump();
   std::vector<std::vector<uint8_t>> entries = RecordedEntries(REPLAYCHECK_STREAM_NAME);
   ASSERT_EQ(entries.size(), 1u);
   EXPECT_EQ(entries[0][32], REPLAYCHECK_KEY_FULL);   // check 0
   // Advance counts in microseconds: 100 * 1000 is the 100 ms period set above.
   Advance(100 * 1000);
   ReplayEvent_Pump();
   entries = RecordedEntries(REPLAYCHECK_STREAM_NAME);
   // RecordedEntries gives the whole stream again, so the new check is at index 1. It is light
   // because it is check 1 of a cycle of twenty.
   ASSERT_EQ(entries.size(), 2u);
   EXPECT_EQ(entries[1][32], REPLAYCHECK_KEY_LIGHT);
   StopRecordReplay();
}

}  // namespace
