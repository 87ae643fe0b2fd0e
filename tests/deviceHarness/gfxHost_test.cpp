/*
 * gfxHost_test.cpp --
 *
 *    The graphics adapter's host half: register defaults, modes applied
 *    and refused, the pitch lock, the dirty bitmap's end marker, the dirty
 *    scan (vectors, a property over random bitmaps and the guarded
 *    registers), the rationed refresh, the scheduled refresh, the
 *    interrupt line, the restored memory layout and the reset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/irq.h"
#include "qor/display/gfxHost.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/displayMem.h"

namespace {

int notified = 0;

class GfxHostTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      notified = 0;
      static const GfxHostHooks hooks = {nullptr, nullptr, nullptr, nullptr,
                                         [] { notified++; }};
      Gfx_SetHostHooks(&hooks);
      ad_ = Gfx_GetAdapter();
      ASSERT_TRUE(Gfx_InitHost(ad_));
      r_ = &ad_->regs;
   }
   void TearDown() override
   {
      (void)Gfx_ExitHost();
      Gfx_SetHostHooks(nullptr);
      DeviceHarness::TearDown();
   }
   void Mode(uint32_t w, uint32_t h, uint32_t bpp)
   {
      r_->reg[GFX_REG_WIDTH] = w;
      r_->reg[GFX_REG_HEIGHT] = h;
      r_->reg[GFX_REG_BITS_PER_PIXEL] = bpp;
      ASSERT_EQ(Gfx_ApplyMode(r_, true), 0);
   }
   static bool Bit(const GfxRegisters *r, uint32_t b) { return (r->dirty[b / 32] >> (b % 32)) & 1; }

   GfxAdapter *ad_ = nullptr;
   GfxRegisters *r_ = nullptr;
};

TEST_F(GfxHostTest, RegisterDefaults)
{
   const uint32_t *reg = r_->reg;
   EXPECT_EQ(r_->marker, 17u);
   EXPECT_EQ(reg[GFX_REG_ID], 0x90000000u);
   EXPECT_EQ(reg[GFX_REG_MEM_SIZE], 0x200000u);
   EXPECT_EQ(reg[GFX_REG_SCRATCH_SIZE], 64u);
   EXPECT_EQ(reg[GFX_REG_MEM_REGS],
             (reg[GFX_REG_CAPABILITIES] & GFX_CAP_EXTENDED_FIFO) != 0 ? 291u : 4u);
   EXPECT_EQ(reg[GFX_REG_GMR_MAX_IDS], 128u);
   EXPECT_EQ(reg[GFX_REG_GMR_MAX_DESCRIPTOR_LENGTH], 4096u);
   EXPECT_EQ(reg[GFX_REG_VRAM_SIZE], (uint32_t)DisplayMem_GetSize());
   EXPECT_GT(reg[GFX_REG_MAX_WIDTH], 0u);
   EXPECT_EQ(ad_->settings.weightThreshold, 80000u);
   EXPECT_EQ(ad_->settings.ticksVisible, 4u);
   EXPECT_EQ(ad_->settings.ticksHidden, 1u);
   EXPECT_EQ(ad_->settings.idleTickLimit, 2u);
   EXPECT_EQ(ad_->maxUpdateDelayCycles, 16666u);
   EXPECT_TRUE(ad_->visible);
}

TEST_F(GfxHostTest, ModesAreAppliedCheckedOrRefused)
{
   Mode(1024, 768, 32);
   EXPECT_EQ(r_->reg[GFX_REG_DEPTH], 24u);
   EXPECT_EQ(r_->reg[GFX_REG_BYTES_PER_LINE], 4096u);
   EXPECT_EQ(r_->reg[GFX_REG_FB_SIZE], 4096u * 768);
   EXPECT_EQ(r_->reg[GFX_REG_RED_MASK], 0xFF0000u);
   EXPECT_EQ(DisplayMem_GetAdapter()->width, 1024u);
   r_->reg[GFX_REG_CAPABILITIES] |= GFX_CAP_PITCH_LOCK;

   struct Case {
      const char *name;
      uint32_t index, value;
      int result;
   } cases[] = {
      {"unchanged", GFX_REG_WIDTH, 1024, 0},
      {"a pitch locked since", GFX_REG_PITCH_LOCK, 5120, 1},
      {"a changed depth", GFX_REG_DEPTH, 16, 1},
      {"changed masks", GFX_REG_RED_MASK, 0xF800, 1},
      {"above the maximum width", GFX_REG_WIDTH, 100000, 2},
      {"a depth the mode services refuse", GFX_REG_DEPTH, 12, 2},
   };
   for (const Case &c : cases) {
      uint32_t saved[GFX_REG_COUNT];
      memcpy(saved, r_->reg, sizeof saved);
      r_->reg[c.index] = c.value;
      EXPECT_EQ(Gfx_ApplyMode(r_, false), c.result) << c.name;
      memcpy(r_->reg, saved, sizeof saved);
   }
   r_->reg[GFX_REG_BITS_PER_PIXEL] = 12;
   EXPECT_EQ(Gfx_ApplyMode(r_, true), 2);
   r_->reg[GFX_REG_BITS_PER_PIXEL] = 32;
   r_->reg[GFX_REG_HEIGHT] = r_->reg[GFX_REG_MAX_HEIGHT] + 1;
   EXPECT_EQ(Gfx_ApplyMode(r_, true), 2);
}

TEST_F(GfxHostTest, APitchLockForcesThePitch)
{
   r_->reg[GFX_REG_CAPABILITIES] |= GFX_CAP_PITCH_LOCK;
   r_->reg[GFX_REG_PITCH_LOCK] = 5120;
   Mode(1024, 768, 32);
   EXPECT_EQ(r_->reg[GFX_REG_BYTES_PER_LINE], 5120u);
   EXPECT_EQ(r_->reg[GFX_REG_FB_SIZE], 5120u * 768);
   // Without the capability the lock is ignored.
   r_->reg[GFX_REG_CAPABILITIES] &= ~(uint32_t)GFX_CAP_PITCH_LOCK;
   Mode(1024, 768, 32);
   EXPECT_EQ(r_->reg[GFX_REG_BYTES_PER_LINE], 4096u);
}

TEST_F(GfxHostTest, TheEndMarkerFollowsTheFramebuffer)
{
   ASSERT_GE(r_->reg[GFX_REG_VRAM_SIZE], 16u << 20);
   // 2048 x 2048 x 32: 16 MB.
   r_->reg[GFX_REG_MAX_WIDTH] = r_->reg[GFX_REG_MAX_HEIGHT] = 2048;
   memset(r_->dirty, 0xFF, sizeof r_->dirty);
   Mode(2048, 2048, 32);
   EXPECT_FALSE(Bit(r_, 4096));
   EXPECT_TRUE(Bit(r_, 4097));
   // 2048 x 1024 x 32: 8 MB.
   memset(r_->dirty, 0xFF, sizeof r_->dirty);
   Mode(2048, 1024, 32);
   EXPECT_FALSE(Bit(r_, 2048));
   EXPECT_TRUE(Bit(r_, 2049));
   for (uint32_t b = 2050; b < 2080; b++) {
      EXPECT_FALSE(Bit(r_, b)) << b;
   }
   EXPECT_TRUE(Bit(r_, 2080));   // the next word is not touched
}

TEST_F(GfxHostTest, DirtyScanVectors)
{
   r_->reg[GFX_REG_MAX_WIDTH] = 2560;
   struct Case {
      const char *name;
      uint32_t width, height;
      std::vector<uint32_t> pages;
      Rect damage;
   } cases[] = {
      {"two pages, two rows", 1024, 768, {0, 1}, {0, 0, 1024, 2}},
      {"a run inside one row", 2048, 100, {1}, {1024, 0, 2048, 1}},
      {"runs of one band merge", 2560, 100, {0, 2}, {0, 0, 2560, 2}},
      {"cut at the height", 1024, 3, {1, 2, 3, 4}, {0, 1, 1024, 3}},
   };
   for (const Case &c : cases) {
      Mode(c.width, c.height, 32);
      memset(r_->dirty, 0, sizeof(uint32_t) * 128);
      for (uint32_t p : c.pages) {
         Gfx_MarkDirtyPage(r_, p);
      }
      ad_->damage = Rect{};
      EXPECT_TRUE(Gfx_ScanDirty(r_)) << c.name;
      EXPECT_EQ(ad_->damage.left, c.damage.left) << c.name;
      EXPECT_EQ(ad_->damage.top, c.damage.top) << c.name;
      EXPECT_EQ(ad_->damage.right, c.damage.right) << c.name;
      EXPECT_EQ(ad_->damage.bottom, c.damage.bottom) << c.name;
      EXPECT_EQ(r_->updateWeight, ad_->settings.weightThreshold) << c.name;
      EXPECT_FALSE(Gfx_ScanDirty(r_)) << c.name;   // nothing pending any more
   }
}

TEST_F(GfxHostTest, TheDamageCoversEveryDirtyByteInsideTheMode)
{
   std::mt19937 rng(11);
   const uint32_t sizes[][3] = {{640, 480, 32}, {800, 600, 16}, {1024, 768, 32}, {333, 77, 16}};
   for (int round = 0; round < 40; round++) {
      const uint32_t *s = sizes[round % 4];
      Mode(s[0], s[1], s[2]);
      memset(r_->dirty, 0, sizeof(uint32_t) * 128);
      uint32_t pages = r_->reg[GFX_REG_FB_SIZE] / 4096;
      std::vector<uint32_t> dirty;
      int want = 1 + (int)(rng() % 6);
      for (int i = 0; i < want; i++) {
         uint32_t p = rng() % pages;
         Gfx_MarkDirtyPage(r_, p);
         dirty.push_back(p);
      }
      ad_->damage = Rect{};
      ASSERT_TRUE(Gfx_ScanDirty(r_));
      const Rect &d = ad_->damage;
      EXPECT_GE(d.left, 0);
      EXPECT_GE(d.top, 0);
      EXPECT_LE(d.right, (int32_t)s[0]);
      EXPECT_LE(d.bottom, (int32_t)s[1]);
      uint32_t pitch = r_->reg[GFX_REG_BYTES_PER_LINE], bpp = s[2] / 8;
      for (uint32_t p : dirty) {
         for (uint64_t byte = (uint64_t)p * 4096; byte < (uint64_t)(p + 1) * 4096; byte += bpp) {
            uint32_t y = (uint32_t)(byte / pitch), x = (uint32_t)(byte % pitch / bpp);
            if (x >= s[0] || y >= s[1]) {
               continue;
            }
            ASSERT_TRUE((int32_t)x >= d.left && (int32_t)x < d.right && (int32_t)y >= d.top &&
                        (int32_t)y < d.bottom)
               << "round " << round << " page " << p << " pixel " << x << "," << y;
         }
      }
   }
}

TEST_F(GfxHostTest, BadRegistersScanNothing)
{
   Mode(1024, 768, 32);
   struct Case {
      const char *name;
      uint32_t index, value;
   } cases[] = {
      {"offset past the framebuffer", GFX_REG_FB_OFFSET, 64u << 20},
      {"offset at the end", GFX_REG_FB_OFFSET, 4096u * 768},
      {"pitch 0", GFX_REG_BYTES_PER_LINE, 0},
      {"no pixel size", GFX_REG_BITS_PER_PIXEL, 4},
   };
   for (const Case &c : cases) {
      uint32_t saved = r_->reg[c.index];
      r_->reg[c.index] = c.value;
      Gfx_MarkDirtyPage(r_, 3);
      ad_->damage = Rect{};
      EXPECT_FALSE(Gfx_ScanDirty(r_)) << c.name;
      EXPECT_TRUE(Rect_IsEmpty(&ad_->damage)) << c.name;
      r_->reg[c.index] = saved;
   }
}

TEST_F(GfxHostTest, RefreshTicksAreRationed)
{
   Mode(640, 480, 32);
   struct Case {
      const char *name;
      bool visible, fifo, dirtyEachTick;
      uint32_t weight;
      int ticksToProcess;   // 0: never within 8 ticks
   } cases[] = {
      {"no weight", true, false, true, 0, 0},
      {"the threshold at once", true, false, true, 80000, 1},
      {"visible limit", true, false, true, 1, 4},
      {"hidden limit", false, false, true, 1, 1},
      {"idle ticks", true, false, false, 1, 2},
      {"FIFO in use, visible", true, true, false, 0, 4},
   };
   for (const Case &c : cases) {
      Gfx_SetVisible(c.visible);
      r_->fifoInUse = c.fifo;
      ad_->tickCount = ad_->idleTicks = 0;
      notified = 0;
      int processedAt = 0;
      for (int tick = 1; tick <= 8 && processedAt == 0; tick++) {
         r_->updateWeight = c.weight;
         r_->dirtyPending = c.dirtyEachTick;
         (void)Gfx_RefreshTick(ad_, nullptr);
         bool processed = c.fifo ? ad_->tickCount == 0 : notified > 0;
         if (processed) {
            processedAt = tick;
         }
      }
      EXPECT_EQ(processedAt, c.ticksToProcess) << c.name;
   }
   r_->fifoInUse = 0;
   Gfx_SetVisible(true);
}

TEST_F(GfxHostTest, OneScheduledRefreshAtATime)
{
   Mode(640, 480, 32);
   Gfx_ScheduleRefresh(ad_);
   Gfx_ScheduleRefresh(ad_);
   EXPECT_EQ(ad_->refreshScheduled, 1u);
   Advance(10);
   EXPECT_EQ(ad_->refreshScheduled, 0u);
   EXPECT_EQ(notified, 1);
   Gfx_ScheduleRefresh(ad_);
   Advance(10);
   EXPECT_EQ(notified, 2);
}

TEST_F(GfxHostTest, TheInterruptFollowsTheMaskAndOnlyTheStatusWhileRecording)
{
   r_->irqLine = 11;
   r_->reg[GFX_REG_IRQ_MASK] = 0x2;
   Irq_Reset();
   Gfx_RaiseInterrupt(r_, 0x1);
   EXPECT_EQ(Irq_IsaLevel(11), 0u);
   Gfx_RaiseInterrupt(r_, 0x2);
   EXPECT_EQ(Irq_IsaLevel(11), 1u);
   EXPECT_EQ(r_->irqStatus, 3u);
   r_->irqStatus = 0;
   Gfx_RaiseInterrupt(r_, 0x1);
   EXPECT_EQ(Irq_IsaLevel(11), 0u);

   StartRecording();
   Gfx_RaiseInterrupt(r_, 0x2);
   EXPECT_EQ(r_->irqStatus, 3u);
   EXPECT_EQ(Irq_IsaLevel(11), 0u);   // only the status
   Gfx_ResyncInterrupt(r_);
   EXPECT_EQ(Irq_IsaLevel(11), 1u);
   StopRecordReplay();
}

TEST_F(GfxHostTest, ARestoredLayoutLargerThanTheMemoryIsRefused)
{
   Mode(1024, 768, 32);
   uint32_t saved[GFX_REG_COUNT];
   memcpy(saved, r_->reg, sizeof saved);
   EXPECT_EQ(Gfx_SetMemoryLayout(1024, 768, (uint32_t)ad_->vramSize + 1), 1);
   EXPECT_EQ(memcmp(saved, r_->reg, sizeof saved), 0);
   EXPECT_EQ(Gfx_SetMemoryLayout(1024, 768, (uint32_t)ad_->vramSize), 0);
   EXPECT_EQ(r_->reg[GFX_REG_MAX_WIDTH], 1024u);
   r_->reg[GFX_REG_DEPTH] = 16;
   EXPECT_EQ(Gfx_SetMemoryLayout(1024, 768, (uint32_t)ad_->vramSize), 2);
   r_->reg[GFX_REG_DEPTH] = 24;
   EXPECT_EQ(Gfx_SetMemoryLayout(800, 600, (uint32_t)ad_->vramSize), 3);   // 1024 > 800
   uint32_t w, h;
   Gfx_GetMaxSize(&w, &h);
   EXPECT_EQ(w, 800u);
}

TEST_F(GfxHostTest, AResetZeroesTheMemory)
{
   Mode(640, 480, 32);
   ad_->vram[100] = 0x77;
   Gfx_Reset(false);
   EXPECT_EQ(ad_->vram[100], 0x77);
   Gfx_Reset(true);
   EXPECT_EQ(ad_->vram[100], 0);
}

}  // namespace
