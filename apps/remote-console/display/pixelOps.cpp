/*
 * pixelOps.cpp --
 *
 *    Raw-memory pixel operations of the console's display pipeline (see
 *    pixelOps.h). Format conversion of whole rectangles goes through the
 *    shared conversion library's specialised row loops; the scaled paths
 *    read every source pixel as 0x00RRGGBB and write it back in the
 *    destination format.
 */
#include "remote-console/display/pixelOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/mks/pixelConvert.h"

namespace {

/*
 * Rows a forward copy looks ahead: short rows a pitch apart are too far apart for the
 * processor to see them coming, so the destination row that many ahead is asked for early.
 */
constexpr int32_t kCopyAhead = 4;
/* Rows up to this long are looked ahead at; the processor follows longer ones on its own. */
constexpr size_t kShortRow = 1024;

/* The shared conversion library's depth code of a format. */
int
LibDepth(uint32_t depth, uint32_t bitsPerPixel)
{
   // The storage size decides first: depth 24 held in 32 bits gives 32, packed in three bytes 24.
   // Depths 15 and 16 share a 16-bit pixel, so there only the depth tells them apart.
   if (bitsPerPixel == 32) {
      return 32;
   }
   if (bitsPerPixel == 24) {
      return 24;
   }
   return (int)depth;
}

int
LibDepth(const PixelImage *image)
{
   return LibDepth(image->depth, image->bitsPerPixel);
}

// Bytes are put together with the lowest first. The four-byte case goes through memcpy, so the
// address needs no alignment, and takes the host's byte order.
inline uint32_t
LoadPixel(const uint8_t *p, uint32_t bytes)
{
   switch (bytes) {
   case 1: return p[0];
   case 2: return (uint32_t)p[0] | (uint32_t)p[1] << 8;
   case 3: return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
   default: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
   }
   }
}

inline void
StorePixel(uint8_t *p, uint32_t bytes, uint32_t v)
{
   switch (bytes) {
   case 1: p[0] = (uint8_t)v; break;
   case 2: p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); break;
   case 3: p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); break;
   default: memcpy(p, &v, 4); break;
   }
}

/* A one-byte true-colour value widened to 0x00RRGGBB (each channel's bits repeated). */
uint32_t
WidenSmall(uint32_t v, uint32_t depth)
{
   uint32_t masks[3];
   PixelOps_Masks(depth, masks);
   uint32_t out = 0;
   for (int c = 0; c < 3; c++) {
      uint32_t m = masks[c];
      // A channel without bits stays 0. It has to be skipped, since __builtin_ctz is undefined for
      // 0 and the fill loop below would never advance.
      if (m == 0) {
         continue;
      }
      int shift = __builtin_ctz(m);
      int bits = __builtin_popcount(m);
      uint32_t x = (v & m) >> shift;
      uint32_t wide = 0;
      // Repeats the channel's bits until at least 8 are filled, then the shift drops the surplus.
      // For three bits 101 the loop gives 101101101, nine bits, and a shift by 1 leaves 10110110,
      // or 182. Full intensity thus becomes 255 and zero stays 0.
      for (int filled = 0; filled < 8; filled += bits) {
         wide = (wide << bits) | x;
      }
      wide >>= (((8 + bits - 1) / bits) * bits - 8);
      out |= (wide & 0xFF) << (16 - 8 * c);
   }
   return out;
}

// Channels from 0 to 255 as doubles, so that weighted sums keep their fractions until Join rounds
// them.
struct Rgbf {
   double r, g, b;
};

inline Rgbf
Split(uint32_t v)
{
   return {(double)((v >> 16) & 0xFF), (double)((v >> 8) & 0xFF), (double)(v & 0xFF)};
}

inline uint32_t
Join(double r, double g, double b)
{
   // The clamp matters for the cubic filter, whose negative weights can push a sum outside the
   // range: 260 becomes 255 and -3 becomes 0.
   auto c = [](double x) { return (uint32_t)std::clamp((int)std::lround(x), 0, 255); };
   return c(r) << 16 | c(g) << 8 | c(b);
}

/* The cubic convolution weight (a = -0.5). */
double
Cubic(double x)
{
   // The weight is 1 at distance 0, 0 at 1 and slightly negative between 1 and 2. Halfway between
   // pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
   x = std::fabs(x);
   if (x < 1) {
      return (1.5 * x - 2.5) * x * x + 1;
   }
   if (x < 2) {
      return ((-0.5 * x + 2.5) * x - 4) * x + 2;
   }
   return 0;
}

}  // namespace

