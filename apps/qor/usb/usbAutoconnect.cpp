/*
 * usbAutoconnect.cpp --
 *
 *    The autoconnect list: up to 64 locator filters kept as numbered
 *    settings of the machine's configuration (an empty text: a free
 *    entry). A host device that an entry selects is connected when the
 *    machine starts. Entries added by maintenance hold only a host port
 *    path (and flag bit 0), so they select whatever is plugged into that
 *    port later; start-up forgets those that connected nothing.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "qor/usb/usbInt.h"
#include "user/msg.h"

namespace {

// Cleared by UsbAutoconnectLoad and set by the first Usb_PruneAutoconnect after it, so each load
// of the list allows one prune.
bool pruned;   /* the start-up prune ran (once per layer start) */

// An index at or beyond autoconnectUsed counts as unused whatever its flags hold, so callers may
// pass any index of the array.
bool
UsbEntryUsed(int i)
{
   return i < usbLayer.autoconnectUsed && (usbLayer.autoconnect[i].flags & USB_LOC_FREE) == 0;
}

// Identity is name, id and path. Host, speeds, families and flags are not compared, so two filters
// that differ just in those count as one entry.
bool
UsbSameEntry(const RuxDeviceLocator *a, const RuxDeviceLocator *b)
{
   return strcmp(a->name, b->name) == 0 && a->id == b->id && a->path == b->path;
}

// Does not touch autoconnectUsed or the stored setting; Usb_AutoconnectRemove does both
// afterwards.
void
UsbFreeEntry(int i)
{
   memset(&usbLayer.autoconnect[i], 0, sizeof usbLayer.autoconnect[i]);
   usbLayer.autoconnect[i].flags = USB_LOC_FREE;
}

// Saves at once, so a change made while the machine runs is in the configuration without waiting
// for a later save. An empty text marks the entry free for the next load.
void
UsbWriteEntry(int i, const char *text)
{
   Config_SetString(text, USB_SETTING_AUTOCONNECT_FMT, i);
   (void)Config_Save();
}

}  // namespace

// The caller's array must hold USB_AUTOCONNECT_ENTRIES locators, since every one is written. The
// result is the highest valid index plus one, not a count: valid texts at 0 and 5 give 6, with 1
// to 4 marked free.
int
Usb_LoadAutoconnectList(RuxDeviceLocator *list)
{
   int used = 0;
   for (int i = 0; i < USB_AUTOCONNECT_ENTRIES; i++) {
      memset(&list[i], 0, sizeof list[i]);
      list[i].flags = USB_LOC_FREE;
      char *text = Config_GetStringOrNull(nullptr, USB_SETTING_AUTOCONNECT_FMT, i);
      if (text != nullptr && text[0] != '\0') {
         RuxDeviceLocator l;
         if (RuxClient_ParseLocatorConst(text, &l)) {
            Log_Message("USB: autoconnect entry %d: %s\n", i, text);
            // Neither bit may come from the stored text: USB_LOC_FREE would hide a valid entry,
            // and USB_LOC_STARTED would keep an entry from the prune though it connected nothing
            // in this run.
            l.flags &= ~(USB_LOC_FREE | USB_LOC_STARTED);
            list[i] = l;
            used = i + 1;
         } else {
            // The text stays in the configuration but the entry is free, so a later add may take
            // this index and overwrite it.
            Log_Message("USB: autoconnect entry %d is not a locator: \"%s\"\n", i, text);
         }
      }
      free(text);
   }
   return used;
}

void
UsbAutoconnectLoad(void)
{
   pruned = false;
   usbLayer.autoconnectUsed = Usb_LoadAutoconnectList(usbLayer.autoconnect);
}

// Returns false both for a duplicate and for a full list. The whole array is scanned before
// anything is stored, so a duplicate behind a free gap is still found.
bool
Usb_AutoconnectAdd(const RuxDeviceLocator *locator)
{
   UsbLock lock;
   int free = -1;
   for (int i = 0; i < USB_AUTOCONNECT_ENTRIES; i++) {
      if (UsbEntryUsed(i)) {
         if (UsbSameEntry(&usbLayer.autoconnect[i], locator)) {
            return false;
         }
      } else if (free < 0) {
         // Indexes past autoconnectUsed count as free too, so this is the lowest gap, or the next
         // index when there is none.
         free = i;
      }
   }
   if (free < 0) {
      Log_Message("USB: the autoconnect list is full.\n");
      return false;
   }
   usbLayer.autoconnect[free] = *locator;
   usbLayer.autoconnect[free].flags &= ~(USB_LOC_FREE | USB_LOC_STARTED);
   if (free >= usbLayer.autoconnectUsed) {
      usbLayer.autoconnectUsed = free + 1;
   }
   char *text = RuxClient_FormatLocator(&usbLayer.autoconnect[free]);
   Log_Message("USB: autoconnect entry %d added: %s\n", free, text);
   UsbWriteEntry(free, text);
   std::free(text);
   return true;
}

bool
Usb_AutoconnectRemove(const RuxDeviceLocator *locator)
{
   UsbLock lock;
   for (int i = 0; i < usbLayer.autoconnectUsed; i++) {
      if (!UsbEntryUsed(i) || !UsbSameEntry(&usbLayer.autoconnect[i], locator)) {
         continue;
      }
      UsbFreeEntry(i);
      // Trailing free entries are dropped as well. With entries 0 and 2 in use the value is 3;
      // removing 2 also passes the free entry 1 and leaves 1.
      while (usbLayer.autoconnectUsed > 0 && !UsbEntryUsed(usbLayer.autoconnectUsed - 1)) {
         usbLayer.autoconnectUsed--;
      }
      Log_Message("USB: autoconnect entry %d removed.\n", i);
      UsbWriteEntry(i, "");
      return true;
   }
   return false;
}

