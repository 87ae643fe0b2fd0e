/*
 * rfbEngine_test.cpp --
 *
 *    The engine's ZRLE decoding against a model of the tiles it is sent:
 *    a frame buffer of 70 x 66 pixels (whole tiles and the narrow and
 *    short ones at its edges) gets one update per tile kind, through one
 *    zlib stream, and each pixel must be the one the tile's bytes say;
 *    32-bit pixels of depth 24 (3-byte compressed pixels) and 16-bit ones;
 *    a stream that ends, held to its check value; and a large frame
 *    buffer's update whose tiles straddle the parts its data comes in.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "remote-console/rfb/rfbEngine.h"
#include "remote-console/rfb/rfbVendor.h"

namespace {

// Tiles are 64 pixels square, so 70 x 66 leaves 6 columns and 2 rows over: an update is four tiles
// of 64 x 64, 6 x 64, 64 x 2 and 6 x 2.
constexpr int kWidth = 70;
constexpr int kHeight = 66;

// What the engine's callbacks leave for the test to read. A non-null buffer means the engine waits
// for exactly size bytes there; failure keeps the last error status and completed counts finished
// updates.
struct Harness {
   RfbEngine *engine = nullptr;
   uint8_t *buffer = nullptr;
   uint32_t size = 0;
   int failure = 0;
   int completed = 0;
   std::vector<uint8_t> frameBuffer;
   uint32_t stride = 0;
};

// The engine's own output is thrown away: the server's side of the handshake is written out in
// advance in SetUp, so no answer depends on what the engine sends.
void
Drop(void *, const uint8_t *, size_t)
{
}

// Only notes the request; Feed does the copying. Filling the buffer here would call the engine
// from inside its own callback.
void
Receive(void *ctx, uint8_t *buffer, uint32_t size)
{
   Harness *h = static_cast<Harness *>(ctx);
   h->buffer = buffer;
   h->size = size;
}

void
Error(void *ctx, int status)
{
   static_cast<Harness *>(ctx)->failure = status;
}

void
NewFrameBuffer(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format, uint32_t)
{
   Harness *h = static_cast<Harness *>(ctx);
   /* Rows padded past the pixels, so that a row written too far shows. */
   h->stride = (uint32_t)width * format->bitsPerPixel / 8 + 12;
   // ExpectFrame looks for this 0xEE in the 12 bytes after each row's pixels; at 32 bits a row is
   // 70 * 4 + 12 = 292 bytes.
   h->frameBuffer.assign((size_t)h->stride * height, 0xEE);
   ASSERT_EQ(RfbEngine_SetFrameBuffer(h->engine, format, h->frameBuffer.data(), h->stride, width,
                                      height),
             RFB_STATUS_OK);
}

void
Region(void *, int32_t, int32_t, int32_t, int32_t)
{
}

void
Complete(void *ctx)
{
   static_cast<Harness *>(ctx)->completed++;
}

// Plays the socket: hands the engine each piece it asks for until the bytes run out, it fails or
// it asks for nothing more. Bytes short of the last request are dropped, since pos does not
// outlive the call, so each call must hold whole messages.
void
Feed(Harness *h, const std::vector<uint8_t> &bytes)
{
   size_t pos = 0;
   while (h->failure == 0 && h->buffer != nullptr && bytes.size() - pos >= h->size) {
      // The request is taken out and cleared before RfbEngine_Process, which may call Receive
      // again and store the next one; clearing afterwards would lose it and end the loop early.
      uint8_t *target = h->buffer;
      uint32_t n = h->size;
      h->buffer = nullptr;
      memcpy(target, bytes.data() + pos, n);
      pos += n;
      RfbEngine_Process(h->engine);
   }
}

void
Put16(std::vector<uint8_t> &v, uint32_t x)
{
   v.push_back((uint8_t)(x >> 8));
   v.push_back((uint8_t)x);
}

void
Put32(std::vector<uint8_t> &v, uint32_t x)
{
   Put16(v, x >> 16);
   Put16(v, x & 0xFFFF);
}

/* A tile's bytes and the pixel values (of cpix bytes, little-endian) they stand for. */
struct Tile {
   std::vector<uint8_t> bytes;
   std::vector<uint32_t> pixels;
};

