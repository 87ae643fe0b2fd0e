/*
 * d3dRenderer.h --
 *
 *    The Direct3D 9 renderer: the 33 handlers of the guest's 3D commands
 *    (Renderer3DOps, render/display3d.h) over the back end's context and
 *    surface tables. Each handler looks its context or surface up by id
 *    (absent ones do nothing), takes the device for the context when the
 *    command touches device state (D3DRenderer_ApplyContext) and turns
 *    the guest's enumerations into the platform's.
 *
 *    The renderer owns every context and surface; D3DRenderer_Destroy
 *    destroys them. Main thread only.
 */
#pragma once

#include "remote-console/d3d/d3dContext.h"
#include "remote-console/render/display3d.h"

struct D3DRenderer {
   Renderer3DOps ops;
   D3DBackend backend;   /* the device, the surface and the context tables */
   Display3D *owner;     /* the primary whose framebuffer read-backs go to */
};

D3DRenderer *D3DRenderer_Create(const SurfaceRef *params, D3DDevice *dev);
void D3DRenderer_Destroy(D3DRenderer *r);
void D3DRenderer_SetOwner(D3DRenderer *r, Display3D *owner);
void D3DRenderer_ReleaseForReset(D3DRenderer *r);
void D3DRenderer_RestoreAfterReset(D3DRenderer *r);
void D3DRenderer_ApplyContext(uint32_t cid, D3DRenderer *r);
/* Flushes the changed shader constants of a context in one call per kind. */
void D3DRenderer_FlushConstants(D3DContext *ctx);
D3DSurface *D3DRenderer_Surface(D3DRenderer *r, uint32_t sid);
D3DContext *D3DRenderer_Context(D3DRenderer *r, uint32_t cid);
bool D3DRenderer_PresentToSink(D3DRenderer *r, DisplaySink *sink, const SurfaceImage *image,
                               uint32_t count, const PresentRect *rects);
void D3DRenderer_PresentFinish(D3DRenderer *r, const SurfaceImage *image, uint32_t count,
                               const PresentRect *rects, bool someRefused);
/* The box split of the surface copies: the destination box and its source box. */
void CopyBox_Split(const CopyBox *box, D3DBOX *dst, D3DBOX *src);

/* The translation tables, for their tests. */
uint32_t D3DRenderer_RenderState(uint32_t id);
uint32_t D3DRenderer_TransformType(uint32_t type);
uint32_t D3DRenderer_LightType(uint32_t type);
/* The Direct3D texture-stage (stage true) or sampler state of a texture-state name; 0 none. */
uint32_t D3DRenderer_TextureTarget(uint32_t name, bool *stage);
