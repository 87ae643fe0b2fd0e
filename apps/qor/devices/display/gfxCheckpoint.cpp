/*
 * gfxCheckpoint.cpp --
 *
 *    The graphics adapter's checkpoint record in both directions
 *    (gfxCheckpoint.h).
 */
#include "qor/devices/display/gfxCheckpoint.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/devices/display/gfxDevice.h"
#include "qor/display/gfx3d.h"
#include "qor/display/gfx3dCheckpoint.h"
#include "qor/display/gfxHost.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

// Saves and restores the graphics adapter through one path: the same item calls write the
// adapter's fields when saving and fill them in place when restoring. Gfx_Checkpoint drives it,
// from 3D state and registers to VRAM, FIFO, cursor and a final capability check. The order
// matters on a restore, because later steps use what earlier ones loaded: the registers give the
// VRAM length, and the FIFO flags and control words decide which commands are read. Quiet
// snapshots keep a checksum in place of the VRAM contents.
bool
Partial(const CheckpointCtx *ctx)
{
   return ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2;
}

uint32_t *
FifoWords(const GfxAdapter *ad)
{
   return reinterpret_cast<uint32_t *>(ad->fifo);
}

uint32_t
FifoWordCount(const GfxAdapter *ad)
{
   // Without FIFO memory the count is 0, which keeps the callers' loops and index tests away from
   // the null pointer.
   return ad->fifo != nullptr ? ad->fifoBytes / 4 : 0;
}

void
CheckpointPalette(CheckpointCtx *ctx, GfxAdapter *ad)
{
   bool saving = Checkpoint_IsSaving(ctx);
   for (int32_t e = 0; e < 256; e++) {
      uint32_t &entry = ad->regs.palette[e];
      for (int32_t c = 0; c < 3; c++) {
         // The shifts are 16, 8 and 0, so an entry of 0x112233 is saved as 0x11, 0x22 and 0x33. A
         // component the checkpoint lacks leaves its byte of the entry as it was.
         int shift = 16 - 8 * c;   // red, green, blue
         uint16_t component = (uint16_t)((entry >> shift) & 0xFF);
         if (Checkpoint_Item16(ctx, "palette", e, c, &component) && !saving) {
            entry = (entry & ~(0xFFu << shift)) | (uint32_t)(component & 0xFF) << shift;
         }
      }
   }
   if (!saving) {
      /* The refresh path reads the weight concurrently. */
      __atomic_add_fetch(&ad->regs.updateWeight, 1, __ATOMIC_SEQ_CST);
      // A restore changes the entries behind the refresh path's back, so the palette is marked
      // dirty once all 256 are in.
      ad->regs.paletteDirty = 1;
   }
}

/* Item 9: the VRAM while the adapter is enabled. */
bool
CheckpointVram(CheckpointCtx *ctx, GfxAdapter *ad)
{
   // On a restore the enable register already holds the saved value, so saving and restoring skip
   // the contents in the same case.
   if (ad->regs.reg[GFX_REG_ENABLE] == 0 || ad->vram == nullptr) {
      return true;
   }
   uint64_t length = ad->regs.reg[GFX_REG_VRAM_SIZE];
   // The register may ask for more than was allocated; the limit keeps the checksum and the block
   // inside ad->vram.
   if (length > ad->vramSize) {
      length = ad->vramSize;
   }
   // On a restore the stored digest lands in the local variable and is dropped, leaving the VRAM
   // as it is.
   if (Partial(ctx)) {
      uint32_t digest = (uint32_t)crc32(0, ad->vram, (uInt)length);
      Checkpoint_Item32(ctx, "vramDigest", -1, -1, &digest);
      return true;
   }
   void *buffer = ad->vram;
   int r = Checkpoint_BlockCompressed(ctx, "vram", -1, -1, &buffer, &length, 0, 0);
   // A save needs a positive result; a restore also accepts 0 and fails on negative values.
   return r > 0 || (!Checkpoint_IsSaving(ctx) && r == 0);
}

}  // namespace

