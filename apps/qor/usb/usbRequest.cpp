/*
 * usbRequest.cpp --
 *
 *    The standard control requests the connection layer completes itself
 *    (SET_ADDRESS, SET_CONFIGURATION, SET_INTERFACE), the interface table
 *    and the opening of endpoints from a device's configuration
 *    descriptor, and the interval adapter of periodic endpoints.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/usb/usbInt.h"

namespace {

enum { REQ_SET_ADDRESS = 5, REQ_SET_CONFIGURATION = 9, REQ_SET_INTERFACE = 11 };
enum { REQ_TYPE_CLASS_VENDOR = 0x60, COMPLETION_OK = 128 };

/* The bytes of the active configuration's descriptor, or NULL. */
const std::vector<uint8_t> *
UsbActiveConfig(const UsbDevice *d)
{
   if (d->configuration == 0) {
      return nullptr;
   }
   for (const UsbDescriptor &desc : d->descriptors) {
      if (desc.type == USBDEV_DESC_CONFIG && desc.bytes.size() >= 9 &&
          desc.bytes[5] == d->configuration) {
         return &desc.bytes;
      }
   }
   return nullptr;
}

void
UsbFreePipe(UsbDevice *d, UsbPipe *p)
{
   for (UsbTransfer *t : p->queue) {
      delete t;
   }
   for (size_t i = 0; i < d->pipes.size(); i++) {
      if (d->pipes[i] == p) {
         d->pipes.erase(d->pipes.begin() + (long)i);
         break;
      }
   }
   for (UsbPipe *&slot : d->endpoints) {
      if (slot == p) {
         slot = nullptr;
      }
   }
   if (d->controlPipe == p) {
      d->controlPipe = nullptr;
   }
   delete p;
}

UsbPipe *
UsbOpenPipe(UsbDevice *d, uint8_t address, uint8_t attributes, uint16_t maxPacket,
            uint8_t interval)
{
   UsbPipe *p = new UsbPipe();
   p->kind = 3;
   p->ops = d->controller != nullptr ? d->controller->ops : nullptr;
   p->endpointAddress = address;
   p->attributes = attributes & 3;
   p->maxPacketSize = maxPacket;
   p->interval = interval;
   p->device = d;
   if (p->ops != nullptr) {
      p->extra.resize(p->ops->pipeExtra);
   }
   int slot = UsbDev_EndpointSlot(address);
   if (d->endpoints[slot] != nullptr && d->endpoints[slot] != d->controlPipe) {
      UsbFreePipe(d, d->endpoints[slot]);
   }
   d->endpoints[slot] = p;
   d->pipes.push_back(p);
   if (p->ops != nullptr && p->ops->openPipe != nullptr) {
      p->ops->openPipe(d->controller, p);
   }
   return p;
}

/* Opens the endpoints of the interfaces wanted selects in the active configuration. */
template <typename Wanted>
void
UsbOpenEndpoints(UsbDevice *d, Wanted wanted)
{
   const std::vector<uint8_t> *config = UsbActiveConfig(d);
   if (config == nullptr) {
      return;
   }
   Usb_WalkEndpoints(*config, wanted, [&](uint8_t, const uint8_t *e) {
      (void)UsbOpenPipe(d, e[2], e[3], (uint16_t)(e[4] | (e[5] << 8)), e[6]);
   });
}

/* Closes the pipes of the endpoints of interface iface (every alternate). */
void
UsbCloseInterface(UsbDevice *d, int iface)
{
   const std::vector<uint8_t> *config = UsbActiveConfig(d);
   if (config == nullptr) {
      return;
   }
   Usb_WalkEndpoints(
      *config, [&](uint8_t i, uint8_t) { return i == iface; },
      [&](uint8_t, const uint8_t *e) {
         UsbPipe *p = d->endpoints[UsbDev_EndpointSlot(e[2])];
         if (p != nullptr && p != d->controlPipe) {
            UsbFreePipe(d, p);
         }
      });
}

std::pair<uint8_t, uint8_t> *
UsbFindInterface(UsbDevice *d, int iface)
{
   for (auto &entry : d->interfaces) {
      if (entry.first == iface) {
         return &entry;
      }
   }
   return nullptr;
}

void
UsbSetInterface(UsbDevice *d, const UsbTransfer *t, bool closeFirst)
{
   int iface = t->setup.index & 0xFF;
   std::pair<uint8_t, uint8_t> *entry = UsbFindInterface(d, iface);
   if (entry == nullptr) {
      Log_Message("USB: SET_INTERFACE for interface %d, which the configuration lacks.\n", iface);
      return;
   }
   uint8_t alt = t->internal ? entry->second : (uint8_t)t->setup.value;
   if (closeFirst) {
      UsbCloseInterface(d, iface);
   }
   UsbOpenEndpoints(d, [&](uint8_t i, uint8_t a) { return i == iface && a == alt; });
   entry->second = alt;
}

