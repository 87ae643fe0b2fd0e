/*
 * movieSink_test.cpp --
 *
 *    The movie recorder with a test clock: the file of one key frame byte
 *    for byte, empty frames while idle (and none without the option),
 *    slots caught up after a late tick, key frames for large changes, the
 *    byte budget, and a failing file that ends the recording.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pollDefault/poll.h"
#include "remote-console/display/movieSink.h"
#include "remote-console/display/movieWriter.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/rfb/rfbEngine.h"
#include "testsupport/tempRoot.h"

namespace {

// Stands in for the monotonic clock, in microseconds. It moves only when a test sets it, so a tick
// can be made late by an exact number of slots.
uint64_t now;

uint64_t
TestClock(void)
{
   return now;
}

const uint32_t kInterval = 1000;

struct FrameInfo {
   uint32_t flags;
   std::string bytes;
};

// Each char goes through uint8_t first, because a signed char such as 0xE8 would otherwise spread
// its sign into the higher bytes. The bytes E8 03 00 00 give 1000.
uint32_t
Le32(const std::string &d, size_t at)
{
   return (uint32_t)(uint8_t)d[at] | (uint32_t)(uint8_t)d[at + 1] << 8 |
          (uint32_t)(uint8_t)d[at + 2] << 16 | (uint32_t)(uint8_t)d[at + 3] << 24;
}

/* The frames through the file's index. */
std::vector<FrameInfo>
Frames(const std::string &d)
{
   std::vector<FrameInfo> out;
   if (d.size() < MOVIE_HEADER_SIZE) {
      return out;
   }
   // These are the last two words of the header. While the header is still zeros the count is 0
   // and the list comes back empty.
   uint32_t count = Le32(d, 24), index = Le32(d, 28);
   for (uint32_t i = 0; i < count && index + 4 * i + 4 <= d.size(); i++) {
      uint32_t at = Le32(d, index + 4 * i);
      // An index entry points at the frame's 8-byte head: the flags, then the length. The frame's
      // own bytes start after it.
      out.push_back({Le32(d, at), d.substr(at + 8, Le32(d, at + 4))});
   }
   return out;
}

class MovieSinkTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
   }
   void SetUp() override
   {
      now = 0;
      MovieSink_SetClock(TestClock);
   }
   void TearDown() override
   {
      if (sink_ != nullptr) {
         Release();
      }
      MovieSink_SetClock(nullptr);
   }
   // The default budget is far above any frame made here, so the balance holds nothing back unless
   // a test passes a small one. The path borrows the characters of path_, so path_ has to be set
   // before this is called.
   MovieConfig Config(bool idle, uint32_t budget = 1 << 20)
   {
      MovieConfig c = {};
      c.path = path_.c_str();
      c.interval = kInterval;
      c.budget = budget;
      c.changeWeight = 0;
      c.bytesWeight = 0;
      c.threshold = UINT32_MAX;
      c.idleFrames = idle;
      c.depth = 24;
      return c;
   }
   void Start(const MovieConfig &c, uint32_t width = 4, uint32_t height = 2)
   {
      sink_ = MovieSink_Create(&c);
      ASSERT_NE(sink_, nullptr);
      ASSERT_TRUE(PixelOps_CompleteMode(&mode_, width, height, 24, false));
      pixels_.assign((size_t)mode_.bytesPerLine * height, 0);
      // In memory order these bytes are the pixel 0x00112233 of a little-endian 32-bit format. The
      // same four bytes appear as the tile's colour in the expected key frame.
      for (size_t i = 0; i < pixels_.size(); i += 4) {
         memcpy(&pixels_[i], "\x33\x22\x11\x00", 4);
      }
      // The surface refers to the storage of pixels_ and is no copy, so painting into the vector
      // changes what the sink encodes. The vector must not be reallocated while a sink is
      // recording.
      SurfaceRef surface = {pixels_.data(), (uint32_t)pixels_.size(), nullptr, nullptr};
      sink_->sink.setSurface(&sink_->sink, &surface);
      sink_->sink.setMode(&sink_->sink, &mode_);
   }
   // Reports a rectangle as changed without touching a pixel. Right and bottom are exclusive: (0,
   // 0, 4, 2) covers a whole 4 by 2 screen.
   void Change(int32_t l, int32_t t, int32_t r, int32_t b)
   {
      sink_->sink.updateRect(&sink_->sink, l, t, r, b);
      sink_->sink.endUpdate(&sink_->sink);
   }
   void TickAt(uint64_t slot)
   {
      now = slot * kInterval;
      MovieSink_Tick(sink_);
   }
   // The index and the real header are written when the recording closes, so tests read the file's
   // frames after this call. Clearing the pointer keeps TearDown from releasing twice and lets a
   // test start another sink.
   void Release()
   {
      sink_->sink.release(&sink_->sink);
      free(sink_);
      sink_ = nullptr;
   }
   std::string File() { return TestSupport_ReadFile(path_); }

   TempRoot root_;
   std::string path_ = root_.path("screen.movie");
   MovieSink *sink_ = nullptr;
   DisplayMode mode_;
   std::vector<uint8_t> pixels_;
};

