/*
 * busLogicLife.cpp --
 *
 *    The life of a bus-master SCSI adapter instance: the kind's
 *    pre-configuration, creation with its PCI function, target
 *    attachment, the adapter reset, the VM's state changes, the
 *    checkpoint of the adapter and of its outstanding requests, and the
 *    teardown (contract in busLogic.h).
 *
 *    The reset ends every outstanding request inside ScsiBus_CancelAll
 *    through the temporarily switched done operation, then gives both host
 *    operations back to the normal completions and clears directBusy (a
 *    reset during a direct command leaves the adapter usable), and only
 *    then frees the request pool.
 */
#include "misc/byteOrder.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/locks/lockName.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/pci/pciFunction.h"
#include "qor/devices/storage/busLogicInt.h"
#include "qor/devices/storage/scsiCtl.h"
#include "qor/disk/diskConsts.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

#define BL_MSG_GUEST_REFUSED \
   "@&!*@*@(msg.busLogic.guestRefused)The bus-master SCSI adapter of %s is not supported " \
   "with this guest operating system."
#define BL_MSG_NO_CHANNEL "@&!*@*@(msg.busLogic.noChannel)No channel is left for %s."
#define BL_MSG_NO_PCI "@&!*@*@(msg.busLogic.noPci)The PCI function of %s could not be created."
#define BL_MSG_CREATE "@&!*@*@(msg.busLogic.create)The SCSI controller %s could not be created."
#define BL_MSG_OLD_STATE \
   "@&!*@*@(msg.busLogic.oldState)The saved state of %s holds a command in progress in an " \
   "older form; it cannot be resumed."

// One bit per guest code from 0x5000 upwards: bits 0 to 31 sit in the low word and 32 to 63 in the
// high word. A set bit means the adapter is refused for that guest.
const uint32_t kRefusedLow = 0x0A54AA00u, kRefusedHigh = 0x000542B0u;

// Number of shared slots handed out so far. BusLogic_PreConfigure sets it,
// BusLogic_CreateClassInstance raises it, and BusLogic_Create sizes the slots block from it.
int instanceCount = 0;
// Maps an adapter index to its position in the shared slots block; -1 means no slot. The four
// initialisers must follow BUSLOGIC_MAX_INSTANCES, because further elements would start at 0,
// which counts as a valid slot.
int slotOf[BUSLOGIC_MAX_INSTANCES] = {-1, -1, -1, -1};
BusLogicAdapter *instances[BUSLOGIC_MAX_INSTANCES];

bool
GuestRefused(const VMMain *vm)
{
   // Without a VM, or with a guest code outside the 64 codes the two words cover, nothing is
   // refused.
   if (vm == nullptr || vm->guestOS < 0x5000 || vm->guestOS >= 0x5000 + 64) {
      return false;
   }
   // Code 0x5009 gives bit 9 of the low word, which is set, so it is refused. Code 0x5024 gives
   // bit 36, that is bit 4 of the high word, also set.
   uint32_t bit = (uint32_t)(vm->guestOS - 0x5000);
   uint32_t word = bit < 32 ? kRefusedLow : kRefusedHigh;
   return (word >> (bit & 31) & 1) != 0;
}

/* Maps or unmaps the I/O ports as the command register and the BAR say. */
void
UpdateMapping(BusLogicAdapter *a)
{
   uint32_t bar = ByteOrder_GetLE32(a->pciConfig + 0x10);
   uint16_t base = (uint16_t)(bar & 0xFFF0);
   // The ports are wanted only with I/O decoding enabled and a base that fits in 16 bits. A BAR
   // being sized with all ones has its upper half set, so it is not mapped.
   bool want = (a->pciConfig[0x04] & 0x01) != 0 && (bar >> 16) == 0 && base != 0 &&
               base != 0xFFF0;
   // A moved BAR is unmapped here and mapped again below. The second test relies on
   // BusLogic_UnmapBar leaving ioBase at 0.
   if (a->ioBase != 0 && (!want || a->ioBase != base)) {
      BusLogic_UnmapBar(a);
   }
   if (want && a->ioBase == 0) {
      BusLogic_MapBar(a);
   }
}

