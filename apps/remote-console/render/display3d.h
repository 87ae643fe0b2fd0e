/*
 * display3d.h --
 *
 *    The 3D-capable primary display: a software primary extended with the
 *    40 operations of Display3DOps. Slots 0-32 carry the guest's 3D
 *    commands to a renderer (a Renderer3DOps table of the same order);
 *    slots 33-39 start, stop and observe the 3D device the renderer
 *    needs. Two flavours share the table: the OpenGL flavour (a hidden
 *    window with its OpenGL context; its renderer comes from a factory
 *    that this console leaves empty) and the Direct3D 9 flavour
 *    (d3d/d3dDisplay.h).
 *
 *    States (the two flavours code them differently):
 *
 *       off --start3D--> ready --host refuses at start3D / stop3D--> lost
 *       ready / lost --stop3D--> off, or suspended (keepSuspended)
 *       suspended --start3D--> ready;  --notify3DLost--> off
 *       ready / lost --notify3DLost--> lost;  lost --start3D--> torn down, ready
 *
 *    A ready or suspended primary answers getDevCap from its 70-entry
 *    table, filled when it last became ready. Everything runs on the main
 *    thread.
 */
#pragma once

#include <cstdint>

#include "remote-console/d3d/d3dSurface.h"
#include "remote-console/d3d/d3dTransfer.h"
#include "remote-console/display/softwarePrimary.h"
#include "remote-console/render/glContext.h"
#include "remote-console/render/glPresenter.h"

struct D3DSurface;
struct DrawCommand;

enum : uint32_t { DEVCAP_COUNT = 70, RENDERER3D_SLOTS = 33, DISPLAY3D_BASE_SLOTS = 23 };

struct DevCapEntry {
   uint32_t index;
   uint32_t value;
   uint32_t valid;
};

/* The guest's 3D commands, as the renderers receive them. */
struct Rect3D {
   int32_t x, y, width, height;
};
struct Cmd3DClear {
   uint32_t cid, flags, colour;
   float depth;
   uint32_t stencil;
};
struct RenderStatePair {
   uint32_t state, value;
};
struct TextureStateTriple {
   uint32_t stage, name, value;
};
/* One rectangle of a present: destination box and its source origin. */
struct PresentRect {
   int32_t x, y, width, height, srcX, srcY;
};
/* The read-back of a surface into the framebuffer; its boxes are PresentRects. */
struct ReadbackRequest {
   uint32_t sid;
   uint8_t *memory;
   uint32_t pitch, bitsPerPixel, depth, width, height;
   uint8_t flags;
   uint32_t boxCount;
};
struct Cmd3DSetRenderTarget {
   uint32_t cid, type;
   SurfaceImage target;
};
struct Cmd3DSurfaceCopy {
   SurfaceImage src, dst;
};
struct Cmd3DStretchBlt {
   SurfaceImage src, dst;
   CopyBox srcBox, dstBox;   /* x, y, z, w, h, d used */
   uint32_t mode;
};
struct Cmd3DSurfaceDma {
   GuestPointer guest;
   SurfaceImage host;
   uint32_t direction;
   DmaSuffix suffix;
};
struct Cmd3DTransform {
   uint32_t cid, type;
   float matrix[16];
};
struct Cmd3DZRange {
   uint32_t cid;
   float minimum, maximum;
};
struct Cmd3DMaterial {
   uint32_t cid;
   float diffuse[4], ambient[4], specular[4], emissive[4];
   float shininess;
};
struct Cmd3DLightData {
   uint32_t cid, index;
   uint32_t type;
   float diffuse[4], specular[4], ambient[4], position[4], direction[4];
   float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
};
struct Cmd3DLightEnabled {
   uint32_t cid, index, enabled;
};
struct Cmd3DViewport {
   uint32_t cid;
   Rect3D rect;
};
struct Cmd3DClipPlane {
   uint32_t cid, index;
   float plane[4];
};
/* Shader types: 0 none, 1 vertex, 2 pixel. */
struct Cmd3DShader {
   uint32_t cid, shid, type;
};
struct Cmd3DShaderConst {
   uint32_t cid, reg, type, kind;   /* kind 0 float, 1 integer, 2 boolean */
   uint32_t values[4];
};
struct Cmd3DScissor {
   uint32_t cid;
   Rect3D rect;
};
struct Cmd3DQuery {
   uint32_t cid, type;
};
/* The guest's result record of a query: state 0 pending, 1 done, 2 no query. */
struct QueryResult3D {
   uint32_t state;
   uint32_t result;
   void *holder;
};
struct Cmd3DWaitQuery {
   uint32_t cid, type;
   bool wait;
   QueryResult3D *result;
};
struct SurfaceSize3D {
   uint32_t sid;
   uint64_t size;
};
struct SurfaceTransfer3D {
   uint32_t sid;
   uint8_t *memory;
   uint32_t direction;
};
struct SurfaceTexture3D {
   uint32_t sid;
   uint32_t valid, name, target, width, height;
};

