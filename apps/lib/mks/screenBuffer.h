/*
 * screenBuffer.h --
 *
 *    The guest framebuffer and cursor as a session receives them: the
 *    guest's mode (8, 15, 16, 24 or 32 bits a pixel, a colour table at 8),
 *    changed rectangles turned into pixel-update messages of 32-bit
 *    pixels (pixelConvert.h), screen 0 defined from the mode, and the
 *    cursor shown through the cursor layer (33) as a two-plane mask image
 *    or a one-plane alpha image.
 *
 *    One instance; everything runs on the display model's main thread
 *    between ScreenBuffer_Init and ScreenBuffer_Exit. Calls before set-up
 *    and inconsistent cursor state are internal errors (Panic with the
 *    line); refused modes and oversize cursors are warnings.
 *
 *    States: down --Init--> up, no mode --SetMode (valid)--> up, mode
 *            up --SetMode (invalid)--> up, no mode; up --Exit--> down
 */
#pragma once

#include <cstdint>

#include "lib/mks/displayMsg.h"

enum {
   SCREENBUFFER_MAX_SIDE = 0x4000,
   SCREENBUFFER_TILE = 64,
   CURSOR_MAX_BYTES = 0x20000,
   CURSOR_KIND_MASK = 0,
   CURSOR_KIND_ALPHA = 1,
};

struct ScreenBufferMode {
   int32_t width;
   int32_t height;
   uint32_t layout;      /* PIXEL_LAYOUT_* */
   int32_t depth;
};

struct ScreenBufferSource {
   int32_t pitch;
   const uint8_t *address;
};

struct CursorPosition {
   bool valid;
   int32_t x;
   int32_t y;
   int32_t screenId;
};

struct CursorShape {
   int32_t kind;          /* CURSOR_KIND_* */
   int32_t hotX;
   int32_t hotY;
   int32_t width;
   int32_t height;
   int32_t depth;         /* a mask cursor: the mode's depth; alpha: 0 */
   const uint8_t *andBits;   /* mask: AND image, then XOR image at depth */
   const uint8_t *xorBits;
   const uint8_t *image;     /* alpha: width x height 32-bit pixels */
};

void ScreenBuffer_Init(void);
void ScreenBuffer_Exit(void);
/* The current mode, false when none is valid. */
bool ScreenBuffer_GetMode(ScreenBufferMode *out);
/* table (256 entries, 0x00RRGGBB) is copied by reference: it must live as long as the mode. */
bool ScreenBuffer_SetMode(const ScreenBufferMode *mode, const uint32_t *table);
void ScreenBuffer_DefineScreen(uint32_t extraFlags);
/*
 * Posts the rectangle (NULL: the whole screen) of source, read from the
 * source origin (NULL: the rectangle's corner), as pixel updates.
 */
void ScreenBuffer_Update(const ScreenBufferSource *source, const Rect *rect, const Point *origin);
void ScreenBuffer_SetColours(const uint32_t *table);
/* Posts 32-bit pixels (0x00RRGGBB words, pitch bytes a row) of the rectangle as they are. */
void ScreenBuffer_PostPixels32(const Rect *rect, const uint8_t *pixels, int32_t pitch);
uint32_t ScreenBuffer_ConvertPixel(uint32_t value);

/* Posts an update of everything ({0xC0000000 .. 0x3FFFFFFF} on screen -1). */
void Display_InvalidateAll(void);

/* Bytes of a bitmap whose rows are padded to 32 bits; 0xFFFFFFFF on overflow. */
uint32_t Bitmap_Bytes(uint32_t width, uint32_t height, uint32_t depth);
/* 1 to 0x20000 bytes (a warning with the size otherwise). */
bool Cursor_SizeOk(uint32_t bytes);

bool Cursor_Set(const CursorPosition *position, const CursorShape *shape);
/* The position (on screen 0) set as by Cursor_Set, and everything posted again when it changed. */
void Cursor_Place(bool valid, int32_t x, int32_t y);
bool Cursor_SetFromMasks(int32_t hotX, int32_t hotY, int32_t width, int32_t height,
                         int32_t andDepth, const uint8_t *andBits, int32_t xorDepth,
                         const uint8_t *xorBits);
/* The cursor's current shape record (for tests: hot spot, size, stored image size). */
bool Cursor_Get(CursorShape *shape, uint32_t *imageBytes);
/* Layer 33's redraw callback. */
bool Cursor_Redraw(void *layer);

void Image_FillOpaque(uint8_t *image, uint32_t pitch, const Rect *rect);
