/*
 * vgaRender.h --
 *
 *    The VGA screen renderer: turns the VGA register state and its 256 KB
 *    of video memory (four 64 KB planes) into 32-bit pixels for the
 *    display, in tiles of at most 64 x 64 posted as display messages.
 *    Text modes (fonts in plane 2, characters in plane 0, attributes in
 *    plane 1, blinking and the cursor), 16-colour planar, 256-colour and
 *    the 4-colour mode. Redraws are rationed by three thresholds.
 *
 *    The VGA port logic that fills the register record is not part of
 *    this host: the renderer reads the record as those writes leave it.
 *    The record's lock (rank 60) is only tried by the renderer; a busy
 *    lock skips the tick.
 */
#pragma once

#include <cstdint>

#include "lib/mks/rect.h"
#include "sync/userlock.h"

struct CheckpointCtx;

enum : uint32_t {
   VGA_MEM_SIZE = 0x40000,
   VGA_PLANE_SIZE = 0x10000,
   VGA_MAX_X = 740,
   VGA_MAX_Y = 480,
   VGA_TILE = 64,
};

/* The VGA register state the renderer reads (filled by the port logic). */
struct VgaState {
   uint8_t general[3];
   uint8_t attr[21];          // 0x00-0x0F palette, 0x10 mode control, 0x14 colour select
   uint8_t attrIndex;
   uint8_t seq[5];            // 3: character map select
   uint8_t seqIndex;
   uint8_t gfx[9];            // 5 bit 5: 4-colour shift; 6 bit 0: graphics
   uint8_t gfxIndex;
   uint8_t crt[25];           // 9: max scan line; 0x0A, 0x0B: cursor start and end
   uint8_t crtIndex;
   uint8_t misc[2];
   uint8_t dac[256][3];       // 6-bit components
   uint8_t dacState[5];       // [1]: the pixel mask
   uint8_t misc2[2];
   /* Geometry derived by the VGA device. */
   uint16_t start;
   uint16_t cursorAddress;
   uint32_t increment;        // address units per character column: 1, 2 or 4
   uint32_t charWidth;        // 8 or 9
   uint32_t rowHeight;        // pixel rows per character row (scan doubling included)
   uint32_t stride;           // bytes per row
   uint32_t displayWidth;     // in address units
   uint32_t charRows;
   uint32_t screenWidth, screenHeight;
   uint32_t lineCompare;      // row
   uint32_t pages[64];        // physical page numbers of the video memory
   uint32_t reg32;
   uint16_t reg16[2];
   /* Renderer flags. */
   uint8_t enabled, wholeDirty, fontDirty, modeChange, paletteChange, hidden, blinkPhase,
      blinkPending;
   uint32_t dirtyWrites, ticks, ticksSinceWhole;
   Rect dirty;                // in characters (text) or address units (graphics)
   int32_t cursorCol, cursorRow;
   /* Settings. */
   uint32_t dirtyThreshold, tickThreshold, wholeTickThreshold, blinkPeriodMs;
   bool blinkEnabled;
   UserRecMutex lock;
};

struct VgaRenderer;

/* Receives a tile: rect from Rect_FromXYWH, pixels 64 to a 256-byte row (tests install one). */
typedef void (*VgaTileSink)(const Rect *rect, const uint32_t *pixels);
/* Installs sink (NULL: DisplayMsg_Post of a 0xA0000065 message). */
void VgaRenderer_SetTileSink(VgaTileSink sink);

/* Creates the VGA record, its video memory and its checkpoint entry; false without memory. */
bool Vga_CreateDevice(void);
void Vga_DestroyDevice(void);
VgaState *Vga_GetState(void);
uint8_t *Vga_GetMemory(void);
VgaRenderer *Vga_GetRenderer(void);
/* The checkpoint items of the VGA record and its memory (both directions). */
bool Vga_Checkpoint(CheckpointCtx *ctx);

void VgaRenderer_Update(VgaRenderer *renderer);
void VgaRenderer_SetVisible(bool visible);
bool VgaRenderer_SetSlowMode(bool on);
void VgaRenderer_BlinkTick(VgaRenderer *renderer);
void VgaRenderer_InvalidateAll(void);
/* The text cell at (column, row) as the renderer draws it (tests; the cursor included). */
void VgaRenderer_DrawCell(VgaRenderer *renderer, int32_t column, int32_t row);
/* Scales a 6-bit DAC component to 8 bits (c << 2 | c >> 4). */
uint32_t PixelField_Init6(uint32_t c);
