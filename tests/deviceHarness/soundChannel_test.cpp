/*
 * soundChannel_test.cpp --
 *
 *    The sound card's channel engine through the harness: timing, the
 *    playback and capture steps on the clock back end, the late
 *    acknowledgement, software volume, frames that wrap, the tap, and
 *    record and replay.
 */
#include <cmath>
#include <functional>
#include <thread>

#include "platform/platThread.h"
#include "qor/disk/disk.h"
#include "qor/vcpu/vcpuPriority.h"
#include "soundFixture.h"

using namespace soundTest;

namespace {

// Runs the sound card's channels from guest register writes and checks the bytes the host back end
// got, the guest's frame and the interrupts. A test fills a frame in guest memory, programs
// address, rate, period and format, and sets the channel's enable bit last. Without workers,
// Advance and StepsUntil move the clock and so run the steps; each step carries one chunk and
// raises an interrupt, and the next chunk waits for its acknowledgement. The worker test runs in
// real time instead, and the last test records a run and compares its replay.
constexpr uint32_t kFrame = 0x100000;
// Lies 1 MiB above the playback frame, so the two 4096-byte frames cannot overlap when both
// channels run.
constexpr uint32_t kAdcFrame = 0x200000;

// Makes a 1 kHz sine as 16-bit stereo with the same sample on both sides. Bytes past the last
// whole 4-byte pair stay zero.
std::vector<uint8_t>
Tone(uint32_t bytes, uint32_t rate)
{
   std::vector<uint8_t> v(bytes);
   for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
      int16_t s = (int16_t)lround(12000.0 * sin(2 * M_PI * 1000.0 * (i / 4) / rate));
      memcpy(&v[i], &s, 2);
      memcpy(&v[i + 2], &s, 2);
   }
   return v;
}

// The first four values after the name are set on the channel; the last four are what the timing
// must come to, with chunk in bytes and stepPeriod in microseconds.
struct TimingCase {
   const char *what;
   uint16_t frameSize;   // longwords minus one
   uint32_t mode;        // 0..3
   uint16_t count;
   uint16_t tps;
   uint32_t chunk;
   int periods;
   int stepPeriod;
   bool warning;
};

TEST_F(SoundTest, TimingTable)
{
   Start();
   Set44100();
   // At 44100 Hz a 16-bit stereo channel moves 176400 bytes a second. The first case has a
   // 4096-byte frame and 1024-sample periods: one chunk of 4096 bytes, 23219 us with the fraction
   // dropped. In the third, 3 longwords are 12 bytes and the guest's period is 2 samples, 8 bytes,
   // which does not divide 12, so two chunks of 6 are used. In the last, one-byte periods would
   // make 4096 of them; cut to 128, each is 32 bytes, 725 us at one byte a sample.
   const TimingCase cases[] = {
      {"one period per frame", 0x3FF, 3, 1023, 0, 4096, 1, 23219, false},
      {"44 transfers per second", 0x3FF, 3, 1023, 44, 512, 8, 2902, false},
      {"periods that divide the frame", 2, 3, 1, 0, 6, 2, 34, false},
      {"4096 periods cut to 128", 0x3FF, 0, 0, 0, 32, 128, 725, true},
   };
   for (const TimingCase &c : cases) {
      SCOPED_TRACE(c.what);
      SoundChannel *ch = &d_->dac1;
      ch->frameSize = c.frameSize;
      // Mode bit 0 selects stereo and bit 1 selects 16-bit samples, so mode 3 has 4 bytes a sample
      // and mode 0 has 1.
      ch->stereo = c.mode & 1;
      ch->bits = (c.mode & 2) != 0 ? 16 : 8;
      ch->count = c.count;
      ch->transfersPerSecond = c.tps;
      // The log grows over the cases, so only the text added by this call is searched; an earlier
      // warning must not count for a later case.
      size_t logBefore = LogText().size();
      SoundChannel_ComputeTiming(ch);
      EXPECT_EQ(ch->chunk, c.chunk);
      EXPECT_EQ(ch->periods, c.periods);
      EXPECT_EQ(ch->stepPeriod, c.stepPeriod);
      EXPECT_EQ(LogText().substr(logBefore).find("128 are used") != std::string::npos, c.warning);
   }
}

