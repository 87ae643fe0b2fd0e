/*
 * moduleTable.cpp --
 *
 *    The module table of the VM process (see moduleTable.h). Its entries are
 *    the modules that have start or exit work of their own.
 */
#include "qor/startup/moduleTable.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "qor/counters/hostIoStats.h"
#include "qor/counters/perfCounters.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/devStatus.h"
#include "qor/deviceCore/deviceDefaults.h"
#include "qor/deviceCore/nvram.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskScsiAdapter.h"
#include "qor/display/consoleSteps.h"
#include "qor/display/inputGlue.h"
#include "qor/ethernet/netHost.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestos/guestOSConsts.h"
#include "qor/guestrpc/deviceGuest.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestrpc/guestVar.h"
#include "qor/guestrpc/portBridge.h"
#include "qor/host/hostMem.h"
#include "qor/host/hostMemBlock.h"
#include "qor/host/hostNested.h"
#include "qor/host/hostNuma.h"
#include "qor/host/memSize.h"
#include "qor/host/overhead.h"
#include "qor/hostCheck.h"
#include "qor/hwVersion/virtualHw.h"
#include "qor/machine/machineTables.h"
#include "qor/machine/nvramImage.h"
#include "qor/machine/platformDevices.h"
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/remoteDisplay/remoteDisplay.h"
#include "qor/rux/ruxServerStartup.h"
#include "qor/sessionWindow/sessionWindow.h"
#include "qor/state/checkpoint.h"
#include "qor/state/displayCaps.h"
#include "qor/state/guestMem.h"
#include "qor/tools/sharedFolderStore.h"
#include "qor/tools/sharedFolders.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsInstall.h"
#include "qor/usb/usb.h"
#include "qor/usb/usbRootHub.h"
#include "qor/vcpu/vcpu.h"
#include "qor/legacyUndo/legacyUndo.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmUuid/vmUuid.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#if QOR_STATS_BUILD
#include "qor/stats/stats.h"
#endif
#include "user/msg.h"

#include <cstdlib>

/*
 * The shared folder table follows its VMDB subtree from the start; a table
 * that cannot be set up stays empty (logged) and the process goes on.
 */
static bool
ModuleTableSharedFoldersInit(void)
{
   if (!SharedFolders_Init(nullptr)) {
      Log_Warning("QOR: the shared folder table could not be set up; no folder is shared.\n");
   }
   if (!SharedFolderStore_Install()) {
      Log_Warning("QOR: the automation server has no shared-folder store.\n");
   }
   return true;
}

static void
ModuleTableSharedFoldersExit(void)
{
   SharedFolderStore_Uninstall();
   (void)SharedFolders_Exit();
}

/* The automation server, with the machine's virtual hardware upgrade for its request. */
static bool
ModuleTableRuxServerInit(void)
{
   RuxServer_SetHwUpgrade(HwUpgrade_Run);
   return RuxServer_Init();
}

/*
 * The process's start, in order: the machine's device tables handed to the
 * device framework (before anything reads them), the performance counters,
 * the up-time's power listener (before anything powers on), the snapshot
 * library (and with it the disk library) for a process whose settings are
 * layered, whether it runs inside a hypervisor, the input and display side (the virtual input
 * devices, the screen and view tables, the providers; before the
 * automation server, whose requests type keys), the shared folder table,
 * the automation server's first stage, the VMDB request handlers, the
 * guest variables' mirror (which follows the VM's tree) and the
 * console's host side (after VMDB: it attaches its input subtree).
 */
