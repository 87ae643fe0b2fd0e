/*
 * rfbClientSession_test.cpp --
 *
 *    The RFB client session against a scripted server on the other end
 *    of a socket pair, byte for byte: the handshake, the SetEncodings
 *    lists for a table of option settings, the update requests (the one
 *    after a resize non-incremental), ClientCutText and the vendor key
 *    and pointer messages, sends queued over a reconnection and their
 *    limit, the colour map's range, the stride of a narrow frame buffer,
 *    video frames with their plane offsets and a short one dropped, and
 *    the pointer repeat limit.
 */
#include "remote-console/rfb/rfbClientSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/mks/displayModel.h"
#include "misc/hostinfo.h"
#include "platform/platClipboard.h"
#include "platform/platGdiRaster.h"
#include "platform/platInput.h"
#include "pollDefault/poll.h"
#include "remote-console/display/converter.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/forwardingSink.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/input/mouseHook.h"
#include "remote-console/input/polledInput.h"
#include "remote-console/rcStartup.h"
#include "remote-console/render/glInfo.h"
#include "remote-console/rcWindow.h"
#include "thread/vthread.h"
#include "remote-console/rfb/rfbVendor.h"
#include "remote-console/rfb/rfbTestBytes.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

const Bytes kFormat32 = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
const Bytes kFormat8Mapped = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

int closedCount;

void
OnClosed(void)
{
   closedCount++;
}

