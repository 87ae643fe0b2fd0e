/*
 * guestCmd.cpp --
 *
 *    Start-up and teardown of the guest message module, and what it keeps
 *    of its answer slots across a checkpoint and in an execution
 *    recording. The module is a device of the machine: created at power-on
 *    (GuestCmd_ModuleInit), removed with the machine's devices (its remove
 *    operation tears it down).
 */
#include "qor/guestrpc/guestCmd.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestCmdInt.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "misc/mem.h"

#include <cstdlib>
#include <cstring>

namespace {

// Shared state of the module, filled by GuestCmd_ModuleInit and emptied by Teardown. A null field
// means that part is absent: without a recorder GuestCmdNoteSlotChanged does nothing, and without
// a device GuestCmd_ModuleExit calls Teardown directly.
struct GuestCmdModule {
   VmdbCtx *vmdb;
   DeviceDesc *device;
   void *recorder;
   int32_t recorderNumber;
};

GuestCmdModule gModule;
void (*gTeardownHook)(void);   /* GuestCmd_SetTeardownHook */

// With no monitor, or one that has no mode operation, the word is 0, so callers see neither
// recording nor replaying.
uint32_t
ModeWord()
{
   const MonitorOps *m = Monitor_Get();
   return m != nullptr && m->modeWord != nullptr ? m->modeWord() : 0;
}

/* Fixed part of a recorded slot entry behind the recorder's header: channel, busy, total. */
enum { RECORD_FIXED = MONITOR_RECORD_HEADER_SIZE + 12 };

/* Writes channel's slot as entries of at most GUESTRPC_RECORD_PIECE answer bytes. */
void
RecordSlot(int channel)
{
   const NamedCmdAnswer *a = NamedCmd_GetAnswer(channel);
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   // An idle slot counts as 0 bytes whatever length it still holds.
   uint32_t total = a->busy ? a->length : 0;
   uint32_t done = 0;
   // The body runs at least once, so an idle slot or an empty answer still yields one entry, which
   // ReplaySlot needs in order to learn the busy word. An answer of two full pieces and 5 bytes
   // yields three entries, the last with 5 bytes; each repeats channel, busy and the whole length.
   do {
      uint32_t piece = total - done < GUESTRPC_RECORD_PIECE ? total - done : GUESTRPC_RECORD_PIECE;
      auto *entry = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(1, RECORD_FIXED + piece));
      MonitorRecord_PutWord(entry + MONITOR_RECORD_HEADER_SIZE, (uint32_t)channel);
      MonitorRecord_PutWord(entry + MONITOR_RECORD_HEADER_SIZE + 4, a->busy);
      MonitorRecord_PutWord(entry + MONITOR_RECORD_HEADER_SIZE + 8, total);
      if (piece > 0) {
         memcpy(entry + RECORD_FIXED, a->buffer + done, piece);
      }
      bool written = rec->writeEntry(gModule.recorder, MONITOR_RECORD_KIND_SLOT, entry,
                                     RECORD_FIXED + piece);
      free(entry);
      // The pieces already written stay in the recording; the rest of the answer is dropped after
      // the failure is reported.
      if (!written) {
         rec->failure(GUESTRPC_DEVICE_NAME, "an answer slot could not be written");
         return;
      }
      done += piece;
   } while (done < total);
}

/* Rebuilds a slot from the recorded entries (replaying). */
void
ReplaySlot()
{
   // The first busy entry fixes the channel and the total, and the loop reads on until that many
   // bytes have arrived. The slot is changed only by a complete answer or an idle entry, so a
   // broken sequence leaves it as it was.
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   char *buffer = nullptr;
   uint32_t total = 0;
   uint32_t filled = 0;
   int32_t channel = -1;
   for (;;) {
      size_t size = 0;
      const uint8_t *entry = rec->readEntry(gModule.recorder, MONITOR_RECORD_KIND_SLOT, &size);
      if (entry == nullptr || size < RECORD_FIXED) {
         rec->failure(GUESTRPC_DEVICE_NAME, "an answer slot entry is missing or short");
         break;
      }
      int32_t c = (int32_t)MonitorRecord_GetWord(entry + MONITOR_RECORD_HEADER_SIZE);
      uint32_t busy = MonitorRecord_GetWord(entry + MONITOR_RECORD_HEADER_SIZE + 4);
      uint32_t length = MonitorRecord_GetWord(entry + MONITOR_RECORD_HEADER_SIZE + 8);
      // The range check comes first because the number is later used to pick a slot. Once a buffer
      // exists, pieces of two channels must not mix.
      if (c < 0 || c >= NAMEDCMD_NUM_CHANNELS || (buffer != nullptr && c != channel)) {
         rec->failure(GUESTRPC_DEVICE_NAME, "an answer slot entry names another channel");
         break;
      }
      if (busy == 0) {
         if (size != RECORD_FIXED) {
            rec->failure(GUESTRPC_DEVICE_NAME, "an idle answer slot entry carries bytes");
         } else {
            NamedCmd_FreeAnswer(c);
         }
         break;
      }
      if (buffer == nullptr) {
         channel = c;
         total = length;
         // One byte more than the answer, for the terminator that the total does not count.
         buffer = static_cast<char *>(malloc((size_t)total + 1));
         if (buffer == nullptr) {
            rec->failure(GUESTRPC_DEVICE_NAME, "no memory for a replayed answer");
            break;
         }
      }
      // The same split as in RecordSlot, so the size of each entry is known beforehand. This
      // bounds the copy below: filled plus piece cannot pass total.
      uint32_t piece = total - filled < GUESTRPC_RECORD_PIECE ? total - filled
                                                              : GUESTRPC_RECORD_PIECE;
      if (length != total || size != (size_t)RECORD_FIXED + piece) {
         rec->failure(GUESTRPC_DEVICE_NAME, "an answer slot entry has the wrong size");
         break;
      }
      memcpy(buffer + filled, entry + RECORD_FIXED, piece);
      filled += piece;
      if (filled == total) {
         buffer[total] = '\0';
         // The buffer goes to the slot here, so this path returns without reaching the free below.
         NamedCmd_RestoreAnswer(channel, buffer, total);
         return;
      }
   }
   // Every break ends here, with a partly filled buffer or with null, which free accepts.
   free(buffer);
}

