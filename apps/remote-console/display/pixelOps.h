/*
 * pixelOps.h --
 *
 *    The console's pixel operations on raw memory with a pitch and a pixel
 *    size: fills, copies (overlapping ones included), scaled copies,
 *    direct and converting blits, the expansion of 1-bit images, the
 *    format identifier of a (depth, bits per pixel) pair, scaled
 *    conversion with four filters, rectangle scaling and the conversion of
 *    YV12, YUY2 and UYVY frames to RGB (BT.601, limited range).
 *
 *    Pixel formats follow the display mode: depth 8 with a palette is an
 *    8-bit index; depths 3, 6 and 8 without one are one-byte true colour;
 *    15 and 16 are 5:5:5 and 5:6:5; 24 at 24 bits is blue, green, red
 *    bytes; 24 at 32 bits is 0x00RRGGBB. The conversions are those of the
 *    shared pixel conversion library (lib/mks/pixelConvert.h). Nothing
 *    here keeps state; callers pass rectangles inside their buffers.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/mks/displayMode.h"
#include "lib/mks/rect.h"
#include "remote-console/display/displaySink.h"

#include <vector>

/* Raster operation 3: plain copy (the only one the console draws with). */
enum : uint32_t { PIXELOPS_ROP_COPY = 3 };

/* Scaling filters. */
enum : uint32_t {
   PIXELOPS_FILTER_NEAREST = 0,
   PIXELOPS_FILTER_BILINEAR = 1,
   PIXELOPS_FILTER_AREA = 2,
   PIXELOPS_FILTER_BICUBIC = 3,
};

/* An image in memory: its pixel format and, for a palette image, 0x00RRGGBB colours. */
struct PixelImage {
   uint8_t *pixels;
   uint32_t pitch;
   uint32_t width;
   uint32_t height;
   uint32_t depth;
   uint32_t bitsPerPixel;
   bool palette;             /* 8-bit indices into colours */
   const uint32_t *colours;  /* 256 entries with palette */
};

/* Equal codes mean the same layout: 24 at 32 bits and 32 at 32 bits are one code. */
uint32_t PixelOps_FormatId(uint32_t depth, uint32_t bitsPerPixel);

/*
 * Completes a mode from its width, height, depth and palette use: bits
 * per pixel (32 for 24 and 32, 16 for 15 and 16, else 8), the pitch
 * rounded up to 4 bytes, the kind and the masks; false for an unknown
 * depth or a palette that is not 8-bit.
 */
bool PixelOps_CompleteMode(DisplayMode *mode, uint32_t width, uint32_t height, uint32_t depth,
                           bool palette);

/* The masks of a true-colour depth: 24 and up, 16, 15, 8, 6 and 3. */
bool PixelOps_Masks(uint32_t depth, uint32_t masks[3]);

/* Fills (x, y, width, height) with the low bytes of colour, bytesPerPixel each. */
void PixelOps_Fill(uint8_t *base, uint32_t pitch, uint32_t bytesPerPixel, int32_t x, int32_t y,
                   int32_t width, int32_t height, uint32_t colour);

/* Copies a rectangle; source and destination may overlap (in one buffer or two). */
void PixelOps_Copy(uint8_t *dst, uint32_t dstPitch, int32_t dstX, int32_t dstY,
                   const uint8_t *src, uint32_t srcPitch, int32_t srcX, int32_t srcY,
                   int32_t width, int32_t height, uint32_t bytesPerPixel);

/* Nearest-pixel scaled copy of (sx, sy, sw, sh) onto (dx, dy, dw, dh), same pixel size. */
void PixelOps_ScaledCopy(uint8_t *dst, uint32_t dstPitch, int32_t dstX, int32_t dstY,
                         int32_t dstWidth, int32_t dstHeight, const uint8_t *src,
                         uint32_t srcPitch, int32_t srcX, int32_t srcY, int32_t srcWidth,
                         int32_t srcHeight, uint32_t bytesPerPixel);

/*
 * Converts the rectangle (srcX, srcY, width, height) of src into dst at
 * (dstX, dstY): a plain copy for equal formats, else the shared
 * conversion (a palette source through its colours).
 */
void PixelOps_Blit(const PixelImage *dst, int32_t dstX, int32_t dstY, const PixelImage *src,
                   int32_t srcX, int32_t srcY, int32_t width, int32_t height);

/* One 0x00RRGGBB colour in the image's true-colour format (a palette format keeps the low byte). */
uint32_t PixelOps_FromXrgb(const PixelImage *format, uint32_t xrgb);
/* One pixel of the image as 0x00RRGGBB. */
uint32_t PixelOps_ReadXrgb(const PixelImage *image, int32_t x, int32_t y);

/*
 * Expands the 1-bit rectangle (srcX, srcY, width, height) of bits (rows
 * of bitsPitch bytes, most significant bit first) into dst at (dstX,
 * dstY): a set bit becomes colour, a clear bit is left as it is.
 */
void PixelOps_ExpandBits(uint8_t *dst, uint32_t dstPitch, uint32_t bytesPerPixel, int32_t dstX,
                         int32_t dstY, const uint8_t *bits, uint32_t bitsPitch, int32_t srcX,
                         int32_t srcY, int32_t width, int32_t height, uint32_t colour);

/* The output size of a side scaled by factor: at least 1 (0 stays 0). */
uint32_t PixelOps_ScaleSize(uint32_t size, double factor);
/* The rectangle scaled by (fx, fy), rounded outwards and clipped to (0, 0, width, height). */
void PixelOps_ScaleRect(const Rect *in, double fx, double fy, uint32_t width, uint32_t height,
                        Rect *out);

/*
 * Fills the rectangle out (in dst's coordinates) of dst from src scaled
 * by (fx, fy) with the filter: every output pixel's centre maps back to
 * src ((x + 0.5) / fx), nearest takes the pixel under it, bilinear and
 * bicubic interpolate around it (edges repeated), area averages the
 * source pixels the output pixel covers. Formats may differ.
 */
void PixelOps_ScaleConvert(const PixelImage *dst, const Rect *out, const PixelImage *src,
                           double fx, double fy, uint32_t filter);

/*
 * Converts a video frame's (srcX, srcY, srcWidth, srcHeight) into the
 * rectangle dstRect of dst, scaled to fit it (nearest). fourcc is one of
 * YV12, YUY2, UYVY; pixels/linePitch as in VideoFrame. Returns false for
 * another layout.
 */
bool PixelOps_YuvToImage(const PixelImage *dst, const Rect *dstRect, uint32_t fourcc,
                         const uint8_t *pixels, uint32_t linePitch, uint32_t frameWidth,
                         uint32_t frameHeight, const Rect *srcRect);
/* One BT.601 limited-range sample as 0x00RRGGBB. */
uint32_t PixelOps_YuvToXrgb(int y, int u, int v);

/*
 * A mask cursor (DISPLAY_CURSOR_MASK) as a 32-bit image of width x height
 * (blue, green, red, alpha): AND clear shows the XOR colour, AND set and
 * XOR clear is transparent. colours: the 256 entries of a palette mode.
 */
std::vector<uint8_t> PixelOps_MaskCursorToAlpha(const DisplayCursorRecord *cursor, uint32_t depth,
                                                bool palette, const uint32_t *colours);
