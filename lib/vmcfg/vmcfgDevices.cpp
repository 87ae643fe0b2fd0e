/*
 * vmcfgDevices.cpp --
 *
 *    The device sections other than storage: processors, the presence-only
 *    device, memory, Ethernet adapters, the USB controller, sound, the
 *    display, serial and parallel ports, the mouse (written only), PCI
 *    bridges, PCI passthrough devices and the Dorp device. Each device is
 *    one element of "dev/#" whose "class/<class>/" subtree holds its
 *    settings; its keys share the device's stem ("ethernet0", "svga").
 */
#include "vmcfg/vmcfgInt.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "misc/panic.h"
#include "vmcfg/vmcfgHwCheck.h"

#define ROWS(r) r, sizeof r / sizeof r[0]

namespace {

std::string
Stem(const char *prefix, int n)
{
   return prefix + std::to_string(n);
}

std::string
ClassBase(const std::string &element, const char *className)
{
   return element + "class/" + className + "/";
}

VmdbError
SetString(VmdbCtx *ctx, const std::string &path, const std::string &value)
{
   return VmCfg_SetTreeString(ctx, path.c_str(), value.c_str());
}

VmdbError
SetInt(VmdbCtx *ctx, const std::string &path, int32_t value)
{
   return VmCfg_SetTreeInt(ctx, path.c_str(), value);
}

VmdbError
SetBool(VmdbCtx *ctx, const std::string &path, bool value)
{
   return VmCfg_SetTreeBool(ctx, path.c_str(), value);
}

VmdbError
DictString(const VmCfgWriteArgs *a, const std::string &key, const char *defaultValue,
           const std::string &value)
{
   return VmCfg_SetDictString(a->ops, key.c_str(), defaultValue, value.c_str(), a->changed);
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * Processors, presence-only device, memory
 *----------------------------------------------------------------------
 */

static const VmCfgRow kProcessorRows[] = {
   {VMCFG_ROW_LONG, "numvcpus", "num", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_LONG, "cpuid.coresPerSocket", "coresPerSocket", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_BOOL, "vcpu.hotadd", "hotAdd", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "vcpu.hotremove", "hotRemove", nullptr, 0, nullptr, 0},
};

VmdbError
VmCfgReadProcessors(VmCfgReadArgs *a)
{
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, {"vcpu", "vcpu", 140001, "Processors", false}, &element);
   return err < 0 ? err : VmCfgRowsToTree(a, ClassBase(element, "vcpu"), "", ROWS(kProcessorRows));
}

VmdbError
VmCfgWriteProcessors(const VmCfgWriteArgs *a)
{
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "vcpu", nullptr, nullptr, nullptr, false, &element, &present);
   if (err < 0 || element.empty()) {
      return err;
   }
   return VmCfgRowsToDict(a, ClassBase(element, "vcpu"), "", ROWS(kProcessorRows));
}

/* The presence-only device; the general section copies its key too. */
#define VMCFG_PRESENCE_ONLY_KEY "vur.present"

VmdbError
VmCfgReadPresenceOnly(VmCfgReadArgs *a)
{
   if (!VmCfgKeyTrue(a->ops, VMCFG_PRESENCE_ONLY_KEY, false)) {
      return VMDB_S_OK;
   }
   std::string element;
   return VmCfgBeginDevice(a, {"vur", "vur", 170001, "Recording Device", false}, &element);
}

VmdbError
VmCfgWritePresenceOnly(const VmCfgWriteArgs *a)
{
   std::string element;
   bool present;
   return VmCfgFindDevice(a, "vur", nullptr, nullptr, VMCFG_PRESENCE_ONLY_KEY, false, &element,
                          &present);
}

static const VmCfgRow kMemoryRows[] = {
   {VMCFG_ROW_LONG, "memsize", "sizeMb", nullptr, 32, nullptr, 0},
   {VMCFG_ROW_BOOL, "mem.hotadd", "hotAdd", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_LONG, "mem.maxSize", "maxSizeMb", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_LONG, "mem.maxGrow", "maxGrow", nullptr, 16, nullptr, 0},
};

VmdbError
VmCfgReadMemory(VmCfgReadArgs *a)
{
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, {"memory", "memory", 10001, "Memory", false}, &element);
   return err < 0 ? err : VmCfgRowsToTree(a, ClassBase(element, "memory"), "", ROWS(kMemoryRows));
}

VmdbError
VmCfgWriteMemory(const VmCfgWriteArgs *a)
{
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "memory", nullptr, nullptr, nullptr, false, &element,
                                   &present);
   if (err < 0 || element.empty()) {
      return err;
   }
   return VmCfgRowsToDict(a, ClassBase(element, "memory"), "", ROWS(kMemoryRows));
}

/*
 *----------------------------------------------------------------------
 * Ethernet adapters
 *
 * The host connection ("hostif") follows from the strings the file
 * holds: a distributed switch ("dvs", S2-S4 and the connection id), a
 * named network ("networkName", S1), a monitor device ("monitor_dev",
 * S0 with that connection type), else the connection type itself.
 *----------------------------------------------------------------------
 */

