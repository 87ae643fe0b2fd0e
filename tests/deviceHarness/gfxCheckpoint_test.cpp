/*
 * gfxCheckpoint_test.cpp --
 *
 *    The graphics adapter's checkpoint record: a full round trip byte for
 *    byte, the FIFO command words' range (vectors and the guest's bad
 *    control words), the cursor image bound, the restored memory layout
 *    and the capability question.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/devices/display/gfxCheckpoint.h"
#include "qor/display/displayLayer.h"
#include "qor/display/gfxHost.h"
#include "qor/state/checkpoint.h"
#include "thread/vthread.h"

namespace {

// A path that cannot be opened gives an empty string and no error, so two missing files would
// compare equal; callers therefore assert first that the saves worked.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test starts with a live adapter, enabled at 1024x768 with 32 bits per pixel. Save and
// Restore both run Gfx_Checkpoint on it, and the context they are called with decides the
// direction, so a test changes the adapter, saves, starts or alters it again and restores.
class GfxCheckpointTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      Display_SetMainThread(VThread_GetCurrentId());   // the test's thread plays the main thread
      Start("");
   }
   void Start(const std::string &settings)
   {
      // SetUp makes the first call, when there is no adapter yet. A later call from a test must
      // take the old host down before the settings are loaded and the host is brought up again.
      if (ad_ != nullptr) {
         (void)Gfx_ExitHost();
      }
      LoadSettings(settings);
      ad_ = Gfx_GetAdapter();
      ASSERT_TRUE(Gfx_InitHost(ad_));
      ASSERT_TRUE(Gfx_EnsureFifoMemory(ad_));
      ad_->regs.reg[GFX_REG_WIDTH] = 1024;
      ad_->regs.reg[GFX_REG_HEIGHT] = 768;
      ad_->regs.reg[GFX_REG_BITS_PER_PIXEL] = 32;
      // The mode is applied from the register block, so width, height and depth have to be written
      // before this call.
      ASSERT_EQ(Gfx_ApplyMode(&ad_->regs, true), 0);
      ad_->regs.reg[GFX_REG_ENABLE] = 1;
   }
   void TearDown() override
   {
      (void)Gfx_ExitHost();
      Display_SetMainThread(1);
      DeviceHarness::TearDown();
   }
   uint32_t *Fifo() { return reinterpret_cast<uint32_t *>(ad_->fifo); }
   // The first four FIFO words are the ring's control words. All four are byte offsets into the
   // FIFO, so a test divides by 4 to get a word index.
   void Ring(uint32_t min, uint32_t max, uint32_t next, uint32_t stop)
   {
      Fifo()[0] = min;
      Fifo()[1] = max;
      Fifo()[2] = next;
      Fifo()[3] = stop;
      ad_->regs.fifoInUse = 1;
   }
   int Save(const std::string &path, int kind = CHECKPOINT_KIND_SUSPEND)
   {
      // -100 is none of the results the tests expect, so a callback that never ran cannot pass for
      // a real answer. The callback itself returns true whatever Gfx_Checkpoint said, which leaves
      // the verdict to the caller.
      int r = -100;
      EXPECT_TRUE(SaveCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
         ctx->kind = kind;
         r = Gfx_Checkpoint(ctx, ad_);
         return true;
      }));
      return r;
   }
   int Restore(const std::string &path)
   {
      int r = -100;
      // The outcome of RestoreCheckpoint is not checked here because some tests expect the restore
      // to fail; they look at Gfx_Checkpoint's own result instead.
      RestoreCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
         ctx->kind = CHECKPOINT_KIND_SUSPEND;
         r = Gfx_Checkpoint(ctx, ad_);
         return true;
      });
      return r;
   }
   std::string Path(const char *name) { return root_.path(name); }

   GfxAdapter *ad_ = nullptr;
};

TEST_F(GfxCheckpointTest, AFullRoundTripIsByteForByte)
{
   GfxRegisters &r = ad_->regs;
   for (uint32_t i = 0; i < 256; i++) {
      // Each channel follows a different rule, so swapped channels show up: entry 200 holds 200,
      // 55 and 100.
      r.palette[i] = (i << 16) | ((255 - i) << 8) | (i / 2);
   }
   for (uint32_t i = 0; i < 64; i++) {
      r.scratch[i] = 0x5C000000 | i;
   }
   for (uint64_t i = 0; i < ad_->vramSize; i += 4096) {
      ad_->vram[i] = (uint8_t)(i >> 12);   // a sparse pattern compresses well
   }
   // The ring covers words 291 (1164 / 4) to 1023, which the loop below fills with their own
   // index. Data is pending from word 375 (1500 / 4) up to word 499, and word 375 is the one
   // checked after the restore.
   Ring(1164, 4096, 2000, 1500);
   for (uint32_t i = 291; i < 1024; i++) {
      Fifo()[i] = 0xC0DE0000 | i;
   }
   ad_->cursorImage.present = 1;
   ad_->cursorImage.command = 22;
   ad_->cursorImage.paramCount = 3;
   ad_->cursorImage.params[2] = 77;
   // dataSize counts 32-bit words, not bytes: 0x42000 bytes are 67584 words. Only the last word is
   // marked, so an image restored too short is noticed.
   ad_->cursorImage.dataSize = 0x42000 / 4;   // AND and XOR masks of 0x42000 bytes
   ad_->cursorImage.image = static_cast<uint32_t *>(calloc(1, 0x42000));
   ad_->cursorImage.image[0x42000 / 4 - 1] = 0xFEEDu;
   ASSERT_EQ(Save(Path("a.ckpt")), 1);

   /* A fresh adapter takes it all back. */
   Start("");
   ASSERT_EQ(Restore(Path("a.ckpt")), 1);
   EXPECT_EQ(ad_->regs.palette[200], (200u << 16) | (55u << 8) | 100u);
   EXPECT_EQ(ad_->regs.scratch[63], 0x5C00003Fu);
   EXPECT_EQ(ad_->vram[4096 * 3], 3);
   EXPECT_EQ(Fifo()[1500 / 4], 0xC0DE0000u | 375);
   ASSERT_NE(ad_->cursorImage.image, nullptr);
   EXPECT_EQ(ad_->cursorImage.image[0x42000 / 4 - 1], 0xFEEDu);
   EXPECT_EQ(ad_->cursorImage.params[2], 77u);
   // Saving the restored adapter again and comparing the files also covers saved state that has no
   // expectation of its own above.
   ASSERT_EQ(Save(Path("b.ckpt")), 1);
   EXPECT_TRUE(ReadFile(Path("a.ckpt")) == ReadFile(Path("b.ckpt")));
}

