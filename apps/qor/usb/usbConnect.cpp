/*
 * usbConnect.cpp --
 *
 *    Connecting USB devices to the machine's virtual ports and taking them
 *    off: the connectable device descriptors, connect by address, the
 *    speed-class port search over the controllers' hub trees, attach by
 *    locator or by port, disconnect, connect by keys, the connect request
 *    of the command node, and the devices connected from their settings.
 */
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/usb/usbInt.h"
#include "qor/usb/usbFilter.h"
#include "user/msg.h"

namespace {

// Null means that no policy is asked and Usb_ConnectByAddress goes on.
UsbPolicyFn policyCheck = nullptr;

// Clearing moduleData makes a second call do nothing, so the device is not removed twice.
void
UsbRemoveDesc(DeviceDesc *desc)
{
   if (desc->moduleData != nullptr) {
      Usb_RemoveDevice(static_cast<UsbDevice *>(desc->moduleData));
      desc->moduleData = nullptr;
   }
}

/* The masks a port search tries for speed classes, in order (empty: none). */
std::vector<uint32_t>
UsbSearchMasks(uint32_t speeds)
{
   std::vector<uint32_t> masks;
   if (speeds == USB_SPEED_ANY) {
      masks.push_back(7);
      return masks;
   }
   // The top bit is dropped. If no other bit is set there is nothing to search for, and
   // Usb_FindPort finds no port.
   uint32_t m = speeds & 0x7FFFFFFFu;
   if (m == 0) {
      return masks;
   }
   masks.push_back(m);
   // Halving shifts the wish to slower classes: 4 gives 4, 2, 1 and 6 gives 6, 3, 1. The final 7
   // accepts any of the three lowest classes.
   while (m > 1) {
      m /= 2;
      masks.push_back(m);
   }
   masks.push_back(7);
   return masks;
}

// rt is tested first, so a controller without it is not asked and counts as staying.
bool
UsbControllerRemoving(const UsbController *c)
{
   return c->device != nullptr && c->device->rt != nullptr && Device_IsRemovalPending(c->device);
}

/* Breadth first over every hub tree: the first free port of a class in mask. */
UsbPort *
UsbSearch(uint32_t mask, UsbController **owner)
{
   std::deque<std::pair<UsbHub *, UsbController *>> hubs;
   // All root hubs are queued before any port is looked at, so a free port on any root hub wins
   // over one behind a nested hub. Among equals the controller list decides. *owner is written
   // only on success.
   for (UsbController *c = usbLayer.controllers; c != nullptr; c = c->next) {
      if (c->rootHub != nullptr && !UsbControllerRemoving(c)) {
         hubs.push_back({c->rootHub, c});
      }
   }
   while (!hubs.empty()) {
      auto [hub, c] = hubs.front();
      hubs.pop_front();
      for (int i = 0; i < hub->numPorts; i++) {
         UsbPort *p = &hub->ports[i];
         // A port that holds a hub is not a place for a device; the hub's own ports are tried
         // later instead.
         if (p->hub != nullptr) {
            hubs.push_back({p->hub, c});
         } else if (p->device == nullptr && (p->speedClass & mask) != 0) {
            *owner = c;
            return p;
         }
      }
   }
   return nullptr;
}

// Counts occupied ports as well as free ones, and compares the class for equality, not as a mask.
// A port with a hub stands for the ports behind it. A null hub gives 0.
int
UsbCountPortsOfClass(const UsbHub *hub, uint32_t speedClass)
{
   int n = 0;
   for (int i = 0; hub != nullptr && i < hub->numPorts; i++) {
      if (hub->ports[i].hub != nullptr) {
         n += UsbCountPortsOfClass(hub->ports[i].hub, speedClass);
      } else if (hub->ports[i].speedClass == speedClass) {
         n++;
      }
   }
   return n;
}

}  // namespace

// Writes at most max masks and returns the number written; the rest of the sequence is cut off
// without notice.
int
Usb_PortSearchMasks(uint32_t speeds, uint32_t *masks, int max)
{
   std::vector<uint32_t> all = UsbSearchMasks(speeds);
   int n = 0;
   for (uint32_t m : all) {
      if (n < max) {
         masks[n++] = m;
      }
   }
   return n;
}