class SoundPlayback : public SoundTest {
protected:
   /* DAC1 at 44100 Hz 16-bit stereo over a 4096-byte frame of a tone, four periods. */
   void StartDac1(bool connect, uint16_t count = 255, uint32_t position = 0)
   {
      Start();
      tone_ = Tone(4096, 44100);
      ASSERT_TRUE(GuestMem_Write(4096, kFrame, 0, tone_.data()));
      if (connect) {
         ASSERT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
         // Drops the formats noted while connecting, so a test can count just those opened when
         // the channel starts.
         Host().formats.clear();
      }
      SetFrame(0xC, kFrame, 1024, position);
      Set44100();
      // The register holds the count minus one: 255 means 256 samples of 4 bytes, a 1024-byte
      // period, four to the frame.
      Wr(0x24, count);
      SetSerial(3);
      Wr(0x00, 0x40);
      ASSERT_TRUE(d_->dac1.running);
   }
   std::vector<uint8_t> tone_;
};

TEST_F(SoundPlayback, OneSecondOfAToneReachesTheHostInOrderAtTheProgrammedRate)
{
   StartDac1(true);
   ASSERT_TRUE(d_->dac1.hostOpen);
   ASSERT_EQ(Host().formats.size(), 1u);
   EXPECT_EQ(Host().formats[0].rate, 44100u);
   EXPECT_EQ(d_->dac1.chunk, 1024u);
   // Acknowledges as it goes and returns the number of interrupts, which must match the chunks
   // played.
   int irqs = StepsUntil(1000000, true);
   const std::vector<uint8_t> &p = Host().played;
   ASSERT_FALSE(p.empty());
   EXPECT_EQ(p.size() % 1024, 0u);
   for (size_t i = 0; i < p.size(); i++) {
      if (p[i] != tone_[i % 4096]) {
         ADD_FAILURE() << "byte " << i << " differs";
         break;
      }
   }
   /* One interrupt per period; the host got a second of sound plus at most its queue target. */
   EXPECT_EQ((size_t)irqs, p.size() / 1024);
   // 44100 samples of 4 bytes are 176400 bytes. The queue target of 35280 bytes is a fifth of
   // that, 0.2 s of sound, and two chunks of slack cover the step in progress.
   EXPECT_GE(p.size(), 176400u);
   EXPECT_LE(p.size(), 176400u + 35280u + 2 * 1024u);
   /* Once the queue reached its target, it stays near it. */
   int q = HostAudio_QueuedBytes(&d_->dac1);
   EXPECT_GE(q, 35280 - 2 * 1024);
   EXPECT_LE(q, 35280 + 2 * 1024);
}

TEST_F(SoundPlayback, AGuestThatNeverAcknowledgesStallsTheChannelAndBoostsThenReleases)
{
   StartDac1(true);
   Vcpu_SetPriorityAdjustEnabled(true);
   // Runs the step that is due at the start; its interrupt then stays unacknowledged.
   Advance(0);
   ASSERT_NE(Rd(0x04) & SOUND_INT_DAC1, 0u);
   uint16_t pos = d_->dac1.position;
   size_t played = Host().played.size();
   for (int i = 1; i <= 100; i++) {
      // The first turn waits for the regular next step, which finds the interrupt still pending.
      // From there the channel looks again every 1000 us and counts each look as late. The boost
      // holds for 99 of them and is gone at the hundredth, while the polling goes on.
      Advance(i == 1 ? Timer_TimeToNext() : 1000);
      EXPECT_EQ(Timer_TimeToNext(), 1000);
      EXPECT_EQ(d_->dac1.lateCount, i);
      EXPECT_EQ(Vcpu_PriorityLevel(), i <= 99 ? 1 : 0) << i;
   }
   EXPECT_EQ(d_->dac1.position, pos);
   EXPECT_EQ(Host().played.size(), played);
   EXPECT_NE(Rd(0x04) & SOUND_INT_DAC1, 0u);
   Acknowledge();
   // The next look finds the interrupt acknowledged, so it clears the late count and moves a chunk
   // again.
   Advance(1000);
   EXPECT_EQ(d_->dac1.lateCount, 0);
   EXPECT_GT(Host().played.size(), played);
}

