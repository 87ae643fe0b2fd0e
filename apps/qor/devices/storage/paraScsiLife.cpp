/*
 * paraScsiLife.cpp --
 *
 *    The life of a paravirtual SCSI adapter instance: the kind's
 *    pre-configuration, creation with its monitor-served windows and PCI
 *    function, target attachment, enabling and disabling by the guest,
 *    the VM's state changes, the checkpoint of the adapter and of its
 *    outstanding requests, and the teardown (contract in paraScsi.h).
 *
 *    A restored maxTargets below 16 (a damaged file) fails the restore.
 */
#include "misc/byteOrder.h"
#include "qor/devices/storage/paraScsi.h"
#include "qor/locks/lockName.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/pci/pciFunction.h"
#include "qor/devices/storage/paraScsiInt.h"
#include "qor/devices/storage/scsiCtl.h"
#include "qor/disk/diskConsts.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "user/msg.h"

namespace {

// ParaScsi_Create may append one of the first two as the cause, and ParaScsi_CreateInstance then
// posts the third. Each takes the adapter's name for its %s.
#define PS_MSG_NO_CHANNEL "@&!*@*@(msg.paraScsi.noChannel)No channel is left for %s."
#define PS_MSG_NO_PCI "@&!*@*@(msg.paraScsi.noPci)The PCI function of %s could not be created."
#define PS_MSG_CREATE "@&!*@*@(msg.paraScsi.create)The SCSI controller %s could not be created."

// ParaScsi_PreConfigure sets the count and slotOf, and ParaScsi_Create sizes and indexes the
// shared blocks by them. slotOf turns an adapter index into a place in those blocks, -1 meaning
// none: with {-1, 0, -1, 1} and a count of 2, adapter 3 uses the second record and the second
// page.
int instanceCount = 0;
// The initialiser names four entries. A larger PARASCSI_MAX_INSTANCES would leave the added ones
// at 0, which reads as a valid slot and not as none.
int slotOf[PARASCSI_MAX_INSTANCES] = {-1, -1, -1, -1};
ParaScsiAdapter *instances[PARASCSI_MAX_INSTANCES];

// Reads the 4-byte handler number out of a named shared block, or gives 0 when the block cannot be
// had. ParaScsi_Create has checked both handler blocks before the first call.
uint32_t
HandlerOf(const char *block)
{
   uint32_t v = 0;
   const void *p = SharedArea_AllocNamed(block, 4);
   if (p != nullptr) {
      memcpy(&v, p, 4);
   }
   return v;
}

// Registers two port ranges, at base and at base + 4, both served by the monitor's handler on the
// shared block and under the adapter's lock. The caller must have unmapped an earlier base,
// because ioBase remembers a single one.
void
ParaScsi_MapPorts(ParaScsiAdapter *a, uint16_t base)
{
   uint32_t handler = HandlerOf(PARASCSI_PORT_HANDLER_BLOCK);
   IOPort_RegisterMonitor(base, handler, a->shared, a->name, 0, nullptr, &a->shared->lock);
   IOPort_RegisterMonitor((uint16_t)(base + 4), handler, a->shared, a->name, 0, nullptr,
                          &a->shared->lock);
   a->ioBase = base;
   a->portsRegistered = true;
}

void
ParaScsi_UnmapPorts(ParaScsiAdapter *a)
{
   if (!a->portsRegistered) {
      return;
   }
   // The ports are found through ioBase and not through the BAR, which may already hold the new
   // base when UpdateFunction calls this.
   IOPort_Unregister(a->ioBase, 1);
   IOPort_Unregister((uint16_t)(a->ioBase + 4), 1);
   a->portsRegistered = false;
   a->ioBase = 0;
}

// Lays five mappings over the BAR. Page 1 goes to the memory region that wraps the instance's own
// page; pages 0, 2 and 6 go to the first monitor window and page 4 to the second.
// ParaScsi_UnmapBar must run before the next call, or the handles in mappings are overwritten and
// lost.
void
ParaScsi_MapBar(ParaScsiAdapter *a, uint64_t base)
{
   uint32_t page = (uint32_t)(base / PARASCSI_PAGE);
   a->mappings[0] = Mmio_MapMonitor(a->shared->window1Handle, page + 0, 0xFFFFFFFFu, 0, 1, 6);
   a->mappings[1] = Mmio_Map(MMIO_REGION_HANDLE(a->regionSlot), page + 1, 0xFFFFFFFFu, 3);
   a->mappings[2] = Mmio_MapMonitor(a->shared->window1Handle, page + 2, 0xFFFFFFFFu, 2, 3, 6);
   a->mappings[3] = Mmio_MapMonitor(a->shared->window2Handle, page + 4, 0xFFFFFFFFu, 0, 3, 6);
   a->mappings[4] = Mmio_MapMonitor(a->shared->window1Handle, page + 6, 0xFFFFFFFFu, 6, 3, 6);
   a->memBase = base;
   a->barMapped = true;
}

void
ParaScsi_UnmapBar(ParaScsiAdapter *a)
{
   if (!a->barMapped) {
      return;
   }
   // Each entry returns to MMIO_NO_MAPPING, the value ParaScsi_Create starts with. memBase keeps
   // its old value, which UpdateFunction compares only while barMapped is set.
   for (uint32_t &m : a->mappings) {
      Mmio_Unmap(m);
      m = MMIO_NO_MAPPING;
   }
   a->barMapped = false;
}

/* Follows the command register and the BARs: ports, window, enabling. */
void
UpdateFunction(ParaScsiAdapter *a)
{
   uint8_t command = a->pciConfig[0x04];
   // Dropping the low three bits removes the I/O marker: 0x1401 gives base 0x1400. A size probe
   // that writes all ones leaves the upper 16 bits set, so no ports are registered for it.
   uint32_t ioBar = ByteOrder_GetLE32(a->pciConfig + 0x10);
   uint16_t ioBase = (uint16_t)(ioBar & 0xFFF8);
   bool wantPorts = (command & 0x1) != 0 && (ioBar >> 16) == 0 && ioBase != 0 &&
                    ioBase != 0xFFF8;
   // A stale range goes before the new one is registered, so a moved base is handled in one call.
   // The memory window below follows the same pattern.
   if (a->portsRegistered && (!wantPorts || a->ioBase != ioBase)) {
      ParaScsi_UnmapPorts(a);
   }
   if (wantPorts && !a->portsRegistered) {
      ParaScsi_MapPorts(a, ioBase);
   }
   uint32_t lo = ByteOrder_GetLE32(a->pciConfig + 0x14) & ~(PARASCSI_MEM_BAR_SIZE - 1);
   uint32_t hi = ByteOrder_GetLE32(a->pciConfig + 0x18);
   uint64_t base = (uint64_t)hi << 32 | lo;
   // Below 4 GB the base must be nonzero and under 0xFFF00000, so with hi 0 a lo of 0xFEB00000 is
   // placed and 0xFFFF0000 is not. Above that, hi may go up to 0x1FF.
   bool placed = (hi == 0 && lo != 0 && lo < 0xFFF00000u) || (hi >= 1 && hi < 0x1FF) ||
                 (hi == 0x1FF && lo <= 0xFFFFF000u);
   bool wantBar = (command & 0x2) != 0 && placed;
   if (a->barMapped && (!wantBar || a->memBase != base)) {
      ParaScsi_UnmapBar(a);
   }
   if (wantBar && !a->barMapped) {
      ParaScsi_MapBar(a, base);
   }
   // Bit 2 of the command register is bus mastering. Comparing it with the shared enabled flag
   // makes enable and disable run on a change, not on each write to these registers.
   bool enable = (command & 0x4) != 0;
   if (enable && !a->shared->enabled) {
      ParaScsi_Enable(a);
   } else if (!enable && a->shared->enabled) {
      ParaScsi_Disable(a);
   }
}

void
ConfigHandler(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   // Each entry gives a register and the bits the guest may change; the 0x1 and 0x4 are the BAR
   // type bits. The count passed to ScsiHostPci_Access must follow the number of entries.
   static const ScsiHostPciReg kWritable[] = {
      {0x04, 0x0547, false, 0},
      {0x10, ~(PARASCSI_IO_BAR_SIZE - 1), true, 0x1},
      {0x14, ~(PARASCSI_MEM_BAR_SIZE - 1), true, 0x4},   // 64-bit memory
      {0x18, 0xFFFFFFFFu, false, 0},
      {0x3C, 0xFF, false, 0},
   };
   ParaScsiAdapter *a = static_cast<ParaScsiAdapter *>(data);
   // Rounds the register down to its 32-bit word, so an access at 0x12 is treated as one to the
   // BAR at 0x10 and the comparisons below match.
   reg &= 0xFC;
   if (!ScsiHostPci_Access(a->pciConfig, kWritable, 5, reg, flags, value)) {
      return;
   }
   if (reg == 0x04 || reg == 0x10 || reg == 0x14 || reg == 0x18) {
      UpdateFunction(a);
   }
}

bool
ParaScsiPci_Create(VMMain *, ParaScsiAdapter *a)
{
   ScsiHostPci_InitHeader(a->pciConfig, sizeof a->pciConfig, PARASCSI_VENDOR_DEFAULT,
                          PARASCSI_VENDOR_SETTING, PARASCSI_DEVICE_DEFAULT,
                          PARASCSI_DEVICE_SETTING, PARASCSI_PCI_CLASS);
   // Marks the memory BAR as 64-bit from the start, the same bit the table in ConfigHandler gives
   // for this register. Register 0x18 holds the upper half.
   ByteOrder_PutLE32(a->pciConfig + 0x14, 0x4);
   uint32_t routing = 0;
   a->function = PciBus_AttachDevice(ConfigHandler, a, &a->desc, &routing);
   return a->function != nullptr;
}

void
ParaScsiPci_Destroy(ParaScsiAdapter *a)
{
   // The null test lets this run for an adapter whose function was never attached, and a second
   // call does nothing.
   if (a->function != nullptr) {
      PciBus_DetachDevice(&a->desc);
      a->function = nullptr;
   }
}

int
ParaScsiPci_StateChange(CheckpointCtx *, ParaScsiAdapter *)
{
   return 1;
}

bool
ParaScsiPci_Checkpoint(CheckpointCtx *ctx, ParaScsiAdapter *a)
{
   IrqState irq{0, a->function};
   return PciFunction_Checkpoint(ctx, a->function, "paraScsi.pci", &irq);
}

// The registry hands back the descriptor's address. The cast works because desc is the first
// member of ParaScsiAdapter and must stay there.
ParaScsiAdapter *
OfDesc(void *data)
{
   return reinterpret_cast<ParaScsiAdapter *>(data);
}

// Takes the adapter apart from the outside in: first the ports and windows the guest reaches it
// through, then the requests and rings, then the PCI function, memory region and channel. The lock
// lives in the shared block that the steps before use, so it is destroyed near the end.
void
ParaScsi_Destroy(DeviceDesc *desc)
{
   ParaScsiAdapter *a = OfDesc(desc);
   Device_Lock(desc);
   ParaScsi_UnmapPorts(a);
   ParaScsi_UnmapBar(a);
   Device_Unlock(desc);
   UserRecMutex_Lock(&a->shared->lock);
   // Waits for the host transfers of the ended requests, for at most the bound in
   // ScsiBus_CancelAll. It runs before the rings are unmapped because ending a request can post a
   // completion to them.
   ScsiBus_CancelAll(a->bus, 1);
   ParaScsi_UnmapRings(a);
   ScsiHostCtl_Destroy(&a->ctl);
   a->bus = nullptr;
   UserRecMutex_Unlock(&a->shared->lock);
   ParaScsiPci_Destroy(a);
   // MEMREGION_MAX_SLOTS and above mean that no region was obtained.
   if (a->regionSlot < MEMREGION_MAX_SLOTS) {
      MemRegion_Free(a->regionSlot);
   }
   MonChannel_Close(a->channelId);
   a->shared->created = 0;
   if (instances[a->index] == a) {
      instances[a->index] = nullptr;
   }
   Device_Cleanup(desc);
   /* The adapter's shared block outlives it; its next create makes the lock again. */
   UserRecMutex_Destroy(&a->shared->lock);
   delete a;
}

// In the prepare phase the bus is quiesced first and the rings are unmapped after it. In the other
// phases the order turns round: the bus may restart requests or fail those for absent targets, and
// their completions need the rings.
int
ParaScsi_StateChange(CheckpointCtx *ctx, void *data)
{
   ParaScsiAdapter *a = OfDesc(data);
   UserRecMutex_Lock(&a->shared->lock);
   int agreed;
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      agreed = ScsiBus_StateChange(a->bus, ctx);
      ParaScsi_UnmapRings(a);
      (void)ParaScsiPci_StateChange(ctx, a);
   } else {
      // reqPages above 0 means that a ring configuration exists. It survives the prepare phase, so
      // the same pages can be mapped again here.
      if (a->reqPages > 0 && !a->ringsMapped) {
         (void)ParaScsi_MapRings(a, false);
      }
      agreed = ScsiBus_StateChange(a->bus, ctx);
      (void)ParaScsiPci_StateChange(ctx, a);
   }
   UserRecMutex_Unlock(&a->shared->lock);
   return agreed;
}