void
Usb_InitLocator(RuxDeviceLocator *locator)
{
   memset(locator, 0, sizeof *locator);
}

// Path and host are compared here on top of the filter rules, and a path of 0 or an empty host in
// the filter sets no condition. The two filter structs point into the locators and live just for
// this call.
bool
Usb_LocatorMatches(const RuxDeviceLocator *filter, const RuxDeviceLocator *device)
{
   UsbFilterEntry entry{(filter->flags & USB_LOC_FREE) != 0 ? (uint32_t)USBFILTER_FLAG_DISABLED : 0u,
                        filter->name, filter->id, 0, nullptr, filter->speeds, filter->families};
   UsbFilterDevice dev{device->name, device->id, 0, nullptr, device->speeds, device->families};
   if (!UsbLocator_Matches(&entry, &dev)) {
      return false;
   }
   if (filter->path != 0 && filter->path != device->path) {
      return false;
   }
   return filter->host[0] == '\0' || strcmp(filter->host, device->host) == 0;
}

bool
Usb_LocatorHasNoPosition(const RuxDeviceLocator *l)
{
   uint32_t kind = (l->flags & RUXLOC_KIND_MASK) >> RUXLOC_KIND_SHIFT;
   if (kind == RUXLOC_KIND_VIRTUAL) {
      // For this kind the low 29 bits of key 2 hold the position: 0x20000000 has none, 0x20000001
      // has one.
      return (UsbLocator_Key2(l) & 0x1FFFFFFFu) == 0;
   }
   return l->path == 0;
}

// Fetches a new host list for each call and frees it. *out is written only when the keys are
// found.
bool
UsbFindListed(uint32_t key1, uint32_t key2, RuxDeviceLocator *out)
{
   RuxDeviceLocator *list = nullptr;
   int n = UsbDev_ListAll(&list);
   bool found = false;
   for (int i = 0; i < n && !found; i++) {
      if (UsbLocator_Key1(&list[i]) == key1 && UsbLocator_Key2(&list[i]) == key2) {
         *out = list[i];
         found = true;
      }
   }
   free(list);
   return found;
}

UsbDevice *
Usb_FindDevice(uint32_t key1, uint32_t key2)
{
   for (UsbController *c = usbLayer.controllers; c != nullptr; c = c->next) {
      for (UsbDevice *d = c->devices; d != nullptr; d = d->next) {
         if (d->key1 == key1 && d->key2 == key2) {
            return d;
         }
      }
   }
   return nullptr;
}

void
Usb_RegisterDevice(DeviceDesc *desc, bool markPresent)
{
   // The device is registered all the same, but without its checkpoint functions, and its settings
   // are left alone even if markPresent is set.
   if (!usbLayer.hasController) {
      desc->checkpoint.checkpoint = nullptr;
      desc->checkpoint.phase = nullptr;
   } else if (markPresent) {
      /* The provider's name is the value the device publishes when connected. */
      Config_SetBool(true, DEVICE_PRESENT_FMT, desc->name);
      Config_SetString(desc->connectedValue != nullptr ? desc->connectedValue : "",
                       "%s.deviceType", desc->name);
   }
   (void)Device_Register(desc);
}

void
Usb_UnregisterDevice(DeviceDesc *desc, bool clearPresent)
{
   // Usb_Disconnect passes false while the machine stops, so the setting stays on then.
   if (usbLayer.hasController && clearPresent && Config_GetBool(false, DEVICE_PRESENT_FMT, desc->name)) {
      Config_SetBool(false, DEVICE_PRESENT_FMT, desc->name);
   }
   Device_Unlink(desc);
}

void
Usb_RegisterLocalDevice(DeviceDesc *desc)
{
   // Set before the registration, so the registry sees the function from the start.
   desc->remove = UsbRemoveDesc;
   Usb_RegisterDevice(desc, false);
}

