/*
 * replay_test.cpp --
 *
 *    Record and replay through the harness's recorder: a scripted run of
 *    a small device (timer decisions, two replay events posted from
 *    another thread, entries of two streams) is recorded and then run
 *    again against other host values while replaying: the handlers run in
 *    the recorded order and the device's final checkpoint is the recorded
 *    one byte for byte. A replayed entry of another size is reported and
 *    the device keeps its own value.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/state/checkpoint.h"

namespace {

/* The device: what the host decided lands in its state through the log. */
struct ReplayDevice {
   uint16_t decisions = REPLAYLOG_NO_STREAM;
   uint16_t status = REPLAYLOG_NO_STREAM;
   ReplayEvent *input = nullptr;
   uint32_t hostSeed = 0;       // what the host would decide now
   uint32_t state[4] = {};
   std::vector<std::string> order;
};

void
DecisionTimer(void *context)
{
   auto *d = static_cast<ReplayDevice *>(context);
   uint32_t decision = d->hostSeed * 7 + (uint32_t)d->order.size();
   ReplayLog_Value(d->decisions, &decision, sizeof decision);
   d->state[0] = d->state[0] * 31 + decision;
   d->order.push_back("timer " + std::to_string(decision));
}

void
InputEvent(ReplayToken token, const ReplayEventRecord *record, void *context)
{
   auto *d = static_cast<ReplayDevice *>(context);
   ReplayEvent_Log(token, record->argLow, record->argHigh, 1);
   d->state[1] = d->state[1] * 31 + record->argLow;
   d->state[2] ^= record->argHigh;
   d->order.push_back("event " + std::to_string(record->argLow));
}

class ReplayTest : public DeviceHarness {
protected:
   void Create(ReplayDevice &d)
   {
      d.decisions = ReplayLog_OpenStream("testdev.decisions");
      d.status = ReplayLog_OpenStream("testdev.status");
      ASSERT_NE(d.decisions, REPLAYLOG_NO_STREAM);
      ASSERT_NE(d.status, REPLAYLOG_NO_STREAM);
      d.input = ReplayEvent_Create("testdev.input");
      ReplayEvent_SetHandler(d.input, InputEvent, &d);
   }
   void Destroy(ReplayDevice &d)
   {
      ReplayEvent_Destroy(d.input);
      ReplayLog_CloseStream(d.decisions);
      ReplayLog_CloseStream(d.status);
   }

   /* The script: the same guest-visible steps in both runs; host values from seed. */
   std::string Run(uint32_t seed, const std::string &checkpoint)
   {
      ReplayDevice d;
      d.hostSeed = seed;
      Create(d);
      EXPECT_TRUE(Timer_Start(DecisionTimer, &d, 100, 0, nullptr, 1));
      Advance(100);
      std::thread host([&] {
         ReplayEvent_Post(d.input, seed * 100 + 1, seed);
         ReplayEvent_Post(d.input, seed * 100 + 2, seed << 8);
      });
      host.join();
      RunPoll();   // the posted events run here while recording
      uint64_t status = 0xAB00 + seed;
      ReplayLog_Value(d.status, &status, sizeof status);
      d.state[3] = (uint32_t)status;
      d.order.push_back("status " + std::to_string(status));
      EXPECT_TRUE(Timer_Start(DecisionTimer, &d, 50, 0, nullptr, 1));
      Advance(50);
      EXPECT_TRUE(SaveCheckpoint(checkpoint, "testdev", [&](CheckpointCtx *ctx) {
         return Checkpoint_Block(ctx, "state", -1, -1, d.state, sizeof d.state, -1);
      }));
      Destroy(d);
      std::string order;
      for (const std::string &s : d.order) {
         order += s + "; ";
      }
      return order;
   }
};

TEST_F(ReplayTest, AReplayedRunRepeatsTheRecordedOrderAndState)
{
   StartRecording();
   std::string recordedOrder = Run(1, root_.path("recorded.ckpt"));
   EXPECT_EQ(recordedOrder, "timer 7; event 101; event 102; status 43777; timer 11; ");
   EXPECT_EQ(RecordedEntries("testdev.decisions").size(), 2u);
   ASSERT_EQ(RecordedEntries("testdev.status").size(), 1u);
   EXPECT_EQ(RecordedEntries("testdev.status")[0].size(), (size_t)REPLAYLOG_HEADER + 8);
   EXPECT_EQ(MonitorRecord_GetWord(RecordedEntries("testdev.status")[0].data()),
             (uint32_t)REPLAYLOG_HEADER + 8);

   StartReplaying();
   std::string replayedOrder = Run(2, root_.path("replayed.ckpt"));
   StopRecordReplay();
   EXPECT_EQ(replayedOrder, recordedOrder);
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
   std::string a = TestSupport_ReadFile(root_.path("recorded.ckpt"));
   std::string b = TestSupport_ReadFile(root_.path("replayed.ckpt"));
   ASSERT_FALSE(a.empty());
   EXPECT_EQ(a, b);

   /* Neither recording nor replaying, the host's values stand. */
   EXPECT_EQ(Run(3, root_.path("live.ckpt")),
             "timer 21; event 301; event 302; status 43779; timer 25; ");
}

TEST_F(ReplayTest, AnEntryReplayedWithAnotherSizeIsAMismatchAndTheValueStays)
{
   StartRecording();
   uint16_t s = ReplayLog_OpenStream("testdev.sized");
   uint32_t small = 5;
   ASSERT_TRUE(ReplayLog_Value(s, &small, sizeof small));
   ReplayLog_CloseStream(s);

   StartReplaying();
   s = ReplayLog_OpenStream("testdev.sized");
   uint64_t wide = 0x1122334455667788ull;
   EXPECT_FALSE(ReplayLog_Value(s, &wide, sizeof wide));
   EXPECT_EQ(wide, 0x1122334455667788ull);
   EXPECT_EQ(ReplayLog_MismatchCount(), 1u);
   EXPECT_NE(LogText().find("has diverged"), std::string::npos);
   ReplayLog_CloseStream(s);
   StopRecordReplay();
}

}  // namespace
