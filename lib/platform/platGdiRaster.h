/*
 * platGdiRaster.h --
 *
 *    The pixel side of the drawing surfaces (platform/platGdi.h): every
 *    window's client area is a 32-bit raster (0x00RRGGBB a pixel, the
 *    layout of a 32-bit DIB), which the fills of platGdi.h paint too and
 *    which tests read. On top of it, as GDI has them:
 *
 *    - Device contexts: a window's (GetDC, BeginPaint) and memory ones
 *      (CreateCompatibleDC) that draw on the bitmap selected into them.
 *    - DIB sections (CreateDIBSection) over the caller's memory or their
 *      own: 1, 4, 8, 16, 24 and 32 bits a pixel, top-down or bottom-up,
 *      bit fields for 16 and 32 bits (a version-4 header or three masks
 *      after a plain one), a colour table or palette indices for the
 *      others.
 *    - BitBlt and PatBlt with any ternary raster operation. The engine is
 *      exact by definition: bits 16-23 of the code are its truth table,
 *      and each result bit is the table's bit at index (pattern bit x 4 +
 *      source bit x 2 + destination bit), taken over the destination's
 *      pixel bits; the source and the brush are converted to the
 *      destination's pixel format first.
 *    - StretchBlt: COLORONCOLOR (and the other plain modes) takes the
 *      nearest source pixel, HALFTONE is this platform's area average:
 *      each output pixel is the mean of the source pixels it covers,
 *      weighted by the covered area, per channel, rounded to nearest
 *      (exact integer arithmetic).
 *    - AlphaBlend: source over with premultiplied colours; each channel
 *      d = s + d x (255 - alpha) / 255, rounded to nearest, where alpha
 *      is the pixel's (AC_SRC_ALPHA) times the constant alpha / 255.
 *    - Regions of rectangles (CreateRectRgn, SetRectRgn, CombineRgn with
 *      RGN_OR and RGN_COPY) and the clip of a context (SelectClipRgn,
 *      GetClipBox).
 *    - Palettes (CreatePalette, SetPaletteEntries, SelectPalette,
 *      RealizePalette), the colour table of a selected DIB
 *      (SetDIBColorTable), the system palette's use (SetSystemPaletteUse)
 *      and the broadcast of WM_SYSCOLORCHANGE to top-level windows.
 *    - Solid brushes, the brush origin, the stretch mode, GdiFlush (every
 *      call draws at once; it only counts) and the stock objects 0-19.
 *
 *    A PALETTEINDEX colour (0x01000000 | index) is the index's colour in
 *    the context's selected palette. Failures leave the Windows error as
 *    the thread's last error (6 no such context or object, 87 bad
 *    arguments).
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platGdi.h"

typedef uintptr_t PlatRgn;
typedef uintptr_t PlatPalette;

/* Ternary raster operations this code base names. */
enum : uint32_t {
   SRCCOPY = 0x00CC0020,
   SRCPAINT = 0x00EE0086,
   SRCAND = 0x008800C6,
   SRCINVERT = 0x00660046,
   PATCOPY = 0x00F00021,
   BLACKNESS = 0x00000042,
   WHITENESS = 0x00FF0062,
};

/* Stretch modes. */
enum : int32_t {
   BLACKONWHITE = 1,
   WHITEONBLACK = 2,
   COLORONCOLOR = 3,
   HALFTONE = 4,
};

/* Region kinds (CombineRgn, SelectClipRgn, GetClipBox) and combinations. */
enum : int32_t {
   PLAT_RGN_ERROR = 0,
   NULLREGION = 1,
   SIMPLEREGION = 2,
   COMPLEXREGION = 3,
   RGN_AND = 1,
   RGN_OR = 2,
   RGN_XOR = 3,
   RGN_DIFF = 4,
   RGN_COPY = 5,
};

/* System palette use. */
enum : uint32_t {
   SYSPAL_ERROR = 0,
   SYSPAL_STATIC = 1,
   SYSPAL_NOSTATIC = 2,
};

/* Stock objects beside the brushes of platGdi.h. */
enum : int32_t {
   WHITE_PEN = 6,
   BLACK_PEN = 7,
   NULL_PEN = 8,
   DEFAULT_PALETTE = 15,
   DC_BRUSH = 18,
   DC_PEN = 19,
};

enum : uint32_t {
   BI_RGB = 0,
   BI_BITFIELDS = 3,
   DIB_RGB_COLORS = 0,
   DIB_PAL_COLORS = 1,
   AC_SRC_OVER = 0,
   AC_SRC_ALPHA = 1,
   WM_SYSCOLORCHANGE = 0x0015,
};

/* BITMAPINFOHEADER. */
struct PlatBitmapInfoHeader {
   uint32_t biSize;
   int32_t biWidth;
   int32_t biHeight;       /* negative: top-down */
   uint16_t biPlanes;
   uint16_t biBitCount;
   uint32_t biCompression;
   uint32_t biSizeImage;
   int32_t biXPelsPerMeter;
   int32_t biYPelsPerMeter;
   uint32_t biClrUsed;
   uint32_t biClrImportant;
};
static_assert(sizeof(PlatBitmapInfoHeader) == 40);

/* BITMAPV4HEADER: the plain header, the bit-field masks and the colour space. */
struct PlatBitmapV4Header {
   PlatBitmapInfoHeader base;
   uint32_t bV4RedMask;
   uint32_t bV4GreenMask;
   uint32_t bV4BlueMask;
   uint32_t bV4AlphaMask;
   uint32_t bV4CSType;
   int32_t bV4Endpoints[9];
   uint32_t bV4GammaRed;
   uint32_t bV4GammaGreen;
   uint32_t bV4GammaBlue;
};
static_assert(sizeof(PlatBitmapV4Header) == 108);

