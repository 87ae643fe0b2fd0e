/*
 * vmDevices.h --
 *
 *    The VM device table: one record, reached through Main_GetVMDevices,
 *    with a slot for each singleton device, beside the VMMain record of
 *    qor/qorRunState.h. The machine's power-on of its platform devices
 *    (qor/machine/platformDevices.h) makes the record, the devices fill
 *    their slots as they are created, and its power-off frees it.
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

/* Makes a new, empty table the current one and returns it. */
VMDevices *VMDevices_Create(void);
/* Frees the current table; Main_GetVMDevices is NULL again. */
void VMDevices_Destroy(void);