void
Usb_AutoconnectUpdate(const RuxDeviceLocator *device, bool add)
{
   // The low four bits of the path are tested, so the rest of the path does not matter here.
   if ((device->path & 0xF) == USB_PATH_SPECIAL) {
      Log_Message("USB: \"%s\" is on the special port path; not remembered.\n", device->name);
      return;
   }
   // A path of 0 sets no path condition in Usb_LocatorMatches, so such an entry would not be tied
   // to a port.
   if (device->path == 0) {
      return;
   }
   RuxDeviceLocator entry;
   memset(&entry, 0, sizeof entry);
   // Name and id stay empty. On removal this finds the port-only entry and leaves entries for the
   // same path that also carry a name or id.
   entry.path = device->path;
   entry.flags = USB_LOC_MAINTENANCE;
   if (add) {
      (void)Usb_AutoconnectAdd(&entry);
   } else {
      (void)Usb_AutoconnectRemove(&entry);
   }
}

bool
Usb_IsInAutoconnectList(const RuxDeviceLocator *device)
{
   UsbLock lock;
   for (int i = 0; i < usbLayer.autoconnectUsed; i++) {
      if (UsbEntryUsed(i) && Usb_LocatorMatches(&usbLayer.autoconnect[i], device)) {
         return true;
      }
   }
   return false;
}

// The caller frees the result. An empty list gives an empty string, and each entry ends with a
// newline.
char *
Usb_AutoconnectText(void)
{
   UsbLock lock;
   std::string text;
   for (int i = 0; i < usbLayer.autoconnectUsed; i++) {
      if (UsbEntryUsed(i)) {
         char *one = RuxClient_FormatLocator(&usbLayer.autoconnect[i]);
         text += one;
         text += '\n';
         std::free(one);
      }
   }
   return strdup(text.c_str());
}

bool
Usb_AutoconnectStart(const RuxDeviceLocator *device)
{
   if (UsbRecordingOrReplaying()) {
      return false;
   }
   UsbLock lock;
   int hit = -1;
   // The first matching entry gets the credit; later entries that match the same device are not
   // marked as started by this call.
   for (int i = 0; i < usbLayer.autoconnectUsed && hit < 0; i++) {
      if (UsbEntryUsed(i) && Usb_LocatorMatches(&usbLayer.autoconnect[i], device)) {
         hit = i;
      }
   }
   if (hit < 0) {
      return false;
   }
   uint32_t k1 = UsbLocator_Key1(device), k2 = UsbLocator_Key2(device);
   UsbDeviceEntry *e = UsbDev_FindEndpoint(UsbDev_FromHandle(k1, k2), k1, k2);
   if (e != nullptr && e->connected) {
      Log_Message("USB: \"%s\" (autoconnect entry %d) is connected already.\n", device->name, hit);
   } else {
      Log_Message("USB: connecting \"%s\" by autoconnect entry %d.\n", device->name, hit);
      // The list is not to be updated here, as the device was chosen from it.
      int rc = Usb_ConnectByAddress(device, false);
      if (rc != USB_OK) {
         char *text = RuxClient_FormatLocator(device);
         Log_Warning("USB: autoconnect of %s failed: %d.\n", text, rc);
         std::free(text);
         return false;
      }
   }
   // Reached for a device that was connected already as well. A failed connect returns earlier, so
   // its maintenance entry stays open to the prune.
   usbLayer.autoconnect[hit].flags |= USB_LOC_STARTED;
   return true;
}

void
Usb_PruneAutoconnect(void)
{
   UsbLock lock;
   /*
    * Only once after start: maintenance entries added while the machine
    * runs have not been "connected at start" and must survive the later
    * republications of the device list.
    */
   if (pruned) {
      return;
   }
   pruned = true;
   bool removed = false;
   for (int i = 0; i < usbLayer.autoconnectUsed; i++) {
      // A copy, because Usb_AutoconnectRemove clears the array entry that it finds. That call
      // takes UsbLock again on this thread, so the lock has to allow nesting.
      RuxDeviceLocator e = usbLayer.autoconnect[i];
      if (UsbEntryUsed(i) && (e.flags & USB_LOC_MAINTENANCE) != 0 &&
          (e.flags & USB_LOC_STARTED) == 0) {
         Log_Message("USB: forgetting port entry %d, which connected nothing.\n", i);
         if (Usb_AutoconnectRemove(&e)) {
            removed = true;
            // The loop's increment makes this 0. It ends because each restart follows a removal,
            // and a failed removal just moves on.
            i = -1;   /* the list may have shrunk: look again from the start */
         }
      }
   }
   if (removed) {
      (void)Msg_Hint(0, MSG_HINT_OK, USB_HINT_PRUNED);
   }
}

const RuxDeviceLocator *
Usb_GetAutoconnectList(int *used)
{
   *used = usbLayer.autoconnectUsed;
   // This is the layer's own array, not a copy, and entries below *used may be free: check
   // USB_LOC_FREE on each.
   return usbLayer.autoconnect;
}