void
Gfx_CheckpointFifo(CheckpointCtx *ctx, GfxAdapter *ad)
{
   uint32_t *w = FifoWords(ad);
   uint32_t words = FifoWordCount(ad);
   // The four ring control words go first because a restore needs the loaded minimum to know how
   // many registers follow, and all four to find the commands.
   for (uint32_t i = 0; i < 4 && i < words; i++) {
      Checkpoint_Item32(ctx, "fifoReg", (int32_t)i, -1, &w[i]);
   }
   // The minimum is a byte offset, so dividing by 4 gives the first ring word, where the registers
   // must end. The cap bounds a large minimum.
   uint32_t last = words >= 1 ? w[GFX_FIFO_MIN] / 4 : 0;
   if (last > GFX_FIFO_SAVED_REGISTERS) {
      last = GFX_FIFO_SAVED_REGISTERS;
   }
   for (uint32_t i = 4; i < last && i < words; i++) {
      Checkpoint_Item32(ctx, "fifoReg", (int32_t)i, -1, &w[i]);
   }
   if (ad->regs.fifoInUse == 0) {
      return;
   }
   uint32_t first, count;
   if (!Gfx_FifoSavedRange(ad, ctx->kind, &first, &count)) {
      if (w != nullptr && words >= 4) {
         Log_Message("SVGA: FIFO control words min 0x%" PRIx32 " max 0x%" PRIx32 " next 0x%" PRIx32
                     " stop 0x%" PRIx32 " are not a ring; no commands in the checkpoint.\n",
                     w[0], w[1], w[2], w[3]);
      }
      return;
   }
   uint32_t min = w[GFX_FIFO_MIN] / 4, max = w[GFX_FIFO_MAX] / 4;
   // Walks the ring from first and steps from the last word before max back to min. With min 4,
   // max 10, first 8 and count 4 it visits words 8, 9, 4 and 5. The word index is part of the
   // item, so a restore puts a command back at the same place.
   for (uint32_t k = 0, i = first; k < count; k++) {
      if (i < words) {   // always inside a valid ring
         Checkpoint_Item32(ctx, "fifoCmd", (int32_t)i, -1, &w[i]);
      }
      i = i + 1 == max ? min : i + 1;
   }
}

bool
Gfx_CheckpointCursor(CheckpointCtx *ctx, GfxAdapter *ad)
{
   GfxCursorImage &c = ad->cursorImage;
   bool saving = Checkpoint_IsSaving(ctx);
   // The adapter owns the image, so the old one is freed before the fields are reset; otherwise
   // the reset would lose the pointer.
   if (!saving) {
      free(c.image);
      c = GfxCursorImage{};
   }
   Checkpoint_Item8(ctx, "cursorPresent", -1, -1, &c.present);
   if (c.present == 0) {
      return true;
   }
   Checkpoint_Item32(ctx, "cursorCommand", -1, -1, &c.command);
   Checkpoint_Item32(ctx, "cursorParamCount", -1, -1, &c.paramCount);
   // The count may come from the checkpoint, so it is limited before it bounds the loop over
   // params.
   if (c.paramCount > 64) {
      c.paramCount = 64;
   }
   for (uint32_t i = 0; i < c.paramCount; i++) {
      Checkpoint_Item32(ctx, "cursorParam", (int32_t)i, -1, &c.params[i]);
   }
   Checkpoint_Item32(ctx, "cursorDataSize", -1, -1, &c.dataSize);
   Checkpoint_Item32(ctx, "cursorWordCount", -1, -1, &c.wordCount);
   // The 64-bit product matters: a dataSize of 0x40000000 gives 4 GiB here, where 32 bits would
   // wrap to 0 and pass the size test.
   uint64_t bytes = 4 * (uint64_t)c.dataSize;
   if (!saving) {
      if (bytes > GFX_CURSOR_MAX_BYTES) {
         Log_Message("SVGA: the checkpoint's cursor image of %" PRIu64 " bytes is too large; "
                     "the restore fails.\n", bytes);
         c.present = 0;
         return false;
      }
      // At least one byte is requested, so a null result means a failed allocation even for an
      // empty image. Both failure paths clear present, leaving no cursor that lacks its image.
      c.image = static_cast<uint32_t *>(calloc(1, bytes != 0 ? bytes : 1));
      if (c.image == nullptr) {
         c.present = 0;
         return false;
      }
   }
   if (c.image != nullptr && bytes <= GFX_CURSOR_MAX_BYTES) {
      Checkpoint_Block(ctx, "cursorImage", -1, -1, c.image, bytes, -1);
   }
   return true;
}

