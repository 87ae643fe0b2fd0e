/*
 * rfbViewer_test.cpp --
 *
 *    The RFB client session of the console library against real servers
 *    (Xvnc at depth 24 and at depth 16, each started once for the program
 *    when a test first needs it):
 *    with the engine's list led by ZRLE, Hextile or Raw, the 32-bit
 *    pixels the guest framebuffer posts come to equal the root window as
 *    xwd reads it, after xsetroot tiled it with a known bitmap; the first
 *    update drives screen 0 to the server's size.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/mks/displayModel.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "remote-console/rfb/rfbClientSession.h"
#include "remote-console/rfb/rfbVendor.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"
#include "testsupport/tempRoot.h"
#include "testsupport/unixConnect.h"
#include "xvncServer.h"
#include "xwdImage.h"

namespace {

// The canvas and the server's screen share this size, so the canvas and the picture xwd reads can
// be compared as whole vectors.
const int kWidth = 96;
const int kHeight = 72;

/* The picture the posted pixel updates paint. */
struct Canvas {
   // The filler has a non-zero top byte while stored pixels are masked to 24 bits, so a pixel
   // nobody painted cannot pass for an expected one.
   std::vector<uint32_t> pixels = std::vector<uint32_t>((size_t)kWidth * kHeight, 0xDEADBEEF);
   int updates = 0;
};

// Copies the update's rectangle into the canvas. The source starts at the rectangle's own corner
// and its pitch counts bytes: with left 10 and top 5, screen pixel (12, 6) is read from row 1,
// index 2, and stored at 6 * 96 + 12 = 588.
int
OnPixels(void *ctx, DisplayMessage *msg, const DisplayRoute *)
{
   if (msg->code != DISPLAYMSG_PIXEL_UPDATE) {
      return 0;
   }
   Canvas *c = static_cast<Canvas *>(ctx);
   auto *u = reinterpret_cast<DisplayMsgPixelUpdate *>(msg);
   for (int y = msg->rect.top; y < msg->rect.bottom && y < kHeight; y++) {
      const uint32_t *row = reinterpret_cast<const uint32_t *>(
         u->pixels + (size_t)(y - msg->rect.top) * u->pitch);
      for (int x = msg->rect.left; x < msg->rect.right && x < kWidth; x++) {
         // The top byte is dropped because the expected pixels are 0x00RRGGBB.
         c->pixels[(size_t)y * kWidth + x] = row[x - msg->rect.left] & 0xFFFFFF;
      }
   }
   c->updates++;
   return 0;
}

const DisplayListenerOps kCanvasOps = {nullptr, nullptr, nullptr, nullptr, OnPixels, nullptr};

// A global because OnClosed gets no context. It is not reset between cases, so a close counted in
// one also fails the later ones.
int closedCount;

void
OnClosed(void)
{
   closedCount++;
}

// The parameter is the server's depth, then the encoding that leads the engine's list.
class RfbViewerTest : public ::testing::TestWithParam<std::tuple<int, int32_t>> {
protected:
   static void SetUpTestSuite()
   {
      // The poll loop belongs to the whole program, so it is set up only if nothing did so before.
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      Config_InstallLayers(nullptr);
   }
};