uint32_t
PixelOps_FormatId(uint32_t depth, uint32_t bitsPerPixel)
{
   // Depths 24 and 32 in 32-bit pixels hold the same picture and share the id 0x2020. Packed
   // 24-bit pixels keep their own, 0x1818.
   uint32_t d = depth == 24 && bitsPerPixel == 32 ? 32 : depth;
   return bitsPerPixel << 8 | d;
}

bool
PixelOps_Masks(uint32_t depth, uint32_t masks[3])
{
   // Masks come in the order red, green, blue. Depths below 15 are left to the library, and its
   // answer tells the caller whether the depth is supported.
   if (depth >= 24) {
      masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
      return true;
   }
   if (depth == 16 || depth == 15) {
      const PixelLayout *l = PixelLayout_ForDepth((int)depth);
      masks[0] = l->redMask, masks[1] = l->greenMask, masks[2] = l->blueMask;
      return true;
   }
   return Pixel_TrueColorMasks((int)depth, masks);
}

bool
PixelOps_CompleteMode(DisplayMode *mode, uint32_t width, uint32_t height, uint32_t depth,
                      bool palette)
{
   uint32_t masks[3];
   // A palette mode needs depth 8, any other mode a depth with known masks. On failure the
   // caller's mode is left as it was, since it's cleared only after this check.
   if (palette ? depth != 8 : !PixelOps_Masks(depth, masks)) {
      return false;
   }
   memset(mode, 0, sizeof *mode);
   mode->width = width;
   mode->height = height;
   mode->depth = depth;
   mode->bitsPerPixel = depth >= 24 ? 32 : depth > 8 ? 16 : 8;
   // Rows are padded to a multiple of four bytes: five 16-bit pixels take 10 bytes and get a pitch
   // of 12.
   mode->bytesPerLine = (width * (mode->bitsPerPixel / 8) + 3) & ~3u;
   if (palette) {
      mode->visual = DISPLAY_VISUAL_PSEUDO;
      mode->redMask = mode->greenMask = mode->blueMask = 0xFF;
   } else {
      mode->visual = DISPLAY_VISUAL_TRUE;
      mode->redMask = masks[0];
      mode->greenMask = masks[1];
      mode->blueMask = masks[2];
   }
   return true;
}

void
PixelOps_Fill(uint8_t *base, uint32_t pitch, uint32_t bytesPerPixel, int32_t x, int32_t y,
              int32_t width, int32_t height, uint32_t colour)
{
   if (width <= 0 || height <= 0) {
      return;
   }
   uint8_t *first = base + (size_t)y * pitch + (size_t)x * bytesPerPixel;
   size_t rowBytes = (size_t)width * bytesPerPixel;
   uint8_t b0 = (uint8_t)colour;
   // When all bytes of a pixel are equal, as in 0 or 0xFFFF at two bytes, memset can fill the
   // rows. Three-byte pixels always take the general path below.
   bool uniform = bytesPerPixel == 1 ||
                  (bytesPerPixel == 2 && (uint8_t)(colour >> 8) == b0) ||
                  (bytesPerPixel == 4 && colour == b0 * 0x01010101u);
   if (uniform) {
      for (int32_t row = 0; row < height; row++) {
         memset(first + (size_t)row * pitch, b0, rowBytes);
      }
      return;
   }
   for (int32_t col = 0; col < width; col++) {
      StorePixel(first + (size_t)col * bytesPerPixel, bytesPerPixel, colour);
   }
   // The first row is complete by now and serves as the pattern for the others. Only rowBytes are
   // copied, so whatever lies between the rectangle and the pitch is kept.
   for (int32_t row = 1; row < height; row++) {
      memcpy(first + (size_t)row * pitch, first, rowBytes);
   }
}