TEST_F(SoundPlayback, MuteWritesSilenceAndAttenuationFollowsTheSteps)
{
   StartDac1(true);
   // The upper half of the write picks the mixer register, here 0x02 for the master volume, and
   // bit 15 of the lower half mutes it.
   Wr(0x14, 0x00028000);
   Advance(0);
   ASSERT_EQ(Host().played.size(), 1024u);
   for (uint8_t b : Host().played) {
      ASSERT_EQ(b, 0);
   }
   /* 8-bit: silence is the mid level. */
   SoundChannel *ch = &d_->dac1;
   ch->bits = 8;
   std::vector<uint8_t> buf(16, 0x10);
   // The master mute still holds, so this call fills the buffer with silence instead of scaling
   // it.
   SoundChannel_ApplyVolume(buf.data(), 16, ch, false);
   for (uint8_t b : buf) {
      EXPECT_EQ(b, 0x80);
   }
   ch->bits = 16;
   /* Master 4 steps and PCM 2 steps on the left, 1 and 0 on the right: 9 dB and 1.5 dB. */
   Wr(0x14, 0x00020401);
   // Left is the high byte and right the low one. Neither value has bit 15 set, so the two writes
   // also end the mute.
   Wr(0x14, 0x00180200);
   int16_t in[4] = {20000, 20000, -20000, -20000};
   int16_t out[4];
   memcpy(out, in, sizeof in);
   SoundChannel_ApplyVolume(reinterpret_cast<uint8_t *>(out), sizeof out, ch, false);
   const double want[4] = {9.0, 1.5, 9.0, 1.5};
   for (int i = 0; i < 4; i++) {
      // Input and output have the same sign, so the quotient is positive for the negative samples
      // too and the logarithm is defined.
      double db = 20 * log10((double)in[i] / out[i]);
      EXPECT_NEAR(db, want[i], 0.1) << i;
   }
}

/* The 16.16 multiplier of s volume steps of 1.5 dB, as the 32.32 one cut to 16.16. */
int32_t
Multiplier16(uint32_t steps)
{
   // Zero steps give 2^32, which needs the 64-bit type, and shift down to 65536, which is 1.0.
   // Four steps are 6 dB, 0.501187 * 65536 = 32845.8, and the shift cuts this to 32845; rounding
   // straight to 16.16 would give 32846 and sample values that can be off by one.
   return (int32_t)((uint64_t)llround(4294967296.0 / pow(10.0, steps * 1.5 / 20.0)) >> 16);
}

struct PlayedVolumeCase {
   const char *what;
   // Volume steps of the left side sit in bits 8 to 13, those of the right side in bits 0 to 5.
   uint16_t master, pcm;
   uint32_t position;   // longwords into the frame
};

