/*
 * cpuHotPlug.cpp --
 *
 *    The processor hot plug (contract in cpuHotPlug.h).
 */
#include "qor/devices/platform/cpuHotPlug.h"

#include <algorithm>
#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/vcpu/vcpu.h"
#include "qor/vmdbLink/vmVmdb.h"

namespace {

VMDevices *
Devices(void)
{
   return Main_GetVMDevices();
}

uint32_t
CurrentCount(void)
{
   VMDevices *d = Devices();
   return d != nullptr ? d->cpuCount : 1;
}

uint32_t
MaskBelow(uint32_t n)
{
   return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}

void
Post(CpuHotPlug *cpu, uint32_t v, uint32_t c)
{
   const uint32_t payload[2] = {v, c};
   PlatQueue_Post(cpu->listener, v, c, payload, sizeof payload);
}

void
SaveCount(uint32_t n)
{
   Config_SetLong((int32_t)n, "%s", CPUHOTPLUG_SETTING_COUNT);
   (void)Config_Save();
   VmVmdb_PublishConfig();
}

/*
 * The processor layer carried out a request: the VM's count follows the
 * setting, and processors that appeared are announced to the guest.
 */
void
Apply(CpuHotPlug *cpu, uint32_t n)
{
   VMDevices *d = Devices();
   if (d == nullptr || n < 1 || n > 32) {
      return;
   }
   uint32_t old = d->cpuCount;
   d->cpuCount = n;
   d->presentCpuMask = MaskBelow(n);
   if (cpu == nullptr || !cpu->hotAddAllowed) {
      return;
   }
   for (uint32_t c = old; c < n; c++) {
      cpu->present |= 1u << c;
      cpu->pendingAdd |= 1u << c;
      Post(cpu, CPUHOTPLUG_MSG_PRESENT, c);
   }
}

void
CpuHotPlug_RequestDone(int status, void *)
{
   if (status < 0) {
      Log_Message("CPU hot plug: the request failed (%d); %u processors stay.\n", status,
                  CurrentCount());
      SaveCount(CurrentCount());
      return;
   }
   Apply(CpuHotPlug_Get(), (uint32_t)Config_GetLong((int32_t)CurrentCount(), "%s",
                                                    CPUHOTPLUG_SETTING_COUNT));
}

int
Queue(bool forced)
{
   return HotPlug_QueueRequest(CPUHOTPLUG_REQUEST_NAME, forced, CpuHotPlug_RequestDone, nullptr);
}

int
Request(uint32_t n)
{
   CpuHotPlug *cpu = CpuHotPlug_Get();
   uint32_t current = CurrentCount();
   if (n == current) {
      if (cpu != nullptr) {
         cpu->pendingRemove = 0;
      }
      return HOTPLUG_OK;
   }
   int32_t host = 0;
   if (VCpu_CheckCount((int32_t)n, &host) != 0 || cpu == nullptr || n > cpu->maximum) {
      Log_Message("CPU hot plug: %u processors refused.\n", n);
      return HOTPLUG_BAD_NAME;
   }
   if (n > current) {
      cpu->pendingRemove = 0;
      SaveCount(n);
      return Queue(true);
   }
   if (!cpu->hotRemoveAllowed) {
      return HOTPLUG_BAD_NAME;
   }
   uint32_t highest = 1u << (current - 1);
   if ((cpu->pendingRemove & highest) == 0) {
      Post(cpu, CPUHOTPLUG_MSG_EJECT, current - 1);
   }
   cpu->pendingRemove = MaskBelow(current) & ~MaskBelow(n);
   return HOTPLUG_OK;
}

void
CpuHotPlug_Answer(void *data, uint32_t value, uint32_t argument, uint32_t)
{
   CpuHotPlug *cpu = static_cast<CpuHotPlug *>(data);
   if (value == CPUHOTPLUG_MSG_PRESENT && argument < 32) {
      cpu->pendingAdd &= ~(1u << argument);
   }
}

void
Eject(CpuHotPlug *cpu, uint32_t e)
{
   uint32_t current = CurrentCount();
   if (e == 0 || (e & (e - 1)) != 0 || current <= 1) {
      return;
   }
   if (e == 1u << (current - 1)) {
      cpu->present &= ~e;
      SaveCount(current - 1);
      (void)Queue(false);
      return;
   }
   uint32_t c = (uint32_t)__builtin_ctz(e);
   Log_Message("CPU hot plug: the guest ejects processor %u, which is not the highest.\n", c);
   Post(cpu, CPUHOTPLUG_MSG_PRESENT, c);
}

uint32_t
CpuHotPlug_RegRead(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   CpuHotPlug *cpu = static_cast<CpuHotPlug *>(context);
   uint32_t value = 0;
   switch (offset & ~3u) {
   case 0x00:
      value = Devices() != nullptr ? (uint32_t)Devices()->presentCpuMask : 0;
      break;
   case 0x20:
      value = cpu->present;
      break;
   case 0x40:
      value = MaskBelow(std::max(cpu->maximum, CurrentCount()));
      break;
   default:
      break;
   }
   uint32_t at = offset & 3;
   uint32_t n = std::min(length, 4 - at);
   for (uint32_t i = 0; i < n; i++) {
      dst[i] = (uint8_t)(value >> (8 * (at + i)));
   }
   return n;
}

uint32_t
CpuHotPlug_RegWrite(void *context, uint32_t offset, uint32_t length, const uint8_t *src)
{
   CpuHotPlug *cpu = static_cast<CpuHotPlug *>(context);
   uint32_t n = std::min(length, 4 - (offset & 3));
   if (offset == 0x20 && cpu->hotRemoveAllowed) {
      uint32_t e = 0;
      for (uint32_t i = 0; i < n; i++) {
         e |= (uint32_t)src[i] << (8 * i);
      }
      Eject(cpu, e);
   }
   return n;
}

void
Remove(DeviceDesc *desc)
{
   CpuHotPlug *cpu = static_cast<CpuHotPlug *>(desc->moduleData);
   PlatQueue_RemoveListener(cpu->listener);
   PlatWin_RemoveRange(cpu->range);
   Device_Cleanup(desc);
   VMDevices *d = Devices();
   if (d != nullptr && d->cpuHotPlug == cpu) {
      d->cpuHotPlug = nullptr;
   }
   free(cpu);
}

bool
RecordingOrReplaying(void)
{
   return Monitor_IsRecording() || Monitor_IsReplaying();
}

}  // namespace