static const char *const kNicDevPrefixes[] = {"pqnet", "/dev/pqnet", "\\\\.\\pqnet"};

/* S0 is kept only when it names one of the host's virtual network devices. */
static std::string
NicDevName(const std::string &value)
{
   for (const char *prefix : kNicDevPrefixes) {
      if (strncmp(value.c_str(), prefix, strlen(prefix)) == 0) {
         return value;
      }
   }
   return "";
}

namespace {
/* The strings S0 to S4 of an adapter: key suffix and node. */
struct NicString {
   const char *key;
   const char *node;
};
const NicString kNicStrings[5] = {
   {"%s.vnet", "devName"},
   {"%s.networkName", "networkName"},
   {"%s.dvs.switchId", "switchId"},
   {"%s.dvs.portId", "portId"},
   {"%s.dvs.portgroupId", "portgroupId"},
};
const char kNicCnxKey[] = "%s.dvs.connectionId";
}  // namespace

static const VmCfgRow kNicTailRows[] = {
   {VMCFG_ROW_BOOL, "%s.linkStatePropagation.enable", "linkStatePropagation/enable", nullptr, 0,
    nullptr, 0},
   {VMCFG_ROW_BOOL, "%s.wifi.enabled", "wifi/enabled", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kNicCustomRows[] = {
   {VMCFG_ROW_STRING, "%s.lanvo", "hostif/custom/lanvo", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.bsdName", "bsdName", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.backingName", "backingName", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.displayName", "displayName", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kNicPvnRows[] = {
   {VMCFG_ROW_STRING, "%s.pvnID", "hostif/pvn/pvnID", nullptr, 0, nullptr, 0},
};

VmdbError
VmCfgReadEthernet(VmCfgReadArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   int created = 0;
   for (int n = 0; n < 10; n++) {
      std::string stem = Stem("ethernet", n);
      if (!VmCfgKeyTrue(ops, stem + ".present", false)) {
         continue;
      }
      const char *s = stem.c_str();
      std::string type = VmCfgKeyText(ops, stem + ".connectionType", "bridged");
      std::string element;
      created++;
      VmdbError err = VmCfgBeginDevice(
         a, {s, "nic", 50000 + created, "Ethernet " + std::to_string(created), true}, &element);
      std::string base = ClassBase(element, "nic");
      if (err >= 0) {
         err = SetInt(a->ctx, base + "ix", n);
      }
      if (err >= 0) {
         err = SetString(a->ctx, base + "emulation", VmCfgKeyText(ops, stem + ".virtualDev", "vlance"));
      }
      std::string strings[5];
      for (int i = 0; i < 5 && err >= 0; i++) {
         bool has;
         strings[i] = VmCfgKeyText(ops, VmCfgKey(kNicStrings[i].key, s), nullptr, &has);
         if (i == 0) {
            strings[0] = NicDevName(strings[0]);
            err = SetString(a->ctx, base + kNicStrings[0].node, strings[0]);
         } else if (has) {
            err = SetString(a->ctx, base + kNicStrings[i].node, strings[i]);
         }
      }
      if (err >= 0) {
         err = SetInt(a->ctx, base + "cnxId",
                      ops->getLong(ops->dictionary, 0, VmCfgKey(kNicCnxKey, s).c_str()));
      }
      int32_t features = ops->getLong(ops->dictionary, 0, (stem + ".features").c_str());
      if (err >= 0 && features != 0) {
         err = SetInt(a->ctx, base + "features", features);
      }
      if (err >= 0) {
         err = SetBool(a->ctx, base + "wakeOnLanEnabled", VmCfgKeyTrue(ops, stem + ".wakeOnPcktRcv", true));
      }
      if (err >= 0) {
         err = VmCfg_KeyToNodeBool(a->ctx, (base + "noUPT").c_str(), ops, (stem + ".noUPT").c_str(),
                                   false);
      }
      /* The host connection. */
      std::string hostif;
      if (err >= 0) {
         if (!strings[2].empty()) {
            hostif = "dvs";
         } else if (!strings[1].empty()) {
            hostif = "networkName";
         } else if (!strings[0].empty() && type == "monitor_dev") {
            hostif = "monitor_dev";
         } else if (type == "hostonly") {
            hostif = "hostOnly";
         } else if (type == "custom" || type == "pvn" || type == "nat") {
            hostif = type;
         } else {
            hostif = "bridged";
         }
         err = SetString(a->ctx, base + "hostif", hostif);
      }
      if (err >= 0 && hostif == "custom") {
         err = VmCfgRowsToTree(a, base, s, ROWS(kNicCustomRows));
      } else if (err >= 0 && hostif == "pvn") {
         err = VmCfgRowsToTree(a, base, s, ROWS(kNicPvnRows));
      } else if (err >= 0) {
         err = SetString(a->ctx, base + "backingName", type);
      }
      /* The address. */
      if (err >= 0) {
         bool has;
         std::string addrType = VmCfgKeyText(ops, stem + ".addressType", nullptr, &has);
         std::string address;
         if (strcasecmp(addrType.c_str(), "static") == 0) {
            addrType = "static";
            address = VmCfgKeyText(ops, stem + ".address", nullptr);
         } else if (strcasecmp(addrType.c_str(), "generated") == 0 ||
                    strcasecmp(addrType.c_str(), "zendo") == 0) {
            addrType = strcasecmp(addrType.c_str(), "generated") == 0 ? "generated" : "zendo";
            address = VmCfgKeyText(ops, "ethernet" + std::to_string(n) + ".generatedAddress", nullptr);
         } else {
            addrType = "none";
         }
         err = SetString(a->ctx, base + "addressType", addrType);
         if (err >= 0) {
            err = SetString(a->ctx, base + "address", address);
         }
      }
      if (err >= 0) {
         err = VmCfgRowsToTree(a, base, s, ROWS(kNicTailRows));
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/* The connection type key's value for a host connection. */
static const char *
NicConnectionType(const std::string &hostif)
{
   if (hostif == "dvs" || hostif == "networkName") {
      return "bridged";
   }
   if (hostif == "hostOnly") {
      return "hostonly";
   }
   return nullptr;   /* the kind itself */
}

VmdbError
VmCfgWriteEthernet(const VmCfgWriteArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   for (int32_t n = 0; n < 10; n++) {
      std::string stem = Stem("ethernet", n);
      const char *s = stem.c_str();
      std::string element;
      bool present;
      VmdbError err = VmCfgFindDevice(a, "nic", nullptr, &n, (stem + ".present").c_str(), false,
                                      &element, &present);
      if (err < 0) {
         return err;
      }
      if (!present) {
         continue;
      }
      std::string base = ClassBase(element, "nic");
      err = VmCfgWriteMedia(a, element, s, true);
      std::string strings[5];
      for (int i = 0; i < 5 && err >= 0; i++) {
         err = VmCfgReadNode(a->ctx, base + kNicStrings[i].node, &strings[i]);
      }
      strings[0] = NicDevName(strings[0]);
      int32_t cnx = 0;
      if (err >= 0) {
         err = Vmdb_GetInt(a->ctx, (base + "cnxId").c_str(), &cnx);
      }
      std::string hostif;
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "hostif", &hostif);
      }
      if (err < 0) {
         return err;
      }
      /* A connection whose string is empty is replaced by one the strings support. */
      if ((hostif == "dvs" && strings[2].empty()) ||
          (hostif == "networkName" && strings[1].empty()) ||
          (hostif == "monitor_dev" && strings[0].empty())) {
         Log_Warning("VmCfg: ethernet%d connection \"%s\" lacks its setting (switch \"%s\", "
                     "network \"%s\", device \"%s\")\n",
                     n, hostif.c_str(), strings[2].c_str(), strings[1].c_str(),
                     strings[0].c_str());
         hostif = !strings[2].empty()   ? "dvs"
                  : !strings[1].empty() ? "networkName"
                  : !strings[0].empty() ? "monitor_dev"
                                        : "bridged";
         Log_Warning("VmCfg: ethernet%d connection is now \"%s\"\n", n, hostif.c_str());
         err = SetString(a->ctx, base + "hostif", hostif);
      }
      const char *type = NicConnectionType(hostif);
      if (err >= 0 && !hostif.empty()) {
         err = DictString(a, stem + ".connectionType", "bridged", type != nullptr ? type : hostif);
      }
      /* Only the strings of the chosen connection survive. */
      bool keep[5] = {hostif == "monitor_dev", hostif == "networkName", hostif == "dvs",
                      hostif == "dvs", hostif == "dvs"};
      for (int i = 0; i < 5; i++) {
         if (!keep[i]) {
            strings[i].clear();
         }
      }
      if (hostif != "dvs") {
         cnx = 0;
      }
      if (err >= 0 && hostif == "custom") {
         err = VmCfgRowsToDict(a, base, s, ROWS(kNicCustomRows));
      } else if (err >= 0 && hostif == "pvn") {
         err = VmCfgRowsToDict(a, base, s, ROWS(kNicPvnRows));
      }
      bool hasKind = false;
      std::string kind;
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "emulation", &kind, &hasKind);
      }
      if (err >= 0 && hasKind) {
         err = DictString(a, stem + ".virtualDev", "vlance", kind);
      }
      if (err >= 0) {
         err = VmCfg_NodeToKeyLong(a->ctx, (base + "features").c_str(), ops,
                                   (stem + ".features").c_str(), 0, a->changed);
      }
      if (err >= 0) {
         err = VmCfg_NodeToKeyBool(a->ctx, (base + "wakeOnLanEnabled").c_str(), ops,
                                   (stem + ".wakeOnPcktRcv").c_str(), true, a->changed);
      }
      if (err >= 0) {
         err = VmCfg_NodeToKeyBool(a->ctx, (base + "noUPT").c_str(), ops,
                                   (stem + ".noUPT").c_str(), false, a->changed);
      }
      for (int i = 0; i < 5 && err >= 0; i++) {
         std::string key = VmCfgKey(kNicStrings[i].key, s);
         /* An empty value is not written over an absent key. */
         if (!strings[i].empty() || !ops->isUnset(ops->dictionary, key.c_str())) {
            err = DictString(a, key, nullptr, strings[i]);
         }
      }
      if (err >= 0 && (cnx != 0 || !ops->isUnset(ops->dictionary, VmCfgKey(kNicCnxKey, s).c_str()))) {
         err = VmCfg_SetDictLong(ops, VmCfgKey(kNicCnxKey, s).c_str(), 0, cnx, a->changed);
      }
      std::string addrType, address;
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "addressType", &addrType);
      }
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "address", &address);
      }
      if (err < 0) {
         return err;
      }
      if (addrType != "none" && !addrType.empty()) {
         DictString(a, stem + ".addressType", nullptr, addrType);
      }
      std::string generatedKey = "ethernet" + std::to_string(n) + ".generatedAddress";
      const std::string addressKeys[2] = {stem + ".address", generatedKey};
      bool useKey[2] = {addrType == "static", addrType == "generated" || addrType == "zendo"};
      for (int i = 0; i < 2; i++) {
         if (useKey[i]) {
            DictString(a, addressKeys[i], nullptr, address);
         } else if (!addrType.empty() && !ops->isUnset(ops->dictionary, addressKeys[i].c_str())) {
            ops->unset(ops->dictionary, addressKeys[i].c_str());
            *a->changed = 1;
         }
      }
      err = VmCfgRowsToDict(a, base, s, ROWS(kNicTailRows));
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/*
 *----------------------------------------------------------------------
 * USB controller: implied present on the versions that have it but not
 * its second controller, when the file does not say.
 *----------------------------------------------------------------------
 */

