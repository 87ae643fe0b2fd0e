/*
 * imageCopy_test.cpp --
 *
 *    Box arithmetic, size limits, row conversion (against pixman where
 *    the two agree), the box copy, staging and the row iterator.
 */
#include "remote-console/render/imageCopy.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"

namespace {

// Tests image copying from the ground up: boxes in texels and blocks, clipping, size limits and
// row conversion, then the box copy, staging and row iteration that need them. Cases are mostly
// tables of literal values with expected results worked out by hand, and pixman gives a second
// result where both must yield the same bytes. The descriptors below are shared among the tests.
const FormatDescriptor kArgb = {0xF, 1, 1, 1, 4, 0, {8, 8, 8, 8}, {16, 8, 0, 24}};
// The fields are flags, the block's dimensions, bytes per block, a field left 0, then the widths
// and the shifts of red, green, blue and alpha. Unlike kArgb this one has no alpha flag or width.
const FormatDescriptor kXrgb = {0x7, 1, 1, 1, 4, 0, {8, 8, 8, 0}, {16, 8, 0, 0}};
const FormatDescriptor kRgb565 = {0x7, 1, 1, 1, 2, 0, {5, 6, 5, 0}, {11, 5, 0, 0}};
const FormatDescriptor kXrgb1555 = {0x7, 1, 1, 1, 2, 0, {5, 5, 5, 0}, {10, 5, 0, 0}};
const FormatDescriptor kDxt1 = {0x2F, 4, 4, 1, 8, 0, {0, 0, 0, 0}, {0, 0, 0, 0}};
const FormatDescriptor kRgb24 = {0x7, 1, 1, 1, 3, 0, {8, 8, 8, 0}, {16, 8, 0, 0}};
const FormatDescriptor kFloat4 = {0x4F, 1, 1, 1, 16, 0, {32, 32, 32, 32}, {0, 32, 64, 96}};

// A box is destination x, y, z, then width, height, depth, then source x, y, z. One size serves
// both sides, so the larger misalignment is added before rounding up: 6 + 1 and 6 + 2 texels need
// 2 blocks of 4, 6 + 3 need 3.
TEST(ImageCopyBlocks, RoundsPerAxisWithTheWiderMisalignment)
{
   struct Case {
      CopyBox box;
      CopyBox blocks;
   } cases[] = {
      /* x = 5, width 6 covers blocks 1 and 2. */
      {{5, 0, 0, 6, 4, 1, 5, 0, 0}, {1, 0, 0, 2, 1, 1, 1, 0, 0}},
      /* A source origin of 6 misaligns by 2: still two blocks; 7 misaligns by 3: three. */
      {{5, 0, 0, 6, 4, 1, 6, 0, 0}, {1, 0, 0, 2, 1, 1, 1, 0, 0}},
      {{5, 0, 0, 6, 4, 1, 7, 0, 0}, {1, 0, 0, 3, 1, 1, 1, 0, 0}},
      /* y = 3, height 2 spans two block rows. */
      {{0, 3, 0, 4, 2, 1, 0, 3, 0}, {0, 0, 0, 1, 2, 1, 0, 0, 0}},
      /* Depth is copied. */
      {{0, 0, 2, 4, 4, 3, 0, 0, 5}, {0, 0, 2, 1, 1, 3, 0, 0, 5}},
   };
   for (const Case &c : cases) {
      CopyBox out;
      Box_ToBlocks(&kDxt1, &c.box, &out);
      EXPECT_EQ(0, memcmp(&out, &c.blocks, sizeof out)) << c.box.x << "," << c.box.srcx;
   }
   CopyBox texels;
   // The way back gives whole blocks, not the first box: texels 4 to 11, which enclose the
   // original 5 to 10.
   Box_FromBlocks(&texels, &kDxt1, &cases[0].blocks);
   EXPECT_EQ(4u, texels.x);
   EXPECT_EQ(8u, texels.w);
   CopyBox same;
   Box_ToBlocks(&kArgb, &cases[0].box, &same);
   EXPECT_EQ(0, memcmp(&same, &cases[0].box, sizeof same));
}

TEST(ImageCopyClip, OverhangsAreCutAndOutsideBoxesDropped)
{
   MipSize src = {10, 10, 1}, dst = {8, 8, 1};
   struct Case {
      CopyBox box;
      bool kept;
      uint32_t w, h;
   } cases[] = {
      {{0, 0, 0, 4, 4, 1, 0, 0, 0}, true, 4, 4},
      {{6, 0, 0, 4, 4, 1, 0, 0, 0}, true, 2, 4},     /* overhangs the destination */
      {{0, 0, 0, 4, 4, 1, 8, 7, 0}, true, 2, 3},     /* overhangs the source */
      {{8, 0, 0, 4, 4, 1, 0, 0, 0}, false, 0, 0},    /* outside the destination */
      {{0, 0, 0, 4, 4, 1, 10, 0, 0}, false, 0, 0},   /* outside the source */
      {{0, 0, 1, 4, 4, 1, 0, 0, 0}, false, 0, 0},    /* beyond the depth */
      {{0, 0, 0, 0, 4, 1, 0, 0, 0}, false, 0, 0},    /* empty */
   };
   std::vector<CopyBox> boxes;
   for (const Case &c : cases) {
      CopyBox out;
      ASSERT_EQ(c.kept, CopyBox_Clip(&src, &dst, &c.box, &out));
      if (c.kept) {
         EXPECT_EQ(c.w, out.w);
         EXPECT_EQ(c.h, out.h);
      }
      boxes.push_back(c.box);
   }
   CopyBoxList list = {(uint32_t)boxes.size(), boxes.data()}, clipped;
   // The three survivors keep their order, so indexes 1 and 2 are the overhanging cases. The
   // clipped array is a separate allocation that the caller frees; the input list stays unclipped
   // for the extent below.
   ASSERT_TRUE(BoxList_Clip(&src, &dst, &list, &clipped));
   ASSERT_EQ(3u, clipped.count);
   EXPECT_EQ(6u, clipped.boxes[1].x);
   EXPECT_EQ(8u, clipped.boxes[2].srcx);
   free(clipped.boxes);

   MipSize se, de;
   // The extent is the far edge over the unclipped boxes: 10 + 4 = 14 in the source, 8 + 4 = 12 in
   // the destination, and z 1 with depth 1 gives 2.
   BoxList_Extent(list.count, list.boxes, &se, &de);
   EXPECT_EQ(14u, se.width);
   EXPECT_EQ(12u, de.width);
   EXPECT_EQ(2u, de.depth);
}

TEST(ImageCopyClip, StretchKeepsTheScale)
{
   MipSize src = {8, 8, 1}, dst = {10, 16, 1};
   /* A 2x stretch of 8 x 8 into 16 x 16 whose destination is only 10 wide. */
   CopyBox s = {0, 0, 0, 8, 8, 1, 0, 0, 0}, d = {0, 0, 0, 16, 16, 1, 0, 0, 0}, os, od;
   // A cut on one side is carried to the other through the scale: 16 columns shrink to 10, so 10 /
   // 2 = 5 source columns remain. The height fits both images and stays 8 to 16.
   ASSERT_TRUE(StretchBox_Clip(&src, &dst, &s, &d, &os, &od));
   EXPECT_EQ(5u, os.w);
   EXPECT_EQ(10u, od.w);
   EXPECT_EQ(8u, os.h);
   EXPECT_EQ(16u, od.h);
   CopyBox outside = {20, 0, 0, 4, 4, 1, 0, 0, 0};
   EXPECT_FALSE(StretchBox_Clip(&src, &dst, &s, &outside, &os, &od));
}

// The limit counts stored bytes, not texels: 0x4000 rows of 0x4000 bytes make 0x10000000, and the
// DXT size reaches the same total with 0x2000 block rows of 0x8000 bytes.
TEST(ImageCopyLimits, ExactlyTheLimitFitsAndOneBlockRowMoreDoesNot)
{
   MipSize atLimit = {0x1000, 0x4000, 1};   /* 0x4000 bytes a row */
   MipSize over = {0x1000, 0x4001, 1};
   EXPECT_TRUE(Image_FitsLimits(&kArgb, &atLimit, 0));
   EXPECT_FALSE(Image_FitsLimits(&kArgb, &over, 0));
   MipSize dxt = {0x4000, 0x8000, 1};   /* 0x1000 blocks of 8 bytes, 0x2000 block rows */
   EXPECT_TRUE(Image_FitsLimits(&kDxt1, &dxt, 0));
   dxt.height += 4;
   EXPECT_FALSE(Image_FitsLimits(&kDxt1, &dxt, 0));
   MipSize empty = {0, 4, 1};
   EXPECT_FALSE(Image_FitsLimits(&kArgb, &empty, 0));
   FormatDescriptor none = kArgb;
   none.flags = 0;
   MipSize small = {4, 4, 1};
   EXPECT_FALSE(Image_FitsLimits(&none, &small, 0));
   /* A pitch given by the caller counts, and 32-bit overflow is refused. */
   EXPECT_FALSE(Image_FitsLimits(&kArgb, &small, 0x08000000));
   // The true size is 2 to the power 50, whose low 32 bits are all 0, so a product kept in 32 bits
   // would seem to fit.
   MipSize huge = {0x10000, 0x10000, 0x10000};
   EXPECT_FALSE(Image_FitsLimits(&kArgb, &huge, 0));

   /* The packed allocation refuses what the limits refuse. */
   MemoryImage image = {};
   EXPECT_EQ(nullptr, Image_AllocPacked(&kArgb, &over, &image));
   EXPECT_EQ(nullptr, Image_AllocPacked(&kArgb, &huge, &image));
   EXPECT_EQ(nullptr, image.address);
   MipSize ok = {3, 2, 2};
   ASSERT_NE(nullptr, Image_AllocPacked(&kRgb565, &ok, &image));
   // Packed rows have no padding: 3 pixels of 2 bytes give 6, not 8. With 2 rows and 2 slices that
   // makes 24 bytes.
   EXPECT_EQ(6u, image.pitch);
   EXPECT_EQ(24u, Image_ByteSize(&kRgb565, &ok, 0));
   free(image.address);
}

/* pixman's conversion of width x 1 pixels from one format into another. */
std::vector<uint8_t>
Pixman(pixman_format_code_t from, const void *pixels, uint32_t fromBytes, pixman_format_code_t to,
       uint32_t toBytes, int width)
{
   // pixman needs row lengths that are multiples of 4 bytes, so they are rounded up: 3 pixels of 2
   // bytes take 8.
   int srcStride = (width * (int)fromBytes + 3) & ~3, dstStride = (width * (int)toBytes + 3) & ~3;
   std::vector<uint32_t> src(srcStride / 4), dst(dstStride / 4);
   memcpy(src.data(), pixels, (size_t)width * fromBytes);
   pixman_image_t *s = pixman_image_create_bits(from, width, 1, src.data(), srcStride);
   pixman_image_t *d = pixman_image_create_bits(to, width, 1, dst.data(), dstStride);
   pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, width, 1);
   pixman_image_unref(s);
   pixman_image_unref(d);
   std::vector<uint8_t> out((size_t)width * toBytes);
   memcpy(out.data(), dst.data(), out.size());
   return out;
}