void
ConfigHandler(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   // The entry count is passed to ScsiHostPci_Access as a literal 3, so a register added to this
   // table needs that argument changed too.
   static const ScsiHostPciReg kWritable[] = {
      {0x04, 0x0547, false, 0},
      {0x10, ~(BUSLOGIC_IO_BAR_SIZE - 1), true, 0x1},
      {0x3C, 0xFF, false, 0},
   };
   BusLogicAdapter *a = static_cast<BusLogicAdapter *>(data);
   // Rounds down to the containing 32-bit register, so an access at 0x06 is treated as one to 0x04
   // by the comparisons below.
   reg &= 0xFC;
   if (!ScsiHostPci_Access(a->pciConfig, kWritable, 3, reg, flags, value)) {
      return;
   }
   // The interrupt line is copied to the shared slot because Irq_SetLevel is given the slot's
   // copy, not the config space byte.
   if (reg == 0x3C) {
      a->slot->line = a->pciConfig[0x3C];
   }
   if (reg == 0x04 || reg == 0x10) {
      UpdateMapping(a);
   }
}

bool
BusLogicPci_Create(VMMain *, BusLogicAdapter *a)
{
   // The header is filled before the attach, since attaching hands out ConfigHandler, which works
   // on pciConfig.
   ScsiHostPci_InitHeader(a->pciConfig, sizeof a->pciConfig, BUSLOGIC_VENDOR_DEFAULT,
                          BUSLOGIC_VENDOR_SETTING, BUSLOGIC_DEVICE_DEFAULT,
                          BUSLOGIC_DEVICE_SETTING, BUSLOGIC_PCI_CLASS);
   uint32_t routing = 0;
   a->function = PciBus_AttachDevice(ConfigHandler, a, &a->desc, &routing);
   if (a->function == nullptr) {
      return false;
   }
   a->slot->irq.function = a->function;
   return true;
}

void
BusLogicPci_Destroy(BusLogicAdapter *a)
{
   // The ports go first, while the function still exists. Clearing both function pointers
   // afterwards makes a second call skip the detach.
   BusLogic_UnmapBar(a);
   if (a->function != nullptr) {
      PciBus_DetachDevice(&a->desc);
      a->function = nullptr;
      a->slot->irq.function = nullptr;
   }
}

bool
BusLogicPci_Checkpoint(CheckpointCtx *, BusLogicAdapter *)
{
   /* The header and the mapping come back through PciFunction_Checkpoint's writes. */
   return true;
}

BusLogicAdapter *
OfDesc(void *data)
{
   // The cast gives the adapter back only while desc lies at offset 0 of BusLogicAdapter, because
   // callers such as BusLogic_Destroy pass the address of desc.
   return reinterpret_cast<BusLogicAdapter *>(data);
}

void
BusLogic_Destroy(DeviceDesc *desc)
{
   BusLogicAdapter *a = OfDesc(desc);
   UserRecMutex_Lock(&a->slot->lock);
   // The reset cancels through a->bus and clears intrCell and the slot, so it must run before the
   // controller is destroyed and before the cell is freed.
   BusLogic_Reset(a);
   ScsiHostCtl_Destroy(&a->ctl);
   a->bus = nullptr;
   UserRecMutex_Unlock(&a->slot->lock);
   free(a->directRequest);
   free(a->cmdBuf);
   // The four ISA ports are released here only when no BAR is mapped. With a BAR mapped, the
   // unmapping in BusLogicPci_Destroy comes instead.
   if (a->isaPort != 0 && a->ioBase == 0) {
      IOPort_Unregister(a->isaPort, 4);
   }
   BusLogicPci_Destroy(a);
   if (a->replayStream != REPLAYLOG_NO_STREAM) {
      ReplayLog_CloseStream(a->replayStream);
   }
   MonChannel_Close(a->channelId);
   // The table entry is cleared only if it still names this adapter, so a different adapter under
   // the same index stays registered.
   if (a->index >= 0 && a->index < BUSLOGIC_MAX_INSTANCES && instances[a->index] == a) {
      instances[a->index] = nullptr;
   }
   // desc.lock points at the slot's lock, so the device is cleaned up before that lock is
   // destroyed.
   Device_Cleanup(desc);
   /* The adapter's slot outlives it; its next create makes the lock again. */
   UserRecMutex_Destroy(&a->slot->lock);
   SharedArea_FreeCell(a->intrCell);
   delete a;
}

