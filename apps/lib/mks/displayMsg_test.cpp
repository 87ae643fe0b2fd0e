/*
 * displayMsg_test.cpp --
 *
 *    Counted copies of display messages: a copy of a copy is the same
 *    record, copies of every layout own their payloads, a pixel update
 *    with bottom above top copies no pixels, replacing a held cursor image
 *    keeps its buffers only for the same geometry, and releasing a
 *    producer's own message stops the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/mks/displayModel.h"

namespace {

// Each test runs between its own DisplayModel_Init and DisplayModel_Exit, so Layer_Get is called
// with the model up.
class DisplayMsgTest : public ::testing::Test {
protected:
   void SetUp() override { DisplayModel_Init(); }
   void TearDown() override { DisplayModel_Exit(); }
};

// Byte i is seed + i * 13 modulo 256, so seed 1 gives 1, 14, 27. Buffers with different seeds
// differ at every index, which lets a comparison notice swapped planes.
std::vector<uint8_t>
Bytes(size_t n, uint8_t seed)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      v[i] = (uint8_t)(seed + i * 13);
   }
   return v;
}

TEST_F(DisplayMsgTest, ACopyOfACopyIsTheSameRecordCountedTwice)
{
   DisplayMessage m = {};
   m.code = DISPLAYMSG_UPDATE_RECT;
   m.rect = {1, 2, 3, 4};
   DisplayMessage *c = DisplayMessage_Copy(&m);
   ASSERT_NE(c, nullptr);
   EXPECT_NE(c, &m);
   EXPECT_EQ(c->refCount, 1u);
   // The producer's own message stays at count 0; only the records that copying makes are counted.
   EXPECT_EQ(m.refCount, 0u);
   EXPECT_EQ(DisplayMessage_Copy(c), c);
   EXPECT_EQ(c->refCount, 2u);
   DisplayMessage_Release(c);
   // One reference is still held here, so c may be read. After the second release it must not be
   // touched.
   EXPECT_EQ(c->refCount, 1u);
   DisplayMessage_Release(c);
   EXPECT_EQ(DisplayMessage_Copy(nullptr), nullptr);
}

TEST_F(DisplayMsgTest, CopiesOfEveryLayoutOwnTheirPayloads)
{
   Layer layer = *Layer_Get(LAYER_CURSOR);
   layer.hotX = 7;
   // The sizes match the payloads below: 256 bytes for four rows of pitch 64, and 128 for two such
   // rows.
   std::vector<uint8_t> p0 = Bytes(64 * 4, 1), p1 = Bytes(64 * 4, 2), p2 = Bytes(64 * 2, 3);

   for (uint32_t code : {0x6000012Fu, 0x60000130u, 0x60000131u, 0x60000134u, 0x60000135u}) {
      DisplayMsgImage img = {};
      img.hdr.code = code;
      img.layer = &layer;
      img.width = 16;
      img.rows = 4;
      img.pitch = 64;
      img.pixels = p0.data();
      auto *c = (DisplayMsgImage *)DisplayMessage_Copy(&img.hdr);
      ASSERT_NE(c, nullptr) << std::hex << code;
      EXPECT_NE(c->pixels, p0.data());
      EXPECT_NE(c->layer, &layer);
      EXPECT_EQ(memcmp(c->pixels, p0.data(), p0.size()), 0);
      EXPECT_EQ(c->layer->hotX, 7);
      // Both sources are changed after the copy, so a copy that merely shared the pixels or the
      // layer would show the change.
      p0[0] ^= 0xFF;
      layer.hotX = 8;
      EXPECT_NE(c->pixels[0], p0[0]);
      EXPECT_EQ(c->layer->hotX, 7);
      // Put back because the next round expects 7 again. The flipped pixel can stay, since every
      // comparison reads p0 as it is at that moment.
      layer.hotX = 7;
      DisplayMessage_Release(&c->hdr);
   }

   DisplayMsgImage2 two = {};
   two.hdr.code = DISPLAYMSG_IMAGE_MASKED;
   two.layer = &layer;
   two.rows = 4;
   two.pitch = 64;
   two.plane0 = p0.data();
   two.plane1 = p1.data();
   auto *c2 = (DisplayMsgImage2 *)DisplayMessage_Copy(&two.hdr);
   ASSERT_NE(c2, nullptr);
   EXPECT_NE(c2->plane0, p0.data());
   EXPECT_NE(c2->plane1, p1.data());
   EXPECT_EQ(memcmp(c2->plane0, p0.data(), p0.size()), 0);
   EXPECT_EQ(memcmp(c2->plane1, p1.data(), p1.size()), 0);
   DisplayMessage_Release(&c2->hdr);

   // Chroma has half as many rows as luma: luma is 64 * 4 = 256 bytes, chroma1 64 * 2 = 128 and
   // chroma2 32 * 2 = 64. p2 holds exactly 128 bytes, so copying four chroma rows would read past
   // its end.
   DisplayMsgImage3 three = {};
   three.hdr.code = DISPLAYMSG_IMAGE_YUV420;
   three.layer = &layer;
   three.rows = 4;
   three.lumaPitch = 64;
   three.luma = p0.data();
   three.chroma1Pitch = 64;
   three.chroma1 = p2.data();
   three.chroma2Pitch = 32;
   three.chroma2 = p1.data();
   auto *c3 = (DisplayMsgImage3 *)DisplayMessage_Copy(&three.hdr);
   ASSERT_NE(c3, nullptr);
   EXPECT_EQ(memcmp(c3->luma, p0.data(), 256), 0);
   EXPECT_EQ(memcmp(c3->chroma1, p2.data(), 128), 0);
   EXPECT_EQ(memcmp(c3->chroma2, p1.data(), 64), 0);
   EXPECT_NE(c3->chroma1, p2.data());
   DisplayMessage_Release(&c3->hdr);

   DisplayMsgLayer content = {};
   content.hdr.code = DISPLAYMSG_LAYER;
   content.layer = &layer;
   auto *cl = (DisplayMsgLayer *)DisplayMessage_Copy(&content.hdr);
   ASSERT_NE(cl, nullptr);
   EXPECT_NE(cl->layer, &layer);
   EXPECT_EQ(memcmp(cl->layer, &layer, sizeof layer), 0);
   DisplayMessage_Release(&cl->hdr);

   DisplayMsgLayerErase erase = {};
   erase.hdr.code = DISPLAYMSG_LAYER_ERASE;
   erase.layerIndex = 12;
   auto *ce = (DisplayMsgLayerErase *)DisplayMessage_Copy(&erase.hdr);
   ASSERT_NE(ce, nullptr);
   EXPECT_EQ(ce->layerIndex, 12);
   DisplayMessage_Release(&ce->hdr);

   DisplayMsgPixelUpdate px = {};
   px.hdr.code = DISPLAYMSG_PIXEL_UPDATE;
   // The height comes from the rectangle, bottom 4 minus top 0, so 4 rows of pitch 64 make the 256
   // bytes compared below.
   px.hdr.rect = {0, 0, 16, 4};
   px.pitch = 64;
   px.pixels = p0.data();
   auto *cp = (DisplayMsgPixelUpdate *)DisplayMessage_Copy(&px.hdr);
   ASSERT_NE(cp, nullptr);
   EXPECT_NE(cp->pixels, p0.data());
   EXPECT_EQ(memcmp(cp->pixels, p0.data(), 256), 0);
   DisplayMessage_Release(&cp->hdr);
}

TEST_F(DisplayMsgTest, APixelUpdateWithBottomAboveTopCopiesNoPixels)
{
   std::vector<uint8_t> p = Bytes(256, 9);
   DisplayMsgPixelUpdate px = {};
   px.hdr.code = DISPLAYMSG_PIXEL_UPDATE;
   // Top 10 and bottom 4 give a height of -6. Times the pitch that is -384, which would become a
   // huge number as an unsigned size.
   px.hdr.rect = {0, 10, 16, 4};
   px.pitch = 64;
   px.pixels = p.data();
   auto *cp = (DisplayMsgPixelUpdate *)DisplayMessage_Copy(&px.hdr);
   ASSERT_NE(cp, nullptr);
   // The record itself is still copied; only its pixel pointer is null.
   EXPECT_EQ(cp->pixels, nullptr);
   DisplayMessage_Release(&cp->hdr);
}

TEST_F(DisplayMsgTest, ReplacingACursorImageKeepsItsBuffersOnlyForTheSameGeometry)
{
   Layer layer = *Layer_Get(LAYER_CURSOR);
   std::vector<uint8_t> a = Bytes(64 * 64 * 4, 1), b = Bytes(64 * 64 * 4, 5);
   DisplayMsgImage img = {};
   img.hdr.code = DISPLAYMSG_IMAGE_ARGB;
   img.layer = &layer;
   img.width = 64;
   img.rows = 64;
   img.pitch = 256;
   img.pixels = a.data();
   DisplayMessage *slot = nullptr;
   DisplayMessage_Replace(&img.hdr, &slot);
   ASSERT_NE(slot, nullptr);
   auto *held = (DisplayMsgImage *)slot;
   // The addresses are remembered to tell a refill in place from a new allocation.
   uint8_t *buffer = held->pixels;
   Layer *heldLayer = held->layer;

   img.pixels = b.data();
   layer.hotX = 31;
   DisplayMessage_Replace(&img.hdr, &slot);
   // Same width, rows and pitch: record, pixel buffer and layer stay where they are and only their
   // contents change.
   EXPECT_EQ(slot, &held->hdr);
   EXPECT_EQ(held->pixels, buffer);
   EXPECT_EQ(held->layer, heldLayer);
   EXPECT_EQ(held->layer->hotX, 31);
   EXPECT_EQ(memcmp(held->pixels, b.data(), b.size()), 0);

   img.rows = 32;
   DisplayMessage_Replace(&img.hdr, &slot);
   ASSERT_NE(slot, nullptr);
   // held is read from the slot again because the earlier record may be gone. No address is
   // compared, since an allocator may hand out the same one twice.
   held = (DisplayMsgImage *)slot;
   EXPECT_EQ(held->rows, 32);
   EXPECT_EQ(held->hdr.refCount, 1u);
   // The image is now 256 * 32 = 8192 bytes, the first half of b.
   EXPECT_EQ(memcmp(held->pixels, b.data(), 256 * 32), 0);
   // Replacing with null empties the slot, so the test ends holding no reference.
   DisplayMessage_Replace(nullptr, &slot);
   EXPECT_EQ(slot, nullptr);
}

TEST_F(DisplayMsgTest, ReleasingAProducersOwnMessageStopsTheProcess)
{
   DisplayMessage m = {};
   m.code = DISPLAYMSG_UPDATE_RECT;
   // EXPECT_DEATH runs the statement in a child process, so the test itself goes on. The pattern
   // leaves the line number open, so edits to that source do not break it.
   EXPECT_DEATH(DisplayMessage_Release(&m), "displayMsg.cpp:[0-9]+");
   m.code = 0x100;   // not copyable
   EXPECT_DEATH(DisplayMessage_Copy(&m), "displayMsg.cpp:[0-9]+");
}

}  // namespace
