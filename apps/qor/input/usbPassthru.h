/*
 * usbPassthru.h --
 *
 *    The pass-through class of host USB devices, between the USB
 *    connection layer (qor/usb/usb.h) and the host side (usbHost.h): it
 *    decides whether a connection may proceed (blocked ids, duplicates, at
 *    most 20 devices, human-interface devices, device quirks, the user's
 *    consent), keeps the requests that wait for the host side, keeps each
 *    device's table of open endpoints, mirrors clear feature, set
 *    configuration and set interface on the host device and forwards
 *    everything else. It serves USB backend 0 ("host").
 *
 *    Auto-connect is on exactly when a manager exists, its autoConnect
 *    setting is on and the auto-connect gate (qor/ui/inputGate.h) is open;
 *    while the manager exists it hears the gate's changes and tells the
 *    host side.
 *
 *    Lifecycle: manager UsbPassthru_Init .. UsbPassthru_Exit; request
 *    UsbPassthru_Connect .. its completion or a refused open; device
 *    UsbPassthru_CreateDevice .. UsbPassthru_RemoveDevice. Everything runs
 *    on the main thread under the USB lock; the host side calls back in the
 *    same way.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "qor/ui/inputGate.h"
#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

#define USBPT_SETTING_HID_ALLOWED "usb.passthrough.hidAllowed"           /* FALSE */
#define USBPT_SETTING_LAST_HID_ALLOWED "usb.passthrough.lastHidAllowed"  /* FALSE */
#define USBPT_SETTING_AUTOCONNECT "usb.passthrough.autoConnect"          /* TRUE */

enum : uint32_t {
   USBPT_MANAGER_MAGIC = 0x42389ABC,
   USBPT_DEVICE_MAGIC = 0x42389ABD,
   USBPT_MAX_DEVICES = 20,
   USBPT_ENDPOINTS = 32,
   USBPT_ID_MASK = 0x1FFFFFFF,
   /* Quirk bits. */
   USBPT_QUIRK_AUTOCONNECT = 0x2,
   USBPT_QUIRK_NO_REPEAT_CONFIG = 0x4,
   USBPT_QUIRK_ASK = 0x8,
   USBPT_QUIRK_SHORT_DEVICE_DESC = 0x80,
   /* Locator bits: in the families word, and in the flags word. */
   USBPT_LOC_HID = 0x40,
   USBPT_LOC_NO_AUTOCONNECT = 0x800,
   USBPT_LOC_NEEDS_HOST_FLAG = 0x1000,
   /* The recorded value of a configuration set to 0. */
   USBPT_CONFIG_ZERO = 0x7FFFFFFF,
};

/* Connect codes beside the layer's (qor/usb/usb.h). */
enum {
   USBPT_TOO_MANY = 7,
   USBPT_REFUSED_BY_USER = 10,
   USBPT_HID_NOT_INTERACTIVE = 17,
   USBPT_LAST_HID = 18,
};


struct UsbPassthruRequest {
   RuxDeviceLocator locator;
   uint64_t handle;          /* the host side's request handle */
   bool interactive;
   uint32_t words[2];
};

struct UsbPassthruDevice;

struct UsbPassthruManager {
   uint32_t magic;
   uint32_t words[3];
   UsbBackend *context;      /* the backend instance the devices attach through */
   bool hidAllowed;
   bool lastHidAllowed;
   bool hostHookFlag;
   bool autoConnect;
   bool fifth;
   std::vector<uint32_t> blockedIds;
   std::list<UsbPassthruRequest> pending;
   uint64_t pendingSince;    /* microseconds: when pending last became non-empty */
   int deviceCount;
   UsbPassthruDevice *devices[USBPT_MAX_DEVICES];
   std::vector<RuxDeviceLocator> hostDevices;   /* kept by the host side */
};

struct UsbPassthruEndpoint {
   bool open;
   uint8_t type;             /* bmAttributes & 3 */
   uint16_t maxPacket;
   uint8_t address;
   void *pipe;               /* the host side's pipe */
   int interface;            /* -1: none */
};

struct UsbPassthruDevice {
   uint32_t magic;
   UsbDevice *device;
   UsbPassthruManager *manager;
   uint32_t word;
   uint32_t vendorProduct;
   uint32_t id;
   uint32_t quirks;
   uint32_t configuration;   /* the current configuration value (0: none) */
   UsbPassthruEndpoint endpoints[USBPT_ENDPOINTS];
};

/* What a connect is asked. */
struct UsbPassthruConnect {
   const RuxDeviceLocator *locator;
   uint32_t words[2];
   bool interactive;
};

/* The descriptor installed as backend 0 ("host"). */
const UsbBackendDesc *UsbPassthru_Backend(void);

void UsbPassthru_ClassSizes(size_t *manager, size_t *device, size_t *endpoint);
bool UsbPassthru_Init(UsbBackend *context, uint32_t w1, uint32_t w2, uint32_t w3);
void UsbPassthru_Exit(UsbBackend *context);
/* The published manager, or NULL. */
UsbPassthruManager *UsbPassthru_GetManager(void);
/* The host's connectable devices into *count; copies min(room, count) of them; the number copied. */
int UsbPassthru_Describe(UsbBackend *context, RuxDeviceLocator *out, int room, int *count);
/* The host side replaces its list of connectable devices. */
void UsbPassthru_SetHostDevices(const RuxDeviceLocator *locators, int count);
int UsbPassthru_Connect(const UsbPassthruConnect *request);
bool UsbPassthru_CompleteRequest(UsbPassthruManager *manager, uint32_t vendorProduct, uint32_t id,
                                 uint32_t vendorProductMask, uint32_t idMask,
                                 UsbPassthruRequest *out);
UsbPassthruDevice *UsbPassthru_CreateDevice(UsbPassthruManager *manager,
                                            const RuxDeviceLocator *locator, uint32_t word);
void UsbPassthru_RemoveDevice(UsbPassthruDevice *device);
void UsbPassthru_Transfer(UsbTransfer *transfer);
void UsbPassthru_EndpointOp(UsbDevice *device, uint8_t endpoint);
UsbPassthruEndpoint *UsbPassthru_FindEndpoint(uint8_t endpoint, UsbPassthruDevice *device);
bool UsbPassthru_OpenEndpoint(UsbPassthruDevice *device, uint8_t endpoint, uint8_t type,
                              uint16_t maxPacket, void *pipe, int interface);
uint32_t UsbPassthru_DeviceDescriptorExcess(uint32_t vendorProduct, uint32_t id,
                                            const UsbSetup *setup);
bool UsbPassthru_AutoConnectAllowed(const UsbPassthruManager *manager, uint32_t locatorFlags,
                                    uint32_t vendorProduct, uint32_t id);
void UsbPassthru_BlockId(UsbPassthruManager *manager, uint32_t id);
void UsbPassthru_SetBlockedIds(const uint32_t *ids, int count);
bool UsbPassthru_AutoConnectOn(void);
void UsbPassthru_SkipUnlessHid(UsbDevice *device);

/* The quirk table: empty in the product. */
struct UsbQuirk {
   uint32_t vendorProduct;
   uint32_t id;              /* USBPT_ID_MASK: any */
   uint32_t bits;
};
uint32_t UsbQuirks_Lookup(uint32_t vendorProduct, uint32_t id);
/* Tests: installs rows (NULL: none) as the table. */
void UsbQuirks_SetTable(const UsbQuirk *rows, size_t count);
