/*
 * rfbServerConnection_test.cpp --
 *
 *    A viewer connection with its real encoder over a socket double that
 *    completes reads only from the test's pump (never inside the call
 *    that posts them): requests that wait for a change, clamping, the
 *    encoding list's switches, modes announced after the start, and the
 *    pointer message's clamping and wheel bits as the HID consumers
 *    deliver them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "lib/mks/hidInput.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/rfb/rfbServerConnection.h"
#include "remote-console/rfb/rfbVendor.h"
#include "remote-console/rfb/rfbTestBytes.h"
#include "testsupport/logCapture.h"

namespace {

/* The socket double: input the test queues, output the connection sent. */
struct FakeSocket {
   std::deque<uint8_t> input;
   Bytes output;
   void *buffer = nullptr;
   int length = 0;
   RfbSocketRecvFn done = nullptr;
   void *ctx = nullptr;
   bool closed = false;
};

int
FakeRecv(void *s, void *buffer, int length, RfbSocketRecvFn done, void *ctx)
{
   FakeSocket *f = static_cast<FakeSocket *>(s);
   EXPECT_EQ(f->done, nullptr);
   f->buffer = buffer;
   f->length = length;
   f->done = done;
   f->ctx = ctx;
   return 0;
}

int
FakeSend(void *s, void *buffer, int length)
{
   FakeSocket *f = static_cast<FakeSocket *>(s);
   const uint8_t *p = static_cast<uint8_t *>(buffer);
   f->output.insert(f->output.end(), p, p + length);
   free(buffer);
   return 0;
}

int FakeSetError(void *, RfbSocketErrorFn, void *) { return 0; }
int FakeState(void *s) { return static_cast<FakeSocket *>(s)->closed ? 3 : 2; }
int FakeId(void *) { return 7; }
int FakePending(void *) { return 0; }
void FakeTimeLimit(void *, uint32_t) {}
void FakeClose(void *s) { static_cast<FakeSocket *>(s)->closed = true; }
const char *FakeDescription(void *) { return "double"; }

const RfbSocketOps kFakeOps = {FakeRecv,  FakeSend,      FakeSetError,  FakeState,
                               FakeId,    FakePending,   FakeTimeLimit, FakeClose,
                               FakeDescription};

/* Completes armed reads while the input holds their bytes. */
void
Pump(FakeSocket *f)
{
   while (f->done != nullptr && !f->closed && f->input.size() >= (size_t)f->length) {
      uint8_t *p = static_cast<uint8_t *>(f->buffer);
      for (int i = 0; i < f->length; i++) {
         p[i] = f->input.front();
         f->input.pop_front();
      }
      RfbSocketRecvFn done = f->done;
      f->done = nullptr;
      done(f->buffer, f->length, f, f->ctx);
   }
}

/* The rectangles of one FramebufferUpdate at the output's start: {x, y, w, h, encoding}. */
struct RectInfo {
   int x, y, w, h, encoding;
};

std::vector<RectInfo>
RawUpdateRects(const Bytes &out, int bpp)
{
   std::vector<RectInfo> rects;
   if (out.size() < 4 || out[0] != 0) {
      return rects;
   }
   size_t at = 4;
   int n = out[2] << 8 | out[3];
   for (int i = 0; i < n && at + 12 <= out.size(); i++) {
      RectInfo r = {out[at] << 8 | out[at + 1], out[at + 2] << 8 | out[at + 3],
                    out[at + 4] << 8 | out[at + 5], out[at + 6] << 8 | out[at + 7],
                    (int)((uint32_t)out[at + 8] << 24 | out[at + 9] << 16 | out[at + 10] << 8 |
                          out[at + 11])};
      rects.push_back(r);
      at += 12;
      if (r.encoding == RFB_ENCODING_RAW) {
         at += (size_t)r.w * r.h * bpp;
      }
   }
   return rects;
}

class ServerConnectionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      rig::SetConfig("remoteConsole.viewer.wheel=1");
      RfbServerConnection_SetSocketOps(&kFakeOps);
      conn_ = RfbServerConnection_Create(&socket_);
      ASSERT_NE(conn_, nullptr);
      ASSERT_TRUE(PixelOps_CompleteMode(&mode_, 32, 24, 24, false));
      pixels_.assign((size_t)mode_.bytesPerLine * mode_.height, 0x11);
      SurfaceRef surface = {pixels_.data(), (uint32_t)pixels_.size(), nullptr, nullptr};
      conn_->sink.setSurface(&conn_->sink, &surface);
      conn_->sink.setMode(&conn_->sink, &mode_);
   }
   void TearDown() override
   {
      conn_->sink.release(&conn_->sink);
      free(conn_);
      RfbServerConnection_SetSocketOps(nullptr);
   }
   void Feed(const Bytes &b)
   {
      socket_.input.insert(socket_.input.end(), b.begin(), b.end());
      Pump(&socket_);
   }
   void Encodings(std::initializer_list<int32_t> list)
   {
      Bytes m = Cat({{2, 0}, Be16((uint32_t)list.size())});
      for (int32_t e : list) {
         Bytes b = Be32((uint32_t)e);
         m.insert(m.end(), b.begin(), b.end());
      }
      Feed(m);
   }
   void Request(bool incremental, int x, int y, int w, int h)
   {
      Feed(Cat({{3, (uint8_t)(incremental ? 1 : 0)}, Be16(x), Be16(y), Be16(w), Be16(h)}));
   }

   FakeSocket socket_;
   RfbServerConnection *conn_ = nullptr;
   DisplayMode mode_;
   std::vector<uint8_t> pixels_;
};

TEST_F(ServerConnectionTest, AnIncrementalRequestWithoutChangeWaitsForTheNextBatch)
{
   Encodings({RFB_ENCODING_RAW});
   Request(false, 0, 0, 32, 24);
   ASSERT_EQ(RawUpdateRects(socket_.output, 4).size(), 1u);
   socket_.output.clear();
   Request(true, 0, 0, 32, 24);
   EXPECT_TRUE(socket_.output.empty());
   EXPECT_TRUE(conn_->requestOutstanding);
   conn_->sink.updateRect(&conn_->sink, 2, 3, 6, 5);
   conn_->sink.endUpdate(&conn_->sink);
   std::vector<RectInfo> rects = RawUpdateRects(socket_.output, 4);
   ASSERT_EQ(rects.size(), 1u);
   EXPECT_EQ(rects[0].x, 2);
   EXPECT_EQ(rects[0].y, 3);
   EXPECT_EQ(rects[0].w, 4);
   EXPECT_EQ(rects[0].h, 2);
   EXPECT_FALSE(conn_->requestOutstanding);
   /* A batch while nothing is requested waits for the request. */
   socket_.output.clear();
   conn_->sink.updateRect(&conn_->sink, 0, 0, 1, 1);
   conn_->sink.endUpdate(&conn_->sink);
   EXPECT_TRUE(socket_.output.empty());
   EXPECT_TRUE(conn_->pendingBatch);
   Request(true, 0, 0, 32, 24);
   EXPECT_EQ(RawUpdateRects(socket_.output, 4).size(), 1u);
}

TEST_F(ServerConnectionTest, ARequestLargerThanTheScreenIsClamped)
{
   Encodings({RFB_ENCODING_RAW});
   Request(false, 30, 20, 500, 500);
   std::vector<RectInfo> rects = RawUpdateRects(socket_.output, 4);
   ASSERT_EQ(rects.size(), 1u);
   EXPECT_EQ(rects[0].x, 30);
   EXPECT_EQ(rects[0].w, 2);
   EXPECT_EQ(rects[0].h, 4);
   EXPECT_EQ(conn_->reqWidth, 2);
   EXPECT_EQ(conn_->reqHeight, 4);
   EXPECT_EQ(RfbServerConnection_LastStatus(conn_), 0);
}

