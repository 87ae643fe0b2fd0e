/*
 * usbPassthru.cpp --
 *
 *    The pass-through class of host USB devices (contracts in
 *    usbPassthru.h).
 */
#include "qor/input/usbPassthru.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/input/usbHost.h"
#include "qor/ui/inputGate.h"
#include "qor/ui/uiGlue.h"
#include "qor/usb/usb.h"
#include "user/msg.h"

namespace {

UsbPassthruManager *manager;
std::vector<UsbQuirk> quirks;

enum : uint8_t {
   REQ_CLEAR_FEATURE = 1,
   REQ_SET_ADDRESS = 5,
   REQ_GET_DESCRIPTOR = 6,
   REQ_SET_CONFIGURATION = 9,
   REQ_SET_INTERFACE = 11,
   DESC_DEVICE_LENGTH = 18,
};

/* The gate opened or closed: with the setting on, auto-connect turned with it. */
void
GateChanged(void)
{
   if (manager != nullptr && manager->autoConnect) {
      UsbHost_UpdateAutoConnect(manager);
   }
}

uint32_t VendorProductOf(const RuxDeviceLocator *l) { return (uint32_t)l->id; }
uint32_t IdOf(const RuxDeviceLocator *l) { return (uint32_t)(l->id >> 32) & USBPT_ID_MASK; }

int
EndpointIndex(uint8_t address)
{
   return ((address >> 7) & 1) * 16 + (address & 0xF);
}

UsbPassthruDevice *
FindDevice(const UsbPassthruManager *m, uint32_t vendorProduct, uint32_t id)
{
   for (int i = 0; m != nullptr && i < m->deviceCount; i++) {
      if (m->devices[i]->vendorProduct == vendorProduct && m->devices[i]->id == id) {
         return m->devices[i];
      }
   }
   return nullptr;
}

void
CloseEntry(UsbPassthruDevice *d, UsbPassthruEndpoint *e)
{
   if (e->open) {
      UsbHost_ClosePipe(d, e);
      e->open = false;
   }
}

/* Closes the open endpoints other than endpoint 0 (interface -2: of every interface). */
void
CloseEndpoints(UsbPassthruDevice *d, int interface)
{
   for (int i = 0; i < (int)USBPT_ENDPOINTS; i++) {
      UsbPassthruEndpoint *e = &d->endpoints[i];
      if (e->open && (e->address & 0x7F) != 0 && (interface == -2 || e->interface == interface)) {
         CloseEntry(d, e);
      }
   }
}

const UsbDescriptor *
FindConfiguration(const UsbDevice *d, uint32_t value)
{
   for (const UsbDescriptor &desc : d->descriptors) {
      if (desc.type == USBDEV_DESC_CONFIG && desc.bytes.size() >= 9 && desc.bytes[5] == value) {
         return &desc;
      }
   }
   return nullptr;
}

/*
 * Opens the endpoints of the configuration's interface settings: of
 * interface (every one for -1) in alternate setting alternate.
 */
void
OpenSettingEndpoints(UsbPassthruDevice *d, const std::vector<uint8_t> &config, int interface,
                     uint8_t alternate)
{
   Usb_WalkEndpoints(
      config,
      [&](uint8_t number, uint8_t alt) {
         return (interface == -1 || number == interface) && alt == alternate;
      },
      [&](uint8_t number, const uint8_t *e) {
         (void)UsbPassthru_OpenEndpoint(d, e[2], e[3] & 3, (uint16_t)(e[4] | e[5] << 8), nullptr,
                                        number);
      });
}

void
Complete(UsbTransfer *t, uint32_t status)
{
   t->status = status;
   t->actualLength = t->setup.length;
   Usb_HandleStdRequest(t);
}

void
SetConfiguration(UsbPassthruDevice *d, UsbTransfer *t)
{
   uint32_t v = t->setup.value & 0xFF;
   UsbDevice *dev = d->device;
   CloseEndpoints(d, -2);
   const UsbDescriptor *config = FindConfiguration(dev, v);
   if (config == nullptr && v != 0) {
      Log_Warning("USB pass-through: configuration %u of %08x is not known; reading it.\n", v,
                  d->vendorProduct);
      std::vector<uint8_t> bytes;
      if (!UsbHost_FetchConfiguration(d, (uint8_t)v, &bytes) || bytes.size() < 9) {
         Log_Warning("USB pass-through: configuration %u of %08x cannot be read.\n", v,
                     d->vendorProduct);
         /* The host device is left unconfigured: the guest is not told otherwise. */
         Complete(t, USBDEV_STATUS_STALLED);
         return;
      }
      uint8_t index = 0;
      for (const UsbDescriptor &desc : dev->descriptors) {
         if (desc.type == USBDEV_DESC_CONFIG && desc.index >= index) {
            index = (uint8_t)(desc.index + 1);
         }
      }
      uint8_t fetchedValue = bytes[5];
      dev->descriptors.push_back(UsbDescriptor{(uint32_t)(USBDEV_DESC_CONFIG << 8 | index),
                                               USBDEV_DESC_CONFIG, index, 0, bytes});
      config = FindConfiguration(dev, fetchedValue);
   }
   if (v == 0 && config != nullptr) {
      v = USBPT_CONFIG_ZERO;
   }
   if ((d->quirks & USBPT_QUIRK_NO_REPEAT_CONFIG) != 0 && v == d->configuration) {
      Log_Message("USB pass-through: configuration %u of %08x is current; not set again.\n", v,
                  d->vendorProduct);
      d->configuration = v;
   } else if (UsbHost_SetConfiguration(d, (uint8_t)(t->setup.value & 0xFF))) {
      d->configuration = v;
   }
   if (config != nullptr) {
      std::vector<uint8_t> bytes = config->bytes;
      OpenSettingEndpoints(d, bytes, -1, 0);
   }
   Complete(t, USBDEV_STATUS_DONE);
}

void
SetInterface(UsbPassthruDevice *d, UsbTransfer *t)
{
   uint8_t interface = (uint8_t)t->setup.index;
   uint8_t alternate = (uint8_t)t->setup.value;
   uint32_t status = USBDEV_STATUS_DONE;
   CloseEndpoints(d, interface);
   if (!UsbHost_SetInterface(d, interface, alternate)) {
      uint8_t previous = 0;
      for (const auto &[number, alt] : d->device->interfaces) {
         if (number == interface) {
            previous = alt;
         }
      }
      Log_Warning("USB pass-through: interface %u setting %u of %08x:%08x is refused; "
                  "setting %u kept.\n",
                  interface, alternate, d->vendorProduct, d->id, previous);
      alternate = previous;
      (void)UsbHost_SetInterface(d, interface, alternate);
      status = USBDEV_STATUS_STALLED;
   }
   const UsbDescriptor *config =
      d->configuration != 0 ? FindConfiguration(d->device, d->configuration) : nullptr;
   if (config != nullptr) {
      std::vector<uint8_t> bytes = config->bytes;
      OpenSettingEndpoints(d, bytes, interface, alternate);
   }
   Complete(t, status);
}

UsbPassthruDevice *
Of(UsbDevice *d)
{
   auto *p = d != nullptr ? static_cast<UsbPassthruDevice *>(d->classState) : nullptr;
   return p != nullptr && p->magic == USBPT_DEVICE_MAGIC ? p : nullptr;
}

void
ClassDetach(UsbDevice *d)
{
   if (UsbPassthruDevice *p = Of(d)) {
      UsbPassthru_RemoveDevice(p);
   }
}

const UsbDeviceClass kClass = {"host", UsbPassthru_Transfer, UsbPassthru_EndpointOp, nullptr,
                               ClassDetach};

/* Whether the user refuses: hook slot 8, else a hint with two buttons. */
bool
UserRefuses(const char *message, const RuxDeviceLocator *locator)
{
   const UiBackendOps *ui = UiGlue_GetBackend();
   int answer = ui->usbAskHid != nullptr
                   ? ui->usbAskHid(1, 1, message, locator)
                   : Msg_Hint(1, MSG_HINT_OKCANCEL, message, locator->name);
   return answer == 1;
}

/* ---- the backend ---- */

const char *const kNames[] = {"host", nullptr};

bool
Start(UsbBackend *instance, UserRecMutex *, int parameter, int index)
{
   bool ok = UsbPassthru_Init(instance, (uint32_t)parameter, (uint32_t)index, 0);
   Usb_ClearPending(instance);
   return ok;
}

void
Stop(UsbBackend *instance)
{
   UsbPassthru_Exit(instance);
}

int
List(UsbBackend *instance, RuxDeviceLocator *out, int max)
{
   int count = 0;
   int n = UsbPassthru_Describe(instance, out, out != nullptr ? max : 0, &count);
   return out == nullptr ? count : n;
}

int
Connect(UsbBackend *, const UsbConnectBackendRequest *request)
{
   UsbPassthruConnect c{request->locator, {request->updateList ? 1u : 0u, 0}, true};
   return UsbPassthru_Connect(&c);
}

}  // namespace

