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