TEST_F(SoundPlayback, PlayedChunksAreTheFramesSamplesTimesTheirSidesMultiplier)
{
   const PlayedVolumeCase cases[] = {
      {"no attenuation on the left, 4 steps on the right", 0x0004, 0x0000, 0},
      {"master and PCM add up, left and right apart", 0x0301, 0x0205, 7},
      {"over 1.0 / 2 and under it", 0x0106, 0x0000, 100},
      {"the most attenuation", 0x3F3F, 0x3F3F, 0},
      {"a chunk across the frame's end", 0x0409, 0x0100, 1023},
   };
   StartDac1(true);
   std::vector<int16_t> in(2048);
   for (size_t i = 0; i < in.size(); i++) {
      // The multiplier is odd, so all 2048 samples differ modulo 65536 and a sample taken from the
      // wrong place shows up.
      in[i] = (int16_t)(i * 40503u);   // every magnitude, both signs
   }
   ASSERT_TRUE(GuestMem_Write(4096, kFrame, 0, reinterpret_cast<uint8_t *>(in.data())));
   for (const PlayedVolumeCase &c : cases) {
      SCOPED_TRACE(c.what);
      Wr(0x14, 0x00020000u | c.master);
      Wr(0x14, 0x00180000u | c.pcm);
      // Each played chunk moves the position on, so it is set anew for every case.
      d_->dac1.position = (uint16_t)c.position;
      Host().played.clear();
      Acknowledge();
      // Advancing just to the next timer runs a single step, so played holds one 1024-byte chunk
      // of this case alone.
      Advance(Timer_TimeToNext());
      ASSERT_EQ(Host().played.size(), 1024u);
      // Master and PCM steps add up for each side. The most attenuation is 63 + 63 = 126 steps,
      // 189 dB, where the multiplier is 0 and every sample must come out as 0.
      const int32_t m[2] = {
         Multiplier16(((c.master >> 8) & 0x3F) + ((c.pcm >> 8) & 0x3F)),
         Multiplier16((c.master & 0x3F) + (c.pcm & 0x3F)),
      };
      for (size_t i = 0; i < 512; i++) {
         int16_t got;
         memcpy(&got, &Host().played[2 * i], 2);
         // The shift rounds down, not toward zero: -3 * 32845 >> 16 is -2, where a division would
         // give -1. The product fits 32 bits even at the extreme, since -32768 * 65536 is -2^31.
         // The index wraps at the frame's 2048 samples, so from position 1023 the third sample is
         // sample 0.
         int16_t want = (int16_t)((int32_t)in[(c.position * 2 + i) % in.size()] * m[i & 1] >> 16);
         ASSERT_EQ(got, want) << "sample " << i;
      }
   }
}

TEST_F(SoundPlayback, AnEightBitToneAtMinusTwelveDecibelsKeepsItsMidLevel)
{
   StartDac1(false);
   SoundChannel *ch = &d_->dac1;
   ch->bits = 8;
   ch->stereo = 0;
   Wr(0x14, 0x00020808);
   // Eight steps of 1.5 dB are 12 dB, a factor of 0.2512 on the distance from 128: 192 comes to
   // about 144, 64 to about 112, and 128 stays put. Scaling the raw byte would pull the mid level
   // down as well.
   uint8_t buf[5] = {128, 192, 64, 255, 0};
   SoundChannel_ApplyVolume(buf, 5, ch, false);
   EXPECT_EQ(buf[0], 128);
   EXPECT_NEAR(buf[1], 128 + 64 * 0.2512, 1.0);
   EXPECT_NEAR(buf[2], 128 - 64 * 0.2512, 1.0);
   EXPECT_GT(buf[3], 150);
   EXPECT_LT(buf[4], 106);
}

TEST_F(SoundPlayback, APositionPastTheFrameWrapsIntoIt)
{
   StartDac1(true, 255, 5000);
   // 5000 % 1024 is longword 904, byte 3616, so this chunk takes the frame's last 480 bytes and
   // then its first 544.
   EXPECT_EQ(d_->dac1.position, 5000u % 1024u);
   Advance(0);
   ASSERT_EQ(Host().played.size(), 1024u);
   for (size_t i = 0; i < 1024; i++) {
      ASSERT_EQ(Host().played[i], tone_[((5000 % 1024) * 4 + i) % 4096]) << i;
   }
}

