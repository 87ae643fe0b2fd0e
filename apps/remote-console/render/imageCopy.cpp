/*
 * imageCopy.cpp --
 *
 *    Box clipping, block rounding, size limits, the converting box copy
 *    between memory images and the row-moving transfer staging shared by
 *    the OpenGL and Direct3D 9 back ends (see imageCopy.h).
 */
#include "remote-console/render/imageCopy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/config.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/input/polledInput.h"

namespace {

// Image geometry here is counted in blocks: a texel box is clipped to its images, rounded to whole
// blocks, and walked row by row with 64-bit offset arithmetic. RowConverter picks one row function
// for a pair of formats, and Image_CopyBoxes runs it over every block row of every box that
// survives clipping. Row_Convert has a generic path through floats and faster integer paths driven
// by a table cached per thread, which must give the same bytes as the generic one.
// Transfer_Prepare and Transfer_Finish bracket a host transfer: the first picks between the
// caller's memory and a staging buffer and fills it for uploads, the second copies downloads back
// and frees it. RowIterator walks the same rows one at a time for callers that move the bytes
// themselves.
bool
UnitBlocks(const FormatDescriptor *desc)
{
   return desc->blockWidth == 1 && desc->blockHeight == 1 && desc->blockDepth == 1;
}

/* One axis of Box_ToBlocks: the wider misalignment of the two origins decides the extent. */
void
AxisToBlocks(uint32_t b, uint32_t dst, uint32_t len, uint32_t src, uint32_t *oDst, uint32_t *oLen,
             uint32_t *oSrc)
{
   // A block size of 0 is treated like 1, which also keeps the divisions below from dividing by
   // zero.
   if (b <= 1) {
      *oDst = dst;
      *oLen = len;
      *oSrc = src;
      return;
   }
   // One length serves both sides, so it must cover the worse aligned one. With b = 4, dst = 5,
   // src = 2 and len = 6 the misalignments are 1 and 2, giving (6 + 2 + 3) / 4 = 2 blocks from
   // block 1 of the destination and block 0 of the source. The sum is taken in 64 bits so that a
   // length near the 32-bit limit does not wrap.
   uint32_t mis = std::max(dst % b, src % b);
   *oDst = dst / b;
   *oSrc = src / b;
   *oLen = (uint32_t)(((uint64_t)len + mis + b - 1) / b);
}

// Texels left on an axis (0 width, 1 height, otherwise depth) from the origin to the edge. An
// origin at or past the edge gives 0 instead of a wrapped difference, and CopyBox_Clip relies on
// that to reject the box.
uint32_t
Room(const MipSize *e, int axis, uint32_t origin)
{
   uint32_t v = axis == 0 ? e->width : axis == 1 ? e->height : e->depth;
   return origin < v ? v - origin : 0;
}

}  // namespace

void
Box_ToBlocks(const FormatDescriptor *desc, const CopyBox *box, CopyBox *out)
{
   DISPLAY_VERIFY(desc != nullptr && box != nullptr && out != nullptr);
   // Built in a local and stored last, so out may be the same object as box.
   CopyBox r;
   AxisToBlocks(desc->blockWidth, box->x, box->w, box->srcx, &r.x, &r.w, &r.srcx);
   AxisToBlocks(desc->blockHeight, box->y, box->h, box->srcy, &r.y, &r.h, &r.srcy);
   AxisToBlocks(desc->blockDepth, box->z, box->d, box->srcz, &r.z, &r.d, &r.srcz);
   *out = r;
}

// The way back from Box_ToBlocks. The result is the texel box rounded outwards to whole blocks, so
// it can reach past the image edge; Transfer_Prepare clips it again for that reason.
void
Box_FromBlocks(CopyBox *out, const FormatDescriptor *desc, const CopyBox *blocks)
{
   DISPLAY_VERIFY(desc != nullptr && blocks != nullptr && out != nullptr);
   uint32_t bw = std::max(desc->blockWidth, 1u), bh = std::max(desc->blockHeight, 1u),
            bd = std::max(desc->blockDepth, 1u);
   *out = {blocks->x * bw,    blocks->y * bh,    blocks->z * bd,
           blocks->w * bw,    blocks->h * bh,    blocks->d * bd,
           blocks->srcx * bw, blocks->srcy * bh, blocks->srcz * bd};
}

// Finds the smallest extents that hold every box, measured from the image origin: src from the
// srcx, srcy and srcz origins, dst from x, y and z. Either result may be null when it is not
// wanted, and an empty list gives 0 x 0 x 0.
void
BoxList_Extent(uint32_t count, const CopyBox *boxes, MipSize *src, MipSize *dst)
{
   MipSize s = {0, 0, 0}, d = {0, 0, 0};
   for (uint32_t i = 0; i < count; i++) {
      const CopyBox &b = boxes[i];
      s.width = std::max(s.width, b.srcx + b.w);
      s.height = std::max(s.height, b.srcy + b.h);
      s.depth = std::max(s.depth, b.srcz + b.d);
      d.width = std::max(d.width, b.x + b.w);
      d.height = std::max(d.height, b.y + b.h);
      d.depth = std::max(d.depth, b.z + b.d);
   }
   if (src != nullptr) {
      *src = s;
   }
   if (dst != nullptr) {
      *dst = d;
   }
}

