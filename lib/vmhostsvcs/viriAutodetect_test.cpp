/*
 * viriAutodetect_test.cpp --
 *
 *    Device autodetection over a managed machine's tree: fixture host
 *    device lists and machine devices written into VMDB, the choices read
 *    back from "qor/autodetect/". The host's own "dev/#" is replaced by
 *    each case's list.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* A host device of "dev/#". */
struct HostDev {
   const char *devClass;   /* "ideDev", "scsiDev", "floppy", "audio", ... */
   const char *subclass;   /* "cdrom" or NULL */
   const char *path;
};

/* A device of the machine: its backing is a host device unless image is set. */
struct VmDev {
   const char *key;
   const char *devClass;
   bool autodetect;
   const char *hostdev;    /* the named host device when not autodetected */
   bool image = false;     /* backed by an image file (host interface "image"/"file") */
   bool present = true;
};

class ViriAutodetectTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
   }
   void Begin(const std::string &prefs = "")
   {
      if (!prefs.empty()) {
         WriteUserFile("preferences.ini", prefs);
      }
      Manage("config.version = \"8\"\nvirtualHW.version = \"7\"\n");
   }
   void HostDevices(const std::vector<HostDev> &devices)
   {
      ASSERT_EQ(Vmdb_Unset(client, (hostPath + "dev/").c_str()), 0);
      for (const HostDev &d : devices) {
         char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
         ASSERT_EQ(Vmdb_NewArrayIndex(client, (hostPath + "dev/#").c_str(), index), 0);
         ASSERT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
         std::string e = VIRISlash(element);
         ASSERT_EQ(Vmdb_Set(client, (e + "class").c_str(), d.devClass), 0);
         ASSERT_EQ(Vmdb_Set(client, (e + "name").c_str(), d.path), 0);
         ASSERT_EQ(Vmdb_Set(client, (e + "path").c_str(), d.path), 0);
         if (d.subclass != nullptr) {
            std::string sub = e + "class/" + d.devClass + "/subclass";
            ASSERT_EQ(Vmdb_Set(client, sub.c_str(), d.subclass), 0);
         }
      }
   }
   void MachineDevices(const std::vector<VmDev> &devices)
   {
      std::string dev = vm + "qor/cfgState/val/dev/";
      ASSERT_EQ(Vmdb_Unset(client, dev.c_str()), 0);
      int n = 0;
      for (const VmDev &d : devices) {
         std::string e = dev + "#" + std::to_string(n++) + "/";
         std::string c = d.devClass;
         auto set = [&](const std::string &relative, const char *value) {
            ASSERT_EQ(Vmdb_Set(client, (e + relative).c_str(), value), 0) << e + relative;
         };
         set("present", d.present ? "1" : "0");
         set("key", d.key);
         set("class", d.devClass);
         std::string backing;
         if (c == "audio") {
            set("class/audio/emulation", "es1371");
            backing = "class/audio/emulation/es1371/";
         } else if (c == "ideDev" || c == "scsiDev") {
            set("class/" + c + "/subclass", "cdrom");
            set("class/" + c + "/subclass/cdrom/hostif", d.image ? "image" : "device");
            backing = "class/" + c + "/subclass/cdrom/hostif/device/";
         } else {
            set("class/" + c + "/hostif", d.image ? (c == "floppy" ? "image" : "file") : "device");
            backing = "class/" + c + "/hostif/device/";
         }
         if (!d.image) {
            set(backing + "autodetect", d.autodetect ? "1" : "0");
            if (d.hostdev != nullptr) {
               set(backing + "hostdev", d.hostdev);
            }
         }
      }
   }
   /* The host device each key got ("-" for none). */
   std::string Chosen(const char *key)
   {
      std::string v = Get(vm + "qor/autodetect/#_" + key + "/hostdev");
      return v == "<none>" ? "-" : v;
   }
   VmdbError Resolve()
   {
      return VMHSVMResolveAutodetectDeviceBackings(client, hostPath.c_str(), vm.c_str());
   }
};

const HostDev kD = {"ideDev", "cdrom", "D:"};
const HostDev kE = {"ideDev", "cdrom", "E:"};
const HostDev kF = {"scsiDev", "cdrom", "F:"};

