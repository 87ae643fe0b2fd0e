/*
 * usbRootHub.cpp --
 *
 *    The stand-in virtual USB host controllers (see usbRootHub.h): their
 *    root hubs, the controller operations the connection layer calls, the
 *    carrying of guest transfers, and their checkpoint participant.
 */
#include "qor/usb/usbRootHub.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/usb/usbConsts.h"
#include "qor/usb/usbInt.h"

namespace {

// One controller together with everything the layer is handed pointers to: controller points at
// ops, hub and desc, hub points at ports, and controller.data points back at the whole entry. Once
// AddHub has filled an entry it must stay at its address.
struct RootHub {
   const char *deviceName;
   uint32_t speedClass;
   int numPorts;
   UsbControllerOps ops;
   UsbPort ports[USBROOTHUB_FULL_PORTS > USBROOTHUB_HIGH_PORTS ? USBROOTHUB_FULL_PORTS
                                                                : USBROOTHUB_HIGH_PORTS];
   UsbHub hub;
   UsbController controller;
   DeviceDesc desc;
   bool registered;             /* with the layer */
   // Cleared by Unlinked, so that power-off does not unlink a descriptor that has already left the
   // list.
   bool linked;                 /* on the machine's device list */
};

// Static storage, because the layer and the device list work with addresses inside the entries.
// Power-on adds at most two.
RootHub hubs[2];
int hubCount;

/* Guest transfers a device still holds: their guest completions. */
std::unordered_map<UsbTransfer *, void (*)(UsbTransfer *, int)> outstanding;
// Counts accepted transfers only; a refused one is not included. It goes back to zero at power-on,
// not at power-off.
uint64_t carried;

// Depends on AddHub having stored the entry in data; the cast itself checks nothing.
RootHub *
HubOf(const UsbController *c)
{
   return c != nullptr ? static_cast<RootHub *>(c->data) : nullptr;
}

bool
Poll(UsbController *c)
{
   (void)c;
   // The map is shared by the controllers, so a transfer held on one of them makes this true for
   // the other as well.
   return !outstanding.empty();
}

bool
OpenPort(UsbController *c, UsbPort *port, UsbDevice *)
{
   // The pointer difference gives the 0-based port, and the log counts from 1: ports[0] is port 1.
   Log_Message("USB: %s: a device on port %d.\n", c->ops->name,
               (int)(port - c->rootHub->ports) + 1);
   return true;
}

void
ClosePort(UsbController *c, UsbPort *port)
{
   Log_Message("USB: %s: port %d is free.\n", c->ops->name, (int)(port - c->rootHub->ports) + 1);
}

void
Describe(UsbController *c, UsbDevice *d, char *out)
{
   // Port 0 in the text means that the device has no port.
   int port = d->port != nullptr ? (int)(d->port - c->rootHub->ports) + 1 : 0;
   // key1 prints as two halves: 0x12345678 becomes 1234:5678. The buffer must hold USBDEV_TEXT
   // bytes.
   snprintf(out, USBDEV_TEXT, "%s port %d: device %04x:%04x", c->ops->name, port,
            d->key1 >> 16, d->key1 & 0xFFFF);
}

void
ResetPipe(UsbController *, UsbPipe *pipe)
{
   /* What a device held on the pipe is given back; the guest resubmits. */
   if (pipe->device != nullptr) {
      Usb_CancelEndpoint(pipe->device, pipe->endpointAddress);
   }
}

/* The guest's completion of a carried transfer. */
void
Carried(UsbTransfer *t, int code)
{
   // A transfer without an entry, for example after power-off has cleared the map, is ignored and
   // its guest is not called.
   auto it = outstanding.find(t);
   if (it == outstanding.end()) {
      return;
   }
   void (*done)(UsbTransfer *, int) = it->second;
   // The entry goes and the guest's pointer is put back before the call, so that the guest may
   // submit the same transfer again from its completion. Erasing afterwards would drop the new
   // entry.
   outstanding.erase(it);
   t->completion = done;
   if (done != nullptr) {
      done(t, code);
   }
}

/* Whether pipe is open on a device of one of the stand-in's ports. */
bool
OursOpen(const UsbPipe *pipe)
{
   if (pipe == nullptr || pipe->device == nullptr || pipe->device->port == nullptr) {
      return false;
   }
   RootHub *h = HubOf(pipe->device->controller);
   // The ops comparison ties the pipe to this very entry, since each entry has its own table.
   if (h == nullptr || !h->registered || pipe->ops != &h->ops) {
      return false;
   }
   const UsbDevice *d = pipe->device;
   if (pipe == d->controlPipe) {
      return true;
   }
   // Comparing with the slot rejects a pipe that is no longer the one open for its endpoint.
   return d->endpoints[UsbDev_EndpointSlot(pipe->endpointAddress)] == pipe;
}

int
PhaseOf(CheckpointCtx *ctx, void *data)
{
   auto *desc = static_cast<DeviceDesc *>(data);
   // The layer's function takes the controller, which AddHub stored in moduleData.
   return Usb_CheckpointPhase(ctx, desc->moduleData);
}

/*
 * The keys of the device on each port. A restore connects a saved device
 * again that is not attached (its backend must still offer it), leaving
 * the autoconnect list as it is.
 */
int
CheckpointOf(CheckpointCtx *ctx, void *data)
{
   auto *desc = static_cast<DeviceDesc *>(data);
   auto *c = static_cast<UsbController *>(desc->moduleData);
   bool saving = Checkpoint_IsSaving(ctx);
   UsbLock lock;
   uint32_t ports = (uint32_t)c->rootHub->numPorts;
   // On a restore the saved count replaces the local one, so the loop reads exactly as many key
   // pairs as were written, even if this hub has another number of ports. That is why the port
   // lookup below checks its index again.
   Checkpoint_Item32(ctx, "hub.ports", -1, -1, &ports);
   for (uint32_t i = 0; i < ports; i++) {
      // An empty port is saved as the pair 0, 0, which a restore skips.
      uint32_t key1 = 0, key2 = 0;
      const UsbDevice *d = i < (uint32_t)c->rootHub->numPorts ? c->rootHub->ports[i].device : nullptr;
      if (saving && d != nullptr) {
         key1 = d->key1;
         key2 = d->key2;
      }
      Checkpoint_Item32(ctx, "hub.key1", (int32_t)i, -1, &key1);
      Checkpoint_Item32(ctx, "hub.key2", (int32_t)i, -1, &key2);
      if (!saving && (key1 != 0 || key2 != 0) && Usb_FindDevice(key1, key2) == nullptr) {
         RuxDeviceLocator listed;
         int rc = UsbFindListed(key1, key2, &listed) ? Usb_ConnectByAddress(&listed, false)
                                                     : USB_NOT_FOUND;
         // A device that cannot be connected is only logged; the restore goes on and still reports
         // CHECKPOINT_DONE.
         if (rc != USB_OK) {
            Log_Message("USB: %s: the saved device %08x:%08x of port %u is not connected (%d).\n",
                        c->ops->name, key1, key2, i + 1, rc);
         }
      }
   }
   return CHECKPOINT_DONE;
}

void
Unlinked(DeviceDesc *desc)
{
   // The flag is cleared here because this hook runs when the descriptor is removed, whoever
   // started the removal.
   HubOf(static_cast<UsbController *>(desc->moduleData))->linked = false;
   Device_Cleanup(desc);
}

void
AddHub(const char *deviceName, const char *opsName,
       uint32_t speedClass, int numPorts)
{
   RootHub *h = &hubs[hubCount++];
   *h = RootHub{};
   h->deviceName = deviceName;
   h->speedClass = speedClass;
   h->numPorts = numPorts;
   h->ops.name = opsName;
   h->ops.poll = Poll;
   h->ops.openPort = OpenPort;
   h->ops.closePort = ClosePort;
   h->ops.describe = Describe;
   h->ops.resetPipe = ResetPipe;
   for (int i = 0; i < numPorts; i++) {
      // Each port starts empty, with the one speed class of its hub.
      h->ports[i] = UsbPort{speedClass, nullptr, nullptr};
   }
   h->hub.numPorts = numPorts;
   h->hub.ports = h->ports;
   h->controller.ops = &h->ops;
   h->controller.rootHub = &h->hub;
   h->controller.device = &h->desc;
   h->controller.data = h;
   h->desc.name = deviceName;
   h->desc.checkpoint.phase = PhaseOf;
   h->desc.checkpoint.checkpoint = CheckpointOf;
   h->desc.remove = Unlinked;
   // The last field to fill in: the descriptor and the controller must be complete before the two
   // registrations below receive their addresses.
   h->desc.moduleData = &h->controller;
   (void)Device_Register(&h->desc);
   h->linked = true;
   Usb_AddController(&h->controller);
   // Set last, since OursOpen and UsbRootHub_Controller accept an entry only with this flag.
   h->registered = true;
}

/* Takes every device off the controller, the way a disconnect does. */
void
EmptyHub(RootHub *h)
{
   UsbController *c = &h->controller;
   // Takes the head of the list until none is left, trying a disconnect, then unlinking the
   // descriptor, then removing the device directly. After each attempt only the pointer is
   // compared with the head, because d may be gone by then.
   while (UsbDevice *d = c->devices) {
      // A disconnect that reports success but leaves d at the head falls through to the next way,
      // so the loop does not repeat it forever.
      if (d->backend != nullptr && Usb_Disconnect(d->key1, d->key2) == USB_OK &&
          c->devices != d) {
         continue;
      }
      if (c->devices == d && d->desc != nullptr && d->desc->rt != nullptr) {
         Device_Unlink(d->desc);
      }
      if (c->devices == d) {
         Usb_RemoveDevice(d);
      }
   }
}

}  // namespace

