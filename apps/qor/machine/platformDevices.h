/*
 * platformDevices.h --
 *
 *    The power-on of the machine's platform devices: the power-on entry
 *    "platformDevices" of the module table makes the VM device table
 *    (qor/deviceCore/vmDevices.h), then creates the device layer's checks,
 *    the chipset, the PCI bus with its root bus and interrupt routing and
 *    the machine's fixed devices of every family, in the order
 *    platformDevices.cpp gives; power-off takes them down and frees the
 *    table. The optional devices (network adapters, SCSI host adapters,
 *    sound card) are the device classes' (qor/machine/devClassRows.h),
 *    created by the next power-on step.
 */
#pragma once

/* The power-on entry: false (with a message) when a platform device cannot be created. */
bool PlatformDevices_PowerOn(void);
/* Its teardown: the table is emptied (each device ends its own timers, streams and events). */
void PlatformDevices_PowerOff(void);

/* The layer's checkpoint participant: its steps check that no guest mapping is held. */
#define DEVLAYER_PARTICIPANT "deviceLayer"
