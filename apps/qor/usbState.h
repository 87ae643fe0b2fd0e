/*
 * usbState.h --
 *
 *    The state record of a USB host controller's device connection: the
 *    set of 127 device addresses, a flag byte and the count of pending
 *    transfers.
 */
#pragma once

#include <cstdint>

struct BitSet;

enum {
   USB_MAX_ADDRESSES = 127,
   USB_FLAG_AUTOCONNECT = 0x80,  // bit 7 of the flag byte
};

#define USB_AUTOCONNECT_SETTING "usb.autoConnect"

struct UsbState {
   BitSet *addresses;       // addresses in use
   uint8_t flags;
   uint32_t pendingTransfers;
};

/*
 * Initialises state: a new 127-bit address set, the auto-connect setting
 * (default value) into bit 7 of the flag byte, no pending transfers.
 * Free the set with Usb_ExitState.
 */
void Usb_InitState(UsbState *state, bool value);
void Usb_ExitState(UsbState *state);

/* Drops the pending transfers of state. */
void Usb_ClearPending(UsbState *state);
