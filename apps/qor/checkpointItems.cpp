/*
 * checkpointItems.cpp --
 *
 *    The item operations of the checkpoint handle (qor/checkpointItems.h):
 *    scalars of every width in both directions, blocks moved in pieces of
 *    at most 1 MiB with optional progress, the queries about the running
 *    operation, and its progress message. The direction of every call is the handle's
 *    phase: 3 writes, every other phase reads.
 */
#include "qor/checkpointItems.h"

#include "qor/qorRunState.h"
#include "qor/stateNames.h"

#include "config/config.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "productState/productState.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

// Moves named items between a caller's memory and the handle's dumper, with one set of calls for
// both directions. Scalars funnel through CheckpointScalar and plain blocks through
// CheckpointBlock, which take the direction from this test. A compressed save packs its pieces in
// memory and stores them as one plain block, while a compressed restore reads and checks that
// block itself. The progress steps keep their byte count and last percentage in the handle, across
// blocks.
bool
Checkpoint_IsSaving(const CheckpointCtx *ctx)
{
   return ctx->phase == CHECKPOINT_PHASE_SAVING;
}

namespace {

// Shared by the whole process, so the excess is logged at most once, not once per operation.
bool excessLogged;

/* The progress message of the operation about to run. */
void
CheckpointShowProgress(CheckpointCtx *ctx)
{
   bool saving = Checkpoint_IsSaving(ctx);
   bool cancel = !saving;
   // The managed VM's product name takes precedence over the description, which the restoring
   // messages do not use at all.
   const char *managed = PolicyPath_IsManagedVM(nullptr) ? ProductState_GetName() : nullptr;
   if (saving && managed != nullptr) {
      (void)Msg_Progress(-1, cancel, CHECKPOINT_MSG_SAVING_MANAGED, managed);
   } else if (saving && ctx->description != nullptr) {
      (void)Msg_Progress(-1, cancel, CHECKPOINT_MSG_SAVING_DESC, ctx->description);
   } else if (saving) {
      (void)Msg_Progress(-1, cancel, CHECKPOINT_MSG_SAVING);
   } else if (managed != nullptr) {
      (void)Msg_Progress(-1, cancel, CHECKPOINT_MSG_RESTORING_MANAGED, managed);
   } else {
      (void)Msg_Progress(-1, cancel, CHECKPOINT_MSG_RESTORING);
   }
}

bool
CheckpointProgressOff(const CheckpointCtx *ctx)
{
   // Start, step and end share this test, so an operation without an opening message gets no
   // percentages and no closing call either.
   return !ctx->progressEnabled || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET ||
          ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2 || ctx->kind == CHECKPOINT_KIND_CORE_DUMP;
}


bool
CheckpointScalar(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, void *value,
                 size_t size)
{
   if (ctx->dumper == nullptr) {
      return false;
   }
   if (Checkpoint_IsSaving(ctx)) {
      /* Write failures are sticky in the dumper and fail the group's close. */
      (void)Dumper_WriteItem(ctx->dumper, name, i1, i2, value, size);
      return true;
   }
   return Dumper_ReadItem(ctx->dumper, name, i1, i2, value, size);
}

/* A narrow value zero-extended, moved as 4 bytes, and its low bits stored back. */
template <typename T>
bool
CheckpointAs32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, T *v)
{
   // Seeding with the current value matters: when a restore finds no item, wide is unchanged and
   // storing it back alters nothing. A stored 0x1FF read into a uint8_t becomes 0xFF.
   uint32_t wide = *v;
   bool ok = CheckpointScalar(ctx, name, i1, i2, &wide, 4);
   *v = (T)wide;
   return ok;
}