bool
Gfx_FifoSavedRange(const GfxAdapter *ad, int kind, uint32_t *first, uint32_t *count)
{
   const uint32_t *w = FifoWords(ad);
   uint32_t words = FifoWordCount(ad);
   if (w == nullptr || words < 4) {
      return false;
   }
   uint32_t minB = w[GFX_FIFO_MIN], maxB = w[GFX_FIFO_MAX];
   uint32_t nextB = w[GFX_FIFO_NEXT], stopB = w[GFX_FIFO_STOP];
   // A minimum of at least 16 bytes keeps the ring clear of its four control words. next and stop
   // must lie in [min, max) and all four be word-aligned, which the divisions and the wrap
   // arithmetic below rely on.
   if (minB < 16 || minB >= maxB || maxB > ad->fifoBytes || ((minB | maxB | nextB | stopB) & 3) != 0 ||
       nextB < minB || nextB >= maxB || stopB < minB || stopB >= maxB) {
      return false;
   }
   uint32_t min = minB / 4, max = maxB / 4, next = nextB / 4, stop = stopB / 4;
   // n is the number of words saved beyond next: 6 by default, none for quiet snapshots, or the
   // FIFO's own reserved byte count in words when flag 0x40 is set and the value is not
   // 0xFFFFFFFF.
   uint32_t n = 6;
   if (kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      n = 0;
   } else if (ad->fifoPresent && words > GFX_FIFO_RESERVED_WORDS &&
              (w[GFX_FIFO_CAPABILITIES] & 0x40) != 0 && w[GFX_FIFO_RESERVED_WORDS] != 0xFFFFFFFF) {
      n = w[GFX_FIFO_RESERVED_WORDS] / 4;
   }
   uint32_t gap = stop - next;   // modulo 2^32 when next > stop, mended below
   // gap counts the words from next forward to stop. With min 4, max 10, stop 5 and next 8 it is 5
   // + 6 - 8 = 3, the words 8, 9 and 4. Equal pointers mean an empty ring, and the gap is then its
   // full size.
   if (next >= stop) {
      gap = stop + (max - min) - next;
   }
   // Stopping one word short of the gap keeps end from reaching stop, which would look like an
   // empty range. With min 4, max 10, stop 8 and next 5 the gap is 3, so 6 becomes 2 and end is 7;
   // the saved span is then (10 - 8) + (7 - 4) = 5 words.
   n = gap == 0 ? 0 : (n < gap - 1 ? n : gap - 1);
   uint64_t end = (uint64_t)next + n;
   if (end >= max) {
      end = min + (end - max) % (max - min);
   }
   /* Words from stop up to end, wrapping from max to min. */
   uint64_t span = end >= stop ? end - stop : (max - stop) + (end - min);
   *first = stop;
   *count = (uint32_t)span;
   return true;
}

bool
Gfx_CheckCapabilities(GfxAdapter *ad)
{
   uint32_t caps = ad->regs.reg[GFX_REG_CAPABILITIES];
   // An adapter without a FIFO, or with one too short to hold the word, counts as having no FIFO
   // capabilities.
   uint32_t fifoCaps = ad->fifoPresent && FifoWordCount(ad) > GFX_FIFO_CAPABILITIES
                          ? FifoWords(ad)[GFX_FIFO_CAPABILITIES]
                          : 0;
   if ((caps & ~GFX_CAPABILITIES_KNOWN) == 0 && fifoCaps <= 255) {
      return true;
   }
   Log_Warning("SVGA: the checkpoint's capabilities 0x%" PRIx32 " (known 0x%" PRIx32 ") and FIFO "
               "capabilities 0x%" PRIx32 " (at most 0xff) are not all known here.\n",
               caps, GFX_CAPABILITIES_KNOWN, fifoCaps);
   static const char *const answers[] = {"@&!*@*@(button.cancel)Cancel",
                                         "@&!*@*@(button.continue)Continue", nullptr};
   int answer = Msg_QuestionF(answers, 0,
                              "@&!*@*@(svga.restore.unknownCapabilities)The saved state uses "
                              "graphics features this host does not know. Continue anyway?");
   // The answer is an index into answers, so 1 is Continue; any other result makes the restore
   // fail.
   return answer == 1;
}

