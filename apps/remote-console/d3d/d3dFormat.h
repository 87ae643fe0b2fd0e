/*
 * d3dFormat.h --
 *
 *    The Direct3D 9 back end's format tables: each SurfaceFormat (the
 *    guest's format number, 0 to 43) with its FormatDescriptor and its
 *    Direct3D format code, the capability word reported to the guest per
 *    format, and the device's format checks. A number of 44 or more
 *    selects entry 0 of both tables.
 */
#pragma once

#include <cstdint>

#include "platform/platD3d9.h"
#include "remote-console/render/imageCopy.h"

struct D3DDevice;

enum : uint32_t { SURFACE_FORMAT_COUNT = 44, SURFACE_FORMAT_BUFFER = 37 };

const FormatDescriptor *SurfaceFormat_Descriptor(uint32_t format);
D3DFORMAT SurfaceFormat_ToD3D(uint32_t format);
uint32_t CubeFace_ToD3D(uint32_t face);
/* Formats 70, 71, 73, 75, 77, 79, 80, 82 and 83. */
bool D3DFormat_IsDepth(D3DFORMAT format);
bool D3DFormat_IsBlock(D3DFORMAT format);
/* The descriptor of a Direct3D format (the first SurfaceFormat that maps to it), or NULL. */
const FormatDescriptor *D3DFormat_Descriptor(D3DFORMAT format);

bool D3D_CheckFormat(const D3DDevice *dev, D3DFORMAT format, D3DFORMAT adapterFormat,
                     uint32_t usage, uint32_t resourceType);
/* False when the format is not supported; else the capability word. */
bool SurfaceFormat_Caps(const D3DDevice *dev, D3DFORMAT adapterFormat, uint32_t format,
                        uint32_t *caps);

/* The surface load's row conversion between two Direct3D formats (imageCopy's Row_Convert). */
bool D3DFormat_ConvertRows(D3DFORMAT dstFormat, uint8_t *dst, uint32_t dstPitch,
                           D3DFORMAT srcFormat, const uint8_t *src, uint32_t srcPitch,
                           uint32_t width, uint32_t height);
