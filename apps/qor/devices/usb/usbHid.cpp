/*
 * usbHid.cpp --
 *
 *    The USB HID interface layer (contracts in usbHid.h).
 */
#include "qor/devices/usb/usbHid.h"

#include <cstring>

#include "log/log.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/usb/usb.h"

namespace {

enum {
   REQ_GET_STATUS = 0,
   REQ_CLEAR_FEATURE = 1,
   REQ_SET_FEATURE = 3,
   REQ_SET_ADDRESS = 5,
   REQ_GET_DESCRIPTOR = 6,
   REQ_GET_CONFIGURATION = 8,
   REQ_SET_CONFIGURATION = 9,
   REQ_GET_INTERFACE = 10,
   REQ_SET_INTERFACE = 11,
   TYPE_MASK = 0x60,
   TYPE_STANDARD = 0x00,
   TYPE_CLASS = 0x20,
   RECIPIENT_MASK = 0x1F,
   RECIPIENT_INTERFACE = 1,
};

/* The interface a class request or interface-recipient request names, or NULL. */
UsbHidState *
InterfaceOf(UsbHidState *const *interfaces, int count, const UsbSetup *setup)
{
   int n = setup->index & 0xFF;
   return n < count ? interfaces[n] : nullptr;
}

void
Deliver(UsbHidState *s, UsbTransfer *t, const std::vector<uint8_t> &report)
{
   size_t n = report.size() < t->data.size() ? report.size() : t->data.size();
   if (n > 0) {   /* an empty transfer may have no buffer at all */
      memcpy(t->data.data(), report.data(), n);
   }
   memcpy(s->delivered, report.data(), s->length);
   UsbHid_Complete(t, USBDEV_STATUS_DONE, (uint32_t)n);
}

int
Copy(uint8_t *data, size_t room, const void *bytes, size_t length)
{
   size_t n = length < room ? length : room;
   if (n > 0) {
      memcpy(data, bytes, n);
   }
   return (int)n;
}

}  // namespace

void
UsbHid_Init(UsbHidState *state, const char *name, size_t reportLength, UsbHidMergeFn merge)
{
   state->name = name;
   state->length = reportLength <= (size_t)USBHID_REPORT_MAX ? reportLength : (size_t)USBHID_REPORT_MAX;
   state->merge = merge;
   state->active = true;
   state->configured = false;
   state->idle = 0;
   state->protocol = 1;
   memset(state->delivered, 0, sizeof state->delivered);
   memset(state->current, 0, sizeof state->current);
   state->pending.clear();
   state->held.clear();
   state->dropped = 0;
}

void
UsbHid_Exit(UsbHidState *state)
{
   UsbHid_CancelInterrupt(state);
   state->pending.clear();
   state->active = false;
   state->configured = false;
}

void
UsbHid_Reset(UsbHidState *state)
{
   UsbHid_CancelInterrupt(state);
   state->pending.clear();
   state->configured = false;
   state->idle = 0;
   state->protocol = 1;
   memset(state->delivered, 0, sizeof state->delivered);
   memset(state->current, 0, sizeof state->current);
}

