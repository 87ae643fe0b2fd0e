/*
 * d3dDevice.h --
 *
 *    The Direct3D 9 back end's one device: the library and its auxiliary
 *    library with their entry points, the Direct3D object and the device
 *    created on a hidden focus window (the behaviour flags tried in
 *    turn), its ownership by presenters and guest contexts (each with its
 *    own state block, captured when it gives the device up and applied
 *    when it takes it back), the scene bracket, the reset after a loss,
 *    the default pool, the copy by drawing and the converting surface
 *    load.
 *
 *    States of a record:
 *
 *       zero --D3DDevice_Create--> created --D3DDevice_Reset fails-->
 *       lost for good;  created / lost --D3DDevice_Release--> zero
 *
 *    Ownership: the record holds one reference on the Direct3D object, the
 *    device and the default state block; releasing the device or the
 *    object with a reference left ends the process.
 */
#pragma once

#include <cstdint>

#include "platform/platD3d9.h"
#include "platform/platDynLib.h"
#include "platform/platWindow.h"

enum : uint32_t {
   D3D_OWNER_NONE = 1,
   D3D_OWNER_PRESENTER = 2,
   D3D_OWNER_CONTEXT = 3,
   D3D_NO_OWNER_ID = UINT32_MAX,
};

/* The entry-point table: 0 the creator, 1 the extended creator, 2-8 resolved only, 9 the load. */
enum : uint32_t {
   D3D_ENTRY_CREATE = 0,
   D3D_ENTRY_CREATE_EX = 1,
   D3D_ENTRY_LOAD_SURFACE = 9,
   D3D_ENTRY_COUNT = 10,
};

struct D3DLibrary {
   PlatModule d3d9;
   PlatModule aux;
   void *entries[D3D_ENTRY_COUNT];
};

struct D3DDevice {
   uint32_t ownerKind;
   IDirect3DDevice9 *device;
   D3DPRESENT_PARAMETERS params;
   D3DCAPS9 caps;
   bool inScene;
   bool created;
   bool lostForGood;
   uint32_t ownerId;
   int32_t displayCount;   /* the monitor count at creation */
   IDirect3DStateBlock9 *defaultBlock;
   IDirect3DStateBlock9 *ownerBlock;
   /* The process's one Direct3D object, its focus window and the library's entries. */
   IDirect3D9 *d3d;
   bool extended;
   PlatHwnd focusWindow;
   PlatD3dxLoadSurfaceFn loadSurface;   /* NULL without the auxiliary library */
};

/* Loads "d3d9.dll" (entry 0 required; entry 1 only when allowExtended) and "d3dx9_40.dll". */
bool D3DLibrary_Load(D3DLibrary *lib, bool allowExtended);
void D3DLibrary_Free(D3DLibrary *lib);

bool D3DDevice_Create(D3DDevice *dev, const D3DLibrary *lib);
bool D3DDevice_CreateDevice(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId);
void D3DDevice_Release(D3DDevice *dev);
/* D3DLibrary_Load and D3DDevice_Create in one (the library stays loaded). */
bool D3DDevice_Open(D3DDevice *dev, bool extended);

/* Takes the device for an owner; true when the owner changed. */
bool D3DDevice_BeginUse(D3DDevice *dev, uint32_t ownerId, uint32_t ownerKind,
                        IDirect3DStateBlock9 *ownerBlock);
/* Leaves the device without owner when (kind, id) owns it. */
void D3DDevice_EndUse(D3DDevice *dev, uint32_t ownerKind, uint32_t ownerId);
void D3DDevice_EndScene(D3DDevice *dev);
void D3DDevice_ApplyDefaultState(D3DDevice *dev);
bool D3DDevice_IsLost(const D3DDevice *dev);
/* Brings a lost device back; false (lost for good) when it cannot be. */
bool D3DDevice_Reset(D3DDevice *dev);
/* The wait between the tests of a lost device (tests replace it; NULL restores the sleep). */
void D3DDevice_SetLossWait(void (*wait)(uint32_t milliseconds));

/* The usage and pool a surface starts from: dynamic in the default pool, else managed. */
void D3DDevice_DefaultPool(const D3DDevice *dev, uint32_t *usage, uint32_t *pool);
bool D3DDevice_CanShadowRenderTargets(const D3DDevice *dev);
/* The device's display format (of swap chain 0), 0 when it cannot be had. */
D3DFORMAT D3DDevice_AdapterFormat(const D3DDevice *dev);
/* The converting load of one rectangle (no palettes, point filter, no colour key). */
bool D3DDevice_LoadSurface(D3DDevice *dev, IDirect3DSurface9 *dst, const D3DRECT9 *dstRect,
                           IDirect3DSurface9 *src, const D3DRECT9 *srcRect);
/*
 * Copies a box of a texture (srcType: D3DRTYPE_TEXTURE, _VOLUMETEXTURE or
 * _CUBETEXTURE; face in the platform's numbering) of extent srcExtent at a
 * level into a render-target surface of dstWidth x dstHeight by drawing one
 * textured strip; the device's state, render target and depth buffer are as
 * they were afterwards. Nothing for an empty box.
 */
void D3DDevice_DrawCopy(D3DDevice *dev, IPlatD3dUnknown *srcTexture, uint32_t srcType,
                        const D3DBOX *srcExtent,
                        uint32_t face, uint32_t level, IDirect3DSurface9 *dst, uint32_t dstWidth,
                        uint32_t dstHeight, const D3DBOX *srcBox, const D3DBOX *dstBox);
/* Releases an object of the device; a reference left is logged and ends the process. */
void D3DDevice_ReleaseLast(IPlatD3dUnknown *object, const char *what);
