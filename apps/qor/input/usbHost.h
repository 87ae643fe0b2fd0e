/*
 * usbHost.h --
 *
 *    The host side of USB pass-through, as the pass-through class
 *    (qor/input/usbPassthru.h) sees it: start and stop, open a host device
 *    by locator, configure it, select an interface, open and close its
 *    pipes, clear a halt, forward a transfer, and follow the auto-connect
 *    gate.
 *
 *    The built-in service offers the host's devices as the kernel's
 *    device tree lists them (usbHostSysfs.cpp: every device under the
 *    sysfs root but interfaces and root hubs), reads their configurations
 *    from their raw descriptors there, and opens a device's node for
 *    pass-through: an open refused for want of rights is said so to the
 *    user; one that succeeds is closed again, since this service moves no
 *    transfers, and the connect fails with USBDEV_NOT_AVAILABLE. It counts
 *    the auto-connect updates it is told of. Tests install a table of
 *    their own (UsbHost_SetOps); every entry of an installed table may be
 *    NULL, which then acts as the least service (no devices, every open
 *    USB_NOT_FOUND, no configuration).
 *
 *    Everything runs on the VM process's main thread under the USB lock.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

struct UsbPassthruManager;
struct UsbPassthruDevice;
struct UsbPassthruEndpoint;

/*
 * Filled by nobody in the running process (the empty table of usbHost.cpp);
 * UsbHost_SetOps puts one in only for tests.
 */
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

/* Tests: the sysfs root and the device-node root (NULL: the host's own). */
void UsbHost_SetSysfsRoot(const char *root, const char *nodes);
/* The host's USB devices under the sysfs root into out; their count (0 without USB). */
int UsbHost_ListDevices(std::vector<RuxDeviceLocator> *out);
/* The raw descriptors (device descriptor, then configurations) of the listed device with these keys. */
bool UsbHost_ReadDescriptors(uint32_t key1, uint32_t key2, std::vector<uint8_t> *out);
/* The configuration whose value is value out of raw descriptors; false when there is none. */
bool UsbHost_ConfigurationOf(const std::vector<uint8_t> &raw, uint8_t value,
                             std::vector<uint8_t> *out);
/*
 * Opens the node of the listed device locator names (*fd): USB_OK,
 * USB_NOT_FOUND when it is gone, USBDEV_NOT_AVAILABLE when its node does
 * not open; a refusal for want of rights is posted to the user as a
 * warning that says so.
 */
int UsbHost_OpenNode(const RuxDeviceLocator *locator, int *fd);