int
BusLogic_StateChange(CheckpointCtx *ctx, void *data)
{
   BusLogicAdapter *a = OfDesc(data);
   UserRecMutex_Lock(&a->slot->lock);
   int agreed = ScsiBus_StateChange(a->bus, ctx);
   // The scan restarts only if the bus agreed, the phase is one that leads back to running, and
   // the bus is in fact quiesced. Other phases leave it as it is.
   if (agreed == 1 &&
       (ctx->phase == CHECKPOINT_PHASE_RESUMING || ctx->phase == CHECKPOINT_PHASE_FINISHING) &&
       ScsiBus_IsQuiesced(a->bus)) {
      // The record is written before the scan resumes, so it precedes whatever log entries the
      // resumed scan makes.
      if (ReplayLog_IsRecording()) {
         ScsiBus_RecordQuiesce(a->bus, 0, 0, 2012);
      }
      /* A replayed run keeps the bus where the recording left it. */
      if (!BusLogic_ReplayingQuiesce(a)) {
         // BusLogic_ResumeScan takes the same lock again, which works because the lock is
         // recursive.
         BusLogic_ResumeScan(a);
      }
   }
   UserRecMutex_Unlock(&a->slot->lock);
   return agreed == 1 ? 1 : 0;
}

// One item name serves both the count, stored with indexes -1 and -1, and the entries, stored with
// the entry number and a field number from 0 to 3.
const char *const kHeld = "busLogic.held";