// One list of items serves both directions: saving reads the fields and restoring fills them. The
// code that must differ is under !saving, where restored values are brought into range before use.
int
ParaScsi_Checkpoint(CheckpointCtx *ctx, void *data)
{
   ParaScsiAdapter *a = OfDesc(data);
   ParaScsiShared *s = a->shared;
   bool saving = Checkpoint_IsSaving(ctx);
   UserRecMutex_Lock(&s->lock);
   // The interrupt status lives in the instance's page as a little-endian word, so it passes
   // through a local. When saving, the write back stores the value just read.
   uint32_t status = ByteOrder_GetLE32(a->page + 12);
   Checkpoint_Item32(ctx, "paraScsi.intrStatus", -1, -1, &status);
   ByteOrder_PutLE32(a->page + 12, status);
   Checkpoint_Item32(ctx, "paraScsi.monitor", 1, -1, &s->monitorKept[1]);
   Checkpoint_Item32(ctx, "paraScsi.monitor", 0, -1, &s->monitorKept[0]);
   Checkpoint_Item32(ctx, "paraScsi.ringState", -1, -1, &a->ringStatePage);
   Checkpoint_Item32(ctx, "paraScsi.reqPages", -1, -1, &a->reqPages);
   Checkpoint_Item32(ctx, "paraScsi.cmpPages", -1, -1, &a->cmpPages);
   Checkpoint_Item64(ctx, "paraScsi.sasAddress", -1, -1, &a->sasAddress);
   for (int32_t i = 0; i < (int32_t)PS_MAX_RING_PAGES; i++) {
      Checkpoint_Item32(ctx, "paraScsi.reqPage", i, -1, &a->reqPageNums[i]);
   }
   for (int32_t i = 0; i < (int32_t)PS_MAX_RING_PAGES; i++) {
      Checkpoint_Item32(ctx, "paraScsi.cmpPage", i, -1, &a->cmpPageNums[i]);
   }
   for (int32_t i = 0; i < 4; i++) {
      Checkpoint_Item32(ctx, "paraScsi.monitorSaved", i, -1, &s->monitorSaved[i]);
   }
   for (int32_t i = 0; i < 3; i++) {
      Checkpoint_Item32(ctx, "paraScsi.monitorReset", i, -1, &s->monitorReset[i]);
   }
   for (int32_t i = 0; i < 160; i++) {
      Checkpoint_Item32(ctx, "paraScsi.cmdData", i, -1, &s->cmdData[i]);
   }
   bool ok = true;
   Checkpoint_Item32(ctx, "paraScsi.maxTargets", -1, -1, &a->maxTargets);
   if (!saving) {
      // A count below SCSI_BUS_TARGETS refuses the restore, while a larger one is cut to it. After
      // a refusal the remaining fields are still read and put in range, but the PCI function and
      // the bus are skipped.
      if (a->maxTargets < SCSI_BUS_TARGETS) {
         Log_Message("ParaScsi: %s: the saved state holds %u targets; it is refused.\n", a->name,
                     a->maxTargets);
         a->maxTargets = SCSI_BUS_TARGETS;
         ok = false;
      }
      a->maxTargets = SCSI_BUS_TARGETS;
   }
   Checkpoint_Block(ctx, "paraScsi.romVersion", -1, -1, a->romVersion, 32, 0);
   Checkpoint_Block(ctx, "paraScsi.fwVersion", -1, -1, a->fwVersion, 32, 0);
   if (!saving) {
      // The text comes from the file and may lack its terminator, so the last byte is forced to 0.
      a->romVersion[31] = 0;
      a->fwVersion[31] = 0;
      // Page counts must be powers of two from 1 to 32: 8 passes since 8 & 7 is 0, and 6 fails
      // since 6 & 5 is 4. If either count is bad, both become 0 and the adapter has no rings.
      bool valid = a->reqPages > 0 && a->cmpPages > 0 && a->reqPages <= PS_MAX_RING_PAGES &&
                   a->cmpPages <= PS_MAX_RING_PAGES && (a->reqPages & (a->reqPages - 1)) == 0 &&
                   (a->cmpPages & (a->cmpPages - 1)) == 0;
      ParaScsi_UnmapRings(a);
      if (valid) {
         // cmpEntries is not in the file and is worked out again: 4 pages of 128 completions give
         // 512 entries.
         a->cmpEntries = a->cmpPages * PS_CMP_PER_PAGE;
      } else {
         a->reqPages = a->cmpPages = a->cmpEntries = 0;
      }
   }
   ok = ok && ParaScsiPci_Checkpoint(ctx, a) && ScsiBus_Checkpoint(a->bus, ctx);
   UserRecMutex_Unlock(&s->lock);
   return ok ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

// Builds one instance in its slot of the shared blocks. A missing block, slot or bus is a panic; a
// lack of channels, windows, a PCI function or a SAS address returns false. *out and instances are
// set once everything has succeeded.
bool
ParaScsi_Create(const char *name, int index, ParaScsiAdapter **out)
{
   uint32_t *count = static_cast<uint32_t *>(SharedArea_AllocNamed(PARASCSI_COUNT_BLOCK, 4));
   uint32_t *offsetBlock = static_cast<uint32_t *>(SharedArea_AllocNamed(PARASCSI_OFFSET_BLOCK, 4));
   // The size must be the one ParaScsi_PreConfigure reserved under this name; the page block below
   // has the same tie.
   uint8_t *slots = static_cast<uint8_t *>(SharedArea_AllocNamed(
      PARASCSI_SLOTS_BLOCK, (uint32_t)instanceCount * PARASCSI_SHARED_SIZE));
   void *portBlock = SharedArea_AllocNamed(PARASCSI_PORT_HANDLER_BLOCK, 4);
   void *windowBlock = SharedArea_AllocNamed(PARASCSI_WINDOW_HANDLER_BLOCK, 4);
   if (count == nullptr || offsetBlock == nullptr || slots == nullptr || portBlock == nullptr ||
       windowBlock == nullptr || slotOf[index] < 0) {
      Panic("ParaScsi: the shared blocks of %s are missing.\n", name);
   }
   *count = (uint32_t)instanceCount;
   *offsetBlock = SharedArea_Offset(slots);
   char channel[16];
   snprintf(channel, sizeof channel, PARASCSI_CHANNEL_FMT, index);
   ParaScsiShared *shared =
      reinterpret_cast<ParaScsiShared *>(slots + PARASCSI_SHARED_SIZE * slotOf[index]);
   shared->index = (uint32_t)index;
   shared->enabled = 0;
   uint8_t *pages = static_cast<uint8_t *>(SharedArea_AllocNamed(
      PARASCSI_PAGES_BLOCK, (uint32_t)(instanceCount + 1) * PARASCSI_PAGE));
   if (pages == nullptr) {
      Panic("ParaScsi: the page block of %s is missing.\n", name);
   }
   // The block is one page larger than the instances need, so rounding its start up still leaves a
   // whole page for each. With a page of 4096, a start of 0x10010 becomes 0x11000.
   uintptr_t rounded = ((uintptr_t)pages + PARASCSI_PAGE - 1) & ~(uintptr_t)(PARASCSI_PAGE - 1);
   uint8_t *page = reinterpret_cast<uint8_t *>(rounded) + PARASCSI_PAGE * slotOf[index];
   uint16_t channelId = MonChannel_Open(channel, PARASCSI_MSG_BODY);
   if (channelId == MONCHANNEL_NONE) {
      Msg_Append(PS_MSG_NO_CHANNEL, name);
      return false;
   }
   shared->channelId = channelId;
   shared->created = 1;

   // The parentheses zero the plain members, so flags, counts and pointers that are not set below
   // start at 0.
   ParaScsiAdapter *a = new ParaScsiAdapter();
   a->shared = shared;
   a->page = page;
   a->index = index;
   a->slotNumber = slotOf[index];
   // Marks the region as not obtained. ParaScsi_Destroy and the clean-up below free it only when
   // it is under this limit.
   a->regionSlot = MEMREGION_MAX_SLOTS;
   for (uint32_t &m : a->mappings) {
      m = MMIO_NO_MAPPING;
   }
   // The lock must exist before the bus is created, because the bus, the descriptor and the
   // channel handler all keep a pointer to it.
   UserRecMutex_Init(&shared->lock, PS_LOCK_RANK);
   QorLock_NameRec("paraScsi", &shared->lock);
   shared->lockWord = 1;
   a->desc.lock = &shared->lock;
   a->hostOps = {ParaScsi_RequestDone,    ParaScsi_RequestFailed, ParaScsi_RequestAborted,
                 ParaScsi_ReleaseRequest, ParaScsi_GetScsiId,     ParaScsi_GetDataList,
                 ParaScsi_CheckpointRequest, nullptr, nullptr};
   a->channelId = channelId;
   a->created = 1;
   a->bus = ScsiBus_Create(Main_GetVMMain(), a, &a->hostOps, &shared->lock, index, 1);
   if (a->bus == nullptr) {
      Panic("ParaScsi: no SCSI bus for %s.\n", name);
   }
   ScsiHostCtl_Init(&a->ctl, index, a->bus, &a->targetMask);
   ScsiCtl_Register(&a->ctl.table);
   snprintf(a->name, sizeof a->name, PARASCSI_DEVICE_FMT, index);
   a->desc.name = a->name;
   a->desc.remove = ParaScsi_Destroy;
   a->desc.checkpoint.checkpoint = ParaScsi_Checkpoint;
   a->desc.checkpoint.phase = ParaScsi_StateChange;
   uint32_t windowHandler = HandlerOf(PARASCSI_WINDOW_HANDLER_BLOCK);
   uint32_t sharedOffset = SharedArea_Offset(shared);
   char regs[26], ring[26];
   snprintf(regs, sizeof regs, PARASCSI_REGS_FMT, index);
   snprintf(ring, sizeof ring, PARASCSI_RING_FMT, index);
   a->mmioHandle = Mmio_RegisterMonitor(8, 0, channel, windowHandler, sharedOffset, 0);
   shared->intrStatusOffset = SharedArea_Offset(page + 12);
   shared->window1Handle =
      Mmio_RegisterMonitor(1, 64, regs, windowHandler, sharedOffset, SharedArea_Offset(page));
   shared->window2Handle = Mmio_RegisterMonitor(2, 1, ring, windowHandler, sharedOffset, 0);
   a->regionSlot = MemRegion_Wrap(1, 0, a->name, page);
   // The three windows and the region are all tried before this one test, so a single clean-up
   // path covers each combination of failures.
   bool cleanup = a->mmioHandle >= MMIO_MAX_HANDLES || shared->window1Handle >= MMIO_MAX_HANDLES ||
                  shared->window2Handle >= MMIO_MAX_HANDLES || a->regionSlot >= MEMREGION_MAX_SLOTS;
   ScsiAdapter_InitShared(a);
   ParaScsi_ResetShared(a);
   if (!cleanup && !ParaScsiPci_Create(Main_GetVMMain(), a)) {
      Msg_Append(PS_MSG_NO_PCI, name);
      cleanup = true;
   }
   if (!cleanup) {
      // The handler is set after the shared block was reset and the PCI function attached, so a
      // message finds an adapter with its bus and windows in place.
      MonChannel_SetHandler(channelId, ParaScsi_ChannelMessage, a, &shared->lock);
      shared->cfgFlags = 0;
      // Collects three yes/no settings into their bits: with 0 and 3 on and 1 off, cfgFlags is
      // 0x9. Bit 2 is not read and stays clear.
      const int bits[3] = {1, 0, 3};
      for (int bit : bits) {
         if (Config_GetBool(true, PARASCSI_CFG_FMT, name, bit)) {
            shared->cfgFlags |= 1u << bit;
         }
      }
      a->maxTargets = SCSI_BUS_TARGETS;
      if (!ScsiCtl_GetSasAddress(index, &a->sasAddress)) {
         Log_Message("ParaScsi: %s: no SAS address.\n", name);
         ParaScsiPci_Destroy(a);
         cleanup = true;
      }
   }
   if (cleanup) {
      ScsiCtl_Unregister(&a->ctl.table);
      ScsiBus_Destroy(a->bus);
      if (a->regionSlot < MEMREGION_MAX_SLOTS) {
         MemRegion_Free(a->regionSlot);
      }
      MonChannel_Close(channelId);
      delete a;
      return false;
   }
   snprintf(a->romVersion, sizeof a->romVersion, "%s", PARASCSI_VERSION_TEXT);
   snprintf(a->fwVersion, sizeof a->fwVersion, "%s", PARASCSI_VERSION_TEXT);
   instances[index] = a;
   Device_Register(&a->desc);
   *out = a;
   return true;
}

}  // namespace

