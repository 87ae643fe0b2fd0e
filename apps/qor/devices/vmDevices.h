/*
 * vmDevices.h --
 *
 *    The VM device table: one record, reached through Main_GetVMDevices,
 *    with a slot for each singleton device, beside the VMMain record of
 *    qor/qorRunState.h. The power-on entry "platformDevices" of the
 *    module table creates the devices of the platform (the device layer's
 *    checks, the chipset, the PCI bus with its root bus and interrupt
 *    routing) and fills the slots; power-off empties them.
 */
#pragma once

#include <cstdint>

struct PciBus;
struct DeviceDesc;

struct VMDevices {
   void *dma;
   void *intervalTimer;
   PciBus *pciBus;
   void *nvram;
   void *platformEvents;
   void *platformWindow;
   void *defaultQueue;
   void *cpuHotPlug;
   void *slotEject;
   void *reservedQueue;
   void *guestAction;
   DeviceDesc *deviceList;
   DeviceDesc *connectable;
   uint32_t cpuCount;
   uint64_t presentCpuMask;
   void *kbdCtrl;               // the keyboard controller's state
   void *absPointerChan;        // the guest channel's absolute pointing device
};

/* The table, NULL while the platform devices are not created. */
VMDevices *Main_GetVMDevices(void);

/* The power-on entry: false (with a message) when a platform device cannot be created. */
bool PlatformDevices_PowerOn(void);
/* Its teardown: the table is emptied (each device ends its own timers, streams and events). */
void PlatformDevices_PowerOff(void);

/* The layer's checkpoint participant: its steps check that no guest mapping is held. */
#define DEVLAYER_PARTICIPANT "deviceLayer"