bool
UsbRootHub_PowerOn(void)
{
   if (!Usb_Init()) {
      return false;
   }
   hubCount = 0;
   outstanding.clear();
   carried = 0;
   // A layer that starts but does not run is still a successful power-on, with no controllers.
   if (!Usb_IsRunning()) {
      return true;
   }
   UsbLock lock;
   // The full speed controller is added first, so it is index 0 and the high speed one, if
   // present, is index 1.
   AddHub(USBROOTHUB_FULL_NAME, "uhci", USBROOTHUB_CLASS_FULL,
          USBROOTHUB_FULL_PORTS);
   if (Config_IsDevicePresent(USB_DEVICE_FAST_CONTROLLER)) {
      AddHub(USBROOTHUB_HIGH_NAME, "ehci", USBROOTHUB_CLASS_HIGH,
             USBROOTHUB_HIGH_PORTS);
   }
   return true;
}

void
UsbRootHub_PowerOff(void)
{
   {
      // The block ends the lock's scope before Usb_Shutdown is called.
      UsbLock lock;
      for (int i = hubCount - 1; i >= 0; i--) {
         RootHub *h = &hubs[i];
         if (!h->registered) {
            continue;
         }
         EmptyHub(h);
         Usb_RemoveController(&h->controller);
         h->registered = false;
         if (h->linked) {
            Device_Unlink(&h->desc);
         }
      }
      hubCount = 0;
      outstanding.clear();
   }
   Usb_Shutdown();
}