TEST(ImageCopyConvert, AgreesWithPixmanOnFullAndEmptyChannels)
{
   /* Every channel 0 or its maximum, with and without alpha. */
   std::vector<uint32_t> argb;
   // Bits 0 to 3 of i switch alpha, red, green and blue, so i = 5 gives 0xFF00FF00. At the two
   // ends of a channel's range truncation and rounding agree, so equal bytes can be asked for.
   for (uint32_t i = 0; i < 16; i++) {
      argb.push_back((i & 1 ? 0xFFu << 24 : 0) | (i & 2 ? 0xFFu << 16 : 0) |
                     (i & 4 ? 0xFFu << 8 : 0) | (i & 8 ? 0xFFu : 0));
   }
   int n = (int)argb.size();
   struct Case {
      const FormatDescriptor *desc;
      pixman_format_code_t code;
   } cases[] = {{&kRgb565, PIXMAN_r5g6b5}, {&kXrgb1555, PIXMAN_x1r5g5b5}};
   for (const Case &c : cases) {
      ASSERT_EQ(&Row_Convert, RowConverter(&kArgb, c.desc));
      std::vector<uint8_t> ours(n * 2);
      Row_Convert(c.desc, ours.data(), &kArgb, (const uint8_t *)argb.data(), n);
      EXPECT_EQ(Pixman(PIXMAN_a8r8g8b8, argb.data(), 4, c.code, 2, n), ours);

      /* And back: no alpha in the source is alpha at its maximum. */
      std::vector<uint32_t> back(n);
      Row_Convert(&kArgb, (uint8_t *)back.data(), c.desc, ours.data(), n);
      std::vector<uint8_t> ref = Pixman(c.code, ours.data(), 2, PIXMAN_a8r8g8b8, 4, n);
      EXPECT_EQ(0, memcmp(ref.data(), back.data(), ref.size()));
      for (uint32_t v : back) {
         EXPECT_EQ(0xFFu, v >> 24);
      }
   }
   /* Alpha is dropped into a format without it. */
   std::vector<uint32_t> x(n);
   Row_Convert(&kXrgb, (uint8_t *)x.data(), &kArgb, (const uint8_t *)argb.data(), n);
   for (int i = 0; i < n; i++) {
      EXPECT_EQ(argb[i] & 0xFFFFFF, x[i]);
   }
}