int
Gfx_Checkpoint(CheckpointCtx *ctx, GfxAdapter *ad)
{
   // Results other than 1 are passed on unchanged, before any register is touched.
   int r = Gfx3D_Checkpoint(ad, ctx);
   if (r != 1) {
      return r;
   }
   /* The monitor side's item: it keeps nothing on this host. */
   uint8_t none = 0;
   (void)Checkpoint_Block(ctx, "monitor", -1, -1, &none, 0, -1);
   if (ad->tables3D != nullptr && ad->tables3D->regions != nullptr &&
       !GuestRegion_Checkpoint(ad->tables3D->regions, ctx)) {
      return 0;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   GfxRegisters &regs = ad->regs;
   uint32_t kept[GFX_REG_COUNT];
   // The register loop below overwrites the live values on a restore; this copy is what brings
   // back the ones that belong to this adapter.
   memcpy(kept, regs.reg, sizeof kept);

   /*
    * The memory-region slots of VRAM and the FIFO as the monitor saw them;
    * a restore reads and drops them (the regions are this process's own).
    */
   GfxDevice *dev = Gfx_GetDevice();
   uint32_t slots[2] = {dev != nullptr ? dev->vramSlot : GFX_NO_SLOT,
                        dev != nullptr ? dev->fifoSlot : GFX_NO_SLOT};
   Checkpoint_Item32(ctx, "vramRegionSlot", -1, -1, &slots[0]);
   for (int32_t i = 0; i < (int32_t)GFX_REG_COUNT; i++) {
      Checkpoint_Item32(ctx, "reg", i, -1, &regs.reg[i]);
   }
   CheckpointPalette(ctx, ad);
   for (int32_t i = 0; i < 64; i++) {
      Checkpoint_Item32(ctx, "scratch", i, -1, &regs.scratch[i]);
   }
   Checkpoint_Item32(ctx, "fifoRegionSlot", -1, -1, &slots[1]);

   if (!saving) {
      if (regs.reg[GFX_REG_MEM_SIZE] != kept[GFX_REG_MEM_SIZE]) {
         Log_Message("SVGA: the checkpoint's FIFO size is 0x%" PRIx32 ", this adapter's 0x%" PRIx32
                     ".\n", regs.reg[GFX_REG_MEM_SIZE], kept[GFX_REG_MEM_SIZE]);
      }
      // The FIFO size stays this adapter's own, and the memory must exist before
      // Gfx_CheckpointFifo reads words into it.
      regs.reg[GFX_REG_MEM_SIZE] = kept[GFX_REG_MEM_SIZE];
      if (!Gfx_EnsureFifoMemory(ad)) {
         return -2;
      }
      uint32_t width = regs.reg[GFX_REG_MAX_WIDTH], height = regs.reg[GFX_REG_MAX_HEIGHT];
      uint32_t vram = regs.reg[GFX_REG_VRAM_SIZE];
      // The saved size goes to Gfx_SetMemoryLayout as arguments, while the registers hold this
      // adapter's own values again during the call.
      regs.reg[GFX_REG_MAX_WIDTH] = kept[GFX_REG_MAX_WIDTH];
      regs.reg[GFX_REG_MAX_HEIGHT] = kept[GFX_REG_MAX_HEIGHT];
      regs.reg[GFX_REG_VRAM_SIZE] = kept[GFX_REG_VRAM_SIZE];
      bool tooLarge = vram > ad->vramSize;
      // A saved VRAM size above the allocation is refused without trying the layout, with the same
      // code 1 that selects the size message.
      int layout = tooLarge ? 1 : Gfx_SetMemoryLayout(width, height, vram);
      if (layout != 0) {
         // Only a disabled adapter may keep a layout that was refused, and only with the setting
         // on, which is off by default. CheckpointVram then skips the contents, since the enable
         // register is 0.
         if (regs.reg[GFX_REG_ENABLE] == 0 &&
             Config_GetBool(false, "%s", GFX_SETTING_IGNORE_RESTORED_LAYOUT)) {
            Log_Message("SVGA: keeping the checkpoint's layout of a disabled adapter.\n");
            regs.reg[GFX_REG_MAX_WIDTH] = width;
            regs.reg[GFX_REG_MAX_HEIGHT] = height;
            regs.reg[GFX_REG_VRAM_SIZE] = vram;
            // The depth is not taken from the checkpoint here: both registers get the live value
            // of register 28.
            regs.reg[28] = kept[28];
            regs.reg[GFX_REG_BITS_PER_PIXEL] = kept[28];
         } else {
            Msg_Append(layout == 1   ? "@&!*@*@(svga.restore.size)The saved graphics memory "
                                       "does not fit this adapter's."
                       : layout == 3 ? "@&!*@*@(svga.restore.depth)The saved colour depth is "
                                       "not available on this host."
                                     : "@&!*@*@(svga.restore.mode)The saved display mode is "
                                       "not available on this host.");
            return -2;
         }
      }
   }

   if (!CheckpointVram(ctx, ad)) {
      return 0;
   }
   // When a restore finds no item of the first name, it tries the second for the same flag.
   if (!Checkpoint_Item8(ctx, "fifoInUse", -1, -1, &regs.fifoInUse) && !saving) {
      Checkpoint_Item8(ctx, "fifoEnabled", -1, -1, &regs.fifoInUse);
   }
   uint8_t present = ad->fifoPresent ? 1 : 0;
   if (!Checkpoint_Item8(ctx, "fifoPresent", -1, -1, &present) && !saving) {
      present = 0;
   }
   // Both FIFO flags must be settled before the next call: fifoInUse decides whether commands are
   // handled at all, and fifoPresent affects how many words past next are included.
   ad->fifoPresent = present != 0;
   Gfx_CheckpointFifo(ctx, ad);
   if (!Gfx_CheckpointCursor(ctx, ad)) {
      return 0;
   }
   /* The monitor side's items (none here), then the block it shares with the device. */
   if (dev != nullptr) {
      (void)Checkpoint_Block(ctx, "monitorBlock", -1, -1, dev->monitorBlock,
                             sizeof dev->monitorBlock, -1);
   }
   // The check comes last because it needs the restored capability register and the restored FIFO
   // word.
   if (!saving && !Gfx_CheckCapabilities(ad)) {
      return -2;
   }
   return 1;
}