TEST_F(ServerConnectionTest, AListWhoseEveryEntryIsDroppedReachesTheEncoderEmpty)
{
   rig::SetConfig("remoteConsole.viewer.disable.Hextile=TRUE");
   conn_->dropClassA = conn_->dropClassB = 1;
   LogCapture log;
   Encodings({RFB_ENCODING_ZRLE, RFB_VENDOR_REGION, RFB_ENCODING_HEXTILE});
   EXPECT_TRUE(log.Has("encoding ZRLE left out"));
   EXPECT_TRUE(log.Has("encoding vendor-0x50514B72 left out"));
   EXPECT_TRUE(log.Has("encoding Hextile left out"));
   /* Nothing is left: the encoder's own default, Raw. */
   Request(false, 0, 0, 32, 24);
   std::vector<RectInfo> rects = RawUpdateRects(socket_.output, 4);
   ASSERT_EQ(rects.size(), 1u);
   EXPECT_EQ(rects[0].encoding, RFB_ENCODING_RAW);
   rig::SetConfig("remoteConsole.viewer.disable.Hextile=FALSE");
}

TEST_F(ServerConnectionTest, LaterModesAreAnnouncedButNotWhileAPixelFormatIsApplied)
{
   Encodings({RFB_ENCODING_RAW, RFB_ENCODING_DESKTOP_SIZE});
   Request(false, 0, 0, 32, 24);
   socket_.output.clear();
   DisplayMode bigger;
   ASSERT_TRUE(PixelOps_CompleteMode(&bigger, 40, 24, 24, false));
   pixels_.assign((size_t)bigger.bytesPerLine * bigger.height, 0x22);
   SurfaceRef surface = {pixels_.data(), (uint32_t)pixels_.size(), nullptr, nullptr};
   conn_->sink.setSurface(&conn_->sink, &surface);
   conn_->sink.setMode(&conn_->sink, &bigger);
   Request(true, 0, 0, 40, 24);
   conn_->sink.endUpdate(&conn_->sink);
   std::vector<RectInfo> rects = RawUpdateRects(socket_.output, 4);
   ASSERT_GE(rects.size(), 2u);
   EXPECT_EQ(rects[0].encoding, RFB_ENCODING_DESKTOP_SIZE);
   EXPECT_EQ(rects[0].w, 40);

   socket_.output.clear();
   conn_->inSetPixelFormat = 1;
   conn_->sink.setMode(&conn_->sink, &mode_);
   conn_->inSetPixelFormat = 0;
   Request(true, 0, 0, 32, 24);
   conn_->sink.endUpdate(&conn_->sink);
   ASSERT_FALSE(socket_.output.empty());
   for (const RectInfo &r : RawUpdateRects(socket_.output, 4)) {
      EXPECT_NE(r.encoding, RFB_ENCODING_DESKTOP_SIZE);
   }
}

struct PointerSeen {
   std::vector<PointerEvent> events;
};

void
SeePointer(void *ctx, const PointerEvent *ev)
{
   static_cast<PointerSeen *>(ctx)->events.push_back(*ev);
}

TEST_F(ServerConnectionTest, PointerEventsAreClampedAndTheWheelBitsFollowTheSetting)
{
   PointerSeen seen;
   const HidConsumerCallbacks callbacks = {nullptr, SeePointer, &seen};
   HidConsumer *consumer = HidConsumer_Create(&callbacks);
   struct Case {
      int x, y, mask;
      int32_t wantX, wantY, wantWheel, wantLeft;
   };
   const Case cases[] = {
      {1000, 5, 0, 32, 5, 0, 0},     /* clamped to exactly the width */
      {3, 999, 1, 3, 24, 0, 1},      /* and the height */
      {4, 4, 0x08, 4, 4, -1, 0},     /* bit 3: -1 */
      {4, 4, 0x10, 4, 4, 1, 0},      /* bit 4: +1 */
      {5, 4, 0x18, 5, 4, -1, 0},     /* both: -1 */
   };
   for (const Case &c : cases) {
      seen.events.clear();
      Feed(Cat({{5, (uint8_t)c.mask}, Be16(c.x), Be16(c.y)}));
      ASSERT_FALSE(seen.events.empty()) << c.x << "," << c.y;
      const PointerEvent &ev = seen.events.back();
      EXPECT_EQ(ev.x, c.wantX);
      EXPECT_EQ(ev.y, c.wantY);
      EXPECT_EQ(ev.wheel, c.wantWheel);
      EXPECT_EQ(ev.left, c.wantLeft);
      EXPECT_EQ(ev.absolute, 1);
   }
   conn_->wheelSetting = 0;
   seen.events.clear();
   Feed(Cat({{5, 0x08}, Be16(6), Be16(6)}));
   ASSERT_FALSE(seen.events.empty());
   EXPECT_EQ(seen.events.back().wheel, 0);
   HidConsumer_Destroy(consumer);
}

