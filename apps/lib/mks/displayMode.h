/*
 * displayMode.h --
 *
 *    The display mode record that the display layers of the VM process
 *    and of the remote console hand their back ends and consumers: the
 *    frame's size, its pixel layout and where the visible frame starts
 *    within the shared surface. Copied by value.
 */
#pragma once

#include <cstdint>

struct DisplayMode {
   uint32_t width;
   uint32_t height;
   uint32_t depth;          // significant bits per pixel: 8, 15, 16, 24
   uint32_t bitsPerPixel;   // storage bits per pixel: 8, 16, 32
   uint32_t bytesPerLine;
   uint32_t visual;         // DISPLAY_VISUAL_*
   uint32_t redMask;
   uint32_t greenMask;
   uint32_t blueMask;
   uint32_t frameOffset;    // bytes from the surface's start to the visible frame
   uint32_t reserved[2];
};
enum : uint32_t { DISPLAY_VISUAL_PSEUDO = 1, DISPLAY_VISUAL_TRUE = 2 };
