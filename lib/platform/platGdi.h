/*
 * platGdi.h --
 *
 *    Drawing surfaces as this headless host has them: each window of the
 *    window model (platform/platWindow.h) has a surface of its client
 *    area's size, and what is drawn on it through a device context is
 *    kept as the list of its fills, which tests read instead of pixels.
 *
 *    - Brushes: the stock brushes (GetStockObject) and the system-colour
 *      brushes that a window class names as COLOR_* + 1 (the class's
 *      background), each with its colour.
 *    - A device context comes from BeginPaint (platform/platWindow.h) and
 *      is valid until EndPaint; FillRect fills a rectangle of the window's
 *      client area, clipped to it, with a brush's colour.
 *
 *    Failures leave the Windows error as the thread's last error.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* RECT: left and top inside, right and bottom outside. */
struct PlatRect {
   int32_t left, top, right, bottom;
   bool operator==(const PlatRect &) const = default;
};

/* Whether the rectangle holds no point. */
bool PlatRect_IsEmpty(const PlatRect &r);

typedef uintptr_t PlatBrush;
typedef uintptr_t PlatDc;

/* A colour as COLORREF has it: 0x00BBGGRR. */
typedef uint32_t PlatColor;

/* GetStockObject indexes of the brushes. */
enum : int32_t {
   WHITE_BRUSH = 0,
   LTGRAY_BRUSH = 1,
   GRAY_BRUSH = 2,
   DKGRAY_BRUSH = 3,
   BLACK_BRUSH = 4,
   NULL_BRUSH = 5,
};

/* System colour indexes (GetSysColor); a class background of COLOR_x + 1 is that colour's brush. */
enum : int32_t {
   COLOR_BACKGROUND = 1,
   COLOR_WINDOW = 5,
   COLOR_WINDOWFRAME = 6,
   COLOR_WINDOWTEXT = 8,
   COLOR_BTNFACE = 15,
};

/* GetStockObject of a brush; 0 (error 87) for another index. */
PlatBrush PlatGdi_GetStockBrush(int32_t index);

/*
 * The colour a brush paints: a stock brush's, or a system colour's for a
 * brush value COLOR_x + 1. False for the null brush (it paints nothing)
 * and for a value that is no brush (error 6).
 */
bool PlatGdi_GetBrushColor(PlatBrush brush, PlatColor *color);

/* GetSysColor for the indexes above (the default scheme); 0 for others. */
PlatColor PlatGdi_GetSysColor(int32_t index);

/*
 * FillRect: fills the rectangle, clipped to the client area of the
 * context's window, with the brush's colour. False with 6 for a context
 * that is not open or a value that is no brush; TRUE without a fill for
 * the null brush or an empty clipped rectangle.
 */
bool PlatGdi_FillRect(PlatDc dc, const PlatRect *rect, PlatBrush brush);

/* One fill of a surface. */
struct PlatGdiFill {
   PlatRect rect;
   PlatColor color;
   bool operator==(const PlatGdiFill &) const = default;
};

/*
 * What has been drawn on the window's surface, oldest first (the last
 * 256 fills are kept). Empty for an unknown window.
 */
std::vector<PlatGdiFill> PlatGdi_GetSurfaceFills(uintptr_t hwnd);

/*
 * The colour the surface shows at the point (the last fill that covers
 * it). False when nothing has been drawn there, or for an unknown window.
 */
bool PlatGdi_GetSurfacePixel(uintptr_t hwnd, int32_t x, int32_t y, PlatColor *color);

/*
 * Bitmaps, fonts and text, recorded as the fills are: what DrawStateW and
 * DrawTextW put on a surface is kept as its drawings (the last 256),
 * which tests read. Nothing is rasterized.
 */
typedef uintptr_t PlatBitmap;
typedef uintptr_t PlatFont;

enum : int32_t {
   PLATGDI_TRANSPARENT = 1,   /* SetBkMode */
   PLATGDI_OPAQUE = 2,
};
enum : uint32_t {
   DT_VCENTER = 0x0004,
   DT_WORDBREAK = 0x0010,
   DT_NOPREFIX = 0x0800,
};

/*
 * LoadBitmapW of the resource table (type RT_BITMAP, 2): a device-
 * independent bitmap, BITMAPINFOHEADER then its pixels. 0 with 1814 for
 * no such resource, 13 for one that is no bitmap.
 */
PlatBitmap PlatGdi_LoadBitmap(const char *name);
/* GetObjectW of a bitmap: its width and height. False with 6 for no bitmap. */
bool PlatGdi_GetBitmapSize(PlatBitmap bitmap, int32_t *width, int32_t *height);
/* CreatePointFont: a font of the face at tenths of a point. */
PlatFont PlatGdi_CreatePointFont(const char16_t *face, int32_t tenths);
/* DeleteObject of a bitmap or a font; false with 6 for neither. */
bool PlatGdi_DeleteObject(uintptr_t object);

/* SelectObject of a font into a context: the previous font (0 at first). */
PlatFont PlatGdi_SelectFont(PlatDc dc, PlatFont font);
/* SetTextColor: the previous colour (black at first). */
PlatColor PlatGdi_SetTextColor(PlatDc dc, PlatColor color);
/* SetBkMode: the previous mode (opaque at first); 0 with 6 for no context. */
int32_t PlatGdi_SetBkMode(PlatDc dc, int32_t mode);
/* DrawStateW with DST_BITMAP: the bitmap at (x, y) in its own size. */
bool PlatGdi_DrawStateBitmap(PlatDc dc, PlatBitmap bitmap, int32_t x, int32_t y);
/* DrawTextW of count units (-1: up to the NUL) into the rectangle: the
 * text's height in the selected font's pixels; 0 with 6 for no context. */
int32_t PlatGdi_DrawText(PlatDc dc, const char16_t *text, int32_t count, const PlatRect *rect,
                         uint32_t flags);

/* One drawing of a surface. */
struct PlatGdiDrawing {
   enum Kind { BITMAP, TEXT } kind;
   PlatRect rect;            /* where it was drawn */
   PlatBitmap bitmap;        /* BITMAP */
   std::u16string text;      /* TEXT, with its font, colour, mode and flags */
   std::u16string face;
   int32_t tenths;
   PlatColor color;
   int32_t bkMode;
   uint32_t flags;
};
std::vector<PlatGdiDrawing> PlatGdi_GetSurfaceDrawings(uintptr_t hwnd);

/*
 * SystemParametersInfoW SPI_GETWORKAREA: the desktop's work area, the
 * display mode's whole screen (no task bar here). False when the screen
 * has no size.
 */
bool PlatSys_GetWorkArea(PlatRect *rect);