// Converting 256 pixels at once must equal 256 conversions of one. Row_Convert is called directly,
// not through RowConverter, so pairs of equal formats pass through it too.
TEST(ImageCopyConvert, WholeRowsConvertAsSinglePixelsDo)
{
   const FormatDescriptor k4444 = {0xF, 1, 1, 1, 2, 0, {4, 4, 4, 4}, {8, 4, 0, 12}};
   const FormatDescriptor k1555 = {0xF, 1, 1, 1, 2, 0, {5, 5, 5, 1}, {10, 5, 0, 15}};
   const FormatDescriptor *formats[] = {&kArgb, &kXrgb, &kRgb565, &kXrgb1555, &k4444, &k1555};
   std::vector<uint8_t> src(256 * 4);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = (uint8_t)(i * 37 + (i >> 3));
   }
   for (const FormatDescriptor *from : formats) {
      for (const FormatDescriptor *to : formats) {
         std::vector<uint8_t> row(256 * 4), one(256 * 4);
         Row_Convert(to, row.data(), from, src.data(), 256);
         for (uint32_t i = 0; i < 256; i++) {
            Row_Convert(to, one.data() + i * to->bytesPerBlock, from,
                        src.data() + i * from->bytesPerBlock, 1);
         }
         EXPECT_EQ(one, row) << from->bytesPerBlock << " " << to->bytesPerBlock;
      }
   }
}

