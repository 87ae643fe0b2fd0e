/*
 * usbHost.cpp --
 *
 *    The host side of USB pass-through (see usbHost.h): the installed
 *    table's operations, or the built-in service over the host's device
 *    tree (usbHostSysfs.cpp).
 */
#include "qor/input/usbHost.h"

#include <unistd.h>

#include "log/log.h"

#include "qor/input/usbPassthru.h"
#include "qor/usb/usb.h"
#include "user/msg.h"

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
   if (ops == &kNone) {
      int n = UsbHost_ListDevices(&manager->hostDevices);
      Log_Message("USB pass-through: %d host device%s.\n", n, n == 1 ? "" : "s");
      return true;
   }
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
   if (ops != &kNone) {
      return USB_NOT_FOUND;
   }
   int fd = -1;
   int rc = UsbHost_OpenNode(locator, &fd);
   if (rc != USB_OK) {
      return rc;
   }
   close(fd);
   Msg_PostFmt(MSG_WARNING,
               "@&!*@*@(qor.usb.host.noTransfers)The host USB device \"%s\" opened, but "
               "this host moves no USB transfers for a virtual machine: it stays with the "
               "host.\n",
               locator->name);
   return USBDEV_NOT_AVAILABLE;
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
   if (ops->fetchConfiguration != nullptr) {
      return ops->fetchConfiguration(device, value, out);
   }
   std::vector<uint8_t> raw;
   return ops == &kNone &&
          UsbHost_ReadDescriptors(device->vendorProduct, device->id, &raw) &&
          UsbHost_ConfigurationOf(raw, value, out);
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
