/*
 * channelSession_test.cpp --
 *
 *    The message channel session in process, its peer played by the test
 *    on the other end of a socket pair: the pacing of the update
 *    requests under a test clock (a table of time stamps), the handlers
 *    as a table of messages against the guest framebuffer (the screen
 *    read back from the console's framebuffer), the senders byte for
 *    byte, the pixel decoders, the frame codec's refusals, and the
 *    messages that must never arrive.
 */
#include "remote-console/channel/channelSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/mks/displayModel.h"
#include "lib/mks/screenBuffer.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "remote-console/channel/channel.h"
#include "remote-console/display/displayOps.h"
#include "remote-console/display/screenFb.h"
#include "remote-console/rcStartup.h"
#include "remote-console/rfb/rfbClientSession.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"

namespace {

typedef std::vector<uint8_t> Bytes;

uint64_t testNow = 1000000000;

uint64_t
TestClock(void)
{
   return testNow;
}

/* An argument of a frame the test builds: an integer of a type, or a buffer. */
struct Arg {
   uint8_t type;
   int64_t value;
   Bytes data;
};

Arg I(int64_t v) { return {CHANNEL_I32, v, {}}; }
Arg U(int64_t v) { return {CHANNEL_U32, v, {}}; }
Arg Y(Bytes b) { return {CHANNEL_BUFFER, 0, std::move(b)}; }

Bytes
Frame(uint32_t id, const std::vector<Arg> &args)
{
   std::vector<ChannelArg> list;
   for (const Arg &a : args) {
      ChannelArg c = {};
      c.type = a.type;
      c.value = a.value;
      c.data = a.data.data();
      c.length = (uint32_t)a.data.size();
      list.push_back(c);
   }
   Bytes out(64 + 8 * args.size() + [&] {
      size_t n = 0;
      for (const Arg &a : args) {
         n += a.data.size();
      }
      return n;
   }());
   size_t n = Channel_Encode(id, list.data(), (uint16_t)list.size(), out.data(), out.size());
   out.resize(n);
   return out;
}

Bytes
Words(uint32_t word, size_t count)
{
   Bytes out;
   for (size_t i = 0; i < count; i++) {
      for (int b = 0; b < 4; b++) {
         out.push_back((uint8_t)(word >> (8 * b)));
      }
   }
   return out;
}

/* A message the console sent, decoded: its identifier and its arguments. */
struct Received {
   uint32_t id = 0;
   std::vector<int64_t> values;
   Bytes buffer;
   Bytes raw;
};

bool
RunUntil(const std::function<bool()> &cond)
{
   return TestSupport_PollUntil(cond);
}

/* The peer's end of the pair. */
class Peer {
public:
   explicit Peer(uint32_t version = 7)
   {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      console_ = sv[0];
      peer_ = sv[1];
      /* The peer's hello waits in the socket for the console's handshake. */
      Send(Frame(0, {Y(Bytes(CHANNEL_SESSION_PROTOCOL,
                             CHANNEL_SESSION_PROTOCOL + strlen(CHANNEL_SESSION_PROTOCOL))),
                     U(version)}));
   }
   ~Peer()
   {
      if (peer_ >= 0) {
         close(peer_);
      }
   }
   int ConsoleEnd() { return console_; }
   void Send(const Bytes &bytes)
   {
      ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
   }
   void Send(uint32_t id, const std::vector<Arg> &args) { Send(Frame(id, args)); }
   /* Runs the console's loop until a message 162 with the value came through (everything before it was handled). */
   void Barrier()
   {
      static uint8_t mark = 1;
      mark = (uint8_t)(mark % 250 + 1);
      uint8_t want = mark;
      Send(162, {{CHANNEL_U8, want, {}}});
      ASSERT_TRUE(RunUntil([&] { return RemoteConsole_GetHandlerFlag() == want; }));
   }
   /* The next message of the console other than the update requests (skip190 false: any). */
   Received Next(bool skipRequests = true)
   {
      for (;;) {
         Received r;
         Bytes head = Read(4);
         if (head.size() < 4) {
            return r;
         }
         uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
         Bytes body = Read(length);
         r.raw = head;
         r.raw.insert(r.raw.end(), body.begin(), body.end());
         ChannelArg args[CHANNEL_MAX_ARGS];
         uint16_t count = 0;
         EXPECT_TRUE(Channel_Decode(r.raw.data(), (uint32_t)r.raw.size(), &r.id, args, &count));
         for (uint16_t i = 0; i < count; i++) {
            if (args[i].type == CHANNEL_BUFFER) {
               r.buffer.assign(args[i].data, args[i].data + args[i].length);
            } else {
               r.values.push_back(args[i].value);
            }
         }
         if (!skipRequests || (r.id != 190 && r.id != 191)) {
            return r;
         }
      }
   }
   Bytes Read(size_t n)
   {
      Bytes out;
      uint64_t end = Hostinfo_SystemTimerUs() + 30000000ull;
      while (out.size() < n && Hostinfo_SystemTimerUs() < end) {
         std::vector<uint8_t> buf(std::min<size_t>(n - out.size(), 1 << 20));
         ssize_t got = recv(peer_, buf.data(), buf.size(), MSG_DONTWAIT);
         if (got > 0) {
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            continue;
         }
         if (got == 0) {
            break;
         }
         Poll_LoopOnce(0, 10000, nullptr);
      }
      return out;
   }

private:
   int console_ = -1;
   int peer_ = -1;
};

class ChannelSessionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Channel_InitProcess());
      Channel_RegisterHandlers();
      ASSERT_TRUE(RemoteConsole_DisplayStart());
   }
   void SetUp() override { testNow = 1000000000; }
   void TearDown() override
   {
      ChannelSession_Close();
      ChannelSession_SetClock(nullptr);
   }
   void Start(Peer &peer)
   {
      ASSERT_TRUE(ChannelSession_Start(peer.ConsoleEnd(), false));
      Received r = peer.Next(false);
      EXPECT_EQ(r.id, 0u);   /* the console's hello */
      r = peer.Next(false);
      EXPECT_EQ(r.raw, Bytes({8, 0, 0, 0, 198, 0, 0, 0, 1, 0, CHANNEL_I8, 1}));
   }
   /* A true-colour screen of width x height at 32 bits. */
   void Mode32(Peer &peer, int32_t width, int32_t height)
   {
      peer.Send(200, {I(0), I(0), I(0), I(0), I(2), I(2), I(0), I(32), I(width), I(height)});
   }
   static uint32_t Pixel(int32_t x, int32_t y)
   {
      Rect r = {x, y, x + 1, y + 1};
      uint32_t p = 0;
      Screen *screen = Screen_Get(0);
      EXPECT_NE(screen, nullptr);
      if (screen != nullptr) {
         ScreenFb_CaptureRect(screen, &r, reinterpret_cast<uint8_t *>(&p), 4);
      }
      return p & 0xFFFFFF;
   }
};