int
UsbHid_HandleControl(UsbDevice *device, UsbHidState *const *interfaces, int count,
                     const UsbSetup *setup, uint8_t *data, size_t room)
{
   if (room > setup->length) {
      room = setup->length;
   }
   uint8_t type = setup->type & TYPE_MASK;
   if (type == TYPE_STANDARD) {
      switch (setup->request) {
      case REQ_GET_STATUS: {
         const uint8_t status[2] = {0, 0};
         return Copy(data, room, status, sizeof status);
      }
      case REQ_CLEAR_FEATURE:
      case REQ_SET_FEATURE:
      case REQ_SET_ADDRESS:
         return 0;
      case REQ_GET_DESCRIPTOR: {
         uint8_t dtype = (uint8_t)(setup->value >> 8);
         uint8_t index = (uint8_t)setup->value;
         if ((dtype == USBDESC_HID || dtype == USBDESC_REPORT) &&
             (setup->type & RECIPIENT_MASK) == RECIPIENT_INTERFACE) {
            /* Class descriptors are stored by interface number. */
            index = (uint8_t)setup->index;
         }
         return UsbDesc_Get(device, dtype, index, setup->index, room, data);
      }
      case REQ_GET_CONFIGURATION: {
         uint8_t value = (uint8_t)device->configuration;
         return Copy(data, room, &value, 1);
      }
      case REQ_SET_CONFIGURATION:
         UsbDev_SetConfiguration(device, setup->value & 0xFF);
         for (int i = 0; i < count; i++) {
            if (interfaces[i] != nullptr) {
               interfaces[i]->configured = (setup->value & 0xFF) != 0;
            }
         }
         return 0;
      case REQ_GET_INTERFACE: {
         const uint8_t alternate = 0;
         return InterfaceOf(interfaces, count, setup) != nullptr ? Copy(data, room, &alternate, 1)
                                                                 : -1;
      }
      case REQ_SET_INTERFACE:
         return InterfaceOf(interfaces, count, setup) != nullptr && setup->value == 0 ? 0 : -1;
      default:
         return -1;
      }
   }
   if (type != TYPE_CLASS) {
      return -1;
   }
   UsbHidState *s = InterfaceOf(interfaces, count, setup);
   if (s == nullptr) {
      return -1;
   }
   switch (setup->request) {
   case USBHID_GET_REPORT:
      return Copy(data, room, s->current, s->length);
   case USBHID_SET_REPORT:
      /* The keyboard's LED output report: accepted, not shown anywhere. */
      return 0;
   case USBHID_GET_IDLE:
      return Copy(data, room, &s->idle, 1);
   case USBHID_SET_IDLE:
      s->idle = (uint8_t)(setup->value >> 8);
      return 0;
   case USBHID_GET_PROTOCOL:
      return Copy(data, room, &s->protocol, 1);
   case USBHID_SET_PROTOCOL:
      s->protocol = (uint8_t)(setup->value & 1);
      return 0;
   default:
      return -1;
   }
}

void
UsbHid_QueueInterrupt(UsbHidState *state, UsbTransfer *transfer)
{
   if (!state->pending.empty()) {
      std::vector<uint8_t> report = std::move(state->pending.front());
      state->pending.pop_front();
      Deliver(state, transfer, report);
      return;
   }
   state->held.push_back(transfer);
}

void
UsbHid_CancelInterrupt(UsbHidState *state)
{
   while (!state->held.empty()) {
      UsbTransfer *t = state->held.front();
      state->held.pop_front();
      UsbHid_Complete(t, USBDEV_STATUS_CANCELLED, 0);
   }
}

bool
UsbHid_IsReady(const UsbHidState *state)
{
   return state->active && state->configured;
}

void
UsbHid_SendReport(UsbHidState *state, const uint8_t *report)
{
   memcpy(state->current, report, state->length);
   if (!state->held.empty()) {
      UsbTransfer *t = state->held.front();
      state->held.pop_front();
      Deliver(state, t, std::vector<uint8_t>(report, report + state->length));
      return;
   }
   if (!state->pending.empty() && state->merge != nullptr) {
      const uint8_t *previous = state->pending.size() >= 2
                                   ? state->pending[state->pending.size() - 2].data()
                                   : state->delivered;
      if (state->merge(previous, state->pending.back().data(), report)) {
         return;
      }
   }
   if (state->pending.size() >= USBHID_QUEUE_MAX) {
      if (state->dropped++ == 0) {
         Log_Message("USB HID: %s: the guest fetches no reports; newer ones are dropped.\n",
                     state->name);
      }
      return;
   }
   state->pending.emplace_back(report, report + state->length);
}

void
UsbHid_Complete(UsbTransfer *transfer, uint32_t status, uint32_t length)
{
   UsbFamily_Complete(transfer, status, length);
}

void
UsbHid_Transfer(UsbTransfer *t, UsbHidState *const *interfaces, const uint8_t *endpoints,
                int count)
{
   uint8_t type = t->pipe->attributes & 3;
   if (type == 0) {
      int n = UsbHid_HandleControl(t->pipe->device, interfaces, count, &t->setup, t->data.data(),
                                   t->data.size());
      UsbFamily_CompleteControl(t, n, USBDEV_STATUS_FAILED);
      return;
   }
   for (int i = 0; type == 3 && i < count; i++) {
      if (t->pipe->endpointAddress == endpoints[i]) {
         UsbHid_QueueInterrupt(interfaces[i], t);
         return;
      }
   }
   UsbHid_Complete(t, USBDEV_STATUS_FAILED, 0);
}