/* The block transfer of both forms; withProgress makes the progress step's result count. */
int
CheckpointBlock(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, void *buffer,
                uint64_t length, int32_t alignMask, bool withProgress)
{
   DumperState *d = ctx->dumper;
   if (d == nullptr) {
      return 0;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   // A mask is one less than the alignment: 4095 starts the data on a multiple of 4096, and 0
   // leaves it unaligned.
   uint32_t mask = alignMask == -1 ? 0 : (uint32_t)alignMask;
   // The read form takes length by address, since fewer bytes may be stored than the caller has
   // room for. The loop must therefore count down the value length holds after this call.
   bool begun = saving ? Dumper_BeginWriteBlock(d, name, i1, i2, buffer, length, mask)
                       : Dumper_BeginReadBlock(d, name, i1, i2, &length);
   if (!begun) {
      return 0;
   }
   int result = 0;
   uint8_t *at = static_cast<uint8_t *>(buffer);
   uint64_t remaining = length;
   // An empty block never enters the loop, so its success is set here. Otherwise result becomes 1
   // only when the last byte has moved.
   if (remaining == 0) {
      result = 1;
   }
   while (remaining > 0) {
      size_t piece = remaining >= (uint64_t)CHECKPOINT_PIECE_SIZE ? (size_t)CHECKPOINT_PIECE_SIZE
                                                                  : (size_t)remaining;
      size_t moved;
      if (saving) {
         moved = Dumper_WriteBlockData(d, at, piece);
         // A write has to take the whole piece; a short count is reported to the user and leaves
         // result at 0.
         if (moved != piece) {
            Checkpoint_Error(ctx);
            break;
         }
      } else {
         moved = Dumper_ReadBlockData(d, at, piece);
         // A short read is no failure: the loop advances by what arrived and asks for the rest.
         // Only a read of nothing ends it, with result 0.
         if (moved == 0) {
            break;
         }
      }
      if (withProgress) {
         int step = Checkpoint_ProgressStep(ctx, moved);
         if (step <= 0) {
            // The step's value becomes the result, so a cancel reaches the caller as -3, even if
            // this piece was the last one.
            result = step;
            break;
         }
      }
      at += moved;
      remaining -= moved;
      if (remaining == 0) {
         result = 1;
      }
   }
   // The block is ended after a failure or cancel too. A failing end only turns success into 0, so
   // an earlier -3 survives.
   bool ended = saving ? Dumper_EndWriteBlock(d) : Dumper_EndReadBlock(d);
   if (!ended && result == 1) {
      result = 0;
   }
   return result;
}

}  // namespace

bool
Checkpoint_Item8(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint8_t *v)
{
   return CheckpointScalar(ctx, name, i1, i2, v, 1);
}

bool
Checkpoint_Item16(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint16_t *v)
{
   return CheckpointScalar(ctx, name, i1, i2, v, 2);
}

bool
Checkpoint_Item32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint32_t *v)
{
   return CheckpointScalar(ctx, name, i1, i2, v, 4);
}

bool
Checkpoint_Item64(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint64_t *v)
{
   return CheckpointScalar(ctx, name, i1, i2, v, 8);
}

bool
Checkpoint_Item8As32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint8_t *v)
{
   return CheckpointAs32(ctx, name, i1, i2, v);
}

bool
Checkpoint_Item16As32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint16_t *v)
{
   return CheckpointAs32(ctx, name, i1, i2, v);
}

bool
Checkpoint_ItemExists(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2)
{
   // A save gets false without the dumper being asked, so this cannot tell whether an item was
   // already written.
   return ctx->dumper != nullptr && !Checkpoint_IsSaving(ctx) &&
          Dumper_SeekItem(ctx->dumper, name, i1, i2);
}

bool
Checkpoint_Block(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, void *buffer,
                 uint64_t length, int32_t alignMask)
{
   return CheckpointBlock(ctx, name, i1, i2, buffer, length, alignMask, false) == 1;
}

int
Checkpoint_BlockWithProgress(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2,
                             void *buffer, uint64_t length, int32_t alignMask)
{
   return CheckpointBlock(ctx, name, i1, i2, buffer, length, alignMask, true);
}