TEST_F(MovieSinkTest, AKeyFrameFileIsItsHeaderFrameAndIndex)
{
   Start(Config(false));
   Change(0, 0, 4, 2);
   TickAt(0);
   Release();
   // The sizes add up as follows: the update takes 4 + 12 + 5 = 21 bytes and the two trailing
   // pseudo messages 12 + 4, together 37. The index then lies at 32 + 8 + 37 = 77. The file's own
   // words are little-endian, the protocol's fields inside the frame big-endian.
   const uint8_t want[] = {
      /* header: tag, version, bits per pixel, interval, width, height, frames, index */
      0x50, 0x51, 0x6E, 0x63, 1, 0, 0, 0, 32, 0, 0, 0, 0xE8, 0x03, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0,
      1, 0, 0, 0, 77, 0, 0, 0,
      /* the frame: key, 37 bytes */
      1, 0, 0, 0, 37, 0, 0, 0,
      /* FramebufferUpdate of one Hextile rectangle, one solid tile */
      0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 2, 0, 0, 0, 5, 2, 0x33, 0x22, 0x11, 0x00,
      /* the update region and the update's end */
      0x7F, 13, 0, 12, 0, 0, 0, 0, 0, 4, 0, 2, 0x7F, 24, 0, 4,
      /* the index */
      32, 0, 0, 0};
   EXPECT_EQ(File(), std::string(reinterpret_cast<const char *>(want), sizeof want));
}

TEST_F(MovieSinkTest, IdleIntervalsGiveEmptyFramesOnlyWithTheOption)
{
   struct Case {
      bool idle;
      size_t wantFrames;   /* key, the idle ones, the late slots, the change */
   };
   const Case cases[] = {{true, 1 + 10 + 5 + 1}, {false, 1 + 1}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.idle ? "idle frames" : "no idle frames");
      Start(Config(c.idle));
      Change(0, 0, 4, 2);
      TickAt(0);
      for (uint64_t slot = 1; slot <= 10; slot++) {
         TickAt(slot);
      }
      /* The next change comes with a tick five slots late: slots 11-15 are filled first. */
      Change(1, 0, 2, 1);
      TickAt(16);
      Release();
      std::vector<FrameInfo> frames = Frames(File());
      ASSERT_EQ(frames.size(), c.wantFrames);
      EXPECT_EQ(frames.front().flags, MOVIE_FRAME_KEY);
      // Skips the first and the last frame, which are the key frame and the delta. With two frames
      // the body doesn't run at all.
      for (size_t i = 1; i + 1 < frames.size(); i++) {
         EXPECT_EQ(frames[i].flags, MOVIE_FRAME_EMPTY) << i;
         EXPECT_TRUE(frames[i].bytes.empty());
      }
      EXPECT_EQ(frames.back().flags, 0u);
      EXPECT_FALSE(frames.back().bytes.empty());
   }
}

TEST_F(MovieSinkTest, AChangeOfEveryPixelIsAKeyFrameAndASmallOneADelta)
{
   Start(Config(false), 32, 16);
   Change(0, 0, 32, 16);
   TickAt(0);
   // Four pixels of 512. The pixel values stay the same throughout this test, so the choice
   // between key and delta follows the reported rectangles and not a comparison of contents.
   Change(3, 3, 5, 5);
   TickAt(1);
   Change(0, 0, 32, 16);
   TickAt(2);
   Release();
   std::vector<FrameInfo> frames = Frames(File());
   ASSERT_EQ(frames.size(), 3u);
   EXPECT_EQ(frames[0].flags, MOVIE_FRAME_KEY);
   EXPECT_EQ(frames[1].flags, 0u);
   EXPECT_EQ(frames[2].flags, MOVIE_FRAME_KEY);
}

