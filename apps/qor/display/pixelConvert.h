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