static MainModule mainModuleTable[] = {
#if QOR_STATS_BUILD
   /* First in, last out: every later module's time is counted, and the final flush sees it. */
   {"statsBlock", Stats_SetupDefaultBlock, Stats_TeardownDefaultBlock, false},
   {"statsSample", Stats_Init, Stats_Exit, false},
#endif
   {"machineTables", MachineTables_Register, nullptr, false},
   {"perfCounters", PerfCounters_Init, PerfCounters_Exit, false},
   {"upTime", HostIo_InstallUpTime, nullptr, false},
   {"snapshot", SnapshotSupport_Init, SnapshotSupport_Exit, false},
   {"hostNested", Host_DetectNested, nullptr, false},
   {"inputDisplay", InputDisplay_Start, InputDisplay_Stop, false},
   {"sharedFolders", ModuleTableSharedFoldersInit, ModuleTableSharedFoldersExit, false},
   {"ruxServer", ModuleTableRuxServerInit, RuxServer_Shutdown, false},
   {"vmdbCallbacks", VmdbReq_RegisterRequestCallbacks, VmdbReq_UnregisterRequestCallbacks, false},
   {"guestVars", GuestVar_Init, GuestVar_Exit, false},
   {"console", Console_ModuleStart, Console_ModuleStop, false},
   {nullptr, nullptr, nullptr, false},
};

static MainModule *moduleTable = mainModuleTable;

/* Puts table in *slot and returns what was there. */
template <typename Table>
static Table *
ModuleTableSwap(Table **slot, Table *table)
{
   Table *previous = *slot;
   *slot = table;
   return previous;
}

MainModule *
ModuleTable_Replace(MainModule *table)
{
   return ModuleTableSwap(&moduleTable, table);
}

bool
Main_InitModules(void)
{
   for (MainModule *m = moduleTable; m->name != nullptr; m++) {
      if (m->init != nullptr && !m->init()) {
         if (Msg_HasPending()) {
            Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.module.initFailed)The module \"%s\" could not "
                        "start.", m->name);
         } else {
            Log_Message("QOR: the module \"%s\" could not start.\n", m->name);
         }
         while (m != moduleTable) {
            m--;
            if (m->exit != nullptr) {
               m->exit();
            }
            m->initialized = false;
         }
         return false;
      }
      m->initialized = true;
   }
   return true;
}

void
ModuleTable_Exit(void)
{
   MainModule *end = moduleTable;
   while (end->name != nullptr) {
      end++;
   }
   while (end != moduleTable) {
      end--;
      if (end->initialized && end->exit != nullptr) {
         end->exit();
      }
      end->initialized = false;
   }
}

/*
 *----------------------------------------------------------------------
 * Power-on and query tables
 *----------------------------------------------------------------------
 */

/* The virtual CPUs and their checkpoint participant. */
static bool
ModuleTableVCpuPowerOn(void)
{
   if (!VCpu_Setup()) {
      return false;
   }
   /* From here the devices run on the virtual CPUs' threads too. */
   Main_InitLocks();
   VCpu_RegisterCheckpoint();
   return true;
}

/*
 * The host device; once it is registered, its per-thread timers are what
 * the poll loop waits on between callbacks.
 */
static bool
ModuleTableHostPowerOn(void)
{
   if (!HostDevice_Register()) {
      return false;
   }
   Poll_SetWaitTimerHook(HostDevice_WaitTimer);
   return true;
}

static void
ModuleTableVCpuPowerOff(void)
{
   VCpu_ReleaseThreads();
   Main_ExitLocks();
}

/* Every configured disk defined and checked; a failure frees what was defined. */
static bool
ModuleTableDisksPowerOn(void)
{
   /* Host optical drives that need raw access get that type before the slots are read. */
   (void)CdromConfig_FixHostTypes();
   if (Disk_DefineAll() && Disk_RunChecks()) {
      return true;
   }
   Disk_FreeAll();
   return false;
}

/* The display ROM's PCI function (on the bus the platform devices made). */
static bool
ModuleTableRomFunctionPowerOn(void)
{
   return RomFunction_Init(nullptr);
}

/* The virtual hardware version checked, then older undo state converted. */
static bool
ModuleTableLegacyUndoPowerOn(void)
{
   return HwUpgrade_PowerOnCheck() && LegacyUndo_Convert();
}

/*
 * The guest OS id of the machine, before anything reads a per-guest-OS
 * setting: a machine whose configuration names no guest OS still powers
 * on, as the generic guest; an unknown name stops the power-on with its
 * error shown.
 */
static bool
ModuleTableGuestOSPowerOn(void)
{
   return GuestOS_Init(Main_GetVMMain(), GUESTOS_FALLBACK_NAME);
}