// Rings configured earlier are mapped here only in run phase 0; in another phase that is left to
// ParaScsi_StateChange. The adapter counts as enabled even when the mapping fails.
void
ParaScsi_Enable(ParaScsiAdapter *a)
{
   a->shared->enabled = 1;
   if (a->reqPages > 0 && !a->ringsMapped && Main_GetRunPhase() == 0) {
      (void)ParaScsi_MapRings(a, false);
   }
}

// Requests end first, while the rings are still mapped for their completions. It does not wait for
// host transfers, whose late results the bus drops. The ring configuration stays, so
// ParaScsi_Enable can map it again.
void
ParaScsi_Disable(ParaScsiAdapter *a)
{
   ScsiBus_CancelAll(a->bus, 0);
   a->shared->enabled = 0;
   ParaScsi_UnmapRings(a);
}

// Must run before an instance is created, since it sets the slots and reserves the blocks
// ParaScsi_Create looks up. Without adapters it reserves nothing and returns NULL.
const char *
ParaScsi_PreConfigure(void)
{
   instanceCount = ScsiHostCtl_AssignSlots(SCSI_KIND_OTHER, slotOf);
   if (instanceCount == 0) {
      return nullptr;
   }
   SharedArea_Reserve(PARASCSI_PAGES_BLOCK, (uint32_t)(instanceCount + 1) * PARASCSI_PAGE);
   SharedArea_Reserve(PARASCSI_SLOTS_BLOCK, (uint32_t)instanceCount * PARASCSI_SHARED_SIZE);
   return PARASCSI_MONITOR_PART;
}

