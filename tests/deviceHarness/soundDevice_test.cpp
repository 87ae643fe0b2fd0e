/*
 * soundDevice_test.cpp --
 *
 *    The sound card's register file, codec, interrupt hand-shake,
 *    connection, checkpoint and run-state steps through the harness.
 */
#include <fstream>
#include <iterator>

#include "qor/disk/disk.h"

#include "soundFixture.h"

using namespace soundTest;

namespace {

// Plays the guest against the emulated sound card: port and configuration accesses go in, and the
// results are checked through register reads, the device's own fields, the interrupt line, the log
// and the counters of a fake host back end. Apart from the failed creation and the volume
// arithmetic, the tests first create the card with Start(), which also maps its port window. Some
// tests set device fields directly to reach one case without the register path. Steps within a
// test build on each other, so their order matters.
std::string
ReadFile(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(SoundTest, ThePciFunctionIsAnAudioFunctionWithOneIoWindowAndOneLine)
{
   Start();
   EXPECT_EQ(ConfigRead(bus_, slot_, 0, 0x00, 4), 0x13711274u);
   EXPECT_EQ(ConfigRead(bus_, slot_, 0, 0x08, 4) >> 8, 0x040100u);
   EXPECT_EQ(ConfigRead(bus_, slot_, 0, 0x3D, 1), 1u);
   // Writing all ones sizes the window: the bits that stay 0 give its length. 0xFFFFFFC1 has bits
   // 5:1 clear, so 64 ports, and bit 0 marks I/O space. The base must be written back before the
   // port lookups below, because this write moved the window away from kBase.
   ConfigWrite(bus_, slot_, 0, 0x10, 4, 0xFFFFFFFFu);
   EXPECT_EQ(ConfigRead(bus_, slot_, 0, 0x10, 4), 0xFFFFFFC1u);  // 64 ports, I/O
   ConfigWrite(bus_, slot_, 0, 0x10, 4, kBase);
   EXPECT_NE(IOPort_Describe(kBase + 63).name, nullptr);
   EXPECT_EQ(IOPort_Describe(kBase + 64).name, nullptr);
}

/* One guest access and what it must answer or leave in the log. */
struct RegCase {
   const char *what;
   uint32_t offset;
   uint32_t size;
   bool write;
   // Unused for reads, just as expected is unused for writes.
   uint32_t value;
   uint32_t expected;      // for reads
   const char *logLine;    // NULL: none expected
};

// The rows run in order against one card and share its state: the page chosen by a write to 0x0C
// decides which channel the later accesses to 0x30 and 0x38 reach. A codec command with bit 23 set
// is a read of the register in bits 22:16, so 0x00FC0000 reads 0x7C, while 0x007C1234 is a write
// to it. The answer repeats the command, adds bit 31 and carries the data in bits 15:0.
TEST_F(SoundTest, RegisterTable)
{
   Start("sound.softVolume = \"FALSE\"\n");
   const RegCase cases[] = {
      {"page C", 0x0C, 4, true, 0xC, 0, nullptr},
      {"frame address", 0x30, 4, true, 0x00100000, 0, nullptr},
      {"frame address 0 is ignored", 0x30, 4, true, 0, 0, nullptr},
      {"the old address stays", 0x30, 4, false, 0, 0x00100000, nullptr},
      {"byte write at 0x31", 0x31, 1, true, 0x12, 0, "offset 0x31 (write)"},
      {"2-byte read of 0x30", 0x30, 2, false, 0, 0xFFFF, "offset 0x30 (read)"},
      {"codec read command for 0x7C", 0x14, 4, true, 0x00FC0000, 0, nullptr},
      {"answers the vendor word with data ready", 0x14, 4, false, 0, 0x80FC4352, nullptr},
      {"codec read command for 0x40", 0x14, 4, true, 0x00C00000, 0, nullptr},
      {"answers 0 with data ready", 0x14, 4, false, 0, 0x80C00000, nullptr},
      {"codec write of 0x7C is ignored", 0x14, 4, true, 0x007C1234, 0, nullptr},
      {"codec read command for 0x7C again", 0x14, 4, true, 0x00FC0000, 0, nullptr},
      {"still the vendor word", 0x14, 2, false, 0, 0x4352, nullptr},
      {"string port, 4 bytes", 0x1C, 4, true, 0x00636261, 0, nullptr},
      {"string port, a byte", 0x1D, 1, true, 0x41, 0, "offset 0x1d (write)"},
      {"a UART byte", 0x09, 1, true, 0x5A, 0, nullptr},
      {"reads back", 0x08, 4, false, 0, 0x5A00, nullptr},
      {"DAC2 count", 0x28, 4, true, 0x0000ABCD, 0, nullptr},
      {"current and programmed count", 0x28, 4, false, 0, 0xABCDABCD, nullptr},
      {"page D", 0x0C, 4, true, 0xD, 0, nullptr},
      {"ADC frame address", 0x30, 4, true, 0x00200000, 0, nullptr},
      {"DAC2's frame under page D reads 0", 0x38, 4, false, 0, 0, nullptr},
   };
   for (const RegCase &c : cases) {
      // Names the row in a failure message, since all rows share the same expectations.
      SCOPED_TRACE(c.what);
      if (c.write) {
         Wr(c.offset, c.value, c.size);
      } else {
         EXPECT_EQ(Rd(c.offset, c.size), c.expected);
      }
      if (c.logLine != nullptr) {
         EXPECT_NE(LogText().find(c.logLine), std::string::npos);
      }
   }
   // Both channels were programmed through offset 0x30, so two different addresses here show that
   // the page select kept them apart.
   EXPECT_EQ(d_->dac1.frameAddress, 0x00100000u);
   EXPECT_EQ(d_->adc.frameAddress, 0x00200000u);
   // Four bytes are compared so that the terminating zero counts too: 0x00636261 arrives low byte
   // first as 'a', 'b', 'c', 0. The refused byte write at 0x1D must have left no trace.
   EXPECT_EQ(memcmp(d_->stringBuf, "abc", 4), 0);
   EXPECT_EQ(d_->stringLen, 0u);
}

TEST_F(SoundTest, SampleRateConverter)
{
   Start();
   /* Bit 16 alternates on every read, so a driver polling for it sees it within two. */
   uint32_t a = Rd(0x10), b = Rd(0x10);
   // Only a difference is checked, as the first read may see either value of the bit.
   EXPECT_NE(a & 0x10000, b & 0x10000);
   Set44100();
   EXPECT_EQ(SoundDevice_Rate(&d_->dac1), 44100u);
   // Half of the 44100 Hz register values, 0x1C00 for 0x3800 and 0x2CCC for 0x5999, gives half the
   // rate.
   Set22050(0x74);
   EXPECT_EQ(SoundDevice_Rate(&d_->dac2), 22050u);
   /* A read of DAC1's INT_REGS answers it in bits 15:0. */
   Wr(0x10, 0x71u << 25);
   // The command above leaves out bit 24, which SrcWrite sets, so it selects a register without
   // writing it. The mask drops the alternating bit 16.
   EXPECT_EQ(Rd(0x10) & 0xFFFF, 0x3800u);
   /* TRUNC_N of the capture channel clears its two frequency registers: 22050 Hz. */
   SrcWrite(0x79, 0x1234);
   SrcWrite(0x7B, 0x0567);
   // Shows that the capture rate has really moved, so that 22050 Hz further down can only come
   // from the TRUNC_N write.
   EXPECT_NE(SoundDevice_Rate(&d_->adc), 22050u);
   SrcWrite(0x78, 0x00F0);
   EXPECT_EQ(d_->adc.intRegs, 0u);
   EXPECT_EQ(d_->adc.vfreqFrac, 0u);
   EXPECT_EQ(d_->adc.truncN, 0xF0u);
   EXPECT_EQ(SoundDevice_Rate(&d_->adc), 22050u);
   /* Index 2 and addresses outside the three blocks select nothing. */
   SrcWrite(0x72, 0x7777);
   SrcWrite(0x10, 0x7777);
   // DAC1's rate is the witness that neither stray write landed in its block.
   EXPECT_EQ(SoundDevice_Rate(&d_->dac1), 44100u);
}

TEST_F(SoundTest, CodecWritesReachTheHostMixerAsTheSoftwareVolumeSays)
{
   Start();
   for (bool soft : {true, false}) {
      SCOPED_TRACE(soft ? "software volume" : "host volume");
      // Set directly on the running card, so both modes are tried without creating it again.
      d_->softVolume = soft;
      Wr(0x14, 0x00020808);  // master: 12 dB of attenuation on both sides
      Wr(0x14, 0x001A0404);  // record select
      // The guest reads back what it wrote in either mode. Only the host's master differs: under
      // software volume it stays at 0, no attenuation, while record select is passed on both
      // times.
      EXPECT_EQ(*SoundDevice_Codec(d_, AC97_MASTER), 0x0808u);
      EXPECT_EQ(HostMixer_Read(d_, AC97_RECORD_SELECT), 0x0404u);
      EXPECT_EQ(HostMixer_Read(d_, AC97_MASTER), soft ? 0u : 0x0808u);
   }
}

TEST_F(SoundTest, InterruptAcknowledgement)
{
   Start();
   SetSerial(3);
   SoundDevice_RaiseInterrupt(d_, SOUND_INT_DAC1);
   SoundDevice_RaiseInterrupt(d_, SOUND_INT_ADC);
   EXPECT_EQ(Line(), 1u);
   // Bit 31 sums up the pending bits: 0x4 is DAC1 and 0x1 is the ADC.
   EXPECT_EQ(Rd(0x04), 0x80000005u);
   /* DAC1's enable cleared alone: its bit goes, the line stays high. */
   Wr(0x20, serial_ & ~0x0100u);
   EXPECT_EQ(Rd(0x04), 0x80000001u);
   EXPECT_EQ(Line(), 1u);
   /* The ADC's too: the line falls and bit 31 clears. */
   Wr(0x20, serial_ & ~0x0500u);
   EXPECT_EQ(Rd(0x04), 0u);
   EXPECT_EQ(Line(), 0u);
   /* The legacy force bit raises DAC1 after every access while it is set. */
   Wr(0x18, 1u << 24);
   // DAC1's enable is still clear from the step above, so the force bit does not depend on it.
   EXPECT_EQ(Rd(0x04), 0x80000004u);
   EXPECT_EQ(Line(), 1u);
}

TEST_F(SoundTest, ConnectProbesTheHost)
{
   Start();
   Host().refuseOpen = true;
   EXPECT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_REFUSED);
   EXPECT_FALSE(d_->connected);
   Host().refuseOpen = false;
   EXPECT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
   // ClockOpen records a format only when it accepts the stream, so the refused attempt adds no
   // entry.
   ASSERT_EQ(Host().formats.size(), 1u);
   EXPECT_EQ(Host().formats[0].rate, 22050u);
   EXPECT_EQ(Host().formats[0].bits, 16u);
   EXPECT_EQ(Host().formats[0].channels, 2u);
   EXPECT_EQ(Host().closes, 1);  // the probe's stream
   EXPECT_TRUE(d_->connected);
   EXPECT_TRUE(d_->status->enabled);
   /* Connecting twice answers 200 with the warning. */
   EXPECT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
   EXPECT_NE(LogText().find("connected already"), std::string::npos);
   EXPECT_EQ(d_->desc.connect(&d_->desc, false), DEVICE_CONNECT_OK);
   EXPECT_FALSE(d_->status->enabled);
}

/* A host that accepts the first stream and refuses the second. */
int opensLeft = 0;
void *
LimitedOpen(bool capture, const HostAudioFormat *f)
{
   if (opensLeft == 0) {
      return nullptr;
   }
   opensLeft--;
   return ClockOpen(capture, f);
}
const HostAudioBackend kLimited = {"limited", LimitedOpen, ClockClose, ClockWrite, ClockRead,
                                   ClockQueued};

TEST_F(SoundTest, AFailedConnectClosesTheStreamsItOpened)
{
   // Must come before Start(), because creating the card fails when the named back end is not
   // registered.
   HostAudio_RegisterBackend(&kLimited);
   Start("sound.hostBackend = \"limited\"\n");
   /* The ADC and DAC1 run (table order: ADC first). */
   SetFrame(0xC, 0x100000, 256);
   SetFrame(0xD, 0x110000, 256);
   Set44100();
   SetSerial(3, 3);
   // Bit 6 starts DAC1 and bit 4 the ADC. Both must be running so that connecting needs two host
   // streams.
   Wr(0x00, 0x50);
   ASSERT_TRUE(d_->adc.running && d_->dac1.running);
   opensLeft = 1;
   EXPECT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_REFUSED);
   // One open was accepted and the same number closed, so the failed attempt leaves no stream
   // behind. The hostOpen flags must agree, or a later close could use a stale stream.
   EXPECT_EQ(Host().opens, 1);
   EXPECT_EQ(Host().closes, 1);
   EXPECT_FALSE(d_->adc.hostOpen);
   EXPECT_FALSE(d_->dac1.hostOpen);
   // The card goes before the back end it uses is unregistered. The fixture's TearDown removes
   // only its own "clock" back end.
   Device_Unlink(&d_->desc);
   HostAudio_UnregisterBackend(&kLimited);
}