// Shortens a box to what both images can hold without moving its origins; a null extent leaves
// that side unlimited. For example w = 5 at srcx = 8 in a source 10 wide becomes 2. Returns false,
// with out untouched, as soon as one axis has nothing left, which includes boxes that were empty
// to begin with.
bool
CopyBox_Clip(const MipSize *src, const MipSize *dst, const CopyBox *box, CopyBox *out)
{
   DISPLAY_VERIFY(box != nullptr && out != nullptr);
   const uint32_t so[3] = {box->srcx, box->srcy, box->srcz};
   const uint32_t dO[3] = {box->x, box->y, box->z};
   uint32_t len[3] = {box->w, box->h, box->d};
   for (int a = 0; a < 3; a++) {
      if (src != nullptr) {
         // The length is compared with the remaining room rather than origin + length with the
         // extent, since that sum could wrap.
         len[a] = std::min(len[a], Room(src, a, so[a]));
      }
      if (dst != nullptr) {
         len[a] = std::min(len[a], Room(dst, a, dO[a]));
      }
      if (len[a] == 0) {
         return false;
      }
   }
   *out = *box;
   out->w = len[0];
   out->h = len[1];
   out->d = len[2];
   return true;
}

// Only x, y and z are tested against the extent; the box's source origin passes through unchecked.
bool
Box_ClipToExtent(const MipSize *extent, const CopyBox *box, CopyBox *out)
{
   return CopyBox_Clip(nullptr, extent, box, out);
}

// Keeps the boxes that survive clipping, in their order. The caller owns out->boxes and releases
// it with free. False means only that the allocation failed: a list clipped away entirely returns
// true with a count of 0 and an array still to be freed.
bool
BoxList_Clip(const MipSize *src, const MipSize *dst, const CopyBoxList *list, CopyBoxList *out)
{
   DISPLAY_VERIFY(list != nullptr && out != nullptr);
   out->count = 0;
   out->boxes = nullptr;
   if (list->count == 0) {
      return true;
   }
   // Sized for the case where no box is dropped.
   out->boxes = (CopyBox *)malloc(sizeof(CopyBox) * list->count);
   if (out->boxes == nullptr) {
      return false;
   }
   for (uint32_t i = 0; i < list->count; i++) {
      if (CopyBox_Clip(src, dst, &list->boxes[i], &out->boxes[out->count])) {
         out->count++;
      }
   }
   return true;
}

// Clips the two boxes of a stretch separately, then shortens one side on each axis where clipping
// changed a length, so that the other side's loss is carried over. The outputs are written only on
// success.
bool
StretchBox_Clip(const MipSize *src, const MipSize *dst, const CopyBox *srcBox,
                const CopyBox *dstBox, CopyBox *outSrc, CopyBox *outDst)
{
   DISPLAY_VERIFY(src != nullptr && dst != nullptr && srcBox != nullptr && dstBox != nullptr &&
                  outSrc != nullptr && outDst != nullptr);
   CopyBox s, d;
   if (!Box_ClipToExtent(src, srcBox, &s) || !Box_ClipToExtent(dst, dstBox, &d)) {
      return false;
   }
   uint32_t *sl[3] = {&s.w, &s.h, &s.d};
   uint32_t *dl[3] = {&d.w, &d.h, &d.d};
   const uint32_t su[3] = {srcBox->w, srcBox->h, srcBox->d};
   const uint32_t du[3] = {dstBox->w, dstBox->h, dstBox->d};
   for (int a = 0; a < 3; a++) {
      // An axis that neither clip touched keeps its exact lengths, whatever its ratio.
      if (*sl[a] == su[a] && *dl[a] == du[a]) {
         continue;
      }
      // The factor is the whole part of the unclipped ratio, at least 1. The division by su is
      // defined because an empty source box has already failed its clip. Stretching 4 to 8 gives
      // 2: a destination cut to 6 shortens the source to 6 / 2 = 3, while a source cut to 2
      // shortens the destination to 2 * 2 = 4.
      uint32_t scale = std::max(du[a] / su[a], 1u);
      if (*dl[a] / *sl[a] > scale) {
         *dl[a] = scale * *sl[a];
      } else {
         *sl[a] = *dl[a] / scale;
      }
      // Dividing by the factor can leave nothing: at a factor of 2, a destination cut to 1 texel
      // maps to 0 source texels.
      if (*sl[a] == 0 || *dl[a] == 0) {
         return false;
      }
   }
   DISPLAY_VERIFY(Room(src, 0, s.x) >= s.w && Room(src, 1, s.y) >= s.h && Room(src, 2, s.z) >= s.d);
   DISPLAY_VERIFY(Room(dst, 0, d.x) >= d.w && Room(dst, 1, d.y) >= d.h && Room(dst, 2, d.z) >= d.d);
   *outSrc = s;
   *outDst = d;
   return true;
}

// Rounds each axis up, so a partial block at the edge counts as a whole one: 5 texels in blocks of
// 4 make 2 blocks.
MipSize
Image_BlockExtent(const FormatDescriptor *desc, const MipSize *extent)
{
   DISPLAY_VERIFY(desc != nullptr && extent != nullptr);
   auto up = [](uint32_t v, uint32_t b) {
      return b <= 1 ? v : (uint32_t)(((uint64_t)v + b - 1) / b);
   };
   return {up(extent->width, desc->blockWidth), up(extent->height, desc->blockHeight),
           up(extent->depth, desc->blockDepth)};
}

uint32_t
Image_PackedPitch(const FormatDescriptor *desc, uint32_t width)
{
   MipSize e = {width, 1, 1};
   uint64_t pitch = (uint64_t)Image_BlockExtent(desc, &e).width * desc->bytesPerBlock;
   // Saturates instead of wrapping, so an oversized row cannot come out as a small pitch.
   return pitch > UINT32_MAX ? UINT32_MAX : (uint32_t)pitch;
}

// A pitch of 0 stands for tightly packed rows. The product is not limited here; Image_AllocPacked
// and Image_MapGuest call Image_FitsLimits before they use it.
uint64_t
Image_ByteSize(const FormatDescriptor *desc, const MipSize *extent, uint32_t pitch)
{
   MipSize b = Image_BlockExtent(desc, extent);
   uint64_t p = pitch != 0 ? pitch : (uint64_t)b.width * desc->bytesPerBlock;
   return p * b.height * b.depth;
}

