/*
 * usbHostSysfs.cpp --
 *
 *    The host's USB devices as the kernel's device tree shows them (see
 *    usbHost.h): one locator per device directory under the sysfs root
 *    (interfaces, whose names carry a ':', and root hubs, "usbN", are
 *    left out), the raw descriptors of a device, and the open of its
 *    device node for pass-through.
 */
#include "qor/input/usbHost.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "log/log.h"
#include "qor/input/usbPassthru.h"
#include "qor/usb/usb.h"
#include "user/msg.h"

namespace {

const char kDefaultSysfsRoot[] = "/sys/bus/usb/devices";
const char kDefaultNodeRoot[] = "/dev/bus/usb";

std::string sysfsRoot = kDefaultSysfsRoot;
std::string nodeRoot = kDefaultNodeRoot;

/* One attribute file's first line, "" when it cannot be read. */
std::string
Attribute(const std::string &dir, const char *name)
{
   std::ifstream in(dir + "/" + name);
   std::string line;
   if (!in || !std::getline(in, line)) {
      return "";
   }
   while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
      line.pop_back();
   }
   return line;
}

uint32_t
Number(const std::string &text, int base)
{
   return text.empty() ? 0 : (uint32_t)strtoul(text.c_str(), nullptr, base);
}

/* The speed class of a "speed" attribute in Mbit/s. */
uint32_t
SpeedClass(const std::string &speed)
{
   double mbps = speed.empty() ? 0 : strtod(speed.c_str(), nullptr);
   if (mbps <= 0) {
      return 0;
   }
   return mbps < 10 ? 1 : mbps < 100 ? 2 : mbps < 1000 ? 4 : 8;
}

/* The family bits of one interface or device class. */
uint32_t
FamilyOf(uint32_t cls, uint32_t subclass, uint32_t protocol)
{
   switch (cls) {
   case 0x01: return 1u << 3;                                     /* audio */
   case 0x02: case 0x0A: return 1u << 5;                          /* comm */
   case 0x03:                                                     /* hid */
      return (1u << 0) | USBPT_LOC_HID | (subclass == 1 ? 1u << 1 : 0u);
   case 0x05: return 1u << 13;                                    /* physical */
   case 0x06: return 1u << 11;                                    /* imaging */
   case 0x08: return 1u << 2;                                     /* storage */
   case 0x09: return 1u << 8;                                     /* hub */
   case 0x0B: return 1u << 7;                                     /* smart card */
   case 0x0E: return 1u << 4;                                     /* video */
   case 0xE0: return subclass == 1 && protocol == 1 ? 1u << 10 : 1u << 9;
   case 0xFF: return 1u << 12;                                    /* vendor */
   default: return 0;   /* the printer class shares its bit with the HID mark: left out */
   }
}

/* The port path of a device name "B-P.P.P": the hops in bits 0-3, then 4 bits per port. */
uint32_t
PortPath(const std::string &name)
{
   size_t dash = name.find('-');
   if (dash == std::string::npos) {
      return 0;
   }
   uint32_t path = 0, hops = 0;
   const char *p = name.c_str() + dash + 1;
   while (*p != '\0' && hops < RUXLOC_PATH_MAX_COMPONENTS) {
      char *end = nullptr;
      unsigned long port = strtoul(p, &end, 10);
      if (end == p || port > 14) {
         return RUXLOC_PATH_INVALID;
      }
      hops++;
      path |= (uint32_t)port << (4 * hops);
      p = *end == '.' ? end + 1 : end;
      if (*end != '.' && *end != '\0') {
         return RUXLOC_PATH_INVALID;
      }
   }
   return path | hops;
}

/* Whether entry name is a device (not an interface, not a root hub). */
bool
IsDeviceEntry(const char *name)
{
   return name[0] != '.' && strchr(name, ':') == nullptr && strncmp(name, "usb", 3) != 0;
}

/* The families of the device's own class and of its interfaces' classes. */
uint32_t
Families(const std::string &dir, const std::string &name)
{
   uint32_t families = FamilyOf(Number(Attribute(dir, "bDeviceClass"), 16),
                                Number(Attribute(dir, "bDeviceSubClass"), 16),
                                Number(Attribute(dir, "bDeviceProtocol"), 16));
   /* The interfaces stand beside their devices: "B-P.P:C.I". */
   DIR *d = opendir(sysfsRoot.c_str());
   if (d == nullptr) {
      return families;
   }
   std::string prefix = name + ":";
   while (struct dirent *e = readdir(d)) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
         std::string iface = sysfsRoot + "/" + e->d_name;
         families |= FamilyOf(Number(Attribute(iface, "bInterfaceClass"), 16),
                              Number(Attribute(iface, "bInterfaceSubClass"), 16),
                              Number(Attribute(iface, "bInterfaceProtocol"), 16));
      }
   }
   closedir(d);
   return families;
}

/* The identifier of a device: its bus and address, unique while it is plugged in. */
uint32_t
IdOf(uint32_t bus, uint32_t address)
{
   return ((bus << 8) | (address & 0xFF)) & USBPT_ID_MASK;
}

