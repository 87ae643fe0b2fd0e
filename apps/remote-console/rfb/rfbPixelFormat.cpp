/*
 * rfbPixelFormat.cpp --
 *
 *    The RFB pixel format check and its wire form (see rfbPixelFormat.h).
 */
#include "remote-console/rfb/rfbPixelFormat.h"

#include <cstring>

// Settles 8-bit formats first, since only they may be colour-mapped and only they have their
// shifts looked at; the rest must match a pair in the table. An 8-bit pixel with a depth of 16
// falls through to the table, matches nothing and is refused.
bool
RfbPixelFormat_IsAccepted(const RfbPixelFormat *f)
{
   if (f->bitsPerPixel == 8 && f->depth <= 8) {
      if (!f->trueColour) {
         return true;
      }
      return (f->redShift == 0 && f->greenShift == 3 && f->blueShift == 6) ||
             (f->redShift == 4 && f->greenShift == 2 && f->blueShift == 0);
   }
   static const uint8_t kPairs[][2] = {{16, 15}, {16, 16}, {24, 24}, {32, 24}, {32, 32}};
   for (const auto &pair : kPairs) {
      if (f->bitsPerPixel == pair[0] && f->depth == pair[1]) {
         return f->trueColour != 0;
      }
   }
   return false;
}

void
RfbPixelFormat_Read(const uint8_t *w, RfbPixelFormat *f)
{
   // Also clears the record's padding, as the wire's last three bytes are not copied.
   memset(f, 0, sizeof *f);
   f->bitsPerPixel = w[0];
   f->depth = w[1];
   f->bigEndian = w[2];
   f->trueColour = w[3];
   // Maxima travel high byte first: 0x01 0xFF is 511.
   f->redMax = (uint16_t)(w[4] << 8 | w[5]);
   f->greenMax = (uint16_t)(w[6] << 8 | w[7]);
   f->blueMax = (uint16_t)(w[8] << 8 | w[9]);
   f->redShift = w[10];
   f->greenShift = w[11];
   f->blueShift = w[12];
}

void
RfbPixelFormat_Write(const RfbPixelFormat *f, uint8_t *w)
{
   // Bytes 13 to 15 are padding and go out as zero.
   memset(w, 0, 16);
   w[0] = f->bitsPerPixel;
   w[1] = f->depth;
   w[2] = f->bigEndian;
   w[3] = f->trueColour;
   w[4] = (uint8_t)(f->redMax >> 8);
   w[5] = (uint8_t)f->redMax;
   w[6] = (uint8_t)(f->greenMax >> 8);
   w[7] = (uint8_t)f->greenMax;
   w[8] = (uint8_t)(f->blueMax >> 8);
   w[9] = (uint8_t)f->blueMax;
   w[10] = f->redShift;
   w[11] = f->greenShift;
   w[12] = f->blueShift;
}