// Checks the size in stages: row, slice, then whole image. Each partial product must fit 32 bits
// before the next multiplication, so no 64-bit product can wrap and pass as small. Empty extents
// and descriptors without flags are refused.
bool
Image_FitsLimits(const FormatDescriptor *desc, const MipSize *extent, uint32_t pitch)
{
   DISPLAY_VERIFY(desc != nullptr && extent != nullptr);
   if (extent->width == 0 || extent->height == 0 || extent->depth == 0 || desc->flags == 0) {
      return false;
   }
   MipSize b = Image_BlockExtent(desc, extent);
   uint64_t p = pitch != 0 ? pitch : (uint64_t)b.width * desc->bytesPerBlock;
   if (p > UINT32_MAX) {
      return false;
   }
   uint64_t rows = p * b.height;
   if (rows > UINT32_MAX) {
      return false;
   }
   uint64_t total = rows * b.depth;
   return total <= IMAGE_MAX_BYTES;
}

// Returns zeroed memory that the caller releases with free; image borrows the same address and the
// descriptor pointer. On failure the result is null and image is not written.
uint8_t *
Image_AllocPacked(const FormatDescriptor *desc, const MipSize *extent, MemoryImage *image)
{
   DISPLAY_VERIFY(desc != nullptr && extent != nullptr && image != nullptr);
   if (!Image_FitsLimits(desc, extent, 0)) {
      return nullptr;
   }
   uint32_t pitch = Image_PackedPitch(desc, extent->width);
   uint8_t *address = (uint8_t *)calloc(1, (size_t)Image_ByteSize(desc, extent, pitch));
   if (address == nullptr) {
      return nullptr;
   }
   *image = {desc, *extent, pitch, address};
   return address;
}

void *
Image_MapGuest(const FormatDescriptor *desc, const MipSize *extent, const CopyBoxList *list,
               uint64_t guestRegion, uint32_t mode)
{
   DISPLAY_VERIFY(desc != nullptr && extent != nullptr && list != nullptr);
   if (mode != 1 && mode != 2) {
      return nullptr;
   }
   // Only the source side of the boxes is measured, because the mapped memory is what they read
   // from.
   MipSize need;
   BoxList_Extent(list->count, list->boxes, &need, nullptr);
   if (need.width > extent->width || need.height > extent->height || need.depth > extent->depth ||
       !Image_FitsLimits(desc, extent, 0)) {
      return nullptr;
   }
   // The mapping covers the whole image with tightly packed rows, not just the part the boxes
   // touch.
   return GuestMemory_Map(guestRegion, (uint32_t)Image_ByteSize(desc, extent, 0));
}

void
Row_Copy(const FormatDescriptor *dstDesc, uint8_t *dst, const FormatDescriptor *,
         const uint8_t *src, uint32_t blocks)
{
   // memmove lets the two rows overlap. The destination's block size serves for both, as
   // RowConverter picks this function only when the sizes are equal.
   memmove(dst, src, (size_t)blocks * dstDesc->bytesPerBlock);
}

// Turns a value in [0, 1] into an integer field of the given width, rounding down: 0.5 in 8 bits
// is 127.5, stored as 127. Values outside the range are clamped. The table path calls this too, so
// a change to its rounding changes both paths together.
uint32_t
Channel_Pack(float value, uint32_t width)
{
   // Shifting a 32-bit value by 32 is undefined, so the full width has its own case.
   uint32_t max = width >= 32 ? UINT32_MAX : (1u << width) - 1;
   // Written as a negated comparison so that NaN also ends up as 0.
   if (!(value > 0.0f)) {
      return 0;
   }
   if (value >= 1.0f) {
      return max;
   }
   // Multiplied as a double because a float cannot hold every 32-bit maximum exactly.
   return (uint32_t)((double)value * max);
}

