/*
 * platGdiInt.h --
 *
 *    Between the window model (platWindow.cpp) and the drawing surfaces
 *    (platGdi.cpp): a window's surface lives from its creation to its
 *    destruction, and a device context is opened on it by BeginPaint and
 *    closed by EndPaint.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platGdi.h"

/* Makes (or resizes) the window's surface to a client area of width x height. */
void PlatGdiSurfaceOpen(uintptr_t hwnd, int32_t width, int32_t height);

/* Drops the window's surface and every context open on it. */
void PlatGdiSurfaceClose(uintptr_t hwnd);

/*
 * A new device context drawing on the window's surface, clipped to clip
 * (client coordinates; NULL: the whole client area); 0 when it has none.
 */
PlatDc PlatGdiOpenDc(uintptr_t hwnd, const PlatRect *clip);

/* Closes a context; false when it is not open. */
bool PlatGdiCloseDc(PlatDc dc);

/*
 * The raster side (platGdiRaster.cpp). Lock order: platGdi.cpp's table
 * may be held while these are called; the raster never calls back into
 * platGdi.cpp under its own lock.
 */
void PlatGdiRasterResize(uintptr_t hwnd, int32_t width, int32_t height);
void PlatGdiRasterDrop(uintptr_t hwnd);
/* Paints the rectangle (already clipped to the surface) with a COLORREF. */
void PlatGdiRasterFill(uintptr_t hwnd, const PlatRect &rect, PlatColor color);
/* The COLORREF at the point; false where nothing was drawn. */
bool PlatGdiRasterPixel(uintptr_t hwnd, int32_t x, int32_t y, PlatColor *color);
/* SelectObject of a raster object (brush, bitmap, palette); false when it is none. */
bool PlatGdiRasterSelect(PlatDc dc, uintptr_t object, uintptr_t *previous);
/* A pattern brush of platGdi.cpp is now the context's brush. */
void PlatGdiRasterSelectPattern(PlatDc dc);
/* DeleteObject of a raster object; false when it is none. */
bool PlatGdiRasterDelete(uintptr_t object);
/* PatBlt on the raster with the context's brush; false for a context it cannot draw on. */
bool PlatGdiRasterPatBlt(PlatDc dc, int32_t x, int32_t y, int32_t width, int32_t height,
                         uint32_t rop);
/*
 * What a plain copy (SRCCOPY) of a width x height 32-bit image to (0, 0)
 * of the window context dc does, with write filling the window's raster
 * itself (rows top first, width pixels each, 0x00RRGGBB and the top byte
 * as the image has it) under the raster's lock; false, with nothing
 * written, unless the raster is that size and the context's clip is all
 * of it (PlatGdi_BitBlt then serves).
 */
bool PlatGdiRasterWriteWhole(PlatDc dc, int32_t width, int32_t height,
                             const std::function<void(uint32_t *pixels)> &write);

/* The colour of a solid brush of the raster side; false for any other value. */
bool PlatGdiRasterBrushColor(PlatBrush brush, PlatColor *color);

/* Forgets what the raster kept of a window context that closes. */
void PlatGdiRasterForgetDc(PlatDc dc);

/* A window context's window and clip (the whole client area of its surface now, for GetDC's). */
bool PlatGdiDcTarget(PlatDc dc, uintptr_t *hwnd, PlatRect *clip);

/* Posts the message to every top-level window of this process (platWindow.cpp). */
void PlatWndPostToTopLevel(uint32_t message, uintptr_t wParam, intptr_t lParam);