// Returns null when no mask finds a port, and *controller is then null too. The port is not
// reserved: another attach can take it unless the caller holds the lock.
UsbPort *
Usb_FindPort(const RuxDeviceLocator *locator, bool quiet, UsbController **controller)
{
   UsbController *owner = nullptr;
   UsbPort *port = nullptr;
   std::vector<uint32_t> masks = UsbSearchMasks(locator->speeds);
   size_t tried = 0;
   for (; tried < masks.size() && port == nullptr; tried++) {
      port = UsbSearch(masks[tried], &owner);
   }
   // tried is one past the mask that succeeded, so above 1 means that the first choice failed.
   // Speeds 4 with a free port of class 2 gives tried = 2 and a hint; USB_SPEED_ANY has one mask
   // and gives none.
   if (port != nullptr && tried > 1 && !quiet) {
      bool second = masks[0] == 4 && !Config_IsDevicePresent(USB_DEVICE_FAST_CONTROLLER) &&
                    !Config_GetBool(false, "%s", USB_SETTING_NO_SPEED_HINT);
      (void)Msg_Hint(0, MSG_HINT_OK, second ? USB_HINT_NO_FAST_CONTROLLER : USB_HINT_SLOWER_PORT,
                     locator->name);
   }
   if (controller != nullptr) {
      *controller = owner;
   }
   return port;
}

// Returns the old function so that a caller can put it back. Null turns the check off.
UsbPolicyFn
Usb_SetPolicyCheck(UsbPolicyFn fn)
{
   UsbPolicyFn old = policyCheck;
   policyCheck = fn;
   return old;
}

// Every check comes before the backend is called, so a refusal changes nothing. The lock is held
// through the backend's connect.
int
Usb_ConnectByAddress(const RuxDeviceLocator *locator, bool updateList)
{
   uint32_t k1 = UsbLocator_Key1(locator), k2 = UsbLocator_Key2(locator);
   Log_Message("USB: connecting %08x:%08x.\n", k1, k2);
   UsbLock lock;
   if (usbLayer.checkpointBusy) {
      return USB_CHECKPOINT_BUSY;
   }
   UsbBackend *b = UsbDev_FromHandle(k1, k2);
   if (b == nullptr || b->desc->connect == nullptr) {
      return USB_NOT_FOUND;
   }
   if (UsbRecordingOrReplaying()) {
      return USB_RECORD_REPLAY;
   }
   if (policyCheck != nullptr && !policyCheck(k1, k2, locator->families)) {
      return USB_POLICY_REFUSED;
   }
   // A quiet probe. Usb_AttachDevice searches again and gives the hint, so the user does not see
   // it twice.
   if (Usb_FindPort(locator, true, nullptr) == nullptr) {
      return USB_NO_FREE_PORT;
   }
   // The request lies on the stack and points to the caller's locator.
   UsbConnectBackendRequest request{true, locator, updateList};
   return b->desc->connect(b, &request);
}

