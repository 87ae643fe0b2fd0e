/*
 * usbDesc.cpp --
 *
 *    The descriptor store of the virtual USB devices (contracts in
 *    usbDesc.h).
 */
#include "qor/devices/usb/usbDesc.h"

#include <cstring>

namespace {

UsbDescriptor *
Find(std::vector<UsbDescriptor> &list, uint8_t type, uint8_t index, uint16_t language)
{
   for (UsbDescriptor &d : list) {
      if (d.type == type && d.index == index && d.language == language) {
         return &d;
      }
   }
   return nullptr;
}

}  // namespace

void
UsbDesc_Set(UsbDevice *device, uint8_t type, uint8_t index, uint16_t language,
            const uint8_t *bytes, size_t length)
{
   UsbDescriptor *d = Find(device->descriptors, type, index, language);
   if (d == nullptr) {
      device->descriptors.push_back(UsbDescriptor{});
      d = &device->descriptors.back();
   }
   d->id = ((uint32_t)type << 8) | index;
   d->type = type;
   d->index = index;
   d->language = language;
   d->bytes.assign(bytes, bytes + length);
}

void
UsbDesc_SetString(UsbDevice *device, uint8_t index, uint16_t language, const char *text)
{
   /* bLength is one byte: at most 126 UTF-16 units. */
   size_t n = strlen(text);
   if (n > 126) {
      n = 126;
   }
   uint8_t buffer[2 + 2 * 126];
   buffer[0] = (uint8_t)(2 + 2 * n);
   buffer[1] = USBDESC_STRING;
   for (size_t i = 0; i < n; i++) {
      buffer[2 + 2 * i] = (uint8_t)text[i];
      buffer[3 + 2 * i] = 0;
   }
   UsbDesc_Set(device, USBDESC_STRING, index, language, buffer, 2 + 2 * n);
}

int
UsbDesc_Get(const UsbDevice *device, uint8_t type, uint8_t index, uint16_t language,
            size_t room, uint8_t *out)
{
   uint16_t wanted = type == USBDESC_STRING && index != 0 ? language : 0;
   for (const UsbDescriptor &d : device->descriptors) {
      if (d.type == type && d.index == index && d.language == wanted) {
         size_t n = d.bytes.size() < room ? d.bytes.size() : room;
         if (n > 0) {   /* a request of no length may come with no buffer */
            memcpy(out, d.bytes.data(), n);
         }
         return (int)n;
      }
   }
   if (type == USBDESC_STRING && index == 0) {
      const uint8_t languages[4] = {4, USBDESC_STRING, USBDESC_LANG_US & 0xFF,
                                    USBDESC_LANG_US >> 8};
      size_t n = room < sizeof languages ? room : sizeof languages;
      if (n > 0) {
         memcpy(out, languages, n);
      }
      return (int)n;
   }
   return -1;
}

void
UsbDev_SetConfiguration(UsbDevice *device, uint32_t value)
{
   device->configuration = value;
}