TEST_F(SoundTest, AnUnknownHostBackEndAbandonsTheCard)
{
   // Start() cannot be used here, as it asserts that creation succeeds. The settings, RAM and bus
   // are set up by hand instead.
   LoadSettings("sound.hostBackend = \"nowhere\"\n");
   SetUpRam(16);
   ASSERT_TRUE(CreatePciBus());
   SoundDevice *d = nullptr;
   EXPECT_FALSE(SoundDevice_Create(&d));
   EXPECT_EQ(SoundDevice_Get(), nullptr);
   EXPECT_EQ(Device_FindByName(SOUND_DEVICE_NAME), nullptr);
   EXPECT_TRUE(Posted("msg.sound.noHost"));
}

TEST_F(SoundTest, CheckpointRoundTripIsByteForByte)
{
   Start();
   // Non-default values go into many parts of the card, so that state lost on the way shows up as
   // a difference from a fresh card.
   SetFrame(0xC, 0x100000, 1024, 17);
   Set44100();
   SrcWrite(0x78, 0x00F0);
   SetSerial(3, 1);
   Wr(0x24, 511);
   Wr(0x14, 0x00020303);
   Wr(0x14, 0x00180A0A);
   Wr(0x09, 0x77, 1);
   std::string first = root_.path("first.pqss"), second = root_.path("second.pqss");
   auto save = [&](const std::string &path) {
      return SaveCheckpoint(path, SOUND_CHECKPOINT_GROUP, [&](CheckpointCtx *ctx) {
         return d_->desc.checkpoint.checkpoint(ctx, &d_->desc) == CHECKPOINT_DONE;
      });
   };
   ASSERT_TRUE(save(first));
   // The card is replaced by a new one, so the values checked below must come from the file or
   // from creation. The port window is not mapped again, hence the checks on fields.
   Device_Unlink(&d_->desc);
   ASSERT_TRUE(SoundDevice_Create(&d_));
   // The same callback saves and restores; the direction comes from the context it is given.
   ASSERT_TRUE(RestoreCheckpoint(first, SOUND_CHECKPOINT_GROUP, [&](CheckpointCtx *ctx) {
      return d_->desc.checkpoint.checkpoint(ctx, &d_->desc) == CHECKPOINT_DONE;
   }));
   EXPECT_EQ(d_->dac1.position, 17u);
   EXPECT_EQ(d_->dac1.bits, 16u);
   EXPECT_EQ(*SoundDevice_Codec(d_, AC97_PCM), 0x0A0Au);
   EXPECT_EQ(*SoundDevice_Codec(d_, AC97_VENDOR1), 0x4352u);
   ASSERT_TRUE(save(second));
   std::string a = ReadFile(first), b = ReadFile(second);
   // ReadFile returns an empty string for a file it can't open, and two of those would compare
   // equal.
   EXPECT_FALSE(a.empty());
   EXPECT_EQ(a, b);
   /* The constant codec registers are not saved. */
   EXPECT_EQ(a.find("sound.ac97.7c"), std::string::npos);
   EXPECT_NE(a.find("sound.ac97.18"), std::string::npos);
}

