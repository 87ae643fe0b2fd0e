/*
 * vgaRender_test.cpp --
 *
 *    The VGA renderer over a register record and video memory filled as
 *    the port logic would: text cells (glyph bits, 9-dot cells and line
 *    graphics, blinking, the cursor), the planar and 256-colour redraws,
 *    the pending mode change, the rationed update and the checkpoint.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/display/displayLayer.h"
#include "qor/display/vgaRender.h"
#include "qor/input/screenView.h"
#include "qor/state/checkpoint.h"

namespace {

// Row-major, 740 pixels to a row. The tests refill it with 0xDEADBEEF, so a pixel that still holds
// that value has had no tile drawn over it since.
std::vector<uint32_t> screen;   // 740 x 480
int tiles = 0;

// Stands in for the display: counts tiles and copies their pixels into screen. A failed ASSERT
// here returns from Sink alone, so the renderer carries on and the test is still marked as failed.
void
Sink(const Rect *r, const uint32_t *pixels)
{
   tiles++;
   ASSERT_LE(r->right - r->left, 64);
   ASSERT_LE(r->bottom - r->top, 64);
   for (int32_t y = r->top; y < r->bottom; y++) {
      for (int32_t x = r->left; x < r->right; x++) {
         ASSERT_TRUE(x >= 0 && x < 740 && y >= 0 && y < 480);
         // The source rows are 64 pixels apart even when the tile is narrower, as an 8-dot text
         // cell is.
         screen[(size_t)y * 740 + x] = pixels[(y - r->top) * 64 + (x - r->left)];
      }
   }
}

// Both refuse and keep no callback, so this scheduler never runs anything later and drawing stays
// tied to the calls a test makes.
bool NoSchedule(DisplayDeferredFn, void *, int64_t) { return false; }
bool NoRemove(DisplayDeferredFn, void *) { return false; }
const DisplayScheduler kNoScheduler = {NoSchedule, NoRemove};

// Recomputes the colour SetUp stores in DAC entry i: entry 15 holds 45, 11 and 41. As 3 is odd,
// the red part differs among any 64 consecutive entries, so a wrong index below 64 can't pass for
// the right one.
uint32_t
Dac(uint32_t i)
{
   uint32_t r = i * 3 % 64, g = i * 5 % 64, b = i * 7 % 64;
   return PixelField_Init6(r) << 16 | PixelField_Init6(g) << 8 | PixelField_Init6(b);
}

class VgaRenderTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      screen.assign(740 * 480, 0xDEADBEEF);
      tiles = 0;
      oldSched_ = Display_SetScheduler(&kNoScheduler);
      VgaRenderer_SetTileSink(Sink);
      ASSERT_TRUE(Vga_CreateDevice());
      s_ = Vga_GetState();
      mem_ = Vga_GetMemory();
      r_ = Vga_GetRenderer();
      for (uint32_t i = 0; i < 256; i++) {
         s_->dac[i][0] = (uint8_t)(i * 3 % 64);
         s_->dac[i][1] = (uint8_t)(i * 5 % 64);
         s_->dac[i][2] = (uint8_t)(i * 7 % 64);
      }
      // An identity palette: attribute colour n leads to DAC entry n, which lets the tests write
      // Dac(n) for the colour they expect.
      for (uint8_t e = 0; e < 16; e++) {
         s_->attr[e] = e;
      }
      s_->dacState[1] = 0xFF;
      s_->enabled = 1;
   }
   void TearDown() override
   {
      // The device goes first, while the sink and the scheduler it was created with are still
      // installed; the old scheduler comes back last.
      Vga_DestroyDevice();
      VgaRenderer_SetTileSink(nullptr);
      DisplayMsg_Sync();
      Display_SetScheduler(oldSched_);
      DeviceHarness::TearDown();
   }
   /* An 80 x 25 text screen of cellWidth-dot cells, 16 pixel rows each. */
   void Text(uint32_t cellWidth, uint32_t columns = 80)
   {
      s_->charWidth = cellWidth;
      s_->rowHeight = 16;
      // This register holds the row height less one, so it has to agree with rowHeight above.
      s_->crt[9] = 15;
      s_->displayWidth = columns;
      s_->increment = 1;
      s_->stride = columns;
      s_->charRows = 25;
      s_->screenWidth = columns * cellWidth;
      s_->screenHeight = 400;
      s_->fontDirty = 1;
      s_->paletteChange = 1;
      s_->dirtyWrites = 1;
      VgaRenderer_Update(r_);   // builds the palette and draws the screen once
      // The first draw is setup, so its tiles and pixels are thrown away and a test sees just what
      // it draws itself.
      tiles = 0;
      screen.assign(740 * 480, 0xDEADBEEF);
   }
   // Font data lies in plane 2, 32 bytes to a character whatever its height: 'A' (65) starts at
   // byte 2080 and uses 16. The direct write bypasses the port logic, hence the flag set by hand.
   void Glyph(uint8_t ch, const uint8_t rows[16])
   {
      memcpy(mem_ + 2 * VGA_PLANE_SIZE + ch * 32, rows, 16);
      s_->fontDirty = 1;
   }
   // Characters lie in plane 0 and attributes at the same offset in plane 1; with a stride of 80,
   // cell (3, 2) is offset 163. Nothing is marked dirty, so the caller must draw the cell or
   // request an update.
   void Cell(uint32_t c, uint32_t row, uint8_t ch, uint8_t attr)
   {
      uint32_t a = c + s_->stride * row;
      mem_[a] = ch;
      mem_[VGA_PLANE_SIZE + a] = attr;
   }
   uint32_t Px(uint32_t x, uint32_t y) const { return screen[(size_t)y * 740 + x]; }

   const DisplayScheduler *oldSched_ = nullptr;
   VgaState *s_ = nullptr;
   uint8_t *mem_ = nullptr;
   VgaRenderer *r_ = nullptr;
};