int
BusLogic_Checkpoint(CheckpointCtx *ctx, void *data)
{
   BusLogicAdapter *a = OfDesc(data);
   // The same item calls serve saving and restoring; only the steps that need to differ test this
   // flag. Item names are part of the saved format, so renaming one breaks the restore of existing
   // checkpoints.
   bool saving = Checkpoint_IsSaving(ctx);
   // The two quiet snapshot kinds leave out startedCount, scanDeferred, directBusy and nextOut, so
   // on restore these keep the values the adapter already has.
   bool partial = ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET ||
                  ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2;
   UserRecMutex_Lock(&a->slot->lock);
   Checkpoint_Item16(ctx, "busLogic.isaPort", -1, -1, &a->isaPort);
   Checkpoint_Item16(ctx, "busLogic.phase", -1, -1, &a->phase);
   Checkpoint_Block(ctx, "busLogic.cmdBuf", -1, -1, a->cmdBuf, BL_CMDBUF_SIZE, 0);
   // The cursor is saved as an offset plus one, because the buffer's address differs between runs
   // and 0 must mean no cursor. A cursor at cmdBuf + 5 is stored as 6 and restored to cmdBuf + 5.
   uint32_t position = a->cursor != nullptr ? (uint32_t)(a->cursor - a->cmdBuf) + 1 : 0;
   bool ok = true;
   if (saving || Checkpoint_ItemExists(ctx, "busLogic.position", -1, -1)) {
      Checkpoint_Item32(ctx, "busLogic.position", -1, -1, &position);
      if (!saving) {
         a->cursor = position != 0 && position <= BL_CMDBUF_SIZE ? a->cmdBuf + position - 1
                                                                 : nullptr;
      }
   } else {
      // The older item is no offset into cmdBuf, so a non-zero value cannot be turned into a
      // cursor and fails the restore. Zero means no command was in progress and is accepted.
      uint32_t raw = 0;
      Checkpoint_Item32(ctx, "busLogic.cursor", -1, -1, &raw);
      if (raw != 0) {
         Msg_Append(BL_MSG_OLD_STATE, a->name);
         ok = false;
      }
      a->cursor = nullptr;
   }
   Checkpoint_Item32(ctx, "busLogic.bytesLeft", -1, -1, &a->bytesLeft);
   Checkpoint_Item8(ctx, "busLogic.strictRoundRobin", -1, -1, &a->strictRoundRobin);
   Checkpoint_Item8(ctx, "busLogic.lunMask", -1, -1, &a->lunMask);
   Checkpoint_Item8(ctx, "busLogic.irqEnabled", -1, -1, &a->irqEnabled);
   Checkpoint_Item8(ctx, "busLogic.ombrIrqEnabled", -1, -1, &a->ombrIrqEnabled);
   Checkpoint_Item16(ctx, "busLogic.mailboxCount", -1, -1, &a->mailboxCount);
   Checkpoint_Item16(ctx, "busLogic.nextIn", -1, -1, &a->nextIn);
   Checkpoint_Item32(ctx, "busLogic.mailboxAddr", -1, -1, &a->mailboxAddr);
   Checkpoint_Block(ctx, "busLogic.localRam", -1, -1, a->localRam, BL_LOCAL_RAM, 0);
   Checkpoint_Item32(ctx, "busLogic.targetMask", -1, -1, &a->targetMask);
   Checkpoint_Block(ctx, "busLogic.firmware", -1, -1, a->firmware, sizeof a->firmware, 0);
   Checkpoint_Item8(ctx, "busLogic.status", -1, -1, &a->status);
   Checkpoint_Item32(ctx, "busLogic.interrupt", -1, -1, &a->intrCell->value);
   Checkpoint_Item32(ctx, "busLogic.line", -1, -1, &a->slot->line);
   Checkpoint_Block(ctx, "busLogic.warnedOps", -1, -1, a->warnedOps, sizeof a->warnedOps, 0);
   if (!partial) {
      Checkpoint_Item32(ctx, "busLogic.startedCount", -1, -1, &a->startedCount);
      Checkpoint_Item8(ctx, "busLogic.scanDeferred", -1, -1, &a->scanDeferred);
      // When the newer item is absent, the older directState stands in, and only its value 2
      // counts as a busy direct command.
      if (saving || Checkpoint_ItemExists(ctx, "busLogic.directBusy", -1, -1)) {
         Checkpoint_Item8(ctx, "busLogic.directBusy", -1, -1, &a->directBusy);
      } else if (Checkpoint_ItemExists(ctx, "busLogic.directState", -1, -1)) {
         uint8_t old = 0;
         Checkpoint_Item8(ctx, "busLogic.directState", -1, -1, &old);
         a->directBusy = old == 2 ? 1 : 0;
      }
      Checkpoint_Item16(ctx, "busLogic.nextOut", -1, -1, &a->nextOut);
   }
   /* The completions waiting for a free incoming mailbox. */
   uint32_t held = (uint32_t)a->held.size();
   Checkpoint_Item32(ctx, kHeld, -1, -1, &held);
   // On restore the count comes from the saved state, so it is capped at 65536 before the deque is
   // sized. The loop below then fills the empty entries.
   if (!saving) {
      held = held > 64u * 1024 ? 64u * 1024 : held;
      a->held.assign(held, BusLogicHeld{});
   }
   for (uint32_t i = 0; i < held; i++) {
      BusLogicHeld &h = a->held[i];
      Checkpoint_Item32(ctx, kHeld, (int32_t)i, 0, &h.ccbAddress);
      Checkpoint_Item8(ctx, kHeld, (int32_t)i, 1, &h.code);
      Checkpoint_Item8(ctx, kHeld, (int32_t)i, 2, &h.hostStatus);
      Checkpoint_Item8(ctx, kHeld, (int32_t)i, 3, &h.targetStatus);
   }
   if (!saving) {
      // Brings the restored index into range: with 32 mailboxes, a nextOut of 40 becomes 8. The
      // zero test avoids a division by zero.
      a->nextOut = a->mailboxCount == 0 ? 0 : (uint16_t)(a->nextOut % a->mailboxCount);
      // Incoming mailboxes follow the outgoing ones in the array, so nextIn must lie in [N, 2N).
      // With 32 mailboxes a value of 10 or 64 is put back to 32.
      if (a->mailboxCount > 0 &&
          (a->nextIn < a->mailboxCount || a->nextIn >= 2 * a->mailboxCount)) {
         a->nextIn = a->mailboxCount;
      }
      a->bytesLeft = a->bytesLeft > BL_CMDBUF_SIZE ? BL_CMDBUF_SIZE : a->bytesLeft;
      // A cursor whose remaining bytes would run past the buffer is dropped together with the
      // phase, so the half-received command is abandoned rather than continued out of bounds.
      if (a->cursor != nullptr && a->cursor + a->bytesLeft > a->cmdBuf + BL_CMDBUF_SIZE) {
         a->cursor = nullptr;
         a->phase = 0;
      }
      // The mapping and records of the state before the restore are discarded. The new pool must
      // exist before ScsiBus_Checkpoint below, because BusLogic_CheckpointRequest takes records
      // from its free list; the mailboxes are mapped again on first use.
      BusLogic_UnmapMailboxes(a);
      BusLogic_FreePool(a);
      if (a->mailboxCount > 0) {
         BusLogic_AllocPool(a);
      }
      // Function pointers are not saved, so the completion operations are chosen again from
      // directBusy.
      if (a->directBusy) {
         a->hostOps.done = BusLogic_DirectDone;
         a->hostOps.failed = BusLogic_DirectDone;
      } else {
         a->hostOps.done = BusLogic_RequestDone;
         a->hostOps.failed = BusLogic_RequestFailed;
      }
   }
   // Once ok is false, the remaining steps are skipped and the checkpoint is reported as failed.
   ok = ok && BusLogicPci_Checkpoint(ctx, a) && ScsiBus_Checkpoint(a->bus, ctx);
   if (ok) {
      ok = PciFunction_Checkpoint(ctx, a->function, "busLogic.pci", &a->slot->irq);
   }
   UserRecMutex_Unlock(&a->slot->lock);
   return ok ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

bool
BusLogic_Create(const char *name, int index, BusLogicAdapter **out)
{
   VMMain *vm = Main_GetVMMain();
   // The per-adapter configuration setting is read only for a refused guest, and turning it on
   // lets the creation go ahead.
   if (GuestRefused(vm) && !Config_GetBool(false, BUSLOGIC_OVERRIDE_FMT, name)) {
      Msg_Append(BL_MSG_GUEST_REFUSED, name);
      return false;
   }
   char channel[16];
   snprintf(channel, sizeof channel, BUSLOGIC_CHANNEL_FMT, index);
   // Opened before anything else is allocated, so a failure here has nothing to undo.
   uint16_t channelId = MonChannel_Open(channel, 24);
   if (channelId == MONCHANNEL_NONE) {
      Msg_Append(BL_MSG_NO_CHANNEL, name);
      return false;
   }
   // The size uses the current instanceCount, so a hot-added adapter must have raised it before
   // this call, as BusLogic_CreateClassInstance does.
   uint8_t *slots = static_cast<uint8_t *>(
      SharedArea_AllocNamed(BUSLOGIC_SLOTS_BLOCK, (uint32_t)instanceCount * BUSLOGIC_SLOT_SIZE));
   void *offsetBlock = SharedArea_AllocNamed(BUSLOGIC_OFFSET_BLOCK, 4);
   if (slots == nullptr || offsetBlock == nullptr || slotOf[index] < 0) {
      Panic("BusLogic: the shared slots of %s are missing.\n", name);
   }
   BusLogicSharedSlot *slot =
      reinterpret_cast<BusLogicSharedSlot *>(slots + BUSLOGIC_SLOT_SIZE * slotOf[index]);
   slot->channelId = channelId;
   // The slot's offset within the shared area is published rather than its address.
   uint32_t offset = SharedArea_Offset(slot);
   memcpy(offsetBlock, &offset, 4);

   BusLogicAdapter *a = new BusLogicAdapter();
   a->intrCell = SharedArea_Alloc(0x201, 0xFF, 0);
   if (a->intrCell == nullptr) {
      Panic("BusLogic: no shared cell for %s.\n", name);
   }
   a->intrCell->value = 0;
   a->index = index;
   a->slotNumber = slotOf[index];
   a->slot = slot;
   a->replayStream = REPLAYLOG_NO_STREAM;
   instances[index] = a;
   // The lock is initialised before its address goes to the device descriptor and the SCSI bus,
   // which both share it.
   UserRecMutex_Init(&slot->lock, BL_LOCK_RANK);
   QorLock_NameRec("busLogic", &slot->lock);
   slot->lockSpare = 0;
   a->desc.lock = &slot->lock;
   // The initialisers are positional, so their order must match the fields of hostOps. Done and
   // failed come first, and those two are switched during a reset or a direct command.
   a->hostOps = {BusLogic_RequestDone,    BusLogic_RequestFailed,    BusLogic_RequestAborted,
                 BusLogic_ReleaseRequest, BusLogic_GetScsiId,        BusLogic_GetDataList,
                 BusLogic_CheckpointRequest, BusLogic_UnmapMailboxes, BusLogic_ResumeScan};
   a->created = 1;
   // The bus receives the address of a->hostOps rather than a set of functions, so the adapter can
   // change an operation later without telling it.
   a->bus = ScsiBus_Create(vm, a, &a->hostOps, &slot->lock, index, 1);
   if (a->bus == nullptr) {
      Panic("BusLogic: no SCSI bus for %s.\n", name);
   }
   // The direct command has a record of its own outside the pool, so it works before the guest has
   // set up mailboxes, and BusLogic_FreePool does not touch it.
   a->directRequest = static_cast<BusLogicRequest *>(calloc(1, sizeof(BusLogicRequest)));
   BusLogic_LoadAutoScsiDefaults(a);
   a->phase = 0;
   a->cmdBuf = static_cast<uint8_t *>(calloc(1, BL_CMDBUF_SIZE));
   // BL_STAT_INREQ stays set until BusLogic_InitExtendedMailbox succeeds or a reset replaces the
   // status. While it is set, a mailbox scan ends in an invalid-command status.
   a->status = BL_STAT_INREQ | BL_STAT_HARDY;
   // Six bytes: the five characters and the terminating zero.
   memcpy(a->firmware, "1.00A", 6);
   a->irqEnabled = 1;
   a->lunMask = 7;
   ScsiAdapter_InitShared(a);
   snprintf(a->name, sizeof a->name, BUSLOGIC_DEVICE_FMT, index);
   a->desc.name = a->name;
   a->desc.remove = BusLogic_Destroy;
   a->desc.checkpoint.checkpoint = BusLogic_Checkpoint;
   a->desc.checkpoint.phase = BusLogic_StateChange;
   ScsiHostCtl_Init(&a->ctl, index, a->bus, &a->targetMask);
   a->ctl.table.refusesGuestEvents = true;
   // The device is not registered yet, so BusLogic_Destroy will not be called for it and what was
   // built is undone by hand. The lock goes after the bus that uses it, and the cell before the
   // adapter that points to it.
   if (!BusLogicPci_Create(vm, a)) {
      Msg_Append(BL_MSG_NO_PCI, name);
      ScsiBus_Destroy(a->bus);
      free(a->directRequest);
      free(a->cmdBuf);
      MonChannel_Close(channelId);
      instances[index] = nullptr;
      UserRecMutex_Destroy(&slot->lock);
      SharedArea_FreeCell(a->intrCell);
      delete a;
      return false;
   }
   char stream[26];
   snprintf(stream, sizeof stream, BUSLOGIC_STREAM_FMT, index);
   a->replayStream = ReplayLog_OpenStream(stream);
   // Registration waits until the descriptor has its name, lock and callbacks.
   Device_Register(&a->desc);
   a->channelId = channelId;
   // The message handler is installed only now, when the adapter it receives is complete.
   MonChannel_SetHandler(channelId, BusLogic_ChannelMessage, a, &slot->lock);
   ScsiCtl_Register(&a->ctl.table);
   *out = a;
   return true;
}

}  // namespace

