/*
 * gfxDevice.cpp --
 *
 *    The graphics adapter's device: creation, dispatch of its channel
 *    messages, the main-thread call, the sync's replay event, memory
 *    regions, state changes, checkpoint and teardown (gfxDevice.h).
 */
#include "qor/devices/display/gfxDevice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/display/gfxCheckpoint.h"
#include "qor/devices/display/gfxMessages.h"
#include "qor/display/displayLayer.h"
#include "qor/display/gfx3d.h"
#include "qor/display/gfxHost.h"
#include "qor/display/vgaRender.h"
#include "qor/guestos/guestOS.h"
#include "qor/input/extModules.h"
#include "qor/input/provider.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/vcpu/vcpu.h"
#include "sync/userlock.h"
#include "user/msg.h"

namespace {

// Builds the single graphics adapter device of the process, routes its channel messages and takes
// it down again. Gfx_CreateDevice sets up the record, the host side and the channel; from then on
// Gfx_ChannelMessage runs each handler on the calling thread or hands it to the main thread
// through RunOnMainThread, which gives up the machine lock meanwhile. The recorded sync comes in
// by Gfx_ReplayEvent and takes the same main-thread path. The file-wide device pointer must be set
// before memory is mapped, and FreeRecord undoes whatever part of the set-up was reached.
enum : uint32_t { PAGE = 4096 };

GfxDevice *device = nullptr;
// A copy of the installed table, never NULL itself, so that callers test only the single entry
// they need; an empty entry means the step is skipped.
GfxMonitorSideOps monitorOps = {};
// Kept only to be handed back by the next Gfx_SetMonitorSideOps; calls go through the copy above.
const GfxMonitorSideOps *installedOps = nullptr;

/* A handler run for the main-thread call. */
struct MainRun {
   GfxDevice *device;
   GfxMsgHandler handler;
   void *body;
   bool globalLock;
   uint32_t result;
};

// Takes the global lock here, on the thread that executes the handler, and not in the thread that
// asked for the call.
void
RunHandler(void *data)
{
   auto *run = static_cast<MainRun *>(data);
   if (run->globalLock) {
      Main_SetGlobalLock(true);
   }
   run->result = run->handler(run->device, run->body);
   if (run->globalLock) {
      Main_SetGlobalLock(false);
   }
}

/* Releases the machine lock when the caller holds it; true when it did. */
bool
ReleaseMachineLock(void)
{
   // NULL counts as not held, so the matching RetakeMachineLock(false) does nothing.
   UserRecMutex *machine = Main_GetMachineLock();
   if (machine == nullptr || !UserRecMutex_IsLockedByCaller(machine)) {
      return false;
   }
   UserRecMutex_Unlock(machine);
   return true;
}

// Pairs with ReleaseMachineLock: pass its result, or a lock the caller never had would be taken.
void
RetakeMachineLock(bool held)
{
   UserRecMutex *machine = Main_GetMachineLock();
   if (held && machine != nullptr) {
      UserRecMutex_Lock(machine);
   }
}

/* Runs the handler of code on the main thread; charge: the caller is a virtual CPU. */
uint32_t
RunOnMainThread(void *body, GfxDevice *d, uint16_t code, bool charge)
{
   const GfxMsgEntry *entry = Gfx_MessageEntry(code);
   if (entry == nullptr) {
      return 0;
   }
   d->inMainCall = 1;
   // The caller waits below for the main thread; still holding the machine lock, it would block a
   // main thread that needs that lock.
   bool held = ReleaseMachineLock();
   d->stallUs = 0;
   // The result starts at 0, and that is what the caller gets when the main call cannot be made.
   MainRun run = {d, entry->handler, body, entry->globalLock != 0, 0};
   // Already on the main thread, the handler is called directly, since there is no other thread to
   // wait for.
   if (DisplayLayer_OnMainThread()) {
      RunHandler(&run);
   } else {
      // While recording or replaying, the entry's poll flags are replaced by 0.
      bool quiet = ReplayLog_IsRecording() || ReplayLog_IsReplaying();
      if (!MainCall_Run(&d->mainCall, RunHandler, &run, quiet ? 0 : (int)entry->pollFlags)) {
         Log_Message("SVGA: message %u could not run on the main thread.\n", code);
      }
   }
   d->inMainCall = 0;
   // The handler leaves its stall in the record; it is read and cleared before the lock is
   // retaken, so the next call starts from 0.
   int64_t stall = d->stallUs;
   d->stallUs = 0;
   if (stall > 0 && charge) {
      // The 64-bit microsecond count is passed as its low and high 32-bit halves.
      Vcpu_Stall((uint32_t)stall, (uint32_t)((uint64_t)stall >> 32));
   }
   RetakeMachineLock(held);
   return run.result;
}

// An explicitly configured adapter is on unless GFX_SETTING_DISABLE is set. Otherwise the guest's
// default for GFX_SETTING_PRESENT decides, with true as the fallback, and the disable setting is
// not consulted.
bool
AdapterEnabled(void)
{
   if (!Config_IsDefault("%s", GFX_SETTING_PRESENT) && Config_IsDevicePresent(GFX_SETTING_PRESENT)) {
      return !Config_GetBool(false, "%s", GFX_SETTING_DISABLE);
   }
   return Config_GetBoolGuestDefault(Main_GetVMMain(), GFX_SETTING_PRESENT, true);
}

// Queues the specific reason first, then posts the general failure message after it.
void
Fail(const char *idFmt)
{
   Msg_Append("%s", idFmt);
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(svga.createFailed)The graphics adapter could not be created.");
}

// Resets each slot to GFX_NO_SLOT once freed, so a second call is harmless: Gfx_Destroy calls this
// early and FreeRecord calls it again.
void
ReleaseSlots(GfxDevice *d)
{
   if (d->vramSlot != GFX_NO_SLOT) {
      MemRegion_Free(d->vramSlot);
      d->vramSlot = GFX_NO_SLOT;
   }
   if (d->fifoSlot != GFX_NO_SLOT) {
      MemRegion_Free(d->fifoSlot);
      d->fifoSlot = GFX_NO_SLOT;
   }
}

// Undoes a set-up that may have stopped halfway, which is why each member is tested against its
// "none" value. The main call is destroyed without a test, so MainCall_Init must have run. The
// record's own memory is left to the caller: free(d) in Gfx_CreateDevice, Device_Free in
// Gfx_Destroy.
void
FreeRecord(GfxDevice *d)
{
   if (d->event != nullptr) {
      // The adapter outlives this record, so its pointer is cleared before the event goes, but
      // only when it is this record's event.
      if (d->adapter->deviceEvent == d->event) {
         d->adapter->deviceEvent = nullptr;
      }
      ReplayEvent_Destroy(d->event);
   }
   if (d->noticeEvent != nullptr) {
      ReplayEvent_Destroy(d->noticeEvent);
   }
   if (d->stream != REPLAYLOG_NO_STREAM) {
      ReplayLog_CloseStream(d->stream);
   }
   if (d->stream2 != REPLAYLOG_NO_STREAM) {
      ReplayLog_CloseStream(d->stream2);
   }
   ReleaseSlots(d);
   if (d->channel != MONCHANNEL_NONE) {
      MonChannel_Close(d->channel);
      d->adapter->regs.channel = MONCHANNEL_NONE;
   }
   if (d->regions != nullptr) {
      // The 3D tables and the extension modules both borrow the region table; both must let go of
      // it before it is destroyed.
      if (d->adapter->tables3D != nullptr && d->adapter->tables3D->regions == d->regions) {
         d->adapter->tables3D->regions = nullptr;
      }
      Ext_SetRegionTable(nullptr);
      GuestRegionTable_Destroy(d->regions);
   }
   MainCall_Destroy(&d->mainCall);
}

}  // namespace

