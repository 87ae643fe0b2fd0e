/*
 * displayOps.h --
 *
 *    The display operations that more than one session reaches: the
 *    remote cursor's state flags, the timing triple (valid, period,
 *    frame time), a value pair and a single value. The RFB session's
 *    vendor callbacks, the message channel's handlers and the plug-in
 *    host's notifications all end here. The values are kept (and logged)
 *    for the presenters that read them.
 *
 *    Main thread only.
 */
#pragma once

#include <cstdint>

struct DisplayOpValues {
   uint32_t cursorHidden;
   uint32_t values3[3];
   uint32_t values2[2];
   uint32_t value1;
};

/* Bit 0 shows the cursor at (x, y), bit 1 hides the remote cursor. */
void DisplayOps_CursorState(const char *who, uint32_t flags, int32_t x, int32_t y);
void DisplayOps_Timing(const char *who, uint32_t valid, uint32_t b, uint32_t c);
void DisplayOps_Values2(const char *who, uint32_t a, uint32_t b);
void DisplayOps_Value1(const char *who, uint32_t a);
void DisplayOps_Get(DisplayOpValues *out);