void
PixelOps_Copy(uint8_t *dst, uint32_t dstPitch, int32_t dstX, int32_t dstY, const uint8_t *src,
              uint32_t srcPitch, int32_t srcX, int32_t srcY, int32_t width, int32_t height,
              uint32_t bytesPerPixel)
{
   if (width <= 0 || height <= 0) {
      return;
   }
   size_t rowBytes = (size_t)width * bytesPerPixel;
   uint8_t *d = dst + (size_t)dstY * dstPitch + (size_t)dstX * bytesPerPixel;
   const uint8_t *s = src + (size_t)srcY * srcPitch + (size_t)srcX * bytesPerPixel;
   /* Rows go bottom up when the destination lies below an overlapping source. */
   if (d > s && d < s + (size_t)height * srcPitch) {
      // With the destination one row below the source, going top down would overwrite row 1 with
      // row 0 before row 1 was read, and row 0 would repeat all the way down. Overlap within a row
      // is handled by memmove.
      for (int32_t row = height - 1; row >= 0; row--) {
         memmove(d + (size_t)row * dstPitch, s + (size_t)row * srcPitch, rowBytes);
      }
   } else {
      bool ahead = rowBytes <= kShortRow;
      for (int32_t row = 0; row < height; row++) {
         // The bound keeps the request inside the rectangle. With ten rows, rows 4 to 9 are asked
         // for while rows 0 to 5 are copied.
         if (ahead && row + kCopyAhead < height) {
            Pixel_PrefetchRows(d + (size_t)(row + kCopyAhead) * dstPitch, dstPitch, rowBytes, 1,
                               true);
         }
         memmove(d + (size_t)row * dstPitch, s + (size_t)row * srcPitch, rowBytes);
      }
   }
}

void
PixelOps_ScaledCopy(uint8_t *dst, uint32_t dstPitch, int32_t dstX, int32_t dstY,
                    int32_t dstWidth, int32_t dstHeight, const uint8_t *src, uint32_t srcPitch,
                    int32_t srcX, int32_t srcY, int32_t srcWidth, int32_t srcHeight,
                    uint32_t bytesPerPixel)
{
   if (dstWidth <= 0 || dstHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) {
      return;
   }
   /* Through a copy of the source, so that an overlapping destination reads the old pixels. */
   std::vector<uint8_t> copy((size_t)srcWidth * srcHeight * bytesPerPixel);
   size_t copyPitch = (size_t)srcWidth * bytesPerPixel;
   for (int32_t row = 0; row < srcHeight; row++) {
      memcpy(copy.data() + row * copyPitch,
             src + (size_t)(srcY + row) * srcPitch + (size_t)srcX * bytesPerPixel, copyPitch);
   }
   for (int32_t row = 0; row < dstHeight; row++) {
      // Truncation repeats or skips source rows: three rows stretched to six give 0, 0, 1, 1, 2,
      // 2. As row is below dstHeight the result stays below srcHeight, and the 64-bit product
      // can't overflow.
      int32_t sy = (int32_t)(((int64_t)row * srcHeight) / dstHeight);
      uint8_t *d = dst + (size_t)(dstY + row) * dstPitch + (size_t)dstX * bytesPerPixel;
      for (int32_t col = 0; col < dstWidth; col++) {
         int32_t sx = (int32_t)(((int64_t)col * srcWidth) / dstWidth);
         memcpy(d + (size_t)col * bytesPerPixel,
                copy.data() + sy * copyPitch + (size_t)sx * bytesPerPixel, bytesPerPixel);
      }
   }
}

uint32_t
PixelOps_ReadXrgb(const PixelImage *image, int32_t x, int32_t y)
{
   uint32_t bytes = image->bitsPerPixel / 8;
   uint32_t v = LoadPixel(image->pixels + (size_t)y * image->pitch + (size_t)x * bytes, bytes);
   // The stored value is an index into the image's colour table, and the mask drops the entry's
   // top byte. Coordinates aren't checked here, so callers must keep them inside the image.
   if (image->palette) {
      return image->colours[v & 0xFF] & 0xFFFFFF;
   }
   int depth = LibDepth(image);
   if (depth <= 8) {
      return WidenSmall(v, (uint32_t)depth);
   }
   return depth >= 24 ? v & 0xFFFFFF : Pixel_Convert(v, depth, 32, false, nullptr);
}

uint32_t
PixelOps_FromXrgb(const PixelImage *format, uint32_t xrgb)
{
   // For a palette format the low byte is taken as the index itself. No matching colour is
   // searched for.
   if (format->palette) {
      return xrgb & 0xFF;
   }
   int depth = LibDepth(format);
   return depth >= 24 ? xrgb & 0xFFFFFF : Pixel_Convert(xrgb, 32, depth, false, nullptr);
}

