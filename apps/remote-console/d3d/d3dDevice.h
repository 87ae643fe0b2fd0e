/*
 * d3dDevice.h --
 *
 *    The Direct3D 9 back end's device record as its surfaces and contexts
 *    use it: the Direct3D object and device, the extended-mode switch that
 *    decides the default pool, the owner of the device's current use, and
 *    the format-converting surface load taken from the auxiliary library.
 *
 *    Ownership: the record holds one reference on the Direct3D object and
 *    one on the device; D3DDevice_Release gives both back.
 */
#pragma once

#include <cstdint>

#include "platform/platD3d9.h"

struct D3DDevice {
   IDirect3D9 *d3d;
   IDirect3DDevice9 *device;
   bool created;
   bool extended;
   uint32_t ownerKind;    /* 0: no owner */
   uint32_t ownerId;
   PlatD3dxLoadSurfaceFn loadSurface;   /* NULL until the auxiliary library is loaded */
};

/* Loads "d3d9.dll" and the auxiliary library, creates the object and a device; false on failure. */
bool D3DDevice_Open(D3DDevice *dev, bool extended);
void D3DDevice_Release(D3DDevice *dev);

/* The usage and pool a surface starts from: dynamic in the default pool, else managed. */
void D3DDevice_DefaultPool(const D3DDevice *dev, uint32_t *usage, uint32_t *pool);
/* The device's display format (of swap chain 0), 0 when it cannot be had. */
D3DFORMAT D3DDevice_AdapterFormat(const D3DDevice *dev);
void D3DDevice_BeginUse(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId);
/* Leaves the device without owner when (kind, id) owns it. */
void D3DDevice_EndUse(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId);
/* The converting load of one rectangle (no palettes, point filter, no colour key). */
bool D3DDevice_LoadSurface(D3DDevice *dev, IDirect3DSurface9 *dst, const D3DRECT9 *dstRect,
                           IDirect3DSurface9 *src, const D3DRECT9 *srcRect);