namespace {

int
SaveCompressed(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, const void *data,
               uint64_t length)
{
   std::vector<uint8_t> out(8);
   // Rounded up: 2.5 MiB gives 3 pieces, and 0 bytes gives none, so an empty save stores just the
   // 8-byte length.
   uint64_t pieces = (length + CHECKPOINT_PIECE_SIZE - 1) / CHECKPOINT_PIECE_SIZE;
   out.reserve(8 + pieces * (4 + compressBound(CHECKPOINT_PIECE_SIZE)));
   ByteOrder_PutLE64(out.data(), length);
   const uint8_t *at = static_cast<const uint8_t *>(data);
   for (uint64_t done = 0; done < length;) {
      uLong piece = (uLong)(length - done < (uint64_t)CHECKPOINT_PIECE_SIZE
                               ? length - done
                               : (uint64_t)CHECKPOINT_PIECE_SIZE);
      uLongf bound = compressBound(piece);
      // Kept as an offset, which stays valid even if a resize moves the vector's storage.
      size_t header = out.size();
      out.resize(header + 4 + bound);
      // bound goes in as the space available and comes out as the stream's real length, which the
      // next resize and the piece's header use.
      if (compress2(out.data() + header + 4, &bound, at + done, piece, Z_DEFAULT_COMPRESSION) !=
          Z_OK) {
         return CHECKPOINT_BLOCK_NO_MEMORY;
      }
      out.resize(header + 4 + bound);
      ByteOrder_PutLE32(out.data() + header, (uint32_t)bound);
      done += piece;
   }
   return CheckpointBlock(ctx, name, i1, i2, out.data(), out.size(), -1, false) == 1 ? 1 : 0;
}

int
RestoreCompressed(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, void **buffer,
                  uint64_t *length)
{
   DumperState *d = ctx->dumper;
   uint64_t stored = UINT64_MAX;   // the whole block
   if (d == nullptr || !Dumper_BeginReadBlock(d, name, i1, i2, &stored)) {
      return 0;
   }
   /* Read what the file really holds, piece by piece, whatever it claims. */
   std::vector<uint8_t> in;
   while (in.size() < stored) {
      size_t piece = stored - in.size() < (uint64_t)CHECKPOINT_PIECE_SIZE
                        ? (size_t)(stored - in.size())
                        : (size_t)CHECKPOINT_PIECE_SIZE;
      size_t at = in.size();
      in.resize(at + piece);
      size_t moved = Dumper_ReadBlockData(d, in.data() + at, piece);
      // Cut back to the bytes that arrived, so that in.size() is the count really read and a
      // truncated block shows up in the comparison with stored.
      in.resize(at + moved);
      if (moved == 0) {
         break;
      }
   }
   bool ended = Dumper_EndReadBlock(d);
   // A failed or incomplete read answers 0, whereas a block read in full but too short for its
   // 8-byte length is corrupt.
   if (!ended || in.size() != stored || stored < 8) {
      return ended && stored < 8 && in.size() == stored ? CHECKPOINT_BLOCK_CORRUPT : 0;
   }
   uint64_t total = ByteOrder_GetLE64(in.data());
   /* Each piece but the last inflates to 1 MiB: the stored length must match the pieces. */
   uint64_t pieces = 0;
   // Walks only the piece headers, so that the inflating loop further down can rely on every
   // header and stream lying inside the data.
   for (size_t at = 8; at < in.size();) {
      if (in.size() - at < 4) {
         return CHECKPOINT_BLOCK_CORRUPT;
      }
      uint64_t n = ByteOrder_GetLE32(in.data() + at);
      // Subtracting from the size avoids a sum that could overflow. With 20 bytes left at this
      // piece, n may be at most 16.
      if (n > in.size() - at - 4) {
         return CHECKPOINT_BLOCK_CORRUPT;
      }
      at += 4 + n;
      pieces++;
   }
   if (pieces != (total + CHECKPOINT_PIECE_SIZE - 1) / CHECKPOINT_PIECE_SIZE) {
      return CHECKPOINT_BLOCK_CORRUPT;
   }
   uint8_t *out = static_cast<uint8_t *>(*buffer);
   uint64_t room = *length;
   bool allocated = false;
   if (out == nullptr) {
      // One byte is requested for an empty block, so a null result means that memory ran out.
      out = static_cast<uint8_t *>(malloc(total != 0 ? total : 1));
      if (out == nullptr) {
         return CHECKPOINT_BLOCK_NO_MEMORY;
      }
      room = total;
      allocated = true;
   }
   std::vector<uint8_t> scratch;
   uint64_t done = 0;
   for (size_t at = 8; at < in.size();) {
      uLong n = (uLong)ByteOrder_GetLE32(in.data() + at);
      uint64_t want = total - done < (uint64_t)CHECKPOINT_PIECE_SIZE
                         ? total - done
                         : (uint64_t)CHECKPOINT_PIECE_SIZE;
      uLongf got = (uLongf)want;
      uint8_t *target = out + done;
      // A piece that passes the caller's room is inflated aside, so it is still checked in full.
      // With room for 1.5 MiB of 2 MiB, the second piece goes to scratch and its first 0.5 MiB is
      // copied; pieces wholly past the room are checked and dropped.
      if (done + want > room) {
         scratch.resize(want);
         target = scratch.data();
      }
      if (uncompress(target, &got, in.data() + at + 4, n) != Z_OK || got != want) {
         // Only a buffer made here is freed. The caller's own may already hold earlier pieces,
         // while *buffer and *length are still unchanged.
         if (allocated) {
            free(out);
         }
         return CHECKPOINT_BLOCK_CORRUPT;
      }
      if (target == scratch.data() && done < room) {
         memcpy(out + done, scratch.data(), room - done);
      }
      done += want;
      at += 4 + n;
   }
   *buffer = out;
   *length = room < total ? room : total;
   return 1;
}

}  // namespace