const GfxMonitorSideOps *
Gfx_SetMonitorSideOps(const GfxMonitorSideOps *ops)
{
   const GfxMonitorSideOps *old = installedOps;
   installedOps = ops;
   // The table is copied, so later changes to the caller's ops have no effect until it is
   // installed again.
   monitorOps = ops != nullptr ? *ops : GfxMonitorSideOps{};
   return old;
}

void
Gfx_NotifyMonitor(void)
{
   if (monitorOps.notify != nullptr) {
      monitorOps.notify();
   }
}

void
Gfx_SetMonitorState(uint8_t state)
{
   if (monitorOps.setState != nullptr) {
      monitorOps.setState(state);
   }
}

void
MonChannel_SetDisplayRegions(uint32_t fifoSlot, uint32_t fifoPages, uint32_t vramSlot,
                             uint32_t vramPages)
{
   if (monitorOps.setDisplayRegions != nullptr) {
      monitorOps.setDisplayRegions(fifoSlot, fifoPages, vramSlot, vramPages);
   }
}

void
Gfx_StartMonitorSide(void)
{
   if (monitorOps.start != nullptr) {
      monitorOps.start();
   }
}

GfxDevice *
Gfx_GetDevice(void)
{
   return device;
}

uint32_t
Gfx_RunOnMainThread(void *body, GfxDevice *d, uint16_t code)
{
   return RunOnMainThread(body, d, code, true);
}

