/*
 * rfbPixelFormat.h --
 *
 *    The RFB pixel format record and the one check both RFB directions
 *    of the console apply to it: the client to the format a server
 *    announces, the server side to the one a viewer asks for.
 */
#pragma once

#include <cstdint>

/* The 16 bytes of the wire form, maxima in host order. */
struct RfbPixelFormat {
   uint8_t bitsPerPixel;
   uint8_t depth;
   uint8_t bigEndian;
   uint8_t trueColour;
   uint16_t redMax;
   uint16_t greenMax;
   uint16_t blueMax;
   uint8_t redShift;
   uint8_t greenShift;
   uint8_t blueShift;
   uint8_t padding[3];
};

/*
 * 8 bits per pixel and depth at most 8: colour-mapped always, true colour
 * with the shifts (0, 3, 6) or (4, 2, 0). Otherwise (16, 15), (16, 16),
 * (24, 24), (32, 24) and (32, 32) with the true-colour flag. The maxima
 * and the byte order are not looked at.
 */
bool RfbPixelFormat_IsAccepted(const RfbPixelFormat *format);

/* The wire form (16 bytes) from and to the record. */
void RfbPixelFormat_Read(const uint8_t *wire, RfbPixelFormat *format);
void RfbPixelFormat_Write(const RfbPixelFormat *format, uint8_t *wire);
