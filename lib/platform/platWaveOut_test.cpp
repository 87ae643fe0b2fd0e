/*
 * platWaveOut_test.cpp --
 *
 *    The wave-output devices from ALSA's PCM list under a fake procfs:
 *    only the PCMs that play back count, names are cut to 31 bytes
 *    without splitting a character, and a host without the list has none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platWaveOut.h"
#include "testsupport/fakeDeviceTree.h"
#include "testsupport/tempRoot.h"

namespace {

std::vector<std::string>
Outputs()
{
   std::vector<std::string> out;
   uint32_t count = PlatWaveOut_GetNumDevs();
   for (uint32_t i = 0; i < count; i++) {
      char name[32];
      EXPECT_TRUE(PlatWaveOut_GetProductName(i, name)) << i;
      out.push_back(name);
   }
   char name[32];
   EXPECT_FALSE(PlatWaveOut_GetProductName(count, name));
   return out;
}

} // namespace

TEST(PlatWaveOut, ThePlaybackPcmsOfTheFakeTree)
{
   TempRoot root;
   FakeDeviceTree tree(root.path());
   EXPECT_EQ(Outputs(), (std::vector<std::string>{"ALC892 Analog", "HDMI 0"}));
}

TEST(PlatWaveOut, NamesAreCutAtACharacterBoundary)
{
   TempRoot root;
   /* 30 ASCII bytes then "é" (2 bytes): 31 bytes would split it. */
   const std::string thirty(30, 'x');
   struct Case {
      std::string name, shown;
   } cases[] = {
      {"Short", "Short"},
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(40, 'b'), std::string(31, 'b')},
      {thirty + "\xC3\xA9" "tail", thirty},
      {std::string(29, 'y') + "\xC3\xA9" "tail", std::string(29, 'y') + "\xC3\xA9"},
   };
   std::string list;
   std::vector<std::string> expected;
   int device = 0;
   for (const Case &c : cases) {
      list += "00-0" + std::to_string(device++) + ": id : " + c.name + " : playback 1\n";
      expected.push_back(c.shown);
   }
   FakeDeviceTree::write(root.path("procfs/asound/pcm"), list);
   EXPECT_EQ(Outputs(), expected);
}

TEST(PlatWaveOut, NoPcmListNoOutputs)
{
   TempRoot root;
   EXPECT_EQ(PlatWaveOut_GetNumDevs(), 0u);
   char name[32];
   EXPECT_FALSE(PlatWaveOut_GetProductName(0, name));
}