TEST_F(GfxCheckpointTest, TheCommandWordsSavedFollowTheRing)
{
   // The ring values are in bytes, first and count in words. A valid range starts at stop / 4 and
   // holds the pending words plus six more, but at most one less than the ring's size. With 2
   // words pending that is 8. The full ring has 733 words and 732 pending, so the count stays 732.
   // From word 1022 six words run over 1022 and 1023 and go on at 291. The two quiet snapshot
   // kinds leave out the extra six.
   struct Case {
      const char *name;
      uint32_t min, max, next, stop;
      int kind;
      bool valid;
      uint32_t first, count;
   } cases[] = {
      {"nothing pending", 1164, 4096, 2000, 2000, CHECKPOINT_KIND_SUSPEND, true, 500, 6},
      {"nothing pending, kind 4", 1164, 4096, 2000, 2000, CHECKPOINT_KIND_SNAPSHOT_QUIET, true,
       500, 0},
      {"nothing pending, kind 5", 1164, 4096, 2000, 2000, CHECKPOINT_KIND_SNAPSHOT_QUIET2, true,
       500, 0},
      {"a full ring", 1164, 4096, 1996, 2000, CHECKPOINT_KIND_SUSPEND, true, 500,
       (4096 - 1164) / 4 - 1},
      {"six words wrap at max", 1164, 4096, 4088, 4088, CHECKPOINT_KIND_SUSPEND, true, 1022, 6},
      {"two words pending", 1164, 4096, 2008, 2000, CHECKPOINT_KIND_SUSPEND, true, 500, 8},
      {"max past the FIFO", 1164, 0x400000, 2000, 2000, CHECKPOINT_KIND_SUSPEND, false, 0, 0},
      {"min = max", 4096, 4096, 4096, 4096, CHECKPOINT_KIND_SUSPEND, false, 0, 0},
      {"min below 16", 8, 4096, 2000, 2000, CHECKPOINT_KIND_SUSPEND, false, 0, 0},
      {"unaligned next", 1164, 4096, 2001, 2000, CHECKPOINT_KIND_SUSPEND, false, 0, 0},
      {"stop outside", 1164, 4096, 2000, 4096, CHECKPOINT_KIND_SUSPEND, false, 0, 0},
   };
   for (const Case &k : cases) {
      Ring(k.min, k.max, k.next, k.stop);
      uint32_t first = 0, count = 0;
      ASSERT_EQ(Gfx_FifoSavedRange(ad_, k.kind, &first, &count), k.valid) << k.name;
      if (k.valid) {
         EXPECT_EQ(first, k.first) << k.name;
         EXPECT_EQ(count, k.count) << k.name;
      }
   }
   /* Bad control words save and restore no command word (and touch nothing outside). */
   Ring(1164, 0x7FFFFFFC, 0x7FFFFFF0, 0x7FFFFFF0);
   ASSERT_EQ(Save(Path("bad.ckpt")), 1);
   bool any = true;
   RestoreCheckpoint(Path("bad.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      // Looks for command words both at the index the bad stop value would give and at the start
      // of the FIFO.
      any = Checkpoint_HasItem(ctx, "fifoCmd", 0x7FFFFFF0 / 4, -1) ||
            Checkpoint_HasItem(ctx, "fifoCmd", 0, -1);
      return true;
   });
   EXPECT_FALSE(any);
   ASSERT_EQ(Restore(Path("bad.ckpt")), 1);
}

