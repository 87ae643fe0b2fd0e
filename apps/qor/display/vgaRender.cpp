/*
 * vgaRender.cpp --
 *
 *    The VGA screen renderer (contract in vgaRender.h): the palette, the
 *    expanded fonts, text cells with blinking and the cursor, the
 *    planar, 256-colour and 4-colour redraws in 64 x 64 tiles, the
 *    rationed update, the blink tick, the device record and its
 *    checkpoint.
 *
 *    Every text cell is drawn by the cell path; the glyph cache the
 *    system keeps for plain cells gives the same pixels and is not built.
 */
#include "qor/display/vgaRender.h"
#include "qor/locks/lockName.h"

#include <algorithm>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/display/displayLayer.h"
#include "qor/host/hostMemBlock.h"
#include "qor/input/screenView.h"
#include "qor/state/checkpoint.h"
#include "qor/state/displayMem.h"

// What the drawing needs beside the device's registers: the pacing flags, and the colours and
// fonts worked out from the registers and video memory. It owns state and mem from
// Vga_CreateDevice to Vga_DestroyDevice. The colours and fonts are not checkpointed; change flags
// in the state cause them to be rebuilt.
struct VgaRenderer {
   // Set by a mode change and used up by the next update that draws, which then covers the whole
   // screen.
   bool fullRedraw;
   bool reduce16;
   bool slowMode;
   // Counts up; in slow mode an update goes on only when this reaches a multiple of ten.
   uint32_t slowCountdown;
   VgaState *state;
   // Plane n starts at n * VGA_PLANE_SIZE. In text modes plane 0 holds characters, plane 1
   // attributes and plane 2 the fonts.
   uint8_t *mem;
   uint32_t attrColours[16];
   uint32_t colours[256];
   // Two fonts of 256 glyphs with 32 rows each; bit 7 of a row is its leftmost pixel.
   uint16_t fonts[2][256 * 32];
   // The cell where the cursor was last drawn, or -1 for none; a difference from the current cell
   // means the cursor has moved.
   int32_t lastCursorCol, lastCursorRow;
   bool blinkTimer;
};