/* The server's end of the pair, played by the test on the poll loop. */
class ScriptedServer {
public:
   ScriptedServer()
   {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      client_ = sv[0];
      server_ = sv[1];
   }
   ~ScriptedServer()
   {
      if (server_ >= 0) {
         close(server_);
      }
   }
   int TakeClientEnd()
   {
      int s = client_;
      client_ = -1;
      return s;
   }
   void Send(const Bytes &bytes)
   {
      ASSERT_EQ(write(server_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
   }
   /* The next n bytes the client sent (fewer at its end), running the poll loop (at most 30 s). */
   Bytes Read(size_t n)
   {
      Bytes out;
      uint64_t end = Hostinfo_SystemTimerUs() + 30000000ull;
      while (out.size() < n && Hostinfo_SystemTimerUs() < end) {
         uint8_t buf[65536];
         ssize_t got = recv(server_, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
         if (got > 0) {
            out.insert(out.end(), buf, buf + got);
            continue;
         }
         if (got == 0) {
            break;   /* the client closed its end */
         }
         Poll_LoopOnce(0, 10000, nullptr);
      }
      return out;
   }
   /* Runs the poll loop until cond holds (at most 30 s). */
   static bool RunUntil(const std::function<bool()> &cond)
   {
      uint64_t end = Hostinfo_SystemTimerUs() + 30000000ull;
      while (!cond() && Hostinfo_SystemTimerUs() < end) {
         Poll_LoopOnce(0, 10000, nullptr);
      }
      return cond();
   }
   void Close()
   {
      close(server_);
      server_ = -1;
   }

   /* Version 3.8, security None, the server's init; the client's replies checked. */
   void Handshake(uint16_t width, uint16_t height, const Bytes &format)
   {
      Send({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
      EXPECT_EQ(Read(12), Bytes({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}));
      Send({1, 1});
      EXPECT_EQ(Read(1), Bytes({1}));
      Send(Be32(0));
      EXPECT_EQ(Read(1), Bytes({1}));   /* shared */
      Send(Cat({Be16(width), Be16(height), format, Be32(4), {'t', 'e', 's', 't'}}));
   }

   /* SetEncodings: its list. */
   std::vector<int32_t> ReadEncodings()
   {
      Bytes head = Read(4);
      EXPECT_EQ(head.size(), 4u);
      EXPECT_EQ(head[0], 2);
      uint32_t n = (uint32_t)(head[2] << 8 | head[3]);
      Bytes body = Read(4 * n);
      std::vector<int32_t> list;
      for (uint32_t i = 0; i < n && 4 * i + 3 < body.size(); i++) {
         list.push_back((int32_t)((uint32_t)body[4 * i] << 24 | (uint32_t)body[4 * i + 1] << 16 |
                                  (uint32_t)body[4 * i + 2] << 8 | body[4 * i + 3]));
      }
      return list;
   }

private:
   int client_ = -1;
   int server_ = -1;
};

class RfbClientSessionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      Config_InstallLayers(nullptr);
   }
   void SetUp() override
   {
      RfbClientSession_SetEnds(nullptr, OnClosed);
      closedCount = 0;
   }
   void TearDown() override
   {
      RfbClientSession_Stop();
      for (const char *name :
           {RFB_SETTING_IMMEDIATE_DAMAGE, RFB_SETTING_DROP_GROUP, RFB_SETTING_DROP_72,
            RFB_SETTING_DROP_12, RFB_SETTING_DROP_11, RFB_SETTING_DROP_64,
            RFB_SETTING_REPEAT_LIMIT, RFB_SETTING_REPEAT_LIMIT_BUTTONS}) {
         Config_ParseSetting((std::string(name) + "=0").c_str(), true);
      }
      Config_ParseSetting(RFB_SETTING_ALLOW_ZRLE "=TRUE", true);
   }
   /* Starts the session on the pair and runs the handshake; the first update request read. */
   void Connect(ScriptedServer &server, uint16_t width = 16, uint16_t height = 8,
                const Bytes &format = kFormat32, std::vector<int32_t> *encodings = nullptr)
   {
      SSLCheckRecord record = {};
      ASSERT_TRUE(RfbClientSession_Start(server.TakeClientEnd(), false, &record, false));
      ASSERT_TRUE(RfbClientSession_Finish());
      server.Handshake(width, height, format);
      std::vector<int32_t> list = server.ReadEncodings();
      if (encodings != nullptr) {
         *encodings = list;
      }
      Bytes request = server.Read(10);
      EXPECT_EQ(request, Cat({{3, 1}, Be16(0), Be16(0), Be16(width), Be16(height)}));
   }
};

TEST_F(RfbClientSessionTest, TheEncodingsFollowTheOptionSettings)
{
   const std::vector<int32_t> group = {0x50514B6C, 0x50514B6D, 0x50514B6E, 0x50514B6F,
                                       0x50514B71, 0x50514B73, 0x50514B74, 0x50514B75,
                                       0x50514B76, 0x50514B77, 0x50514B78, 0x50514B79};
   auto with = [&](std::vector<int32_t> head) {
      head.insert(head.end(), group.begin(), group.end());
      return head;
   };
   struct Case {
      std::vector<std::string> settings;
      std::vector<int32_t> list;
   };
   const Case cases[] = {
      {{},
       with({16, 0x50514B10, 5, 2, 1, 0, -239, -223, 0x50514B64, 0x50514B72, 0x50514B12,
             0x50514B11})},
      {{RFB_SETTING_ALLOW_ZRLE "=FALSE"},
       with({5, 2, 1, 0, -239, -223, 0x50514B64, 0x50514B72, 0x50514B12, 0x50514B11})},
      {{RFB_SETTING_DROP_64 "=TRUE", RFB_SETTING_DROP_72 "=TRUE"},
       with({16, 0x50514B10, 5, 2, 1, 0, -239, -223, 0x50514B12, 0x50514B11})},
      {{RFB_SETTING_DROP_12 "=TRUE", RFB_SETTING_DROP_11 "=TRUE", RFB_SETTING_DROP_GROUP "=TRUE"},
       {16, 0x50514B10, 5, 2, 1, 0, -239, -223, 0x50514B64, 0x50514B72}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings[0]);
      for (const std::string &s : c.settings) {
         Config_ParseSetting(s.c_str(), true);
      }
      ScriptedServer server;
      std::vector<int32_t> list;
      Connect(server, 16, 8, kFormat32, &list);
      EXPECT_EQ(list, c.list);
      TearDown();
   }
}

TEST_F(RfbClientSessionTest, OnlyTheRequestAfterAResizeIsNotIncremental)
{
   ScriptedServer server;
   Connect(server);
   /* DesktopSize to 20 x 10: the request for the new size is not incremental. */
   server.Send(Cat({{0, 0}, Be16(1), Be16(0), Be16(0), Be16(20), Be16(10),
                    Be32((uint32_t)RFB_ENCODING_DESKTOP_SIZE)}));
   EXPECT_EQ(server.Read(10), Cat({{3, 0}, Be16(0), Be16(0), Be16(20), Be16(10)}));
   /* That update's end asks for the next one. */
   EXPECT_EQ(server.Read(10), Cat({{3, 1}, Be16(0), Be16(0), Be16(20), Be16(10)}));
   /* A raw rectangle and the end of the update: the next one is incremental again. */
   Bytes pixels(2 * 1 * 4, 0x11);
   server.Send(Cat({{0, 0}, Be16(1), Be16(3), Be16(4), Be16(2), Be16(1),
                    Be32(RFB_ENCODING_RAW), pixels}));
   EXPECT_EQ(server.Read(10), Cat({{3, 1}, Be16(0), Be16(0), Be16(20), Be16(10)}));
   RfbClientSessionInfo info;
   RfbClientSession_GetInfo(&info);
   EXPECT_EQ(info.width, 20);
   EXPECT_EQ(info.frameBuffer[4 * info.stride + 3 * 4], 0x11);
}

TEST_F(RfbClientSessionTest, ClientMessagesByteForByte)
{
   ScriptedServer server;
   Connect(server);
   RfbClientSession_SendClipboard("hello", 5);
   RfbClientSession_SendClipboard("", 0);   /* nothing */
   RfbClientSession_SendKey(0x1C, true);
   RfbClientSession_SendKey(0x11D, false);
   PointerEvent event = {};
   event.x = 5;
   event.y = 6;
   event.dx = 2;
   event.dy = 3;
   event.wheel = -1;
   event.left = 1;
   event.right = 1;
   RfbClientSession_SendPointer(&event);
   RfbClientSession_SetPointerPosition(100, 200);
   RfbClientSession_PointerLeft();
   Bytes expected = Cat({
      {6, 0, 0, 0}, Be32(5), {'h', 'e', 'l', 'l', 'o'},
      {127, 0}, Be16(8), Be16(0x1C), {1, 0},
      {127, 0}, Be16(8), Be16(0x11D), {0, 0},
      {127, 1}, Be16(24), Be32(5), Be32(6), Be32(2), Be32((uint32_t)-3), Be16(0xFFFF), Be16(0x5),
      {127, 1}, Be16(24), Be32(100), Be32(200), Be32(0), Be32(0), Be16(0), Be16(0x10),
      {127, 1}, Be16(24), Be32((uint32_t)-100), Be32((uint32_t)-100), Be32(0), Be32(0), Be16(0),
      Be16(0x20),
   });
   EXPECT_EQ(server.Read(expected.size()), expected);
}

TEST_F(RfbClientSessionTest, SendsQueuedOverAReconnectionGoOutInOrder)
{
   ScriptedServer first;
   Connect(first);
   first.Close();
   ASSERT_TRUE(ScriptedServer::RunUntil([] { return closedCount == 1; }));
   for (int i = 0; i < RFB_SEND_QUEUE_MAX; i++) {
      RfbClientSession_SendKey((uint16_t)i, true);
   }
   RfbClientSessionInfo info;
   RfbClientSession_GetInfo(&info);
   EXPECT_EQ(info.queuedCount, 500u);
   EXPECT_FALSE(info.connected);

   ScriptedServer second;
   SSLCheckRecord record = {};
   ASSERT_TRUE(RfbClientSession_Start(second.TakeClientEnd(), false, &record, true));
   second.Handshake(16, 8, kFormat32);
   EXPECT_FALSE(second.ReadEncodings().empty());
   Bytes keys = second.Read(8 * RFB_SEND_QUEUE_MAX);
   ASSERT_EQ(keys.size(), 8u * RFB_SEND_QUEUE_MAX);
   for (int i = 0; i < RFB_SEND_QUEUE_MAX; i++) {
      EXPECT_EQ(Bytes(keys.begin() + 8 * i, keys.begin() + 8 * i + 8),
                Cat({{127, 0}, Be16(8), Be16((uint32_t)i), {1, 0}}))
         << i;
   }
   EXPECT_EQ(second.Read(10), Cat({{3, 1}, Be16(0), Be16(0), Be16(16), Be16(8)}));
   RfbClientSession_GetInfo(&info);
   EXPECT_EQ(info.queuedCount, 0u);
}

TEST_F(RfbClientSessionTest, AReconnectionReplacesAConnectionThatStillStands)
{
   ScriptedServer first;
   Connect(first);
   ScriptedServer second;
   SSLCheckRecord record = {};
   ASSERT_TRUE(RfbClientSession_Start(second.TakeClientEnd(), false, &record, true));
   /* The first server sees its connection end; the second one gets the handshake. */
   EXPECT_TRUE(first.Read(1).empty());
   second.Handshake(16, 8, kFormat32);
   EXPECT_FALSE(second.ReadEncodings().empty());
   EXPECT_EQ(second.Read(10), Cat({{3, 1}, Be16(0), Be16(0), Be16(16), Be16(8)}));
   EXPECT_EQ(closedCount, 0);
}

TEST_F(RfbClientSessionTest, ANarrowFrameBufferHasAStrideOf32)
{
   ScriptedServer server;
   Connect(server, 1, 1, kFormat8Mapped);
   RfbClientSessionInfo info;
   RfbClientSession_GetInfo(&info);
   EXPECT_EQ(info.stride, 32u);
   EXPECT_EQ(info.depth, 8);
   /* A colour map of all 256 entries is taken. */
   Bytes entries;
   for (int i = 0; i < 256; i++) {
      Bytes e = Cat({Be16(0xFF00), Be16(0), Be16((uint32_t)i << 8)});
      entries.insert(entries.end(), e.begin(), e.end());
   }
   LogCapture log;
   server.Send(Cat({{1, 0}, Be16(0), Be16(256), entries}));
   server.Send(Cat({{0, 0}, Be16(1), Be16(0), Be16(0), Be16(1), Be16(1), Be32(0), {7}}));
   EXPECT_EQ(server.Read(10), Cat({{3, 1}, Be16(0), Be16(0), Be16(1), Be16(1)}));
   EXPECT_FALSE(log.Has("colour map entries up to"));
}

struct VideoSeen {
   uint32_t code = 0;
   int32_t lumaPitch = 0, chroma1Pitch = 0;
   ptrdiff_t chroma1 = 0, chroma2 = 0;
   int count = 0;
};

int
OnVideo(void *ctx, DisplayMessage *msg, const DisplayRoute *)
{
   if (msg->code == DISPLAYMSG_IMAGE_YUV420) {
      auto *m = reinterpret_cast<DisplayMsgImage3 *>(msg);
      VideoSeen *seen = static_cast<VideoSeen *>(ctx);
      seen->code = msg->code;
      seen->lumaPitch = m->lumaPitch;
      seen->chroma1Pitch = m->chroma1Pitch;
      seen->chroma1 = m->chroma1 - m->luma;
      seen->chroma2 = m->chroma2 - m->luma;
      seen->count++;
   }
   return 0;
}

const DisplayListenerOps kVideoOps = {nullptr, nullptr, nullptr, nullptr, OnVideo, nullptr};

Bytes
VideoFrame(uint32_t dataLength, uint32_t carried)
{
   Bytes body = Cat({{2, 1, 2, 0}, Be32((uint32_t)-1), Be16(10), Be16(6), Be16(1), Be16(2),
                     Be16(10), Be16(6), Be32(dataLength), Bytes(carried, 0x80)});
   return Cat({{127, RFB_VENDOR_VIDEO_FRAME}, Be16((uint32_t)body.size() + 4), body});
}

TEST_F(RfbClientSessionTest, VideoFramesAreCheckedAgainstTheirPlanes)
{
   ScriptedServer server;
   Connect(server);
   VideoSeen seen;
   ASSERT_NE(DisplayListener_Add(&kVideoOps, &seen), nullptr);
   /* 10 x 6 of type 2: luma 12 a row, chroma 8 a row, 12 x 6 + 2 x 8 x 3 = 120 bytes. */
   LogCapture log;
   server.Send(VideoFrame(120, 120));
   server.Send(VideoFrame(119, 119));
   server.Send(Cat({{0, 0}, Be16(0)}));   /* an empty update: its request follows the frames */
   server.Read(10);
   EXPECT_EQ(seen.count, 1);
   EXPECT_EQ(seen.lumaPitch, 12);
   EXPECT_EQ(seen.chroma1Pitch, 8);
   EXPECT_EQ(seen.chroma1, 72);
   EXPECT_EQ(seen.chroma2, 96);
   EXPECT_TRUE(log.Has("has 119 bytes of 120; dropped")) << log.Text();
   DisplayListener_Remove(&kVideoOps, &seen);
}

/*
 * A video frame with a key colour shows only where the frame buffer holds
 * that colour: a consumer that wants 16-bit pixels and has no overlays of
 * its own gets the frame composited by its converter, whose overlay then
 * covers the key-coloured pixels inside the destination and nothing else.
 */
TEST_F(RfbClientSessionTest, AKeyedVideoFrameCoversOnlyItsKeyColouredPixels)
{
   ScriptedServer server;
   Connect(server);
   std::vector<std::string> log;
   RecordingSink *viewer = rig::NewSink("c", &log);
   viewer->sink.caps.depth = 16;
   viewer->sink.caps.bitsPerPixel = 16;
   viewer->sink.caps.flags = SINKCAP_PALETTE_OK;
   HubAttachment *attachment = DisplayHub_Attach(Display_GetHub(), HUB_KIND_VIEWER, &viewer->sink);
   ASSERT_NE(attachment, nullptr);
   ASSERT_EQ(attachment->source->kind, HUB_KIND_CONVERTER);
   Converter *conv = reinterpret_cast<Converter *>(ForwardingSink_Converter(attachment->source->sink));

   /* Magenta at four pixels of the 4 x 2 destination at (2, 1), grey elsewhere. */
   const uint32_t kKey = 0xFF00FF;
   const std::vector<std::pair<int, int>> keyed = {{3, 1}, {4, 1}, {2, 2}, {5, 2}};
   Bytes pixels;
   for (int y = 0; y < 8; y++) {
      for (int x = 0; x < 16; x++) {
         bool key = std::find(keyed.begin(), keyed.end(), std::make_pair(x, y)) != keyed.end();
         uint32_t v = key ? kKey : 0x404040;
         pixels.insert(pixels.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), 0});
      }
   }
   server.Send(Cat({{0, 0}, Be16(1), Be16(0), Be16(0), Be16(16), Be16(8), Be32(0), pixels}));
   server.Read(10);

   /* Stream 0, active, YUY2 of 4 x 2 shown at (2, 1) as 4 x 2, keyed on magenta. */
   Bytes body = Cat({{0, 1, 1, 0}, Be32(kKey), Be16(4), Be16(2), Be16(2), Be16(1), Be16(4),
                     Be16(2), Be32(16), Bytes(16, 0x80)});
   server.Send(Cat({{127, RFB_VENDOR_VIDEO_FRAME}, Be16((uint32_t)body.size() + 4), body}));
   server.Send(Cat({{0, 0}, Be16(0)}));
   server.Read(10);

   ASSERT_TRUE(conv->overlays[0].inUse);
   std::vector<std::pair<int, int>> covered;
   for (const RegionBox &b : conv->overlays[0].visible.boxes) {
      for (int y = b.rect.top; y < b.rect.bottom; y++) {
         for (int x = b.rect.left; x < b.rect.right; x++) {
            covered.push_back({x, y});
         }
      }
   }
   std::sort(covered.begin(), covered.end(), [](auto a, auto b) {
      return std::make_pair(a.second, a.first) < std::make_pair(b.second, b.first);
   });
   EXPECT_EQ(covered, keyed);

   /* The inactive frame ends the stream; then the viewer leaves. */
   Bytes off = Cat({{0, 0, 1, 0}, Be32(kKey), Be16(4), Be16(2), Be16(2), Be16(1), Be16(4),
                    Be16(2), Be32(0)});
   server.Send(Cat({{127, RFB_VENDOR_VIDEO_FRAME}, Be16((uint32_t)off.size() + 4), off}));
   server.Send(Cat({{0, 0}, Be16(0)}));
   server.Read(10);
   DisplayHub_Detach(Display_GetHub(), attachment);   /* the hub frees the viewer */
}

TEST_F(RfbClientSessionTest, UnchangedAbsoluteEventsAreSentOnceInFourWithALimitOf3)
{
   Config_ParseSetting(RFB_SETTING_REPEAT_LIMIT "=3", true);
   ScriptedServer server;
   Connect(server);
   PointerEvent event = {};
   event.absolute = 1;
   for (int i = 0; i < 8; i++) {
      event.x = i;
      RfbClientSession_SendPointer(&event);
   }
   /* Events 3 and 7 go (three skipped before each); a changed button set goes at once. */
   event.left = 1;
   event.x = 9;
   RfbClientSession_SendPointer(&event);
   RfbClientSession_SendKey(1, true);   /* a marker after the last pointer message */
   Bytes got = server.Read(3 * 24 + 8);
   ASSERT_EQ(got.size(), 3u * 24 + 8);
   EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 8), Be32(3));
   EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 32), Be32(7));
   EXPECT_EQ(Bytes(got.begin() + 52, got.begin() + 56), Be32(9));
   EXPECT_EQ(got[72], 127);
   EXPECT_EQ(got[73], 0);
}