// Writes tiles of each ZRLE kind together with the pixels they must decode to. The generator has a
// fixed seed, so each run of a test sees the same tiles, and successive tiles differ because its
// state goes on.
struct Coder {
   int cpix;
   std::mt19937 rng{5};

   uint32_t Value() { return (uint32_t)rng() & (cpix == 3 ? 0xFFFFFFu : 0xFFFFu); }
   void PutPixel(Tile &t, uint32_t v)
   {
      for (int i = 0; i < cpix; i++) {
         t.bytes.push_back((uint8_t)(v >> (8 * i)));
      }
   }
   // A run length is coded as length - 1: a byte of 255 for each full 255, then one byte below 255
   // that ends it. 1 gives 0, 256 gives 255 0, and 300 gives 255 44. A length of 0 would wrap
   // round, so callers pass at least 1.
   void PutLength(Tile &t, uint32_t length)
   {
      for (length--; length >= 255; length -= 255) {
         t.bytes.push_back(255);
      }
      t.bytes.push_back((uint8_t)length);
   }
   // From 1 to 300, so that some runs need a second length byte, and never past the pixels left in
   // the tile.
   uint32_t RunLength(uint32_t left) { return std::min<uint32_t>(left, 1 + rng() % 300); }

   Tile Raw(uint32_t tw, uint32_t th)
   {
      Tile t{{0}, {}};
      for (uint32_t i = 0; i < tw * th; i++) {
         t.pixels.push_back(Value());
         PutPixel(t, t.pixels.back());
      }
      return t;
   }
   Tile Solid(uint32_t tw, uint32_t th)
   {
      Tile t{{1}, std::vector<uint32_t>(tw * th, Value())};
      PutPixel(t, t.pixels[0]);
      return t;
   }
   // Appends n random colours to the tile and returns them for the caller to index. Two entries
   // may turn out equal; that does no harm, as the expected pixel is the colour and not the index.
   std::vector<uint32_t> Palette(Tile &t, uint32_t n)
   {
      std::vector<uint32_t> palette;
      for (uint32_t i = 0; i < n; i++) {
         palette.push_back(Value());
         PutPixel(t, palette.back());
      }
      return palette;
   }
   // Packed palette tile: the type byte is the palette size itself, and the first pixel of a byte
   // sits in its highest bits.
   Tile Packed(uint32_t tw, uint32_t th, uint32_t n)
   {
      Tile t{{(uint8_t)n}, {}};
      std::vector<uint32_t> palette = Palette(t, n);
      // Index widths of 1, 2 and 4 bits all divide 8, so used reaches 8 exactly and no index is
      // split between bytes.
      uint32_t bits = n <= 2 ? 1 : n <= 4 ? 2 : 4;
      for (uint32_t row = 0; row < th; row++) {
         uint32_t byte = 0, used = 0;
         for (uint32_t col = 0; col < tw; col++) {
            uint32_t index = rng() % n;
            t.pixels.push_back(palette[index]);
            byte = byte << bits | index;
            used += bits;
            if (used == 8) {
               t.bytes.push_back((uint8_t)byte);
               byte = used = 0;
            }
         }
         // Each row starts on a new byte. Six pixels of 2 bits fill one byte and half of the next,
         // whose 4 bits are moved up to the top.
         if (used != 0) {
            t.bytes.push_back((uint8_t)(byte << (8 - used)));
         }
      }
      return t;
   }
   // Runs take no notice of rows: one may cover the end of a row and the start of the next, and
   // the last ends exactly with the tile.
   Tile PlainRle(uint32_t tw, uint32_t th)
   {
      Tile t{{128}, {}};
      for (uint32_t left = tw * th; left > 0;) {
         uint32_t v = Value(), length = RunLength(left);
         PutPixel(t, v);
         PutLength(t, length);
         t.pixels.insert(t.pixels.end(), length, v);
         left -= length;
      }
      return t;
   }
   // The type byte is 128 + n, so n can be at most 127 (255). An index below 128 leaves the top
   // bit free to say that a length follows; a run of one pixel is the bare index.
   Tile PaletteRle(uint32_t tw, uint32_t th, uint32_t n)
   {
      Tile t{{(uint8_t)(128 + n)}, {}};
      std::vector<uint32_t> palette = Palette(t, n);
      for (uint32_t left = tw * th; left > 0;) {
         // Half the runs are forced to a single pixel, as RunLength alone would seldom give the
         // short form.
         uint32_t index = rng() % n, length = rng() % 2 == 0 ? 1 : RunLength(left);
         if (length == 1) {
            t.bytes.push_back((uint8_t)index);
         } else {
            t.bytes.push_back((uint8_t)(0x80 | index));
            PutLength(t, length);
         }
         t.pixels.insert(t.pixels.end(), length, palette[index]);
         left -= length;
      }
      return t;
   }
};