struct KeysSeen {
   std::vector<std::pair<uint16_t, bool>> keys;
};

void
SeeKey(void *ctx, uint16_t code, bool down)
{
   static_cast<KeysSeen *>(ctx)->keys.push_back({code, down});
}

TEST_F(ServerConnectionTest, KeysAndVendorInputReachTheHidConsumers)
{
   KeysSeen keys;
   PointerSeen pointer;
   HidConsumerCallbacks both = {};
   struct Both {
      KeysSeen *keys;
      PointerSeen *pointer;
   } ctx = {&keys, &pointer};
   both.key = [](void *c, uint16_t code, bool down) {
      SeeKey(static_cast<Both *>(c)->keys, code, down);
   };
   both.pointer = [](void *c, const PointerEvent *ev) {
      SeePointer(static_cast<Both *>(c)->pointer, ev);
   };
   both.ctx = &ctx;
   HidConsumer *consumer = HidConsumer_Create(&both);
   /* KeyEvent "a" down and up, an unmapped symbol, vendor key 0x1C down and up. */
   Feed(Cat({{4, 1, 0, 0}, Be32(0x61), {4, 0, 0, 0}, Be32(0x61), {4, 1, 0, 0}, Be32(0x1234567),
             {127, 0}, Be16(8), Be16(0x1C), {1, 0}, {127, 0}, Be16(8), Be16(0x1C), {0, 0}}));
   const std::vector<std::pair<uint16_t, bool>> want = {
      {0x1E, true}, {0x1E, false}, {0x1C, true}, {0x1C, false}};
   EXPECT_EQ(keys.keys, want);
   /* A vendor pointer message: dy negated, buttons from its flags, relative here. */
   rig::SetConfig("remoteConsole.input.absolutePointer=FALSE");
   Feed(Cat({{127, 1}, Be16(24), Be32(10), Be32(20), Be32(3), Be32(4), Be16(0), Be16(0x5)}));
   ASSERT_FALSE(pointer.events.empty());
   EXPECT_EQ(pointer.events.back().dx, 3);
   EXPECT_EQ(pointer.events.back().dy, -4);
   EXPECT_EQ(pointer.events.back().left, 1);
   EXPECT_EQ(pointer.events.back().right, 1);
   EXPECT_EQ(pointer.events.back().absolute, 0);
   rig::SetConfig("remoteConsole.input.absolutePointer=TRUE");
   EXPECT_EQ(RfbServerConnection_LastStatus(conn_), 0);
   HidConsumer_Destroy(consumer);
}

TEST_F(ServerConnectionTest, SetPixelFormatReReadsOnlyAfterItsFormatIsTaken)
{
   Encodings({RFB_ENCODING_RAW});
   /* 16-bit 5-6-5, then a request at once behind it in the same bytes. */
   Feed(Cat({{0, 0, 0, 0, 16, 16, 0, 1}, Be16(31), Be16(63), Be16(31), {11, 5, 0, 0, 0, 0},
             {3, 0}, Be16(0), Be16(0), Be16(1), Be16(1)}));
   EXPECT_EQ(conn_->sink.caps.bitsPerPixel, 16u);
   EXPECT_EQ(conn_->sink.caps.depth, 16u);
   std::vector<RectInfo> rects = RawUpdateRects(socket_.output, 2);
   ASSERT_EQ(rects.size(), 1u);
   /* One 16-bit pixel of 0x111111 after its header. */
   ASSERT_EQ(socket_.output.size(), 4u + 12u + 2u);
   /* A refused format ends the connection with 188. */
   Feed(Cat({{0, 0, 0, 0, 8, 8, 0, 1}, Be16(3), Be16(3), Be16(3), {0, 2, 4, 0, 0, 0}}));
   EXPECT_EQ(RfbServerConnection_LastStatus(conn_), 188);
   EXPECT_TRUE(socket_.closed);
}

}  // namespace
