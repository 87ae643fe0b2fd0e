/*
 * chipset.cpp --
 *
 *    The chipset table and its forwarders, and the low-memory limit
 *    (contract in chipset.h).
 */
#include "qor/devices/platform/chipset.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/platform/platEvents.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "user/msg.h"

namespace {

uint32_t callCounts[CHIPSET_SLOTS];
std::vector<uint8_t> romPart;
ChipsetRom firmwareRom;

void
PcInit(void)
{
   callCounts[0]++;
}

void
PcLoadRom(VMDevices *, const void *source, size_t length)
{
   callCounts[1]++;
   if (length > CHIPSET_ROM_PART_SIZE) {
      Log_Warning("Chipset: a ROM part of %zu bytes; %d are kept.\n", length,
                  CHIPSET_ROM_PART_SIZE);
      length = CHIPSET_ROM_PART_SIZE;
   }
   const uint8_t *b = static_cast<const uint8_t *>(source);
   romPart.assign(b, b + length);
}

void
PcAfterCmosRestore(VMDevices *)
{
   callCounts[2]++;
}

void
PcNoCaller(int slot)
{
   callCounts[slot]++;
   Log_Message("Chipset: operation %d has no caller on this platform.\n", slot);
}

void PcOp4(void) { PcNoCaller(4); }
void PcOp5(void) { PcNoCaller(5); }
void PcOp11(void) { PcNoCaller(11); }
void PcOp12(void) { PcNoCaller(12); }

ChipsetRom *
PcGetRom(void)
{
   callCounts[7]++;
   return &firmwareRom;
}

void
PcPowerEvent(VMDevices *, uint32_t event)
{
   callCounts[8]++;
   Log_Message("Chipset: host power event %u.\n", event);
}

void
PcBatteryChanged(VMDevices *)
{
   callCounts[9]++;
}

const ChipsetOps pcOps = {PcInit,  PcLoadRom, PcAfterCmosRestore, nullptr, PcOp4,
                          PcOp5,   nullptr,   PcGetRom,           PcPowerEvent,
                          PcBatteryChanged, nullptr, PcOp11,   PcOp12};
const ChipsetOps *chipset = nullptr;

const ChipsetOps *
Table(void)
{
   if (chipset == nullptr) {
      Chipset_Select();
   }
   return chipset;
}

IrqState eventIrq{0, nullptr};

void
EventsNotify(void *)
{
   Irq_SetLevel(CHIPSET_EVENT_IRQ, &eventIrq, PlatEvents_IsAsserted() ? 1 : 0);
}

int
EventsCheckpoint(CheckpointCtx *ctx, void *)
{
   return PlatEvents_Checkpoint(ctx) || Checkpoint_IsSaving(ctx) ? CHECKPOINT_DONE
                                                                  : CHECKPOINT_FAILED;
}

}  // namespace

void
Chipset_AttachEvents(void)
{
   eventIrq = IrqState{0, nullptr};
   PlatEvents_SetNotify(EventsNotify, nullptr);
   if (DeviceName_Find(CHIPSET_EVENTS_PARTICIPANT) == nullptr) {
      CheckpointFuncs funcs{};
      funcs.checkpoint = EventsCheckpoint;
      DeviceName_Add(CHIPSET_EVENTS_PARTICIPANT, &funcs, nullptr, nullptr);
   }
}

void
Chipset_DetachEvents(void)
{
   PlatEvents_SetNotify(nullptr, nullptr);
   DeviceName_Remove(CHIPSET_EVENTS_PARTICIPANT);
}

int
Chipset_Select(void)
{
   char *kind = Config_GetString(nullptr, "%s", CHIPSET_SETTING_KIND);
   if (kind != nullptr && strcasecmp(kind, CHIPSET_KIND_PC) != 0) {
      Log_Warning("Chipset: the kind \"%s\" is not supported; \"%s\" is used.\n", kind,
                  CHIPSET_KIND_PC);
   }
   free(kind);
   chipset = &pcOps;
   return 0;
}

void
Chipset_Init(void)
{
   Chipset_Select();
   Log_Message("Chipset: hot-plug capabilities 0x%x.\n", HotPlug_GetCapabilities());
   chipset->init();
}

void
Chipset_LoadRom(VMDevices *devices, const void *source, size_t length)
{
   Table()->loadRom(devices, source, length);
}

void
Chipset_AfterCmosRestore(VMDevices *devices)
{
   if (Table()->afterCmosRestore == nullptr) {
      Panic("Chipset: the table has no operation after a CMOS restore.\n");
   }
   Table()->afterCmosRestore(devices);
}

void
Chipset_Op4(void)
{
   Table()->op4();
}

void
Chipset_Op5(void)
{
   Table()->op5();
}

ChipsetRom *
Chipset_GetRom(void)
{
   return Table()->getRom();
}

void
Chipset_PowerEvent(VMDevices *devices, uint32_t event)
{
   Table()->powerEvent(devices, event);
}

void
Chipset_BatteryChanged(VMDevices *devices)
{
   Table()->batteryChanged(devices);
}

void
Chipset_Op11(void)
{
   Table()->op11();
}

void
Chipset_Op12(void)
{
   Table()->op12();
}

uint32_t
Chipset_CallCount(int slot)
{
   return slot >= 0 && slot < CHIPSET_SLOTS ? callCounts[slot] : 0;
}

const uint8_t *
Chipset_RomPart(size_t *length)
{
   *length = romPart.size();
   return romPart.data();
}

void
Chipset_Reset(void)
{
   memset(callCounts, 0, sizeof callCounts);
   romPart.clear();
   firmwareRom = ChipsetRom{};
   chipset = nullptr;
}

uint32_t
MemLayout_LowMemLimitPages(void)
{
   int32_t mb = Config_GetLong(0, "%s", MEMLAYOUT_SETTING_LOW_LIMIT);
   if (mb == 0) {
      int32_t hole = Config_IsDevicePresent(MEMLAYOUT_DEVICE_WIDE_HOLE)     ? 1024
                     : Config_IsDevicePresent(MEMLAYOUT_DEVICE_MEDIUM_HOLE) ? 512
                                                                            : 256;
      mb = 4096 - hole;
   }
   if (mb < 0) {
      mb = 0;
   }
   mb &= ~3;
   return (uint32_t)mb * 256u;
}

bool
MemLayout_HasDevice(void)
{
   return Config_IsDevicePresent(MEMLAYOUT_DEVICE_HIGH_MEMORY);
}

bool
MemLayout_CheckLowMemLimit(void)
{
   uint32_t mb = MemLayout_LowMemLimitPages() / 256;
   if (mb <= 3 || mb >= 4068) {
      Msg_PostFmt(MSG_ERROR, MEMLAYOUT_MSG_LOW_LIMIT, (int)mb);
      return false;
   }
   return true;
}