TEST_F(SoundPlayback, AChunkAcrossTheFramesEndWrapsAndClearsBothParts)
{
   Start("sound.dac1.transfersPerSecond = \"44\"\n");
   tone_ = Tone(4096, 44100);
   ASSERT_TRUE(GuestMem_Write(4096, kFrame, 0, tone_.data()));
   ASSERT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
   // Starts on the last longword, so a 512-byte chunk takes 4 bytes at offset 4092 and 508 from
   // the frame's start.
   SetFrame(0xC, kFrame, 1024, 1023);
   Set44100();
   Wr(0x24, 63);  // 256-byte periods: the 512-byte chunk is cleared after it played
   SetSerial(3);
   Wr(0x00, 0x40);
   ASSERT_EQ(d_->dac1.chunk, 512u);
   Advance(0);
   ASSERT_EQ(Host().played.size(), 512u);
   EXPECT_EQ(memcmp(Host().played.data(), tone_.data() + 4092, 4), 0);
   EXPECT_EQ(memcmp(Host().played.data() + 4, tone_.data(), 508), 0);
   std::vector<uint8_t> frame(4096);
   ASSERT_TRUE(GuestMem_ReadPhys(4096, kFrame, 0, frame.data()));
   EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 4092, frame.end()),
             std::vector<uint8_t>(4, 0));
   EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 508),
             std::vector<uint8_t>(508, 0));
   // Bytes 508 to 4091 were not part of the chunk and must keep the tone; clearing must not reach
   // past what was played.
   EXPECT_EQ(memcmp(frame.data() + 508, tone_.data() + 508, 4092 - 508), 0);
   // A chunk of 512 bytes is 128 longwords, so the position ends at 1151 % 1024 = 127.
   EXPECT_EQ(d_->dac1.position, (1023 + 128) % 1024);
}

TEST_F(SoundPlayback, AFrameOutsideGuestMemoryRunsSilent)
{
   Start();
   ASSERT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
   // No guest memory lies behind this address, yet the channel must keep its pace and hand zeros
   // to the host.
   SetFrame(0xC, 0xF0000000u, 1024);
   Set44100();
   Wr(0x24, 255);
   SetSerial(3);
   Wr(0x00, 0x40);
   StepsUntil(50000, true);
   ASSERT_FALSE(Host().played.empty());
   for (uint8_t b : Host().played) {
      ASSERT_EQ(b, 0);
   }
   EXPECT_NE(LogText().find("runs silent"), std::string::npos);
}

TEST_F(SoundPlayback, TheTapGetsWidenedDoubledEightBitMono)
{
   StartDac1(false);
   SoundTap *tap = SoundTap_Create(44100, true, 7);
   ASSERT_NE(tap, nullptr);
   // Stops the 16-bit run that StartDac1 began, so the new format, period and frame contents apply
   // from a fresh start.
   Wr(0x00, 0);
   /* 8-bit mono: mode 0. */
   std::vector<uint8_t> bytes(4096);
   for (size_t i = 0; i < bytes.size(); i++) {
      // Values 128 to 134 widen to 0 to 6 times 256, since the mid level 128 is taken off before
      // the shift by 8.
      bytes[i] = (uint8_t)(128 + (i % 7));
   }
   ASSERT_TRUE(GuestMem_Write(4096, kFrame, 0, bytes.data()));
   Wr(0x24, 1023);
   SetSerial(0);
   Wr(0x00, 0x40);
   ASSERT_EQ(d_->dac1.chunk, 1024u);
   Advance(0);
   {
      std::lock_guard<std::mutex> g(tap->lock);
      // Each 8-bit mono sample becomes a 16-bit stereo pair, so 1024 bytes of the guest turn into
      // 4096 in the tap.
      ASSERT_EQ(tap->bytes.size(), 4096u);
      for (size_t i = 0; i < 1024; i++) {
         int16_t l, r;
         memcpy(&l, &tap->bytes[4 * i], 2);
         memcpy(&r, &tap->bytes[4 * i + 2], 2);
         ASSERT_EQ(l, (int16_t)((i % 7) << 8)) << i;
         ASSERT_EQ(r, l);
      }
   }
   /* Destroyed from another thread: it goes back to the main thread. */
   ASSERT_TRUE(Disk_StartHandoff());
   std::thread t([&] { SoundTap_Destroy(tap); });
   t.join();
   // Off the main thread the destroy is only posted: the card still holds the tap until
   // Disk_RunPosted runs, so the handoff has to be started before the thread and stopped after
   // that.
   EXPECT_EQ(d_->tap, tap);
   Disk_RunPosted();
   EXPECT_EQ(d_->tap, nullptr);
   Disk_StopHandoff();
}