/*
 * The machine's identity checked against where its configuration now
 * lies (the UUID command answers from it), the guest I/O-port channel,
 * the device registry's two commands on it and
 * the message channels (command 30), before any module registers a command
 * or a protocol.
 */
static bool
ModuleTableGuestChanPowerOn(void)
{
   if (!VmUuid_Check() || !GuestChan_Init()) {
      return false;
   }
   Device_RegisterGuestCommands();
   return GuestMsg_Init();
}

/*
 * The machine's power-on, in order: the checkpoint handle first (it
 * empties the participant table and, when the machine resumes, reads the
 * saved memory size that the admission below uses), the virtual CPUs, the
 * host device and the memory admission, the host NUMA hand-off (the
 * driver then polled once a second), the host memory blocks (a device
 * whose remove operation releases them), the guest memory (of the size the
 * admission left), the guest OS id (before any per-guest-OS setting is
 * read), the guest I/O-port channel with the device registry's
 * commands (before any module registers one), the host feature the guest
 * asks for on it (command 62), the guest message channels
 * and the guest tools service
 * (both over the VMDB link) with its installer, the conversion of a legacy undo state and the
 * configuration moves an earlier run deferred (both before any disk is
 * read), the session of a roaming machine (its disk caches made before the
 * disks open; its end action at power-off), the device status
 * list with its 100-millisecond tick, the disks, the managed machine's
 * policy (its state made before any device or USB device connects, its
 * power-off half with the devices), the USB connection layer (its backends, poll timer and
 * autoconnect list), the NVRAM store (before the platform devices that read it), the
 * host network back ends (before the network adapters claim one), the
 * slots and instances of the device classes (behind the PCI bus), the
 * display ROM's PCI function (before the restore that reads its group),
 * the devices' power-on, the snapshot support (its
 * "Snapshot" device a participant before anything is restored), the
 * restore of a saved state, once every participant is registered, the
 * connection of the devices that the restored state says were connected, the rolling snapshot tiers (their
 * times stored at power-off), the remote display server (over the
 * display the devices made; its port closed at power-off), and last the automation server's second
 * stage, after which its requests flow (its power-off work, the first to
 * run, stops them).
 * Most steps register devices whose remove operations are their power-off
 * work; the device list is taken down newest first, so a power-off, or a
 * power-on that fails part-way, undoes the steps in reverse order.
 */
static PowerOnModule mainPowerOnTable[] = {
   {"checkpoint", Checkpoint_Init, nullptr},
   {"vcpu", ModuleTableVCpuPowerOn, ModuleTableVCpuPowerOff},
   {"host", ModuleTableHostPowerOn, nullptr},
   {"memSize", MemSize_Setup, nullptr},
   {"hostMem", HostMem_PowerOn, HostMem_PowerOff},
   {"hostNuma", HostNuma_PowerOn, HostNuma_StopPoll},
   {"hostMemBlocks", HostMem_Init, nullptr},
   {"guestMem", GuestMem_Init, nullptr},
   {"overhead", Overhead_Start, Overhead_Stop},
   {"guestOS", ModuleTableGuestOSPowerOn, nullptr},
   {"guestChan", ModuleTableGuestChanPowerOn, GuestChan_Reset},
   {"hostFeature", HostFeature_Init, nullptr},
   {"guestRpc", GuestCmd_ModuleInit, nullptr},
   {"tools", Tools_Init, nullptr},
   {"toolsInstall", ToolsInstall_Init, nullptr},
   {"legacyUndo", ModuleTableLegacyUndoPowerOn, nullptr},
   {"configMoves", ConfigMoves_Apply, nullptr},
   {"roaming", RoamingSession_Open, RoamingSession_Close},
   {"devStatus", DevStatus_Init, DevStatus_Exit},
   {"deviceDefaults", DeviceDefaults_Register, nullptr},
   {"disks", ModuleTableDisksPowerOn, Disk_FreeAll},
   {"scsiAdapters", DiskScsi_PowerOn, DiskScsi_PowerOff},
   {"policy", PolicyEnforce_PowerOn, PolicyEnforce_PowerOff},
   {"usb", UsbRootHub_PowerOn, UsbRootHub_PowerOff},
   {"nvram", NvramImage_PowerOn, nullptr},
   {"netBackends", NetHost_PowerOn, NetHost_PowerOff},
   {"platformDevices", PlatformDevices_PowerOn, PlatformDevices_PowerOff},
   {"devClasses", DevClass_Init, nullptr},
   {"romFunction", ModuleTableRomFunctionPowerOn, nullptr},
   {"devices", Device_PowerOnAll, nullptr},
   {"snapshotSupport", SnapshotSupport_PowerOn, nullptr},
   {"restore", Checkpoint_PowerOnRestore, nullptr},
   {"restoredDevices", Device_ConnectRestored, nullptr},
   {"rollingTier", RollingTier_PowerOn, RollingTier_Store},
   {"portBridge", PortBridge_PowerOn, PortBridge_PowerOff},
   {"remoteDisplay", RemoteDisplay_ModuleStart, RemoteDisplay_ModuleStop},
   {"ruxServer", RuxServer_PowerOnInit, RuxServer_PowerOffCleanup},
   {"sessionWindow", SessionWindow_PowerOn, SessionWindow_Stop},
   {"", nullptr, nullptr},
};