static const VmCfgRow kUsbRows[] = {
   {VMCFG_ROW_BOOL, "usb.autoConnect.device", "autoconnectDevices", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_STRING, "usb.pluginAction", "pluginAction", "ask", 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "usb.uhci", "uhci", nullptr, 1, nullptr, VMCFG_ROW_READ_ONLY},
   {VMCFG_ROW_BOOL, "ehci.present", "ehci", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "usb.allowHID", "allowHID", nullptr, 0, nullptr, 0},
};

static bool
UsbImplied(const VmCfgDictOps *ops, uint32_t hwVersion)
{
   return VmCfgHwCheck_IsFeatureSupported(hwVersion, VMCFG_HW_USB) &&
          !VmCfgHwCheck_IsFeatureSupported(hwVersion, VMCFG_HW_EHCI) &&
          ops->isUnset(ops->dictionary, "usb.present");
}

VmdbError
VmCfgReadUsbController(VmCfgReadArgs *a)
{
   if (!VmCfgKeyTrue(a->ops, "usb.present", false) && !UsbImplied(a->ops, a->hwVersion)) {
      return VMDB_S_OK;
   }
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, {"usb", "usbCtlr", 60001, "USB Controller", false},
                                    &element);
   return err < 0 ? err : VmCfgRowsToTree(a, ClassBase(element, "usbCtlr"), "", ROWS(kUsbRows));
}