namespace {

/* Pixels of 1 to 8 bytes, little-endian (3-byte pixels are blue, green, red). */
uint64_t
ReadLe(const uint8_t *p, uint32_t bytes)
{
   uint64_t v = 0;
   for (uint32_t i = 0; i < bytes && i < 8; i++) {
      v |= (uint64_t)p[i] << (8 * i);
   }
   return v;
}

void
WriteLe(uint8_t *p, uint32_t bytes, uint64_t v)
{
   for (uint32_t i = 0; i < bytes && i < 8; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}


// Converts one block at a time by unpacking it into four floats and packing them again. It handles
// every uncompressed layout and sets the result that the table and byte paths have to match.
void
RowConvertGeneric(const FormatDescriptor *dstDesc, uint8_t *dst, const FormatDescriptor *srcDesc,
                  const uint8_t *src, uint32_t blocks)
{
   for (uint32_t i = 0; i < blocks; i++) {
      const uint8_t *sp = src + (size_t)i * srcDesc->bytesPerBlock;
      uint8_t *dp = dst + (size_t)i * dstDesc->bytesPerBlock;
      // Channels the source lacks keep these defaults: 0 for the first three and 1, opaque, for
      // alpha.
      float ch[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      uint64_t value = (srcDesc->flags & FORMAT_FLOAT) ? 0 : ReadLe(sp, srcDesc->bytesPerBlock);
      for (int c = 0; c < 4; c++) {
         if ((srcDesc->flags & (1u << c)) == 0) {
            continue;
         }
         uint32_t w = srcDesc->widths[c], s = srcDesc->shifts[c];
         if (srcDesc->flags & FORMAT_FLOAT) {
            // A float channel is read only if it is 32 bits wide and lies wholly inside the block;
            // otherwise it keeps its default.
            if (w == 32 && s / 8 + 4 <= srcDesc->bytesPerBlock) {
               memcpy(&ch[c], sp + s / 8, 4);
            }
         } else if (w > 0 && w <= 32 && s + w <= 64) {
            // The 64-bit one makes the shift defined for a 32-bit field.
            uint64_t max = (1ull << w) - 1;
            ch[c] = (float)((double)((value >> s) & max) / (double)max);
         }
      }
      if (dstDesc->flags & FORMAT_FLOAT) {
         for (int c = 0; c < 4; c++) {
            uint32_t s = dstDesc->shifts[c];
            if ((dstDesc->flags & (1u << c)) && dstDesc->widths[c] == 32 &&
                s / 8 + 4 <= dstDesc->bytesPerBlock) {
               memcpy(dp + s / 8, &ch[c], 4);
            }
         }
         continue;
      }
      uint64_t out = 0;
      for (int c = 0; c < 4; c++) {
         uint32_t w = dstDesc->widths[c], s = dstDesc->shifts[c];
         if ((dstDesc->flags & (1u << c)) && w > 0 && w <= 32 && s + w <= 64) {
            out |= (uint64_t)Channel_Pack(ch[c], w) << s;
         }
      }
      WriteLe(dp, dstDesc->bytesPerBlock, out);
   }
}

/*
 * The integer path of Row_Convert: per source channel a table of the packed
 * destination field for every field value, made from the same read and
 * Channel_Pack as the per-pixel path (so the results are the same), and
 * kept for the last pair of descriptors a thread converted.
 */
enum : uint32_t { ROW_TABLE_BITS = 12 };

// Contains a precomputed conversion for one ordered pair of formats. lut points into the struct's
// own storage, so a copied RowTable would still refer to the original. Entries of lut count only
// for channels set in the channels mask, and the shifts and maxima only while byteChannels is
// true.
struct RowTable {
   bool valid;
   FormatDescriptor src, dst;
   uint32_t constant;            /* fields of channels the source lacks */
   uint32_t channels;            /* source channels the destination has */
   /* Every shared channel 8 bits wide in the source and packing to floor(v * max / 255):
      the rows are converted by arithmetic (the compiler vectorises it) instead of tables. */
   bool byteChannels;
   uint32_t srcShift[4], dstShift[4], dstMax[4];
   uint32_t *lut[4];
   uint32_t storage[4][1u << ROW_TABLE_BITS];
};

// Tells whether a pair fits the 32-bit table path: no floats, blocks of 1 to 4 bytes, source
// fields of at most 12 bits so that they can index storage, and fields that end within 32 bits. A
// destination channel of width 0 is accepted because RowTableFor skips it.
bool
RowTableApplies(const FormatDescriptor *d, const FormatDescriptor *s)
{
   if (((d->flags | s->flags) & FORMAT_FLOAT) || d->bytesPerBlock > 4 || s->bytesPerBlock > 4 ||
       d->bytesPerBlock == 0 || s->bytesPerBlock == 0) {
      return false;
   }
   for (int c = 0; c < 4; c++) {
      if ((s->flags & (1u << c)) &&
          (s->widths[c] == 0 || s->widths[c] > ROW_TABLE_BITS || s->shifts[c] + s->widths[c] > 32)) {
         return false;
      }
      if ((d->flags & (1u << c)) && d->widths[c] != 0 &&
          (d->widths[c] > 32 || d->shifts[c] + d->widths[c] > 32)) {
         return false;
      }
   }
   return true;
}

// Returns this thread's table for the pair, rebuilding it when either descriptor differs from the
// last call. The pointer stays good for that pair only until the same thread asks for another.
// Null means the table could not be allocated, and Row_Convert then takes the generic path.
const RowTable *
RowTableFor(const FormatDescriptor *d, const FormatDescriptor *s)
{
   static thread_local RowTable *table;
   if (table == nullptr) {
      table = (RowTable *)calloc(1, sizeof *table);
      if (table == nullptr) {
         return nullptr;
      }
   }
   if (table->valid && memcmp(&table->src, s, sizeof *s) == 0 &&
       memcmp(&table->dst, d, sizeof *d) == 0) {
      return table;
   }
   table->valid = false;
   table->src = *s;
   table->dst = *d;
   table->constant = 0;
   table->channels = 0;
   for (uint32_t c = 0; c < 4; c++) {
      bool inDst = (d->flags & (1u << c)) && d->widths[c] != 0;
      if (!inDst) {
         continue;
      }
      if ((s->flags & (1u << c)) == 0) {
         // A channel missing from the source has the same value in every pixel, so it is packed
         // once here and ORed into each result: all ones for alpha, 0 for the others.
         table->constant |= Channel_Pack(c == 3 ? 1.0f : 0.0f, d->widths[c]) << d->shifts[c];
         continue;
      }
      uint32_t max = (1u << s->widths[c]) - 1;
      table->lut[c] = table->storage[c];
      for (uint32_t v = 0; v <= max; v++) {
         float value = (float)((double)v / (double)max);
         // Entries are stored already shifted into place, so converting a pixel takes only one
         // lookup and one OR per channel.
         table->storage[c][v] = Channel_Pack(value, d->widths[c]) << d->shifts[c];
      }
      table->channels |= 1u << c;
   }
   table->byteChannels = s->bytesPerBlock == 4;
   for (uint32_t c = 0; c < 4; c++) {
      // Unused channels end up with a maximum of 0. Their product packs to (0 + 0 + 1) >> 8 = 0,
      // so the arithmetic path can run all four channels without testing for them.
      table->srcShift[c] = table->dstShift[c] = table->dstMax[c] = 0;
      if ((table->channels & (1u << c)) == 0) {
         continue;
      }
      uint32_t wd = d->widths[c];
      if (s->widths[c] != 8 || wd > 8) {
         table->byteChannels = false;
         break;
      }
      table->srcShift[c] = s->shifts[c];
      table->dstShift[c] = d->shifts[c];
      table->dstMax[c] = (1u << wd) - 1;
      for (uint32_t v = 0; v < 256; v++) {
         // (x + (x >> 8) + 1) >> 8 divides by 255 without a division. For v = 128 and a maximum of
         // 31, x = 3968 and (3968 + 15 + 1) >> 8 = 15, the floor of 15.56. All 256 inputs are
         // compared with the table, and a single difference sends the pair back to the lookup.
         uint32_t x = v * table->dstMax[c];
         if (((x + (x >> 8) + 1) >> 8) << d->shifts[c] != table->storage[c][v]) {
            table->byteChannels = false;
         }
      }
   }
   table->valid = true;
   return table;
}

#if defined(__SSE2__)
/*
 * RowConvertBytes into 2-byte blocks with the channels' maxima fixed, eight
 * blocks at a time: the channels of two groups of four pixels narrowed to
 * 16-bit lanes (8-bit fields, so the signed pack keeps them), where a
 * field's product with a maximum of 63 or less and its rounding sums fit;
 * the blocks it converted.
 */
template <uint32_t M0, uint32_t M1, uint32_t M2, uint32_t M3>
uint32_t
RowConvertBytes16Vector(const RowTable *t, uint8_t *dst, const uint8_t *src, uint32_t blocks)
{
   // The largest case is 255 * 63 = 16065, and 16065 + 62 + 1 = 16128 still fits a 16-bit lane.
   static_assert(M0 < 64 && M1 < 64 && M2 < 64 && M3 < 64, "products must fit 16 bits");
   const uint32_t maxima[4] = {M0, M1, M2, M3};
   __m128i srcShift[4], dstShift[4], max[4];
   for (int c = 0; c < 4; c++) {
      srcShift[c] = _mm_cvtsi32_si128((int)t->srcShift[c]);
      dstShift[c] = _mm_cvtsi32_si128((int)t->dstShift[c]);
      max[c] = _mm_set1_epi16((short)maxima[c]);
   }
   const __m128i byte = _mm_set1_epi32(0xFF), one = _mm_set1_epi16(1);
   const __m128i constant = _mm_set1_epi16((short)(uint16_t)t->constant);
   uint32_t i = 0;
   // Takes whole groups of eight only, reading 32 bytes and writing 16. The returned count tells
   // the scalar loop where to continue, so nothing is read or written past the row's end.
   for (; i + 8 <= blocks; i += 8) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + (size_t)i * 4));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + (size_t)i * 4 + 16));
      __m128i out = constant;
      for (int c = 0; c < 4; c++) {
         if (maxima[c] == 0) {
            continue;   /* packs to 0 */
         }
         __m128i field = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(a, srcShift[c]), byte),
                                         _mm_and_si128(_mm_srl_epi32(b, srcShift[c]), byte));
         __m128i x = _mm_mullo_epi16(field, max[c]);
         __m128i packed =
            _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), one), 8);
         out = _mm_or_si128(out, _mm_sll_epi16(packed, dstShift[c]));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (size_t)i * 2), out);
   }
   return i;
}
#endif