class SoundCapture : public SoundTest {
protected:
   void StartAdc(uint32_t mode, bool connect)
   {
      Start();
      // 0xAA is neither kind of silence, so a frame byte that the channel never wrote is noticed.
      std::vector<uint8_t> junk(4096, 0xAA);
      ASSERT_TRUE(GuestMem_Write(4096, kAdcFrame, 0, junk.data()));
      if (connect) {
         ASSERT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
      }
      SetFrame(0xD, kAdcFrame, 1024);
      SrcWrite(0x78, 0x00F0);  // 22050 Hz
      // Periods are 256 samples: 1024 bytes in mode 3 and 256 in mode 0.
      Wr(0x2C, 255);
      SetSerial(0, mode);
      Wr(0x00, 0x10);
      ASSERT_TRUE(d_->adc.running);
   }
   std::vector<uint8_t> Frame()
   {
      std::vector<uint8_t> f(4096);
      EXPECT_TRUE(GuestMem_ReadPhys(4096, kAdcFrame, 0, f.data()));
      return f;
   }
};

TEST_F(SoundCapture, WithoutAHostStreamSilenceArrivesAtTheProgrammedRate)
{
   StartAdc(3, false);
   int irqs = StepsUntil(1000000, true);
   for (uint8_t b : Frame()) {
      ASSERT_EQ(b, 0x00);
   }
   uint32_t chunk = d_->adc.chunk;
   EXPECT_EQ(chunk, 1024u);
   // 22050 samples of 4 bytes are 88200 bytes a second, about 86 chunks, so the 4096-byte frame is
   // overwritten many times over.
   EXPECT_NEAR((double)irqs * chunk, 88200.0, 2.0 * chunk);
   EXPECT_EQ(d_->adc.total, (uint32_t)irqs * chunk);
}

TEST_F(SoundCapture, EightBitSilenceIsTheMidLevel)
{
   StartAdc(0, false);
   int irqs = StepsUntil(1000000, true);
   for (uint8_t b : Frame()) {
      ASSERT_EQ(b, 0x80);
   }
   EXPECT_NEAR((double)irqs * d_->adc.chunk, 22050.0, 2.0 * d_->adc.chunk);
}

TEST_F(SoundCapture, TheHostsDataLandsInTheGuestFrame)
{
   Host().captureData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
   StartAdc(3, true);
   ASSERT_TRUE(d_->adc.hostOpen);
   StepsUntil(300000, true);
   /* The frame went round: from the position on it holds 4096 bytes of the host's sequence. */
   std::vector<uint8_t> f = Frame();
   // The position counts longwords. Being the next place to be written, it also marks the oldest
   // byte of the frame once the channel has gone round.
   size_t at = (size_t)d_->adc.position * 4;
   ASSERT_GE(f[at], 1);
   // The frame's length is no multiple of the 12-byte sequence, so the phase is read from the
   // oldest byte: a 5 there gives start 4, and the byte after it must be (4 + 1) % 12 + 1 = 6.
   size_t start = f[at] - 1u;
   for (size_t i = 0; i < f.size(); i++) {
      ASSERT_EQ(f[(at + i) % f.size()], (uint8_t)((start + i) % 12 + 1)) << i;
   }
   EXPECT_GT(d_->adc.total, 4096u);
}

}  // namespace

