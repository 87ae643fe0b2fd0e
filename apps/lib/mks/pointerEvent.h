/*
 * pointerEvent.h --
 *
 *    A pointer state as the console's input layers hand it on: to a
 *    session's senders, and to the virtual HID pointer device.
 */
#pragma once

#include <cstdint>

struct PointerEvent {
   int32_t x;
   int32_t y;
   int32_t dx;
   int32_t dy;
   int32_t wheel;
   int32_t left;
   int32_t middle;
   int32_t right;
   int32_t fourth;
   int32_t extra1;
   int32_t extra2;
   uint8_t reserved;
   uint8_t absolute;    /* taken while the display is in absolute pointer mode */
};