TEST_F(ChannelSessionTest, TheIntervalFollowsTheSmoothedRoundTrip)
{
   ChannelSession_SetClock(TestClock);
   Peer peer;
   Start(peer);
   struct Step {
      uint32_t id;
      int64_t agoUs;   /* the stamp's age at the message */
      int32_t roundTrip;
      int32_t interval;
      int32_t processing;
   };
   const Step steps[] = {
      {211, 400000, 100, 80, 0},      {210, 40000, 100, 80, 40},
      {211, 400000, 165, 160, 40},    {211, 1000000, 363, 320, 40},
      {211, 1000000, 512, 640, 40},   {211, 2000000, 874, 1280, 40},
      {211, 2000000, 1145, 1280, 40}, {210, 0, 1145, 1280, 0},
      {211, 0, 858, 1280, 0},         {211, 0, 643, 1280, 0},
      {211, 0, 482, 1280, 0},         {211, 0, 361, 1280, 0},
      {211, 0, 270, 640, 0},          {211, 0, 202, 640, 0},
      {211, 0, 151, 320, 0},          {211, 0, 113, 320, 0},
      {211, 0, 84, 320, 0},           {211, 0, 63, 160, 0},
      {211, 0, 47, 160, 0},           {211, 0, 35, 80, 0},
      {211, 0, 26, 80, 0},            {211, 0, 19, 40, 0},
      {211, 0, 14, 40, 0},            {210, 1499, 14, 40, 1},
      {210, 1500, 14, 40, 2},         {210, -2000, 14, 40, -1},
   };
   uint32_t sequence = 0;
   for (const Step &s : steps) {
      SCOPED_TRACE(testing::Message() << "message " << s.id << " aged " << s.agoUs);
      testNow += 10000000;
      uint32_t stamp = (uint32_t)(testNow - s.agoUs);
      if (s.id == 211) {
         peer.Send(211, {U(++sequence), U(stamp)});
      } else {
         peer.Send(210, {U(0), U(stamp)});
      }
      peer.Barrier();
      const ChannelSessionState *st = ChannelSession_GetState();
      EXPECT_EQ(st->smoothedRoundTrip, s.roundTrip);
      EXPECT_EQ(st->requestInterval, s.interval);
      EXPECT_EQ(st->peerProcessingTime, s.processing);
      EXPECT_EQ(st->requestsAcknowledged, sequence);
   }
}