TEST_F(ViriAutodetectTest, EachDeviceGetsAHostDeviceNoOtherHas)
{
   Begin();
   const struct {
      const char *label;
      std::vector<HostDev> host;
      std::vector<VmDev> machine;
      std::map<std::string, std::string> expected;   /* key -> host device, "-" none */
   } cases[] = {
      {"two autodetect CD-ROMs, drives D: E: F:: the last unused first",
       {kD, kE, kF},
       {{"ide1:0", "ideDev", true, nullptr}, {"ide1:1", "ideDev", true, nullptr}},
       {{"ide1:0", "F:"}, {"ide1:1", "E:"}}},
      {"E: held by a named backing (any case), so D: is left",
       {kD, kE},
       {{"ide0:1", "ideDev", false, "e:"}, {"scsi0:2", "scsiDev", true, nullptr}},
       {{"ide0:1", "e:"}, {"scsi0:2", "D:"}}},
      {"an image-backed CD-ROM gets the drive an autodetected one left",
       {kD, kE},
       {{"ide1:0", "ideDev", false, nullptr, true}, {"ide1:1", "ideDev", true, nullptr}},
       {{"ide1:1", "E:"}, {"ide1:0", "D:"}}},
      {"an absent device is ignored",
       {kD},
       {{"ide1:0", "ideDev", true, nullptr, false, false}, {"ide1:1", "ideDev", true, nullptr}},
       {{"ide1:0", "-"}, {"ide1:1", "D:"}}},
      {"only the host's first sound device is given",
       {{"audio", nullptr, "Speakers"}, {"audio", nullptr, "Headset"}},
       {{"sound", "audio", true, nullptr}, {"sound2", "audio", true, nullptr}},
       {{"sound", "Speakers"}, {"sound2", "-"}}},
      {"floppies, serial and parallel ports by kind; none left gives no entry",
       {{"floppy", nullptr, "A:"}, {"serial", nullptr, "COM1"}, {"serial", nullptr, "COM2"},
        {"parallel", nullptr, "LPT1"}},
       {{"floppy0", "floppy", true, nullptr}, {"floppy1", "floppy", true, nullptr},
        {"serial0", "serial", false, "COM2"}, {"serial1", "serial", true, nullptr},
        {"parallel0", "parallel", true, nullptr}},
       {{"floppy0", "A:"}, {"floppy1", "-"}, {"serial0", "COM2"}, {"serial1", "COM1"},
        {"parallel0", "LPT1"}}},
   };
   for (const auto &c : cases) {
      HostDevices(c.host);
      MachineDevices(c.machine);
      ASSERT_EQ(Vmdb_Unset(client, (vm + "qor/autodetect/").c_str()), 0);
      ASSERT_EQ(Resolve(), 0) << c.label;
      for (const auto &[key, dev] : c.expected) {
         EXPECT_EQ(Chosen(key.c_str()), dev) << c.label << ": " << key;
      }
   }
}

TEST_F(ViriAutodetectTest, DefaultDevicePreferencesComeFirstAndCountUp)
{
   Begin("defaultDevice.cdrom0 = \"D:\"\ndefaultDevice.cdrom1 = \"Z:\"\n"
         "defaultDevice.sound = \"Headset\"\n");
   HostDevices({kD, kE, {"audio", nullptr, "Speakers"}, {"audio", nullptr, "Headset"}});
   MachineDevices({{"ide1:0", "ideDev", true, nullptr},
                   {"ide1:1", "ideDev", true, nullptr},
                   {"ide0:0", "ideDev", false, nullptr, true},
                   {"sound", "audio", true, nullptr}});
   ASSERT_EQ(Resolve(), 0);
   EXPECT_EQ(Chosen("ide1:0"), "D:");
   EXPECT_EQ(Chosen("ide1:1"), "Z:");
   /* D: went to the preference: the image-backed CD-ROM gets E:. */
   EXPECT_EQ(Chosen("ide0:0"), "E:");
   EXPECT_EQ(Chosen("sound"), "Headset");
}

TEST_F(ViriAutodetectTest, AFailedWriteIsLoggedAndReturned)
{
   Begin();
   LogCapture log;
   /* Outside every declared tree: the write fails. */
   EXPECT_LT(VMHSVMSetAutodetectBacking("ide1:0", "/nowhere/", client, "D:"), 0);
   EXPECT_TRUE(log.Has("VMHSVMSetAutodetectBacking: "));
}

} // namespace