const UsbBackendDesc *
UsbPassthru_Backend(void)
{
   static const UsbBackendDesc desc = UsbFamily_BackendDesc(kNames, Start, Stop, Connect, List);
   return &desc;
}

void
UsbPassthru_ClassSizes(size_t *managerSize, size_t *deviceSize, size_t *endpointSize)
{
   *managerSize = sizeof(UsbPassthruManager);
   *deviceSize = sizeof(UsbPassthruDevice);
   *endpointSize = sizeof(UsbPassthruEndpoint);
}

bool
UsbPassthru_Init(UsbBackend *context, uint32_t w1, uint32_t w2, uint32_t w3)
{
   auto *m = new UsbPassthruManager();
   m->magic = USBPT_MANAGER_MAGIC;
   m->words[0] = w1;
   m->words[1] = w2;
   m->words[2] = w3;
   m->context = context;
   m->hidAllowed = Config_GetBool(false, "%s", USBPT_SETTING_HID_ALLOWED);
   m->lastHidAllowed = Config_GetBool(false, "%s", USBPT_SETTING_LAST_HID_ALLOWED);
   const UiBackendOps *ui = UiGlue_GetBackend();
   m->hostHookFlag = ui->usbHostFlag != nullptr && ui->usbHostFlag();
   m->autoConnect = Config_GetBool(true, "%s", USBPT_SETTING_AUTOCONNECT);
   m->fifth = false;
   if (!UsbHost_Start(m)) {
      Log_Warning("USB pass-through: the host side did not start.\n");
      delete m;
      return false;
   }
   delete manager;
   manager = m;
   InputGate_SetListener(GateChanged);
   UsbHost_UpdateAutoConnect(m);
   return true;
}

