/*
 * platCursor.h --
 *
 *    Cursors made from a colour and a mask bitmap with a hot spot
 *    (CreateIconIndirect with fIcon FALSE) as this headless host has them:
 *    nothing is drawn, the bitmaps are kept as pixel arrays that tests
 *    read back. A made cursor is a handle of its own range that
 *    PlatSys_SetCursor (platform/platWindow.h) makes the current cursor
 *    like any other; DestroyCursor frees it (a current cursor stays
 *    current as a value, its image is gone).
 *
 *    Thread-safe; the table is process-wide.
 */
#pragma once

#include <cstdint>
#include <vector>

/*
 * The two bitmaps of a cursor. Depth 32: colour 0xAARRGGBB and the mask
 * one byte per pixel (1: transparent), pitch == width. Depth 16: both
 * planes RGB 565 with rows of pitch pixels (colour16, mask16).
 */
struct PlatCursorImage {
   uint32_t width = 0;
   uint32_t height = 0;
   int32_t hotX = 0;
   int32_t hotY = 0;
   int depth = 32;
   uint32_t pitch = 0;
   std::vector<uint32_t> colour;
   std::vector<uint8_t> mask;
   std::vector<uint16_t> colour16;
   std::vector<uint16_t> mask16;
};

/*
 * CreateIconIndirect: a cursor holding a copy of the image; 0 with 87 for
 * a size of 0, a depth other than 16 or 32, or planes whose sizes do not
 * match width, height and pitch.
 */
uintptr_t PlatCursor_Create(const PlatCursorImage *image);
/* DestroyCursor; false with 1402 for a handle that is not a made cursor. */
bool PlatCursor_Destroy(uintptr_t cursor);
/* A copy of a made cursor's image; false with 1402 for any other handle. */
bool PlatCursor_GetImage(uintptr_t cursor, PlatCursorImage *out);

enum : uint32_t { ERROR_INVALID_CURSOR_HANDLE = 1402 };