VmdbError
VmCfgWriteUsbController(const VmCfgWriteArgs *a)
{
   bool implied = UsbImplied(a->ops, a->hwVersion);
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "usbCtlr", nullptr, nullptr, "usb.present", false,
                                   &element, &present);
   if (err < 0) {
      return err;
   }
   if (implied && a->ops->isUnset(a->ops->dictionary, "usb.present")) {
      a->ops->setBool(a->ops->dictionary, present, "usb.present");
      *a->changed = 1;
   }
   if (!present) {
      return VMDB_S_OK;
   }
   return VmCfgRowsToDict(a, ClassBase(element, "usbCtlr"), "", ROWS(kUsbRows));
}

/*
 *----------------------------------------------------------------------
 * Sound
 *----------------------------------------------------------------------
 */

VmdbError
VmCfgReadSound(VmCfgReadArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   if (!VmCfgKeyTrue(ops, "sound.present", false)) {
      return VMDB_S_OK;
   }
   std::string kind = VmCfgKeyText(ops, "sound.virtualDev", VMCFG_HW_ES1371);
   if (ops->isUnset(ops->dictionary, "sound.virtualDev")) {
      kind = VmCfgHwCheck_IsFeatureSupported(a->hwVersion, VMCFG_HW_ES1371) ? VMCFG_HW_ES1371
                                                                             : "sb16";
   }
   if (kind != "sb16" && kind != "hdaudio") {
      kind = VMCFG_HW_ES1371;
   }
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, {"sound", "audio", 70001, "Sound Card", true}, &element);
   std::string base = ClassBase(element, "audio");
   std::string sub = base + "emulation/" + kind + "/";
   if (err >= 0) {
      err = SetString(a->ctx, base + "emulation", kind);
   }
   bool autodetect = VmCfgKeyTrue(ops, "sound.autodetect", false);
   if (err >= 0 && kind != "sb16") {
      std::string device = VmCfgKeyText(ops, "sound.fileName", nullptr);
      autodetect = autodetect || device == "-1";
      err = SetBool(a->ctx, sub + "autodetect", autodetect);
      if (err >= 0) {
         err = SetString(a->ctx, sub + "hostdev", device);
      }
   } else if (err >= 0) {
      /* The card's host device is a number, kept as text in its node. */
      err = SetBool(a->ctx, sub + "autodetect", autodetect);
      int32_t device = ops->getLong(ops->dictionary, -1, "sound.device");
      if (err >= 0) {
         err = SetString(a->ctx, sub + "hostdev", std::to_string(device));
      }
   }
   return err;
}

