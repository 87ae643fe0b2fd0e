/*
 * consoleScreenshot_test.cpp --
 *
 *    The console's periodic screenshot file as real processes make it:
 *    consoleHost starts remote-console against Xvnc with a screenshot path
 *    and a one-second interval. The PNG file passes pngcheck and, decoded,
 *    equals the xwd image of the root pixel for pixel; after xsetroot
 *    changes the root a new file follows; while nothing changes the
 *    console captures nothing (its logged capture count stays); a scale of
 *    0.5 with the nearest filter gives a half-size file of every second
 *    pixel of the root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "childProcess.h"
#include "testsupport/pngRead.h"
#include "testsupport/tempRoot.h"
#include "testsupport/waitUntil.h"
#include "xvncServer.h"
#include "xwdImage.h"

namespace {

/* The root scaled by a half with the nearest filter: every second pixel from (0, 0). */
XwdImage
HalfNearest(const XwdImage &in)
{
   XwdImage out;
   out.width = in.width / 2;
   out.height = in.height / 2;
   for (int y = 0; y < out.height; y++) {
      for (int x = 0; x < out.width; x++) {
         out.pixels.push_back(in.pixels[(size_t)(2 * y) * in.width + 2 * x]);
      }
   }
   return out;
}

bool
FileEquals(const std::string &path, const XwdImage &want)
{
   PngPixels png;
   return PngPixels_Parse(TestSupport_ReadFile(path), &png) && (int)png.width == want.width &&
          (int)png.height == want.height && png.pixels == want.pixels;
}

/* How many captures the console's log reports. */
int
Captures(const std::string &log)
{
   int n = 0;
   for (size_t at = log.find("Screenshot: capture "); at != std::string::npos;
        at = log.find("Screenshot: capture ", at + 1)) {
      n++;
   }
   return n;
}

class ScreenshotConsole {
public:
   ScreenshotConsole(const TempRoot &root, const XvncServer &server,
                     const std::vector<std::string> &settings)
      : log_(root.path("rc.log")), shot_(root.path("screen.png")), host_([&] {
           std::vector<std::string> args = {CONSOLE_HOST, REMOTE_CONSOLE, server.Spec(), "--log",
                                            log_, "--", "-s",
                                            "remoteConsole.screenshot.path=" + shot_, "-s",
                                            "remoteConsole.screenshot.interval=1"};
           for (const std::string &s : settings) {
              args.push_back("-s");
              args.push_back(s);
           }
           return args;
        }())
   {
   }
   ~ScreenshotConsole() { host_.Stop(); }
   ScreenshotConsole(const ScreenshotConsole &) = delete;
   ScreenshotConsole &operator=(const ScreenshotConsole &) = delete;

   bool Connected() { return !host_.WaitForLine("FLAG connected true").empty(); }
   const std::string &Shot() const { return shot_; }
   std::string Log() const { return TestSupport_ReadFile(log_); }

private:
   std::string log_;
   std::string shot_;
   ChildProcess host_;
};

TEST(ConsoleScreenshotTest, TheFileEqualsTheRootAndFollowsItsChangesOnly)
{
   XvncServer &server = XvncShared::Get(64, 48, 24);
   ASSERT_TRUE(server.Up());
   ASSERT_EQ(server.RunClient(std::string("xsetroot -bitmap ") + RC_TESTDATA +
                              "/pattern.xbm -fg '#f80818' -bg '#08fc00'"),
             0);
   TempRoot root;
   XwdImage first = XvncRootImage(server, root);
   ScreenshotConsole console(root, server, {});
   ASSERT_TRUE(console.Connected()) << console.Log();
   ASSERT_TRUE(TestSupport_WaitUntil([&] { return FileEquals(console.Shot(), first); }))
      << console.Log();
   EXPECT_TRUE(RunCommand("pngcheck -q " + console.Shot()));

   /* A whole interval passes without a capture: the timer finds no change and says so. */
   int captured = 0;
   ASSERT_TRUE(TestSupport_WaitUntil([&] {
      std::string log = console.Log();
      captured = Captures(log);
      return log.find("no change since capture " + std::to_string(captured) + ".") !=
             std::string::npos;
   })) << console.Log();

   ASSERT_EQ(server.RunClient("xsetroot -solid '#3060c0'"), 0);
   XwdImage second = XvncRootImage(server, root);
   ASSERT_NE(second.pixels, first.pixels);
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return FileEquals(console.Shot(), second); }))
      << console.Log();
   /* The log line of a capture follows its file. */
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return Captures(console.Log()) > captured; }))
      << console.Log();
   EXPECT_TRUE(RunCommand("pngcheck -q " + console.Shot()));
}

TEST(ConsoleScreenshotTest, AHalfScaleGivesEverySecondPixelWithTheNearestFilter)
{
   XvncServer &server = XvncShared::Get(64, 48, 24);
   ASSERT_TRUE(server.Up());
   ASSERT_EQ(server.RunClient(std::string("xsetroot -bitmap ") + RC_TESTDATA +
                              "/pattern.xbm -fg '#0020f8' -bg '#f8fcf8'"),
             0);
   TempRoot root;
   XwdImage want = HalfNearest(XvncRootImage(server, root));
   ASSERT_EQ(want.width, 32);
   ScreenshotConsole console(root, server,
                             {"remoteConsole.screenshot.factor=0.5",
                              "remoteConsole.screenshot.filter=0"});
   ASSERT_TRUE(console.Connected()) << console.Log();
   EXPECT_TRUE(TestSupport_WaitUntil([&] { return FileEquals(console.Shot(), want); }))
      << console.Log();
   EXPECT_TRUE(RunCommand("pngcheck -q " + console.Shot()));
}

}  // namespace