void
UsbSetConfiguration(UsbDevice *d, const UsbTransfer *t, bool closeFirst)
{
   if (closeFirst) {
      Usb_ClosePipes(d, false);
   }
   d->configuration = t->setup.value & 0xFF;
   Usb_RebuildInterfaces(d);
   Usb_OpenConfiguration(d, false);
}

/* The part of a standard request's completion both forms share. */
void
UsbCompleteStd(UsbTransfer *t, bool local)
{
   UsbDevice *d = t->pipe->device;
   d->activity++;
   if (d->controlStalled && !t->internal && d->controlPipe != nullptr) {
      if (d->controller != nullptr && d->controller->ops->resetPipe != nullptr) {
         d->controller->ops->resetPipe(d->controller, d->controlPipe);
      }
      d->controlStalled = false;
   }
   if (t->status == 0 && (t->setup.type & REQ_TYPE_CLASS_VENDOR) == 0) {
      switch (t->setup.request) {
      case REQ_SET_CONFIGURATION:
         UsbSetConfiguration(d, t, local);
         Usb_LogClaimedStrings(d);
         break;
      case REQ_SET_INTERFACE:
         UsbSetInterface(d, t, local);
         Usb_LogClaimedStrings(d);
         break;
      case REQ_SET_ADDRESS:
         if (local) {
            d->pendingAddress = (uint8_t)(t->setup.value & 0x7F);
            UsbController *c = d->controller;
            if (c != nullptr && d->pendingAddress != d->address) {
               if (d->address < USBDEV_ADDRESS_SLOTS && c->addressSlots[d->address] == d) {
                  c->addressSlots[d->address] = nullptr;
               }
               c->addressSlots[d->pendingAddress] = d;
            }
            d->address = d->pendingAddress;
         }
         break;
      default:
         break;
      }
   }
   if (t->completion != nullptr) {
      t->completion(t, COMPLETION_OK);
   }
}

struct UsbBurst {
   UsbIntervalAdapter *adapter;
   void (*poll)(void *data);
   void *data;
   int remaining;
};

void UsbBurstRun(void *data);

void
UsbBurstArm(UsbBurst *b)
{
   double delay = b->adapter->interval;
   if (delay < USB_ADAPT_MIN_US) {
      delay = USB_ADAPT_MIN_US;
   }
   (void)Poll_AddEventCallback(UsbBurstRun, b, false, (int64_t)delay, usbLayer.lock);
}

void
UsbBurstRun(void *data)
{
   UsbBurst *b = static_cast<UsbBurst *>(data);
   b->poll(b->data);
   if (b->remaining > 0) {
      b->remaining--;
      UsbBurstArm(b);
   } else {
      delete b;
   }
}

}  // namespace

int
Usb_LogClaimedStrings(UsbDevice *device)
{
   UsbLock lock;
   const std::vector<uint8_t> *config = UsbActiveConfig(device);
   if (config == nullptr) {
      return 0;
   }
   std::vector<uint8_t> bound;
   Usb_WalkEndpoints(
      *config,
      [&](uint8_t i, uint8_t a) {
         const std::pair<uint8_t, uint8_t> *entry = UsbFindInterface(device, i);
         return entry != nullptr && entry->second == a;
      },
      [&](uint8_t i, const uint8_t *e) {
         const UsbPipe *p = device->endpoints[UsbDev_EndpointSlot(e[2])];
         if (p != nullptr && p != device->controlPipe &&
             std::find(bound.begin(), bound.end(), i) == bound.end()) {
            bound.push_back(i);
         }
      });
   for (uint8_t i : bound) {
      /* The controller's description now; the one kept at attach otherwise. */
      char *text = static_cast<char *>(calloc(1, USBDEV_TEXT));
      UsbController *c = device->controller;
      if (c != nullptr && c->ops->describe != nullptr) {
         c->ops->describe(c, device, text);
      } else {
         memcpy(text, device->description, USBDEV_TEXT);
      }
      text[USBDEV_TEXT - 1] = '\0';
      Log_Message("USB: interface %u of configuration %u is claimed: %s.\n", i,
                  device->configuration, text);
      free(text);
   }
   return (int)bound.size();
}

