/*
 * usbHost.cpp --
 *
 *    The host side of USB pass-through (see usbHost.h): the installed
 *    table's operations, or the built-in service, which offers no host
 *    device.
 */
#include "qor/input/usbHost.h"

#include "qor/input/usbPassthru.h"
#include "qor/usb/usb.h"

namespace {

const UsbHostOps kNone{};
const UsbHostOps *ops = &kNone;
uint32_t autoConnectUpdates;

/* A transfer the built-in service cannot move: it fails. */
void
FailTransfer(UsbTransfer *transfer)
{
   transfer->status = USBDEV_STATUS_FAILED;
   transfer->actualLength = 0;
   Usb_HandleStdRequest(transfer);
}

}  // namespace

const UsbHostOps *
UsbHost_SetOps(const UsbHostOps *table)
{
   const UsbHostOps *old = ops;
   ops = table != nullptr ? table : &kNone;
   return old == &kNone ? nullptr : old;
}

bool
UsbHost_Start(UsbPassthruManager *manager)
{
   return ops->start != nullptr ? ops->start(manager) : true;
}

void
UsbHost_Stop(UsbPassthruManager *manager)
{
   if (ops->stop != nullptr) {
      ops->stop(manager);
   }
}

int
UsbHost_OpenDevice(UsbPassthruManager *manager, const RuxDeviceLocator *locator, bool interactive,
                   uint64_t *handle)
{
   if (ops->openDevice != nullptr) {
      return ops->openDevice(manager, locator, interactive, handle);
   }
   *handle = 0;
   return USB_NOT_FOUND;
}

void
UsbHost_CloseDevice(UsbPassthruDevice *device)
{
   if (ops->closeDevice != nullptr) {
      ops->closeDevice(device);
   }
}

bool
UsbHost_FetchConfiguration(UsbPassthruDevice *device, uint8_t value, std::vector<uint8_t> *out)
{
   return ops->fetchConfiguration != nullptr && ops->fetchConfiguration(device, value, out);
}

bool
UsbHost_SetConfiguration(UsbPassthruDevice *device, uint8_t value)
{
   return ops->setConfiguration != nullptr && ops->setConfiguration(device, value);
}

bool
UsbHost_SetInterface(UsbPassthruDevice *device, uint8_t interface, uint8_t alternate)
{
   return ops->setInterface != nullptr && ops->setInterface(device, interface, alternate);
}

bool
UsbHost_OpenPipe(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint)
{
   return ops->openPipe != nullptr && ops->openPipe(device, endpoint);
}

void
UsbHost_ClosePipe(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint)
{
   if (ops->closePipe != nullptr) {
      ops->closePipe(device, endpoint);
   }
}

void
UsbHost_ClearHalt(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint)
{
   if (ops->clearHalt != nullptr) {
      ops->clearHalt(device, endpoint);
   }
}

void
UsbHost_EndpointOp(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint)
{
   if (ops->endpointOp != nullptr) {
      ops->endpointOp(device, endpoint);
   }
}

void
UsbHost_Forward(UsbPassthruDevice *device, UsbTransfer *transfer)
{
   if (ops->forward != nullptr) {
      ops->forward(device, transfer);
   } else {
      FailTransfer(transfer);
   }
}

void
UsbHost_BlockId(uint32_t id)
{
   if (ops->blockId != nullptr) {
      ops->blockId(id);
   }
}

void
UsbHost_UpdateAutoConnect(UsbPassthruManager *manager)
{
   autoConnectUpdates++;
   if (ops->updateAutoConnect != nullptr) {
      ops->updateAutoConnect(manager);
   }
}

uint32_t
UsbHost_AutoConnectUpdates(void)
{
   return autoConnectUpdates;
}