void
UsbPassthru_Exit(UsbBackend *)
{
   if (manager == nullptr) {
      return;
   }
   InputGate_SetListener(nullptr);
   UsbHost_Stop(manager);
   manager->blockedIds.clear();
   /* Devices still attached outlive the manager: they forget it. */
   for (int i = 0; i < manager->deviceCount; i++) {
      manager->devices[i]->manager = nullptr;
   }
   delete manager;
   manager = nullptr;
}

UsbPassthruManager *
UsbPassthru_GetManager(void)
{
   return manager;
}

int
UsbPassthru_Describe(UsbBackend *, RuxDeviceLocator *out, int room, int *count)
{
   int total = manager != nullptr ? (int)manager->hostDevices.size() : 0;
   if (count != nullptr) {
      *count = total;
   }
   if (room <= 0 || out == nullptr) {
      return 0;
   }
   int n = room < total ? room : total;
   for (int i = 0; i < n; i++) {
      out[i] = manager->hostDevices[(size_t)i];
   }
   return n;
}

void
UsbPassthru_SetHostDevices(const RuxDeviceLocator *locators, int count)
{
   if (manager != nullptr) {
      manager->hostDevices.assign(locators, locators + (count > 0 ? count : 0));
   }
}

int
UsbPassthru_Connect(const UsbPassthruConnect *request)
{
   UsbPassthruManager *m = manager;
   const RuxDeviceLocator *l = request->locator;
   if (m == nullptr) {
      return USB_NOT_FOUND;
   }
   uint32_t vp = VendorProductOf(l), id = IdOf(l);
   for (uint32_t blocked : m->blockedIds) {
      if (blocked == id) {
         return USB_POLICY_REFUSED;
      }
   }
   if (FindDevice(m, vp, id) != nullptr) {
      return USB_ALREADY_ATTACHED;
   }
   if (m->deviceCount >= (int)USBPT_MAX_DEVICES) {
      Log_Warning("USB pass-through: %u devices are connected already; no more can be.\n",
                  (unsigned)USBPT_MAX_DEVICES);
      return USBPT_TOO_MANY;
   }
   if ((l->families & USBPT_LOC_HID) != 0) {
      RuxDeviceLocator *all = nullptr;
      int n = UsbDev_ListAll(&all);
      int unconnected = 0;
      for (int i = 0; i < n; i++) {
         if ((all[i].families & USBPT_LOC_HID) != 0 && all[i].attachment == 0) {
            unconnected++;
         }
      }
      free(all);
      if (unconnected == 1 && !m->lastHidAllowed && m->hidAllowed) {
         Log_Warning("USB pass-through: \"%s\" is the host's last free human-interface device; "
                     "it stays with the host.\n", l->name);
         return USBPT_LAST_HID;
      }
      if (!request->interactive) {
         Log_Warning("USB pass-through: the human-interface device \"%s\" connects only when "
                     "the user asks.\n", l->name);
         return USBPT_HID_NOT_INTERACTIVE;
      }
      if (UserRefuses("@&!*@*@(qor.usb.passthrough.hid)The device \"%s\" is a keyboard, mouse "
                      "or other input device. Connected to the virtual machine it no longer "
                      "serves the host. Connect it?",
                      l)) {
         return USBPT_REFUSED_BY_USER;
      }
   }
   const UiBackendOps *ui = UiGlue_GetBackend();
   if (request->interactive && (UsbQuirks_Lookup(vp, id) & USBPT_QUIRK_ASK) != 0 &&
       ui->usbAskForQuirk != nullptr && ui->usbAskForQuirk()) {
      if (Msg_Hint(1, MSG_HINT_OKCANCEL,
                   "@&!*@*@(qor.usb.passthrough.ask)The device \"%s\" may not work well in a "
                   "virtual machine. Connect it?",
                   l->name) == 1) {
         return USBPT_REFUSED_BY_USER;
      }
   }
   for (const UsbPassthruRequest &r : m->pending) {
      if (VendorProductOf(&r.locator) == vp && IdOf(&r.locator) == id) {
         return USB_OK;
      }
   }
   if (m->pending.empty()) {
      m->pendingSince = Hostinfo_SystemTimerUs();
   }
   m->pending.push_back(UsbPassthruRequest{*l, 0, request->interactive,
                                           {request->words[0], request->words[1]}});
   auto it = std::prev(m->pending.end());
   int rc = UsbHost_OpenDevice(m, l, request->interactive, &it->handle);
   if (rc != 0) {
      m->pending.erase(it);
      return rc;
   }
   return USB_OK;
}

