/*
 * d3dTransfer.h --
 *
 *    The Direct3D 9 back end's one copy engine: every movement of pixels or
 *    buffer bytes between two surface images, a surface image and memory
 *    (a memory view: a D3DSurface header of kind 1, guest memory, or 2,
 *    host memory), a buffer and memory, and two buffers goes through
 *    D3DSurface_CopyImage with a CopyBoxList (destination boxes with their
 *    source origins, in texels; bytes for buffers).
 *
 *    This program maps no guest memory: a transfer through a guest-memory
 *    view is skipped with a warning (logged once). Failed Direct3D calls
 *    skip the copy; the guest sees unchanged data.
 */
#pragma once

#include <cstdint>

#include "remote-console/d3d/d3dSurface.h"

/* Transfer flags of the guest's transfer command (buffer uploads only). */
enum : uint8_t {
   TRANSFER_FLAG_DISCARD = 0x1,
   TRANSFER_FLAG_UNSYNCHRONIZED = 0x2,
};

enum : uint32_t {
   DMA_TO_SURFACE = 1,
   DMA_FROM_SURFACE = 2,
};

struct GuestPointer {
   uint64_t region;
   uint32_t offset;
   uint32_t pitch;
};

struct DmaSuffix {
   uint32_t maximumOffset;
   uint8_t flags;
};

void D3DSurface_CopyImage(D3DDevice *dev, D3DSurface *src, D3DSurface *dst,
                          const SurfaceImage *srcImage, const SurfaceImage *dstImage,
                          const CopyBoxList *list, const uint8_t *transferFlags);
void D3DSurface_Dma(D3DDevice *dev, D3DSurface *surface, uint32_t direction,
                    const GuestPointer *guest, const SurfaceImage *image, const CopyBoxList *list,
                    const DmaSuffix *suffix);
void D3DSurface_WholeTransfer(D3DDevice *dev, D3DSurface *surface, uint8_t *buffer,
                              uint32_t direction);
/* A host-memory view of one image over address (pitch 0 = packed). */
void D3DSurface_HostView(D3DSurface *view, const FormatDescriptor *desc, const MipSize *extent,
                         uint8_t *address, uint32_t pitch);