bool
BusLogic_ReplayingQuiesce(const BusLogicAdapter *a)
{
   return ScsiBus_IsQuiesced(a->bus) && ReplayLog_IsReplaying();
}

const char *
BusLogic_PreConfigure(void)
{
   // This must run before the first creation, since it fills slotOf and instanceCount, and
   // BusLogic_Create panics on an index without a slot.
   instanceCount = ScsiHostCtl_AssignSlots(SCSI_KIND_BUSLOGIC, slotOf);
   /* Room for every instance: an adapter added to the running machine takes the next slot. */
   SharedArea_Reserve(BUSLOGIC_SLOTS_BLOCK, (uint32_t)BUSLOGIC_MAX_INSTANCES * BUSLOGIC_SLOT_SIZE);
   if (instanceCount == 0) {
      return nullptr;
   }
   return BUSLOGIC_MONITOR_PART;
}

bool
BusLogic_CreateInstance(const char *name, int index, BusLogicAdapter **out)
{
   // The index is tested first because BusLogic_Create uses it unchecked on slotOf and instances.
   // A failure in any of the three conditions ends in the same posted error.
   if (index < 0 || index >= BUSLOGIC_MAX_INSTANCES ||
       SharedArea_AllocNamed(BUSLOGIC_HANDLER_BLOCK, 4) == nullptr ||
       !BusLogic_Create(name, index, out)) {
      Msg_PostFmt(MSG_ERROR, BL_MSG_CREATE, name);
      return false;
   }
   return true;
}

