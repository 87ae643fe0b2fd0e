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
   COLOR_HIGHLIGHT = 13,
   COLOR_HIGHLIGHTTEXT = 14,
   COLOR_BTNFACE = 15,
   COLOR_GRAYTEXT = 17,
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

/* GetSysColorBrush: the brush of a system colour above (the value COLOR_x + 1); 0 for others. */
PlatBrush PlatGdi_GetSysColorBrush(int32_t index);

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
   enum Kind { BITMAP, TEXT, LINE, PATBLT, FRAME, IMAGE } kind;
   PlatRect rect;            /* where it was drawn */
   PlatBitmap bitmap;        /* BITMAP */
   std::u16string text;      /* TEXT, with its font, colour, mode and flags */
   std::u16string face;
   int32_t tenths;
   PlatColor color;          /* TEXT: the text colour; LINE: the pen's */
   int32_t bkMode;
   uint32_t flags;           /* TEXT: DrawTextW's; PATBLT: the raster operation; FRAME: type << 16 | state */
   int32_t weight = 0;       /* TEXT: the font's weight */
   std::u16string shown;     /* TEXT: what fits (DT_END_ELLIPSIS cuts it with "...") */
   uintptr_t brush = 0;      /* PATBLT: the selected brush; IMAGE: the image list */
   int32_t index = 0;        /* IMAGE: the image's index */
};
std::vector<PlatGdiDrawing> PlatGdi_GetSurfaceDrawings(uintptr_t hwnd);

/*
 * Drawing as dialogs and controls do it, recorded in the drawings (lines,
 * pattern blits, frame controls, texts) and the fills (opaque text
 * backgrounds). Fonts have fixed metrics: every font is 13 pixels high
 * and 6 pixels wide on average, whatever its face and size.
 */
inline constexpr int32_t DEFAULT_GUI_FONT = 17;
inline constexpr uint32_t DT_CENTER = 0x0001;
inline constexpr uint32_t DT_SINGLELINE = 0x0020;
inline constexpr uint32_t DT_EDITCONTROL = 0x2000;
inline constexpr uint32_t DT_END_ELLIPSIS = 0x8000;
inline constexpr uint32_t ETO_OPAQUE = 0x0002;
inline constexpr uint32_t PATINVERT = 0x005A0049;
inline constexpr uint32_t PS_SOLID = 0;
inline constexpr uint32_t DFC_BUTTON = 4;
inline constexpr uint32_t DFC_SCROLL = 3;
inline constexpr uint32_t DFCS_BUTTONPUSH = 0x0010;
inline constexpr uint32_t DFCS_SCROLLDOWN = 0x0001;
inline constexpr uint32_t DFCS_PUSHED = 0x0200;
inline constexpr uint32_t FW_NORMAL = 400;
inline constexpr uint32_t FW_BOLD = 700;
typedef uintptr_t PlatPen;

/* LOGFONTW as this model keeps it. */
struct PlatLogFont {
   int32_t lfHeight = 0;
   int32_t lfWeight = FW_NORMAL;
   std::u16string lfFaceName;
};
/* TEXTMETRICW as this model has it (the fixed metrics). */
struct PlatTextMetric {
   int32_t tmHeight;
   int32_t tmAscent;
   int32_t tmDescent;
   int32_t tmAveCharWidth;
   int32_t tmMaxCharWidth;
   int32_t tmWeight;
};
inline constexpr int32_t PLATGDI_FONT_HEIGHT = 13;
inline constexpr int32_t PLATGDI_FONT_WIDTH = 6;

/* GetStockObject(DEFAULT_GUI_FONT): the dialog font ("Dialog", 8 points, normal weight). */
PlatFont PlatGdi_GetStockFont(int32_t index);
/* CreateFontIndirectW; GetObjectW of a font (false with 6 for no font). */
PlatFont PlatGdi_CreateFontIndirect(const PlatLogFont *logFont);
bool PlatGdi_GetFontInfo(PlatFont font, PlatLogFont *logFont);
/* GetTextMetricsW of the context's font; false with 6 for no context. */
bool PlatGdi_GetTextMetrics(PlatDc dc, PlatTextMetric *metric);
/* CreatePen: a pen of the colour. */
PlatPen PlatGdi_CreatePen(int32_t style, int32_t width, PlatColor color);
/* CreateBitmap of a monochrome 8 x 8 pattern (rows of 16 bits) and CreatePatternBrush over it. */
PlatBitmap PlatGdi_CreateBitmap(int32_t width, int32_t height, const uint16_t *rows);
PlatBrush PlatGdi_CreatePatternBrush(PlatBitmap bitmap);
/* The rows of a pattern brush's bitmap (empty for another brush). */
std::vector<uint16_t> PlatGdi_GetPatternRows(PlatBrush brush);
/* SelectObject of a pen or a brush: the previous one of its kind (0 at first). */
uintptr_t PlatGdi_SelectObject(PlatDc dc, uintptr_t object);
/* SetBkColor: the previous colour (white at first). */
PlatColor PlatGdi_SetBkColor(PlatDc dc, PlatColor color);
/* ExtTextOutW: with ETO_OPAQUE the rectangle is filled with the background colour; the text is recorded. */
bool PlatGdi_ExtTextOut(PlatDc dc, int32_t x, int32_t y, uint32_t options, const PlatRect *rect,
                        const char16_t *text, int32_t count);
/* MoveToEx and LineTo with the selected pen (a line from the current point, recorded). */
bool PlatGdi_MoveTo(PlatDc dc, int32_t x, int32_t y);
bool PlatGdi_LineTo(PlatDc dc, int32_t x, int32_t y);
/* PatBlt with the selected brush (recorded with the operation). */
bool PlatGdi_PatBlt(PlatDc dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop);
/* Records an image of an image list (platform/platImageList.h) drawn at the rectangle. */
bool PlatGdi_RecordImage(PlatDc dc, uintptr_t list, int32_t index, const PlatRect &rect);
/* DrawFrameControl (recorded). */
bool PlatGdi_DrawFrameControl(PlatDc dc, const PlatRect *rect, uint32_t type, uint32_t state);

/*
 * SystemParametersInfoW SPI_GETWORKAREA: the desktop's work area, the
 * display mode's whole screen (no task bar here). False when the screen
 * has no size.
 */
bool PlatSys_GetWorkArea(PlatRect *rect);