// Returns the handler's result, or 0 for an unknown code. For a main-thread entry the global lock
// is not taken here, because RunHandler takes it on the other side.
uint32_t
Gfx_ChannelMessage(void *context, uint16_t code, void *body)
{
   auto *d = static_cast<GfxDevice *>(context);
   const GfxMsgEntry *entry = Gfx_MessageEntry(code);
   if (entry == nullptr) {
      Log_Warning("SVGA: unknown channel message %u.\n", code);
      return 0;
   }
   if (entry->mainThread) {
      return Gfx_RunOnMainThread(body, d, code);
   }
   if (entry->globalLock) {
      Main_SetGlobalLock(true);
   }
   uint32_t result = entry->handler(d, body);
   if (entry->globalLock) {
      Main_SetGlobalLock(false);
   }
   return result;
}

// Runs the sync message under the adapter's lock, as an event rather than a channel message. The
// result byte is logged while recording, and a nonzero byte also brings the interrupt line up to
// date.
void
Gfx_ReplayEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   auto *d = static_cast<GfxDevice *>(context);
   // The machine lock is dropped before waiting for the adapter's lock and retaken after it, so
   // the order is adapter first, machine second; waiting with the machine lock held could deadlock
   // with a thread going the right way.
   bool held = ReleaseMachineLock();
   UserRecMutex_Lock(&d->adapter->lock);
   RetakeMachineLock(held);
   uint8_t out = 0;
   /* The event is no virtual CPU's: nobody is charged the sync's stall. */
   (void)RunOnMainThread(&out, d, GFX_MSG_SYNC, false);
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Log(token, out, 0, 1);
   }
   if (out != 0) {
      Gfx_ResyncInterrupt(&d->adapter->regs);
   }
   UserRecMutex_Unlock(&d->adapter->lock);
}

// While recording or replaying, the work is only posted, so it has not been done when this
// returns; c travels with the event and is unused otherwise. Without a device or an event the
// updates are processed at once.
void
Gfx_ProcessNowOrReplay(uint8_t c)
{
   GfxDevice *d = device;
   if ((ReplayLog_IsRecording() || ReplayLog_IsReplaying()) && d != nullptr &&
       d->event != nullptr) {
      ReplayEvent_Post(d->event, c, 0);
      return;
   }
   (void)Gfx_ProcessNow(nullptr);
}

// Only one side draws at a time: VGA is hidden before the adapter is reset for its own mode, and
// shown again only after the adapter has been reset out of it.
void
Gfx_SwitchMode(bool enable)
{
   if (enable) {
      VgaRenderer_SetVisible(false);
      Gfx_Reset(true);
   } else {
      Gfx_Reset(false);
      VgaRenderer_SetVisible(true);
   }
}