bool
BusLogic_AttachTarget(void *, int target, BusLogicAdapter *a, void **handle)
{
   return ScsiHostCtl_Attach(&a->ctl, &a->slot->lock, target, handle);
}

bool
BusLogic_CreateClassInstance(const char *name, int index, DeviceDesc **out)
{
   if (index < 0 || index >= BUSLOGIC_MAX_INSTANCES) {
      return false;
   }
   // The slot stays with the index even if the creation below fails or the adapter is later
   // removed, so the next attempt reuses it instead of using up another.
   if (slotOf[index] < 0) {
      /* Not configured at power-on: added to the running machine. */
      slotOf[index] = instanceCount++;
   }
   BusLogicAdapter *a = nullptr;
   if (!BusLogic_CreateInstance(name, index, &a)) {
      return false;
   }
   ScsiHostCtl_AttachConfigured(&a->ctl, &a->slot->lock);
   *out = &a->desc;
   return true;
}

BusLogicAdapter *
BusLogic_Get(int index)
{
   return ScsiHostCtl_At(instances, index, (BusLogicAdapter *)nullptr);
}

int
BusLogic_SlotOf(int index)
{
   return ScsiHostCtl_At(slotOf, index, -1);
}

bool
BusLogic_NoGuestActivity(void)
{
   VMMain *vm = Main_GetVMMain();
   // Without a VM the answer is false, so callers then act as if the guest could run.
   return vm != nullptr && vm->runState == MAIN_RUN_POWERED_OFF;
}

