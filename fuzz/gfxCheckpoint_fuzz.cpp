// Fuzz target: the graphics adapter's FIFO and cursor checkpoint items over
// a 64 KiB FIFO. The input is a header {kind (1 byte), fifoInUse (1),
// fifoPresent (1), cursor present (1), cursor data size (32-bit)}, then
// the FIFO's bytes (control words first). The state is saved into a file
// and restored into an adapter whose FIFO was cleared; the sanitizers catch
// any access outside the FIFO or the cursor image, and the restored
// control words must equal the saved ones.
#include "qor/devices/display/gfxCheckpoint.h"
#include "qor/display/gfxHost.h"
#include "qor/state/checkpoint.h"
#include "checkpointdumper/dumper.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzTemp.h"

namespace {

enum : uint32_t { FIFO_BYTES = 0x10000 };

bool
Run(const std::string &path, bool saving, GfxAdapter *ad, int kind)
{
   CheckpointCtx ctx{};
   ctx.kind = kind;
   ctx.dumper = Dumper_Create(nullptr, nullptr);
   ctx.phase = saving ? CHECKPOINT_PHASE_SAVING : CHECKPOINT_PHASE_RESTORING;
   bool ok;
   if (saving) {
      ok = Dumper_BeginSave(ctx.dumper, 1, path.c_str(), false, 6) &&
           Dumper_BeginGroup(ctx.dumper, "svga");
      Gfx_CheckpointFifo(&ctx, ad);
      ok = Gfx_CheckpointCursor(&ctx, ad) && ok;
      ok = Dumper_EndGroup(ctx.dumper) && Dumper_EndSave(ctx.dumper, 1) && ok;
   } else {
      ok = Dumper_BeginRestore(ctx.dumper, path.c_str(), false) == DUMPER_SUCCESS &&
           Dumper_BeginRestoreGroup(ctx.dumper, "svga");
      if (ok) {
         Gfx_CheckpointFifo(&ctx, ad);
         ok = Gfx_CheckpointCursor(&ctx, ad);
         Dumper_EndRestoreGroup(ctx.dumper, "svga");
      }
      ok = Dumper_EndRestore(ctx.dumper, false) && ok;
   }
   free(ctx.dumper);
   return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 8) {
      return 0;
   }
   static GfxAdapter *ad = new GfxAdapter();
   static std::vector<uint8_t> fifo(FIFO_BYTES);
   std::string path = FuzzTemp_Dir("gfxCheckpoint") + "/svga.pqsn";
   int kind = data[0] % 14;
   memset(fifo.data(), 0, fifo.size());
   memcpy(fifo.data(), data + 8, std::min<size_t>(size - 8, fifo.size()));
   ad->fifo = fifo.data();
   ad->fifoBytes = FIFO_BYTES;
   ad->regs.fifoInUse = data[1] & 1;
   ad->fifoPresent = (data[2] & 1) != 0;
   GfxCursorImage &c = ad->cursorImage;
   free(c.image);
   c = GfxCursorImage{};
   c.present = data[3] & 1;
   memcpy(&c.dataSize, data + 4, 4);
   c.paramCount = data[3] >> 1;
   /* Saving reads the image: only sizes that fit the cursor bound get one. */
   if ((uint64_t)c.dataSize * 4 <= GFX_CURSOR_MAX_BYTES) {
      c.image = static_cast<uint32_t *>(calloc(1, (size_t)c.dataSize * 4 + 1));
   }
   uint32_t control[4];
   memcpy(control, fifo.data(), sizeof control);
   if (!Run(path, true, ad, kind)) {
      abort();
   }
   memset(fifo.data(), 0, fifo.size());
   Run(path, false, ad, kind);
   if (memcmp(control, fifo.data(), sizeof control) != 0) {
      abort();
   }
   free(c.image);
   c = GfxCursorImage{};
   return 0;
}
