/*
 * usbDevOps.cpp --
 *
 *    The UsbDev_* operations over the connection layer's running backend
 *    instances (contracts in usb.h).
 */
#include "qor/usb/usb.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"

UsbBackend *
UsbDev_FromHandle(uint32_t key1, uint32_t key2)
{
   (void)key1;
   int index = (int)(key2 >> 29);
   for (UsbBackend *b = Usb_FirstBackend(); b != nullptr; b = b->next) {
      if (b->index == index) {
         return b;
      }
   }
   return nullptr;
}

UsbDeviceEntry *
UsbDev_FindEndpoint(UsbBackend *instance, uint32_t key1, uint32_t key2)
{
   for (UsbDeviceEntry *e = instance != nullptr ? instance->devices : nullptr; e != nullptr;
        e = e->next) {
      if (e->key1 == key1 && e->key2 == key2) {
         return e;
      }
   }
   return nullptr;
}

int
UsbDev_ListAll(RuxDeviceLocator **out)
{
   int total = 0;
   for (UsbBackend *b = Usb_FirstBackend(); b != nullptr; b = b->next) {
      if (b->desc->list != nullptr) {
         total += b->desc->list(b, nullptr, 0);
      }
   }
   if (out == nullptr) {
      return total;
   }
   *out = nullptr;
   if (total <= 0) {
      return 0;
   }
   RuxDeviceLocator *array =
      static_cast<RuxDeviceLocator *>(calloc((size_t)total, sizeof(RuxDeviceLocator)));
   int n = 0;
   for (UsbBackend *b = Usb_FirstBackend(); b != nullptr && n < total; b = b->next) {
      if (b->desc->list == nullptr) {
         continue;
      }
      int filled = b->desc->list(b, array + n, total - n);
      for (int i = n; i < n + filled; i++) {
         /* The attachment number of the attached device, 0 when it is not attached. */
         UsbDeviceEntry *e = UsbDev_FindEndpoint(b, UsbLocator_Key1(&array[i]),
                                                 UsbLocator_Key2(&array[i]));
         array[i].attachment =
            e != nullptr && e->device != nullptr ? Usb_GetUniqueId(e->device) : 0;
      }
      n += filled;
   }
   *out = array;
   return n;
}

int
UsbDev_ConnectFile(const char *fileName, const char *kind, bool option)
{
   UsbBackend *b = Usb_FindBackend(kind);
   if (b == nullptr || b->desc->connectFromSetting == nullptr) {
      Log_Message("USB: no %s backend for \"%s\".\n", kind, fileName);
      return USBDEV_NOT_AVAILABLE;
   }
   UsbSettingRequest request{-1, fileName, option ? "TRUE" : "FALSE"};
   UsbDevice *device = nullptr;
   return b->desc->connectFromSetting(b, &request, &device);
}

int
UsbDev_SetConnectedByKeys(uint32_t key1, uint32_t key2, bool connect)
{
   UsbDeviceEntry *e = UsbDev_FindEndpoint(UsbDev_FromHandle(key1, key2), key1, key2);
   if (e == nullptr) {
      Log_Message("USB: no virtual device %08x:%08x.\n", key1, key2);
      return USBDEV_NO_SUCH_DEVICE;
   }
   if (e->connected == connect) {
      Log_Message("USB: virtual device %08x:%08x is already %s.\n", key1, key2,
                  connect ? "connected" : "disconnected");
   }
   e->connected = connect;
   return 0;
}