// With a locator the port is searched by speed class; without one the request names a controller
// by its place in the list and a port of its root hub, and both keys stay 0.
int
Usb_AttachDevice(UsbBackend *backend, const UsbAttachRequest *request, bool publish, void *data,
                 UsbDevice **out)
{
   UsbLock lock;
   if (usbLayer.checkpointBusy) {
      return USB_CHECKPOINT_BUSY;
   }
   const RuxDeviceLocator *loc = request->locator;
   UsbController *c = nullptr;
   UsbPort *port = nullptr;
   uint32_t k1 = 0, k2 = 0, speeds = 0;
   if (loc != nullptr) {
      k1 = UsbLocator_Key1(loc);
      k2 = UsbLocator_Key2(loc);
      speeds = loc->speeds;
      UsbDeviceEntry *e = UsbDev_FindEndpoint(backend, k1, k2);
      if (e != nullptr && e->device != nullptr) {
         // This families value silences the warning; the result is the same.
         if (loc->families != USB_FAMILY_QUIET_ATTACH) {
            Log_Warning("USB: device %08x:%08x is attached already.\n", k1, k2);
         }
         return USB_ALREADY_ATTACHED;
      }
      port = Usb_FindPort(loc, false, &c);
      if (port == nullptr) {
         return USB_NO_FREE_PORT;
      }
   } else {
      c = usbLayer.controllers;
      // An index past the end of the list leaves c null, which the test below turns into
      // USB_NO_SUCH_PORT.
      for (int i = 0; c != nullptr && i < request->controllerIndex; i++) {
         c = c->next;
      }
      if (c == nullptr || c->rootHub == nullptr || request->portIndex < 0 ||
          request->portIndex >= c->rootHub->numPorts ||
          c->rootHub->ports[request->portIndex].device != nullptr) {
         return USB_NO_SUCH_PORT;
      }
      port = &c->rootHub->ports[request->portIndex];
   }
   UsbDevice *d = new UsbDevice();
   d->controller = c;
   d->port = port;
   d->backend = backend;
   d->key1 = k1;
   d->key2 = k2;
   d->speeds = speeds;
   d->address = USBDEV_NO_ADDRESS;
   d->pendingAddress = 0;
   d->data = data;
   // Done before the device is linked anywhere, so a refusal needs nothing more than the delete.
   if (c->ops->openPort != nullptr && !c->ops->openPort(c, port, d)) {
      Log_Message("USB: the port does not open for %08x:%08x.\n", k1, k2);
      delete d;
      return USB_NO_FREE_PORT;
   }
   port->device = d;
   d->next = c->devices;
   c->devices = d;
   Usb_OpenControlPipe(d);
   if (backend != nullptr) {
      UsbDeviceEntry *e = UsbDev_FindEndpoint(backend, k1, k2);
      // An entry left from an earlier connection is used again, since Usb_Disconnect keeps it in
      // the list. A new one starts zeroed.
      if (e == nullptr) {
         e = static_cast<UsbDeviceEntry *>(calloc(1, sizeof *e));
         e->key1 = k1;
         e->key2 = k2;
         e->next = backend->devices;
         backend->devices = e;
      }
      e->device = d;
      e->connected = true;
   }
   if (publish) {
      if (c->ops->describe != nullptr) {
         c->ops->describe(c, d, d->description);
         // Ends the text whatever describe wrote into the buffer.
         d->description[sizeof d->description - 1] = '\0';
      }
      // Both keys as one decimal number with key 2 in the upper half: key 1 = 2 and key 2 = 1 give
      // 4294967298.
      snprintf(d->statusText, sizeof d->statusText, "%lld",
               (long long)(((uint64_t)k2 << 32) | k1));
      d->hasStatus = true;
   }
   usbLayer.attached++;
   // The count includes the port just taken, so 1 means that it is the only port of its class on
   // this controller. The device is attached by now, and a failed set-up is logged without undoing
   // that.
   if (loc != nullptr && usbLayer.attachOption &&
       UsbCountPortsOfClass(c->rootHub, port->speedClass) == 1 &&
       c->ops->singlePortSetup != nullptr) {
      Log_Message("USB: the only port of class %u on %s: its set-up.\n", port->speedClass,
                  c->ops->name);
      if (!c->ops->singlePortSetup(c, port)) {
         Log_Message("USB: the single-port set-up failed.\n");
      }
   }
   if (out != nullptr) {
      *out = d;
   }
   return USB_OK;
}

// The device's entry stays in the backend's list with connected cleared; a second call therefore
// gives USB_NOT_CONNECTED.
int
Usb_Disconnect(uint32_t key1, uint32_t key2)
{
   UsbLock lock;
   UsbBackend *b = UsbDev_FromHandle(key1, key2);
   UsbDeviceEntry *e = UsbDev_FindEndpoint(b, key1, key2);
   if (e == nullptr || !e->connected) {
      return USB_NOT_CONNECTED;
   }
   bool stopping = UsbVmStopping();
   UsbDevice *d = e->device;
   if (d != nullptr && d->desc != nullptr) {
      Usb_UnregisterDevice(d->desc, !stopping);
   }
   // The entry is read again after the unregistering: if that has already taken the device away, d
   // must not be removed a second time.
   if (e->device != nullptr && e->device == d) {
      Usb_RemoveDevice(d);
   }
   e->connected = false;
   // While the machine stops, the step is skipped.
   if (!stopping) {
      UsbReadinessStep();
   }
   return USB_OK;
}

