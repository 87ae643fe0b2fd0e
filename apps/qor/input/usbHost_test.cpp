/*
 * usbHost_test.cpp --
 *
 *    The built-in host USB service over a device tree: a fixture tree in
 *    the test's root (a root hub, two devices with their interfaces, a
 *    device whose attributes are gone) listed as locators, configurations
 *    read from the raw descriptors, the open of a device's node (gone, not
 *    opening, refused for want of rights, opening), and the host's own
 *    tree counted against its device entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/testHelpers/configFixture.h"
#include "qor/input/usbHost.h"
#include "qor/input/usbPassthru.h"
#include "qor/usb/usb.h"

namespace {

namespace fs = std::filesystem;

/* Device descriptor, then configuration 1: one interface, a bulk IN and OUT endpoint. */
const std::vector<uint8_t> kStickDescriptors = {
   18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1,
   9, 2, 32, 0, 1, 1, 0, 0x80, 50,
   9, 4, 0, 0, 2, 8, 6, 80, 0,
   7, 5, 0x81, 2, 0x00, 0x02, 0,
   7, 5, 0x02, 2, 0x00, 0x02, 0,
};

class UsbHostTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      sys_ = root_.path("sys");
      nodes_ = root_.path("dev");
      Device("usb1", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"busnum", "1"},
                      {"devnum", "1"}, {"speed", "480"}, {"bDeviceClass", "09"}});
      Device("1-1", {{"idVendor", "1234"}, {"idProduct", "5678"}, {"busnum", "1"},
                     {"devnum", "2"}, {"speed", "480"}, {"bDeviceClass", "00"},
                     {"manufacturer", "Acme"}, {"product", "Stick"}});
      Device("1-1:1.0", {{"bInterfaceClass", "08"}, {"bInterfaceSubClass", "06"},
                         {"bInterfaceProtocol", "50"}});
      Device("1-1.3", {{"idVendor", "0abc"}, {"idProduct", "0001"}, {"busnum", "1"},
                       {"devnum", "5"}, {"speed", "1.5"}, {"bDeviceClass", "00"}});
      Device("1-1.3:1.0", {{"bInterfaceClass", "03"}, {"bInterfaceSubClass", "01"},
                           {"bInterfaceProtocol", "01"}});
      Device("2-4", {{"busnum", "2"}});   /* unplugged while listed: no identifiers */
      ASSERT_TRUE(TestSupport_WriteFile(
         sys_ + "/1-1/descriptors",
         std::string(kStickDescriptors.begin(), kStickDescriptors.end())));
      UsbHost_SetSysfsRoot(sys_.c_str(), nodes_.c_str());
   }
   void TearDown() override
   {
      UsbHost_SetSysfsRoot(nullptr, nullptr);
      ConfigFixture::TearDown();
   }
   void Device(const std::string &name, std::vector<std::pair<std::string, std::string>> attrs)
   {
      fs::create_directories(sys_ + "/" + name);
      for (const auto &[key, value] : attrs) {
         ASSERT_TRUE(TestSupport_WriteFile(sys_ + "/" + name + "/" + key, value + "\n"));
      }
   }
   static const RuxDeviceLocator *Find(const std::vector<RuxDeviceLocator> &list, uint32_t key1)
   {
      for (const RuxDeviceLocator &l : list) {
         if (UsbLocator_Key1(&l) == key1) {
            return &l;
         }
      }
      return nullptr;
   }
   static bool Posted(const char *id)
   {
      return std::any_of(posted.begin(), posted.end(), [&](const ConfigPosted &p) {
         return p.id.find(id) != std::string::npos;
      });
   }

   std::string sys_, nodes_;
};

TEST_F(UsbHostTest, TheTreesDevicesBecomeLocators)
{
   std::vector<RuxDeviceLocator> list;
   ASSERT_EQ(UsbHost_ListDevices(&list), 2) << "no root hub, no interface, no half-gone device";
   struct Case {
      uint32_t key1;
      const char *name;
      uint32_t key2;
      uint32_t speeds;
      uint32_t families;
      uint32_t path;
   } cases[] = {
      {0x12345678, "Acme Stick", 1u << 8 | 2, 4, 1u << 2, 1 | 1 << 4},
      {0x0abc0001, "0abc:0001", 1u << 8 | 5, 1, 1u | 2u | USBPT_LOC_HID, 2 | 1 << 4 | 3 << 8},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const RuxDeviceLocator *l = Find(list, c.key1);
      ASSERT_NE(l, nullptr);
      EXPECT_STREQ(l->name, c.name);
      EXPECT_EQ(UsbLocator_Key2(l), c.key2);
      EXPECT_EQ(l->speeds, c.speeds);
      EXPECT_EQ(l->families, c.families);
      EXPECT_EQ(l->path, c.path);
      EXPECT_EQ(UsbDev_FromHandle(UsbLocator_Key1(l), UsbLocator_Key2(l)), nullptr)
         << "backend 0, the pass-through, which is not running here";
   }

   /* The built-in service hands the list to the pass-through at its start. */
   UsbPassthruManager manager{};
   ASSERT_TRUE(UsbHost_Start(&manager));
   EXPECT_EQ(manager.hostDevices.size(), 2u);

   /* No tree at all: a host without USB. */
   UsbHost_SetSysfsRoot(root_.path("none").c_str(), nodes_.c_str());
   EXPECT_EQ(UsbHost_ListDevices(&list), 0);
   EXPECT_TRUE(list.empty());
}

