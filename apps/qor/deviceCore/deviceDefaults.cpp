/*
 * deviceDefaults.cpp --
 *
 *    The device settings' defaults read into configuration layer 7. See
 *    deviceDefaults.h. The names are the configuration's device keys.
 */

#include "qor/deviceCore/deviceDefaults.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "qor/deviceCore/deviceConsts.h"

namespace {

// Expands small tables of setting suffixes into a flat list of full names, one copy per bus, unit
// or port, and reads each name through the getter of its kind. The values read are thrown away:
// the reads matter because they record the defaults in the current layer. DeviceDefaults_Register
// therefore selects the built-in layer before reading, commits afterwards and then puts the
// caller's layer back.
struct Pattern {
   const char *suffix;
   char kind;
   const char *value;
};

/* One disk slot's settings (both buses). */
const Pattern kDiskSlot[] = {
   {"present", 'b', "FALSE"},
   {"deviceType", 's', DEVDEF_DISK_TYPE},
   {"fileName", 's', nullptr},
   {"autodetect", 'b', "FALSE"},
};
const Pattern kNic[] = {
   {"present", 'b', "FALSE"},
   {"connectionType", 's', DEVDEF_NIC_CONNECTION},
   {"vnet", 's', ""},
};
const Pattern kSerial[] = {
   {"present", 'b', "FALSE"},
   {"hardwareFlowControl", 'b', "FALSE"},
   {"fileType", 's', DEVDEF_PORT_KIND},
   {"fileName", 's', ""},
   {"startConnected", 'b', "TRUE"},
   {"yieldOnMsrRead", 'b', "TRUE"},
   {"autodetect", 'b', "FALSE"},
};
const Pattern kParallel[] = {
   {"present", 'b', "FALSE"},
   {"fileType", 's', DEVDEF_PORT_KIND},
   {"fileName", 's', ""},
   {"startConnected", 'b', "TRUE"},
   {"bidirectional", 'b', "FALSE"},
};
const Pattern kSingle[] = {
   {"floppy0.present", 'b', "TRUE"},
   {"floppy1.present", 'b', "FALSE"},
   {"floppy0.fileName", 's', ""},
   {"floppy1.fileName", 's', ""},
   {"floppy0.startConnected", 'b', "TRUE"},
   {"floppy1.startConnected", 'b', "TRUE"},
   {"sound.present", 'b', "FALSE"},
   {"sound.autodetect", 'b', "FALSE"},
   {"sound.virtualDev", 's', DEVDEF_SOUND_KIND},
   {"sound.fileName", 's', ""},
};
const Pattern kClosing[] = {
   {"usb.present", 'b', "FALSE"},
   {"usb.pciSlotNumber", 'i', "-1"},
   {"usb.autoConnect", 'b', "TRUE"},
   {"usb.maxDevices", 'i', "32"},
   {"usb.allowHID", 'b', "FALSE"},
   {"usb.mouse.present", 'b', "FALSE"},
   {"usb.pluginAction", 's', DEVDEF_USB_PLUGIN},
   {"svga.present", 'b', "TRUE"},
   {"svga.autodetect", 'b', "FALSE"},
   {"svga.maxResolution", 's', nullptr},
};

// Appends to a caller's array while counting past its end, so the same code both measures the list
// and fills it.
struct Builder {
   DeviceDefault *out;
   size_t max;
   size_t n = 0;
   void Add(const char *prefix, const Pattern &p)
   {
      if (n < max) {
         DeviceDefault &d = out[n];
         // An empty prefix adds no dot: "ide0:1" with "present" gives "ide0:1.present", while ""
         // with "usb.present" stays "usb.present".
         snprintf(d.name, sizeof d.name, "%s%s%s", prefix, *prefix ? "." : "", p.suffix);
         d.kind = p.kind;
         d.value = p.value;
      }
      // Counted even when nothing was stored, so that n ends as the full length whatever max is.
      n++;
   }
   template <size_t N>
   void AddAll(const char *prefix, const Pattern (&ps)[N])
   {
      for (const Pattern &p : ps) {
         Add(prefix, p);
      }
   }
};

}  // namespace

// The order is fixed by the loops below. The count is 16 for the IDE disks, 4 and 256 for the SCSI
// controllers and disks, 10 for kSingle, 30 for the network cards, 28 serial, 20 parallel and 10
// for kClosing, 374 in all.
size_t
DeviceDefaults_List(DeviceDefault *out, size_t max)
{
   Builder b{out, max};
   char prefix[32];
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         snprintf(prefix, sizeof prefix, "ide%d:%d", c, u);
         b.AddAll(prefix, kDiskSlot);
      }
   }
   for (int c = 0; c < 4; c++) {
      snprintf(prefix, sizeof prefix, "scsi%d", c);
      b.Add(prefix, {"present", 'b', "FALSE"});
   }
   for (int c = 0; c < 4; c++) {
      for (int u = 0; u < 16; u++) {
         snprintf(prefix, sizeof prefix, "scsi%d:%d", c, u);
         b.AddAll(prefix, kDiskSlot);
      }
   }
   b.AddAll("", kSingle);
   for (int i = 0; i < 10; i++) {
      snprintf(prefix, sizeof prefix, "ethernet%d", i);
      b.AddAll(prefix, kNic);
   }
   for (int i = 0; i < 4; i++) {
      snprintf(prefix, sizeof prefix, "serial%d", i);
      b.AddAll(prefix, kSerial);
   }
   for (int i = 0; i < 4; i++) {
      snprintf(prefix, sizeof prefix, "parallel%d", i);
      b.AddAll(prefix, kParallel);
   }
   b.AddAll("", kClosing);
   return b.n;
}

void
DeviceDefaults_ReadAll(void)
{
   // The first call stores nothing and only yields the size for the second.
   size_t n = DeviceDefaults_List(nullptr, 0);
   std::vector<DeviceDefault> list(n);
   DeviceDefaults_List(list.data(), n);
   for (const DeviceDefault &d : list) {
      switch (d.kind) {
      // Kinds 'b' and 'i' need a value that is not null, since strcmp and strtol read it; only the
      // string kind may have none.
      case 'b':
         (void)Config_GetBool(strcmp(d.value, "TRUE") == 0, "%s", d.name);
         break;
      case 'i':
         (void)Config_GetLong((int32_t)strtol(d.value, nullptr, 10), "%s", d.name);
         break;
      default:
         // The returned string belongs to the caller and is released at once.
         free(Config_GetString(d.value, "%s", d.name));
         break;
      }
   }
}

bool
DeviceDefaults_Commit(void)
{
   int previous = Config_SetCurrentLayer(CONFIG_LAYER_BUILTIN);
   Config_CommitDefaults();
   Config_SetCurrentLayer(previous);
   return true;
}

bool
DeviceDefaults_Register(void)
{
   // The reads must come after this switch, or the defaults would be recorded in whichever layer
   // the caller had selected.
   int previous = Config_SetCurrentLayer(CONFIG_LAYER_BUILTIN);
   DeviceDefaults_ReadAll();
   Config_CommitDefaults();
   Config_SetCurrentLayer(previous);
   return true;
}
