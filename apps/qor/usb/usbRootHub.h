/*
 * usbRootHub.h --
 *
 *    The machine's virtual USB host controllers as the connection layer
 *    (qor/usb/usb.h) needs them, and no more: one controller per present
 *    controller device, each a root hub of ports of one speed class
 *    ("usb.present": full speed, class 2; "ehci.present": high speed,
 *    class 4), registered with the layer at power-on and taken away at
 *    power-off. A controller carries the guest's transfers to the devices
 *    plugged into its ports (UsbRootHub_Submit) and is a checkpoint
 *    participant: the layer's phase function, and the keys of the device
 *    on each port, which a restore connects again.
 *
 *    Controller states:
 *
 *       absent --UsbRootHub_PowerOn (layer running, device present)--> registered
 *       registered --UsbRootHub_PowerOff--> absent (its devices removed first)
 *
 *    Everything runs under the USB module lock (the VM's poll lock).
 */
#pragma once

#include <cstdint>

#include "qor/usb/usbDev.h"

enum {
   USBROOTHUB_FULL_PORTS = 6,
   USBROOTHUB_HIGH_PORTS = 6,
   USBROOTHUB_CLASS_FULL = 2,
   USBROOTHUB_CLASS_HIGH = 4,
};

/* The controllers' device names (their checkpoint groups). */
#define USBROOTHUB_FULL_NAME "usbHostCtl"
#define USBROOTHUB_HIGH_NAME "ehciHostCtl"

/* The power-on step: starts the connection layer, then registers the present controllers. */
bool UsbRootHub_PowerOn(void);
/* The power-off step: removes the controllers' devices and the controllers, then stops the layer. */
void UsbRootHub_PowerOff(void);

/* The registered controller number index (0 first), or NULL. */
UsbController *UsbRootHub_Controller(int index);
/* The device plugged into port (0-based) of controller index, or NULL. */
UsbDevice *UsbRootHub_PortDevice(int index, int port);
/*
 * Carries a guest transfer to the device of its pipe. The pipe must be
 * one a stand-in controller opened for a device on one of its ports;
 * otherwise the transfer fails (status USBDEV_STATUS_FAILED, completion
 * called). Its completion runs when the device completes it.
 */
void UsbRootHub_Submit(UsbTransfer *transfer);
/* The transfers carried so far and those still held by devices. */
uint64_t UsbRootHub_Carried(void);
int UsbRootHub_Outstanding(void);
