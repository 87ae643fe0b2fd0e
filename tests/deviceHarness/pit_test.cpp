/*
 * pit_test.cpp --
 *
 *    The interval timer's VM-process side: the shared state's power-on
 *    values, the speaker tone after the virtual-CPU side's code-0 message
 *    (played here by the harness, which programs channel 2's record), and
 *    the checkpoint's channel records with the output byte's rule.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/legacy/pit.h"
#include "qor/state/checkpoint.h"

namespace {

class PitTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      ASSERT_TRUE(Pit_Create());
      dev_ = Pit_Get();
      ASSERT_NE(dev_, nullptr);
   }
   void TearDown() override
   {
      // SetUp may have failed before the timer existed. When it does exist it is unlinked while
      // the harness is still up.
      if (Pit_Get() != nullptr) {
         Device_Unlink(&Pit_Get()->desc);
      }
      DeviceHarness::TearDown();
   }
   bool Save(const std::string &path)
   {
      PitDevice *d = dev_;
      // The same checkpoint routine serves Save and Restore; the context decides the direction.
      return SaveCheckpoint(path, PIT_DEVICE_NAME, [d](CheckpointCtx *ctx) {
         return Pit_Checkpoint(ctx, d) == CHECKPOINT_DONE;
      });
   }
   bool Restore(const std::string &path)
   {
      PitDevice *d = dev_;
      return RestoreCheckpoint(path, PIT_DEVICE_NAME, [d](CheckpointCtx *ctx) {
         return Pit_Checkpoint(ctx, d) == CHECKPOINT_DONE;
      });
   }
   PitDevice *dev_ = nullptr;
};

TEST_F(PitTest, PowerOnValuesAreInTheSharedRecord)
{
   const PitState *s = dev_->s;
   // An owner of -1 marks the mutex as free.
   EXPECT_EQ(s->mutex.owner, -1);
   EXPECT_EQ(s->mutex.rank, (uint32_t)PIT_MUTEX_RANK);
   EXPECT_EQ(s->mutex.one, 1u);
   EXPECT_EQ(s->channel, MonChannel_Find(PIT_CHANNEL_NAME));
   EXPECT_EQ(SharedArea_Offset(s), SharedArea_FindOffset(PIT_SHARED_NAME));
   for (uint32_t i = 0; i < PIT_CHANNELS; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s->ch[i].number, i);
      EXPECT_EQ(s->ch[i].reload, 0);
      EXPECT_EQ(s->ch[i].latchCount, 0xFFFF);
      EXPECT_EQ(s->ch[i].control, 0x64);
      // Channels 0 and 1 start with their gates open; channel 2, which drives the speaker, starts
      // with its gate closed.
      EXPECT_EQ(s->ch[i].gate, i < 2 ? 1 : 0);
      EXPECT_EQ(s->ch[i].output, i < 2 ? 1 : 0);
      EXPECT_EQ(s->ch[i].nullCount, 1);
   }
}

TEST_F(PitTest, ChannelTwoBecomesTheSpeakerTone)
{
   // The frequency is the PC timer's 1193182 Hz input divided by the count. A reload of 0 means
   // the largest count: 65536 in binary, giving 18 Hz, and 10000 when control bit 0 selects BCD,
   // giving 119 Hz. A count of 1193 gives 1000 Hz.
   struct Case {
      uint16_t reload;
      uint8_t control;
      uint8_t enabled;
      const char *line;
   } cases[] = {
      {0, 0x36, 1, "HostSpeaker: enabled 1, frequency 18 Hz, count 65536."},
      {0, 0x37, 1, "HostSpeaker: enabled 1, frequency 119 Hz, count 10000."},
      {1193, 0x36, 0, "HostSpeaker: enabled 0, frequency 1000 Hz, count 1193."},
   };
   std::string path = root_.path("tone.ckpt");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      PitChannel *ch = &dev_->s->ch[2];
      ch->reload = c.reload;
      ch->control = c.control;
      ch->toneBcd = c.control & 1;
      dev_->speaker[1] = c.enabled;
      // The message has no payload: the handler takes the reload, the BCD flag and the enable byte
      // from the device's state, so they must be set before it is delivered.
      EXPECT_EQ(MonChannel_Deliver(dev_->s->channel, PIT_MSG_TONE, nullptr), 0u);
      EXPECT_NE(LogText().find(c.line), std::string::npos);
   }
   // An unknown code is answered with 0 just like the tone message, so the log is the place where
   // the difference shows.
   EXPECT_EQ(MonChannel_Deliver(dev_->s->channel, 5, nullptr), 0u);
   EXPECT_NE(LogText().find("unexpected message 5"), std::string::npos);
}

TEST_F(PitTest, ChannelRecordsComeBackByteForByte)
{
   PitState *s = dev_->s;
   for (uint32_t i = 0; i < PIT_CHANNELS; i++) {
      PitChannel *c = &s->ch[i];
      // Most fields get a value that depends on the channel, so records restored to the wrong
      // channel would fail the comparison.
      c->startTime = 1000 + i;
      c->reload = (uint16_t)(0x1234 + i);
      c->latchCount = (uint16_t)(0x4321 + i);
      c->control = (uint8_t)(0x35 + i);   // modes 2 and 3, BCD on channel 0 and 2
      c->gate = 1;
      c->readState = (uint8_t)(2 + i);
      c->writeState = (uint8_t)(3 + i);
      c->latchValue = (uint16_t)(0xBEEF - i);
      c->statusLatched = 1;
      c->statusByte = (uint8_t)(0x80 | i);
      c->nullCount = 0;
      c->output = 1;
      c->outputLatched = (uint8_t)i;
      // Must be 0 here, since an armed channel gets its output back as 0 and the byte comparison
      // would fail.
      c->armed = 0;
      c->toneBcd = c->control & 1;
   }
   dev_->speaker[0] = 0x03;
   dev_->speaker[1] = 0x01;
   PitChannel saved[PIT_CHANNELS];
   memcpy(saved, s->ch, sizeof saved);
   std::string path = root_.path("pit.ckpt");
   ASSERT_TRUE(Save(path));
   for (uint32_t i = 0; i < PIT_CHANNELS; i++) {
      PitChannel fresh{};
      // The number is kept, so the comparison doesn't require the restore to supply it.
      fresh.number = saved[i].number;
      s->ch[i] = fresh;
   }
   dev_->speaker[0] = dev_->speaker[1] = 0;
   ASSERT_TRUE(Restore(path));
   EXPECT_EQ(memcmp(saved, s->ch, sizeof saved), 0);
   EXPECT_EQ(dev_->speaker[0], 0x03);
   EXPECT_EQ(dev_->speaker[1], 0x01);
}

TEST_F(PitTest, AnArmedChannelSavesItsGateAsTheOutput)
{
   // Every armed row comes back as 0, whatever its gate or output held; the rows that aren't armed
   // give back their output.
   struct Case {
      uint8_t control;   // mode in bits 1-3
      uint8_t armed;
      uint8_t gate;
      uint8_t output;
      uint8_t restored;
   } cases[] = {
      {0x04, 1, 0, 1, 0},   // mode 2, armed: the gate (0) is saved, restored 0
      {0x04, 1, 1, 0, 0},   // mode 2, armed: restored 0 even from a saved 1
      {0x02, 1, 0, 1, 0},   // mode 1, armed: the output itself, restored 0 while armed
      {0x04, 0, 0, 1, 1},   // not armed: the output, restored as saved
      {0x0A, 0, 1, 0, 0},   // mode 5, not armed
   };
   std::string path = root_.path("out.ckpt");
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "control " << (int)c.control << " armed "
                                      << (int)c.armed);
      PitChannel *ch = &dev_->s->ch[0];
      ch->control = c.control;
      ch->armed = c.armed;
      ch->gate = c.gate;
      ch->output = c.output;
      ASSERT_TRUE(Save(path));
      // Neither 0 nor 1, so a restore that left the output alone would be noticed.
      ch->output = 0xEE;
      ASSERT_TRUE(Restore(path));
      EXPECT_EQ(ch->output, c.restored);
   }
}

}  // namespace