uint32_t
Gfx_UnimplementedPort(uint32_t size, bool write)
{
   static bool posted = false;
   // The atomic exchange lets one 4-byte access in the life of the process post the warning;
   // narrower accesses never do and do not use it up.
   if (size == 4 && !__atomic_exchange_n(&posted, true, __ATOMIC_SEQ_CST)) {
      Msg_PostFmt(MSG_WARNING, "@&!*@*@(svga.unimplementedPort)The guest used a port of the "
                  "graphics adapter that is not implemented.");
   }
   if (write) {
      return 0;
   }
   return size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// Wraps VRAM and FIFO memory in region slots and tells the monitor side about them. A slot that
// already exists is kept, so a repeated call after a partial failure tries only the missing one.
bool
Gfx_MapMemoryRegions(void)
{
   GfxDevice *d = device;
   if (d == nullptr) {
      return false;
   }
   GfxAdapter *ad = d->adapter;
   if (!Gfx_EnsureFifoMemory(ad) || ad->vram == nullptr) {
      return false;
   }
   // Sizes round up to whole pages: 10000 bytes give (10000 + 4095) / 4096 = 3 pages.
   uint32_t vramPages = (uint32_t)((ad->regs.reg[GFX_REG_VRAM_SIZE] + PAGE - 1) / PAGE);
   uint32_t fifoPages = (ad->fifoBytes + PAGE - 1) / PAGE;
   if (d->vramSlot == GFX_NO_SLOT) {
      uint32_t slot = MemRegion_Wrap(vramPages, 0, "svgaVram", ad->vram);
      // Any value from MEMREGION_MAX_SLOTS up is a failure and is stored as GFX_NO_SLOT, the one
      // value the other functions test for.
      d->vramSlot = slot < MEMREGION_MAX_SLOTS ? slot : GFX_NO_SLOT;
   }
   if (d->fifoSlot == GFX_NO_SLOT) {
      uint32_t slot = MemRegion_Wrap(fifoPages, 0, "svgaFifo", ad->fifo);
      d->fifoSlot = slot < MEMREGION_MAX_SLOTS ? slot : GFX_NO_SLOT;
   }
   if (d->vramSlot == GFX_NO_SLOT || d->fifoSlot == GFX_NO_SLOT) {
      Log_Warning("SVGA: no memory region is left for VRAM or the FIFO.\n");
      return false;
   }
   MonChannel_SetDisplayRegions(d->fifoSlot, fifoPages, d->vramSlot, vramPages);
   Gfx_StartMonitorSide();
   return true;
}

// An adapter that is absent or not enabled is estimated at 0; otherwise the fixed base is added to
// the bytes of the 3D surfaces.
uint64_t
Gfx_CheckpointSizeEstimate(void)
{
   GfxDevice *d = device;
   if (d == nullptr || d->adapter->regs.reg[GFX_REG_ENABLE] == 0) {
      return 0;
   }
   /* The monitor side adds nothing here. */
   return GFX_CHECKPOINT_BASE_BYTES + Gfx3D_TotalSurfaceBytes(d->adapter);
}

// A second call returns the existing device. Failures up to the opening of the channel undo the
// work and return false with messages pending; later ones, such as missing 3D tables or unmapped
// memory, are logged or tolerated and the device still comes up.
bool
Gfx_CreateDevice(void *, void *, DeviceDesc **out)
{
   if (device != nullptr) {
      *out = &device->desc;
      return true;
   }
   if (!Vga_CreateDevice()) {
      Fail("@&!*@*@(svga.noVga)The VGA display could not be made.");
      return false;
   }
   if (!AdapterEnabled()) {
      Fail("@&!*@*@(svga.disabled)This host runs virtual machines only with their graphics "
           "adapter; it is disabled in this machine's configuration.");
      return false;
   }
   auto *d = static_cast<GfxDevice *>(calloc(1, sizeof(GfxDevice)));
   if (d == nullptr) {
      Fail("@&!*@*@(svga.noMemory)There is no memory for the graphics adapter.");
      return false;
   }
   GfxAdapter *ad = Gfx_GetAdapter();
   d->adapter = ad;
   d->desc.moduleData = d;
   d->desc.lock = &ad->lock;
   // calloc gave zeros, but these members have their own "none" values; they must be in place
   // before the first FreeRecord, which would otherwise release things never acquired.
   d->channel = MONCHANNEL_NONE;
   d->stream = d->stream2 = REPLAYLOG_NO_STREAM;
   d->vramSlot = d->fifoSlot = GFX_NO_SLOT;
   MainCall_Init(&d->mainCall, GFX_MAIN_CALL_RANK);
   d->regions = GuestRegionTable_Create();
   if (d->regions == nullptr) {
      FreeRecord(d);
      free(d);
      Fail("@&!*@*@(svga.noMemory)There is no memory for the graphics adapter.");
      return false;
   }
   /* The extension modules' region services reach the guest through this table. */
   Ext_SetRegionTable(d->regions);
   Main_SetGlobalLock(true);
   if (monitorOps.prepare != nullptr) {
      monitorOps.prepare();
   }
   Main_SetGlobalLock(false);

   // A missing registerSide counts as success. The call is made outside the global lock, unlike
   // prepare and the host set-up around it.
   bool sideUp = monitorOps.registerSide == nullptr || monitorOps.registerSide();
   Main_SetGlobalLock(true);
   // The host side is not started when the monitor side failed, and sideUp later picks the message
   // that fits.
   bool hostUp = sideUp && Gfx_InitHost(ad);
   Main_SetGlobalLock(false);
   if (!hostUp) {
      FreeRecord(d);
      free(d);
      Fail(sideUp ? "@&!*@*@(svga.noHost)The graphics adapter's host side could not start."
                  : "@&!*@*@(svga.noMonitor)The graphics adapter's monitor side could not start.");
      return false;
   }
   /* The host set-up gives the adapter a fresh record: the channel goes in after it. */
   d->channel = MonChannel_Open(GFX_DEVICE_NAME, 1);
   if (d->channel == MONCHANNEL_NONE) {
      (void)Gfx_ExitHost();
      FreeRecord(d);
      free(d);
      Fail("@&!*@*@(svga.noChannel)No monitor channel is left for the graphics adapter.");
      return false;
   }
   ad->regs.channel = d->channel;
   MonChannel_SetHandler(d->channel, Gfx_ChannelMessage, d, &ad->lock);
   if (!Gfx3D_CreateTables(ad)) {
      Log_Warning("SVGA: the 3D tables could not be made.\n");
   } else {
      ad->tables3D->regions = d->regions;
   }
   // The size parameter has 32 bits, so larger VRAM is clamped to UINT32_MAX rather than
   // truncated.
   GuestRegionTable_SetFramebuffer(d->regions, ad->vram,
                                   (uint32_t)std::min<uint64_t>(ad->vramSize, UINT32_MAX));

   d->monitorWord = Config_GetLong(0, "%s", GFX_SETTING_MONITOR_WORD);
   d->event = ReplayEvent_Create(GFX_REPLAY_EVENT);
   // Without this event, Gfx_ProcessNowOrReplay processes directly even while recording or
   // replaying.
   if (d->event != nullptr) {
      ReplayEvent_SetHandler(d->event, Gfx_ReplayEvent, d);
      ad->deviceEvent = d->event;
   }
   d->noticeEvent = ReplayEvent_Create(GFX_REPLAY_EVENT2);
   d->stream = ReplayLog_OpenStream(GFX_REPLAY_STREAM);
   d->stream2 = ReplayLog_OpenStream(GFX_REPLAY_STREAM);

   d->desc.name = GFX_DEVICE_NAME;
   d->desc.remove = Gfx_Destroy;
   d->desc.checkpoint.checkpoint = Gfx_DeviceCheckpoint;
   d->desc.checkpoint.phase = Gfx_StateChange;
   // Must come before Gfx_MapMemoryRegions, which finds the device through this pointer and
   // returns false when it is NULL.
   device = d;
   if (!Gfx_MapMemoryRegions()) {
      Log_Warning("SVGA: VRAM and the FIFO are not mapped for the monitor.\n");
   }
   Device_Register(&d->desc);
   *out = &d->desc;
   return true;
}

void
Gfx_Destroy(DeviceDesc *desc)
{
   // Valid because desc is the first member of GfxDevice.
   auto *d = reinterpret_cast<GfxDevice *>(desc);
   ReleaseSlots(d);   // the regions wrap memory the host half frees
   (void)Gfx_ExitHost();
   Main_SetGlobalLock(true);
   if (monitorOps.stop != nullptr) {
      monitorOps.stop();
   }
   if (d->claim != nullptr) {
      DisplayClaim_Release(d->claim);
      d->claim = nullptr;
   }
   Main_SetGlobalLock(false);
   FreeRecord(d);
   if (device == d) {
      device = nullptr;
   }
   // Last, since it frees the record that d and desc both point to.
   Device_Free(desc);
}

int
Gfx_DeviceCheckpoint(CheckpointCtx *ctx, void *data)
{
   auto *d = static_cast<GfxDevice *>(data);
   return Gfx_Checkpoint(ctx, d->adapter);
}

// Called for each phase of a state change. PREPARE claims the display and computes the
// checkpoint's size; every other phase gives the claim back. It has no failure result.
int
Gfx_StateChange(CheckpointCtx *ctx, void *data)
{
   auto *d = static_cast<GfxDevice *>(data);
   int step = ctx->phase;
   d->stepOne = step == CHECKPOINT_PHASE_PREPARE ? 1 : 0;
   Main_SetGlobalLock(true);
   Gfx3D_FinishQueries(d->adapter, (uint32_t)step);
   Main_SetGlobalLock(false);
   // The NULL test keeps a repeated PREPARE from overwriting, and so losing, a claim already held.
   if (step == CHECKPOINT_PHASE_PREPARE && d->claim == nullptr) {
      d->claim = DisplayClaim_Acquire(GFX_DEVICE_NAME, ~0u, ~0u);
   }
   GuestRegion_MemoryChanged(d->regions, step);
   if (monitorOps.stateChange != nullptr) {
      monitorOps.stateChange(step);
   }
   if (step != CHECKPOINT_PHASE_PREPARE && d->claim != nullptr) {
      DisplayClaim_Release(d->claim);
      d->claim = nullptr;
   }
   if (step == CHECKPOINT_PHASE_PREPARE) {
      d->desc.checkpointSize = Gfx_CheckpointSizeEstimate();
   }
   if (step == CHECKPOINT_PHASE_RESUMING) {
      Main_SetGlobalLock(true);
      if (monitorOps.resume != nullptr) {
         monitorOps.resume();
      }
      Main_SetGlobalLock(false);
   }
   if (monitorOps.runMode != nullptr) {
      int mode = 0;
      // Recording or replaying is reported only in the RESUMING and FINISHING phases; in the
      // others the mode is 0.
      if (step == CHECKPOINT_PHASE_RESUMING || step == CHECKPOINT_PHASE_FINISHING) {
         mode = ReplayLog_IsRecording() ? 1 : ReplayLog_IsReplaying() ? 2 : 0;
      }
      monitorOps.runMode(mode);
   }
   return CHECKPOINT_DONE;
}

bool
Gfx_PowerOn(void)
{
   DeviceDesc *desc = nullptr;
   return Gfx_CreateDevice(nullptr, nullptr, &desc);
}

// Only unlinks the descriptor; the record itself is torn down by Gfx_Destroy, the descriptor's
// remove operation.
void
Gfx_PowerOff(void)
{
   if (device != nullptr) {
      Device_Unlink(&device->desc);
   }
}