// A value is clamped to 0..1, scaled by the channel's maximum and cut to an integer: 0.5 x 31 =
// 15.5 gives 15, 0.5 x 255 = 127.5 gives 127, and 0.99 in one bit gives 0.
TEST(ImageCopyConvert, ChannelsPackByTruncationAndClamp)
{
   struct Case {
      float value;
      uint32_t width;
      uint32_t packed;
   } cases[] = {
      {1.0f, 5, 31},  {2.0f, 6, 63}, {-0.5f, 5, 0}, {0.0f, 8, 0},
      {0.5f, 5, 15},  {0.5f, 8, 127}, {0.99f, 1, 0}, {1.0f, 32, 0xFFFFFFFFu},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.packed, Channel_Pack(c.value, c.width)) << c.value << " " << c.width;
   }
   /* Floats: 1.0 packs to the maximum, negative values to 0. */
   float pixel[4] = {1.0f, -2.0f, 0.5f, 1.5f};
   uint32_t out = 0;
   Row_Convert(&kArgb, (uint8_t *)&out, &kFloat4, (const uint8_t *)pixel, 1);
   EXPECT_EQ(0xFFFF007Fu, out);
   /* Three-byte pixels are blue, green, red in memory. */
   uint8_t bgr[3] = {0x11, 0x22, 0x33};
   Row_Convert(&kArgb, (uint8_t *)&out, &kRgb24, bgr, 1);
   EXPECT_EQ(0xFF332211u, out);
}