VmdbError
VmCfgWriteSound(const VmCfgWriteArgs *a)
{
   const VmCfgDictOps *ops = a->ops;
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "audio", nullptr, nullptr, "sound.present", false,
                                   &element, &present);
   if (err < 0 || !present) {
      return err;
   }
   std::string base = ClassBase(element, "audio");
   std::string kind;
   err = VmCfgWriteMedia(a, element, "sound", true);
   if (err >= 0) {
      err = VmCfgReadNode(a->ctx, base + "emulation", &kind);
   }
   if (err < 0) {
      return err;
   }
   if (kind.empty()) {
      return VMDB_S_OK;   /* no card kind chosen yet: its keys stay as they are */
   }
   if (kind != VMCFG_HW_ES1371 && kind != "sb16" && kind != "hdaudio") {
      /* The tree holds a kind this code cannot write: refuse, do not guess. */
      Log_Message("VmCfg: unknown sound card kind \"%s\"\n", kind.c_str());
      return VMDB_E_ONE_OF;
   }
   err = DictString(a, "sound.virtualDev", VMCFG_HW_ES1371, kind);
   std::string sub = base + "emulation/" + kind + "/";
   bool autodetect = false;
   if (err >= 0) {
      err = Vmdb_GetBool(a->ctx, (sub + "autodetect").c_str(), &autodetect);
   }
   if (err >= 0 && kind == VMCFG_HW_ES1371) {
      err = autodetect ? DictString(a, "sound.fileName", nullptr, "-1")
                       : VmCfg_NodeToKeyString(a->ctx, (sub + "hostdev").c_str(), ops,
                                               "sound.fileName", nullptr, a->changed);
   } else if (err >= 0 && kind == "hdaudio") {
      if (!autodetect) {
         err = VmCfg_NodeToKeyString(a->ctx, (sub + "hostdev").c_str(), ops, "sound.fileName",
                                     nullptr, a->changed);
      }
   } else if (err >= 0) {
      if (autodetect) {
         err = VmCfg_SetDictLong(ops, "sound.device", -1, -1, a->changed);
         if (err >= 0) {
            err = DictString(a, "sound.fileName", nullptr, "-1");
         }
      } else {
         std::string text;
         err = VmCfgReadNode(a->ctx, sub + "hostdev", &text);
         char *end = nullptr;
         long device = strtol(text.c_str(), &end, 10);
         if (text.empty() || *end != '\0' || device < INT32_MIN || device > INT32_MAX) {
            device = -1;   /* not a number: the default device */
         }
         if (err >= 0) {
            err = VmCfg_SetDictLong(ops, "sound.device", -1, (int32_t)device, a->changed);
         }
      }
   }
   if (err >= 0) {
      err = VmCfg_NodeToKeyBool(a->ctx, (sub + "autodetect").c_str(), ops, "sound.autodetect",
                                false, a->changed);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Display
 *----------------------------------------------------------------------
 */

static const VmCfgRow kDisplaySizeRows[] = {
   {VMCFG_ROW_LONG, "svga.numDisplays", "numDisplays", nullptr, 1, nullptr, 0},
   {VMCFG_ROW_LONG, "svga.maxWidth", "maxWidth", nullptr, 2560, nullptr, 0},
   {VMCFG_ROW_LONG, "svga.maxHeight", "maxHeight", nullptr, 1600, nullptr, 0},
   {VMCFG_ROW_LONG, "svga.vramSize", "vramSize", nullptr, 16777216, nullptr, 0},
};
static const VmCfgRow kDisplayAutoRow[] = {
   {VMCFG_ROW_BOOL, "svga.autodetect", "autodetect", nullptr, 1, nullptr, 0},
};
static const VmCfgRow kDisplayAccelRow[] = {
   {VMCFG_ROW_BOOL, "mks.enable3d", "accel3D", nullptr, 0, nullptr, 0},
};

VmdbError
VmCfgReadDisplay(VmCfgReadArgs *a)
{
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, {"svga", "svga", 120001, "Display", false}, &element);
   std::string base = ClassBase(element, "svga");
   if (err >= 0) {
      err = VmCfgRowsToTree(a, base, "", ROWS(kDisplayAutoRow));
   }
   if (err >= 0) {
      err = VmCfgRowsToTree(a, base, "", ROWS(kDisplaySizeRows));
   }
   return err < 0 ? err : VmCfgRowsToTree(a, base, "", ROWS(kDisplayAccelRow));
}

