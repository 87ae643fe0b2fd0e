/*
 * d3dSurface.h --
 *
 *    One D3DSurface record per guest surface of the Direct3D 9 back end: a
 *    guest definition (surface flags, SurfaceFormat, per-face mip counts,
 *    mip sizes) becomes a texture, cube or volume texture, render-target or
 *    depth-stencil surface, vertex or index buffer or plain surface; the
 *    record is locked, promoted to a render target and back, re-typed as a
 *    vertex or index buffer, released before a device reset and made again
 *    after it.
 *
 *    Life of a record's object:
 *
 *       none (kind 0) --D3DSurface_Define--> object (kind 3..9)
 *       object --D3DSurface_MakeRenderTarget / MakeTexture / AsVertexBuffer /
 *                AsIndexBuffer--> a new object of the new kind (the old one
 *                released once its images are copied)
 *       object (pool 0) --D3DSurface_ReleaseDefaultPool--> none
 *                       --D3DSurface_RestoreDefaultPool--> object
 *       any --D3DSurface_Destroy--> freed
 *
 *    Memory views (kinds 1 and 2) are temporary records of the copy engine
 *    (d3dTransfer.h). A record owns its mip-size array unless it is a
 *    borrowed header (D3DSurface_Borrow). Direct3D failures are not the
 *    guest's errors: creation leaves kind 0 and a failed lock no pointer.
 */
#pragma once

#include <cstdint>

#include "remote-console/d3d/d3dDevice.h"
#include "remote-console/d3d/d3dFormat.h"
#include "remote-console/render/imageCopy.h"

enum : uint32_t {
   SURFACE_KIND_NONE = 0,
   SURFACE_KIND_GUEST_MEMORY = 1,
   SURFACE_KIND_HOST_MEMORY = 2,
   SURFACE_KIND_TEXTURE = 3,
   SURFACE_KIND_CUBE = 4,
   SURFACE_KIND_VOLUME = 5,
   SURFACE_KIND_RENDER_TARGET = 6,
   SURFACE_KIND_DEPTH_STENCIL = 7,
   SURFACE_KIND_BUFFER = 8,
   SURFACE_KIND_PLAIN = 9,
};

/* Guest surface flags. */
enum : uint16_t {
   SURFACE_FLAG_CUBE = 0x1,
   SURFACE_FLAG_HINT_STATIC = 0x2,
   SURFACE_FLAG_HINT_DYNAMIC = 0x4,
   SURFACE_FLAG_HINT_TEXTURE = 0x20,
   SURFACE_FLAG_HINT_RENDER_TARGET = 0x40,
   SURFACE_FLAG_HINT_DEPTH_STENCIL = 0x80,
   SURFACE_FLAG_HINT_WRITE_ONLY = 0x100,
};

struct SurfaceImage {
   uint32_t sid;
   uint32_t face;
   uint32_t mipmap;
};

struct SurfaceDefinition {
   uint16_t flags;
   uint32_t format;
   uint32_t mipCounts[6];
};

struct D3DSurface {
   const FormatDescriptor *dataDesc;
   const FormatDescriptor *surfaceDesc;
   D3DDevice *device;
   D3DFORMAT format;
   uint32_t pool;
   uint32_t kind;
   uint32_t usage;
   MipSize *mipSizes;
   uint32_t levels;
   IPlatD3dUnknown *object;
   /* Memory views only: host address or guest region, offset, row pitch (0 = packed). */
   uint8_t *viewAddress;
   uint64_t viewRegion;
   uint32_t viewOffset;
   uint32_t viewPitch;
   IDirect3DSurface9 *shadow;
   bool borrowed;
};

D3DRECT9 Box_ToRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
D3DBOX Box_ToD3DBox(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d);

void D3DSurface_Define(D3DDevice *dev, D3DSurface *surface, const SurfaceDefinition *def,
                       const MipSize *sizes, uint32_t sizeCount);
/* The creator of the record's kind; false (kind 0) when Direct3D refuses. */
bool D3DSurface_CreateObject(D3DSurface *surface);
void D3DSurface_Destroy(D3DSurface *surface);
void D3DSurface_ReleaseObjects(D3DSurface *surface);
void D3DSurface_ReleaseDefaultPool(D3DSurface *surface);
void D3DSurface_RestoreDefaultPool(D3DSurface *surface);
void D3DSurface_ImageSize(const D3DSurface *surface, const SurfaceImage *image, MipSize *out);
uint64_t D3DSurface_ByteSize(const D3DSurface *surface);
IDirect3DSurface9 *D3DSurface_GetLevelSurface(const D3DSurface *surface, const SurfaceImage *image);
uint8_t *D3DSurface_Lock(D3DSurface *surface, const SurfaceImage *image, const CopyBox *box,
                         uint32_t flags, uint32_t *pitch);
void D3DSurface_Unlock(D3DSurface *surface, const SurfaceImage *image);
bool D3DSurface_MakeRenderTarget(D3DDevice *dev, D3DSurface *surface);
bool D3DSurface_MakeTexture(D3DDevice *dev, D3DSurface *surface);
bool D3DSurface_AsVertexBuffer(D3DSurface *surface);
bool D3DSurface_AsIndexBuffer(D3DSurface *surface, uint32_t indexSize);
bool D3DSurface_UpdateShadow(D3DDevice *dev, D3DSurface *surface);
void D3DSurface_StretchCopy(D3DDevice *dev, D3DSurface *src, D3DSurface *dst,
                            const SurfaceImage *srcImage, const SurfaceImage *dstImage,
                            const CopyBox *srcBox, const CopyBox *dstBox, uint32_t filter);
/* A packed host copy of level 0 (free image->address with free); false when none was made. */
bool D3DSurface_ReadBack(D3DSurface *surface, bool useShadow, MemoryImage *image);
void D3DSurface_Borrow(D3DSurface *temporary, const D3DSurface *surface);
