/*
 * usbFamilies.cpp --
 *
 *    The unbound test of a locator and the request allocator of the
 *    virtual USB device families (contracts in usbFamilies.h).
 */
#include "qor/devices/usb/usbFamilies.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "qor/deviceRegistry/device.h"
#include "qor/guestos/guestOS.h"
#include "qor/state/checkpoint.h"
#include "qor/usb/usb.h"

namespace {

/* A virtual device's record: the device list's entry and its checkpoint participant. */
struct FamilyRecord {
   DeviceDesc desc{};
   std::string name;
   bool reset = false;
};

FamilyRecord *
RecordOf(DeviceDesc *desc)
{
   return reinterpret_cast<FamilyRecord *>(reinterpret_cast<char *>(desc) -
                                           offsetof(FamilyRecord, desc));
}

int
RecordCheckpoint(CheckpointCtx *ctx, void *data)
{
   auto *desc = static_cast<DeviceDesc *>(data);
   auto *device = static_cast<UsbDevice *>(desc->moduleData);
   if (device == nullptr) {
      return CHECKPOINT_DONE;
   }
   return Usb_CheckpointDevice(ctx, device, RecordOf(desc)->reset) ? CHECKPOINT_DONE
                                                                   : CHECKPOINT_FAILED;
}

/* The list's remove operation: the USB device goes first, then the record. */
void
RecordRemove(DeviceDesc *desc)
{
   if (auto *device = static_cast<UsbDevice *>(desc->moduleData)) {
      desc->moduleData = nullptr;
      device->desc = nullptr;
      Usb_RemoveDevice(device);
   }
   Device_Cleanup(desc);
   delete RecordOf(desc);
}

}  // namespace

bool
UsbLocator_IsUnbound(const RuxDeviceLocator *locator)
{
   if ((locator->flags & RUXLOC_KIND_MASK) == (RUXLOC_KIND_VIRTUAL << RUXLOC_KIND_SHIFT)) {
      return ((uint32_t)(locator->id >> 32) & USBFAMILY_INDEX_MASK) == 0;
   }
   return locator->path == 0;
}

UsbTransfer *
UsbPipe_NewRequest(UsbPipe *pipe, uint32_t packetCount, uint32_t packetSize)
{
   UsbTransfer *t = new UsbTransfer();
   t->pipe = pipe;
   t->state = USBDEV_XFER_NEW;
   t->flags = pipe->attributes & 0x3;
   t->refCount = 1;
   t->packetSize = packetSize;
   t->data.assign(packetSize, 0);
   t->packets.assign(packetCount, UsbPacket{0, 0, 0});
   return t;
}

void
UsbRequest_AddRef(UsbTransfer *request)
{
   request->refCount++;
}

bool
UsbRequest_Release(UsbTransfer *request)
{
   if (request->refCount == 0 || --request->refCount != 0) {
      return false;
   }
   delete request;
   return true;
}

uint16_t
UsbFamily_VendorId(void)
{
   return (uint16_t)Config_GetLongGuestDefault(nullptr, USBFAMILY_SETTING_VENDOR,
                                               USBFAMILY_DEFAULT_VENDOR);
}

uint16_t
UsbFamily_ProductId(const char *kind, uint16_t defaultValue)
{
   char key[64];
   snprintf(key, sizeof key, USBFAMILY_SETTING_PRODUCT_FMT, kind);
   return (uint16_t)Config_GetLongGuestDefault(nullptr, key, defaultValue);
}

void
UsbFamily_FillLocator(RuxDeviceLocator *l, const char *name, const char *kind,
                      uint16_t defaultProduct, uint32_t slot)
{
   memset(l, 0, sizeof *l);
   strncpy(l->name, name, sizeof l->name - 1);
   l->speeds = 2;
   l->families = 0x60;
   uint32_t key1 = UsbFamily_Key1(UsbFamily_VendorId(), UsbFamily_ProductId(kind, defaultProduct));
   l->id = ((uint64_t)UsbFamily_Key2(slot, 1) << 32) | key1;
   l->flags = (l->flags & ~RUXLOC_KIND_MASK) | (RUXLOC_KIND_VIRTUAL << RUXLOC_KIND_SHIFT);
}

void
UsbFamily_DeviceDescriptor(const char *kind, uint16_t defaultProduct, uint8_t *out)
{
   const uint8_t templ[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 0, 1};
   memcpy(out, templ, sizeof templ);
   uint16_t vendor = UsbFamily_VendorId();
   uint16_t product = UsbFamily_ProductId(kind, defaultProduct);
   out[8] = (uint8_t)vendor;
   out[9] = (uint8_t)(vendor >> 8);
   out[10] = (uint8_t)product;
   out[11] = (uint8_t)(product >> 8);
}

void
UsbFamily_RegisterRecord(UsbDevice *device, const char *name, bool checkpoint, bool reset)
{
   auto *r = new FamilyRecord();
   r->name = name;
   r->reset = reset;
   r->desc.name = r->name.c_str();
   r->desc.lock = Main_GetPollLock();
   r->desc.remove = RecordRemove;
   r->desc.moduleData = device;
   if (checkpoint) {
      r->desc.checkpoint.checkpoint = RecordCheckpoint;
   }
   device->desc = &r->desc;
   Usb_RegisterDevice(&r->desc, false);
}

void
UsbFamily_ReleaseRecord(UsbDevice *device)
{
   DeviceDesc *desc = device->desc;
   if (desc == nullptr) {
      return;
   }
   device->desc = nullptr;
   desc->moduleData = nullptr;
   Device_Unlink(desc);
}

UsbBackendDesc
UsbFamily_BackendDesc(const char *const *names,
                      bool (*start)(UsbBackend *, UserRecMutex *, int, int),
                      void (*stop)(UsbBackend *),
                      int (*connect)(UsbBackend *, const UsbConnectBackendRequest *),
                      int (*list)(UsbBackend *, RuxDeviceLocator *, int),
                      int (*connectFromSetting)(UsbBackend *, const UsbSettingRequest *,
                                                UsbDevice **))
{
   UsbBackendDesc d{};
   d.names = names;
   d.start = start;
   d.stop = stop;
   d.enabled = true;
   d.connect = connect;
   d.list = list;
   d.connectFromSetting = connectFromSetting;
   return d;
}

void
UsbFamily_Complete(UsbTransfer *transfer, uint32_t status, uint32_t length)
{
   transfer->status = status;
   transfer->actualLength = length;
   Usb_HandleStdRequestLocal(transfer);
}

void
UsbFamily_CompleteControl(UsbTransfer *transfer, int n, uint32_t failStatus)
{
   if (n >= 0) {
      UsbFamily_Complete(transfer, USBDEV_STATUS_DONE, (uint32_t)n);
   } else {
      UsbFamily_Complete(transfer, failStatus, 0);
   }
}