/*
 * floor(field * max / 255) per channel, exact for the products of 8-bit
 * fields. M0-M3 other than 0 fix the channels' maxima at compile time: the
 * products then become shifts and subtractions where the vector unit has
 * no 32-bit multiply.
 */
template <uint32_t DstBytes, uint32_t M0 = 0, uint32_t M1 = 0, uint32_t M2 = 0, uint32_t M3 = 0>
void
RowConvertBytes(const RowTable *t, uint8_t *dst, const uint8_t *src, uint32_t blocks)
{
   const uint32_t s0 = t->srcShift[0], s1 = t->srcShift[1], s2 = t->srcShift[2], s3 = t->srcShift[3];
   const uint32_t d0 = t->dstShift[0], d1 = t->dstShift[1], d2 = t->dstShift[2], d3 = t->dstShift[3];
   // If one maximum is given, all four are taken from the template, so a 0 among them means an
   // absent channel. The caller must choose arguments equal to the table's dstMax.
   const bool fixed = M0 != 0 || M1 != 0 || M2 != 0 || M3 != 0;
   const uint32_t m0 = fixed ? M0 : t->dstMax[0], m1 = fixed ? M1 : t->dstMax[1];
   const uint32_t m2 = fixed ? M2 : t->dstMax[2], m3 = fixed ? M3 : t->dstMax[3];
   const uint32_t constant = t->constant;
   auto pack = [](uint32_t field, uint32_t max) {
      uint32_t x = field * max;
      return (x + (x >> 8) + 1) >> 8;
   };
   uint32_t i = 0;
#if defined(__SSE2__)
   if constexpr (DstBytes == 2 && (M0 != 0 || M1 != 0 || M2 != 0 || M3 != 0)) {
      i = RowConvertBytes16Vector<M0, M1, M2, M3>(t, dst, src, blocks);
   }
#endif
   for (; i < blocks; i++) {
      uint32_t v;
      // memcpy because rows need not be aligned to the pixel size.
      memcpy(&v, src + (size_t)i * 4, 4);
      uint32_t out = constant | pack((v >> s0) & 0xFF, m0) << d0 | pack((v >> s1) & 0xFF, m1) << d1 |
                     pack((v >> s2) & 0xFF, m2) << d2 | pack((v >> s3) & 0xFF, m3) << d3;
      if (DstBytes == 2) {
         uint16_t o = (uint16_t)out;
         memcpy(dst + (size_t)i * 2, &o, 2);
      } else {
         memcpy(dst + (size_t)i * 4, &out, 4);
      }
   }
}