/* The renderer's table; each operation gets the renderer first. */
#define RENDERER3D_COMMAND_SLOTS(Self)                                                           \
   void (*contextDefine)(Self * self, const uint32_t *cid);                                    \
   void (*contextDestroy)(Self * self, uint32_t cid);                                          \
   void (*surfaceDefine)(Self * self, uint32_t sid, const SurfaceDefinition *def,              \
                         const MipSize *sizes, uint32_t sizeCount);                            \
   void (*surfaceDestroy)(Self * self, uint32_t sid);                                          \
   void (*clear)(Self * self, const Cmd3DClear *cmd, uint32_t count, const Rect3D *rects);     \
   void (*present)(Self * self, const SurfaceImage *image, uint32_t count,                     \
                   const PresentRect *rects);                                                  \
   void (*surfaceReadback)(Self * self, const ReadbackRequest *request,                        \
                           const PresentRect *boxes);                                          \
   void (*setRenderState)(Self * self, uint32_t cid, uint32_t count,                           \
                          const RenderStatePair *pairs);                                       \
   void (*setRenderTarget)(Self * self, const Cmd3DSetRenderTarget *cmd);                      \
   void (*surfaceCopy)(Self * self, const Cmd3DSurfaceCopy *cmd, uint32_t count,               \
                       const CopyBox *boxes);                                                  \
   void (*surfaceStretchBlt)(Self * self, const Cmd3DStretchBlt *cmd);                         \
   void (*surfaceDma)(Self * self, const Cmd3DSurfaceDma *cmd, uint32_t count,                 \
                      const CopyBox *boxes);                                                   \
   void (*setTextureState)(Self * self, uint32_t cid, uint32_t count,                          \
                           const TextureStateTriple *triples);                                 \
   void (*setTransform)(Self * self, const Cmd3DTransform *cmd);                               \
   void (*setZRange)(Self * self, const Cmd3DZRange *cmd);                                     \
   void (*setMaterial)(Self * self, const Cmd3DMaterial *cmd);                                 \
   void (*setLightData)(Self * self, const Cmd3DLightData *cmd);                               \
   void (*setLightEnabled)(Self * self, const Cmd3DLightEnabled *cmd);                         \
   void (*setViewport)(Self * self, const Cmd3DViewport *cmd);                                 \
   void (*setClipPlane)(Self * self, const Cmd3DClipPlane *cmd);                               \
   void (*shaderDefine)(Self * self, const Cmd3DShader *cmd, const uint32_t *code,             \
                        uint32_t size);                                                        \
   void (*shaderDestroy)(Self * self, const Cmd3DShader *cmd);                                 \
   void (*setShader)(Self * self, const Cmd3DShader *cmd);                                     \
   void (*setShaderConst)(Self * self, const Cmd3DShaderConst *cmd);                           \
   void (*getDevCap)(Self * self, DevCapEntry * entry);                                        \
   void (*drawPrimitives)(Self * self, const DrawCommand *cmd, const uint8_t *payload,         \
                          uint32_t payloadSize);                                               \
   void (*setScissorRect)(Self * self, const Cmd3DScissor *cmd);                               \
   void (*beginQuery)(Self * self, const Cmd3DQuery *cmd);                                     \
   void (*endQuery)(Self * self, const Cmd3DQuery *cmd, QueryResult3D *result);                \
   void (*waitForQuery)(Self * self, const Cmd3DWaitQuery *cmd);                               \
   void (*surfaceGetSize)(Self * self, SurfaceSize3D * size);                                  \
   void (*surfaceTransfer)(Self * self, const SurfaceTransfer3D *transfer);                    \
   void (*surfaceGetTexture)(Self * self, SurfaceTexture3D * texture);