TEST_F(GfxCheckpointTest, AHugeCursorFailsTheRestoreWithoutAnAllocation)
{
   ASSERT_EQ(Save(Path("a.ckpt")), 1);
   ASSERT_TRUE(SaveCheckpoint(Path("cursor.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      EXPECT_EQ(Gfx_Checkpoint(ctx, ad_), 1);
      return true;
   }));
   /* The same state with a cursor claiming 2^31 words. */
   ad_->cursorImage.present = 1;
   // 2^31 words of 4 bytes are 8589934592 bytes. That product does not fit in 32 bits, where it
   // would wrap to 0, so the size in the expected log line also shows that the limit is tested on
   // the wide value.
   ad_->cursorImage.dataSize = 0x80000000u;
   ad_->cursorImage.image = nullptr;   // saving writes no image without one
   ASSERT_EQ(Save(Path("huge.ckpt")), 1);
   // Clears the live claim, so that the null image checked after the restore belongs to an empty
   // cursor.
   ad_->cursorImage = GfxCursorImage{};
   EXPECT_EQ(Restore(Path("huge.ckpt")), 0);
   EXPECT_EQ(ad_->cursorImage.image, nullptr);
   EXPECT_NE(LogText().find("cursor image of 8589934592 bytes is too large"), std::string::npos);
}

TEST_F(GfxCheckpointTest, ALargerSavedVramFailsUnlessADisabledAdapterHasTheOverride)
{
   uint32_t size = ad_->regs.reg[GFX_REG_VRAM_SIZE];
   // Only the register is doubled; the adapter's vramSize is not touched here. The checkpoint thus
   // claims twice the memory the adapter started with.
   ad_->regs.reg[GFX_REG_VRAM_SIZE] = size * 2;
   // This 0 goes into the checkpoint. Start sets the live register back to 1 before the second
   // restore, so the disabled state is found in the saved registers.
   ad_->regs.reg[GFX_REG_ENABLE] = 0;
   ASSERT_EQ(Save(Path("big.ckpt")), 1);
   EXPECT_EQ(Restore(Path("big.ckpt")), -2);
   Start("svga.ignoreRestoredLayout = \"TRUE\"\n");
   EXPECT_EQ(Restore(Path("big.ckpt")), 1);
   EXPECT_EQ(ad_->regs.reg[GFX_REG_VRAM_SIZE], size * 2);
}

TEST_F(GfxCheckpointTest, UnknownCapabilitiesAskAndEachAnswerDoesWhatItSays)
{
   ad_->regs.reg[GFX_REG_CAPABILITIES] |= 1;
   ASSERT_EQ(Save(Path("caps.ckpt")), 1);
   struct Case {
      const char *answer;
      int result;
   } cases[] = {{"Cancel", -2}, {"Continue", 1}};
   for (const Case &k : cases) {
      // The setting answers the question in advance, so the restore does not wait for a user. Each
      // answer gets a restarted adapter, because the settings are loaded in Start.
      Start(std::string("answer.svga.restore.unknownCapabilities = \"") + k.answer + "\"\n");
      EXPECT_EQ(Restore(Path("caps.ckpt")), k.result) << k.answer;
   }
   EXPECT_NE(LogText().find("are not all known here"), std::string::npos);
}

}  // namespace