bool
ParaScsi_CreateInstance(const char *name, int index, ParaScsiAdapter **out)
{
   // The range test comes first because ParaScsi_Create uses index on slotOf without a check of
   // its own.
   if (index < 0 || index >= PARASCSI_MAX_INSTANCES || !ParaScsi_Create(name, index, out)) {
      Msg_PostFmt(MSG_ERROR, PS_MSG_CREATE, name);
      return false;
   }
   return true;
}

bool
ParaScsi_AttachTarget(void *, int target, ParaScsiAdapter *a, void **handle)
{
   return ScsiHostCtl_Attach(&a->ctl, &a->shared->lock, target, handle);
}

// Tests the slot itself and returns false, where ParaScsi_Create would panic on an index without
// one. The configured targets are attached once the adapter exists.
bool
ParaScsi_CreateClassInstance(const char *name, int index, DeviceDesc **out)
{
   if (index < 0 || index >= PARASCSI_MAX_INSTANCES || slotOf[index] < 0) {
      /* Its shared blocks are sized at power-on: no adapter joins a running machine. */
      Log_Message("%s: the paravirtual SCSI adapter was not configured at power-on.\n", name);
      return false;
   }
   ParaScsiAdapter *a = nullptr;
   if (!ParaScsi_CreateInstance(name, index, &a)) {
      return false;
   }
   ScsiHostCtl_AttachConfigured(&a->ctl, &a->shared->lock);
   *out = &a->desc;
   return true;
}

