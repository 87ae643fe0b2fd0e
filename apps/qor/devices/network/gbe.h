/*
 * gbe.h --
 *
 *    The gigabit Ethernet adapter: PCI units of one or two functions with
 *    the register set of the 8254x family (register window, EEPROM, PHY,
 *    receive filter, interrupt delay and rate control, descriptor rings,
 *    boot flash, checkpoint). The monitor serves the guest's frequent
 *    register accesses and forwards the rest as messages on each
 *    function's channel; the VM process keeps the state (gbeInt.h).
 *
 *    Module start (Gbe_ModuleInit, once) -> units from the configuration
 *    ("ethernetN.present" with "ethernetN.virtualDev" = "e1000", one per
 *    adapter, Gbe_CreateInstance) -> connect and disconnect through the
 *    device registry -> checkpoint phases -> Gbe_DestroyDevice.
 */
#pragma once

#include <cstdint>

struct DeviceDesc;
struct GbeDevice;

/* Reads the global settings and starts the data path; false on a negative setting. */
bool Gbe_ModuleInit(void);
/* Creates unit for configuration index cfgIndex; false (logged) when it cannot. */
bool Gbe_CreateUnit(int32_t cfgIndex, int32_t unit, GbeDevice **out);
/* Destroys a unit (NULL is ignored). */
void Gbe_DestroyDevice(GbeDevice *device);
/*
 * The device-class step of one "ethernetN" of this kind (at power-on and
 * when one is added to the running machine): starts the module once,
 * then makes the unit; its descriptor in *out.
 */
bool Gbe_CreateInstance(const char *name, int index, DeviceDesc **out);
/* Destroys the units Gbe_CreateInstance made. */
void Gbe_PowerOffUnits(void);

#define GBE_VIRTUAL_DEV "e1000"
