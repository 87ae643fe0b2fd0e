/*
 * pixelConvert.h --
 *
 *    Conversion of single pixels and of rectangles of pixels between the
 *    depths the display uses:
 *
 *      3, 6, 8   true colour in one byte, three masks per depth (red mask
 *                topped at bit 2, green at bit 5, blue at bit 7; depth 8 is
 *                red 0x07, green 0x38, blue 0xC0)
 *      15        16-bit 5:5:5 (red bits 10-14, green 5-9, blue 0-4)
 *      16        16-bit 5:6:5 (red bits 11-15, green 5-10, blue 0-4)
 *      24        three bytes per pixel: blue, green, red
 *      32        0x00RRGGBB
 *
 *    and, with the palette flag, 8-bit indices into a palette of 32-bit
 *    0x00RRGGBB values. Narrowing keeps a channel's most significant bits;
 *    widening repeats the top bits below the copied ones (5 to 8 bits
 *    c << 3 | c >> 2, 6 to 8 bits c << 2 | c >> 4, 5 to 6 bits
 *    c << 1 | c >> 4).
 *
 *    Beside the conversions: the pixel layout of each depth, which
 *    (layout, depth, colour table) combinations a guest framebuffer may
 *    use, the conversion of a rectangle into 32-bit pixels, copies of
 *    8-bit rectangles, the expansion of a 1-bit mask and fills of a 32-bit
 *    image.
 *
 *    The module only reads and writes the buffers it is given; it keeps no
 *    state and may be called from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * bits minus the number of bits needed to hold mask (bits itself for
 * mask 0): the right shift (left when negative) that lines up the most
 * significant bit of a channel topped at bit position bits - 1 with the
 * most significant bit of mask.
 */
int Pixel_MaskShift(uint32_t mask, int bits);

/*
 * The red, green and blue masks of the one-byte true-colour depth (3, 6
 * or 8) into masks[0..2]; false for any other depth.
 */
bool Pixel_TrueColorMasks(int depth, uint32_t masks[3]);

/*
 * One pixel value of srcDepth converted to dstDepth. 24-bit values are
 * 0x00RRGGBB like 32-bit ones. With usePalette, srcDepth must be 8 and
 * value indexes palette (256 entries). A depth outside the table, a
 * palette with another source depth or no palette is an internal error
 * (a warning, then Panic).
 */
uint32_t Pixel_Convert(uint32_t value, int srcDepth, int dstDepth, bool usePalette,
                       const uint32_t *palette);

/*
 * Converts the width x height rectangle at (srcX, srcY) of src into the
 * same-sized rectangle at (dstX, dstY) of dst, row by row. Strides are in
 * bytes; 16-bit buffers use the stride rounded down to a multiple of 2 and
 * 32-bit ones to a multiple of 4. There is no clipping: the caller passes
 * rectangles inside both buffers.
 *
 * A conversion to the same depth is refused (the caller copies such
 * rectangles itself), as are a palette source that is not 8-bit, a source
 * of depth 3, 6 or 8 without the palette and a depth outside the table:
 * each is a warning and an internal error (Panic).
 */
void Pixel_ConvertRect(void *dst, size_t dstStride, int dstDepth,
                       const void *src, size_t srcStride, int srcDepth,
                       bool usePalette, const uint32_t *palette,
                       uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                       uint32_t width, uint32_t height);

/* Pixel layouts: the kinds of the display mode record. */
enum : uint32_t {
   PIXEL_LAYOUT_PALETTE = 1,     /* 8-bit indices into a colour table */
   PIXEL_LAYOUT_TRUECOLOR = 2,   /* the depth's own channel layout */
};

/* The constant layout record of a depth. */
struct PixelLayout {
   int32_t depth;
   int32_t bitsPerPixel;
   uint32_t kind;               /* PIXEL_LAYOUT_* of the depth's plain use */
   uint32_t redMask;
   uint32_t greenMask;
   uint32_t blueMask;
};

/* Depths 3, 6, 8, 15, 16, 24 and 32; any other depth is an internal error (Panic). */
const PixelLayout *PixelLayout_ForDepth(int depth);

/*
 * Whether a guest framebuffer of (layout, depth, table) can be shown:
 * true colour at depths 15, 16, 24 and 32 without a table, and the
 * palette layout at depth 8 with one.
 */
bool Pixel_LayoutSupported(uint32_t layout, int depth, bool hasTable);

/* Bytes a pixel of the depth takes in a buffer (1, 2, 3 or 4). */
int Pixel_BytesPerPixel(int depth);

/*
 * The width x height rectangle of src (srcDepth; with a table, 8-bit
 * indices into it) as 32-bit 0x00RRGGBB pixels at dst. Pitches in bytes.
 * The combination must be supported (Pixel_LayoutSupported).
 */
void Pixel_ToXrgbRect(uint8_t *dst, size_t dstPitch, const uint8_t *src, size_t srcPitch,
                      int srcDepth, const uint32_t *table, uint32_t width, uint32_t height);

/* Copies a width x height rectangle of 8-bit pixels. */
void Pixel_Copy8Rect(uint8_t *dst, size_t dstPitch, const uint8_t *src, size_t srcPitch,
                     uint32_t width, uint32_t height);

/*
 * Expands a 1-bit mask (bit 7 of each byte first) into dstDepth pixels
 * (8, 16, 24 or 32): a set bit becomes setValue, a clear bit clearValue.
 */
void Pixel_ExpandMask(uint8_t *dst, size_t dstPitch, int dstDepth, const uint8_t *src,
                      size_t srcPitch, uint32_t width, uint32_t height, uint32_t setValue,
                      uint32_t clearValue);

/* Fills the rectangle (x, y, width, height) of a 32-bit image with value. */
void Pixel_Fill32(uint8_t *image, size_t pitch, uint32_t x, uint32_t y, uint32_t width,
                  uint32_t height, uint32_t value);

/*
 * Asks the processor early for bytes bytes of each of rows rows, pitch bytes apart, ahead of
 * reading them (or, with forWrite, writing them): the short rows of a tile of a large image
 * lie too far apart for the processor to see them coming on its own. Only a hint; it never
 * touches memory.
 */
inline void
Pixel_PrefetchRows(const uint8_t *first, size_t pitch, size_t bytes, uint32_t rows,
                   bool forWrite)
{
   constexpr uintptr_t kLine = 64;
   uintptr_t row = reinterpret_cast<uintptr_t>(first);
   for (uint32_t r = 0; r < rows; r++, row += pitch) {
      for (uintptr_t at = row & ~(kLine - 1); at < row + bytes; at += kLine) {
         if (forWrite) {
            __builtin_prefetch(reinterpret_cast<const void *>(at), 1);
         } else {
            __builtin_prefetch(reinterpret_cast<const void *>(at), 0);
         }
      }
   }
}
