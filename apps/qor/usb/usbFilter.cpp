/*
 * usbFilter.cpp --
 *
 *    The USB filter match and the device locator helpers (contracts in
 *    usbFilter.h).
 */
#include "qor/usb/usbFilter.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"

namespace {

bool
UsbFilterContainsNoCase(const char *text, const char *pattern)
{
   size_t n = strlen(pattern);
   for (const char *p = text; *p != '\0'; p++) {
      if (strncasecmp(p, pattern, n) == 0) {
         return true;
      }
   }
   return n == 0;
}

bool
UsbFilterSameSerial(const char16_t *a, const char16_t *b)
{
   if (b == nullptr) {
      return false;
   }
   while (*a != 0 && *a == *b) {
      a++;
      b++;
   }
   return *a == *b;
}

}  // namespace

bool
UsbFilter_Match(const UsbFilterEntry *filter, const UsbFilterDevice *device)
{
   if ((filter->flags & USBFILTER_FLAG_DISABLED) != 0) {
      return false;
   }
   if (filter->namePattern != nullptr && filter->namePattern[0] != '\0' &&
       (device->name == nullptr || !UsbFilterContainsNoCase(device->name, filter->namePattern))) {
      return false;
   }
   static const uint64_t parts[] = {0xFFFF0000ull, 0x0000FFFFull, 0x1FFFFFFF00000000ull};
   for (uint64_t part : parts) {
      if ((filter->id & part) != 0 && (filter->id & part) != (device->id & part)) {
         return false;
      }
   }
   if (filter->classValue != 0 && filter->classValue != device->classValue) {
      return false;
   }
   if (filter->serial != nullptr && filter->serial[0] != 0 &&
       !UsbFilterSameSerial(filter->serial, device->serial)) {
      return false;
   }
   return (filter->mask1 & device->mask1) == filter->mask1 &&
          (filter->mask2 & device->mask2) == filter->mask2;
}

ptrdiff_t
UsbFilter_FindText(const char *text, const char *pattern)
{
   const char *hit = strstr(text, pattern);
   return hit == nullptr ? -1 : hit - text;
}

char *
UsbFilter_FormatLocator(const UsbFilterDevice *device)
{
   RuxDeviceLocator locator;
   memset(&locator, 0, sizeof locator);
   if (device->name != nullptr) {
      strncpy(locator.name, device->name, sizeof locator.name - 1);
   }
   locator.id = device->id;
   locator.speeds = device->mask1;
   locator.families = device->mask2;
   char *text = RuxClient_FormatLocator(&locator);
   if (text != nullptr && strlen(text) >= USBFILTER_LOCATOR_TEXT) {
      Log_Message("USB: the locator text of \"%s\" is longer than %zu bytes.\n", locator.name,
                  USBFILTER_LOCATOR_TEXT - 1);
      free(text);
      return nullptr;
   }
   return text;
}

bool
DeviceLocator_Parse(const char *text, DeviceLocatorFields *out)
{
   out->options = nullptr;
   out->optionBits = 0;
   const char *space = strchr(text, ' ');
   std::string first = space != nullptr ? std::string(text, space) : std::string(text);
   if (!RuxClient_ParseLocator(first.data(), &out->locator)) {
      return false;
   }
   if (space != nullptr) {
      while (*space == ' ') {
         space++;
      }
      if (*space != '\0') {
         out->options = strdup(space);
      }
   }
   out->optionBits |= DEVICELOCATOR_OPTION_PARSED;
   return true;
}