/* The recorder's record function: the slot's contents out (recording) or back (replaying). */
void
RecordFn(void *, int32_t slot)
{
   // Replaying is tested first and wins if both bits are set. It ignores the slot argument, since
   // the channel comes from the entry itself; only recording has to check the range.
   uint32_t mode = ModeWord();
   if (mode & MONITOR_MODE_REPLAYING) {
      ReplaySlot();
   } else if ((mode & MONITOR_MODE_RECORDING) && slot >= 0 && slot < NAMEDCMD_NUM_CHANNELS) {
      RecordSlot(slot);
   }
}

/* The answer slots in a checkpoint; a restore posts each pending answer again. */
int
SlotsCheckpoint(CheckpointCtx *ctx, void *)
{
   // These two snapshot kinds leave before any item is touched, so the slots are neither saved nor
   // restored.
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      return CHECKPOINT_DONE;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t count = NAMEDCMD_NUM_CHANNELS;
   (void)Checkpoint_Item32(ctx, GUESTRPC_ITEM_SLOT_COUNT, -1, -1, &count);
   // The loop uses the count as its slot bound, so a larger one would index past the slots. A
   // smaller one is accepted, and just that many slots are read.
   if (!saving && count > NAMEDCMD_NUM_CHANNELS) {
      Log_Warning("GuestRpc: a checkpoint with %u answer slots\n", count);
      return CHECKPOINT_FAILED;
   }
   for (uint32_t i = 0; i < count; i++) {
      const NamedCmdAnswer *a = NamedCmd_GetAnswer((int)i);
      // When restoring, the value starts at 0, so a slot whose item does not set it is passed over
      // as idle.
      uint32_t busy = saving ? a->busy : 0;
      (void)Checkpoint_Item32(ctx, GUESTRPC_ITEM_BUSY, (int32_t)i, -1, &busy);
      if (busy != 1) {
         continue;
      }
      uint32_t length = saving ? a->length : 0;
      (void)Checkpoint_Item32(ctx, GUESTRPC_ITEM_LENGTH, (int32_t)i, -1, &length);
      if (saving) {
         (void)Checkpoint_Block(ctx, GUESTRPC_ITEM_ANSWER, (int32_t)i, -1, a->buffer, length, 0);
         continue;  // still attached: nothing to post
      }
      auto *buffer = static_cast<char *>(malloc((size_t)length + 1));
      if (buffer == nullptr) {
         return CHECKPOINT_FAILED;
      }
      // Until the block is read in full the buffer belongs to this function and must be freed
      // here. Slots restored earlier in the loop keep their answers.
      if (!Checkpoint_Block(ctx, GUESTRPC_ITEM_ANSWER, (int32_t)i, -1, buffer, length, 0)) {
         free(buffer);
         return CHECKPOINT_FAILED;
      }
      buffer[length] = '\0';
      NamedCmd_RestoreAnswer((int)i, buffer, length);
   }
   if (saving) {
      GuestCmd_ResetChannels((int)count);
   }
   return CHECKPOINT_DONE;
}

/* At the finish of an operation in the re-posting mode: answers again, command channels reset. */
int
SlotsPhase(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_FINISHING && (ModeWord() & MONITOR_MODE_REPOST_AT_FINISH)) {
      NamedCmd_RepostAnswers();
      GuestCmd_ResetChannels(GUESTMSG_NUM_CHANNELS);
   }
   return CHECKPOINT_DONE;
}