TEST(ImageCopyConvert, ChoiceOfRowFunction)
{
   EXPECT_EQ(&Row_Copy, RowConverter(&kArgb, &kArgb));
   EXPECT_EQ(&Row_Copy, RowConverter(&kXrgb, &kArgb));   /* same layout of present channels */
   EXPECT_EQ(&Row_Convert, RowConverter(&kArgb, &kXrgb));
   FormatDescriptor otherDxt = kDxt1;
   otherDxt.bytesPerBlock = 16;
   // Differing block formats have no row function; null says so, and a caller has to check for it.
   EXPECT_EQ(nullptr, RowConverter(&kDxt1, &otherDxt));
   EXPECT_EQ(&Row_Copy, RowConverter(&kDxt1, &kDxt1));
}

TEST(ImageCopyBoxes, CopiesSlicesRowsAndBlocksAtTheirPitches)
{
   /* A 2-slice 4 x 3 image at pitch 20 into a packed 5 x 4 x 2 one. */
   std::vector<uint32_t> src(5 * 3 * 2);
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = (uint32_t)i;
   }
   std::vector<uint32_t> dst(5 * 4 * 2, 0xEEEEEEEE);
   MemoryImage s = {&kArgb, {4, 3, 2}, 20, (uint8_t *)src.data()};
   MemoryImage d = {&kArgb, {5, 4, 2}, 20, (uint8_t *)dst.data()};
   CopyBox box = {1, 1, 0, 9, 9, 9, 2, 1, 0};   /* overhang cut to 2 x 2 x 2 */
   CopyBoxList list = {1, &box};
   Image_CopyBoxes(&s, &d, &list);
   EXPECT_EQ(src[1 * 5 + 2], dst[1 * 5 + 1]);
   EXPECT_EQ(src[2 * 5 + 3], dst[2 * 5 + 2]);
   // The second slice starts after 3 x 5 = 15 pixels in the source but 4 x 5 = 20 in the
   // destination, so each side steps by its own height.
   EXPECT_EQ(src[15 + 1 * 5 + 2], dst[20 + 1 * 5 + 1]);
   EXPECT_EQ(0xEEEEEEEEu, dst[1 * 5 + 3]);
   EXPECT_EQ(0xEEEEEEEEu, dst[3 * 5 + 1]);
}

