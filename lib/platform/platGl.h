/*
 * platGl.h --
 *
 *    OpenGL's window-system calls as this headless host has them: Mesa
 *    through EGL on its surfaceless platform (llvmpipe), desktop OpenGL in
 *    its compatibility profile, libEGL and libGLU loaded at run time.
 *
 *    - The built-in modules "opengl32.dll" and "glu32.dll" of
 *      platform/platDynLib.h: the first resolves the gl entry points the
 *      system calls through eglGetProcAddress and exports its own wgl
 *      calls (wglCreateContext, wglDeleteContext, wglGetCurrentContext,
 *      wglMakeCurrent, wglShareLists, wglChoosePixelFormatARB,
 *      wglGetExtensionsStringEXT); the second gives gluErrorString.
 *    - A window's device context (GetDC) carries one pixel format: 32-bit
 *      RGBA, double-buffered, the driver's own (neither PFD_GENERIC_FORMAT
 *      nor PFD_GENERIC_ACCELERATED) unless a test makes it report the
 *      generic flag. Its drawable is an EGL pixel buffer of the window's
 *      client size, made again when that size changed (after SetWindowPos)
 *      at the next make-current, viewport or swap.
 *    - A context's EGL context is made at its first make-current, sharing
 *      with the context wglShareLists named (EGL shares only at creation;
 *      a share asked for after that fails).
 *    - SwapBuffers finishes the drawing and copies the back buffer into
 *      the window's raster (platform/platGdiRaster.h) as a bottom-up DIB
 *      (OpenGL's row order) copied with SRCCOPY; tests read it there.
 *
 *    Everything runs on the thread that made the context current.
 *    Failures leave the Windows error as the thread's last error.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platWindow.h"

typedef uintptr_t PlatGlrc;

/* PIXELFORMATDESCRIPTOR (40 bytes). */
struct PlatPixelFormatDesc {
   uint16_t nSize;
   uint16_t nVersion;
   uint32_t dwFlags;
   uint8_t iPixelType;
   uint8_t cColorBits;
   uint8_t cRedBits, cRedShift, cGreenBits, cGreenShift, cBlueBits, cBlueShift;
   uint8_t cAlphaBits, cAlphaShift;
   uint8_t cAccumBits, cAccumRedBits, cAccumGreenBits, cAccumBlueBits, cAccumAlphaBits;
   uint8_t cDepthBits, cStencilBits, cAuxBuffers;
   uint8_t iLayerType;
   uint8_t bReserved;
   uint32_t dwLayerMask, dwVisibleMask, dwDamageMask;
};
static_assert(sizeof(PlatPixelFormatDesc) == 40, "PIXELFORMATDESCRIPTOR is 40 bytes");

enum : uint32_t {
   PFD_DOUBLEBUFFER = 0x01,
   PFD_DRAW_TO_WINDOW = 0x04,
   PFD_SUPPORT_OPENGL = 0x20,
   PFD_GENERIC_FORMAT = 0x40,
   PFD_GENERIC_ACCELERATED = 0x1000,
   ERROR_INVALID_PIXEL_FORMAT = 2000,
};

/* GetDC (PlatWnd_GetDC) of a window OpenGL draws on; 0 with 1400 for no window. */
PlatDc PlatGl_GetDC(PlatHwnd hwnd);
/* ReleaseDC: false with 6 for a context that is not the window's. */
bool PlatGl_ReleaseDC(PlatHwnd hwnd, PlatDc dc);
/* The window of a device context (0 when it is none). */
PlatHwnd PlatGl_WindowFromDC(PlatDc dc);

/* ChoosePixelFormat: 1 (the one format) for a request of OpenGL drawing, else 0. */
int32_t PlatGl_ChoosePixelFormat(PlatDc dc, const PlatPixelFormatDesc *request);
/* SetPixelFormat: once per window; false with 2000 for another format. */
bool PlatGl_SetPixelFormat(PlatDc dc, int32_t format, const PlatPixelFormatDesc *request);
/* DescribePixelFormat: fills desc (when not NULL) and answers the format count (1); 0 with 2000. */
int32_t PlatGl_DescribePixelFormat(PlatDc dc, int32_t format, uint32_t size,
                                   PlatPixelFormatDesc *desc);
/* SwapBuffers: the window's drawable must be current on this thread; false (2000) otherwise. */
bool PlatGl_SwapBuffers(PlatDc dc);

/* Tests: the format reports PFD_GENERIC_FORMAT (a system software implementation). */
void PlatGl_SetReportGeneric(bool generic);
/* Tests: how many EGL make-current calls this process made. */
uint64_t PlatGl_MakeCurrentCalls(void);

/* The exports of the built-in modules (platform/platDynLib.h); NULL when unknown or unavailable. */
void *PlatGl_ResolveOpenGl(const char *name);
void *PlatGl_ResolveGlu(const char *name);