bool
UsbPassthru_CompleteRequest(UsbPassthruManager *m, uint32_t vendorProduct, uint32_t id,
                            uint32_t vendorProductMask, uint32_t idMask, UsbPassthruRequest *out)
{
   if (m == nullptr) {
      return false;
   }
   for (auto it = m->pending.begin(); it != m->pending.end(); ++it) {
      if ((VendorProductOf(&it->locator) & vendorProductMask) != (vendorProduct & vendorProductMask) ||
          (IdOf(&it->locator) & idMask) != (id & idMask)) {
         continue;
      }
      char *text = RuxClient_FormatLocator(&it->locator);
      if (it == m->pending.begin()) {
         Log_Message("USB pass-through: %s opened %" PRIu64 " ms after the first request.\n",
                     text, (Hostinfo_SystemTimerUs() - m->pendingSince) / 1000);
      } else {
         Log_Message("USB pass-through: %s opened.\n", text);
      }
      free(text);
      if (out != nullptr) {
         *out = *it;
      }
      m->pending.erase(it);
      return true;
   }
   return false;
}

UsbPassthruDevice *
UsbPassthru_CreateDevice(UsbPassthruManager *m, const RuxDeviceLocator *locator, uint32_t word)
{
   if (m == nullptr || m->deviceCount >= (int)USBPT_MAX_DEVICES) {
      return nullptr;
   }
   UsbAttachRequest request{locator, 0, 0};
   UsbDevice *d = nullptr;
   int rc = Usb_AttachDevice(m->context, &request, true, nullptr, &d);
   if (rc != 0) {
      Log_Message("USB pass-through: the attach of \"%s\" failed (%d).\n", locator->name, rc);
      return nullptr;
   }
   auto *p = new UsbPassthruDevice();
   p->magic = USBPT_DEVICE_MAGIC;
   p->device = d;
   p->manager = m;
   p->word = word;
   p->vendorProduct = VendorProductOf(locator);
   p->id = IdOf(locator);
   for (UsbPassthruEndpoint &e : p->endpoints) {
      e.interface = -1;
   }
   d->deviceClass = &kClass;
   d->classState = p;
   (void)UsbPassthru_OpenEndpoint(p, 0, 0, 8, nullptr, -1);
   p->quirks = UsbQuirks_Lookup(p->vendorProduct, p->id);
   if (p->quirks != 0) {
      Log_Message("USB pass-through: device of vendor %04x has quirks %#x.\n",
                  p->vendorProduct >> 16, p->quirks);
   }
   m->devices[m->deviceCount++] = p;
   const UiBackendOps *ui = UiGlue_GetBackend();
   if (ui->usbDeviceConnected != nullptr) {
      ui->usbDeviceConnected(d);
   }
   return p;
}