template <uint32_t SrcBytes, uint32_t DstBytes>
void
RowConvertTable(const RowTable *t, uint8_t *dst, const uint8_t *src, uint32_t blocks)
{
   const FormatDescriptor &s = t->src;
   uint32_t n = 0, shift[4], mask[4];
   const uint32_t *lut[4];
   // Gathers the channels in use at the front of the arrays, so the pixel loop does not test
   // masks.
   for (uint32_t c = 0; c < 4; c++) {
      if (t->channels & (1u << c)) {
         shift[n] = s.shifts[c];
         mask[n] = (1u << s.widths[c]) - 1;
         lut[n] = t->lut[c];
         n++;
      }
   }
   for (uint32_t i = 0; i < blocks; i++) {
      // Cleared first, since a 2-byte source fills only half of it.
      uint32_t v = 0;
      memcpy(&v, src + (size_t)i * SrcBytes, SrcBytes);
      uint32_t out = t->constant;
      for (uint32_t k = 0; k < n; k++) {
         out |= lut[k][(v >> shift[k]) & mask[k]];
      }
      memcpy(dst + (size_t)i * DstBytes, &out, DstBytes);
   }
}

}  // namespace

// Converts a row by the quickest path that applies: arithmetic for 8-bit source channels, then
// tables, then the generic loop. The choice must affect speed only, never the bytes written.
void
Row_Convert(const FormatDescriptor *dstDesc, uint8_t *dst, const FormatDescriptor *srcDesc,
            const uint8_t *src, uint32_t blocks)
{
   const RowTable *t = nullptr;
   // Rows under 64 blocks go straight to the generic loop; filling up to 4096 entries a channel
   // would cost more than it saves there, and short rows leave the cached table in place.
   if (blocks >= 64 && RowTableApplies(dstDesc, srcDesc)) {
      t = RowTableFor(dstDesc, srcDesc);
   }
   if (t == nullptr) {
      RowConvertGeneric(dstDesc, dst, srcDesc, src, blocks);
      return;
   }
   if (t->byteChannels && dstDesc->bytesPerBlock == 2) {
      /* The 16-bit layouts of three 5- and 6-bit channels (and one of alpha). */
      const uint32_t *m = t->dstMax;
      if (m[0] == 31 && m[1] == 63 && m[2] == 31 && m[3] == 0) {
         RowConvertBytes<2, 31, 63, 31, 0>(t, dst, src, blocks);
      } else if (m[0] == 31 && m[1] == 31 && m[2] == 31 && m[3] == 0) {
         RowConvertBytes<2, 31, 31, 31, 0>(t, dst, src, blocks);
      } else if (m[0] == 31 && m[1] == 31 && m[2] == 31 && m[3] == 1) {
         RowConvertBytes<2, 31, 31, 31, 1>(t, dst, src, blocks);
      } else {
         RowConvertBytes<2>(t, dst, src, blocks);
      }
      return;
   }
   if (t->byteChannels && dstDesc->bytesPerBlock == 4) {
      RowConvertBytes<4>(t, dst, src, blocks);
      return;
   }
   // Joins both block sizes into one case value; it is unambiguous because the destination size is
   // at most 4, below the factor of 8. 4 bytes to 2 is 34. Sizes of 1 or 3 bytes have no table
   // variant and use the generic loop.
   switch (srcDesc->bytesPerBlock * 8 + dstDesc->bytesPerBlock) {
   case 4 * 8 + 2: RowConvertTable<4, 2>(t, dst, src, blocks); break;
   case 4 * 8 + 4: RowConvertTable<4, 4>(t, dst, src, blocks); break;
   case 2 * 8 + 4: RowConvertTable<2, 4>(t, dst, src, blocks); break;
   case 2 * 8 + 2: RowConvertTable<2, 2>(t, dst, src, blocks); break;
   default: RowConvertGeneric(dstDesc, dst, srcDesc, src, blocks); break;
   }
}

// Chooses the row function for a pair of formats. Identical descriptors are always a plain copy,
// compressed ones included; a block format paired with anything else has no conversion and gives
// null, which callers must test for.
RowFn
RowConverter(const FormatDescriptor *src, const FormatDescriptor *dst)
{
   DISPLAY_VERIFY(src != nullptr && dst != nullptr);
   if (memcmp(src, dst, sizeof *src) == 0) {
      return &Row_Copy;
   }
   if ((src->flags | dst->flags) & FORMAT_BLOCK) {
      return nullptr;
   }
   DISPLAY_VERIFY(UnitBlocks(src) && UnitBlocks(dst));
   // Different descriptors can still mean the same bytes: equal block sizes, both float or both
   // not, and each source channel with the same width and position on the other side.
   bool same = src->bytesPerBlock == dst->bytesPerBlock &&
               (src->flags & FORMAT_FLOAT) == (dst->flags & FORMAT_FLOAT);
   for (int c = 0; same && c < 4; c++) {
      if ((src->flags & (1u << c)) &&
          (src->widths[c] != dst->widths[c] || src->shifts[c] != dst->shifts[c])) {
         same = false;
      }
   }
   return same ? &Row_Copy : &Row_Convert;
}