struct Renderer3D;
/*
 * Filled by each renderer when it is made (D3DRenderer_Create,
 * d3dRenderer.cpp); Display3D_FillForwarding (display3d.cpp) fills the
 * forwarding slots.
 */
struct Renderer3DOps {
   RENDERER3D_COMMAND_SLOTS(Renderer3D)
};
static_assert(sizeof(Renderer3DOps) == RENDERER3D_SLOTS * sizeof(void *), "33 renderer slots");
struct Renderer3D {
   Renderer3DOps ops;
};

struct Display3D;
/*
 * Filled by each 3D display when it is made (Display3D_InitGL, display3d.cpp;
 * Display3D_CreateD3D, d3dDisplay.cpp).
 */
struct Display3DOps {
   RENDERER3D_COMMAND_SLOTS(Display3D)
   bool (*start3D)(Display3D *self, PlatHwnd parent);                        /* 33 */
   void (*stop3D)(Display3D *self, bool quiet, bool keepSuspended);          /* 34 */
   bool (*is3DActive)(Display3D *self);                                      /* 35 */
   bool (*is3DReady)(Display3D *self);                                       /* 36 */
   void *(*get3DDevice)(Display3D *self);                                    /* 37 */
   bool (*needs3DRestart)(Display3D *self);                                  /* 38 */
   void (*notify3DLost)(Display3D *self);                                    /* 39 */
};
static_assert(sizeof(Display3DOps) == 40 * sizeof(void *), "40 slots");

enum : uint32_t { DISPLAY3D_GL = 1, DISPLAY3D_D3D = 2 };

/* What both flavours share: the primary, its table and its capability table. */
struct Display3D {
   SoftwarePrimary primary;
   Display3DOps ops3d;
   uint32_t flavour;
   uint8_t recordedAvailable;   /* the display-availability flag when the device was made */
   uint32_t state;              /* the flavour's own codes */
   DisplaySourceOps saved;      /* the 23 base operations before slot 0 was replaced */
   DevCapEntry caps[DEVCAP_COUNT];
   Renderer3D *renderer;
   /* The renderer's per-sink presentation and its finish (the present of slot 5). */
   bool (*presentToSink)(Renderer3D *renderer, DisplaySink *sink, const SurfaceImage *image,
                         uint32_t count, const PresentRect *rects);
   void (*presentFinish)(Renderer3D *renderer, const SurfaceImage *image, uint32_t count,
                         const PresentRect *rects, bool someRefused);
};

/* The OpenGL flavour's codes and record. */
enum : uint32_t { GL3D_OFF = 0, GL3D_LOST = 1, GL3D_SUSPENDED = 2, GL3D_READY = 3 };

/* The OpenGL renderer's factory: four parameter words and the context record; none by default. */
typedef Renderer3D *(*GLRendererCreateFn)(const SurfaceRef *params, const GLContextRecord *ctx);
typedef void (*GLRendererDestroyFn)(Renderer3D *renderer);

struct Display3DGL {
   Display3D base;
   GL3DDevice device;   /* the hidden window's context; the presenters' 3D device */
};

Display3DGL *Display3D_CreateGL(void);
bool Display3D_InitGL(Display3DGL *primary);
/* Installs the OpenGL renderer's factory (NULL: none, start3D then ends off). */
void Display3D_SetGLRendererFactory(GLRendererCreateFn create, GLRendererDestroyFn destroy);

/* Clears and fills the table through fill (called with each entry whose index is set). */
void Display3D_FillCaps(Display3D *primary, void (*fill)(Display3D *, DevCapEntry *));
/* The shared getDevCap: from the table while active, else value and valid 0. */
void Display3D_GetDevCap(Display3D *primary, bool active, DevCapEntry *entry);
/* Fills slots 0-32 with the forwarding operations (slots 5 and 24 left to the flavour). */
void Display3D_FillForwarding(Display3DOps *ops);
/* Reads the surface back for every sink that refused a 3D present (the primary's present). */
void Display3D_ReadbackFor(Display3D *primary, const SurfaceImage *image, uint32_t count,
                           const PresentRect *rects);