void
UsbPassthru_RemoveDevice(UsbPassthruDevice *p)
{
   for (UsbPassthruEndpoint &e : p->endpoints) {
      CloseEntry(p, &e);
   }
   UsbHost_CloseDevice(p);
   UsbPassthruManager *m = p->manager;
   for (int i = 0; m != nullptr && i < m->deviceCount; i++) {
      if (m->devices[i] == p) {
         memmove(&m->devices[i], &m->devices[i + 1],
                 (size_t)(m->deviceCount - i - 1) * sizeof m->devices[0]);
         m->deviceCount--;
         break;
      }
   }
   if (p->device != nullptr && p->device->classState == p) {
      p->device->classState = nullptr;
   }
   p->magic = 0;
   delete p;
}

void
UsbPassthru_Transfer(UsbTransfer *t)
{
   UsbPassthruDevice *d = Of(t->pipe->device);
   if (d == nullptr) {
      t->status = USBDEV_STATUS_FAILED;
      t->actualLength = 0;
      Usb_HandleStdRequest(t);
      return;
   }
   if ((t->pipe->attributes & 3) != 0 || (t->setup.type & 0x60) != 0) {
      UsbHost_Forward(d, t);
      return;
   }
   switch (t->setup.request) {
   case REQ_CLEAR_FEATURE:
      if (t->setup.value != 0) {
         UsbHost_Forward(d, t);
         return;
      } else {
         uint8_t endpoint = (uint8_t)t->setup.index;
         UsbPassthruEndpoint *e = UsbPassthru_FindEndpoint(endpoint, d);
         if ((endpoint & 0x7F) != 0 && e != nullptr) {
            UsbHost_ClearHalt(d, e);
         } else {
            Log_Warning("USB pass-through: a halt cleared on endpoint %#x, which is not open.\n",
                        endpoint);
         }
      }
      Complete(t, USBDEV_STATUS_DONE);
      return;
   case REQ_SET_ADDRESS:
      Complete(t, USBDEV_STATUS_DONE);
      return;
   case REQ_SET_CONFIGURATION:
      SetConfiguration(d, t);
      return;
   case REQ_SET_INTERFACE:
      SetInterface(d, t);
      return;
   default:
      UsbHost_Forward(d, t);
      return;
   }
}

