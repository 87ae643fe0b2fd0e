/*
 * platMixer_test.cpp --
 *
 *    The mixer controls where the card has no elements: every line in
 *    memory with its range, volumes clamped to it, mute and the record
 *    source kept.
 */
#include <gtest/gtest.h>

#include "platform/platMixer.h"

namespace {

TEST(PlatMixer, ACardWithoutElementsKeepsEveryLineInMemory)
{
   /* The null device has no mixer elements; a card that does not exist has none either. */
   for (const char *card : {"null", "hw:97", static_cast<const char *>(nullptr)}) {
      SCOPED_TRACE(card != nullptr ? card : "none");
      PlatMixer *m = PlatMixer_Open(card);
      ASSERT_NE(m, nullptr);
      for (int line = 0; line < PLAT_MIXER_LINES; line++) {
         EXPECT_FALSE(PlatMixer_HasElement(m, line));
         long min = -1, max = -1;
         PlatMixer_GetRange(m, line, &min, &max);
         EXPECT_EQ(min, 0);
         EXPECT_EQ(max, 65535);
      }
      EXPECT_TRUE(PlatMixer_SetVolume(m, PLAT_MIXER_PCM, 1000, 70000));
      long l = 0, r = 0;
      EXPECT_TRUE(PlatMixer_GetVolume(m, PLAT_MIXER_PCM, &l, &r));
      EXPECT_EQ(l, 1000);
      EXPECT_EQ(r, 65535);   // clamped to the range
      bool muted = true;
      EXPECT_TRUE(PlatMixer_GetMute(m, PLAT_MIXER_MASTER, &muted));
      EXPECT_FALSE(muted);
      EXPECT_TRUE(PlatMixer_SetMute(m, PLAT_MIXER_MASTER, true));
      EXPECT_TRUE(PlatMixer_GetMute(m, PLAT_MIXER_MASTER, &muted));
      EXPECT_TRUE(muted);
      EXPECT_EQ(PlatMixer_GetRecordSource(m), -1);
      EXPECT_TRUE(PlatMixer_SetRecordSource(m, PLAT_MIXER_LINE));
      EXPECT_EQ(PlatMixer_GetRecordSource(m), PLAT_MIXER_LINE);
      EXPECT_FALSE(PlatMixer_SetVolume(m, PLAT_MIXER_LINES, 0, 0));
      EXPECT_FALSE(PlatMixer_SetRecordSource(m, -1));
      PlatMixer_Close(m);
   }
}

}  // namespace