// Copies each box after clipping it to both images, converting on the way. Boxes that clip to
// nothing are skipped, and a pair of formats without a converter copies nothing and reports
// nothing.
void
Image_CopyBoxes(const MemoryImage *src, const MemoryImage *dst, const CopyBoxList *list)
{
   DISPLAY_VERIFY(src != nullptr && dst != nullptr && list != nullptr);
   RowFn fn = RowConverter(src->desc, dst->desc);
   if (fn == nullptr) {
      return;
   }
   MipSize srcBlocks = Image_BlockExtent(src->desc, &src->extent);
   MipSize dstBlocks = Image_BlockExtent(dst->desc, &dst->extent);
   for (uint32_t i = 0; i < list->count; i++) {
      CopyBox clipped, b;
      if (!CopyBox_Clip(&src->extent, &dst->extent, &list->boxes[i], &clipped)) {
         continue;
      }
      // The source's block size serves for both images: past the converter check the formats are
      // either identical or both made of single-texel blocks.
      Box_ToBlocks(src->desc, &clipped, &b);
      for (uint32_t z = 0; z < b.d; z++) {
         // A slice takes up the image's full block height in rows. With a height of 8, a pitch of
         // 64, b.y = 2 and slice 1, the row starts at (2 + 8) * 64 = 640 bytes.
         uint8_t *d = dst->address +
                      ((size_t)b.y + (size_t)(b.z + z) * dstBlocks.height) * dst->pitch +
                      (size_t)b.x * dst->desc->bytesPerBlock;
         const uint8_t *s = src->address +
                            ((size_t)b.srcy + (size_t)(b.srcz + z) * srcBlocks.height) * src->pitch +
                            (size_t)b.srcx * src->desc->bytesPerBlock;
         for (uint32_t y = 0; y < b.h; y++) {
            fn(dst->desc, d, src->desc, s, b.w);
            d += dst->pitch;
            s += src->pitch;
         }
      }
   }
}

namespace {

/* The staging layouts of two formats hosts do not take as they are. */
const FormatDescriptor depth16Staging = {FORMAT_CHANNEL2, 1, 1, 1, 2, 0, {0, 0, 16, 0},
                                         {0, 0, 0, 0}};
const FormatDescriptor luminanceAlpha8Staging = {FORMAT_CHANNEL2 | FORMAT_ALPHA, 1, 1, 1, 2, 0,
                                                 {0, 0, 8, 8}, {0, 0, 0, 8}};

// Replaces two packed layouts by wider ones for staging: 15 + 1 bits by a single 16-bit channel,
// and 4 + 4 bits in one byte by two 8-bit channels. Other formats are staged as they are, and the
// result is then the caller's own pointer.
const FormatDescriptor *
StagingDescriptor(const FormatDescriptor *desc)
{
   if ((desc->flags & FORMAT_CHANNEL2) && desc->widths[2] == 15 && desc->widths[1] == 1) {
      return &depth16Staging;
   }
   if ((desc->flags & FORMAT_ALPHA) && desc->widths[2] == 4 && desc->widths[3] == 4 &&
       desc->bytesPerBlock == 1) {
      return &luminanceAlpha8Staging;
   }
   return desc;
}

// Process-wide state of Transfer_ForceStaging; while the flag is false, the next call reads the
// setting and restarts the count.
bool forceStagingRead;
uint32_t forceStagingThreshold;
uint32_t forceStagingCount;

}  // namespace

// Returns true for the first N calls after the setting is read, then false: a setting of 3 forces
// three transfers into staging. Each true result uses up one of them, so call it only when the
// answer will be acted on.
bool
Transfer_ForceStaging(void)
{
   if (!forceStagingRead) {
      char *text = Config_GetString("0", "remoteConsole.d3d.forceStaging");
      double value = text != nullptr ? strtod(text, nullptr) : 0.0;
      free(text);
      value *= 1.0;   /* the threshold's factor */
      // Negative, NaN and too large values become 0, which forces nothing; the range test comes
      // first because converting such a double to uint32_t is undefined.
      forceStagingThreshold = value > 0.0 && value < 4294967295.0 ? (uint32_t)value : 0;
      forceStagingCount = 0;
      forceStagingRead = true;
   }
   if (forceStagingCount < forceStagingThreshold) {
      forceStagingCount++;
      return true;
   }
   return false;
}

void
Transfer_ResetForceStaging(void)
{
   forceStagingRead = false;
}

// Works out where the host finds or puts the transfer's bytes and sets data and dataPitch
// accordingly. After true, the caller moves the data and then calls Transfer_Finish, which
// releases any staging buffer. False means that the box lies outside the image, or that the buffer
// would be empty, too large or could not be allocated.
bool
Transfer_Prepare(TransferState *state)
{
   DISPLAY_VERIFY(state != nullptr && state->desc != nullptr);
   const FormatDescriptor *desc = state->desc;
   Box_ToBlocks(desc, &state->box, &state->blocks);
   MipSize memBlocks = Image_BlockExtent(desc, &state->extent);
   Box_FromBlocks(&state->texels, desc, &state->blocks);
   if ((state->flags & TRANSFER_NO_CLIP) == 0) {
      CopyBox c;
      // Whole blocks can overhang a small image: a 2 x 2 level in 4 x 4 blocks rounds to 4 x 4
      // texels and is cut back to 2 x 2 here. Only texels is shortened; blocks still counts the
      // full block.
      if (!CopyBox_Clip(&state->extent, nullptr, &state->texels, &c)) {
         return false;
      }
      state->texels = c;
   }
   const CopyBox &b = state->blocks;
   uint32_t rowBytes = b.w * desc->bytesPerBlock;
   bool staging = (state->flags & TRANSFER_WANT_STAGING) != 0;
   // Several rows of compressed blocks are used in place only if they span the full image width
   // with no padding between them.
   if ((desc->flags & FORMAT_BLOCK) && b.h > 1 &&
       (b.w != memBlocks.width || rowBytes != state->pitch)) {
      staging = true;
   }
   // Likewise for several slices: a box narrower or lower than the image leaves gaps between
   // slices, which staging closes up.
   if (b.d > 1 && (b.w != memBlocks.width || b.h != memBlocks.height)) {
      staging = true;
   }
   // Asked last, so transfers that need staging anyway do not use up the forced count.
   if (!staging && Transfer_ForceStaging()) {
      staging = true;
   }
   state->staging = staging;
   state->stagingBuffer = nullptr;
   if (!staging) {
      state->stagingDesc = desc;
      // A single row has no following row to step to, so its own length is reported instead of the
      // image's pitch.
      state->dataPitch = b.h == 1 && b.d == 1 ? rowBytes : state->pitch;
      state->data = state->memory + ((size_t)memBlocks.height * b.srcz + b.srcy) * state->pitch +
                    (size_t)b.srcx * desc->bytesPerBlock;
      return true;
   }
   state->stagingDesc = StagingDescriptor(desc);
   state->stagingPitch = b.w * state->stagingDesc->bytesPerBlock;
   uint64_t size = (uint64_t)state->stagingPitch * b.h * b.d;
   if (size == 0 || size > IMAGE_MAX_BYTES) {
      return false;
   }
   state->stagingBuffer = (uint8_t *)calloc(1, (size_t)size);
   if (state->stagingBuffer == nullptr) {
      return false;
   }
   state->data = state->stagingBuffer;
   state->dataPitch = state->stagingPitch;
   // An upload fills the buffer now, converting if the staging layout differs. For a download it
   // stays zeroed until the host writes to it, and Transfer_Finish does the copy.
   if (state->direction == TRANSFER_UPLOAD) {
      MemoryImage mem = {desc, state->extent, state->pitch, state->memory};
      MemoryImage stage = {state->stagingDesc, {b.w * desc->blockWidth, b.h * desc->blockHeight,
                                                b.d * desc->blockDepth},
                           state->stagingPitch, state->stagingBuffer};
      CopyBox box = {0, 0, 0, state->box.w, state->box.h, state->box.d,
                     state->box.srcx, state->box.srcy, state->box.srcz};
      CopyBoxList list = {1, &box};
      Image_CopyBoxes(&mem, &stage, &list);
   }
   return true;
}

