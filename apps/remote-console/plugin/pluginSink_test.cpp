/*
 * pluginSink_test.cpp --
 *
 *    The display plug-in sink with the test display plug-ins of
 *    tests/rcPlugins: which optional operations a table of 44 and one of
 *    64 bytes get, the capabilities with and without their entry, the
 *    forwarders' context, the poll that stops at once and the one that
 *    comes back after its delay, and a file that cannot be loaded.
 */
#include "remote-console/plugin/pluginSink.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"
#include "testsupport/tempRoot.h"

namespace {

const std::string kDir = RC_PLUGIN_DIR "/display/";

bool
RunUntil(const std::function<bool()> &cond)
{
   return TestSupport_PollUntil(cond);
}

class PluginSinkTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
   }
   std::string Calls(const char *name) const
   {
      return TestSupport_ReadFile(root_.path(std::string(name) + ".calls"));
   }
   TempRoot root_;
};

TEST_F(PluginSinkTest, TheTableSizeDecidesTheOptionalOperations)
{
   PluginSink *small = PluginSink_Create((kDir + "librcDisplay_a44caps.so").c_str());
   ASSERT_NE(small, nullptr);
   EXPECT_NE(small->sink.showCursor, nullptr);
   EXPECT_EQ(small->sink.fillRect, nullptr);
   EXPECT_EQ(small->sink.copyRect, nullptr);
   EXPECT_EQ(small->sink.op18, nullptr);
   EXPECT_EQ(small->sink.videoFrame, nullptr);
   EXPECT_EQ(small->sink.caps.flags, 0x05u);
   EXPECT_EQ(small->sink.caps.depth, 24u);
   EXPECT_EQ(small->sink.caps.bitsPerPixel, 32u);

   PluginSink *large = PluginSink_Create((kDir + "librcDisplay_b64nocaps.so").c_str());
   ASSERT_NE(large, nullptr);
   EXPECT_NE(large->sink.showCursor, nullptr);
   EXPECT_NE(large->sink.fillRect, nullptr);
   EXPECT_NE(large->sink.copyRect, nullptr);
   EXPECT_NE(large->sink.op18, nullptr);
   EXPECT_NE(large->sink.videoFrame, nullptr);
   /* Without a capabilities entry: every mode unconverted. */
   EXPECT_EQ(large->sink.caps.flags, 0x1Fu);
   EXPECT_EQ(large->sink.caps.depth, 0u);

   /* The forwarders pass the plug-in's own context. */
   small->sink.updateRect(&small->sink, 1, 2, 3, 4);
   EXPECT_NE(Calls("rcDisplay_a44caps").find("update 1 2 3 4 ctx"), std::string::npos);
   EXPECT_TRUE(large->sink.fillRect(&large->sink, 0, 0, 0, 0, 0, 0, 1, 1));

   /* The 44-byte one polls again after each delay until it answers -1; the other stops at once. */
   ASSERT_TRUE(RunUntil([&] {
      return Calls("rcDisplay_a44caps").find("poll 4") != std::string::npos;
   }));
   EXPECT_EQ(Calls("rcDisplay_b64nocaps").find("poll 2"), std::string::npos);
   EXPECT_NE(Calls("rcDisplay_b64nocaps").find("poll 1"), std::string::npos);
   for (int i = 0; i < 5; i++) {
      Poll_LoopOnce(0, 2000, nullptr);
   }
   EXPECT_EQ(Calls("rcDisplay_a44caps").find("poll 5"), std::string::npos);
   EXPECT_EQ(Calls("rcDisplay_b64nocaps").find("poll 2"), std::string::npos);

   small->sink.release(&small->sink);
   large->sink.release(&large->sink);
   free(small);
   free(large);
   EXPECT_NE(Calls("rcDisplay_a44caps").find("unload ctx"), std::string::npos);
   EXPECT_NE(Calls("rcDisplay_b64nocaps").find("unload ctx"), std::string::npos);
}

TEST_F(PluginSinkTest, APluginThatCannotLoadGetsNoSink)
{
   LogCapture log;
   EXPECT_EQ(PluginSink_Create((kDir + "libzzBroken.so").c_str()), nullptr);
   EXPECT_EQ(PluginSink_Create((kDir + "libnothere.so").c_str()), nullptr);
   EXPECT_EQ(log.Count("cannot be loaded"), 2u) << log.Text();
}

}  // namespace