TEST_F(MovieSinkTest, ADeltaCostsItsLengthAndSixteenAndAPositiveBalanceWaits)
{
   // The first recording only serves to learn the length of the delta frame. The second repeats
   // the same steps, so its delta has the same length and the balance can be predicted.
   Start(Config(true, 20), 32, 16);
   Change(0, 0, 32, 16);
   TickAt(0);
   EXPECT_EQ(sink_->balance, 0);   /* a key frame costs nothing */
   Change(3, 3, 5, 5);
   TickAt(1);
   std::vector<FrameInfo> frames = Frames(File());
   ASSERT_GE(sink_->framesWritten, 2u);
   Release();
   frames = Frames(File());
   ASSERT_EQ(frames.size(), 2u);
   // The frame is charged its length plus 16 and credited the budget of 20. A delta of 40 bytes
   // would leave 36, and nine idle frames at -4 each would bring that back to 0.
   int32_t want = (int32_t)frames[1].bytes.size() + 16 - 20;
   ASSERT_GT(want, 0);

   Start(Config(true, 20), 32, 16);
   Change(0, 0, 32, 16);
   TickAt(0);
   Change(3, 3, 5, 5);
   TickAt(1);
   EXPECT_EQ(sink_->balance, want);
   /* While the balance is above 0 a change waits; the idle frames pay it off (16 - 20 each). */
   Change(7, 7, 8, 8);
   uint64_t slot = 2;
   // Each tick in debt still writes one frame, the empty one, and leaves the change pending. The
   // tick after the loop finds the balance at 0 or below and writes the change.
   while (sink_->balance > 0) {
      uint32_t before = sink_->framesWritten;
      TickAt(slot++);
      EXPECT_EQ(sink_->framesWritten, before + 1);
      EXPECT_TRUE(sink_->changesPending);
   }
   TickAt(slot);
   EXPECT_FALSE(sink_->changesPending);
}

TEST_F(MovieSinkTest, AFailingWriteEndsTheRecording)
{
   // This Linux device can be opened, but writes to it fail for lack of space, so the failure
   // comes from writing and not from opening.
   path_ = "/dev/full";
   Start(Config(true));
   Change(0, 0, 4, 2);
   TickAt(0);
   EXPECT_TRUE(sink_->stopped);
   EXPECT_EQ(sink_->writer, nullptr);
   TickAt(1);   /* a stopped recorder writes nothing more */
   EXPECT_TRUE(sink_->stopped);
}

/* The client engine reading a movie's frames after a handshake made from its header. */
struct Replay {
   RfbEngine *engine = nullptr;
   // The engine's outstanding request: where its next size bytes belong. Null means that it has
   // asked for nothing.
   uint8_t *want = nullptr;
   uint32_t size = 0;
   bool failed = false;
   std::vector<uint8_t> frameBuffer;
   uint32_t stride = 0;
};

// Whatever the engine sends is dropped, since a recording can't answer. The region notices are
// ignored too, because the test compares the whole frame buffer.
void ReplayDrop(void *, const uint8_t *, size_t) {}
void ReplayRegion(void *, int32_t, int32_t, int32_t, int32_t) {}
void ReplayComplete(void *) {}

void
ReplayReceive(void *ctx, uint8_t *buffer, uint32_t size)
{
   static_cast<Replay *>(ctx)->want = buffer;
   static_cast<Replay *>(ctx)->size = size;
}

void
ReplayError(void *ctx, int)
{
   static_cast<Replay *>(ctx)->failed = true;
}

void
ReplayFrameBuffer(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format,
                  uint32_t)
{
   Replay *r = static_cast<Replay *>(ctx);
   r->stride = (uint32_t)width * 4;
   // The buffer gets its final size before the engine is given its address, as a later assign
   // could move the storage. The stride assumes the 4-byte pixels that the handshake announces.
   r->frameBuffer.assign((size_t)r->stride * height, 0);
   if (RfbEngine_SetFrameBuffer(r->engine, format, r->frameBuffer.data(), r->stride, width,
                                height) != RFB_STATUS_OK) {
      r->failed = true;
   }
}