bool
CpuHotPlug_Create(void)
{
   if (!PlatWin_IsAvailable()) {
      return true;
   }
   CpuHotPlug *cpu = static_cast<CpuHotPlug *>(calloc(1, sizeof *cpu));
   cpu->range = PlatWin_AddRange(CPUHOTPLUG_DEVICE_NAME, CPUHOTPLUG_WINDOW_START,
                                 CPUHOTPLUG_WINDOW_LENGTH, CpuHotPlug_RegRead, CpuHotPlug_RegWrite, cpu);
   cpu->listener = PlatQueue_AddListener(nullptr, CPUHOTPLUG_LISTENER_KIND, CpuHotPlug_Answer, cpu);
   if (cpu->range == nullptr || cpu->listener == nullptr) {
      PlatWin_RemoveRange(cpu->range);
      PlatQueue_RemoveListener(cpu->listener);
      free(cpu);
      Log_Warning("CPU hot plug: the window range or the queue is missing.\n");
      return false;
   }
   uint32_t caps = HotPlug_GetCapabilities();
   cpu->hotAddAllowed = (caps & HOTPLUG_CAP_CPU_ADD) != 0;
   cpu->hotRemoveAllowed = (caps & HOTPLUG_CAP_CPU_REMOVE) != 0;
   cpu->maximum = CPUHOTPLUG_MAX;
   VMDevices *d = Devices();
   cpu->present = d != nullptr ? (uint32_t)d->presentCpuMask : 1;
   cpu->desc.name = CPUHOTPLUG_DEVICE_NAME;
   cpu->desc.lock = Main_GetPollLock();
   cpu->desc.remove = Remove;
   cpu->desc.checkpoint.checkpoint = CpuHotPlug_Checkpoint;
   cpu->desc.moduleData = cpu;
   /* The processor layer's online mask: a word it keeps under the device's name. */
   (void)SharedArea_AllocNamed(CPUHOTPLUG_ONLINE_BLOCK, sizeof(uint32_t));
   Device_Register(&cpu->desc);
   if (d != nullptr) {
      d->cpuHotPlug = cpu;
   }
   return true;
}

