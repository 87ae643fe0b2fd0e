/*
 * gfxCheckpoint.h --
 *
 *    The graphics adapter's checkpoint record: its 3D state first, the
 *    guest regions, then the register file, the palette as 16-bit colour
 *    components, the scratch registers, the VRAM (compressed, or a digest
 *    for partial kinds), the FIFO's control and command words and the
 *    cursor image; on restore, the memory layout and capability checks.
 *
 *    The FIFO's control words are the guest's: command words are saved
 *    and restored only when 16 <= min < max <= the FIFO memory's size,
 *    all four are multiples of 4 and next and stop lie in [min, max); a
 *    cursor image above 0x100000 bytes fails the restore.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;
struct GfxAdapter;

enum : uint32_t {
   GFX_FIFO_MIN = 0,
   GFX_FIFO_MAX = 1,
   GFX_FIFO_NEXT = 2,
   GFX_FIFO_STOP = 3,
   GFX_FIFO_CAPABILITIES = 4,
   GFX_FIFO_RESERVED_WORDS = 14,
   GFX_FIFO_SAVED_REGISTERS = 291,
   GFX_CAPABILITIES_KNOWN = 0x003FC3E2u,
   GFX_CURSOR_MAX_BYTES = 0x100000,
};

/* Restore override: a disabled adapter keeps a layout the host cannot give (names ours). */
#define GFX_SETTING_IGNORE_RESTORED_LAYOUT "svga.ignoreRestoredLayout"

/* 1 done; 0 or -2 failed (a 3D result other than 1 is returned as it is). */
int Gfx_Checkpoint(CheckpointCtx *ctx, GfxAdapter *adapter);

/*
 * The FIFO command words item 14 covers: first word index and count
 * (wrapping from max to min); false when the control words are not a
 * valid ring inside the FIFO memory.
 */
bool Gfx_FifoSavedRange(const GfxAdapter *adapter, int kind, uint32_t *first, uint32_t *count);

/* Items 12-14: the FIFO's control words, its registers and the saved command words. */
void Gfx_CheckpointFifo(CheckpointCtx *ctx, GfxAdapter *adapter);
/* Items 15-16; false when a restored image is above 0x100000 bytes or cannot be had. */
bool Gfx_CheckpointCursor(CheckpointCtx *ctx, GfxAdapter *adapter);

/* False when the guest's capabilities are unknown and the user refuses to go on. */
bool Gfx_CheckCapabilities(GfxAdapter *adapter);
