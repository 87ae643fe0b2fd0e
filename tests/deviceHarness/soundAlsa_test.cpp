/*
 * soundAlsa_test.cpp --
 *
 *    The sound card end to end on the host's ALSA: playback into ALSA's
 *    file device (a WAV file through the null device, no sound hardware
 *    needed) read back with sox, and capture from the null device. The
 *    steps are driven one by one: these devices take every buffer at once,
 *    so their queue never fills and the delays say nothing.
 */
#include <cstdio>

#include "soundFixture.h"
#include "testsupport/tempRoot.h"

using namespace soundTest;

namespace {

constexpr uint32_t kFrame = 0x100000;

class SoundAlsaTest : public SoundTest {
protected:
   void StartOnAlsa()
   {
      wav_ = root_.path("played.wav");
      Start("sound.hostBackend = \"alsa\"\n"
            "sound.hostOutput = \"file:'" +
            wav_ +
            "',wav\"\n"
            "sound.hostInput = \"null\"\n");
   }
   std::string wav_;
};

TEST_F(SoundAlsaTest, PlaybackIntoTheFileDeviceReadsBackWithTheGuestsSamples)
{
   StartOnAlsa();
   std::vector<uint8_t> frame(4096);
   for (size_t i = 0; i < frame.size(); i += 2) {
      int16_t s = (int16_t)((int)(i * 37 % 50000) - 25000);
      memcpy(&frame[i], &s, 2);
   }
   ASSERT_TRUE(GuestMem_Write(4096, kFrame, 0, frame.data()));
   ASSERT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
   SetFrame(0xC, kFrame, 1024);
   Set22050();
   Wr(0x24, 255);
   SetSerial(3);
   Wr(0x00, 0x40);
   ASSERT_TRUE(d_->dac1.running);
   ASSERT_TRUE(d_->dac1.hostOpen);
   const int kSteps = 20;
   for (int i = 0; i < kSteps; i++) {
      UserRecMutex_Lock(&d_->lock);
      d_->dac1.step(&d_->dac1);
      UserRecMutex_Unlock(&d_->lock);
      Acknowledge();
   }
   EXPECT_EQ(d_->dac1.overruns, 0u);
   Wr(0x00, 0);
   ASSERT_EQ(d_->desc.connect(&d_->desc, false), DEVICE_CONNECT_OK);
   EXPECT_EQ(TestSupport_RunCommand("sox --i -r '" + wav_ + "'"), "22050\n");
   EXPECT_EQ(TestSupport_RunCommand("sox --i -c '" + wav_ + "'"), "2\n");
   EXPECT_EQ(TestSupport_RunCommand("sox --i -b '" + wav_ + "'"), "16\n");
   std::string raw = TestSupport_RunCommand("sox '" + wav_ + "' -t raw -");
   ASSERT_EQ(raw.size(), (size_t)kSteps * 1024);
   for (size_t i = 0; i < raw.size(); i++) {
      ASSERT_EQ((uint8_t)raw[i], frame[i % 4096]) << i;
   }
}

TEST_F(SoundAlsaTest, CaptureFromTheNullDeviceDeliversZeros)
{
   StartOnAlsa();
   std::vector<uint8_t> junk(4096, 0xAA);
   ASSERT_TRUE(GuestMem_Write(4096, 0x200000, 0, junk.data()));
   ASSERT_EQ(d_->desc.connect(&d_->desc, true), DEVICE_CONNECT_OK);
   SetFrame(0xD, 0x200000, 1024);
   SrcWrite(0x78, 0x00F0);
   Wr(0x2C, 255);
   SetSerial(0, 3);
   Wr(0x00, 0x10);
   ASSERT_TRUE(d_->adc.hostOpen);
   for (int i = 0; i < 4; i++) {
      UserRecMutex_Lock(&d_->lock);
      d_->adc.step(&d_->adc);
      UserRecMutex_Unlock(&d_->lock);
      Acknowledge();
   }
   EXPECT_EQ(d_->adc.total, 4096u);
   std::vector<uint8_t> f(4096);
   ASSERT_TRUE(GuestMem_ReadPhys(4096, 0x200000, 0, f.data()));
   EXPECT_EQ(f, std::vector<uint8_t>(4096, 0));
}

}  // namespace
