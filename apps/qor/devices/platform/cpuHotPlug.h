/*
 * cpuHotPlug.h --
 *
 *    The hot plug of virtual processors (the platform's hot-plug
 *    capability mask is qor/deviceCore/hotPlug.h's). The host asks for a new processor count
 *    (CpuHotPlug_Request); growth updates the configuration and queues a
 *    hot-plug request, a shrink asks the guest's platform driver (a
 *    message of kind 2 on the default queue) to eject the highest
 *    processor. The guest confirms by writing that processor's bit at
 *    window offset 0x60; only then is the count lowered by one.
 *
 *    Messages carry value v, argument c (the processor) and the payload
 *    {v, c}: v 0 processor c is present (an arrival, or the refusal of an
 *    eject of a processor that is not the highest), v 3 please eject c.
 *
 *    Window registers (reads give the bytes of the 32-bit value at
 *    offset AND NOT 3 from byte offset AND 3 up to its end):
 *       0x40 the VM's present processors (live)      write ignored
 *       0x60 the present mask shown to the guest     eject request
 *       0x80 every processor slot that can exist     write ignored
 *
 *    The VM's current processor count and its present-processor mask
 *    live in the device table (VMDevices); a carried-out hot-plug request
 *    of the processor device sets them from the processor-count setting.
 *
 *    Runs on the device thread under the VM's poll lock; requests on the
 *    main thread.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/vcpu/vcpu.h"

struct CheckpointCtx;
struct PlatWinRange;
struct PlatQueueListener;

enum {
   CPUHOTPLUG_WINDOW_START = 0x40,
   CPUHOTPLUG_WINDOW_LENGTH = 0x60,
   CPUHOTPLUG_LISTENER_KIND = 2,
   CPUHOTPLUG_MSG_PRESENT = 0,
   CPUHOTPLUG_MSG_EJECT = 3,
   CPUHOTPLUG_MAX = 8,
};

#define CPUHOTPLUG_DEVICE_NAME "cpuHotPlug"
#define CPUHOTPLUG_SETTING_COUNT VCPU_COUNT_SETTING
#define CPUHOTPLUG_REQUEST_NAME "cpu"
/* The processor layer's mask of online processors (a shared word under the device's name). */
#define CPUHOTPLUG_ONLINE_BLOCK CPUHOTPLUG_DEVICE_NAME

struct CpuHotPlug {
   uint32_t pendingAdd;
   uint32_t pendingRemove;
   uint32_t present;
   PlatWinRange *range;
   PlatQueueListener *listener;
   DeviceDesc desc;
   uint32_t maximum;
   uint8_t hotAddAllowed;
   uint8_t hotRemoveAllowed;
};

bool CpuHotPlug_Create(void);
CpuHotPlug *CpuHotPlug_Get(void);
bool CpuHotPlug_HotAddAllowed(void);
bool CpuHotPlug_HotRemoveAllowed(void);
void CpuHotPlug_SetPresent(uint32_t mask);
/* The request of a new count; done gets (status, data) before or after this returns. */
void CpuHotPlug_RequestCount(int32_t count, HotPlugDoneFn done, void *data);
/* The hot-plug routing's entry (HotPlugPlatformOps): false without the device, else as above. */
bool CpuHotPlug_TakeRequest(int32_t count, HotPlugDoneFn done, void *data);
int CpuHotPlug_Checkpoint(CheckpointCtx *ctx, void *data);
void CpuHotPlug_AfterRestore(CpuHotPlug *cpu);