TEST_P(RfbViewerTest, ThePostedPixelsEqualTheServersRoot)
{
   int depth = std::get<0>(GetParam());
   int32_t lead = std::get<1>(GetParam());
   XvncServer *server = &XvncShared::Get(kWidth, kHeight, depth);
   ASSERT_TRUE(server->Up());
   /* A known picture on the root, in colours that survive 5:6:5. */
   const char *colours[][2] = {{"#f80818", "#08fc00"}, {"#0020f8", "#f8fcf8"},
                               {"#8040c0", "#183860"}};
   // Cases of one depth share a server, so each encoding draws its own colour pair; the picture
   // left by the case before cannot satisfy the comparison.
   int pick = lead == RFB_ENCODING_ZRLE ? 0 : lead == RFB_ENCODING_HEXTILE ? 1 : 2;
   std::string command = std::string("xsetroot -bitmap ") + RC_TESTDATA + "/pattern.xbm -fg '" +
                         colours[pick][0] + "' -bg '" + colours[pick][1] + "'";
   ASSERT_EQ(server->RunClient(command), 0);
   TempRoot root;
   std::string dump = root.path("root.xwd");
   ASSERT_EQ(server->RunClient("xwd -root -silent -out " + dump), 0);
   XwdImage expected;
   ASSERT_TRUE(XwdImage_Parse(TestSupport_ReadFile(dump), &expected));
   ASSERT_EQ(expected.width, kWidth);

   Canvas canvas;
   LogCapture log;
   RfbClientSession_SetEnds(nullptr, OnClosed);
   std::vector<int32_t> encodings = {lead, RFB_ENCODING_COPYRECT, RFB_ENCODING_RAW,
                                     RFB_ENCODING_DESKTOP_SIZE};
   // Raw already leads here; dropping index 2 keeps it from being listed twice and leaves Raw,
   // CopyRect, DesktopSize.
   if (lead == RFB_ENCODING_RAW) {
      encodings.erase(encodings.begin() + 2);
   }
   RfbClientSession_SetEngineEncodings(encodings.data(), (uint32_t)encodings.size());
   int s = TestSupport_ConnectUnix(server->Socket());
   ASSERT_GE(s, 0);
   SSLCheckRecord record = {};
   ASSERT_TRUE(RfbClientSession_Start(s, false, &record, false));
   ASSERT_TRUE(RfbClientSession_Finish());
   ASSERT_NE(DisplayListener_Add(&kCanvasOps, &canvas), nullptr);
   // Updates reach the canvas while this polls, possibly in several rectangles, so the whole
   // picture is compared until it matches or the bound passes.
   bool same = TestSupport_PollUntil([&] { return canvas.pixels == expected.pixels; }, 60);
   size_t differ = 0;
   for (size_t i = 0; i < expected.pixels.size(); i++) {
      differ += canvas.pixels[i] != expected.pixels[i] ? 1 : 0;
   }
   EXPECT_TRUE(same) << differ << " pixels differ; first expected 0x" << std::hex
                     << expected.pixels[0] << ", posted 0x" << canvas.pixels[0];
   // Equal pixels do not tell which encoding carried them; the log line does. The closing full
   // stop keeps a number from matching a longer one, as 5 would match 50.
   EXPECT_TRUE(log.Has("rectangles in encoding " + std::to_string(lead) + ".")) << log.Text();
   ASSERT_NE(Screen_Get(0), nullptr);
   EXPECT_EQ(Screen_Get(0)->width, kWidth);
   EXPECT_EQ(Screen_Get(0)->height, kHeight);
   RfbClientSessionInfo info;
   RfbClientSession_GetInfo(&info);
   // A depth 24 server is expected to be reported as 32, the size of its pixels; 16 stays 16.
   EXPECT_EQ(info.depth, depth == 24 ? 32 : 16);
   // The listener holds a pointer to the canvas on this stack, so it is removed before the test
   // returns.
   DisplayListener_Remove(&kCanvasOps, &canvas);
   RfbClientSession_Stop();
   // Checked after the stop: neither the session's run nor ending it from this side may call
   // OnClosed.
   EXPECT_EQ(closedCount, 0);
}

// Two depths by three encodings give six cases.
INSTANTIATE_TEST_SUITE_P(DepthsAndEncodings, RfbViewerTest,
                         ::testing::Combine(::testing::Values(24, 16),
                                            ::testing::Values(RFB_ENCODING_ZRLE,
                                                              RFB_ENCODING_HEXTILE,
                                                              RFB_ENCODING_RAW)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int32_t>> &info) {
                            // Test names must be unique, so both parameters go in: 16 with Hextile
                            // gives Depth16Hextile.
                            int32_t e = std::get<1>(info.param);
                            return "Depth" + std::to_string(std::get<0>(info.param)) +
                                   (e == RFB_ENCODING_ZRLE      ? "Zrle"
                                    : e == RFB_ENCODING_HEXTILE ? "Hextile"
                                                                : "Raw");
                         });

}  // namespace