namespace {

/* Worker threads step in real time: waits (bounded) for a condition, acknowledging meanwhile. */
class SoundWorkers : public SoundTest {
protected:
   template <typename F>
   bool WaitFor(F condition)
   {
      for (int i = 0; i < 20000; i++) {
         // The acknowledgement keeps the worker going, as it moves no further chunk while its
         // interrupt is pending. irqs_ therefore counts acknowledged interrupts.
         if ((Rd(0x04) & SOUND_STATUS_PENDING) != 0) {
            irqs_++;
            Acknowledge();
         }
         // The worker changes the channel's fields under this lock, so conditions are evaluated
         // with it held, and it is released before the sleep to let the worker step.
         UserRecMutex_Lock(&d_->lock);
         bool done = condition();
         UserRecMutex_Unlock(&d_->lock);
         if (done) {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
   }
   int irqs_ = 0;
};

TEST_F(SoundWorkers, AWorkerStepsTheChannelAndHandsOverAtStopAndRestart)
{
   Start("sound.noWorkerThreads = \"FALSE\"\n");
   ASSERT_TRUE(d_->useWorkers);
   SetFrame(0xC, kFrame, 256);
   Set44100();
   Wr(0x24, 63);   // 256-byte periods, about 1.5 ms each
   SetSerial(3);
   Wr(0x00, 0x40);
   ASSERT_TRUE(d_->dac1.workerAlive);
   EXPECT_EQ(Timer_TimeToNext(), -1);   // no poll timer: the worker steps
   ASSERT_TRUE(WaitFor([&] { return irqs_ >= 5; }));
   /* Both priority flags are on by default: the worker runs at the highest priority. */
   EXPECT_EQ(d_->dac1.workerPriority, (int)PLAT_THREAD_PRIORITY_HIGHEST);
   /* Stop: the worker sees the request and finishes. */
   Wr(0x00, 0);
   EXPECT_FALSE(d_->dac1.running);
   // Clearing the enable bit ends running at once, but the thread ends later by itself, so its
   // finish is waited for.
   ASSERT_TRUE(WaitFor([&] { return d_->dac1.threadFinished; }));
   /* Start again: a new generation on a new worker. */
   int generation = d_->dac1.generation;
   irqs_ = 0;
   Wr(0x00, 0x40);
   EXPECT_GT(d_->dac1.generation, generation);
   ASSERT_TRUE(WaitFor([&] { return irqs_ >= 5; }));
   /* A stop and a start before the worker ran again: the same worker takes the new generation. */
   Wr(0x00, 0);
   Wr(0x00, 0x40);
   irqs_ = 0;
   ASSERT_TRUE(WaitFor([&] { return irqs_ >= 3; }));
   EXPECT_TRUE(d_->dac1.workerAlive);
}

}  // namespace

namespace {

/*
 * The guest's actions as a replay event of the test (argument 0 programs the
 * card, 1 acknowledges): the harness orders replayed events by the log's
 * entries alone, so what the guest does must sit in the log as well.
 */
struct GuestActions {
   std::function<void(uint32_t)> act;
};

void
GuestHandler(ReplayToken token, const ReplayEventRecord *record, void *context)
{
   if (ReplayLog_IsRecording()) {
      // Logged before the action runs, so entries that the action itself causes come after it in
      // the log. On replay nothing is logged again; the action is just repeated.
      ReplayEvent_Log(token, record->argLow, record->argHigh, 1);
   }
   static_cast<GuestActions *>(context)->act(record->argLow);
}

/* What one run leaves that the guest sees: frame bytes, positions and the interrupt levels. */
struct RunTrace {
   std::vector<uint8_t> dacFrame, adcFrame;
   uint32_t dacPosition = 0, adcPosition = 0, status = 0;
   std::vector<uint32_t> levels;
   uint32_t total[3] = {};
};

TEST_F(SoundTest, ARecordedRunReplaysWithTheSameGuestBytesPositionsAndInterrupts)
{
   Host().captureData = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
   Start("sound.dac1.transfersPerSecond = \"44\"\n");
   GuestActions guest{[this](uint32_t what) {
      if (what == 1) {
         Acknowledge();
         return;
      }
      SetFrame(0xC, kFrame, 1024);
      SetFrame(0xD, kAdcFrame, 1024);
      Set44100();
      SrcWrite(0x78, 0x00F0);
      Wr(0x24, 63);    // 256-byte periods under 512-byte chunks: played bytes are cleared
      Wr(0x2C, 255);
      SetSerial(3, 3);
      // 0x50 sets the enable bits of DAC1 (0x40) and the ADC (0x10) in one write, after both are
      // programmed.
      Wr(0x00, 0x50);
   }};
   ReplayEvent *guestEvent = ReplayEvent_Create("soundTestGuest");
   ReplayEvent_SetHandler(guestEvent, GuestHandler, &guest);
   std::vector<uint8_t> tone = Tone(4096, 44100);
   // Both passes go through this one sequence, so a difference between their traces comes from the
   // card or the log and not from the test's steps.
   auto run = [&]() {
      RunTrace t;
      // Forgets earlier interrupt events, so the trace holds the levels of this pass alone.
      Irq_Reset();
      // The first pass clears played bytes in this frame, so the tone and the junk are written
      // again for the second.
      EXPECT_TRUE(GuestMem_Write(4096, kFrame, 0, tone.data()));
      std::vector<uint8_t> junk(4096, 0xAA);
      EXPECT_TRUE(GuestMem_Write(4096, kAdcFrame, 0, junk.data()));
      EXPECT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
      ReplayEvent_Pump();   // the mixer snapshot
      ReplayEvent_Post(guestEvent, 0, 0);
      ReplayEvent_Pump();
      // 80 turns of 1500 us are 120 ms. An acknowledgement comes every 4.5 ms, later than the 2.9
      // ms that a 512-byte chunk of DAC1 lasts, so the late path is part of the recording.
      for (int i = 0; i < 80; i++) {
         Advance(1500);
         ReplayEvent_Pump();
         /* Late acknowledgements: the guest answers every third turn. */
         if (i % 3 == 2) {
            ReplayEvent_Post(guestEvent, 1, 0);
            ReplayEvent_Pump();
         }
      }
      ReplayEvent_Pump();
      t.dacFrame.resize(4096);
      t.adcFrame.resize(4096);
      EXPECT_TRUE(GuestMem_ReadPhys(4096, kFrame, 0, t.dacFrame.data()));
      EXPECT_TRUE(GuestMem_ReadPhys(4096, kAdcFrame, 0, t.adcFrame.data()));
      Wr(0x0C, 0xC);
      // The write to 0x0C selects the register page of the channel; the position is in the upper
      // half of the value read.
      t.dacPosition = Rd(0x34) >> 16;
      Wr(0x0C, 0xD);
      t.adcPosition = Rd(0x34) >> 16;
      t.status = Rd(0x04);
      for (const IrqEvent &e : Irq_Events()) {
         t.levels.push_back(e.level);
      }
      for (int c = 0; c < 3; c++) {
         t.total[c] = d_->table[c]->total;
      }
      return t;
   };
   StartRecording();
   RunTrace recorded = run();
   StopRecordReplay();
   // Makes sure the recorded pass did real work, since two idle passes would compare equal as
   // well.
   EXPECT_GT(recorded.total[SOUND_CHANNEL_ADC], 4096u);
   EXPECT_GT(recorded.total[SOUND_CHANNEL_DAC1], 4096u);
   EXPECT_GT(recorded.levels.size(), 10u);
   EXPECT_FALSE(RecordedEntries("sound.captureData").empty());
   EXPECT_EQ(RecordedEntries("sound.mixer").size(), 1u);
   /* The same machine made again replays the log. */
   Device_Unlink(&d_->desc);
   ASSERT_TRUE(SoundDevice_Create(&d_));
   // The new device needs its register window mapped before the guest's actions can reach it. They
   // go through d_, which now points at the new card.
   MapWindow();
   Host().captureData.clear();   // the host's data comes from the log now
   StartReplaying();
   RunTrace replayed = run();
   StopRecordReplay();
   EXPECT_EQ(ReplayLog_MismatchCount(), 0u);
   EXPECT_EQ(replayed.dacFrame, recorded.dacFrame);
   EXPECT_EQ(replayed.adcFrame, recorded.adcFrame);
   EXPECT_EQ(replayed.dacPosition, recorded.dacPosition);
   EXPECT_EQ(replayed.adcPosition, recorded.adcPosition);
   EXPECT_EQ(replayed.status, recorded.status);
   EXPECT_EQ(replayed.levels, recorded.levels);
   // The handler's context is a local of this test, so the event has to go before the test
   // returns.
   ReplayEvent_Destroy(guestEvent);
}

}  // namespace