namespace {

const char kCheckpointName[] = "vga";

VgaRenderer renderer;
bool created = false;
VgaTileSink tileSink = nullptr;

// Takes pixels whose rows are VGA_TILE apart, whatever the width of rect, which must not exceed
// VGA_TILE either way. A sink gets them in that layout and replaces the message altogether.
void
PostTile(const Rect *rect, const uint32_t *pixels)
{
   if (tileSink != nullptr) {
      tileSink(rect, pixels);
      return;
   }
   /* The message copies a tightly packed tile. */
   int32_t w = rect->right - rect->left, h = rect->bottom - rect->top;
   uint32_t packed[VGA_TILE * VGA_TILE];
   for (int32_t y = 0; y < h; y++) {
      memcpy(packed + y * w, pixels + y * VGA_TILE, (size_t)w * 4);
   }
   DisplayMsg msg = {DISPLAY_MSG_TILE, *rect, packed};
   (void)DisplayMsg_Post(&msg);
}

// Keeps 5, 6 and 5 bits of red, green and blue, then refills the low bits from the high ones, so
// white stays 0xFFFFFF. For example 0x123456 becomes 0x103452.
uint32_t
Reduce16(uint32_t p)
{
   uint32_t r = p >> 16 & 0xF8, g = p >> 8 & 0xFC, b = p & 0xF8;
   return (r | r >> 5) << 16 | (g | g >> 6) << 8 | (b | b >> 5);
}

uint32_t
DacColour(const VgaState *s, uint32_t index)
{
   const uint8_t *c = s->dac[index & 0xFF];
   return PixelField_Init6(c[0] & 63) << 16 | PixelField_Init6(c[1] & 63) << 8 |
          PixelField_Init6(c[2] & 63);
}

// Runs when an update finds paletteChange set. Attribute colours go through the palette registers
// and the DAC, the 256 colours through the DAC alone; both indexes are masked with dacState[1].
void
BuildPalette(VgaRenderer *r)
{
   const VgaState *s = r->state;
   uint32_t mask = s->dacState[1];
   uint8_t mode = s->attr[0x10], select = s->attr[0x14];
   for (uint32_t e = 0; e < 16; e++) {
      uint32_t v = s->attr[e];
      // Bit 7 of the mode decides whether the select register supplies the top four bits of the
      // index or only the top two. With v = 0x3A and select = 0x05 the index is 0x5A when the bit
      // is set and 0x7A when it is clear.
      if ((mode & 0x80) != 0) {
         v = (v & 0x0F) | (select & 0x0F) << 4;
      } else {
         v = (v & 0x3F) | (select & 0x0C) << 4;
      }
      r->attrColours[e] = DacColour(s, mask & v);
   }
   for (uint32_t i = 0; i < 256; i++) {
      r->colours[i] = DacColour(s, i & mask);
   }
   // Reducing the tables rather than the pixels means that drawing needs no extra step.
   if (r->reduce16) {
      for (uint32_t &p : r->attrColours) {
         p = Reduce16(p);
      }
      for (uint32_t &p : r->colours) {
         p = Reduce16(p);
      }
   }
}

// Picks one of eight font blocks from scattered bits: bits 0, 1 and 4 for the first font, bits 2,
// 3 and 5 for the second. A register value of 0x14 gives 4 for the first and 1 for the second.
int
FontIndex(uint8_t seq3, bool second)
{
   return second ? ((seq3 >> 2) & 3) | ((seq3 >> 5) & 1) << 2 : (seq3 & 3) | ((seq3 >> 4) & 1) << 2;
}

void
ExpandFonts(VgaRenderer *r)
{
   const VgaState *s = r->state;
   for (int f = 0; f < 2; f++) {
      int m = FontIndex(s->seq[3], f == 1);
      // Blocks are 8192 bytes (256 glyphs of 32 bytes) but not in index order: indexes 0 to 3 take
      // the even blocks and 4 to 7 the odd ones. Index 1 is thus at 16384 and index 4 at 8192.
      const uint8_t *src = r->mem + 2 * VGA_PLANE_SIZE + (uint32_t)((m & 3) * 2 | m >> 2) * 8192;
      for (uint32_t g = 0; g < 256; g++) {
         for (uint32_t row = 0; row < 32; row++) {
            uint16_t bits = src[g * 32 + row];
            if (s->charWidth == 9 && g >= 0xC0 && g <= 0xDF && (bits & 1) != 0) {
               bits |= 0x8000;   // the ninth pixel, for plain cells
            }
            r->fonts[f][g * 32 + row] = bits;
         }
      }
   }
   // Cleared only once both fonts are expanded; DrawCell tests it, so the work is done at the
   // first cell drawn after a change.
   r->state->fontDirty = 0;
}

bool
TextMode(const VgaState *s)
{
   return (s->gfx[6] & 1) == 0 && (s->attr[0x10] & 1) == 0;
}

// Draws one character cell from video memory and posts it as a tile. Update, the cursor and the
// blink tick all come through here.
void
DrawCell(VgaRenderer *r, int32_t c, int32_t row)
{
   VgaState *s = r->state;
   uint32_t inc = std::max<uint32_t>(s->increment, 1);
   // Cells off the screen are ignored, so callers can pass the -1 that stands for no cursor.
   if (c < 0 || row < 0 || (uint32_t)c >= s->displayWidth / inc || (uint32_t)row >= s->charRows) {
      return;
   }
   // The cast wraps the address at 64 KB, which keeps it inside one plane. With start 0, an
   // increment of 2 and a stride of 160, column 5 of row 2 is at 330, and its attribute at the
   // same offset in plane 1.
   uint16_t addr = (uint16_t)((s->start + (uint32_t)c) * inc + s->stride * (uint32_t)row);
   uint8_t ch = r->mem[addr];
   uint8_t at = r->mem[VGA_PLANE_SIZE + addr];
   uint32_t w = s->charWidth, h = s->rowHeight;
   uint32_t x = (uint32_t)c * w, y = (uint32_t)row * h;
   uint32_t scanLines = (s->crt[9] & 31u) + 1;
   // The tile buffer below has room for VGA_TILE pixels each way, so a larger cell would overrun
   // it.
   if (x + w > VGA_MAX_X || y + h > VGA_MAX_Y || w > VGA_TILE || h > VGA_TILE ||
       scanLines > VGA_TILE || w == 0 || h == 0) {
      return;
   }
   if (s->fontDirty) {
      ExpandFonts(r);
   }
   // Attribute bit 3 selects the font. When the two fonts differ it no longer counts towards the
   // colour: attribute 0x0C then draws in colour 4, otherwise in colour 12.
   bool differ = FontIndex(s->seq[3], false) != FontIndex(s->seq[3], true);
   const uint16_t *font = r->fonts[(at & 8) != 0 ? 1 : 0];
   uint8_t mode = s->attr[0x10];
   bool blinkEnable = (mode & 8) != 0;
   uint32_t fg = r->attrColours[at & (differ ? 7 : 15)];
   // When blinking is on, bit 7 of the attribute means blink, and only three bits are left for the
   // background: 0xF1 gives background 7 instead of 15.
   uint32_t bg = r->attrColours[(at >> 4) & (blinkEnable ? 7 : 15)];
   // Needs both the host setting and the guest's mode bit. In phase 0 the text vanishes by taking
   // the background colour. blinkPending is set in both phases, or the tick would stop redrawing
   // after one change.
   if (s->blinkEnabled && blinkEnable && (at & 0x80) != 0) {
      if (s->blinkPhase == 0) {
         fg = bg;
      }
      s->blinkPending = 1;
   }
   // In a cell wider than eight pixels, these characters repeat their eighth pixel to the right so
   // that line drawings join up; others get background there.
   bool lineGraphics = (mode & 4) != 0 && ch >= 0xC0 && ch <= 0xDF;
   bool cursor = c == s->cursorCol && row == s->cursorRow;
   uint32_t curStart = s->crt[0x0A] & 31u, curEnd = s->crt[0x0B] & 31u;
   uint32_t skew = (s->crt[0x0B] >> 5) & 3u;
   // Screen rows for each font row: a 16-row cell with 8 scan lines gives 2, so rows 0 and 1 both
   // show font row 0.
   uint32_t repeat = std::max<uint32_t>(h / scanLines, 1);
   uint32_t tile[VGA_TILE * VGA_TILE];
   for (uint32_t py = 0; py < h; py++) {
      uint32_t line = py / repeat;
      uint16_t bits = line < 32 ? font[ch * 32 + line] : 0;
      for (uint32_t px = 0; px < w; px++) {
         bool on;
         if (px < 8) {
            on = (bits >> (7 - px) & 1) != 0;
         } else {
            on = lineGraphics && (bits & 1) != 0;
         }
         uint32_t p = on ? fg : bg;
         // The cursor inverts the cell's pixels from start to end line, both included; a start
         // beyond the end shows nothing. The skew leaves that many pixels at the left uninverted.
         if (cursor && line >= curStart && line <= curEnd && px >= skew) {
            p ^= 0xFFFFFF;
         }
         tile[py * VGA_TILE + px] = p;
      }
   }
   Rect rect;
   (void)Rect_FromXYWH(&rect, (int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
   PostTile(&rect, tile);
}

/* The pixel at (x, y) of a graphics screen. */
uint32_t
GraphicsPixel(VgaRenderer *r, uint32_t x, uint32_t y, uint32_t p, uint32_t repeat)
{
   const VgaState *s = r->state;
   const uint8_t *m = r->mem;
   if ((s->gfx[5] & 0x20) != 0) {   // 4-colour
      // Each pixel is doubled both ways, and alternate memory rows lie 8192 bytes apart. For x =
      // 20, y = 6 the address is 8192 + 80 + 2 = 8274, in plane 0, and the pixel is in bits 3 and
      // 2.
      uint32_t byte = (y / 2 % 2) * 8192 + (y / 4) * 80 + (x / 16) * 2;
      uint8_t v = m[(x % 16 >= 8 ? (uint32_t)VGA_PLANE_SIZE : 0u) + (byte & 0xFFFF)];
      uint32_t pix = (v >> (6 - 2 * (x / 2 % 4))) & 3;
      return r->attrColours[pix];
   }
   uint32_t rh = std::max<uint32_t>(s->rowHeight, 1);
   uint32_t base = s->start, memRow = y / rh;
   // Split screen: from this row on, memory is read from address 0 again. With lineCompare 100 and
   // a row height of 2, the lower part starts at y = 200. Zero means no split.
   if (s->lineCompare != 0 && y >= s->lineCompare * rh) {
      base = 0;
      memRow = (y - s->lineCompare * rh) / rh;
   }
   if ((s->attr[0x10] & 0x40) != 0) {   // 256-colour: four pixels an address
      // Neighbouring pixels come from successive planes at the same address. With repeat 2 a unit
      // is 8 screen pixels, so x = 13 reads address offset 1 in plane 2.
      uint32_t unit = 4 * repeat;
      uint16_t a = (uint16_t)(base + memRow * s->stride + x / unit);
      uint32_t plane = (x % unit) / repeat;
      return r->colours[m[plane * VGA_PLANE_SIZE + a]];
   }
   uint16_t a = (uint16_t)(base + memRow * s->stride + x / p);
   // Each plane gives one bit of the colour index, with bit 7 leftmost. With p = 16 and repeat 2,
   // x = 19 reads address offset 1 and bit 6.
   uint32_t k = (x / repeat) % 8;
   uint32_t index = 0;
   for (uint32_t plane = 0; plane < 4; plane++) {
      index |= ((m[plane * VGA_PLANE_SIZE + a] >> (7 - k)) & 1u) << plane;
   }
   return r->attrColours[index];
}

// Redraws the part of a graphics screen given by d, whose columns count displayWidth units and
// whose rows count memory rows. Both are scaled to screen pixels here and cut to the screen.
void
RedrawGraphics(VgaRenderer *r, const Rect &d)
{
   const VgaState *s = r->state;
   bool four = (s->gfx[5] & 0x20) != 0;
   uint32_t dw = std::max<uint32_t>(s->displayWidth, 1);
   uint32_t p = std::max<uint32_t>(s->screenWidth / dw, 1);
   uint32_t repeat;
   int32_t left = d.left, right = d.right;
   if ((s->attr[0x10] & 0x40) != 0) {
      uint32_t inc = std::max<uint32_t>(s->increment, 1);
      // Screen pixels for each guest pixel: a 640-pixel screen with a displayWidth of 80 has p =
      // 8, and an increment of 1 then gives 2.
      repeat = std::max<uint32_t>(inc * p / 4, 1);
      // Widened to whole groups of inc units: with inc 4, columns 5 to 6 become 4 to 8.
      left = left / (int32_t)inc * (int32_t)inc;
      right = (right + (int32_t)inc - 1) / (int32_t)inc * (int32_t)inc;
   } else {
      repeat = std::max<uint32_t>(p / 8, 1);
   }
   uint32_t rh = std::max<uint32_t>(s->rowHeight, 1);
   uint32_t maxX = std::min<uint32_t>(four ? 640 : s->screenWidth, VGA_MAX_X);
   uint32_t maxY = std::min<uint32_t>(four ? 400 : s->screenHeight, VGA_MAX_Y);
   // The 4-colour screen ignores d and is redrawn in full, at 640 x 400 or less.
   uint32_t x0 = four ? 0 : (uint32_t)std::max(left, 0) * p;
   uint32_t x1 = four ? maxX : std::min<uint32_t>((uint32_t)std::max(right, 0) * p, maxX);
   uint32_t y0 = four ? 0 : (uint32_t)std::max(d.top, 0) * rh;
   uint32_t y1 = four ? maxY : std::min<uint32_t>((uint32_t)std::max(d.bottom, 0) * rh, maxY);
   uint32_t tile[VGA_TILE * VGA_TILE];
   // Tiles start at the corner of the area, not at multiples of 64, and the last ones are cut
   // short: 400 rows make six full tiles and one of 16 rows.
   for (uint32_t ty = y0; ty < y1; ty += VGA_TILE) {
      uint32_t th = std::min<uint32_t>(VGA_TILE, y1 - ty);
      for (uint32_t tx = x0; tx < x1; tx += VGA_TILE) {
         uint32_t tw = std::min<uint32_t>(VGA_TILE, x1 - tx);
         for (uint32_t y = 0; y < th; y++) {
            for (uint32_t x = 0; x < tw; x++) {
               tile[y * VGA_TILE + x] = GraphicsPixel(r, tx + x, ty + y, p, repeat);
            }
         }
         Rect rect;
         (void)Rect_FromXYWH(&rect, (int32_t)tx, (int32_t)ty, (int32_t)tw, (int32_t)th);
         PostTile(&rect, tile);
      }
   }
}

// Turns the cursor's address into a cell, with stride / 2 characters to a row: stride 160, start 0
// and address 165 give column 5, row 2. An address before the start of the screen gives -1, -1,
// which DrawCell ignores.
void
CursorCell(const VgaState *s, int32_t *col, int32_t *row)
{
   int32_t per = std::max<int32_t>((int32_t)(s->stride / 2), 1);
   int32_t d = (int32_t)s->cursorAddress - (int32_t)s->start;
   if (d < 0) {
      *col = *row = -1;
      return;
   }
   *col = d % per;
   *row = d / per;
}

// Gives the full area in the units of the dirty rectangle: cells in text mode, otherwise
// displayWidth units and memory rows. A last partial row counts, so 399 lines at row height 2 make
// 200 rows.
void
WholeScreen(VgaState *s, Rect *out)
{
   if (TextMode(s)) {
      uint32_t inc = std::max<uint32_t>(s->increment, 1);
      *out = Rect{0, 0, (int32_t)(s->displayWidth / inc), (int32_t)s->charRows};
   } else {
      uint32_t rh = std::max<uint32_t>(s->rowHeight, 1);
      *out = Rect{0, 0, (int32_t)s->displayWidth, (int32_t)((s->screenHeight + rh - 1) / rh)};
   }
}

void
BlinkTimer(void *data)
{
   auto *r = static_cast<VgaRenderer *>(data);
   // Tested before the state is touched, since the state is gone once the device is destroyed;
   // returning here also ends the chain, because each tick starts the next.
   if (!created || !r->blinkTimer) {
      return;
   }
   VgaRenderer_BlinkTick(r);
   (void)Timer_Start(BlinkTimer, r, (int64_t)r->state->blinkPeriodMs * 500, 0, nullptr, 1);
}

int
VgaCheckpointEntry(CheckpointCtx *ctx, void *)
{
   return Vga_Checkpoint(ctx) ? CHECKPOINT_DONE : 0;
}

}  // namespace

// Spreads 0 to 63 over 0 to 255 by repeating the top two bits at the bottom: 63 gives 255 and 32
// gives 130.
uint32_t
PixelField_Init6(uint32_t c)
{
   return (c << 2 | c >> 4) & 0xFF;
}

// A null sink sends the tiles as display messages again.
void
VgaRenderer_SetTileSink(VgaTileSink sink)
{
   tileSink = sink;
}

// Null unless the device exists, as with the two getters below.
VgaState *
Vga_GetState(void)
{
   return created ? renderer.state : nullptr;
}

uint8_t *
Vga_GetMemory(void)
{
   return created ? renderer.mem : nullptr;
}

VgaRenderer *
Vga_GetRenderer(void)
{
   return created ? &renderer : nullptr;
}

// Calling it again while the device exists changes nothing and returns true. If the video memory
// cannot be had, the state is freed and the device stays unmade.
bool
Vga_CreateDevice(void)
{
   if (created) {
      return true;
   }
   renderer = VgaRenderer{};
   auto *s = new VgaState();
   auto *mem = (uint8_t *)HostMem_Alloc("vgaMemory", VGA_MEM_SIZE, 0, nullptr, 0);
   if (mem == nullptr) {
      delete s;
      Log_Warning("VGA: no video memory; the VGA display is not made.\n");
      return false;
   }
   memset(mem, 0, VGA_MEM_SIZE);
   for (uint32_t i = 0; i < 64; i++) {
      s->pages[i] = (uint32_t)(((uintptr_t)mem >> 12) + i);
   }
   UserRecMutex_Init(&s->lock, 60);
   QorLock_NameRec("vgaRender", &s->lock);
   renderer.reduce16 = Config_GetBool(false, "vga.reduce16Bit");
   if (!renderer.reduce16 && Config_GetBool(false, "%s", DISPLAYMEM_SETTING_FORCE_16BIT)) {
      Log_Warning("VGA: 16-bit host colour asked for: VGA colours are reduced to 16 bits.\n");
      renderer.reduce16 = true;
   }
   s->dirtyThreshold = (uint32_t)Config_GetLong(80000, "vga.dirtyThreshold");
   s->tickThreshold = (uint32_t)Config_GetLong(4, "vga.tickThreshold");
   s->wholeTickThreshold = (uint32_t)Config_GetLong(2, "vga.wholeTickThreshold");
   // At least 1 ms, so the blink timer is never started with a zero delay.
   s->blinkPeriodMs = (uint32_t)std::max(Config_GetLong(1000, "vga.blinkPeriod"), 1);
   s->blinkEnabled = Config_GetBool(false, "vga.blink");
   s->cursorCol = s->cursorRow = -1;
   s->charWidth = 8;
   s->increment = 1;
   renderer.state = s;
   renderer.mem = mem;
   renderer.lastCursorCol = renderer.lastCursorRow = -1;
   // Set before the timer starts, because BlinkTimer gives up without starting again when it finds
   // no device.
   created = true;
   if (s->blinkEnabled) {
      renderer.blinkTimer = Timer_Start(BlinkTimer, &renderer, (int64_t)s->blinkPeriodMs * 500, 0,
                                        nullptr, 1);
   }
   if (DeviceName_Find(kCheckpointName) == nullptr) {
      CheckpointFuncs funcs = {};
      funcs.checkpoint = VgaCheckpointEntry;
      DeviceName_Add(kCheckpointName, &funcs, nullptr, nullptr);
   }
   return true;
}

void
Vga_DestroyDevice(void)
{
   if (!created) {
      return;
   }
   (void)Timer_Cancel(BlinkTimer, &renderer, 0);
   DeviceName_Remove(kCheckpointName);
   UserRecMutex_Destroy(&renderer.state->lock);
   HostMem_Free(renderer.mem);
   delete renderer.state;
   renderer = VgaRenderer{};
   created = false;
}

// The same calls save and restore, each item being passed by address; the names and indexes
// identify the items, so changing them affects existing checkpoints.
bool
Vga_Checkpoint(CheckpointCtx *ctx)
{
   VgaState *s = renderer.state;
   if (!created) {
      return false;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   bool ok = true;
   auto item8 = [&](const char *name, int32_t i, int32_t j, uint8_t *v) {
      // The item call stands to the left of &&, so the remaining items are still processed after
      // one has failed.
      ok = Checkpoint_Item8(ctx, name, i, j, v) && ok;
   };
   for (int i = 0; i < 3; i++) item8("vga.general", i, -1, &s->general[i]);
   for (int i = 0; i < 21; i++) item8("vga.attr", i, -1, &s->attr[i]);
   item8("vga.attrIndex", -1, -1, &s->attrIndex);
   for (int i = 0; i < 5; i++) item8("vga.seq", i, -1, &s->seq[i]);
   item8("vga.seqIndex", -1, -1, &s->seqIndex);
   for (int i = 0; i < 9; i++) item8("vga.gfx", i, -1, &s->gfx[i]);
   item8("vga.gfxIndex", -1, -1, &s->gfxIndex);
   for (int i = 0; i < 25; i++) item8("vga.crt", i, -1, &s->crt[i]);
   item8("vga.crtIndex", -1, -1, &s->crtIndex);
   for (int i = 0; i < 2; i++) item8("vga.misc", i, -1, &s->misc[i]);
   for (int i = 0; i < 256; i++) {
      for (int j = 0; j < 3; j++) item8("vga.dac", i, j, &s->dac[i][j]);
   }
   for (int i = 0; i < 5; i++) item8("vga.dacState", i, -1, &s->dacState[i]);
   for (int i = 0; i < 2; i++) item8("vga.misc2", i, -1, &s->misc2[i]);
   ok = Checkpoint_Item32(ctx, "vga.reg32", -1, -1, &s->reg32) && ok;
   ok = Checkpoint_Block(ctx, "vga.memory", -1, -1, renderer.mem, VGA_MEM_SIZE, -1) && ok;
   for (int i = 0; i < 2; i++) {
      ok = Checkpoint_Item16(ctx, "vga.reg16", i, -1, &s->reg16[i]) && ok;
   }
   if (!saving) {
      /* Everything is drawn anew from the restored state. */
      s->modeChange = s->paletteChange = s->fontDirty = 1;
      return true;
   }
   return ok;
}

void
VgaRenderer_DrawCell(VgaRenderer *r, int32_t column, int32_t row)
{
   DrawCell(r, column, row);
}

// Called over and over; each call decides whether enough has changed to be worth drawing. A mode
// change is handled in one call and the drawing follows in a later one.
void
VgaRenderer_Update(VgaRenderer *r)
{
   if (r == nullptr || r->state == nullptr || !r->state->enabled) {
      return;
   }
   VgaState *s = r->state;
   if (r->slowMode) {
      // Slow mode is tested before hidden, so one call in ten gets past even for a hidden screen,
      // though nothing is drawn while it is hidden.
      if (++r->slowCountdown % 10 != 0) {
         return;
      }
   } else if (s->hidden) {
      return;
   }
   if (!(s->modeChange || s->paletteChange || r->fullRedraw)) {
      if (s->dirtyWrites == 0) {
         return;
      }
      s->ticks++;
      if (s->wholeDirty) {
         s->ticksSinceWhole = 0;
         s->wholeDirty = 0;
      } else {
         s->ticksSinceWhole++;
      }
      // Small changes are held back. With the default thresholds, few writes and no whole-screen
      // change are drawn on the second tick; if wholeDirty is set before every tick, they wait
      // until the fourth.
      if (s->dirtyWrites < s->dirtyThreshold && s->ticks < s->tickThreshold &&
          s->ticksSinceWhole < s->wholeTickThreshold) {
         return;
      }
   }
   if (r->slowMode) {
      r->slowMode = false;
   }
   // Never waits: if the lock is taken, the flags and the dirty area remain for a later call.
   if (!UserRecMutex_TryLock(&s->lock)) {
      return;
   }
   bool invalidate = false;
   if (s->modeChange) {
      s->modeChange = 0;
      // Nothing is drawn in this pass; the flag gets the next one past the rationing and makes it
      // cover the new screen.
      r->fullRedraw = true;
      if (Topology_IsUp()) {
         GuestScreen screen = {0, SCREEN_IN_DESKTOP | SCREEN_ATTR_1, (int32_t)s->screenWidth,
                               (int32_t)s->screenHeight, 0, 0};
         (void)Screen_Define(&screen);
         Screen_RemoveAllBut(0);
      }
      Display_NotifyChange(-1, 2);
   } else if (!s->hidden) {
      if (s->paletteChange) {
         s->paletteChange = 0;
         BuildPalette(r);
         // Pixels already posted carry the old colours, so all of them must be drawn again.
         WholeScreen(s, &s->dirty);
         s->wholeDirty = 1;
      }
      if (r->fullRedraw) {
         r->fullRedraw = false;
         WholeScreen(s, &s->dirty);
      }
      if (TextMode(s)) {
         for (int32_t row = s->dirty.top; row < s->dirty.bottom; row++) {
            for (int32_t c = s->dirty.left; c < s->dirty.right; c++) {
               DrawCell(r, c, row);
            }
         }
         int32_t col, row;
         CursorCell(s, &col, &row);
         if (col != r->lastCursorCol || row != r->lastCursorRow) {
            int32_t oldCol = r->lastCursorCol, oldRow = r->lastCursorRow;
            // The new position must be stored before either cell is drawn, since DrawCell inverts
            // the cell that matches it. The old cell is then repainted plain and the new one with
            // the cursor.
            s->cursorCol = col;
            s->cursorRow = row;
            r->lastCursorCol = col;
            r->lastCursorRow = row;
            DrawCell(r, oldCol, oldRow);
            DrawCell(r, col, row);
         }
      } else if (!Rect_IsEmpty(&s->dirty)) {
         RedrawGraphics(r, s->dirty);
      }
      s->dirty = Rect{};
      s->dirtyWrites = s->ticks = s->ticksSinceWhole = 0;
      invalidate = true;
   }
   UserRecMutex_Unlock(&s->lock);
   // Posted only after the lock is released.
   if (invalidate) {
      VgaRenderer_InvalidateAll();
   }
}

void
VgaRenderer_SetVisible(bool visible)
{
   if (!created) {
      return;
   }
   if (!visible) {
      renderer.state->hidden = 1;
      renderer.fullRedraw = false;
   } else {
      renderer.state->hidden = 0;
      // Treated as a mode change, so the screen is defined again and then fully redrawn.
      renderer.state->modeChange = 1;
   }
}

bool
VgaRenderer_SetSlowMode(bool on)
{
   // Slow mode is refused, and switched off, while a replay log is recorded or played. Otherwise
   // switching on returns true, and switching off returns whether it was on.
   if (ReplayLog_IsRecording() || ReplayLog_IsReplaying()) {
      renderer.slowMode = false;
      return false;
   }
   if (on) {
      renderer.slowMode = true;
      // Ten is already a multiple of ten, so the first call to get past is the tenth, at 20.
      renderer.slowCountdown = 10;
      return true;
   }
   bool was = renderer.slowMode;
   renderer.slowMode = false;
   return was;
}

void
VgaRenderer_BlinkTick(VgaRenderer *r)
{
   VgaState *s = r->state;
   // The phase turns even when nothing is drawn, so the rhythm goes on while the screen is hidden.
   s->blinkPhase ^= 1;
   if (s->hidden || !s->blinkPending || !TextMode(s) || (s->attr[0x10] & 8) == 0) {
      return;
   }
   // Cleared before the loop, because DrawCell sets it again for each blinking cell; when none is
   // left, later ticks stop early.
   s->blinkPending = 0;
   uint32_t inc = std::max<uint32_t>(s->increment, 1);
   for (uint32_t row = 0; row < s->charRows; row++) {
      for (uint32_t c = 0; c < s->displayWidth / inc; c++) {
         uint16_t addr = (uint16_t)((s->start + c) * inc + s->stride * row);
         if ((r->mem[VGA_PLANE_SIZE + addr] & 0x80) != 0) {
            DrawCell(r, (int32_t)c, (int32_t)row);
         }
      }
   }
   VgaRenderer_InvalidateAll();
}

void
VgaRenderer_InvalidateAll(void)
{
   // Stands for everything: the limits are half the 32-bit range, so the width, 0x7FFFFFFF, still
   // fits in a signed 32-bit number.
   DisplayMsg msg = {DISPLAY_MSG_INVALIDATE, {-0x40000000, -0x40000000, 0x3FFFFFFF, 0x3FFFFFFF},
                     nullptr};
   (void)DisplayMsg_Post(&msg);
}