void
BusLogic_Reset(BusLogicAdapter *a)
{
   // Waiting is chosen when the VM is powered off, or when the run is neither recorded nor
   // replayed.
   bool wait = BusLogic_NoGuestActivity() ||
               (!ReplayLog_IsRecording() && !ReplayLog_IsReplaying());
   // BusLogic_DropRequest only logs and frees the record. The guest therefore sees no CCB written
   // back and no mailbox filled for requests the reset ends.
   a->hostOps.done = BusLogic_DropRequest;
   a->hostOps.failed = BusLogic_DropRequest;
   ScsiBus_CancelAll(a->bus, wait ? 1 : 0);
   a->hostOps.done = BusLogic_RequestDone;
   a->hostOps.failed = BusLogic_RequestFailed;
   a->directBusy = 0;
   BusLogic_LoadAutoScsiDefaults(a);
   // This also clears mbxMap and mbxUse, which a mailbox scan further up the call stack checks
   // before it touches the array again.
   BusLogic_UnmapMailboxes(a);
   a->phase = 0;
   a->cursor = nullptr;
   a->bytesLeft = 0;
   a->strictRoundRobin = 0;
   a->lunMask = 7;
   a->ombrIrqEnabled = 0;
   // With a count of 0, Mailboxes returns NULL and scans do nothing until the guest initialises
   // the mailboxes again.
   a->mailboxCount = 0;
   a->nextOut = 0;
   a->nextIn = 0;
   a->startedCount = 0;
   a->mailboxAddr = 0;
   a->held.clear();
   BusLogic_FreePool(a);
   a->status = BL_STAT_DACT;
   a->intrCell->value = 0;
   a->slot->pendingIrq = 0;
   // The interrupt line is lowered only if the VM is not powered off; the cell and the pending
   // flag are cleared in either case.
   if (!BusLogic_NoGuestActivity()) {
      Irq_SetLevel(a->slot->line, &a->slot->irq, 0);
   }
}

