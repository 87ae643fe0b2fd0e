/*
 * usbDev.h --
 *
 *    The USB device side of the VM process as the USB connection layer
 *    (qor/usb/usb.h) sees it: the six device backends (host devices passed
 *    through, the virtual smart-card reader, mass-storage and CD/DVD
 *    devices) and the virtual host controllers with their hubs, ports,
 *    pipes and transfers. The operations over the running backends are
 *    the connection layer's (qor/usb/usb.h).
 *
 *    The backends are the machine's, which it sets at the process's start
 *    (UsbDev_SetBuiltIn; qor/machine/machineTables.h): four are built, host
 *    devices passed through ("host"), the virtual human-interface devices
 *    ("hid": the USB keyboard and pointing device), the mass-storage family
 *    ("disk", which UsbDev_ConnectFile reaches) and the smart-card readers
 *    over the host's PC/SC service ("smartcard"); the other two exist
 *    and are disabled, as is an index no backend was set for. The
 *    machine's root hubs (qor/usb/usbRootHub.h) register at power-on;
 *    tests that start the layer themselves install a scripted backend
 *    (UsbDev_InstallBackend) and register controller doubles, so the layer
 *    runs its real paths. A virtual device (UsbDevice::deviceClass) gets
 *    its guest transfers through Usb_SubmitTransfer.
 *
 *    Everything here runs under the USB module lock (the VM's poll lock).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "ruxLocator/ruxLocator.h"

struct UserRecMutex;
struct DeviceDesc;
struct UsbBackend;
struct UsbController;
struct UsbDevice;
struct UsbPipe;
struct UsbTransfer;
struct UsbHub;

enum {
   USBDEV_BACKENDS = 6,
   USBDEV_ENDPOINT_SLOTS = 32,
   USBDEV_ADDRESS_SLOTS = 128,
   USBDEV_NO_ADDRESS = 255,
   USBDEV_TEXT = 256,
   /* UsbDev_ConnectFile results beside the connection layer's codes. */
   USBDEV_CANNOT_CREATE = 1,
   USBDEV_NOT_AVAILABLE = 8,
   /* UsbDev_SetConnectedByKeys: no virtual device with these keys. */
   USBDEV_NO_SUCH_DEVICE = 11,
};

/* What a backend's connect function is handed. */
struct UsbConnectBackendRequest {
   bool connect;
   const RuxDeviceLocator *locator;
   bool updateList;
};

/* What a backend is handed to connect a device from its settings. */
struct UsbSettingRequest {
   int deviceNumber;
   const char *requestValue;
   const char *value;
};

/*
 * One backend descriptor. Every function may be NULL except start; the
 * layer calls them under its lock.
 */
struct UsbBackendDesc {
   const char *const *names;   /* NULL-ended; looked up by Usb_FindBackend */
   void (*size)(size_t *extraSize, uint32_t *value1, uint32_t *value2);
   bool (*start)(UsbBackend *instance, UserRecMutex *lock, int parameter, int index);
   void (*stop)(UsbBackend *instance);
   bool enabled;
   void (*resume)(UsbBackend *instance);
   int64_t (*interval)(UsbBackend *instance);       /* microseconds; NULL: the default */
   int (*connect)(UsbBackend *instance, const UsbConnectBackendRequest *request);
   /* The locators of the devices it offers: out NULL counts, else fills at most max. */
   int (*list)(UsbBackend *instance, RuxDeviceLocator *out, int max);
   /* Completes a standard control request; true when the device's notification must run. */
   bool (*completeTransfer)(UsbBackend *instance, UsbTransfer *transfer);
   /* Connects a device from its settings; 0 and *device on success. */
   int (*connectFromSetting)(UsbBackend *instance, const UsbSettingRequest *request,
                             UsbDevice **device);
   /* Reads a device string into buffer (size bytes); false when it has none. */
   bool (*deviceString)(UsbBackend *instance, UsbDevice *device, char *buffer, size_t size);
   /* Resets the host-device side after a stall; may be NULL. */
   void (*notifyHost)(UsbBackend *instance, UsbDevice *device);
};

