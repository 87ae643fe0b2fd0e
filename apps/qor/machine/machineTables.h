/*
 * machineTables.h --
 *
 *    The tables of the machine's devices that the device framework holds
 *    and the machine fills: the device classes of its optional devices
 *    (qor/machine/devClassRows.h, appended to the device-class table) with
 *    the PCI bus's unplug of an instance, the platform's processor and
 *    memory hot plug and the disks' hot plug behind the hot-plug queue,
 *    and its six USB backends (qor/usb/usbDev.h): the host devices
 *    passed through, the remote devices (disabled), the smart-card
 *    readers, the mass-storage family, the CD/DVD devices (disabled) and
 *    the virtual human-interface devices.
 *
 *    The module table's first entry calls MachineTables_Register at the
 *    process's start, before any power-on reads the tables; tests that
 *    drive the devices without the module table call it themselves.
 *    Main thread.
 */
#pragma once

/* Fills the framework's tables; once per process (later calls do nothing). Always true. */
bool MachineTables_Register(void);
