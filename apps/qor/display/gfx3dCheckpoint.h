/*
 * gfx3dCheckpoint.h --
 *
 *    The 3D state in the graphics adapter's checkpoint: whether the
 *    adapter has 3D, the tables' valid flag, every context (its rendering
 *    state item by item, its objects, its shader constants) and every
 *    surface (description, level sizes, compressed contents), written and
 *    read by one routine per record that runs in both directions.
 *
 *    The body always runs on the main thread (it calls the back end): a
 *    save asked for on another thread releases the state lock and waits
 *    for the main thread through the tables' main-thread call.
 *
 *    Counts read from a file are clamped to the arrays they fill; arrays
 *    sized from the file (stages, lights) are bounded at 1024 entries, a
 *    face's levels at 32, an object's words at 1 Mi. A context or surface
 *    that cannot be defined fails the restore with a log line.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;
struct Gfx3DContext;
struct GfxAdapter;

enum : uint32_t {
   GFX3D_CKPT_MAX_STAGES = 1024,
   GFX3D_CKPT_MAX_LIGHTS = 1024,
   GFX3D_CKPT_MAX_FACE_LEVELS = 32,
   GFX3D_CKPT_MAX_OBJECT_WORDS = 0x100000,
};

/* 1 success; 0 the main-thread hand-off or a record failed; a failed content block's error. */
int Gfx3D_Checkpoint(GfxAdapter *adapter, CheckpointCtx *ctx);

/* The body's request (run on the main thread). */
struct Gfx3DCheckpointRequest {
   GfxAdapter *adapter;
   CheckpointCtx *ctx;
   int result;
};
void Gfx3D_CheckpointTables(void *request);

/* One context's record; false when an item could not be handled on restore. */
bool Gfx3D_CheckpointContext(CheckpointCtx *ctx, Gfx3DContext *context);
void Gfx3D_CheckpointFixedStates(Gfx3DContext *context, CheckpointCtx *ctx);
void Gfx3D_CheckpointRenderStates(Gfx3DContext *context, CheckpointCtx *ctx);
void Gfx3D_CheckpointStage(uint32_t stage, CheckpointCtx *ctx, Gfx3DContext *context);