/* RGBQUAD and PALETTEENTRY. */
struct PlatRgbQuad {
   uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct PlatPaletteEntry {
   uint8_t peRed, peGreen, peBlue, peFlags;
};

/* BLENDFUNCTION. */
struct PlatBlendFunction {
   uint8_t BlendOp;
   uint8_t BlendFlags;
   uint8_t SourceConstantAlpha;
   uint8_t AlphaFormat;
};

/* CreateCompatibleDC (the reference context is not needed) and DeleteDC. */
PlatDc PlatGdi_CreateCompatibleDC(PlatDc reference);
bool PlatGdi_DeleteDC(PlatDc dc);

/*
 * CreateDIBSection: info is a header (40 or 108 bytes in biSize) followed
 * by the masks (40 bytes with BI_BITFIELDS) or the colour table (RGB
 * quads with DIB_RGB_COLORS, 16-bit indices into the reference context's
 * palette with DIB_PAL_COLORS). The pixels are memory when it is given
 * (it must hold the whole bitmap and outlive it), else the section's
 * own, zeroed; *bits (optional) receives them. 0 with 87 for a header it
 * cannot take.
 */
PlatBitmap PlatGdi_CreateDIBSection(PlatDc reference, const void *info, uint32_t usage,
                                    void **bits, void *memory);

/* CreateSolidBrush of a COLORREF (or a PALETTEINDEX). */
PlatBrush PlatGdi_CreateSolidBrush(PlatColor color);

/* GetStockObject 0-19; 0 with 87 for an index that names none. */
uintptr_t PlatGdi_GetStockObject(int32_t index);

bool PlatGdi_BitBlt(PlatDc dst, int32_t x, int32_t y, int32_t width, int32_t height, PlatDc src,
                    int32_t srcX, int32_t srcY, uint32_t rop);
bool PlatGdi_StretchBlt(PlatDc dst, int32_t x, int32_t y, int32_t width, int32_t height,
                        PlatDc src, int32_t srcX, int32_t srcY, int32_t srcWidth,
                        int32_t srcHeight, uint32_t rop);
/* SetStretchBltMode: the previous mode (BLACKONWHITE at first); 0 for no context. */
int32_t PlatGdi_SetStretchBltMode(PlatDc dc, int32_t mode);
/* SetBrushOrgEx: the previous origin into previous (optional). */
bool PlatGdi_SetBrushOrgEx(PlatDc dc, int32_t x, int32_t y, int32_t *previousX,
                           int32_t *previousY);
/* AlphaBlend: the source must be a 32-bit DIB's context. */
bool PlatGdi_AlphaBlend(PlatDc dst, int32_t x, int32_t y, int32_t width, int32_t height,
                        PlatDc src, int32_t srcX, int32_t srcY, int32_t srcWidth,
                        int32_t srcHeight, PlatBlendFunction blend);
/* GdiFlush: TRUE; the calls are counted for tests. */
bool PlatGdi_Flush(void);
uint64_t PlatGdi_FlushCount(void);

PlatRgn PlatGdi_CreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
bool PlatGdi_SetRectRgn(PlatRgn rgn, int32_t left, int32_t top, int32_t right, int32_t bottom);
/* CombineRgn with RGN_OR or RGN_COPY: the result's kind; PLAT_RGN_ERROR (87) for other modes. */
int32_t PlatGdi_CombineRgn(PlatRgn dst, PlatRgn a, PlatRgn b, int32_t mode);
/* SelectClipRgn (a copy; 0 removes the clip): the clip's kind. */
int32_t PlatGdi_SelectClipRgn(PlatDc dc, PlatRgn rgn);
/* GetClipBox: the bounds of what the context may draw on, and its kind. */
int32_t PlatGdi_GetClipBox(PlatDc dc, PlatRect *rect);

PlatPalette PlatGdi_CreatePalette(const PlatPaletteEntry *entries, uint32_t count);
uint32_t PlatGdi_SetPaletteEntries(PlatPalette palette, uint32_t start, uint32_t count,
                                   const PlatPaletteEntry *entries);
/* SelectPalette: the previous palette (the default one at first); 0 for no context. */
PlatPalette PlatGdi_SelectPalette(PlatDc dc, PlatPalette palette, bool background);
/* RealizePalette: the entries of the selected palette mapped (GDI_ERROR, ~0u, for no context). */
uint32_t PlatGdi_RealizePalette(PlatDc dc);
/* SetDIBColorTable of the DIB selected into a memory context: the entries set. */
uint32_t PlatGdi_SetDIBColorTable(PlatDc dc, uint32_t start, uint32_t count,
                                  const PlatRgbQuad *colours);
/* SetSystemPaletteUse: the previous use (SYSPAL_STATIC at first). */
uint32_t PlatGdi_SetSystemPaletteUse(PlatDc dc, uint32_t use);
uint32_t PlatGdi_GetSystemPaletteUse(void);
/* SendMessage(HWND_BROADCAST, WM_SYSCOLORCHANGE): posted to every top-level window. */
void PlatGdi_BroadcastSysColorChange(void);

/*
 * A window's raster, rows top first (0x00RRGGBB; the top byte is what the
 * drawing left there); empty for an unknown window.
 */
std::vector<uint32_t> PlatGdi_GetSurfaceRaster(uintptr_t hwnd, int32_t *width, int32_t *height);