/* A device connection entry of a backend instance. */
struct UsbDeviceEntry {
   uint32_t key1;
   uint32_t key2;
   bool connected;
   bool marked;             /* marked by a checkpoint before its disconnect */
   UsbDevice *device;       /* the connected device, NULL when not attached */
   UsbDeviceEntry *next;
};

/* A running backend instance: the header, then the backend's extra area. */
struct UsbBackend {
   size_t totalSize;
   uint32_t kind;           /* 1 */
   const UsbBackendDesc *desc;
   void *extra;
   UsbDeviceEntry *devices;
   uint32_t value1;
   uint32_t value2;
   int index;
   bool suspended;          /* resumed when the checkpoint finishes */
   UsbBackend *next;
};

/* A port of a hub: its speed class (1, 2, 4 or 8), what is plugged in. */
struct UsbPort {
   uint32_t speedClass;
   UsbDevice *device;       /* an attached device, or NULL */
   UsbHub *hub;             /* a hub plugged into the port, or NULL */
};

struct UsbHub {
   int numPorts;
   UsbPort *ports;
};

/*
 * A virtual host controller's operations, filled by the controller in its
 * own record when it is made (the stand-in controllers of
 * apps/qor/usb/usbRootHub.cpp, at UsbRootHub_PowerOn).
 */
struct UsbControllerOps {
   const char *name;
   bool (*poll)(UsbController *controller);   /* true when it had work */
   bool (*openPort)(UsbController *controller, UsbPort *port, UsbDevice *device);
   void (*closePort)(UsbController *controller, UsbPort *port);
   void (*describe)(UsbController *controller, UsbDevice *device, char *out /* 256 */);
   bool (*singlePortSetup)(UsbController *controller, UsbPort *port);
   void (*openPipe)(UsbController *controller, UsbPipe *pipe);
   void (*completeTransfer)(UsbController *controller, UsbTransfer *transfer);
   void (*resetPipe)(UsbController *controller, UsbPipe *pipe);
   size_t pipeExtra;        /* the controller's area behind each pipe */
};

struct UsbController {
   const UsbControllerOps *ops;
   UsbHub *rootHub;
   DeviceDesc *device;      /* its device record; may be NULL */
   UsbDevice *devices;      /* connected devices */
   UsbDevice *addressSlots[USBDEV_ADDRESS_SLOTS];
   bool polling;
   bool suspended;          /* held by a checkpoint operation: not polled */
   void *data;
   UsbController *next;
};

/* One standard descriptor of a device as its backend reads it. */
struct UsbDescriptor {
   uint32_t id;             /* type << 8 | index */
   uint8_t type;
   uint8_t index;
   uint16_t language;
   std::vector<uint8_t> bytes;
};

enum {
   USBDEV_DESC_CONFIG = 2,
   USBDEV_DESC_INTERFACE = 4,
   USBDEV_DESC_ENDPOINT = 5,
};

/* The request status values of the virtual devices. */
enum {
   USBDEV_STATUS_DONE = 0,
   USBDEV_STATUS_STALLED = 3,
   USBDEV_STATUS_FAILED = 4,
   USBDEV_STATUS_CANCELLED = 6,
};

/* The transfer states. */
enum { USBDEV_XFER_NEW = 0, USBDEV_XFER_QUEUED = 1, USBDEV_XFER_DONE = 2 };

/* One isochronous packet of a transfer (12 bytes in checkpoints). */
struct UsbPacket {
   uint32_t offset;
   uint32_t length;
   uint32_t status;
};
static_assert(sizeof(UsbPacket) == 12, "the packet record");

struct UsbSetup {
   uint8_t type;
   uint8_t request;
   uint16_t value;
   uint16_t index;
   uint16_t length;
};

