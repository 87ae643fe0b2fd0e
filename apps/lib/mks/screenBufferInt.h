/*
 * screenBufferInt.h --
 *
 *    The state the guest framebuffer (screenBuffer.cpp) and the cursor
 *    (cursor.cpp) share inside the display model library.
 */
#pragma once

#include <cstdint>

#include "lib/mks/screenBuffer.h"

struct ScreenBufferState {
   bool setUp;
   bool modeValid;
   int32_t width;
   int32_t height;
   uint32_t layout;
   int32_t depth;
   const uint32_t *table;
   int32_t shadowPitch;
   uint8_t *shadow;

   /* The cursor. */
   bool positionValid;
   int32_t x;
   int32_t y;
   int32_t screenId;
   int32_t kind;
   int32_t cursorWidth;
   int32_t cursorHeight;
   int32_t cursorDepth;
   int32_t hotX;
   int32_t hotY;
   uint8_t *image;
   uint32_t imageBytes;
};

extern ScreenBufferState screenBuffer;

/* Drops the cursor's image. */
void CursorDropImage(void);
/* Sends the cursor's image to layer 33; false when there is none to send. */
bool Cursor_Send(void);
