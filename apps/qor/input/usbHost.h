/*
 * usbHost.h --
 *
 *    The host side of USB pass-through, as the pass-through class
 *    (qor/input/usbPassthru.h) sees it: start and stop, open a host device
 *    by locator, configure it, select an interface, open and close its
 *    pipes, clear a halt, forward a transfer, and follow the auto-connect
 *    gate.
 *
 *    The built-in service is the least one: it offers no host devices,
 *    answers every open with USB_NOT_FOUND and counts the auto-connect
 *    updates it is told of. Tests install a table of their own
 *    (UsbHost_SetOps); every entry of an installed table may be NULL, which
 *    then acts as the built-in service does.
 *
 *    Everything runs on the VM process's main thread under the USB lock.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "qor/devices/usbDev.h"
#include "tamblor/ruxLocator.h"

struct UsbPassthruManager;
struct UsbPassthruDevice;
struct UsbPassthruEndpoint;

struct UsbHostOps {
   bool (*start)(UsbPassthruManager *manager);
   void (*stop)(UsbPassthruManager *manager);
   /* 0: the open is under way (the service calls UsbPassthru_CreateDevice later); else a connect code. */
   int (*openDevice)(UsbPassthruManager *manager, const RuxDeviceLocator *locator,
                     bool interactive, uint64_t *handle);
   void (*closeDevice)(UsbPassthruDevice *device);
   /* Reads configuration value from the device into out; false when it cannot. */
   bool (*fetchConfiguration)(UsbPassthruDevice *device, uint8_t value, std::vector<uint8_t> *out);
   bool (*setConfiguration)(UsbPassthruDevice *device, uint8_t value);
   bool (*setInterface)(UsbPassthruDevice *device, uint8_t interface, uint8_t alternate);
   bool (*openPipe)(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
   void (*closePipe)(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
   void (*clearHalt)(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
   void (*endpointOp)(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
   /* Takes the transfer; it completes it itself. */
   void (*forward)(UsbPassthruDevice *device, UsbTransfer *transfer);
   void (*blockId)(uint32_t id);
   void (*updateAutoConnect)(UsbPassthruManager *manager);
};

/* Installs ops (NULL: the built-in service) and returns the table it replaced. */
const UsbHostOps *UsbHost_SetOps(const UsbHostOps *ops);

bool UsbHost_Start(UsbPassthruManager *manager);
void UsbHost_Stop(UsbPassthruManager *manager);
int UsbHost_OpenDevice(UsbPassthruManager *manager, const RuxDeviceLocator *locator,
                       bool interactive, uint64_t *handle);
void UsbHost_CloseDevice(UsbPassthruDevice *device);
bool UsbHost_FetchConfiguration(UsbPassthruDevice *device, uint8_t value,
                                std::vector<uint8_t> *out);
bool UsbHost_SetConfiguration(UsbPassthruDevice *device, uint8_t value);
bool UsbHost_SetInterface(UsbPassthruDevice *device, uint8_t interface, uint8_t alternate);
bool UsbHost_OpenPipe(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
void UsbHost_ClosePipe(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
void UsbHost_ClearHalt(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
void UsbHost_EndpointOp(UsbPassthruDevice *device, UsbPassthruEndpoint *endpoint);
void UsbHost_Forward(UsbPassthruDevice *device, UsbTransfer *transfer);
void UsbHost_BlockId(uint32_t id);
void UsbHost_UpdateAutoConnect(UsbPassthruManager *manager);
/* The built-in service's count of auto-connect updates. */
uint32_t UsbHost_AutoConnectUpdates(void);