VmdbError
VmCfgWriteDisplay(const VmCfgWriteArgs *a)
{
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "svga", nullptr, nullptr, nullptr, false, &element, &present);
   if (err < 0 || element.empty()) {
      return err;
   }
   std::string base = ClassBase(element, "svga");
   bool autodetect = false;
   err = VmCfgRowsToDict(a, base, "", ROWS(kDisplayAutoRow));
   if (err >= 0) {
      err = Vmdb_GetBool(a->ctx, (base + "autodetect").c_str(), &autodetect);
   }
   if (err >= 0 && !autodetect) {
      err = VmCfgRowsToDict(a, base, "", ROWS(kDisplaySizeRows));
   }
   return err < 0 ? err : VmCfgRowsToDict(a, base, "", ROWS(kDisplayAccelRow));
}

/*
 *----------------------------------------------------------------------
 * Serial and parallel ports
 *----------------------------------------------------------------------
 */

static const VmCfgChoiceMap kPipeEnds[] = {
   {"client", "client"}, {"server", "server"}, {"named", "named"},
   {nullptr, "server"},  {nullptr, nullptr},
};
static const VmCfgChoiceMap kNetworkEnds[] = {
   {"client", "client"}, {"server", "server"}, {nullptr, "server"}, {nullptr, nullptr},
};