CpuHotPlug *
CpuHotPlug_Get(void)
{
   VMDevices *d = Devices();
   return d != nullptr ? static_cast<CpuHotPlug *>(d->cpuHotPlug) : nullptr;
}

bool
CpuHotPlug_HotAddAllowed(void)
{
   CpuHotPlug *cpu = CpuHotPlug_Get();
   return cpu != nullptr && cpu->hotAddAllowed;
}

bool
CpuHotPlug_HotRemoveAllowed(void)
{
   CpuHotPlug *cpu = CpuHotPlug_Get();
   return cpu != nullptr && cpu->hotRemoveAllowed;
}

void
CpuHotPlug_SetPresent(uint32_t mask)
{
   CpuHotPlug *cpu = CpuHotPlug_Get();
   if (cpu != nullptr) {
      cpu->present = mask;
   }
}

void
CpuHotPlug_RequestCount(int32_t count, HotPlugDoneFn done, void *data)
{
   if (RecordingOrReplaying()) {
      done(HOTPLUG_WRONG_STATE, data);
      return;
   }
   int status = count < 1 ? HOTPLUG_BAD_NAME : Request((uint32_t)count);
   done(status, data);
}

bool
CpuHotPlug_TakeRequest(int32_t count, HotPlugDoneFn done, void *data)
{
   if (CpuHotPlug_Get() == nullptr) {
      return false;
   }
   CpuHotPlug_RequestCount(count, done, data);
   return true;
}

int
CpuHotPlug_Checkpoint(CheckpointCtx *ctx, void *data)
{
   CpuHotPlug *cpu = static_cast<CpuHotPlug *>(static_cast<DeviceDesc *>(data)->moduleData);
   bool saving = Checkpoint_IsSaving(ctx);
   VMDevices *d = Devices();
   if (!saving) {
      cpu->present = d != nullptr ? (uint32_t)d->presentCpuMask : cpu->present;
   }
   Checkpoint_Item8(ctx, "hotAddAllowed", -1, -1, &cpu->hotAddAllowed);
   Checkpoint_Item8(ctx, "hotRemoveAllowed", -1, -1, &cpu->hotRemoveAllowed);
   Checkpoint_Item32(ctx, "pendingAdd", -1, -1, &cpu->pendingAdd);
   Checkpoint_Item32(ctx, "pendingRemove", -1, -1, &cpu->pendingRemove);
   Checkpoint_Item32(ctx, "maximum", -1, -1, &cpu->maximum);
   Checkpoint_Item32(ctx, "present", -1, -1, &cpu->present);
   if (saving) {
      return CHECKPOINT_DONE;
   }
   uint32_t *online =
      static_cast<uint32_t *>(SharedArea_AllocNamed(CPUHOTPLUG_ONLINE_BLOCK, sizeof(uint32_t)));
   uint32_t vmPresent = d != nullptr ? (uint32_t)d->presentCpuMask : 0;
   uint32_t notOnline = vmPresent & ~(online != nullptr ? *online : 0);
   if (cpu->hotAddAllowed) {
      for (uint32_t c = 0; c < 32; c++) {
         if ((notOnline & (1u << c)) != 0) {
            cpu->pendingAdd |= 1u << c;
            Post(cpu, CPUHOTPLUG_MSG_PRESENT, c);
         }
      }
   }
   uint32_t current = CurrentCount();
   if (current < 32 && (cpu->pendingRemove & (1u << current)) != 0) {
      cpu->pendingRemove &= ~(1u << current);
      if (current >= 1 && (cpu->pendingRemove & (1u << (current - 1))) != 0) {
         Post(cpu, CPUHOTPLUG_MSG_EJECT, current - 1);
      }
   }
   CpuHotPlug_AfterRestore(cpu);
   return CHECKPOINT_DONE;
}

void
CpuHotPlug_AfterRestore(CpuHotPlug *cpu)
{
   uint32_t current = CurrentCount();
   if (!cpu->hotAddAllowed && !cpu->hotRemoveAllowed) {
      cpu->maximum = current;
   } else {
      cpu->maximum = std::max(std::min(cpu->maximum, (uint32_t)CPUHOTPLUG_MAX), current);
   }
}