void
PixelOps_Blit(const PixelImage *dst, int32_t dstX, int32_t dstY, const PixelImage *src,
              int32_t srcX, int32_t srcY, int32_t width, int32_t height)
{
   if (width <= 0 || height <= 0) {
      return;
   }
   int srcDepth = LibDepth(src);
   int dstDepth = LibDepth(dst);
   // Equal formats need no conversion. Between two palette images the indices are copied as they
   // are, without comparing the colour tables.
   if (srcDepth == dstDepth && src->palette == dst->palette) {
      PixelOps_Copy(dst->pixels, dst->pitch, dstX, dstY, src->pixels, src->pitch, srcX, srcY,
                    width, height, dst->bitsPerPixel / 8);
      return;
   }
   if (dst->palette || (!src->palette && srcDepth <= 8)) {
      /* No library path: one pixel at a time through 0x00RRGGBB. */
      uint32_t bytes = dst->bitsPerPixel / 8;
      for (int32_t row = 0; row < height; row++) {
         uint8_t *d = dst->pixels + (size_t)(dstY + row) * dst->pitch + (size_t)dstX * bytes;
         for (int32_t col = 0; col < width; col++) {
            StorePixel(d + (size_t)col * bytes, bytes,
                       PixelOps_FromXrgb(dst, PixelOps_ReadXrgb(src, srcX + col, srcY + row)));
         }
      }
      return;
   }
   // A palette source goes in as depth 8 together with its colour table. Small true-colour sources
   // and palette destinations have been dealt with above.
   Pixel_ConvertRect(dst->pixels, dst->pitch, dstDepth, src->pixels, src->pitch,
                     src->palette ? 8 : srcDepth, src->palette, src->colours, (uint32_t)srcX,
                     (uint32_t)srcY, (uint32_t)dstX, (uint32_t)dstY, (uint32_t)width,
                     (uint32_t)height);
}

void
PixelOps_ExpandBits(uint8_t *dst, uint32_t dstPitch, uint32_t bytesPerPixel, int32_t dstX,
                    int32_t dstY, const uint8_t *bits, uint32_t bitsPitch, int32_t srcX,
                    int32_t srcY, int32_t width, int32_t height, uint32_t colour)
{
   for (int32_t row = 0; row < height; row++) {
      const uint8_t *in = bits + (size_t)(srcY + row) * bitsPitch;
      uint8_t *out = dst + (size_t)(dstY + row) * dstPitch + (size_t)dstX * bytesPerPixel;
      for (int32_t col = 0; col < width; col++) {
         // The leftmost pixel is the highest bit of a byte: bit 10 is mask 0x20 of byte 1. Clear
         // bits leave the destination as it is, so the pattern is drawn transparently.
         int32_t bit = srcX + col;
         if ((in[bit / 8] & (0x80u >> (bit % 8))) != 0) {
            StorePixel(out + (size_t)col * bytesPerPixel, bytesPerPixel, colour);
         }
      }
   }
}

uint32_t
PixelOps_ScaleSize(uint32_t size, double factor)
{
   if (size == 0) {
      return 0;
   }
   double scaled = (double)size * factor;
   // A size that isn't 0 never shrinks to nothing: 3 at factor 0.25 gives 1. Otherwise the
   // fraction is dropped, so 101 at 0.5 gives 50.
   return scaled < 1 ? 1 : (uint32_t)scaled;
}

void
PixelOps_ScaleRect(const Rect *in, double fx, double fy, uint32_t width, uint32_t height,
                   Rect *out)
{
   // Rounds outwards, so that destination pixels touched only in part are included: 3 to 5 at
   // factor 0.5 becomes 1 to 3. The clip comes afterwards, and a rectangle wholly outside turns
   // into zeros.
   Rect r = {(int32_t)std::floor(in->left * fx), (int32_t)std::floor(in->top * fy),
             (int32_t)std::ceil(in->right * fx), (int32_t)std::ceil(in->bottom * fy)};
   Rect bound = {0, 0, (int32_t)width, (int32_t)height};
   if (!Rect_Intersect(out, &r, &bound)) {
      *out = {0, 0, 0, 0};
   }
}

