/*
 * d3dPresenter.h --
 *
 *    The Direct3D 9 window presenter: a consumer of the display hub that
 *    shows the framebuffer in a console window through an additional swap
 *    chain of the shared device. Changed rectangles go into the back
 *    buffer at once (through a system-memory staging texture, and a
 *    render-target shadow where the device allows one); the cursor is an
 *    alpha-blended quad whose background is saved before and restored
 *    after; 3D surfaces are copied straight into the back buffer; a
 *    present shows only the changed region, scaled to the window.
 *
 *    While the device is lost for good every operation does nothing. The
 *    display layer releases the buffers around a device reset
 *    (D3DPresenter_ReleaseBuffers, D3DPresenter_SetUpBuffers). Main
 *    thread only; remaining references at a release end the process.
 */
#pragma once

#include <cstdint>

#include "remote-console/d3d/d3dDevice.h"
#include "remote-console/d3d/d3dSurface.h"
#include "remote-console/display/region.h"
#include "remote-console/display/windowPresenter.h"
#include "remote-console/render/display3d.h"

struct D3DPresenter {
   DisplaySink sink;
   SurfaceRef surface;
   DisplayMode mode;
   Region dirty;
   Region cursorRegion;
   D3DFORMAT format;
   ScaleSpec scale;
   double scaleX, scaleY;
   const DisplayCursorRecord *cursor;
   bool cursorVisible;
   int32_t placement[6];   /* destination x, y, width, height, source x, y */
   bool uploadNeeded;
   uint32_t cursorTexWidth, cursorTexHeight;
   int32_t view[4];        /* x, y, width, height */
   PresenterWindowSource source;
   PlatHwnd window;
   D3DDevice *device;
   IDirect3DSwapChain9 *swapChain;
   IDirect3DTexture9 *staging;
   IDirect3DTexture9 *cursorTexture;
   IDirect3DTexture9 *savedBackground;
   uint32_t savedWidth, savedHeight;
   IDirect3DSurface9 *shadow;
   bool shadowUsable;
};

/* A presenter of a window from source, or none (no device, a lost one, no window or mode). */
D3DPresenter *D3DPresenter_Create(const PresenterWindowSource *source, PlatHwnd *window,
                                  D3DDevice *device);
bool D3DPresenter_Is(const DisplaySink *sink);
/* Copies the surface's rectangles into the back buffer; false when it cannot. */
bool D3DPresenter_Present3D(D3DPresenter *p, const SurfaceImage *image, uint32_t count,
                            const PresentRect *rects, D3DSurface *surface);
void D3DPresenter_ReleaseBuffers(D3DPresenter *p);
bool D3DPresenter_SetUpBuffers(D3DPresenter *p);
