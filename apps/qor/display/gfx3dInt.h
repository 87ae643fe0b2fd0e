/*
 * gfx3dInt.h --
 *
 *    What the 3D side's files share: the FIFO side's context set-up and
 *    release, and the read-out of a surface's contents from the back end.
 */
#pragma once

#include <cstdint>

#include "qor/display/gfx3d.h"

/* Sets the context's id, its stage and light arrays and its object store; false on no memory. */
bool Gfx3DFifo_InitContext(Gfx3DContext *context, uint32_t id, uint32_t stageCount,
                           uint32_t lightCount);
/* Frees what Gfx3DFifo_InitContext made and the context's pending queries. */
void Gfx3DFifo_ReleaseContext(Gfx3DContext *context);
/*
 * The contents of surface id read out of the back end into a new buffer
 * (free()) of *size bytes; NULL with *size 0 when the back end reports no
 * contents, or (a warning, *allocFailed set) when the buffer cannot be
 * allocated.
 */
void *Gfx3D_ReadSurface(uint32_t id, uint32_t *size, bool *allocFailed);
