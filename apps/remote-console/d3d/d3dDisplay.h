/*
 * d3dDisplay.h --
 *
 *    The Direct3D 9 flavour of the 3D-capable primary (render/display3d.h):
 *    it owns the Direct3D 9 library with its auxiliary library, the one
 *    device record and the Direct3D 9 renderer; start3D creates the
 *    device and the renderer and fills the capability table from the
 *    device's capabilities, stop3D releases them. The device is brought
 *    back after a loss here.
 *
 *    Its state codes: off 0, lost 1, ready 2, suspended 3. Commands are
 *    forwarded whenever a renderer exists, also while the device is lost.
 *    The windows present through their own swap chains (d3dPresenter.h).
 */
#pragma once

#include "remote-console/d3d/d3dDevice.h"
#include "remote-console/render/display3d.h"

enum : uint32_t { D3D3D_OFF = 0, D3D3D_LOST = 1, D3D3D_READY = 2, D3D3D_SUSPENDED = 3 };

struct D3DRenderer;

struct Display3DD3D {
   Display3D base;
   D3DLibrary lib;
   D3DDevice device;
};

/* A new primary, or none when the library or its creator is missing. */
Display3DD3D *Display3D_CreateD3D(void);
/* Releases the default-pool resources, resets the device and restores them; ready only. */
bool D3DDisplay_Reset(Display3DD3D *primary);
/* The capability table's value of one index for the device's capabilities. */
void D3DDisplay_FillCap(D3DDevice *dev, const D3DDISPLAYMODE *mode, bool shaderModel3,
                        DevCapEntry *entry);
