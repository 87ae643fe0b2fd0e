/*
 * pngImage.h --
 *
 *    The PNG writer of the display code: a 32-bit image (one word a pixel,
 *    each channel taken through its 8-bit mask) encoded as an 8-bit RGB
 *    PNG file with one zlib stream. The VM process's screenshots and the
 *    remote console's periodic screenshot file both use it.
 */
#pragma once

#include <cstdint>
#include <vector>

struct PngImageSource {
   uint32_t width;
   uint32_t height;
   uint32_t pitch;          /* bytes a row */
   uint32_t redMask;        /* 0xFF0000 */
   uint32_t greenMask;      /* 0xFF00 */
   uint32_t blueMask;       /* 0xFF */
   const uint8_t *pixels;
};

/* The PNG file of the image into *png; false (png empty) for an empty image or a deflate failure. */
bool PngImage_Encode(const PngImageSource *image, std::vector<uint8_t> *png);