// The parameter is the bits per pixel, 32 or 16. Each test gets an engine that is past its
// handshake and a deflater whose one stream runs through all its updates, as ZRLE keeps one zlib
// stream for a connection.
class RfbEngineZrle : public ::testing::TestWithParam<int> {
protected:
   void SetUp() override
   {
      cpix_ = GetParam() == 32 ? 3 : 2;
      h_.engine = RfbEngine_Create(Drop, nullptr);
      RfbEngineCallbacks cb = {};
      cb.receive = Receive;
      cb.error = Error;
      cb.newFrameBuffer = NewFrameBuffer;
      cb.updateRegion = Region;
      cb.updateComplete = Complete;
      RfbEngine_SetCallbacks(h_.engine, &cb, &h_);
      const int32_t encodings[] = {RFB_ENCODING_ZRLE};
      RfbEngine_SetEncodings(h_.engine, encodings, 1);
      RfbEngine_Start(h_.engine);
      // The server's whole side of the handshake: the version line, one security type (1, none), a
      // result of 0, then the size, pixel format and a one-letter name. Feed cuts it into the
      // pieces the engine asks for.
      std::vector<uint8_t> hs = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',
                                 1, 1, 0, 0, 0, 0};
      Put16(hs, width_);
      Put16(hs, height_);
      // With shifts 16, 8 and 0 the colour fills the low three bytes, which is why a 32-bit pixel
      // travels as 3. The 16-bit format is 5-6-5 and travels whole.
      const uint8_t format32[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
      const uint8_t format16[16] = {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
      const uint8_t *format = GetParam() == 32 ? format32 : format16;
      hs.insert(hs.end(), format, format + 16);
      Put32(hs, 1);
      hs.push_back('t');
      Feed(&h_, hs);
      ASSERT_EQ(h_.failure, 0);
      ASSERT_FALSE(h_.frameBuffer.empty());
      ASSERT_EQ(deflateInit(&zs_, 6), Z_OK);
   }
   void TearDown() override
   {
      deflateEnd(&zs_);
      RfbEngine_Destroy(h_.engine);
   }

   /*
    * One update of the whole frame buffer in ZRLE, each tile made by make, the stream
    * flushed with flush; flip changes bits of the stream's last byte, and the last tail
    * bytes of the stream go in a second rectangle of no pixels.
    */
   void SendUpdate(const std::function<Tile(Coder &, uint32_t, uint32_t)> &make,
                   int flush = Z_SYNC_FLUSH, uint8_t flip = 0, size_t tail = 0)
   {
      std::vector<uint8_t> tiles;
      // The asserts in here leave only this helper, not the test that called it, so callers check
      // the harness afterwards.
      expected_.assign((size_t)width_ * height_, 0);
      for (uint32_t ty = 0; ty < height_; ty += 64) {
         for (uint32_t tx = 0; tx < width_; tx += 64) {
            uint32_t tw = std::min<uint32_t>(64, width_ - tx);
            uint32_t th = std::min<uint32_t>(64, height_ - ty);
            Tile t = make(coder_, tw, th);
            ASSERT_EQ(t.pixels.size(), (size_t)tw * th);
            tiles.insert(tiles.end(), t.bytes.begin(), t.bytes.end());
            for (uint32_t i = 0; i < tw * th; i++) {
               // Turns a tile's running index into a frame position: in the 6-wide tile at tx 64,
               // pixel 7 is row 1, column 1, and so x 65 of the second row.
               expected_[(size_t)(ty + i / tw) * width_ + tx + i % tw] = t.pixels[i];
            }
         }
      }
      // Room for all the output and the flush marker, because deflate is called just once and must
      // take the whole input.
      std::vector<uint8_t> packed(compressBound((uLong)tiles.size()) + 64);
      zs_.next_in = tiles.data();
      zs_.avail_in = (uInt)tiles.size();
      zs_.next_out = packed.data();
      zs_.avail_out = (uInt)packed.size();
      ASSERT_EQ(deflate(&zs_, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
      packed.resize(packed.size() - zs_.avail_out);
      // In a finished stream the last byte belongs to the Adler-32, so a flip spoils the check
      // value and leaves the pixels' data as it was.
      packed.back() ^= flip;
      ASSERT_LT(tail, packed.size());
      std::vector<uint8_t> update = {0, 0};
      Put16(update, tail != 0 ? 2 : 1);
      auto rect = [&](uint32_t w, uint32_t h, const uint8_t *data, size_t n) {
         Put16(update, 0);
         Put16(update, 0);
         Put16(update, w);
         Put16(update, h);
         Put32(update, (uint32_t)RFB_ENCODING_ZRLE);
         Put32(update, (uint32_t)n);
         update.insert(update.end(), data, data + n);
      };
      rect(width_, height_, packed.data(), packed.size() - tail);
      if (tail != 0) {
         rect(0, 0, packed.data() + packed.size() - tail, tail);
      }
      Feed(&h_, update);
   }

   void ExpectFrame()
   {
      int bpp = GetParam() / 8;
      for (uint32_t y = 0; y < height_; y++) {
         const uint8_t *row = h_.frameBuffer.data() + (size_t)y * h_.stride;
         for (uint32_t x = 0; x < width_; x++) {
            // Only the pixel's own bytes are copied, the rest stay 0. At 32 bits the fourth byte
            // is compared too, and must have been painted as 0.
            uint32_t got = 0;
            memcpy(&got, row + x * bpp, (size_t)bpp);
            ASSERT_EQ(got, expected_[(size_t)y * width_ + x]) << "x " << x << " y " << y;
         }
         for (uint32_t i = width_ * bpp; i < h_.stride; i++) {
            ASSERT_EQ(row[i], 0xEE) << "past row " << y;
         }
      }
   }

   /* The frame buffer's size, read by SetUp. */
   uint32_t width_ = kWidth;
   uint32_t height_ = kHeight;
   Harness h_;
   int cpix_ = 3;
   Coder coder_{3};
   z_stream zs_ = {};
   std::vector<uint32_t> expected_;
};

struct KindCase {
   const char *what;
   std::function<Tile(Coder &, uint32_t, uint32_t)> make;
};

// All kinds go through one engine and one zlib stream, so a kind that leaves the decoder out of
// step also breaks those after it.
TEST_P(RfbEngineZrle, EachTileKindPaintsThePixelsItsBytesSay)
{
   const KindCase cases[] = {
      {"raw", [](Coder &c, uint32_t w, uint32_t h) { return c.Raw(w, h); }},
      {"solid", [](Coder &c, uint32_t w, uint32_t h) { return c.Solid(w, h); }},
      {"two colours, 1 bit", [](Coder &c, uint32_t w, uint32_t h) { return c.Packed(w, h, 2); }},
      {"three colours, 2 bits", [](Coder &c, uint32_t w, uint32_t h) { return c.Packed(w, h, 3); }},
      {"four colours, 2 bits", [](Coder &c, uint32_t w, uint32_t h) { return c.Packed(w, h, 4); }},
      {"eleven colours, 4 bits",
       [](Coder &c, uint32_t w, uint32_t h) { return c.Packed(w, h, 11); }},
      {"sixteen colours, 4 bits",
       [](Coder &c, uint32_t w, uint32_t h) { return c.Packed(w, h, 16); }},
      {"plain runs", [](Coder &c, uint32_t w, uint32_t h) { return c.PlainRle(w, h); }},
      {"palette runs of 2", [](Coder &c, uint32_t w, uint32_t h) { return c.PaletteRle(w, h, 2); }},
      {"palette runs of 127",
       [](Coder &c, uint32_t w, uint32_t h) { return c.PaletteRle(w, h, 127); }},
   };
   coder_.cpix = cpix_;
   for (const KindCase &k : cases) {
      SCOPED_TRACE(k.what);
      int before = h_.completed;
      SendUpdate(k.make);
      ASSERT_EQ(h_.failure, 0);
      ASSERT_EQ(h_.completed, before + 1);
      ExpectFrame();
   }
}

TEST_P(RfbEngineZrle, APackedIndexPastThePaletteFailsTheEngine)
{
   coder_.cpix = cpix_;
   SendUpdate([](Coder &c, uint32_t w, uint32_t h) {
      Tile t = c.Packed(w, h, 3);
      // Three colours take 2 bits an index. The top two bits of a row's last byte are a real pixel
      // in both tile widths (four pixels in it at 64, two at 6), never padding.
      t.bytes.back() |= 0xC0;   // index 3 of a three-colour palette in the last byte
      return t;
   });
   EXPECT_EQ(h_.failure, RFB_STATUS_PROTOCOL);
}

/* A stream that ends carries the Adler-32 of all it inflated to, whole or across rectangles. */
TEST_P(RfbEngineZrle, AStreamThatEndsIsHeldToItsCheckValue)
{
   struct EndCase {
      const char *what;
      uint8_t flip;
      size_t tail;
   };
   // A tail of 3 puts the last three of the four Adler-32 bytes in the second rectangle, so the
   // check can only be finished after all the pixels are painted.
   const EndCase cases[] = {
      {"intact", 0, 0},
      {"intact, split", 0, 3},
      {"a changed check value", 0x01, 0},
      {"a changed check value, split", 0x80, 3},
   };
   coder_.cpix = cpix_;
   for (const EndCase &c : cases) {
      SCOPED_TRACE(c.what);
      // A finished stream cannot go on, so each case starts afresh. SetUp has already run once for
      // the test, hence TearDown first; the framework's own TearDown frees the last pair.
      TearDown();
      h_ = Harness();
      zs_ = {};
      SetUp();
      SendUpdate([](Coder &k, uint32_t w, uint32_t h) { return k.Raw(w, h); }, Z_FINISH, c.flip,
                 c.tail);
      if (c.flip == 0) {
         ASSERT_EQ(h_.failure, 0);
         ASSERT_EQ(h_.completed, 1);
         ExpectFrame();
      } else {
         EXPECT_EQ(h_.failure, RFB_STATUS_PROTOCOL);
         EXPECT_EQ(h_.completed, 0);
      }
   }
}

/*
 * A large frame buffer's update, its tiles of every kind in turn: its data comes in several
 * parts and inflates to far more than the engine inflates at a time, so tiles of each kind
 * straddle both.
 */
TEST_P(RfbEngineZrle, ARectangleInManyPartsPaintsTheSamePixels)
{
   TearDown();
   h_ = Harness();
   zs_ = {};
   // Set before SetUp, which announces the size to the engine. 1000 x 600 makes 16 x 10 = 160
   // tiles, the last column 40 wide and the last row 24 high.
   width_ = 1000;
   height_ = 600;
   SetUp();
   coder_.cpix = cpix_;
   uint32_t next = 0;
   SendUpdate([&next](Coder &c, uint32_t w, uint32_t h) {
      switch (next++ % 6) {
      case 0: return c.Raw(w, h);
      case 1: return c.PaletteRle(w, h, 127);
      case 2: return c.Packed(w, h, 16);
      case 3: return c.PlainRle(w, h);
      case 4: return c.Packed(w, h, 2);
      default: return c.Solid(w, h);
      }
   });
   ASSERT_EQ(h_.failure, 0);
   ASSERT_EQ(h_.completed, 1);
   ExpectFrame();
}

INSTANTIATE_TEST_SUITE_P(Depths, RfbEngineZrle, ::testing::Values(32, 16),
                         [](const ::testing::TestParamInfo<int> &i) {
                            return i.param == 32 ? std::string("Bits32") : std::string("Bits16");
                         });

}  // namespace