void
Teardown()
{
   // Clearing each pointer after its release keeps a repeated call from freeing the context or
   // unregistering the recorder twice.
   if (gModule.vmdb != nullptr) {
      Vmdb_FreeCtx(gModule.vmdb);
      gModule.vmdb = nullptr;
   }
   GuestCmd_StopProtocols();
   if (gModule.recorder != nullptr) {
      Monitor_GetRecorderOps()->unregisterModule(gModule.recorder);
   }
   gModule.recorder = nullptr;
   // The hook runs last, when the protocols are stopped and the recorder is gone, and it stays set
   // for a later teardown.
   if (gTeardownHook != nullptr) {
      gTeardownHook();
   }
}

/* The device's remove operation: the module ends with the machine's devices. */
void
RemoveFn(DeviceDesc *desc)
{
   // Cleared before the descriptor is freed, so a later GuestCmd_ModuleExit does not unlink a dead
   // device.
   gModule.device = nullptr;
   Teardown();
   Device_Free(desc);
}

}  // namespace

// Keeps a single hook: a second call replaces the first, and null switches it off.
void
GuestCmd_SetTeardownHook(void (*forget)(void))
{
   gTeardownHook = forget;
}

// Passes on the channel number alone; RecordSlot reads the contents from the slot when the
// recorder calls RecordFn.
void
GuestCmdNoteSlotChanged(int channel)
{
   if (gModule.recorder != nullptr && (ModeWord() & MONITOR_MODE_RECORDING)) {
      Monitor_GetRecorderOps()->slotChanged(gModule.recorder, channel, 0);
   }
}

bool
GuestCmd_StartProtocols(void)
{
   // The slots are reset before the dispatcher is registered, so no request meets answers of an
   // earlier run.
   NamedCmd_Reset();
   if (!GuestMsg_RegisterProtocol(0, GUESTRPC_PROTO_RPCI, NamedCmd_Dispatch, nullptr, nullptr,
                                  nullptr)) {
      Log_Warning("GuestRpc: the request protocol cannot be installed\n");
      return false;
   }
   NamedCmd_RegisterBuiltins(true);
   if (!GuestCmd_QueueInit()) {
      Log_Warning("GuestRpc: the command protocol cannot be installed\n");
      // Undoes the two earlier steps in reverse order, so a false return leaves neither the
      // built-ins nor protocol 0 registered.
      NamedCmd_RegisterBuiltins(false);
      GuestMsg_UnregisterProtocol(0);
      return false;
   }
   return true;
}

void
GuestCmd_StopProtocols(void)
{
   NamedCmd_RegisterBuiltins(false);
   GuestMsg_UnregisterProtocol(0);
   GuestCmd_QueueExit();
}

bool
GuestCmd_ModuleInit(void)
{
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &gModule.vmdb);
   if (rc < 0) {
      Log_Warning("GuestRpc: no VMDB context: %s\n", Vmdb_GetErrorText(rc));
      gModule.vmdb = nullptr;
      return false;
   }
   if (!GuestCmd_StartProtocols()) {
      Vmdb_FreeCtx(gModule.vmdb);
      gModule.vmdb = nullptr;
      return false;
   }
   // Zeroed memory leaves the operations not set below null. This is the last step that can fail
   // the start, so nothing after Device_Register needs undoing.
   auto *desc = static_cast<DeviceDesc *>(calloc(1, sizeof(DeviceDesc)));
   if (desc == nullptr) {
      Log_Warning("GuestRpc: no memory for the module's device\n");
      GuestCmd_StopProtocols();
      Vmdb_FreeCtx(gModule.vmdb);
      gModule.vmdb = nullptr;
      return false;
   }
   desc->name = GUESTRPC_DEVICE_NAME;
   desc->checkpoint.checkpoint = SlotsCheckpoint;
   desc->checkpoint.phase = SlotsPhase;
   desc->remove = RemoveFn;
   Device_Register(desc);
   gModule.device = desc;
   // A refusal is not fatal: the module works on with a null recorder, and its slots are then not
   // recorded.
   if (!Monitor_GetRecorderOps()->registerModule(GUESTRPC_DEVICE_NAME, RecordFn, nullptr,
                                                 &gModule.recorder, &gModule.recorderNumber)) {
      Log_Warning("GuestRpc: the execution recorder does not take the module\n");
      gModule.recorder = nullptr;
   }
   return true;
}

void
GuestCmd_ModuleExit(void)
{
   // Unlinking already reaches Teardown through RemoveFn, hence the return. The direct call serves
   // a module without a device.
   if (gModule.device != nullptr) {
      Device_Unlink(gModule.device);  // runs RemoveFn
      return;
   }
   Teardown();
}