const uint8_t kA[16] = {0, 0, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0xC6, 0, 0, 0, 0};

TEST_F(VgaRenderTest, ATextCellDrawsItsGlyphInItsColours)
{
   Text(8);
   Glyph('A', kA);
   Cell(3, 2, 'A', 0x1E);   // yellow on blue
   VgaRenderer_DrawCell(r_, 3, 2);
   EXPECT_EQ(tiles, 1);
   // Mismatches are summed so that a bad cell gives one failure instead of up to 128.
   int wrong = 0;
   for (uint32_t y = 0; y < 16; y++) {
      for (uint32_t x = 0; x < 8; x++) {
         bool on = (kA[y] >> (7 - x) & 1) != 0;
         wrong += Px(24 + x, 32 + y) != (on ? Dac(14) : Dac(1));
      }
   }
   EXPECT_EQ(wrong, 0);
   EXPECT_EQ(Px(32, 32), 0xDEADBEEFu);   // nothing beyond the cell
}

TEST_F(VgaRenderTest, NineDotCellsStopBeforeX740)
{
   // 90 columns of 9 dots make 810 pixels, more than the 740 the sink accepts. Cell 81 covers x
   // 729 to 737 and fits; cell 82 would cover 738 to 746 and is dropped whole, not clipped to its
   // first two columns.
   Text(9, 90);
   Cell(81, 0, 'A', 0x07);
   Cell(82, 0, 'A', 0x07);
   VgaRenderer_DrawCell(r_, 81, 0);
   EXPECT_EQ(tiles, 1);
   EXPECT_NE(Px(729, 0), 0xDEADBEEFu);
   VgaRenderer_DrawCell(r_, 82, 0);
   EXPECT_EQ(tiles, 1);
   EXPECT_EQ(Px(738, 0), 0xDEADBEEFu);
}