TEST_F(ChannelSessionTest, HandlersDrawThePeersScreenAndDropShortData)
{
   Peer peer;
   Start(peer);
   Mode32(peer, 130, 70);
   peer.Barrier();
   ScreenBufferMode mode;
   ASSERT_TRUE(ScreenBuffer_GetMode(&mode));
   EXPECT_EQ(mode.width, 130);
   EXPECT_EQ(mode.depth, 32);

   struct Case {
      const char *what;
      std::vector<std::pair<uint32_t, std::vector<Arg>>> messages;
      const char *warning;   /* expected in the log, or NULL */
      std::vector<std::tuple<int32_t, int32_t, uint32_t>> pixels;
   };
   uLongf packedSize = compressBound(8 * 2 * 4);
   Bytes packed(packedSize);
   Bytes plain = Words(0x00123456, 16);
   ASSERT_EQ(compress2(packed.data(), &packedSize, plain.data(), plain.size(), 6), Z_OK);
   packed.resize(packedSize);
   const Case cases[] = {
      {"201 raw", {{201, {I(0), I(0), I(2), I(2), Y(Words(0x0000FF, 4)), I(4)}}}, nullptr,
       {{0, 0, 0x0000FF}, {1, 1, 0x0000FF}, {2, 2, 0}}},
      {"201 one word short", {{201, {I(10), I(10), I(2), I(2), Y(Words(0xFF0000, 3)), I(3)}}},
       "has 12 bytes of 16", {{10, 10, 0}, {11, 11, 0}}},
      {"201 a length beyond the buffer",
       {{201, {I(10), I(10), I(2), I(2), Y(Words(0xFF0000, 3)), I(4)}}}, "has 12 bytes of 16",
       {{10, 10, 0}}},
      {"202 runs",
       {{202, {I(20), I(0), I(4), I(2), Y({5, 0, 0x11, 0x22, 0x33, 0, 3, 0, 0x44, 0x55, 0x66, 0}),
               I(3)}}},
       nullptr, {{20, 0, 0x332211}, {20, 1, 0x332211}, {21, 1, 0x665544}, {23, 1, 0x665544}}},
      {"202 runs past the rectangle",
       {{202, {I(30), I(0), I(2), I(1), Y({3, 0, 1, 2, 3, 0}), I(2)}}}, "cannot be decoded",
       {{30, 0, 0}}},
      {"203 zlib",
       {{203, {I(40), I(0), I(8), I(2), Y(packed), I((int64_t)(packed.size() + 3) / 4)}}},
       nullptr, {{40, 0, 0x123456}, {47, 1, 0x123456}, {48, 1, 0}}},
      {"205 fill in tiles, clipped by the screen",
       {{205, {I(60), I(2), I(100), I(100), I(3), I(0x00ABCDEF)}}}, nullptr,
       {{59, 2, 0}, {60, 1, 0}, {60, 2, 0xABCDEF}, {124, 66, 0xABCDEF}, {129, 69, 0xABCDEF}}},
      {"206 copy clipped by the screen and itself",
       {{206, {I(60), I(2), I(80), I(80), I(3), I(-10), I(0)}}}, nullptr,
       {{0, 0, 0xABCDEF}, {59, 67, 0xABCDEF}, {60, 0, 0}, {0, 68, 0}, {61, 1, 0}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      for (const auto &m : c.messages) {
         peer.Send(m.first, m.second);
      }
      peer.Barrier();
      if (c.warning != nullptr) {
         EXPECT_TRUE(log.Has(c.warning)) << log.Text();
      }
      for (const auto &[x, y, want] : c.pixels) {
         EXPECT_EQ(Pixel(x, y), want) << x << "," << y;
      }
   }
}

TEST_F(ChannelSessionTest, TheColourMapAndTheCursorMessages)
{
   Peer peer;
   Start(peer);
   /* A colour-mapped 8-bit screen: entries 1 and 2, then a range that clamps to nothing. */
   peer.Send(200, {I(0), I(0), I(0), I(0), I(1), I(3), I(0), I(8), I(8), I(4)});
   Bytes entries = Words(0, 1);
   Bytes more = Words(0x00FF8000, 1);
   entries.insert(entries.end(), more.begin(), more.end());
   more = Words(0x000080FF, 1);
   entries.insert(entries.end(), more.begin(), more.end());
   peer.Send(204, {I(1), I(3), Y(entries), I(3)});
   peer.Send(201, {I(0), I(0), I(4), I(1), Y({1, 1, 2, 2}), I(1)});
   peer.Barrier();
   EXPECT_EQ(Pixel(0, 0), 0xFF8000u);
   EXPECT_EQ(Pixel(3, 0), 0x0080FFu);
   uint32_t before[256];
   memcpy(before, ChannelSession_GetState()->colourMap, sizeof before);
   peer.Send(204, {I(300), I(300), Y(Words(0x00FFFFFF, 300)), I(300)});
   peer.Barrier();
   EXPECT_EQ(memcmp(before, ChannelSession_GetState()->colourMap, sizeof before), 0);
   EXPECT_EQ(Pixel(0, 0), 0xFF8000u);

   /* Cursors: 207 short dropped; 207 whole; 214 short dropped; 208 and 209 move it. */
   Mode32(peer, 64, 64);
   peer.Barrier();
   {
      LogCapture log;
      uint32_t need = Bitmap_Bytes(4, 4, 1) + Bitmap_Bytes(4, 4, 32);
      peer.Send(207, {I(0), I(1), I(2), I(4), I(4), I(32), I(1), Y(Bytes(need - 4, 0)),
                      I((need - 4) / 4)});
      peer.Send(214, {I(1), I(1), I(4), I(4), Y(Bytes(60, 0)), I(15)});
      peer.Barrier();
      EXPECT_EQ(log.Count("a cursor of 4 x 4 has"), 2u) << log.Text();
      peer.Send(207, {I(0), I(1), I(2), I(4), I(4), I(32), I(1), Y(Bytes(need, 0)),
                      I(need / 4)});
      peer.Barrier();
      CursorShape shape;
      uint32_t bytes = 0;
      ASSERT_TRUE(Cursor_Get(&shape, &bytes));
      EXPECT_EQ(shape.hotX, 1);
      EXPECT_EQ(shape.hotY, 2);
   }
   peer.Send(208, {I(0), I(1), I(30), I(20)});
   peer.Barrier();
   EXPECT_EQ(ChannelSession_GetState()->cursorX, 30);
   EXPECT_EQ(ChannelSession_GetState()->cursorY, 20);
   EXPECT_EQ(ChannelSession_GetState()->cursorVisible, 1);
   /* 209: the record's hot spot (1, 2) minus the given one (5, 5) plus (10, 10). */
   peer.Send(209, {I(10), I(10), I(0), I(0), I(5), I(5)});
   peer.Barrier();
   EXPECT_EQ(ChannelSession_GetState()->cursorX, 6);
   EXPECT_EQ(ChannelSession_GetState()->cursorY, 7);

   /* Messages handled elsewhere are logged with their registration's flags and dropped. */
   {
      LogCapture log;
      peer.Send(212, {});
      peer.Send(169, {U(1)});
      peer.Barrier();
      EXPECT_TRUE(log.Has("message 212 (0 arguments, flags 0x8) taken and dropped")) << log.Text();
      EXPECT_TRUE(log.Has("message 169 (1 arguments, flags 0x88) taken and dropped")) << log.Text();
   }
   /* 167, 168, 178 and 213 reach the shared display operations (213 swapped). */
   peer.Send(167, {U(9)});
   peer.Send(168, {U(3), U(500000), U(33333)});
   peer.Send(213, {U(1), U(2)});
   peer.Send(178, {U(2)});
   peer.Barrier();
   DisplayOpValues values;
   DisplayOps_Get(&values);
   EXPECT_EQ(values.value1, 9u);
   EXPECT_EQ(values.values3[0], 1u);
   EXPECT_EQ(values.values3[1], 500000u);
   EXPECT_EQ(values.values2[0], 2u);
   EXPECT_EQ(values.values2[1], 1u);
   EXPECT_EQ(values.cursorHidden, 1u);
}

TEST_F(ChannelSessionTest, SendersByteForByte)
{
   for (uint32_t version : {6u, 7u}) {
      SCOPED_TRACE(version);
      Peer peer(version);
      Start(peer);
      ChannelSession_SendKey(0x11E, true);
      EXPECT_EQ(peer.Next().raw, Bytes({13, 0, 0, 0, 192, 0, 0, 0, 2, 0, CHANNEL_U32, 0x1E, 1,
                                        0, 0, CHANNEL_I8, 1}));
      PointerEvent event = {};
      event.x = 10;
      event.y = 20;
      event.dx = 3;
      event.dy = 4;
      event.wheel = -1;
      event.left = 1;
      event.fourth = 1;
      ChannelSession_SendPointer(&event);
      Received r = peer.Next();
      if (version == 6) {
         EXPECT_EQ(r.id, 193u);
         EXPECT_EQ(r.values, std::vector<int64_t>({3, -4, -1, 1, 0, 0, 1}));
      } else {
         EXPECT_EQ(r.id, 194u);
         EXPECT_EQ(r.values, std::vector<int64_t>({10, 20, 3, -4, -1, 1, 0, 0, 1}));
      }
      ChannelSession_SendPair(5, 6);
      r = peer.Next();
      EXPECT_EQ(r.id, 197u);
      EXPECT_EQ(r.values, std::vector<int64_t>({5, 6, 5, 6}));
      ChannelSession_SendClipboard("", 0);
      EXPECT_EQ(peer.Next().raw, Bytes({6, 0, 0, 0, 196, 0, 0, 0, 0, 0}));
      ChannelSession_SendClipboard("abc", 3);
      r = peer.Next();
      EXPECT_EQ(r.id, 195u);
      EXPECT_EQ(r.values, std::vector<int64_t>({3, 1}));
      EXPECT_EQ(r.buffer, Bytes({'a', 'b', 'c', 0}));
      std::string big(CHANNEL_SESSION_CLIPBOARD_MAX, 'x');
      ChannelSession_SendClipboard(big.data(), big.size());
      r = peer.Next();
      EXPECT_EQ(r.id, 195u);
      EXPECT_EQ(r.values, std::vector<int64_t>({65436, 16360}));
      ASSERT_EQ(r.buffer.size(), 65440u);
      EXPECT_EQ(r.buffer[65435], 'x');
      EXPECT_EQ(r.buffer[65436], 0);
   }
   /* An absolute event: dx and dy from the last position. */
   Peer peer;
   Start(peer);
   PointerEvent event = {};
   event.absolute = 1;
   event.x = 8;
   event.y = 9;
   ChannelSession_GetState()->cursorX = 5;
   ChannelSession_GetState()->cursorY = 5;
   ChannelSession_SendPointer(&event);
   Received r = peer.Next();
   EXPECT_EQ(r.values, std::vector<int64_t>({8, 9, 3, -4, 0, 0, 0, 0, 0}));
}

TEST_F(ChannelSessionTest, FifteenUnacknowledgedRequestsStopTheTick)
{
   Peer peer;
   Start(peer);
   ChannelSessionState *st = ChannelSession_GetState();
   /* Ticks driven by hand: 190 first, then a 191 each 40 ms of ticks. */
   PollMain_Remove(POLL_FLAG_PERIODIC, ChannelSession_Tick, st, POLL_REALTIME);
   st->firstRequestPending = 1;
   st->elapsed = 0;
   ChannelSession_Tick(st);
   EXPECT_EQ(peer.Next(false).id, 190u);
   for (int i = 0; i < 15 * 3; i++) {
      ChannelSession_Tick(st);
   }
   EXPECT_EQ(st->requestsSent, 15u);
   for (int i = 0; i < 15; i++) {
      Received r = peer.Next(false);
      EXPECT_EQ(r.id, 191u);
      EXPECT_EQ(r.values[0], i);
   }
   for (int i = 0; i < 30; i++) {
      ChannelSession_Tick(st);
   }
   EXPECT_EQ(st->requestsSent, 15u);
   st->requestsAcknowledged = 1;
   for (int i = 0; i < 3; i++) {
      ChannelSession_Tick(st);
   }
   EXPECT_EQ(st->requestsSent, 16u);
}

TEST(ChannelDecoderTest, RunsAndZlibFillExactly)
{
   uint8_t out[6];
   const uint8_t runs[] = {2, 0, 7, 8, 1, 0, 9, 10};
   EXPECT_EQ(ChannelSession_Decode(1, runs, sizeof runs, out, 6, 2), 0);
   EXPECT_EQ(Bytes(out, out + 6), Bytes({7, 8, 7, 8, 9, 10}));
   EXPECT_EQ(ChannelSession_Decode(1, runs, 4, out, 6, 2), -1);       /* input ends */
   const uint8_t zero[] = {0, 0, 7, 8};
   EXPECT_EQ(ChannelSession_Decode(1, zero, sizeof zero, out, 6, 2), -1);
   EXPECT_EQ(ChannelSession_Decode(2, runs, sizeof runs, out, 6, 2), -1);   /* not zlib */
   EXPECT_EQ(ChannelSession_Decode(3, runs, sizeof runs, out, 6, 2), -1);
}

TEST(ChannelFrameTest, MalformedFramesAreRefused)
{
   Bytes good = Frame(5, {I(1), Y({1, 2, 3})});
   ChannelArg args[CHANNEL_MAX_ARGS];
   uint32_t id = 0;
   uint16_t count = 0;
   ASSERT_TRUE(Channel_Decode(good.data(), (uint32_t)good.size(), &id, args, &count));
   EXPECT_EQ(count, 2);
   /* The buffer's data is padded to a multiple of 4 from the frame's start. */
   EXPECT_EQ((args[1].data - good.data()) % 4, 0);
   struct Case {
      const char *what;
      Bytes frame;
   };
   Bytes shortBuffer = good;
   shortBuffer[16] = 9;   /* the buffer's length beyond the frame */
   Bytes badType = good;
   badType[10] = 8;
   Bytes extra = good;
   extra.push_back(0);
   extra[0]++;
   Bytes lengthField = good;
   lengthField[0]--;
   const Case cases[] = {{"buffer length", shortBuffer}, {"unknown type", badType},
                         {"a byte after the arguments", extra},
                         {"length field", lengthField}, {"header only", Bytes(good.begin(), good.begin() + 9)}};
   for (const Case &c : cases) {
      EXPECT_FALSE(Channel_Decode(c.frame.data(), (uint32_t)c.frame.size(), &id, args, &count))
         << c.what;
   }
}


/* A channel fed by hand: a hello, then the frame. */
void
FeedAfterHello(const Bytes &frame, uint32_t bufferSize = 4096)
{
   ChannelParams params;
   Channel_FillParams(&params, "fed", 0x88, bufferSize, 1);
   Channel *ch = Channel_Create(&params, &Channel_FedStreamOps, nullptr);
   Channel_Start(ch);
   Bytes hello = Frame(0, {Y({'r', 'c'}), U(7)});
   Channel_Feed(ch, hello.data(), hello.size());
   Channel_Feed(ch, frame.data(), frame.size());
   Channel_Release(ch);
}

using ChannelSessionDeathTest = ChannelSessionTest;

TEST_F(ChannelSessionDeathTest, TheConsolesOwnMessagesAreNeverExpected)
{
   for (uint32_t id : {172u, 173u, 190u, 195u, 199u}) {
      EXPECT_EXIT(FeedAfterHello(Frame(id, {})), ::testing::ExitedWithCode(1),
                  "message " + std::to_string(id) + " is never expected")
         << id;
   }
}

TEST(ChannelFeedTest, AFrameLongerThanTheBufferFailsTheChannel)
{
   ChannelParams params;
   Channel_FillParams(&params, "fed", 0x88, 64, 1);
   Channel *ch = Channel_Create(&params, &Channel_FedStreamOps, nullptr);
   Channel_Start(ch);
   int errors = 0;
   Channel_SetErrorCallback(ch, [](Channel *, int error, void *ctx) {
      EXPECT_EQ(error, 0);
      ++*static_cast<int *>(ctx);
   }, &errors);
   Bytes hello = Frame(0, {Y({'r', 'c'}), U(7)});
   EXPECT_TRUE(Channel_Feed(ch, hello.data(), hello.size()));
   EXPECT_EQ(Channel_PeerVersion(ch), 7);
   Bytes big = Frame(300, {Y(Bytes(100, 1))});
   EXPECT_FALSE(Channel_Feed(ch, big.data(), big.size()));
   EXPECT_EQ(errors, 1);
   EXPECT_NE(Channel_Status(ch), 0);
   Channel_Release(ch);
}

}  // namespace