using RfbClientSessionDeathTest = RfbClientSessionTest;

TEST_F(RfbClientSessionDeathTest, FatalFailuresEndTheProcessWithZeroAndAMessage)
{
   EXPECT_EXIT(
      {
         RfbClientSession_SetEnds(nullptr, OnClosed);
         ScriptedServer server;
         Connect(server, 1, 1, kFormat8Mapped);
         Bytes entries(256 * 6, 0);
         server.Send(Cat({{1, 0}, Be16(1), Be16(256), entries}));
         server.Read(10);
      },
      ::testing::ExitedWithCode(0), "A colour map entry lies outside the colour map");
   EXPECT_EXIT(
      {
         ScriptedServer server;
         Connect(server);
         server.Close();
         ScriptedServer::RunUntil([] { return closedCount == 1; });
         for (int i = 0; i <= RFB_SEND_QUEUE_MAX; i++) {
            RfbClientSession_SendKey((uint16_t)i, true);
         }
      },
      ::testing::ExitedWithCode(0), "Too much is waiting to be sent to the server");
}

TEST_F(RfbClientSessionTest, InputOfTheConsolesWindowArrivesAsVendorMessages)
{
   TempRoot root;   /* the host clipboard lives in the machine root */
   ASSERT_TRUE(PlatClipboard_Open(nullptr));
   PlatClipboard_Empty();
   PlatHglobal text = PlatGlobal_Alloc(PLAT_GMEM_MOVEABLE, 6 * sizeof(char16_t));
   memcpy(PlatGlobal_Lock(text), u"hello", 6 * sizeof(char16_t));
   PlatGlobal_Unlock(text);
   PlatClipboard_SetData(PLAT_CF_UNICODETEXT, text);
   PlatClipboard_Close();
   ScriptedServer server;
   Connect(server);   /* a 16 x 8 frame: the window and the grab's confinement */
   int savedMode = RemoteConsole_GetState()->mode;
   RemoteConsole_GetState()->mode = REMOTE_CONSOLE_MODE_RFB;
   (void)VThread_GetCurrentId();
   PlatRect screen = {0, 0, 1920, 1080};
   PlatSys_SetVirtualScreen(&screen);
   ASSERT_TRUE(PolledInput_Init());
   ASSERT_TRUE(Input_Register());
   ASSERT_TRUE(RcWindow_Start());   /* it takes the focus: the host's clipboard goes */
   PlatRect r;
   ASSERT_TRUE(PlatWnd_GetWindowRect(RcWindow_Get(), &r));
   PlatInput_InjectKey(0x0D, 0x1C, false, false);
   PlatInput_InjectMouse(WM_MOUSEMOVE, r.left + 5, r.top + 6, 0);
   PlatInput_InjectMouse(WM_LBUTTONDOWN, r.left + 5, r.top + 6, 0);   /* grabs */
   RcWindow_Pump();
   ASSERT_TRUE(Input_IsGrabbed());
   MouseHookBackEnd *b = PolledInput_BackEnd();
   ASSERT_TRUE(ScriptedServer::RunUntil([b] {
      std::lock_guard<std::mutex> guard(*b->lock);
      return b->hook != nullptr;
   }));
   PlatInput_InjectMouse(WM_MOUSEMOVE, r.left + 9, r.top + 4, 0);   /* through the hook */
   RcWindow_Pump();
   PlatInput_InjectKey(0x11, 0x1D, true, true);
   RcWindow_Pump();
   Bytes expected = Cat({
      {6, 0, 0, 0}, Be32(5), {'h', 'e', 'l', 'l', 'o'},
      {127, 0}, Be16(8), Be16(0x1C), {1, 0},
      {127, 1}, Be16(24), Be32(5), Be32(6), Be32(1), Be32((uint32_t)-1), Be16(0), Be16(0),
      {127, 1}, Be16(24), Be32(5), Be32(6), Be32(1), Be32((uint32_t)-1), Be16(0), Be16(1),
      /* The hook saw no press (it came before the grab): no button is held for it. */
      {127, 1}, Be16(24), Be32(9), Be32(4), Be32(1), Be32((uint32_t)-1), Be16(0), Be16(0),
      {127, 0}, Be16(8), Be16(0x11D), {0, 0},
   });
   auto hex = [](const Bytes &bytes) {
      std::string out;
      for (uint8_t v : bytes) {
         char two[4];
         snprintf(two, sizeof two, "%02x ", v);
         out += two;
      }
      return out;
   };
   EXPECT_EQ(hex(server.Read(expected.size())), hex(expected));
   RcWindow_Stop();
   Input_ReleaseAtExit();
   Input_Unregister();
   PolledInput_Exit();
   PlatSys_SetVirtualScreen(nullptr);
   RemoteConsole_GetState()->mode = savedMode;
}