TEST_F(UsbHostTest, ConfigurationsComeFromTheRawDescriptors)
{
   UsbPassthruDevice stick{};
   stick.vendorProduct = 0x12345678;
   stick.id = 1u << 8 | 2;
   std::vector<uint8_t> config;
   ASSERT_TRUE(UsbHost_FetchConfiguration(&stick, 1, &config));
   EXPECT_EQ(config, std::vector<uint8_t>(kStickDescriptors.begin() + 18, kStickDescriptors.end()));
   EXPECT_FALSE(UsbHost_FetchConfiguration(&stick, 2, &config)) << "no configuration 2";
   UsbPassthruDevice keyboard{};
   keyboard.vendorProduct = 0x0abc0001;
   keyboard.id = 1u << 8 | 5;
   EXPECT_FALSE(UsbHost_FetchConfiguration(&keyboard, 1, &config)) << "no descriptors file";
   /* A configuration whose total length runs past the data is refused. */
   std::vector<uint8_t> torn(kStickDescriptors.begin(), kStickDescriptors.begin() + 30);
   EXPECT_FALSE(UsbHost_ConfigurationOf(torn, 1, &config));
}

TEST_F(UsbHostTest, OpeningANodeSaysWhyItFails)
{
   std::vector<RuxDeviceLocator> list;
   ASSERT_EQ(UsbHost_ListDevices(&list), 2);
   RuxDeviceLocator stick = *Find(list, 0x12345678);
   UsbPassthruManager manager{};
   uint64_t handle = 1;

   /* No node. */
   EXPECT_EQ(UsbHost_OpenDevice(&manager, &stick, true, &handle), USBDEV_NOT_AVAILABLE);
   EXPECT_EQ(handle, 0u);
   EXPECT_FALSE(Posted("qor.usb.host.noAccess"));

   /*
    * A node this user may not open: a file without rights, or (for a user
    * who passes every file's rights) a kernel attribute that opens for
    * reading only.
    */
   fs::create_directories(nodes_ + "/001");
   std::string node = nodes_ + "/001/002";
   if (geteuid() != 0) {
      ASSERT_TRUE(TestSupport_WriteFile(node, ""));
      ASSERT_EQ(chmod(node.c_str(), 0), 0);
   } else {
      fs::create_symlink("/sys/devices/system/cpu/online", node);
   }
   EXPECT_EQ(UsbHost_OpenDevice(&manager, &stick, true, &handle), USBDEV_NOT_AVAILABLE);
   EXPECT_TRUE(Posted("qor.usb.host.noAccess"));

   /* A node that opens: this service moves no transfers, and says so. */
   fs::remove(node);
   ASSERT_TRUE(TestSupport_WriteFile(node, ""));
   EXPECT_EQ(UsbHost_OpenDevice(&manager, &stick, true, &handle), USBDEV_NOT_AVAILABLE);
   EXPECT_TRUE(Posted("qor.usb.host.noTransfers"));

   /* A device no longer in the tree. */
   fs::remove_all(sys_ + "/1-1");
   EXPECT_EQ(UsbHost_OpenDevice(&manager, &stick, true, &handle), USB_NOT_FOUND);
}

TEST_F(UsbHostTest, TheHostsListingCountsItsDeviceEntries)
{
   UsbHost_SetSysfsRoot(nullptr, nullptr);
   const char *root = "/sys/bus/usb/devices";
   int entries = 0;
   std::error_code ec;
   for (const fs::directory_entry &e : fs::directory_iterator(root, ec)) {
      std::string name = e.path().filename().string();
      /* Interfaces carry a ':' and root hubs are "usbN"; both are left out. */
      if (name.find(':') == std::string::npos && name.rfind("usb", 0) != 0 &&
          fs::exists(e.path() / "idVendor")) {
         entries++;
      }
   }
   std::vector<RuxDeviceLocator> list;
   EXPECT_EQ(UsbHost_ListDevices(&list), entries);
   EXPECT_EQ((int)list.size(), entries);
}

}  // namespace