// Hands over the bytes in just the portions the engine asks for. Success needs every byte
// consumed: a remainder shorter than the next request counts as failure.
bool
ReplayFeed(Replay *r, const std::string &bytes)
{
   size_t at = 0;
   while (!r->failed && r->want != nullptr && bytes.size() - at >= r->size) {
      uint8_t *target = r->want;
      // Cleared before the engine runs, because processing may place the next request through
      // ReplayReceive. Clearing it afterwards would lose that request.
      r->want = nullptr;
      memcpy(target, bytes.data() + at, r->size);
      at += r->size;
      RfbEngine_Process(r->engine);
   }
   return !r->failed && at == bytes.size();
}

TEST_F(MovieSinkTest, TheReplayThroughTheClientEngineGivesThePicturesAtTheFrameTimes)
{
   Start(Config(true), 24, 8);
   std::vector<std::vector<uint8_t>> pictures;
   auto paint = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
      for (int32_t y = y0; y < y1; y++) {
         for (int32_t x = x0; x < x1; x++) {
            memcpy(&pixels_[(size_t)y * mode_.bytesPerLine + 4 * x], &colour, 4);
         }
      }
      Change(x0, y0, x1, y1);
   };
   Change(0, 0, 24, 8);
   TickAt(0);
   // A copy is kept for each tick, as later painting overwrites the live surface.
   pictures.push_back(pixels_);
   paint(2, 1, 20, 5, 0x00A0B0C0);
   TickAt(1);
   pictures.push_back(pixels_);
   TickAt(2);   /* nothing changed: an empty frame */
   pictures.push_back(pixels_);
   // Two overlapping updates before one tick end up in a single frame, so four ticks give four
   // frames.
   paint(0, 6, 24, 8, 0x00FF0000);
   paint(17, 0, 19, 8, 0x0000FF00);
   TickAt(3);
   pictures.push_back(pixels_);
   Release();

   std::string file = File();
   std::vector<FrameInfo> frames = Frames(file);
   ASSERT_EQ(frames.size(), pictures.size());
   Replay r;
   r.engine = RfbEngine_Create(ReplayDrop, nullptr);
   RfbEngineCallbacks cb = {};
   cb.receive = ReplayReceive;
   cb.error = ReplayError;
   cb.newFrameBuffer = ReplayFrameBuffer;
   cb.resized = ReplayFrameBuffer;
   cb.updateRegion = ReplayRegion;
   cb.updateRegion2 = ReplayRegion;
   cb.updateRegion3 = ReplayRegion;
   cb.updateComplete = ReplayComplete;
   RfbEngine_SetCallbacks(r.engine, &cb, &r);
   RfbEngine_Start(r.engine);
   // The server's half of an RFB 3.8 handshake: version, the single security type None, its
   // success result, then size, pixel format and a one-letter name. Only the low byte of width and
   // height is taken from the file, which is enough for 24 and 8.
   const uint8_t handshake[] = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',
                                1, 1, 0, 0, 0, 0,
                                0, (uint8_t)Le32(file, 16), 0, (uint8_t)Le32(file, 20),
                                32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                                0, 0, 0, 1, 'm'};
   ASSERT_TRUE(ReplayFeed(&r, std::string(reinterpret_cast<const char *>(handshake),
                                          sizeof handshake)));
   for (size_t i = 0; i < frames.size(); i++) {
      SCOPED_TRACE(i);
      // An empty frame carries no message to feed. The picture must then equal the one before it.
      if (!(frames[i].flags & MOVIE_FRAME_EMPTY)) {
         ASSERT_TRUE(ReplayFeed(&r, frames[i].bytes));
      }
      for (uint32_t y = 0; y < mode_.height; y++) {
         EXPECT_EQ(memcmp(&r.frameBuffer[(size_t)y * r.stride],
                          &pictures[i][(size_t)y * mode_.bytesPerLine], r.stride),
                   0)
            << "row " << y;
      }
   }
   RfbEngine_Destroy(r.engine);
}

}  // namespace