// Call it once the host has finished with data. A staged download is converted back into the
// caller's memory; an upload only has its buffer freed. Without a buffer there is nothing to do,
// since the host worked on the memory itself, and clearing the pointer makes a second call do
// nothing.
void
Transfer_Finish(TransferState *state)
{
   DISPLAY_VERIFY(state != nullptr);
   if (state->stagingBuffer == nullptr) {
      return;
   }
   if (state->direction == TRANSFER_DOWNLOAD) {
      const FormatDescriptor *desc = state->desc;
      const CopyBox &b = state->blocks;
      MemoryImage stage = {state->stagingDesc, {b.w * desc->blockWidth, b.h * desc->blockHeight,
                                                b.d * desc->blockDepth},
                           state->stagingPitch, state->stagingBuffer};
      MemoryImage mem = {desc, state->extent, state->pitch, state->memory};
      // The mirror image of the upload's box: the buffer is now the source, from its origin, and
      // the former source position becomes the destination.
      CopyBox box = {state->box.srcx, state->box.srcy, state->box.srcz,
                     state->box.w,    state->box.h,    state->box.d, 0, 0, 0};
      CopyBoxList list = {1, &box};
      Image_CopyBoxes(&stage, &mem, &list);
   }
   free(state->stagingBuffer);
   state->stagingBuffer = nullptr;
}

// Copies the image description but keeps only a pointer to the list, so the list, the descriptor
// and the memory must outlive the iteration.
void
RowIterator_Init(RowIterator *it, const MemoryImage *image, const CopyBoxList *list)
{
   DISPLAY_VERIFY(it != nullptr && image != nullptr && list != nullptr);
   *it = {};
   it->image = *image;
   it->list = list;
}

// Steps to the next block row, by row, then slice, then box, and sets rowBytes and the two offsets
// for it. Stop at the first false: the counters no longer describe a row, and a further call can
// fail the check at current.
bool
RowIterator_Next(RowIterator *it)
{
   DISPLAY_VERIFY(it != nullptr && it->list != nullptr && it->image.desc != nullptr);
   const FormatDescriptor *desc = it->image.desc;
   if (!it->started) {
      DISPLAY_VERIFY(it->box == 0 && it->slice == 0 && it->row == 0);
      it->started = true;
      it->blocksExtent = Image_BlockExtent(desc, &it->image.extent);
      it->surfacePitch = it->blocksExtent.width * desc->bytesPerBlock;
      // The loop below increments before it tests, so this wraps round to 0.
      it->box = UINT32_MAX;   /* the first advance finds box 0 */
   } else {
      it->row++;
      if (it->row >= it->blocks.h) {
         it->row = 0;
         it->slice++;
      }
      if (it->slice < it->blocks.d) {
         goto current;
      }
   }
   for (;;) {
      it->box++;
      it->slice = 0;
      it->row = 0;
      if (it->box >= it->list->count) {
         it->box = it->list->count;
         return false;
      }
      // The same extent limits both sides, as memory and surface are two layouts of one image.
      // Boxes left empty are passed over without the caller noticing.
      if (CopyBox_Clip(&it->image.extent, &it->image.extent, &it->list->boxes[it->box],
                       &it->clipped)) {
         Box_ToBlocks(desc, &it->clipped, &it->blocks);
         break;
      }
   }
current:
   DISPLAY_VERIFY(it->box < it->list->count && it->slice < it->blocks.d && it->row < it->blocks.h);
   const CopyBox &b = it->blocks;
   it->rowBytes = b.w * desc->bytesPerBlock;
   // Memory rows use the image's pitch and the source origin; surface rows are tightly packed and
   // use the destination origin. With 16 blocks of 4 bytes a row, an image pitch of 96, srcy = 1,
   // y = 2 and row 3, and the other origins 0, the offsets are 4 * 96 = 384 and 5 * 64 = 320.
   it->memoryOffset =
      (((size_t)it->slice + b.srcz) * it->blocksExtent.height + b.srcy + it->row) * it->image.pitch +
      (size_t)b.srcx * desc->bytesPerBlock;
   it->surfaceOffset =
      (((size_t)b.z + it->slice) * it->blocksExtent.height + b.y + it->row) * it->surfacePitch +
      (size_t)b.x * desc->bytesPerBlock;
   return true;
}