TEST(ImageCopyTransfer, StagingOnlyWhereRowsCannotBeUsedInPlace)
{
   Config_InstallLayers(nullptr);
   Config_ParseSetting("remoteConsole.d3d.forceStaging=0", true);
   // The number of transfers still to be forced is remembered between calls, so each change of the
   // setting here is followed by a reset.
   Transfer_ResetForceStaging();
   std::vector<uint8_t> memory(16 * 16 * 4);
   TransferState t = {};
   t.direction = TRANSFER_UPLOAD;
   t.desc = &kArgb;
   t.extent = {16, 16, 1};
   t.pitch = 64;
   t.memory = memory.data();
   t.box = {0, 0, 0, 4, 4, 1, 2, 3, 0};
   ASSERT_TRUE(Transfer_Prepare(&t));
   EXPECT_FALSE(t.staging);
   // In place, data points into the caller's memory at the box's source origin: 3 rows of 64 bytes
   // plus 2 pixels of 4, offset 200.
   EXPECT_EQ(memory.data() + 3 * 64 + 2 * 4, t.data);
   Transfer_Finish(&t);

   /* Two rows of DXT blocks narrower than the memory row go through staging. */
   std::vector<uint8_t> dxt(4 * 8 * 4);
   TransferState b = {};
   b.direction = TRANSFER_DOWNLOAD;
   b.desc = &kDxt1;
   b.extent = {16, 16, 1};
   b.pitch = 32;
   b.memory = dxt.data();
   b.box = {0, 0, 0, 8, 8, 1, 0, 0, 0};
   ASSERT_TRUE(Transfer_Prepare(&b));
   EXPECT_TRUE(b.staging);
   // The box is 2 blocks wide, so staging rows are packed at 16 bytes while a memory row holds 4
   // blocks, 32 bytes.
   EXPECT_EQ(16u, b.stagingPitch);
   // Plays the part of the downloaded data. Transfer_Finish spreads the rows to the memory's pitch
   // and releases the buffer; byte 16, just past the first row's blocks, must stay 0.
   memset(b.stagingBuffer, 0xAB, 16 * 2);
   Transfer_Finish(&b);
   EXPECT_EQ(0xAB, dxt[0]);
   EXPECT_EQ(0xAB, dxt[32 + 15]);
   EXPECT_EQ(0, dxt[16]);
   EXPECT_EQ(nullptr, b.stagingBuffer);

   /* The preference forces staging for its first n transfers; a non-number reads as 0. */
   Config_ParseSetting("remoteConsole.d3d.forceStaging=2", true);
   Transfer_ResetForceStaging();
   EXPECT_TRUE(Transfer_ForceStaging());
   EXPECT_TRUE(Transfer_ForceStaging());
   EXPECT_FALSE(Transfer_ForceStaging());
   Config_ParseSetting("remoteConsole.d3d.forceStaging=many", true);
   Transfer_ResetForceStaging();
   EXPECT_FALSE(Transfer_ForceStaging());
   // Leaves staging unforced for the tests that run later in the process.
   Config_ParseSetting("remoteConsole.d3d.forceStaging=0", true);
   Transfer_ResetForceStaging();
}

TEST(ImageCopyRows, IteratesEveryRowOfTheClippedBoxes)
{
   MemoryImage image = {&kRgb565, {8, 4, 2}, 32, nullptr};
   CopyBoxList empty = {0, nullptr};
   RowIterator it;
   RowIterator_Init(&it, &image, &empty);
   EXPECT_FALSE(RowIterator_Next(&it));

   CopyBox boxes[] = {
      {20, 0, 0, 2, 2, 1, 0, 0, 0},   /* outside: skipped */
      {1, 2, 1, 3, 2, 1, 4, 1, 0},
   };
   CopyBoxList list = {2, boxes};
   RowIterator_Init(&it, &image, &list);
   std::vector<std::pair<size_t, size_t>> rows;
   while (RowIterator_Next(&it)) {
      EXPECT_EQ(6u, it.rowBytes);
      rows.push_back({it.memoryOffset, it.surfaceOffset});
   }
   ASSERT_EQ(2u, rows.size());
   // Memory offsets use the source origin and the image's pitch: 32 + 8 = 40. Surface offsets use
   // the destination origin in rows packed to 16 bytes: slice 1, row 2, column 1 is 6 x 16 + 2 =
   // 98. The next row adds 32 and 16.
   EXPECT_EQ(1u * 32 + 4 * 2, rows[0].first);
   EXPECT_EQ((1u * 4 + 2) * 16 + 1 * 2, rows[0].second);
   EXPECT_EQ(2u * 32 + 4 * 2, rows[1].first);
   EXPECT_EQ((1u * 4 + 3) * 16 + 1 * 2, rows[1].second);
}

}  // namespace