bool
LocatorOf(const std::string &name, RuxDeviceLocator *l)
{
   std::string dir = sysfsRoot + "/" + name;
   std::string vendor = Attribute(dir, "idVendor");
   std::string product = Attribute(dir, "idProduct");
   if (vendor.empty() || product.empty()) {
      return false;
   }
   memset(l, 0, sizeof *l);
   uint32_t vid = Number(vendor, 16), pid = Number(product, 16);
   std::string text = Attribute(dir, "manufacturer");
   std::string model = Attribute(dir, "product");
   if (!model.empty()) {
      text += (text.empty() ? "" : " ") + model;
   }
   if (text.empty()) {
      char ids[16];
      snprintf(ids, sizeof ids, "%04x:%04x", vid, pid);
      text = ids;
   }
   snprintf(l->name, sizeof l->name, "%s", text.c_str());
   uint32_t key1 = (vid << 16) | pid;
   uint32_t key2 = IdOf(Number(Attribute(dir, "busnum"), 10), Number(Attribute(dir, "devnum"), 10));
   l->id = ((uint64_t)key2 << 32) | key1;
   l->speeds = SpeedClass(Attribute(dir, "speed"));
   l->families = Families(dir, name);
   l->path = PortPath(name);
   return true;
}

/* The sysfs name of the listed device with these keys, "" when none. */
std::string
EntryOf(uint32_t key1, uint32_t key2)
{
   std::string found;
   DIR *d = opendir(sysfsRoot.c_str());
   if (d == nullptr) {
      return found;
   }
   while (struct dirent *e = readdir(d)) {
      RuxDeviceLocator l;
      if (found.empty() && IsDeviceEntry(e->d_name) && LocatorOf(e->d_name, &l) &&
          UsbLocator_Key1(&l) == key1 && UsbLocator_Key2(&l) == key2) {
         found = e->d_name;
      }
   }
   closedir(d);
   return found;
}

}  // namespace

void
UsbHost_SetSysfsRoot(const char *root, const char *nodes)
{
   sysfsRoot = root != nullptr ? root : kDefaultSysfsRoot;
   nodeRoot = nodes != nullptr ? nodes : kDefaultNodeRoot;
}

int
UsbHost_ListDevices(std::vector<RuxDeviceLocator> *out)
{
   out->clear();
   DIR *d = opendir(sysfsRoot.c_str());
   if (d == nullptr) {
      return 0;   /* a host without USB */
   }
   while (struct dirent *e = readdir(d)) {
      RuxDeviceLocator l;
      if (IsDeviceEntry(e->d_name) && LocatorOf(e->d_name, &l)) {
         out->push_back(l);
      }
   }
   closedir(d);
   return (int)out->size();
}

bool
UsbHost_ReadDescriptors(uint32_t key1, uint32_t key2, std::vector<uint8_t> *out)
{
   std::string name = EntryOf(key1, key2);
   if (name.empty()) {
      return false;
   }
   std::ifstream in(sysfsRoot + "/" + name + "/descriptors", std::ios::binary);
   if (!in) {
      return false;
   }
   out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return out->size() >= 18;
}

bool
UsbHost_ConfigurationOf(const std::vector<uint8_t> &raw, uint8_t value, std::vector<uint8_t> *out)
{
   size_t at = raw.size() >= 18 ? raw[0] : raw.size();
   while (at + 9 <= raw.size()) {
      uint8_t len = raw[at];
      if (len < 2) {
         return false;
      }
      if (raw[at + 1] == USBDEV_DESC_CONFIG && len >= 9) {
         size_t total = raw[at + 2] | (raw[at + 3] << 8);
         if (total < 9 || at + total > raw.size()) {
            return false;
         }
         if (raw[at + 5] == value) {
            out->assign(raw.begin() + (long)at, raw.begin() + (long)(at + total));
            return true;
         }
         at += total;
      } else {
         at += len;
      }
   }
   return false;
}

int
UsbHost_OpenNode(const RuxDeviceLocator *locator, int *fd)
{
   *fd = -1;
   std::string name = EntryOf(UsbLocator_Key1(locator), UsbLocator_Key2(locator));
   if (name.empty()) {
      Log_Message("USB pass-through: \"%s\" is no longer on the host.\n", locator->name);
      return USB_NOT_FOUND;
   }
   std::string dir = sysfsRoot + "/" + name;
   char node[64];
   snprintf(node, sizeof node, "/%03u/%03u", Number(Attribute(dir, "busnum"), 10),
            Number(Attribute(dir, "devnum"), 10));
   std::string path = nodeRoot + node;
   *fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (*fd >= 0) {
      return USB_OK;
   }
   int err = errno;
   if (err == EACCES || err == EPERM) {
      Msg_PostFmt(MSG_WARNING,
                  "@&!*@*@(qor.usb.host.noAccess)The host USB device \"%s\" cannot be "
                  "connected: this user may not open %s (%s). Give the user access to the "
                  "device, then connect it again.\n",
                  locator->name, path.c_str(), strerror(err));
   } else {
      Log_Warning("USB pass-through: %s of \"%s\" does not open: %s.\n", path.c_str(),
                  locator->name, strerror(err));
   }
   return USBDEV_NOT_AVAILABLE;
}
