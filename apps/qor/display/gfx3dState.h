/*
 * gfx3dState.h --
 *
 *    The change tracker of one 3D context: which groups of its rendering
 *    state changed since they were last sent to the renderer, the diff that
 *    marks every difference between two states (everything when there is
 *    no previous one), and the emitter that sends each dirty group through
 *    the tracker's 13 callbacks in a fixed order and then clears it.
 *
 *    Emission order: texture stage states, render states, transforms
 *    (a world or view matrix re-marks every light's data), light data (of
 *    enabled lights), light enabled, material, render targets, clip
 *    planes, depth range, viewport, scissor, shaders, constants.
 *
 *    The tracker belongs to its context and to the context's lock.
 */
#pragma once

#include <cstdint>

#include "qor/display/gfx3d.h"

/* Dirty flag bits, one per group. */
enum : uint32_t {
   GFX3D_DIRTY_RENDER_STATES = 0x1,
   GFX3D_DIRTY_RENDER_TARGETS = 0x2,
   GFX3D_DIRTY_TEXTURE_STAGES = 0x4,
   GFX3D_DIRTY_LIGHT_DATA = 0x8,
   GFX3D_DIRTY_LIGHT_ENABLED = 0x10,
   GFX3D_DIRTY_MATERIAL = 0x20,
   GFX3D_DIRTY_DEPTH_RANGE = 0x40,
   GFX3D_DIRTY_VIEWPORT = 0x80,
   GFX3D_DIRTY_SCISSOR = 0x100,
   GFX3D_DIRTY_TRANSFORMS = 0x200,
   GFX3D_DIRTY_CLIP_PLANES = 0x400,
   GFX3D_DIRTY_VERTEX_SHADER = 0x800,
   GFX3D_DIRTY_PIXEL_SHADER = 0x1000,
   GFX3D_DIRTY_PIXEL_FLOAT = 0x2000,
   GFX3D_DIRTY_PIXEL_INT = 0x4000,
   GFX3D_DIRTY_PIXEL_BOOL = 0x8000,
   GFX3D_DIRTY_VERTEX_FLOAT = 0x10000,
   GFX3D_DIRTY_VERTEX_INT = 0x20000,
   GFX3D_DIRTY_VERTEX_BOOL = 0x40000,
};

/* The renderer's callbacks; each gets the data word first. */
struct Gfx3DEmitters {
   void *data;
   void (*renderStates)(void *data, uint32_t contextId, uint32_t count,
                        const Gfx3DStatePair *list);
   void (*textureStates)(void *data, uint32_t contextId, uint32_t count,
                         const Gfx3DStageState *list);
   void (*renderTarget)(void *data, const Gfx3DRenderTargetCmd *cmd);
   void (*lightData)(void *data, const Gfx3DLightDataCmd *cmd);
   void (*lightEnabled)(void *data, const Gfx3DLightEnabledCmd *cmd);
   void (*material)(void *data, const Gfx3DMaterialCmd *cmd);
   void (*transform)(void *data, const Gfx3DTransformCmd *cmd);
   void (*clipPlane)(void *data, const Gfx3DClipPlaneCmd *cmd);
   void (*depthRange)(void *data, const Gfx3DDepthRangeCmd *cmd);
   void (*viewport)(void *data, const Gfx3DRectCmd *cmd);
   void (*scissor)(void *data, const Gfx3DRectCmd *cmd);
   void (*setShader)(void *data, const Gfx3DSetShaderCmd *cmd);
   void (*shaderConstant)(void *data, const Gfx3DShaderConstCmd *cmd);
};

struct Gfx3DStateTracker {
   uint32_t dirty;
   BitSet *renderStates;            // 97 bits
   uint32_t *stageMasks;            // stageCount words: bit n = name n (mod 32)
   uint32_t stageCount;
   BitSet *lightData;               // lightCount bits
   BitSet *lightEnabled;
   uint32_t lightCount;
   uint32_t transformMask;          // bits 0..15
   uint32_t clipMask;
   BitSet *constants[GFX3D_CONST_SETS];   // in GFX3D_CONST_* order
   Gfx3DEmitters emitters;
};

/* The emitters that pass every call on to the back end's slots (Gfx3D_Forward*). */
extern const Gfx3DEmitters kGfx3DBackEndEmitters;

/* A clean tracker; NULL when memory runs out. */
Gfx3DStateTracker *Gfx3DState_Create(const Gfx3DEmitters *emitters, uint32_t stageCount,
                                     uint32_t lightCount);
void Gfx3DState_Destroy(Gfx3DStateTracker *tracker);

/* ---- markers: each sets its storage and its flag ---- */
void Gfx3DState_MarkRenderStates(Gfx3DStateTracker *t, const Gfx3DStatePair *list, uint32_t n);
void Gfx3DState_MarkRenderTargets(Gfx3DStateTracker *t);
void Gfx3DState_MarkTextureStates(Gfx3DStateTracker *t, const Gfx3DStageState *list, uint32_t n);
void Gfx3DState_MarkLightData(Gfx3DStateTracker *t, uint32_t light);
void Gfx3DState_MarkLightEnabled(Gfx3DStateTracker *t, uint32_t light);
void Gfx3DState_MarkMaterial(Gfx3DStateTracker *t);
void Gfx3DState_MarkDepthRange(Gfx3DStateTracker *t);
void Gfx3DState_MarkViewport(Gfx3DStateTracker *t);
void Gfx3DState_MarkScissor(Gfx3DStateTracker *t);
/* Types 16 and above change nothing, not even the flag. */
void Gfx3DState_MarkTransform(Gfx3DStateTracker *t, uint32_t type);
void Gfx3DState_MarkClipPlane(Gfx3DStateTracker *t, uint32_t plane);
/* shaderType 1 vertex, 2 pixel. */
void Gfx3DState_MarkShader(Gfx3DStateTracker *t, uint32_t shaderType);
/* constType 0 float, 1 int, 2 bool; anything out of range does nothing. */
void Gfx3DState_MarkConstant(Gfx3DStateTracker *t, uint32_t reg, uint32_t shaderType,
                             uint32_t constType);

/* Marks every difference between state and previous (NULL: all of it). */
void Gfx3DState_Diff(Gfx3DStateTracker *t, const Gfx3DContextState *state,
                     const Gfx3DContextState *previous);
/* Sends every dirty group in the fixed order, then clears the tracker. */
void Gfx3DState_Emit(Gfx3DStateTracker *t, const Gfx3DContextState *state);