TEST_F(SoundTest, RunStateSteps)
{
   Start();
   SetFrame(0xC, 0x100000, 1024);
   Set44100();
   SetSerial(3);
   Wr(0x00, 0x40);
   ASSERT_TRUE(d_->dac1.running);
   ASSERT_TRUE(d_->dac1.transfersOn);
   CheckpointCtx ctx{};
   ctx.kind = 7;
   /* Steps other than prepare, resume and finish change nothing. */
   ctx.phase = CHECKPOINT_PHASE_PREPARED;
   EXPECT_EQ(d_->desc.checkpoint.phase(&ctx, &d_->desc), CHECKPOINT_DONE);
   EXPECT_TRUE(d_->dac1.transfersOn);
   EXPECT_FALSE(d_->workersSuspended);
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(d_->desc.checkpoint.phase(&ctx, &d_->desc), CHECKPOINT_DONE);
   // Preparing pauses without stopping: the channel still counts as running, but transfers and
   // workers are halted and no guest memory stays mapped. Finishing can therefore pick up where it
   // left off.
   EXPECT_TRUE(d_->dac1.running);
   EXPECT_FALSE(d_->dac1.transfersOn);
   EXPECT_TRUE(d_->workersSuspended);
   EXPECT_EQ(GuestMem_LiveMappings(), 0);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   EXPECT_EQ(d_->desc.checkpoint.phase(&ctx, &d_->desc), CHECKPOINT_DONE);
   EXPECT_TRUE(d_->dac1.transfersOn);
   EXPECT_FALSE(d_->workersSuspended);
   /* Resume re-evaluates: with the enable gone the channel stops. */
   d_->dac1.enabled = 0;
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   EXPECT_EQ(d_->desc.checkpoint.phase(&ctx, &d_->desc), CHECKPOINT_DONE);
   EXPECT_FALSE(d_->dac1.running);
}