UsbController *
UsbRootHub_Controller(int index)
{
   return index >= 0 && index < hubCount && hubs[index].registered ? &hubs[index].controller
                                                                    : nullptr;
}

UsbDevice *
UsbRootHub_PortDevice(int index, int port)
{
   UsbController *c = UsbRootHub_Controller(index);
   if (c == nullptr || port < 0 || port >= c->rootHub->numPorts) {
      return nullptr;
   }
   return c->rootHub->ports[port].device;
}

void
UsbRootHub_Submit(UsbTransfer *transfer)
{
   UsbLock lock;
   // A refused transfer is finished on the spot: its result is filled in before the completion
   // runs, and it is neither counted nor entered in the map.
   if (!OursOpen(transfer->pipe)) {
      transfer->state = USBDEV_XFER_DONE;
      transfer->status = USBDEV_STATUS_FAILED;
      transfer->actualLength = 0;
      if (transfer->completion != nullptr) {
         transfer->completion(transfer, 0);
      }
      return;
   }
   carried++;
   // Entry and replacement are in place before the submit, because the device may complete the
   // transfer inside that call and Carried must then find it.
   outstanding[transfer] = transfer->completion;
   transfer->completion = Carried;
   Usb_SubmitTransfer(transfer);
   // Looks up the address only. If the transfer has completed, its owner may have reused it, so it
   // is not read again unless it is still held.
   if (outstanding.count(transfer) != 0) {
      /* Held by the device: the layer polls while the guest waits. */
      Usb_SetPolling(transfer->pipe->device->controller, true);
   }
}

uint64_t
UsbRootHub_Carried(void)
{
   return carried;
}

int
UsbRootHub_Outstanding(void)
{
   return (int)outstanding.size();
}