struct UsbTransfer {
   UsbPipe *pipe;
   uint32_t state;
   UsbSetup setup;
   bool internal;           /* made by the layer itself (a restore), not by the guest */
   uint32_t flags;          /* the transfer's value kept in checkpoints */
   uint32_t status;
   uint32_t actualLength;
   std::vector<uint8_t> data;
   std::vector<UsbPacket> packets;
   void (*completion)(UsbTransfer *transfer, int code);
   void *clientData;
   uint32_t refCount = 1;   /* UsbRequest_AddRef / UsbRequest_Release */
   uint32_t packetSize = 0; /* of a request made by UsbPipe_NewRequest */
};

struct UsbPipe {
   uint32_t kind;           /* 3 */
   const UsbControllerOps *ops;
   uint8_t endpointAddress;
   uint8_t attributes;      /* transfer type, bits 0-1 */
   uint16_t maxPacketSize;
   uint8_t interval;
   bool flag;               /* Usb_SetPipeFlag */
   UsbDevice *device;
   std::deque<UsbTransfer *> queue;
   std::vector<uint8_t> extra;
};

/*
 * The class operations of a virtual USB device (a device of the process
 * itself rather than of a backend): the layer hands the device's guest
 * transfers to transfer, a cancelled endpoint to cancelEndpoint, a port
 * reset to reset, and calls detach before it frees the device. Any may be
 * NULL; transfer NULL fails every transfer.
 */
struct UsbDeviceClass {
   const char *name;
   void (*transfer)(UsbTransfer *transfer);
   void (*cancelEndpoint)(UsbDevice *device, uint8_t endpoint);
   void (*reset)(UsbDevice *device);
   void (*detach)(UsbDevice *device);
};

/* A connected USB device. */
struct UsbDevice {
   UsbController *controller;
   UsbPort *port;
   UsbBackend *backend;     /* NULL for the layer's own devices */
   uint32_t key1;
   uint32_t key2;
   uint32_t speeds;
   uint8_t address;         /* 7 bits; USBDEV_NO_ADDRESS: none */
   uint8_t pendingAddress;
   uint32_t configuration;  /* the active configuration value, 0: none */
   std::vector<std::pair<uint8_t, uint8_t>> interfaces;   /* {number, alternate} */
   UsbPipe *endpoints[USBDEV_ENDPOINT_SLOTS];
   UsbPipe *controlPipe;
   bool controlStalled;
   bool halted;
   std::vector<UsbDescriptor> descriptors;
   std::vector<UsbPipe *> pipes;
   void (*notify)(UsbDevice *device);
   void *data;              /* the caller's data of the attachment */
   DeviceDesc *desc;        /* its connectable device descriptor, or NULL */
   char description[USBDEV_TEXT];
   char statusText[32];     /* the status entry: the keys as one 64-bit number */
   uint64_t activity;       /* the status entry's activity counter */
   bool hasStatus;
   const UsbDeviceClass *deviceClass;   /* a virtual device's class, or NULL */
   void *classState;                    /* the class's device state */
   UsbDevice *next;
};

/* The endpoint slot of an endpoint address: OUT 0-15, IN 16-31. */
constexpr int
UsbDev_EndpointSlot(uint8_t address)
{
   return (((address >> 7) << 4) & 0x1F) | (address & 0x0F);
}

/* The descriptor of backend index (0-5). */
const UsbBackendDesc *UsbDev_GetBackend(int index);
/* Sets the built-in backend of index (0-5; NULL: a disabled one that does nothing). */
void UsbDev_SetBuiltIn(int index, const UsbBackendDesc *desc);

/* A backend that is not built: named, disabled, its start refuses and it has no functions. */
inline bool
UsbDev_NotBuiltStart(UsbBackend *, UserRecMutex *, int, int)
{
   return false;
}
constexpr UsbBackendDesc
UsbDev_NotBuilt(const char *const *names)
{
   UsbBackendDesc d{};
   d.names = names;
   d.start = UsbDev_NotBuiltStart;
   d.enabled = false;
   return d;
}
/* Tests: installs desc as backend index (NULL: the built-in one); returns the one it replaced. */
const UsbBackendDesc *UsbDev_InstallBackend(int index, const UsbBackendDesc *desc);