static const VmCfgRow kSerialRows[] = {
   {VMCFG_ROW_BOOL, "%s.yieldOnMsrRead", "yieldCpuOnPoll", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kSerialDeviceRows[] = {
   {VMCFG_ROW_BOOL, "%s.autodetect", "hostif/device/autodetect", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kSerialPipeRows[] = {
   {VMCFG_ROW_CHOICE, "%s.pipe.endPoint", "hostif/pipe/endPoint", "server", 0, kPipeEnds, 0},
   {VMCFG_ROW_BOOL, "%s.tryNoRxLoss", "hostif/pipe/tryNoRxLoss", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kSerialNetworkRows[] = {
   {VMCFG_ROW_CHOICE, "%s.network.endPoint", "hostif/network/endPoint", "server", 0,
    kNetworkEnds, 0},
   {VMCFG_ROW_BOOL, "%s.tryNoRxLoss", "hostif/network/tryNoRxLoss", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.vspc", "hostif/network/vspcPath", nullptr, 0, nullptr, 0},
};
static const VmCfgRow kParallelDeviceRows[] = {
   {VMCFG_ROW_BOOL, "%s.autodetect", "hostif/device/autodetect", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_BOOL, "%s.bidirectional", "hostif/device/bidirectional", nullptr, 1, nullptr, 0},
};

namespace {
/* What differs between serial and parallel ports. */
struct PortKind {
   const char *prefix;
   const char *className;
   const char *displayName;
   int count;
   int32_t ixBase;
   const char *const *types;   /* NULL-ended, the first is the default */
   const VmCfgRow *classRows;
   size_t classRowCount;
   const VmCfgRow *deviceRows;
   size_t deviceRowCount;
};
const char *const kSerialTypes[] = {"device", "file", "pipe", "thinprint", "network", nullptr};
const char *const kParallelTypes[] = {"device", "file", nullptr};
const PortKind kSerial = {"serial", "serial", "Serial Port ", 4, 90000, kSerialTypes,
                          ROWS(kSerialRows), ROWS(kSerialDeviceRows)};
const PortKind kParallel = {"parallel", "parallel", "Parallel Port ", 3, 80000, kParallelTypes,
                            nullptr, 0, ROWS(kParallelDeviceRows)};
}  // namespace

static VmdbError
ReadPorts(VmCfgReadArgs *a, const PortKind &k)
{
   const VmCfgDictOps *ops = a->ops;
   int created = 0;
   for (int n = 0; n < k.count; n++) {
      std::string stem = Stem(k.prefix, n);
      const char *s = stem.c_str();
      if (!VmCfgKeyTrue(ops, stem + ".present", false)) {
         continue;
      }
      VmCfgText typeText(ops->getChoice(ops->dictionary, "device", k.types,
                                        (stem + ".fileType").c_str()));
      if (typeText.p == nullptr) {
         MEM_ALLOC_PANIC();
      }
      std::string type = typeText.p;
      std::string name = VmCfgKeyText(ops, stem + ".fileName", nullptr);
      std::string element;
      created++;
      VmdbError err = VmCfgBeginDevice(
         a, {s, k.className, k.ixBase + created, k.displayName + std::to_string(created), true},
         &element);
      std::string base = ClassBase(element, k.className);
      if (err >= 0) {
         err = SetInt(a->ctx, base + "ix", n);
      }
      if (err >= 0 && k.classRows != nullptr) {
         err = VmCfgRowsToTree(a, base, s, k.classRows, k.classRowCount);
      }
      if (err >= 0) {
         err = SetString(a->ctx, base + "hostif", type);
      }
      if (err >= 0 && type == "device") {
         err = VmCfgRowsToTree(a, base, s, k.deviceRows, k.deviceRowCount);
         if (err >= 0) {
            err = SetString(a->ctx, base + "hostif/device/hostdev", name);
         }
      } else if (err >= 0 && (type == "file" || type == "pipe")) {
         err = SetString(a->ctx, base + "hostif/" + type + "/filePath", name);
         if (err >= 0 && type == "pipe") {
            err = VmCfgRowsToTree(a, base, s, ROWS(kSerialPipeRows));
         }
      } else if (err >= 0 && type == "network") {
         err = SetString(a->ctx, base + "hostif/network/url", name);
         if (err >= 0) {
            err = VmCfgRowsToTree(a, base, s, ROWS(kSerialNetworkRows));
         }
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

static VmdbError
WritePorts(const VmCfgWriteArgs *a, const PortKind &k)
{
   for (int32_t n = 0; n < k.count; n++) {
      std::string stem = Stem(k.prefix, n);
      const char *s = stem.c_str();
      std::string element;
      bool present;
      VmdbError err = VmCfgFindDevice(a, k.className, nullptr, &n, (stem + ".present").c_str(),
                                      false, &element, &present);
      if (err < 0) {
         return err;
      }
      if (!present) {
         continue;
      }
      std::string base = ClassBase(element, k.className);
      std::string hostif;
      err = VmCfgWriteMedia(a, element, s, true);
      if (err >= 0 && k.classRows != nullptr) {
         err = VmCfgRowsToDict(a, base, s, k.classRows, k.classRowCount);
      }
      if (err >= 0) {
         err = VmCfgReadNode(a->ctx, base + "hostif", &hostif);
      }
      bool known = false;
      for (const char *const *t = k.types; *t != nullptr; t++) {
         known = known || hostif == *t;
      }
      if (err >= 0 && known) {
         err = DictString(a, stem + ".fileType", "device", hostif);
      }
      std::string fileKey = stem + ".fileName";
      if (err >= 0 && hostif == "device") {
         err = VmCfg_NodeToKeyString(a->ctx, (base + "hostif/device/hostdev").c_str(), a->ops,
                                     fileKey.c_str(), nullptr, a->changed);
         if (err >= 0) {
            err = VmCfgRowsToDict(a, base, s, k.deviceRows, k.deviceRowCount);
         }
      } else if (err >= 0 && (hostif == "file" || hostif == "pipe") && known) {
         err = VmCfg_NodeToKeyString(a->ctx, (base + "hostif/" + hostif + "/filePath").c_str(),
                                     a->ops, fileKey.c_str(), nullptr, a->changed);
         if (err >= 0 && hostif == "pipe") {
            err = VmCfgRowsToDict(a, base, s, ROWS(kSerialPipeRows));
         }
      } else if (err >= 0 && hostif == "network" && known) {
         err = VmCfg_NodeToKeyString(a->ctx, (base + "hostif/network/url").c_str(), a->ops,
                                     fileKey.c_str(), nullptr, a->changed);
         if (err >= 0) {
            err = VmCfgRowsToDict(a, base, s, ROWS(kSerialNetworkRows));
         }
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgReadSerialPorts(VmCfgReadArgs *a)
{
   return ReadPorts(a, kSerial);
}

VmdbError
VmCfgWriteSerialPorts(const VmCfgWriteArgs *a)
{
   return WritePorts(a, kSerial);
}

VmdbError
VmCfgReadParallelPorts(VmCfgReadArgs *a)
{
   return ReadPorts(a, kParallel);
}

VmdbError
VmCfgWriteParallelPorts(const VmCfgWriteArgs *a)
{
   return WritePorts(a, kParallel);
}

/*
 *----------------------------------------------------------------------
 * Mouse (written only: the host services create its element)
 *----------------------------------------------------------------------
 */

static const VmCfgChoiceMap kMouseTypes[] = {
   {"autodetect", "autodetect"}, {"ps2", "ps2"},       {"mouseman", "mouseman"},
   {"mss", "mss"},               {"imps2", "imps2"},   {"msc", "msc"},
   {"mmanplusps2", "mmanplusps2"}, {"explorerps2", "explorerps2"}, {nullptr, nullptr},
};
static const VmCfgRow kMouseRows[] = {
   {VMCFG_ROW_CHOICE, "mouse.fileType", "hostType", "autodetect", 0, kMouseTypes, 0},
   {VMCFG_ROW_STRING, "mouse.fileName", "hostdev", "", 0, nullptr, 0},
};

VmdbError
VmCfgWriteMouse(const VmCfgWriteArgs *a)
{
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "mouse", nullptr, nullptr, nullptr, false, &element,
                                   &present);
   if (err < 0) {
      return err;
   }
   if (element.empty()) {
      return 2;
   }
   return VmCfgRowsToDict(a, ClassBase(element, "mouse"), "", ROWS(kMouseRows));
}

/*
 *----------------------------------------------------------------------
 * PCI bridges, PCI passthrough devices, the Dorp device
 *----------------------------------------------------------------------
 */

VmdbError
VmCfgReadPciBridges(VmCfgReadArgs *a)
{
   int created = 0;
   for (int n = 0; n < 15; n++) {
      std::string stem = Stem("pciBridge", n);
      if (!VmCfgKeyTrue(a->ops, stem + ".present", false)) {
         continue;
      }
      std::string kind = VmCfgKeyText(a->ops, stem + ".virtualDev", "pciBridge");
      std::string element;
      created++;
      VmdbError err = VmCfgBeginDevice(
         a, {stem.c_str(), "pciBridge", 160000 + created, "PCI Bridge " + std::to_string(n), false},
         &element);
      std::string base = ClassBase(element, "pciBridge");
      if (err >= 0) {
         err = SetInt(a->ctx, base + "ix", n);
      }
      if (err >= 0) {
         err = SetString(a->ctx, base + "virtualDev", kind);
      }
      if (err >= 0) {
         err = VmCfg_KeyToNodeLong(a->ctx, (base + "functions").c_str(), a->ops,
                                   (stem + ".functions").c_str(), 1);
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWritePciBridges(const VmCfgWriteArgs *a)
{
   for (int32_t n = 0; n < 15; n++) {
      std::string stem = Stem("pciBridge", n);
      std::string element;
      bool present;
      VmdbError err = VmCfgFindDevice(a, "pciBridge", nullptr, &n, (stem + ".present").c_str(),
                                      false, &element, &present);
      if (err < 0) {
         return err;
      }
      if (!present) {
         continue;
      }
      std::string base = ClassBase(element, "pciBridge");
      std::string kind;
      bool has = false;
      err = VmCfgReadNode(a->ctx, base + "virtualDev", &kind, &has);
      if (err >= 0) {
         err = DictString(a, stem + ".virtualDev", "pciBridge", has ? kind : "pciBridge");
      }
      if (err >= 0) {
         err = VmCfg_NodeToKeyLong(a->ctx, (base + "functions").c_str(), a->ops,
                                   (stem + ".functions").c_str(), 1, a->changed);
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

static const VmCfgRow kPassthruRows[] = {
   {VMCFG_ROW_STRING, "%s.deviceId", "deviceId", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.vendorId", "vendorId", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.systemId", "systemId", nullptr, 0, nullptr, 0},
   {VMCFG_ROW_STRING, "%s.id", "id", nullptr, 0, nullptr, 0},
};

VmdbError
VmCfgReadPciPassthru(VmCfgReadArgs *a)
{
   int created = 0;
   for (int n = 0; n < 2; n++) {
      std::string stem = Stem("pciPassthru", n);
      if (!VmCfgKeyTrue(a->ops, stem + ".present", false)) {
         continue;
      }
      std::string element;
      created++;
      VmdbError err = VmCfgBeginDevice(
         a, {stem.c_str(), "pciPassthru", 190000 + created, "PCI Device " + std::to_string(n),
             false},
         &element);
      std::string base = ClassBase(element, "pciPassthru");
      if (err >= 0) {
         err = SetInt(a->ctx, base + "ix", n);
      }
      if (err >= 0) {
         err = VmCfgRowsToTree(a, base, stem.c_str(), ROWS(kPassthruRows));
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmCfgWritePciPassthru(const VmCfgWriteArgs *a)
{
   for (int32_t n = 0; n < 2; n++) {
      std::string stem = Stem("pciPassthru", n);
      std::string element;
      bool present;
      VmdbError err = VmCfgFindDevice(a, "pciPassthru", nullptr, &n,
                                      (stem + ".present").c_str(), false, &element, &present);
      if (err >= 0 && present) {
         err = VmCfgRowsToDict(a, ClassBase(element, "pciPassthru"), stem.c_str(),
                               ROWS(kPassthruRows));
      }
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

static const VmCfgRow kDorpRows[] = {
   {VMCFG_ROW_BOOL, "dorp0.unrestricted", "unrestricted", nullptr, 0, nullptr, 0},
};

VmdbError
VmCfgReadDorp(VmCfgReadArgs *a)
{
   if (!VmCfgKeyTrue(a->ops, "dorp0.present", false)) {
      return VMDB_S_OK;
   }
   std::string element;
   VmdbError err = VmCfgBeginDevice(a, {"dorp0", "dorp", 180001, "Dorp", false}, &element);
   std::string base = ClassBase(element, "dorp");
   if (err >= 0) {
      err = SetInt(a->ctx, base + "ix", 0);
   }
   return err < 0 ? err : VmCfgRowsToTree(a, base, "", ROWS(kDorpRows));
}

VmdbError
VmCfgWriteDorp(const VmCfgWriteArgs *a)
{
   std::string element;
   bool present;
   VmdbError err = VmCfgFindDevice(a, "dorp", nullptr, nullptr, "dorp0.present", false, &element,
                                   &present);
   if (err < 0 || element.empty()) {
      return err;
   }
   return VmCfgRowsToDict(a, ClassBase(element, "dorp"), "", ROWS(kDorpRows));
}
