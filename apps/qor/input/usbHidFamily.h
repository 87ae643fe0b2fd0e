/*
 * usbHidFamily.h --
 *
 *    The backend of the virtual human-interface devices (the USB keyboard
 *    and the USB pointing device, qor/input/usbKeyboard.h and
 *    usbPointer.h): it lists the present ones, connects them by their
 *    locators and runs their automatic connects once the layer started.
 */
#pragma once

#include "qor/usb/usbDev.h"

/* The descriptor installed as backend USBFAMILY_HID. */
const UsbBackendDesc *UsbHidFamily_Backend(void);
