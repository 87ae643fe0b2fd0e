/*
 * usbHid.h --
 *
 *    The USB HID interface layer of the virtual USB devices (the keyboard
 *    and the pointing device): the standard and HID class requests of the
 *    control endpoint answered from the device's descriptor store, and one
 *    interrupt-IN report queue per interface.
 *
 *    Report queue: reports the guest has not fetched wait in order; a new
 *    report behind an unfetched one is first offered to the interface's
 *    merge function (previous delivered, last queued, new), which may fold
 *    it into the queued one. A held interrupt transfer takes the oldest
 *    report at once.
 *
 *    Interface states: off --Init--> unconfigured --SET_CONFIGURATION
 *    (value != 0)--> ready --Reset / SET_CONFIGURATION 0--> unconfigured
 *    --Exit--> off. Everything runs under the USB lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "qor/usb/usbDev.h"

enum {
   USBHID_REPORT_MAX = 16,
   /* Unfetched reports kept per interface; a newer one beyond is dropped. */
   USBHID_QUEUE_MAX = 256,
   /* Class requests. */
   USBHID_GET_REPORT = 1,
   USBHID_GET_IDLE = 2,
   USBHID_GET_PROTOCOL = 3,
   USBHID_SET_REPORT = 9,
   USBHID_SET_IDLE = 10,
   USBHID_SET_PROTOCOL = 11,
};

/* Folds report into queued (both length bytes) when no event is lost: true then. */
typedef bool (*UsbHidMergeFn)(const uint8_t *previous, uint8_t *queued, const uint8_t *report);

struct UsbHidState {
   const char *name;
   size_t length;
   UsbHidMergeFn merge;
   bool active;
   bool configured;
   uint8_t idle;
   uint8_t protocol;                           /* 1 report, 0 boot */
   uint8_t delivered[USBHID_REPORT_MAX];       /* the last report the guest fetched */
   uint8_t current[USBHID_REPORT_MAX];         /* the newest report (GET_REPORT) */
   std::deque<std::vector<uint8_t>> pending;   /* unfetched reports */
   std::deque<UsbTransfer *> held;             /* interrupt-IN transfers waiting */
   uint32_t dropped;
};

void UsbHid_Init(UsbHidState *state, const char *name, size_t reportLength, UsbHidMergeFn merge);
/* Returns the held transfers (cancelled) and drops the queue. */
void UsbHid_Exit(UsbHidState *state);
/* Back to unconfigured, the queue dropped, held transfers cancelled. */
void UsbHid_Reset(UsbHidState *state);

/*
 * Answers one control request of device whose HID interfaces are
 * interfaces[0..count) (by interface number): the data length written
 * into data (room bytes), or -1 to stall.
 */
int UsbHid_HandleControl(UsbDevice *device, UsbHidState *const *interfaces, int count,
                         const UsbSetup *setup, uint8_t *data, size_t room);

/* Holds an interrupt-IN transfer, or completes it with the oldest unfetched report. */
void UsbHid_QueueInterrupt(UsbHidState *state, UsbTransfer *transfer);
/* Completes every held transfer as cancelled. */
void UsbHid_CancelInterrupt(UsbHidState *state);
bool UsbHid_IsReady(const UsbHidState *state);
/* Queues report (the interface's length). */
void UsbHid_SendReport(UsbHidState *state, const uint8_t *report);

/*
 * A virtual device's control or interrupt transfer completed with status
 * and the data length n of its data stage: through the connection layer's
 * completion of the layer's own devices.
 */
void UsbHid_Complete(UsbTransfer *transfer, uint32_t status, uint32_t length);

/*
 * A guest transfer to a HID device whose interfaces[i] reports on the
 * interrupt-IN endpoint endpoints[i]: control transfers answered by
 * UsbHid_HandleControl (a stall completes with status 4), interrupt-IN
 * transfers held on their interface, anything else failed with status 4.
 */
void UsbHid_Transfer(UsbTransfer *transfer, UsbHidState *const *interfaces,
                     const uint8_t *endpoints, int count);