static QueryModule mainQueryTable[] = {
   {"", nullptr},
};

static PowerOnModule *powerOnTable = mainPowerOnTable;
static QueryModule *queryTable = mainQueryTable;

PowerOnModule *
ModuleTable_ReplacePowerOn(PowerOnModule *table)
{
   return ModuleTableSwap(&powerOnTable, table);
}

QueryModule *
ModuleTable_ReplaceQuery(QueryModule *table)
{
   return ModuleTableSwap(&queryTable, table);
}

/* The remove operation of a module's teardown device: the teardown, then the record goes. */
static void
ModuleTableTeardown(DeviceDesc *desc)
{
   static_cast<PowerOnModule *>(desc->moduleData)->teardown();
   Device_Free(desc);
}

/* A device named after the module, so its teardown runs with the devices at power-off. */
static void
ModuleTableRegisterTeardown(PowerOnModule *m)
{
   auto *desc = static_cast<DeviceDesc *>(MEM_CALLOC_OR_DIE(1, sizeof(DeviceDesc)));
   desc->name = m->name;
   desc->remove = ModuleTableTeardown;
   desc->moduleData = m;
   Device_Register(desc);
}

bool
ModuleTable_PowerOn(void)
{
   bool timed = Config_GetBool(false, "qor.timePowerOn");
   for (PowerOnModule *m = powerOnTable; m->name[0] != '\0'; m++) {
      uint64_t start = timed ? Hostinfo_TimerUs() : 0;
      bool ok = m->powerOn();
      if (timed) {
         Log_Warning("QOR: power-on of \"%s\" took %llu us.\n", m->name,
                     (unsigned long long)(Hostinfo_TimerUs() - start));
      }
      if (!ok) {
         if (Msg_HasPending()) {
            Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.module.powerOnFailed)The module \"%s\" could "
                        "not be powered on.", m->name);
         } else {
            Log_Message("QOR: the module \"%s\" could not be powered on.\n", m->name);
         }
         return false;
      }
      if (m->teardown != nullptr) {
         ModuleTableRegisterTeardown(m);
      }
   }
   return true;
}

int *
ModuleTable_Collect(int x)
{
   size_t capacity = 1;
   size_t count = 0;
   int *values = static_cast<int *>(Mem_AllocOrDie(-1, capacity * sizeof(int), __FILE__, __LINE__));
   for (QueryModule *m = queryTable;; m++) {
      int value = m->name[0] != '\0' ? m->query(x) : 0;
      if (value == 0 && m->name[0] != '\0') {
         continue;
      }
      if (count == capacity) {
         capacity *= 2;
         values = static_cast<int *>(
            Mem_ReallocOrDie(-1, values, capacity * sizeof(int), __FILE__, __LINE__));
      }
      values[count++] = value;
      if (m->name[0] == '\0') {
         return values;
      }
   }
}
