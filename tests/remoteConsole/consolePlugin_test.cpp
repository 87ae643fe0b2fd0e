/*
 * consolePlugin_test.cpp --
 *
 *    Mode 3 between real processes: consoleHost starts remote-console with
 *    the test plug-in configured, which forces mode 3 whatever -P says.
 *    The connection text of the preference reaches the plug-in's connect
 *    and no log line; the plug-in's screen mode and rectangle reach the
 *    screenshot file; the display plug-ins of the directory see the
 *    screen's changes (the one that cannot be loaded is warned about);
 *    the plug-in's disconnected notification ends the console with the
 *    reason as its status.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "childProcess.h"
#include "testsupport/pngRead.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"

namespace {

class PluginConsole {
public:
   /* The connection text from the preference, or (fromCarrier) as the carrier's one line. */
   PluginConsole(const TempRoot &root, const std::string &argument, bool fromCarrier = false)
      : log_(root.path("rc.log")), shot_(root.path("screen.png")), calls_(root.path("calls.txt")),
        host_({CONSOLE_HOST, REMOTE_CONSOLE, "none", "--block", fromCarrier ? "line" : "none",
               "--text-a", "Carried-5519", "--mode", "1", "--log", log_, "--", "-s",
               "remoteConsole.plugin.name=rcTestPlugin", "-s",
               std::string("remoteConsole.plugin.dir=") + RC_PLUGIN_DIR, "-s",
               fromCarrier ? "remoteConsole.plugin.other=1"
                           : "remoteConsole.plugin.connection=Sesame-7731",
               "-s",
               "remoteConsole.plugin.argument=record=" + calls_ + ";" + argument, "-s",
               "remoteConsole.screenshot.path=" + shot_, "-s",
               "remoteConsole.screenshot.interval=1", "-s",
               std::string("remoteConsole.displayPlugins.dir=") + RC_PLUGIN_DIR + "/display"})
   {
   }
   ~PluginConsole() { host_.Stop(); }
   ChildProcess &Host() { return host_; }
   std::string Log() const { return TestSupport_ReadFile(log_); }
   std::string Calls() const { return TestSupport_ReadFile(calls_); }
   const std::string &Shot() const { return shot_; }

private:
   std::string log_;
   std::string shot_;
   std::string calls_;
   ChildProcess host_;
};

TEST(ConsolePluginTest, ThePluginsScreenReachesTheScreenshotAndTheDisplayPlugins)
{
   TempRoot root;
   PluginConsole console(root, "connected;notify;draw=20c040");
   PngPixels png;
   ASSERT_TRUE(TestSupport_WaitUntil([&] {
      return PngPixels_Parse(TestSupport_ReadFile(console.Shot()), &png) && png.width == 32 &&
             png.height == 16;
   })) << console.Log();
   for (uint32_t p : png.pixels) {
      ASSERT_EQ(p, 0x20C040u);
   }
   std::string calls = console.Calls();
   EXPECT_NE(calls.find("connect ctx Sesame-7731\n"), std::string::npos) << calls;
   EXPECT_NE(calls.find("drew 1\n"), std::string::npos) << calls;
   std::string log = console.Log();
   EXPECT_EQ(log.find("Sesame"), std::string::npos) << log;
   EXPECT_NE(log.find("RC: mode 3 (display plug-in)."), std::string::npos) << log;
   EXPECT_NE(log.find("PlugIn: display values 0 65535000 1000."), std::string::npos) << log;
   EXPECT_NE(log.find("libzzBroken.so\" cannot be loaded"), std::string::npos) << log;
   /* Both display plug-ins saw the new mode and the update of the plug-in's rectangle. */
   for (const char *name : {"rcDisplay_a44caps", "rcDisplay_b64nocaps"}) {
      std::string seen;
      EXPECT_TRUE(TestSupport_WaitUntil([&] {
         seen = TestSupport_ReadFile(root.path(std::string(name) + ".calls"));
         return seen.find("mode 32 16") != std::string::npos &&
                seen.find("update 0 0 32 16 ctx") != std::string::npos;
      })) << name
          << "\n"
          << seen;
   }
   console.Host().Write("quit\n");
}

TEST(ConsolePluginTest, WithoutThePreferenceTheTextIsTheCarriersLine)
{
   TempRoot root;
   PluginConsole console(root, "connected;end=3", true);
   EXPECT_EQ(console.Host().WaitForLine("EXIT"), "EXIT 3") << console.Log();
   /* The line keeps its newline. */
   EXPECT_NE(console.Calls().find("connect ctx Carried-5519\n\n"), std::string::npos)
      << console.Calls();
   EXPECT_EQ(console.Log().find("Carried"), std::string::npos) << console.Log();
}

TEST(ConsolePluginTest, TheDisconnectedNotificationEndsWithItsReason)
{
   TempRoot root;
   PluginConsole console(root, "connected;end=7");
   EXPECT_EQ(console.Host().WaitForLine("EXIT"), "EXIT 7") << console.Log();
   std::string calls = console.Calls();
   EXPECT_NE(calls.find("end 7\nshutdown\n"), std::string::npos) << calls;
   EXPECT_NE(console.Log().find("the server ended the session for inactivity (7)"),
             std::string::npos)
      << console.Log();
}

}  // namespace