int
Checkpoint_BlockCompressed(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2,
                           void **buffer, uint64_t *length, int32_t, int32_t)
{
   if (Checkpoint_IsSaving(ctx)) {
      return SaveCompressed(ctx, name, i1, i2, *buffer, *length);
   }
   return RestoreCompressed(ctx, name, i1, i2, buffer, length);
}

// Only posts the message; the handle is not marked, so the caller must still end its block and
// return the failure itself.
void
Checkpoint_Error(CheckpointCtx *ctx)
{
   bool migration = ctx->kind == CHECKPOINT_KIND_MIGRATE_IN ||
                    ctx->kind == CHECKPOINT_KIND_MIGRATE_IN3 ||
                    ctx->kind == CHECKPOINT_KIND_MIGRATE;
   Msg_PostFmt(MSG_INFO, migration ? CHECKPOINT_MSG_WRITE_FAILED_MIGRATE
                                   : CHECKPOINT_MSG_WRITE_FAILED);
}

char *
Checkpoint_GetMemFileName(CheckpointCtx *ctx)
{
   // Every phase but saving takes the restore path, idle included.
   const char *path = Checkpoint_IsSaving(ctx) ? ctx->savePath : ctx->restorePath;
   return path != nullptr ? Snapshot_GetMemFileName(path) : nullptr;
}

bool
Checkpoint_IsRestoringLazy(CheckpointCtx *ctx)
{
   // Compares with phase 4 itself rather than with "not saving", so the answer turns false once
   // the handle moves on to resuming.
   return Config_GetBool(false, "%s", CHECKPOINT_SETTING_LAZY_PREF) && ctx->vm != nullptr &&
          ctx->vm->lazyRestore && ctx->phase == CHECKPOINT_PHASE_RESTORING;
}

bool
Checkpoint_IsFromStateFile(CheckpointCtx *ctx)
{
   return ctx->fromStateFile != 0;
}

bool
Checkpoint_IsVersionAbove8(CheckpointCtx *ctx)
{
   return ctx->dataVersion > 8;
}

/* ---- progress ---- */

void
Checkpoint_ProgressStart(CheckpointCtx *ctx)
{
   if (!CheckpointProgressOff(ctx)) {
      CheckpointShowProgress(ctx);
   }
}

int
Checkpoint_ProgressStep(CheckpointCtx *ctx, uint64_t bytes)
{
   // A total below 4096 would shift down to a zero divisor in the percentage, so such an operation
   // reports nothing.
   if (ctx->bytesTotal < 4096 || CheckpointProgressOff(ctx)) {
      return 1;
   }
   ctx->bytesDone += bytes;
   // Moving more than expected does not stop the operation; the percentage simply stays where it
   // was and cannot pass 100.
   if (ctx->bytesDone > ctx->bytesTotal) {
      if (!excessLogged) {
         excessLogged = true;
         Log_Message("Checkpoint: %llu bytes moved of %llu expected.\n",
                     (unsigned long long)ctx->bytesDone, (unsigned long long)ctx->bytesTotal);
      }
      return 1;
   }
   // Counting in 4 KiB units keeps the product by 100 small: 3 MiB of 12 MiB is 768 * 100 / 3072 =
   // 25.
   int percent = (int)(((ctx->bytesDone >> 12) * 100) / (ctx->bytesTotal >> 12));
   // Msg_Progress is called only when the whole percentage grows, so a cancel is noticed at those
   // points and not after every piece.
   if (percent > ctx->lastPercent) {
      bool restoring = !Checkpoint_IsSaving(ctx);
      if (Msg_Progress(percent, restoring, nullptr) != 0) {
         if (restoring) {
            Msg_PostFmt(MSG_INFO, CHECKPOINT_MSG_CANCELLED,
                        ctx->restorePath != nullptr ? ctx->restorePath : "");
         }
         return CHECKPOINT_CANCELLED;
      }
      ctx->lastPercent = percent;
   }
   return 1;
}

void
Checkpoint_ProgressEnd(CheckpointCtx *ctx)
{
   // A step sends at most 100, so 101 cannot be mistaken for a percentage.
   if (!CheckpointProgressOff(ctx)) {
      (void)Msg_Progress(101, false, nullptr);
   }
}