/*
 * With accelerated presentation the console's window shows the server's
 * pixels through OpenGL: a raw update of the whole 16 x 8 frame reaches
 * the window's raster exactly (the display starts once per process, so
 * a run after a test that started it without OpenGL has nothing to show).
 */
TEST_F(RfbClientSessionTest, TheServersPixelsReachTheWindowThroughOpenGL)
{
   if (Display_IsUp() && !Display_Accelerated()) {
      GTEST_SKIP() << "the display of this process started without OpenGL";
   }
   Config_ParseSetting("remoteConsole.display.accelerated=TRUE", true);
   ScriptedServer server;
   LogCapture log;
   Connect(server);
   ASSERT_TRUE(Display_Accelerated()) << log.Text();
   /* This program's main thread is not registered as the console's thread 1. */
   *GLInfo_DebugFlags() &= ~(uint32_t)GLDEBUG_MAIN_THREAD;
   ASSERT_TRUE(RcWindow_Start());
   EXPECT_TRUE(log.Has("Display: OpenGL presenter on window")) << log.Text();
   Bytes pixels;
   std::vector<uint32_t> want;
   for (uint32_t y = 0; y < 8; y++) {
      for (uint32_t x = 0; x < 16; x++) {
         uint32_t v = (x * 16) << 16 | (y * 32) << 8 | ((x + y) * 8);
         want.push_back(v);
         pixels.insert(pixels.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), 0});
      }
   }
   server.Send(Cat({{0, 0}, Be16(1), Be16(0), Be16(0), Be16(16), Be16(8), Be32(0), pixels}));
   std::vector<uint32_t> shown;
   EXPECT_TRUE(ScriptedServer::RunUntil([&] {
      RcWindow_Pump();
      Display_Pump();
      int32_t w = 0, h = 0;
      shown = PlatGdi_GetSurfaceRaster(RcWindow_Get(), &w, &h);
      for (uint32_t &p : shown) {
         p &= 0xFFFFFF;
      }
      return w == 16 && h == 8 && shown == want;
   }));
   RcWindow_Stop();
   Config_ParseSetting("remoteConsole.display.accelerated=FALSE", true);
}

}  // namespace