bool
BusLogic_CheckpointRequest(CheckpointCtx *ctx, void *adapter, int32_t index1, int32_t index2,
                           ScsiRequest **slot)
{
   BusLogicAdapter *a = static_cast<BusLogicAdapter *>(adapter);
   /* The request's own items, then the SCSI layer's. */
   auto items = [&](BusLogicRequest *r) {
      Checkpoint_Item32(ctx, "busLogic.req.direction", index1, index2, &r->reportedDirection);
      Checkpoint_Item32(ctx, "busLogic.req.spare", index1, index2, &r->reportedSpare);
      Checkpoint_Block(ctx, "busLogic.req.ccb", index1, index2, r->ccb, BL_CCB_SIZE, 0);
      return ScsiReq_Checkpoint(ctx, index2, a, &r->scsi, index1, r->ccb + 18);
   };
   // An existing request is handled in place. An empty slot means a restore, where a record has
   // yet to be found.
   if (*slot != nullptr) {
      return items(reinterpret_cast<BusLogicRequest *>(*slot));
   }
   // The items are read into a temporary first, because the context among them decides which
   // record the request belongs in.
   BusLogicRequest tmp{};
   if (!items(&tmp)) {
      return false;
   }
   BusLogicRequest *r;
   // This needs directBusy restored already, which is why BusLogic_Checkpoint handles it before it
   // calls ScsiBus_Checkpoint.
   if (tmp.scsi.context == BL_DIRECT_CONTEXT && a->directBusy) {
      r = a->directRequest;
   } else {
      r = a->freeList;
      if (r == nullptr) {
         Log_Message("BusLogic: %s: no free record for a restored request.\n", a->name);
         return false;
      }
      a->freeList = r->next;
   }
   *r = tmp;
   // The copy brought along pointers that belong to the temporary. The CDB pointer must be aimed
   // at this record's own CCB, and the lock at this adapter's slot.
   r->next = nullptr;
   r->scsi.cdb = r->ccb + 18;
   r->scsi.lock = &a->slot->lock;
   *slot = &r->scsi;
   return true;
}
