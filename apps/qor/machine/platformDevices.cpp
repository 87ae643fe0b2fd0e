/*
 * platformDevices.cpp --
 *
 *    The power-on and power-off of the machine's platform devices
 *    (contract in platformDevices.h).
 */
#include "qor/machine/platformDevices.h"

#include "log/log.h"
#include "qor/checkpointItems.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/nvram.h"
#include "qor/deviceCore/replayCheck.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/audio/soundDevice.h"
#include "qor/devices/display/gfxDevice.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/cmos.h"
#include "qor/devices/legacy/dma.h"
#include "qor/devices/legacy/floppyCtrl.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/devices/legacy/pit.h"
#include "qor/devices/legacy/superIo.h"
#include "qor/devices/network/gbe.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/apm.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/firmwareRom.h"
#include "qor/devices/platform/hostIntegration.h"
#include "qor/devices/platform/platDevices.h"
#include "qor/devices/platform/romFunctionBus.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/devices/storage/ide.h"
#include "qor/devices/storage/paraScsi.h"
#include "qor/display/displayGlue.h"
#include "qor/state/checkpoint.h"

namespace {

/*
 * The layer's participant runs before every device's (it is entered
 * first), so at the resume steps no device has mapped guest memory again:
 * a mapping still live was held across the checkpoint.
 */
int
DeviceLayerPhase(CheckpointCtx *ctx, void *)
{
   if (ctx->phase == CHECKPOINT_PHASE_RESUMING) {
      GuestMem_CheckNoMappings("resume");
   } else if (ctx->phase == CHECKPOINT_PHASE_FINISHING) {
      GuestMem_CheckNoMappings("finish");
   }
   return CHECKPOINT_DONE;
}

}  // namespace

bool
PlatformDevices_PowerOn(void)
{
   if (!MemLayout_CheckLowMemLimit()) {
      return false;
   }
   VMDevices *vmDevices = VMDevices_Create();
   CheckpointFuncs funcs{};
   funcs.phase = DeviceLayerPhase;
   if (DeviceName_Find(DEVLAYER_PARTICIPANT) == nullptr) {
      DeviceName_Add(DEVLAYER_PARTICIPANT, &funcs, nullptr, nullptr);
   }
   Chipset_Init();
   if (!PciBus_Create()) {
      Log_Message("Platform: the PCI bus could not be created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   vmDevices->pciBus = PciBus_Get();
   RomFunctionBus_Install();
   PciBusNode *root = PciBus_AddBus(nullptr, 0);
   PciBus_SetBusNumber(root, 0);
   /* Device 0 of the root bus is the host bridge's. */
   PciBus_SetSlotMasks(root, 0xFFFFFFFEu, 0);
   PciBus_SetIrqCallback(Irq_RouteInput, nullptr);
   if (!PlatDevices_Create()) {
      PlatformDevices_PowerOff();
      return false;
   }
   /*
    * The SCSI host adapters' shared blocks; the adapters themselves, the
    * network adapters and the sound card are the device classes' (the
    * next power-on step, DevClass_Init, creates them).
    */
   (void)BusLogic_PreConfigure();
   (void)ParaScsi_PreConfigure();
   if (!Ide_PowerOn()) {
      Log_Message("Platform: the IDE controller could not be created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   if (!PS2Ctrl_Init() || !AbsPointerChan_Create()) {
      Log_Message("Platform: the keyboard controller could not be created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   if (!Pit_Create()) {
      Log_Message("Platform: the interval timer could not be created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   /* The ISA DMA controllers, then the devices that use them. */
   (void)Dma_Create();
   if (!Floppy_Init() || !SuperIO_Create()) {
      Log_Message("Platform: the floppy controller or the super I/O chip could not be "
                  "created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   /* The clock keeps its banks in the store; a machine made without one has no clock. */
   if (NvramStore_Get() == nullptr) {
      Log_Message("Platform: no non-volatile memory store; the clock is not created.\n");
   } else if (!CMOS_Init()) {
      Log_Message("Platform: the clock could not be created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   /*
    * The BIOS keeps its flash in the store: without one there is no
    * firmware either; nor on a host without a firmware directory (no
    * installation). A missing or bad image of an installation fails.
    */
   if (NvramStore_Get() == nullptr || !FirmwareRom_HasDirectory()) {
      Log_Message("Platform: no firmware directory or store; the firmware is not loaded.\n");
   } else if (!FirmwareRom_Init()) {
      Log_Message("Platform: the firmware could not be loaded.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   if (!PlatDevices_CreateFlashStore()) {
      PlatformDevices_PowerOff();
      return false;
   }
   /* The sound card's stream thread is this one (the card is a device class's). */
   SoundTap_SetMainThread();
   Apm_Init();
   if (!HostIntegration_PowerOn()) {
      PlatformDevices_PowerOff();
      return false;
   }
   ReplayCheck_Init();
   /* The screen: without a display back end the machine runs headless (logged). */
   if (DisplayGlue_PowerOn() && !Gfx_PowerOn()) {
      Log_Message("Platform: the graphics adapter could not be created.\n");
      PlatformDevices_PowerOff();
      return false;
   }
   return true;
}

void
PlatformDevices_PowerOff(void)
{
   /*
    * The bus goes with the devices (its descriptor's remove operation), and
    * each device ends its own timers, streams and events: devices made in
    * this step are unlinked after this teardown runs.
    */
   DeviceName_Remove(DEVLAYER_PARTICIPANT);
   Gfx_PowerOff();
   Ide_PowerOff();
   DisplayGlue_PowerOff();
   Gbe_PowerOffUnits();
   PlatDevices_Teardown();
   Apm_Teardown();
   HostIntegration_PowerOff();
   Irq_Reset();
   DevSlot_Reset();
   Chipset_Reset();
   VMDevices_Destroy();
}