// Looks the keys up in the host list for both directions, so keys that are not listed give
// USB_NOT_FOUND even on a disconnect.
int
Usb_ConnectByKeys(bool connect, uint32_t key1, uint32_t key2)
{
   if (UsbRecordingOrReplaying()) {
      return USB_RECORD_REPLAY;
   }
   UsbLock lock;
   RuxDeviceLocator listed;
   if (!UsbFindListed(key1, key2, &listed)) {
      return USB_NOT_FOUND;
   }
   int rc;
   if (connect) {
      rc = Usb_ConnectByAddress(&listed, true);
   } else {
      if (usbLayer.maintenance) {
         // The port entry is forgotten before the disconnect and stays forgotten if that fails.
         Usb_AutoconnectUpdate(&listed, false);
      }
      rc = Usb_Disconnect(key1, key2);
   }
   if (rc == USB_OK) {
      UsbReadinessStep();
   }
   return rc;
}

void
Usb_ConnectRequest(const UsbConnectRequest *request, UsbConnectDoneFn done, void *data)
{
   UsbConnectResult result;
   memset(&result, 0, sizeof result);
   // Stays the answer when no listed device matches; the result's locator is then all zero.
   result.code = USB_NO_MATCH;
   {
      UsbLock lock;
      // A filter without a position is put on the list itself, or taken off it, whether or not a
      // device matches now. It can then select a device that is plugged in later.
      if (Usb_LocatorHasNoPosition(&request->locator) && request->updateList &&
          usbLayer.maintenance) {
         if (request->disconnect) {
            (void)Usb_AutoconnectRemove(&request->locator);
         } else {
            (void)Usb_AutoconnectAdd(&request->locator);
         }
      }
      RuxDeviceLocator *list = nullptr;
      int n = UsbDev_ListAll(&list);
      for (int i = 0; i < n; i++) {
         if (!Usb_LocatorMatches(&request->locator, &list[i])) {
            continue;
         }
         // A copy, since the list is freed before the result is handed over.
         result.locator = list[i];
         if (request->disconnect) {
            if (request->updateList && usbLayer.maintenance) {
               Usb_AutoconnectUpdate(&list[i], false);
            }
            result.code = Usb_Disconnect(UsbLocator_Key1(&list[i]), UsbLocator_Key2(&list[i]));
         } else {
            result.code = Usb_ConnectByAddress(&list[i], request->updateList != 0);
         }
         // One request acts on the first matching device, even if connecting it fails.
         break;
      }
      free(list);
   }
   // Called after the lock's block has ended, so this function does not hold the lock during the
   // callback. The result lies on the stack and must be copied to be kept.
   done(&result, data);
}

// Returns true on every path, also when nothing was connected. *out is written only on success, so
// the caller has to set it beforehand to tell the cases apart.
bool
Usb_ConnectFromSetting(const char *requestValue, int deviceNumber, const char *value,
                       UsbDevice **out)
{
   if (!usbLayer.hasController) {
      Log_Warning("USB: the machine has no USB controller for device %d.\n", deviceNumber);
      return true;
   }
   char *type = Config_GetString("", "usb:%d.deviceType", deviceNumber);
   int phase = Checkpoint_GetPhase(Main_GetVMMain());
   bool restoring = phase == CHECKPOINT_PHASE_RESTORING;
   // Smartcard and hid are taken in any phase, disk and cdrom in any but a restore, remote in a
   // restore alone. A remote device at a normal start is logged and passed over.
   bool accepted = strcmp(type, "smartcard") == 0 || strcmp(type, "hid") == 0 ||
                   ((strcmp(type, "disk") == 0 || strcmp(type, "cdrom") == 0) && !restoring) ||
                   (strcmp(type, "remote") == 0 && restoring);
   if (!accepted) {
      Log_Message("USB: device %d of type \"%s\" is not connected here.\n", deviceNumber, type);
      free(type);
      return true;
   }
   UsbLock lock;
   UsbBackend *b = Usb_FindBackend(type);
   // Freed after the look-up, which needs the name; nothing below uses it.
   free(type);
   if (b == nullptr || b->desc->connectFromSetting == nullptr) {
      Log_Message("USB: no backend for device %d.\n", deviceNumber);
      return true;
   }
   UsbSettingRequest request{deviceNumber, requestValue, value};
   UsbDevice *device = nullptr;
   if (b->desc->connectFromSetting(b, &request, &device) == 0 && out != nullptr) {
      *out = device;
   }
   return true;
}