void
Usb_HandleStdRequest(UsbTransfer *transfer)
{
   UsbLock lock;
   usbLayer.restartTiming = true;
   UsbDevice *d = transfer->pipe->device;
   UsbBackend *b = d->backend;
   bool notify = false;
   if (b != nullptr && b->desc->completeTransfer != nullptr) {
      notify = b->desc->completeTransfer(b, transfer);
   }
   if (!UsbVmStopping()) {
      if (b != nullptr && b->desc->notifyHost != nullptr) {
         b->desc->notifyHost(b, d);
      }
      UsbCompleteStd(transfer, false);
   }
   transfer->state = USBDEV_XFER_DONE;
   if (notify && d->notify != nullptr) {
      d->notify(d);
   }
}

void
Usb_HandleStdRequestLocal(UsbTransfer *transfer)
{
   UsbLock lock;
   usbLayer.restartTiming = true;
   if (!UsbVmStopping()) {
      UsbCompleteStd(transfer, true);
   }
   transfer->state = USBDEV_XFER_DONE;
}

void
Usb_RebuildInterfaces(UsbDevice *device)
{
   device->interfaces.clear();
   const std::vector<uint8_t> *config = UsbActiveConfig(device);
   if (config == nullptr) {
      return;
   }
   size_t at = 0;
   while (at + 2 <= config->size()) {
      uint8_t len = (*config)[at];
      if (len < 2 || at + len > config->size()) {
         break;
      }
      if ((*config)[at + 1] == USBDEV_DESC_INTERFACE && len >= 4 && (*config)[at + 3] == 0) {
         uint8_t number = (*config)[at + 2];
         if (UsbFindInterface(device, number) != nullptr) {
            Log_Message("USB: interface %u is listed twice.\n", number);
         } else if (device->interfaces.size() < USB_INTERFACES_MAX) {
            device->interfaces.push_back({number, 0});
         }
      }
      at += len;
   }
}

void
Usb_OpenConfiguration(UsbDevice *device, bool fromTable)
{
   UsbOpenEndpoints(device, [&](uint8_t iface, uint8_t alt) {
      if (!fromTable) {
         return alt == 0;
      }
      std::pair<uint8_t, uint8_t> *entry = UsbFindInterface(device, iface);
      return entry != nullptr && entry->second == alt;
   });
}

void
Usb_OpenControlPipe(UsbDevice *device)
{
   if (device->controlPipe != nullptr) {
      UsbFreePipe(device, device->controlPipe);
   }
   device->controlPipe = UsbOpenPipe(device, 0, 0, 64, 0);
}

void
Usb_ClosePipes(UsbDevice *device, bool control)
{
   std::vector<UsbPipe *> pipes = device->pipes;
   for (UsbPipe *p : pipes) {
      if (control || p != device->controlPipe) {
         UsbFreePipe(device, p);
      }
   }
}

void
Usb_AdapterInit(UsbIntervalAdapter *adapter)
{
   *adapter = UsbIntervalAdapter{USB_ADAPT_INITIAL_US, -1, 0, 0, 0, 0};
}

void
Usb_AdapterSample(UsbIntervalAdapter *adapter, int32_t value)
{
   adapter->pending = value;
}

void
Usb_AdapterTake(UsbIntervalAdapter *a)
{
   if (a->pending < 0) {
      return;
   }
   if (a->pending < USB_ADAPT_SHORT_BELOW) {
      a->shortCount++;
   } else {
      a->longCount++;
   }
   a->pending = -1;
   if (++a->samples < USB_ADAPT_BATCH) {
      return;
   }
   if (a->longCount > a->shortCount) {
      a->trend += a->trend <= 0 ? 3 : 1;
   } else if (a->shortCount > a->longCount) {
      a->trend -= a->trend >= 0 ? 3 : 1;
   }
   if (a->trend >= 20) {
      a->trend = 15;
      a->interval *= USB_ADAPT_GROW;
   } else if (a->trend <= -20) {
      a->trend = -15;
      a->interval *= USB_ADAPT_SHRINK;
   }
   if (a->interval < USB_ADAPT_MIN_US) {
      a->interval = USB_ADAPT_MIN_US;
   } else if (a->interval > USB_ADAPT_MAX_US) {
      a->interval = USB_ADAPT_MAX_US;
   }
   a->shortCount = a->longCount = a->samples = 0;
}

void
Usb_StartBurst(UsbIntervalAdapter *adapter, void (*poll)(void *data), void *data)
{
   UsbBurst *b = new UsbBurst{adapter, poll, data, USB_ADAPT_BURST_REARMS};
   UsbBurstArm(b);
}