void
UsbPassthru_EndpointOp(UsbDevice *device, uint8_t endpoint)
{
   UsbPassthruDevice *d = Of(device);
   UsbPassthruEndpoint *e = d != nullptr ? UsbPassthru_FindEndpoint(endpoint, d) : nullptr;
   if (e != nullptr) {
      UsbHost_EndpointOp(d, e);
   }
}

UsbPassthruEndpoint *
UsbPassthru_FindEndpoint(uint8_t endpoint, UsbPassthruDevice *device)
{
   UsbPassthruEndpoint *e = &device->endpoints[EndpointIndex(endpoint)];
   return e->open ? e : nullptr;
}

bool
UsbPassthru_OpenEndpoint(UsbPassthruDevice *d, uint8_t endpoint, uint8_t type, uint16_t maxPacket,
                         void *pipe, int interface)
{
   UsbPassthruEndpoint *e = &d->endpoints[EndpointIndex(endpoint)];
   CloseEntry(d, e);
   *e = UsbPassthruEndpoint{true, (uint8_t)(type & 3), maxPacket, endpoint, pipe, interface};
   if (!UsbHost_OpenPipe(d, e)) {
      UsbHost_ClosePipe(d, e);
      e->open = false;
   }
   return e->open;
}

uint32_t
UsbPassthru_DeviceDescriptorExcess(uint32_t vendorProduct, uint32_t id, const UsbSetup *setup)
{
   UsbPassthruDevice *d = FindDevice(manager, vendorProduct, id);
   if (d != nullptr && setup->request == REQ_GET_DESCRIPTOR && (setup->value >> 8) == 1 &&
       setup->length > DESC_DEVICE_LENGTH && (d->quirks & USBPT_QUIRK_SHORT_DEVICE_DESC) != 0) {
      return setup->length - DESC_DEVICE_LENGTH;
   }
   return 0;
}

bool
UsbPassthru_AutoConnectAllowed(const UsbPassthruManager *m, uint32_t locatorFlags,
                               uint32_t vendorProduct, uint32_t id)
{
   if ((UsbQuirks_Lookup(vendorProduct, id) & USBPT_QUIRK_AUTOCONNECT) != 0) {
      return true;
   }
   if ((locatorFlags & USBPT_LOC_NO_AUTOCONNECT) != 0) {
      return false;
   }
   if ((locatorFlags & USBPT_LOC_HID) != 0 && !m->hidAllowed) {
      return false;
   }
   if ((locatorFlags & USBPT_LOC_NEEDS_HOST_FLAG) != 0 && !m->hostHookFlag) {
      return false;
   }
   return true;
}

void
UsbPassthru_BlockId(UsbPassthruManager *m, uint32_t id)
{
   id &= USBPT_ID_MASK;
   for (uint32_t blocked : m->blockedIds) {
      if (blocked == id) {
         return;
      }
   }
   m->blockedIds.push_back(id);
   Log_Message("USB pass-through: host device %#x is blocked.\n", id);
}

void
UsbPassthru_SetBlockedIds(const uint32_t *ids, int count)
{
   if (manager == nullptr) {
      return;
   }
   manager->blockedIds.clear();
   for (int i = 0; i < count; i++) {
      manager->blockedIds.push_back(ids[i] & USBPT_ID_MASK);
   }
}

bool
UsbPassthru_AutoConnectOn(void)
{
   return manager != nullptr && manager->autoConnect && InputGate_IsOpen();
}

void
UsbPassthru_SkipUnlessHid(UsbDevice *)
{
}

uint32_t
UsbQuirks_Lookup(uint32_t vendorProduct, uint32_t id)
{
   for (const UsbQuirk &q : quirks) {
      if (q.vendorProduct == vendorProduct && (q.id == USBPT_ID_MASK || q.id == id)) {
         return q.bits;
      }
   }
   return 0;
}

void
UsbQuirks_SetTable(const UsbQuirk *rows, size_t count)
{
   quirks.assign(rows, rows + (rows != nullptr ? count : 0));
}