TEST_F(SoundTest, TheHostVolumeCurves)
{
   EXPECT_EQ(SoundVolume_ToHost(true, 0, 0, 63000), 63000u);
   EXPECT_EQ(SoundVolume_ToHost(true, 63, 0, 63000), 0u);
   // Linear curve over 63 steps: 63000 * (63 - 21) / 63 = 42000.
   EXPECT_EQ(SoundVolume_ToHost(true, 21, 0, 63000), 42000u);
   /* 1.5 dB per step: 8 steps are 12 dB, a quarter of the amplitude. */
   EXPECT_NEAR(SoundVolume_ToHost(false, 8, 0, 65535), 65535 * 0.2512, 2.0);
   for (bool linear : {true, false}) {
      for (uint32_t a : {0u, 5u, 20u, 40u}) {
         uint16_t v = SoundVolume_ToHost(linear, a, 0, 65535);
         // Host levels are whole numbers, so the way back may be off by one step.
         EXPECT_NEAR(SoundVolume_FromHost(linear, v, 0, 65535), a, 1.0);
      }
      // Level 0 has no finite attenuation in decibels; both curves answer the largest step, 63.
      EXPECT_EQ(SoundVolume_FromHost(linear, 0, 0, 65535), 63u);
   }
}

}  // namespace

namespace {

TEST_F(SoundTest, ANewHostOutputReconnectsTheCardByName)
{
   Start();
   /* Not connected: nothing happens. */
   SoundDevice_HostOutputChanged(d_);
   // Without a connection there is nothing to probe, so no stream is opened.
   EXPECT_EQ(Host().opens, 0);
   ASSERT_EQ(Device_ConnectByName(SOUND_DEVICE_NAME, true), DEVICE_CONNECT_OK);
   EXPECT_EQ(Host().opens, 1);
   SoundDevice_HostOutputChanged(d_);
   EXPECT_EQ(Host().opens, 2);   // the probe of the new connection
   EXPECT_TRUE(d_->connected);
   // Checked before the refusal below, so the message found at the end must come from the failed
   // reconnection.
   EXPECT_FALSE(Posted("msg.sound.reconnect"));
   /* The new output refuses: the user is told, the card stays disconnected. */
   Host().refuseOpen = true;
   SoundDevice_HostOutputChanged(d_);
   EXPECT_FALSE(d_->connected);
   EXPECT_TRUE(Posted("msg.sound.reconnect"));
}

}  // namespace