void
PixelOps_ScaleConvert(const PixelImage *dst, const Rect *out, const PixelImage *src, double fx,
                      double fy, uint32_t filter)
{
   uint32_t bytes = dst->bitsPerPixel / 8;
   int32_t sw = (int32_t)src->width, sh = (int32_t)src->height;
   if (sw <= 0 || sh <= 0) {
      return;
   }
   // Coordinates beyond the source repeat its edge pixels, so the filters below can reach past the
   // border. The output rectangle has no such protection and must lie inside dst.
   auto at = [&](int32_t x, int32_t y) {
      return PixelOps_ReadXrgb(src, std::clamp(x, 0, sw - 1), std::clamp(y, 0, sh - 1));
   };
   for (int32_t y = out->top; y < out->bottom; y++) {
      uint8_t *row = dst->pixels + (size_t)y * dst->pitch;
      // Each destination pixel's centre is mapped back into the source. At factor 2, row 0 lands
      // at 0.25 and row 3 at 1.75.
      double cy = (y + 0.5) / fy;
      for (int32_t x = out->left; x < out->right; x++) {
         double cx = (x + 0.5) / fx;
         uint32_t v;
         switch (filter) {
         case PIXELOPS_FILTER_NEAREST:
            /* The pixel whose area holds the centre; a centre on an edge takes the left one. */
            v = at((int32_t)std::ceil(cx) - 1, (int32_t)std::ceil(cy) - 1);
            break;
         case PIXELOPS_FILTER_AREA: {
            // The destination pixel's footprint in the source, each source pixel being weighted by
            // the area it shares with it. At factor 0.4, column 1 covers 2.5 to 5: half of pixel 2
            // and all of pixels 3 and 4.
            double x0 = x / fx, x1 = (x + 1) / fx, y0 = y / fy, y1 = (y + 1) / fy;
            double r = 0, g = 0, b = 0, total = 0;
            for (int32_t sy = (int32_t)std::floor(y0); sy < (int32_t)std::ceil(y1); sy++) {
               double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
               for (int32_t sx = (int32_t)std::floor(x0); sx < (int32_t)std::ceil(x1); sx++) {
                  double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                  Rgbf p = Split(at(sx, sy));
                  r += p.r * w, g += p.g * w, b += p.b * w, total += w;
               }
            }
            // Dividing by the covered area turns the sum into an average. If no area was covered,
            // the pixel at the centre is used.
            v = total > 0 ? Join(r / total, g / total, b / total) : at((int32_t)cx, (int32_t)cy);
            break;
         }
         case PIXELOPS_FILTER_BICUBIC: {
            // Taking off 0.5 changes from edge to centre coordinates, where pixel n sits at n. The
            // filter then reads from one pixel before ix to two after it, in both directions.
            double px = cx - 0.5, py = cy - 0.5;
            int32_t ix = (int32_t)std::floor(px), iy = (int32_t)std::floor(py);
            double r = 0, g = 0, b = 0;
            for (int32_t j = -1; j <= 2; j++) {
               double wy = Cubic(py - (iy + j));
               for (int32_t i = -1; i <= 2; i++) {
                  double w = wy * Cubic(px - (ix + i));
                  Rgbf p = Split(at(ix + i, iy + j));
                  r += p.r * w, g += p.g * w, b += p.b * w;
               }
            }
            v = Join(r, g, b);
            break;
         }
         // Any other filter value gets bilinear mixing of the four nearest pixels. At factor 2,
         // column 1 has px = 0.25, so it takes three quarters of pixel 0 and one quarter of pixel
         // 1. Column 0 has ix = -1, which the clamp turns into pixel 0.
         default: {
            double px = cx - 0.5, py = cy - 0.5;
            int32_t ix = (int32_t)std::floor(px), iy = (int32_t)std::floor(py);
            double ax = px - ix, ay = py - iy;
            Rgbf p00 = Split(at(ix, iy)), p10 = Split(at(ix + 1, iy));
            Rgbf p01 = Split(at(ix, iy + 1)), p11 = Split(at(ix + 1, iy + 1));
            auto mix = [&](double a, double b2, double c, double d) {
               return (a * (1 - ax) + b2 * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
            };
            v = Join(mix(p00.r, p10.r, p01.r, p11.r), mix(p00.g, p10.g, p01.g, p11.g),
                     mix(p00.b, p10.b, p01.b, p11.b));
            break;
         }
         }
         StorePixel(row + (size_t)x * bytes, bytes, PixelOps_FromXrgb(dst, v));
      }
   }
}

uint32_t
PixelOps_YuvToXrgb(int y, int u, int v)
{
   // Integer arithmetic scaled by 256, with 128 added for rounding. Luma runs from 16 to 235: with
   // neutral chroma 235 gives (298 * 219 + 128) >> 8 = 255 and 16 gives 0. Values outside that
   // range are clipped.
   int c = y - 16, d = u - 128, e = v - 128;
   auto clip = [](int x) { return (uint32_t)std::clamp(x, 0, 255); };
   return clip((298 * c + 409 * e + 128) >> 8) << 16 |
          clip((298 * c - 100 * d - 208 * e + 128) >> 8) << 8 | clip((298 * c + 516 * d + 128) >> 8);
}

bool
PixelOps_YuvToImage(const PixelImage *dst, const Rect *dstRect, uint32_t fourcc,
                    const uint8_t *pixels, uint32_t linePitch, uint32_t frameWidth,
                    uint32_t frameHeight, const Rect *srcRect)
{
   if (fourcc != 0x32315659 && fourcc != 0x32595559 && fourcc != 0x59565955) {
      return false;
   }
   int32_t dw = Rect_Width(dstRect), dh = Rect_Height(dstRect);
   int32_t sw = Rect_Width(srcRect), sh = Rect_Height(srcRect);
   // An empty rectangle on either side counts as success with nothing drawn, which also keeps the
   // divisions below from dividing by zero.
   if (dw == 0 || dh == 0 || sw == 0 || sh == 0) {
      return true;
   }
   uint32_t bytes = dst->bitsPerPixel / 8;
   // In the planar layout the V plane follows the luma and U follows V, each with half the pitch
   // and half the rows. With pitch 8 and 4 rows, V starts at 32 and U at 40.
   const uint8_t *vPlane = pixels + (size_t)linePitch * frameHeight;
   const uint8_t *uPlane = vPlane + (size_t)(linePitch / 2) * (frameHeight / 2);
   for (int32_t row = 0; row < dh; row++) {
      // Picks the nearest source row without filtering and holds it to the frame's last row.
      uint32_t sy = std::min<uint32_t>(frameHeight - 1,
                                       (uint32_t)(srcRect->top + (int64_t)row * sh / dh));
      uint8_t *d = dst->pixels + (size_t)(dstRect->top + row) * dst->pitch;
      for (int32_t col = 0; col < dw; col++) {
         uint32_t sx = std::min<uint32_t>(frameWidth - 1,
                                          (uint32_t)(srcRect->left + (int64_t)col * sw / dw));
         int y, u, v;
         if (fourcc == 0x32315659) {
            y = pixels[(size_t)sy * linePitch + sx];
            // One chroma sample serves a block of 2 by 2 pixels: at pitch 8, column 5 of row 3
            // uses sample 1 * 4 + 2 = 6.
            size_t c = (size_t)(sy / 2) * (linePitch / 2) + sx / 2;
            v = vPlane[c];
            u = uPlane[c];
         } else {
            // Two neighbouring pixels share four bytes. Column 5 belongs to the pair at byte 8 and
            // takes its second luma value.
            const uint8_t *pair = pixels + (size_t)sy * linePitch + (size_t)(sx & ~1u) * 2;
            if (fourcc == 0x32595559) {   /* Y0 U Y1 V */
               y = pair[(sx & 1) * 2], u = pair[1], v = pair[3];
            } else {                      /* U Y0 V Y1 */
               y = pair[1 + (sx & 1) * 2], u = pair[0], v = pair[2];
            }
         }
         StorePixel(d + (size_t)(dstRect->left + col) * bytes, bytes,
                    PixelOps_FromXrgb(dst, PixelOps_YuvToXrgb(y, u, v)));
      }
   }
   return true;
}

std::vector<uint8_t>
PixelOps_MaskCursorToAlpha(const DisplayCursorRecord *c, uint32_t depth, bool palette,
                           const uint32_t *colours)
{
   std::vector<uint8_t> out((size_t)c->width * c->height * 4);
   PixelImage xorImage = {c->xorPlane, c->pitch, c->width, c->height, depth, c->bitsPerPixel,
                          palette, colours};
   // At least 1, so that pixels of fewer than 8 bits still step through the AND plane by a byte.
   uint32_t bpp = std::max<uint32_t>(1, c->bitsPerPixel / 8);
   for (uint32_t y = 0; y < c->height; y++) {
      for (uint32_t x = 0; x < c->width; x++) {
         bool andSet = c->andPlane[(size_t)y * c->pitch + x * bpp] != 0;
         uint32_t xr = PixelOps_ReadXrgb(&xorImage, (int32_t)x, (int32_t)y);
         uint8_t *o = &out[((size_t)y * c->width + x) * 4];
         // Only a pixel with its AND value set and a black XOR colour is transparent. Where AND is
         // set and XOR is not black, which would invert the screen, the XOR colour is drawn opaque
         // instead.
         bool visible = !andSet || xr != 0;
         // The output is packed without row padding, in the byte order blue, green, red, alpha.
         o[0] = (uint8_t)xr;
         o[1] = (uint8_t)(xr >> 8);
         o[2] = (uint8_t)(xr >> 16);
         o[3] = visible ? 255 : 0;
      }
   }
   return out;
}