ParaScsiAdapter *
ParaScsi_Get(int index)
{
   return ScsiHostCtl_At(instances, index, (ParaScsiAdapter *)nullptr);
}

int
ParaScsi_SlotOf(int index)
{
   return ScsiHostCtl_At(slotOf, index, -1);
}

// Saves one outstanding request, or rebuilds it when *slot is NULL. index1 is the target and
// index2 the request's place in that target's queue; together they name its items in the file.
bool
ParaScsi_CheckpointRequest(CheckpointCtx *ctx, void *adapter, int32_t index1, int32_t index2,
                           ScsiRequest **slot)
{
   ParaScsiRequest *r = reinterpret_cast<ParaScsiRequest *>(*slot);
   if (r == nullptr) {
      r = ParaScsi_NewRequest(static_cast<ParaScsiAdapter *>(adapter));
      // The target is not an item of its own here; it comes from the index the bus is restoring.
      r->targetId = (uint32_t)index1;
      r->scsi.lock = &static_cast<ParaScsiAdapter *>(adapter)->shared->lock;
      *slot = &r->scsi;
   }
   Checkpoint_Block(ctx, "paraScsi.req.cdb", index1, index2, r->cdb, 16, 0);
   Checkpoint_Item8(ctx, "paraScsi.req.flags", index1, index2, &r->flags);
   Checkpoint_Item64(ctx, "paraScsi.req.dataAddress", index1, index2, &r->dataAddress);
   Checkpoint_Item64(ctx, "paraScsi.req.dataLength", index1, index2, &r->dataLength);
   Checkpoint_Item64(ctx, "paraScsi.req.senseAddress", index1, index2, &r->senseAddress);
   Checkpoint_Item32(ctx, "paraScsi.req.senseLength", index1, index2, &r->senseLength);
   Checkpoint_Item64(ctx, "paraScsi.req.oobAddress", index1, index2, &r->oobAddress);
   // Passes the record's own cdb array, filled above, because the SCSI layer keeps a pointer to
   // the command bytes and a pointer cannot be saved.
   return ScsiReq_Checkpoint(ctx, index2, adapter, &r->scsi, index1, r->cdb);
}
