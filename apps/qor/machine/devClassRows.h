/*
 * devClassRows.h --
 *
 *    The device classes of the machine's optional devices: the rows the
 *    machine appends to the device-class table (qor/deviceCore/devClass.h),
 *    after the PCI bridge's, at the process's start
 *    (qor/machine/machineTables.h). Each row names the device module's own
 *    creation step, so that the power-on and an add to the running machine
 *    create an instance the same way.
 *
 *    "ethernetN" (10): the network adapters by their "virtualDev" model;
 *    "scsiN" (4): the SCSI host adapters by theirs (only the BusLogic
 *    models join a running machine: the paravirtual adapter's shared
 *    blocks are sized at power-on; "lsilogic" has no adapter of its own);
 *    "sound": the sound card. All sit in hot-plug-capable PCI slots.
 */
#pragma once

struct DevClass;

/* The rows, ended by a row whose name is NULL. */
const DevClass *DevClassRows_Machine(void);