TEST_F(VgaRenderTest, LineGraphicsRepeatTheEighthPixelOfC0ToDFOnly)
{
   Text(9);
   s_->attr[0x10] |= 0x04;
   // With all eight pixels set, the ninth column can differ only through the character code and
   // the line graphics bit.
   const uint8_t full[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
   Glyph(0xC4, full);
   Glyph(0xB3, full);
   Cell(0, 0, 0xC4, 0x1F);
   Cell(1, 0, 0xB3, 0x1F);
   VgaRenderer_DrawCell(r_, 0, 0);
   VgaRenderer_DrawCell(r_, 1, 0);
   EXPECT_EQ(Px(8, 5), Dac(15));    // the ninth column of 0xC4
   EXPECT_EQ(Px(17, 5), Dac(1));    // 0xB3's is the background
   s_->attr[0x10] &= ~0x04;
   VgaRenderer_DrawCell(r_, 0, 0);
   EXPECT_EQ(Px(8, 5), Dac(1));     // without line graphics
}

TEST_F(VgaRenderTest, ABlinkingCellShowsItsCharacterInPhaseOneOnly)
{
   s_->blinkEnabled = true;
   Text(8);
   s_->attr[0x10] |= 0x08;
   Glyph('A', kA);
   // 0x8F is the blink bit, background 0 and foreground 15. Pixel (3, 7) is set in the glyph,
   // since row 7 is 0xFE, so it shows which phase was drawn.
   Cell(0, 0, 'A', 0x8F);
   s_->blinkPhase = 0;
   VgaRenderer_DrawCell(r_, 0, 0);
   EXPECT_EQ(Px(3, 7), Dac(0));     // the foreground is the background
   EXPECT_TRUE(s_->blinkPending);
   VgaRenderer_BlinkTick(r_);       // phase 1: the pending cells are drawn
   EXPECT_EQ(s_->blinkPhase, 1);
   EXPECT_EQ(Px(3, 7), Dac(15));
   s_->attr[0x10] &= ~0x08;          // without blink enable the tick redraws nothing
   tiles = 0;
   VgaRenderer_BlinkTick(r_);
   EXPECT_EQ(tiles, 0);
}

TEST_F(VgaRenderTest, TheCursorCellIsInvertedOnItsScanLines)
{
   Text(8);
   Cell(5, 1, ' ', 0x07);
   s_->crt[0x0A] = 14;
   s_->crt[0x0B] = 15 | (1 << 5);   // skew 1
   // Address 45 over rows of 40 gives row 1, column 5, whereas the cell itself lies at memory
   // offset 85.
   s_->cursorAddress = 5 + 40;      // rows of stride / 2 cursor addresses
   s_->dirtyWrites = 80000;
   // The dirty area leaves out cell (5, 1), and Text() has wiped screen, so the background found
   // there shows that the update draws the cursor's cell regardless.
   s_->dirty = Rect{0, 0, 1, 1};
   VgaRenderer_Update(r_);
   EXPECT_EQ(s_->cursorCol, 5);
   EXPECT_EQ(s_->cursorRow, 1);
   uint32_t bg = Dac(0);
   EXPECT_EQ(Px(40, 16 + 13), bg);
   EXPECT_EQ(Px(40, 16 + 14), bg);               // column 0: before the skew
   EXPECT_EQ(Px(41, 16 + 14), bg ^ 0xFFFFFFu);
   EXPECT_EQ(Px(47, 16 + 15), bg ^ 0xFFFFFFu);
}

TEST_F(VgaRenderTest, PlanarAnd256ColourScreens)
{
   // 640 x 480 x 16 colours.
   s_->gfx[6] = 1;
   s_->attr[0x10] = 0x01;
   s_->screenWidth = 640;
   s_->screenHeight = 480;
   s_->displayWidth = 80;
   s_->stride = 80;
   s_->rowHeight = 1;
   s_->increment = 1;
   mem_[0] = 0x80;                    // pixel 0: planes 0 and 1
   mem_[VGA_PLANE_SIZE] = 0xC0;       // pixel 1: plane 1
   mem_[3 * VGA_PLANE_SIZE + 80] = 0x01;   // pixel (7, 1): plane 3
   s_->paletteChange = 1;
   VgaRenderer_Update(r_);
   // Plane n supplies bit n of the colour: planes 0 and 1 give 1 + 2 = 3, plane 1 alone 2, and
   // plane 3 alone 8.
   EXPECT_EQ(Px(0, 0), Dac(3));
   EXPECT_EQ(Px(1, 0), Dac(2));
   EXPECT_EQ(Px(2, 0), Dac(0));
   EXPECT_EQ(Px(7, 1), Dac(8));
   EXPECT_EQ(Px(639, 479), Dac(0));
   // 640 / 64 is 10 tiles across; 480 / 64 is 7.5, so an eighth row of tiles is 32 pixels high.
   EXPECT_EQ(tiles, 10 * 8);

   // 320 x 200 x 256 colours, doubled to 640 wide.
   s_->attr[0x10] = 0x41;
   s_->screenWidth = 640;
   s_->screenHeight = 200;
   for (uint32_t p = 0; p < 4; p++) {
      // Neighbouring pixels come from successive planes at one offset. Plane 2's byte, 30, is
      // pixel 2 and after doubling fills x 4 and 5.
      mem_[p * VGA_PLANE_SIZE] = (uint8_t)(10 * (p + 1));
   }
   s_->paletteChange = 1;
   VgaRenderer_Update(r_);
   for (uint32_t p = 0; p < 4; p++) {
      EXPECT_EQ(Px(2 * p, 0), Dac(10 * (p + 1))) << p;
      EXPECT_EQ(Px(2 * p + 1, 0), Dac(10 * (p + 1))) << p;
   }
}

TEST_F(VgaRenderTest, APendingModeChangeDefinesScreenZeroAndDrawsNothing)
{
   Topology_Init();
   GuestScreen other = {5, SCREEN_IN_DESKTOP, 10, 10, 100, 0};
   ASSERT_NE(Screen_Define(&other), nullptr);
   Text(8);
   s_->modeChange = 1;
   s_->dirtyWrites = 80000;
   // The whole screen is dirty as well, so an update that drew despite the mode change would show
   // up in tiles.
   s_->dirty = Rect{0, 0, 80, 25};
   VgaRenderer_Update(r_);
   EXPECT_EQ(tiles, 0);
   GuestScreen *s0 = Screen_Get(0);
   ASSERT_NE(s0, nullptr);
   EXPECT_EQ(s0->width, 640);
   EXPECT_EQ(s0->height, 400);
   EXPECT_EQ(s0->flags, 3u);
   EXPECT_EQ(Screen_Get(5), nullptr);
   VgaRenderer_Update(r_);   // the full redraw follows
   // Text is sent one cell to a tile. The test requests nothing between the two updates, so the
   // redraw comes from what the first one left pending.
   EXPECT_EQ(tiles, 80 * 25);
   Screen_RemoveAll();
   Topology_Exit();
}

TEST_F(VgaRenderTest, RedrawsWaitForTheThresholds)
{
   Text(8);
   struct Case {
      const char *name;
      uint32_t writes;
      bool wholeEachTick;
      // The tick on which dirtyWrites is found back at 0, which is how the renderer shows that it
      // has drawn. The cases share one renderer and each starts just after the previous one drew,
      // so their order matters.
      int renderedAt;
   } cases[] = {
      {"many writes", 80000, false, 1},
      {"ticks since the whole screen", 1, false, 2},
      {"tick count", 1, true, 4},
   };
   for (const Case &c : cases) {
      int at = 0;
      for (int tick = 1; tick <= 6 && at == 0; tick++) {
         // Set afresh on each tick, so writes don't add up and a case with 1 write has to be drawn
         // through a tick threshold.
         s_->dirtyWrites = c.writes;
         s_->wholeDirty = c.wholeEachTick;
         s_->dirty = Rect{0, 0, 1, 1};
         tiles = 0;
         VgaRenderer_Update(r_);
         if (s_->dirtyWrites == 0) {
            at = tick;
         }
      }
      EXPECT_EQ(at, c.renderedAt) << c.name;
   }
   s_->dirtyWrites = 0;
   tiles = 0;
   VgaRenderer_Update(r_);
   EXPECT_EQ(tiles, 0);   // nothing pending
   EXPECT_TRUE(VgaRenderer_SetSlowMode(true));
   EXPECT_TRUE(VgaRenderer_SetSlowMode(false));
   // The result tells whether the setting changed, so a repeated call gives false. The setting is
   // not tied to a renderer argument; this leaves it off.
   EXPECT_FALSE(VgaRenderer_SetSlowMode(false));
}

TEST_F(VgaRenderTest, TheCheckpointRestoresRegistersAndMemoryByteForByte)
{
   // A fixed seed gives the same bytes on each run, so a failure can be repeated.
   std::mt19937 rng(5);
   for (uint32_t i = 0; i < VGA_MEM_SIZE; i++) {
      mem_[i] = (uint8_t)rng();
   }
   auto fill = [&rng](uint8_t *p, size_t n) {
      for (size_t i = 0; i < n; i++) {
         p[i] = (uint8_t)rng();
      }
   };
   fill(s_->general, 3);
   fill(s_->attr, 21);
   fill(s_->seq, 5);
   fill(s_->gfx, 9);
   fill(s_->crt, 25);
   fill(&s_->dac[0][0], 768);
   fill(s_->dacState, 5);
   s_->reg32 = 0x12345678;
   s_->reg16[1] = 0xBEEF;
   // Copies, because s_ and mem_ point at the live device, which is cleared and then restored in
   // place.
   VgaState saved = *s_;
   std::vector<uint8_t> savedMem(mem_, mem_ + VGA_MEM_SIZE);
   std::string path = root_.path("vga.ckpt");
   ASSERT_TRUE(SaveCheckpoint(path, "vga", [](CheckpointCtx *ctx) { return Vga_Checkpoint(ctx); }));
   // Cleared so that a restore that did nothing would fail the comparisons.
   memset(mem_, 0, VGA_MEM_SIZE);
   memset(s_->attr, 0, sizeof s_->attr);
   memset(s_->dac, 0, sizeof s_->dac);
   s_->reg32 = 0;
   s_->reg16[1] = 0;
   ASSERT_TRUE(RestoreCheckpoint(path, "vga", [](CheckpointCtx *ctx) { return Vga_Checkpoint(ctx); }));
   EXPECT_EQ(memcmp(mem_, savedMem.data(), VGA_MEM_SIZE), 0);
   EXPECT_EQ(memcmp(s_->general, saved.general, 3), 0);
   EXPECT_EQ(memcmp(s_->attr, saved.attr, 21), 0);
   EXPECT_EQ(memcmp(s_->crt, saved.crt, 25), 0);
   EXPECT_EQ(memcmp(s_->dac, saved.dac, sizeof saved.dac), 0);
   EXPECT_EQ(s_->reg32, 0x12345678u);
   EXPECT_EQ(s_->reg16[1], 0xBEEF);
   // A restore leaves a mode change pending, so the next update defines the screen before anything
   // is drawn.
   EXPECT_TRUE(s_->modeChange);
}

}  // namespace
