/*
 * platDirectDraw.h --
 *
 *    DirectDraw as far as the console's window presenter calls it, for
 *    video overlays. This host has no overlay hardware: the built-in
 *    module "ddraw.dll" (platform/platDynLib.h) exports
 *    "DirectDrawCreateEx", which makes an object of this layer; its
 *    capabilities report no overlay support unless a test sets the
 *    capability bits. Surfaces are memory: the primary surface, a clipper
 *    bound to a window, and overlay surfaces of a FOURCC whose pixels a
 *    lock hands out. `UpdateOverlay` is recorded with its rectangles and
 *    flags, and with what the overlay held then, for tests.
 *
 *    Calls answer DD_OK (0) or an HRESULT failure; objects are freed by
 *    PlatDD_Release. Thread-safe (one lock).
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platGdi.h"

typedef int32_t PlatHResult;
struct PlatDDraw;
struct PlatDDSurface;
struct PlatDDClipper;

enum : int32_t {
   DD_OK = 0,
   DDERR_GENERIC = (int32_t)0x80004005,
   DDERR_INVALIDPARAMS = (int32_t)0x80070057,
   DDERR_NOOVERLAYHW = (int32_t)0x88760253,
};

/* The first two words of DDCAPS: the driver's capabilities. */
struct PlatDDCaps {
   uint32_t dwCaps;
   uint32_t dwCaps2;
};

/* DirectDrawCreateEx's form here: a new object into *out. */
typedef PlatHResult (*PlatDDrawCreateFn)(PlatDDraw **out);
PlatHResult PlatDDraw_Create(PlatDDraw **out);

PlatHResult PlatDDraw_GetCaps(PlatDDraw *dd, PlatDDCaps *caps);
PlatHResult PlatDDraw_CreatePrimary(PlatDDraw *dd, PlatDDSurface **out);
PlatHResult PlatDDraw_CreateClipper(PlatDDraw *dd, PlatDDClipper **out);
PlatHResult PlatDDClipper_SetHWnd(PlatDDClipper *clipper, uintptr_t hwnd);
PlatHResult PlatDDSurface_SetClipper(PlatDDSurface *surface, PlatDDClipper *clipper);
/*
 * An overlay surface of width x height in the FOURCC (YV12, YUY2, UYVY),
 * bitCount bits a pixel and the capability bits asked for; fails with
 * DDERR_NOOVERLAYHW while the object reports no overlays.
 */
PlatHResult PlatDDraw_CreateOverlay(PlatDDraw *dd, uint32_t width, uint32_t height,
                                    uint32_t fourcc, uint32_t bitCount, uint32_t caps,
                                    PlatDDSurface **out);
/* Lock: the pixels and the pitch of the first plane (YV12's chroma planes follow at half). */
PlatHResult PlatDDSurface_Lock(PlatDDSurface *surface, uint8_t **bits, int32_t *pitch);
PlatHResult PlatDDSurface_Unlock(PlatDDSurface *surface);
PlatHResult PlatDDSurface_SetColorKey(PlatDDSurface *surface, uint32_t flags, uint32_t low,
                                      uint32_t high);
PlatHResult PlatDDSurface_UpdateOverlay(PlatDDSurface *overlay, const PlatRect *src,
                                        PlatDDSurface *primary, const PlatRect *dst,
                                        uint32_t flags);
/* Releases an object, a surface or a clipper (NULL does nothing). */
void PlatDD_Release(void *object);

/* The capability bits new objects report (tests; 0 by default: no overlays). */
void PlatDDraw_SetTestCaps(uint32_t caps);

/* An overlay surface as tests see it. */
struct PlatDDOverlayRecord {
   uint64_t id;              /* counts up with every overlay surface made */
   uint32_t width, height, fourcc;
   uint32_t keyColour;
   bool shown;               /* UpdateOverlay was called */
   PlatRect src, dst;
   uint32_t flags;
   uintptr_t clipperWindow;  /* the window of the primary's clipper */
   std::vector<uint8_t> pixels;
};
/* The overlay surfaces that exist, oldest first. */
std::vector<PlatDDOverlayRecord> PlatDDraw_GetOverlays(void);
