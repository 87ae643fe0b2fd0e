// Tests of device and backing handles over a machine's configuration
// state in VMDB: the device list built from fixture elements (excluded
// classes, unique ids, backing types, a missing device), the address and
// id rules the tree cannot show, runtime lookups while the machine is off,
// the property slots, and each backing writer's nodes in the request tree.
#include "tamblor/ruxDevice.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tamblor/ruxBacking.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/testHelpers/ruxDeviceFixture.h"
#include "testsupport/logCapture.h"

namespace {

// Writes a small machine configuration into VMDB, builds device handles from it and checks what
// the handles report, how runtime entries are matched and what the backing writers leave behind.
// The tests share the fixture's record_, info_ and test_. Four of the five call WriteDevices and
// then RuxDevList_Refresh, in that order, because the refresh builds handles from the nodes it
// finds; the USB test creates its device directly. Devices are looked up by unique id, so changing
// the address of an element here also changes the ids used in the expectations and in the kWriters
// table.
class RuxDeviceTest : public RuxDeviceFixture {
protected:
   /* The fixture machine: two excluded elements and one device of each kind shown. */
   void WriteDevices()
   {
      // The memory and svga elements must yield no handle: seven elements are written here and the
      // list is expected to hold five devices.
      Device("#_memory", {{"class", "memory"}, {"class/memory/sizeMb", "512"}});
      Device("#_svga", {{"class", "svga"}});
      // The address comes from ctlrIx and ix, not from the element's name. Bus 1 and unit 3 give
      // the id 2019, which fits 2000 + 16 * 1 + 3.
      Device("#_scsi1_3", {{"class", "scsiDev"},
                           {"class/scsiDev/ctlrIx", "1"},
                           {"class/scsiDev/ix", "3"},
                           {"class/scsiDev/subclass", "disk"},
                           {"class/scsiDev/subclass/disk/file", "a.pqdk"},
                           {"class/scsiDev/subclass/disk/hostif", "file"}});
      // The key is what the device name property returns and what the runtime lookup matches
      // against qor/remDev, so the later tests depend on it. Bus 1, unit 0 gives the id 3002,
      // which fits 3000 + 2 * 1 + 0. The clientDevice node set to 1 is what makes the backing
      // REMOTE although hostif says device.
      Device("#_ide1_0", {{"key", "ide1:0"},
                          {"class", "ideDev"},
                          {"class/ideDev/ctlrIx", "1"},
                          {"class/ideDev/ix", "0"},
                          {"class/ideDev/subclass", "cdrom"},
                          {"class/ideDev/subclass/cdrom/hostif", "device"},
                          {"class/ideDev/subclass/cdrom/hostif/device/clientDevice", "1"}});
      // Both a network name and a switch id are present, and the expected backing is DVSWITCH, so
      // the switch id has to win over the name.
      Device("#_ethernet2", {{"class", "nic"},
                             {"class/nic/ix", "2"},
                             {"class/nic/networkName", "vnet8"},
                             {"class/nic/switchId", "dvs-1"}});
      // The emulation node picks the device type: sb16 gives RUX_DEVICETYPE_SOUND_ISA_EMULATION
      // (59), not the general sound type 57.
      Device("#_sound", {{"class", "audio"}, {"class/audio/emulation", "sb16"}});
      Device("#_serial0", {{"class", "serial"},
                           {"class/serial/ix", "0"},
                           {"class/serial/hostif", "thinprint"}});
   }
   RuxHandleRecord *Record(RuxDeviceInfo *d) { return d != nullptr ? d->owner : nullptr; }
   // Follows the device's backing handle to its data. It returns 0 when there is no such data, so
   // a missing backing is reported by the caller's comparison instead of dereferencing null.
   int32_t BackingType(RuxDeviceInfo *d)
   {
      RuxBackingInfo *b =
         RuxBacking_GetInfo(RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr));
      return b != nullptr ? b->backingType : 0;
   }
};

TEST_F(RuxDeviceTest, TheDeviceListComesFromTheConfigurationState)
{
   WriteDevices();
   // The refresh copies this number into configGeneration, checked just below.
   Set("qor/cfgState/val/generationNo", "7");
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   EXPECT_EQ(info_->configGeneration, 7);
   ASSERT_EQ(info_->devices.count, 5);
   const struct {
      int32_t id;
      int32_t type;
      int32_t controller;
      int32_t backing;
   } expected[] = {
      {2019, RUX_DEVICETYPE_DISK, RUX_ADAPTER_SCSI, RUX_DEVICEBACKINGTYPE_FILE},
      {3002, RUX_DEVICETYPE_CDROM, RUX_ADAPTER_IDE, RUX_DEVICEBACKINGTYPE_REMOTE},
      {4002, RUX_DEVICETYPE_NIC, RUX_ADAPTER_PCI, RUX_DEVICEBACKINGTYPE_DVSWITCH},
      {5000, RUX_DEVICETYPE_SOUND_ISA_EMULATION, RUX_ADAPTER_PCI, RUX_DEVICEBACKINGTYPE_HOST_DEVICE},
      {9000, RUX_DEVICETYPE_SERIAL_PORT, RUX_ADAPTER_PCI, RUX_DEVICEBACKINGTYPE_PRINTER_PORT},
   };
   for (const auto &e : expected) {
      RuxDeviceInfo *d = DeviceWithId(e.id);
      ASSERT_NE(d, nullptr) << e.id;
      EXPECT_EQ(d->deviceType, e.type) << e.id;
      EXPECT_EQ(d->controllerType, e.controller) << e.id;
      EXPECT_EQ(BackingType(d), e.backing) << e.id;
      int32_t id = 0;
      // Asks for the id through the public property call as well, so the lookup by id and the
      // property getter have to agree. The argument list is variadic: pairs of property id and
      // output pointer, ended by 0.
      EXPECT_EQ(Rux_GetProperties(d->owner->handle, RUX_PROPERTY_DEVICE_UNIQUE_ID, &id, 0), RUX_OK);
      EXPECT_EQ(id, e.id);
   }
   /* A refresh replaces the handles of configured devices. */
   RuxHandle before = info_->devices.items[0];
   // Nothing in the configuration has changed since the last refresh, yet the handles must still
   // be new ones. A handle kept across a refresh is therefore closed, even when its device is
   // unchanged.
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   EXPECT_EQ(info_->devices.count, 5);
   EXPECT_TRUE(RuxHandle_IsClosed(before));

   /* A device that is not present ends the refresh after the ones before it. */
   Device("#_zfloppy", {{"present", "0"}, {"class", "floppy"}});
   // The name starts with z so that the element sorts after the others. The five earlier devices
   // are added before the refresh fails, and the five from the previous refresh are still listed,
   // hence 10.
   EXPECT_EQ(RuxDevList_Refresh(record_), RUX_E_FAIL);
   EXPECT_EQ(info_->devices.count, 10);
   // The element has to go before the refresh can succeed again. The next refresh also clears the
   // ten leftover entries, bringing the count back to 5.
   ASSERT_EQ(Vmdb_Unset(test_, (std::string(kCfg) + "dev/#_zfloppy").c_str()), 0);
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   EXPECT_EQ(info_->devices.count, 5);
}

TEST_F(RuxDeviceTest, AddressRulesInstancesAndRuntimeLookups)
{
   WriteDevices();
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   /* An IDE generic SCSI device has no unique id. */
   RuxHandleRecord *r = nullptr;
   RuxHandle h = 0;
   ASSERT_EQ(RuxDevice_Create(RUX_DEVICETYPE_SCSI_GENERIC,
                              RuxDevice_FindKind(RUX_DEVICETYPE_SCSI_GENERIC), RUX_ADAPTER_IDE,
                              record_, &r, &h),
             RUX_OK);
   // Borrows the path of the CD-ROM, whose class node does hold ctlrIx 1 and ix 0. The expected
   // error therefore comes from the pairing of device type and controller, not from absent address
   // nodes.
   r->vmdbPath = strdup((std::string(kCfg) + "dev/#_ide1_0/class/ideDev/subclass/cdrom/").c_str());
   int32_t id = 0;
   EXPECT_EQ(RuxDevice_ComputeUniqueId(false, r, &id), RUX_E_INVALID_ARG);
   // This device was never appended to info_->devices, so the test has to close and release it
   // itself.
   RuxHandle_Close(h);
   Rux_ReleaseHandle(h);

   /* The lowest free instance of a type. */
   for (int32_t instance : {0, 1, 3}) {
      ASSERT_EQ(RuxDevice_Create(RUX_DEVICETYPE_USB_DEVICE,
                                 RuxDevice_FindKind(RUX_DEVICETYPE_USB_DEVICE), RUX_ADAPTER_USB,
                                 record_, &r, &h),
                RUX_OK);
      // The instance is set by hand and the handle appended, because RuxDevice_NextInstance looks
      // only at the devices in the VM's list.
      RuxDevice_GetInfo(r)->instance = instance;
      ASSERT_TRUE(RuxHandleArray_Append(&info_->devices, h));
   }
   // Instances 0, 1 and 3 are taken, so the gap at 2 is returned rather than 4, one past the
   // highest.
   EXPECT_EQ(RuxDevice_NextInstance(info_, RUX_DEVICETYPE_USB_DEVICE), 2);
   // Instances are counted for each type separately: the one CD-ROM holds 0, and the USB devices
   // above do not matter.
   EXPECT_EQ(RuxDevice_NextInstance(info_, RUX_DEVICETYPE_CDROM), 1);
   /* A USB device's controller type is fixed. */
   EXPECT_EQ(RuxDevice_SetInt(r, RUX_PROPERTY_DEVICE_CONTROLLER_TYPE, 3), RUX_E_NOT_SUPPORTED);

   /* A CD-ROM of a powered-off machine is not connected; its status is the default. */
   RuxDeviceInfo *cdrom = DeviceWithId(3002);
   ASSERT_NE(cdrom, nullptr);
   // Starts as true so that the check for false proves the getter wrote a value.
   bool connected = true;
   EXPECT_EQ(Rux_GetProperties(cdrom->owner->handle, RUX_PROPERTY_DEVICE_CONNECTED, &connected, 0),
             RUX_OK);
   EXPECT_FALSE(connected);
   char *status = nullptr;
   EXPECT_EQ(Rux_GetProperties(cdrom->owner->handle, RUX_PROPERTY_DEVICE_STATUS, &status, 0),
             RUX_OK);
   EXPECT_STREQ(status, RUX_DEV_DEFAULT_STATUS);
   // The caller owns a string returned by Rux_GetProperties and frees it with free.
   free(status);
   /* Running, it reads its entry of the runtime device array. */
   Set("qor/execState/val", "poweredOn");
   // An entry for another address comes first, so the lookup has to compare keys instead of taking
   // the first entry.
   Set("qor/remDev/#_a/key", "ide0:0");
   // The configuration key is "ide1:0"; the upper case here shows that the match ignores case.
   Set("qor/remDev/#_b/key", "IDE1:0");
   Set("qor/remDev/#_b/connectState/val", "connected");
   Set("qor/remDev/#_b/status", "present");
   EXPECT_EQ(Rux_GetProperties(cdrom->owner->handle, RUX_PROPERTY_DEVICE_CONNECTED, &connected, 0),
             RUX_OK);
   EXPECT_TRUE(connected);
   EXPECT_EQ(Rux_GetProperties(cdrom->owner->handle, RUX_PROPERTY_DEVICE_STATUS, &status, 0),
             RUX_OK);
   EXPECT_STREQ(status, "present");
   free(status);
   char buffer[64];
   // The device type passed in must match the record: asking for a disk with the CD-ROM's record
   // is refused, even though its runtime entry has a status.
   EXPECT_EQ(RuxDevice_ReadRuntimeValue(RUX_DEVICETYPE_DISK, cdrom->owner, "status",
                                        sizeof buffer, buffer),
             RUX_E_INVALID_HANDLE);

   /* Presence by class, bus and unit. */
   EXPECT_TRUE(RuxDevice_IsPresentAt(info_, RUX_DEVICETYPE_CDROM, false, 1, 0));
   EXPECT_FALSE(RuxDevice_IsPresentAt(info_, RUX_DEVICETYPE_CDROM, false, 0, 0));
   // The flag selects the SCSI class for a disk; bus 1 and unit 3 are the ctlrIx and ix of the
   // SCSI element.
   EXPECT_TRUE(RuxDevice_IsPresentAt(info_, RUX_DEVICETYPE_DISK, true, 1, 3));
   // A NIC has no bus, so -1 is passed and only the index, 2, decides.
   EXPECT_TRUE(RuxDevice_IsPresentAt(info_, RUX_DEVICETYPE_NIC, false, -1, 2));
   EXPECT_FALSE(RuxDevice_IsPresentAt(info_, RUX_DEVICETYPE_FLOPPY, false, -1, -1));
   char *name = nullptr;
   // A USB device has no configuration class to name, so the call fails and there is no string to
   // free.
   EXPECT_EQ(RuxDevice_ClassForType(RUX_DEVICETYPE_USB_DEVICE, &name, false),
             RUX_E_DEVICE_INVALID_TYPE);
}

TEST_F(RuxDeviceTest, PropertySlots)
{
   WriteDevices();
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   RuxHandle sound = DeviceWithId(5000)->owner->handle;
   RuxHandle nic = DeviceWithId(4002)->owner->handle;
   // Both start with values other than the expected 0 and -1, so a getter that wrote nothing would
   // fail the checks.
   int32_t slot = -1, pending = 0;
   EXPECT_EQ(Rux_GetProperties(sound, RUX_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, &slot,
                               RUX_PROPERTY_DEVICE_HOT_REMOVE_PENDING, &pending, 0),
             RUX_OK);
   EXPECT_EQ(slot, 0);
   EXPECT_EQ(pending, -1);
   // The slot number depends on the device type: the sound device reports 0, while the NIC does
   // not know the property.
   EXPECT_EQ(Rux_GetProperties(nic, RUX_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, &slot, 0),
             RUX_E_UNRECOGNIZED_PROPERTY);
   bool passThru = true, active = false;
   EXPECT_EQ(Rux_GetProperties(nic, RUX_PROPERTY_NIC_IN_PASS_THRU, &passThru,
                               RUX_PROPERTY_DEVICE_HOT_REMOVE_ACTIVE, &active, 0),
             RUX_OK);
   EXPECT_FALSE(passThru);
   EXPECT_TRUE(active);
   EXPECT_EQ(RuxDevice_SetString(DeviceWithId(4002)->owner, RUX_PROPERTY_DEVICE_SUMMARY, "x"),
             RUX_E_UNRECOGNIZED_PROPERTY);
   char *key = nullptr;
   ASSERT_EQ(Rux_GetProperties(DeviceWithId(3002)->owner->handle, RUX_PROPERTY_DEVICE_NAME, &key, 0),
             RUX_OK);
   EXPECT_STREQ(key, "ide1:0");
   free(key);
}

/*
 * One writer case: a device of the fixture, a backing, its property list
 * and the non-empty nodes it leaves (in key order).
 */
struct WriterCase {
   const char *what;
   int32_t deviceId;
   int32_t backing;
   // Fills a new, empty property list. The lambdas capture nothing, which is what lets them
   // convert to this plain function pointer.
   void (*fill)(RuxHandle list);
   RuxError expected;
   // One "name = value" line per non-empty node, sorted by path. It is empty for failing cases,
   // which must leave no nodes behind, and for the printer port, which succeeds without writing
   // any.
   const char *dump;   /* below the device's node of the request tree */
};

const WriterCase kWriters[] = {
   {"disk file", 2019, RUX_DEVICEBACKINGTYPE_FILE,
    [](RuxHandle l) {
       // The capacity is cast because the call is variadic: a plain 4096 would be passed as an
       // int, while the property is a 64-bit value.
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_DEVICE_HOST_FILE, "b.pqdk",
                                     RUX_PROPERTY_HOST_DISK_CAPACITY, (int64_t)4096,
                                     RUX_PROPERTY_DISK_FILE_MONOLITHIC, 1, RUX_PROPERTY_DISK_MODE,
                                     "independent-persistent", 0);
    },
    RUX_OK,
    "file = b.pqdk\nhostif = file\nhostif/file/mono = 1\nhostif/file/size = 4096\n"
    "mode = independent-persistent\n"},
   {"disk without its file", 2019, RUX_DEVICEBACKINGTYPE_FILE, [](RuxHandle) {},
    RUX_E_MISSING_REQUIRED_PROPERTY, ""},
   {"disk on a pipe", 2019, RUX_DEVICEBACKINGTYPE_PIPE,
    [](RuxHandle l) { RuxPropertyList_SetProperties(l, RUX_PROPERTY_DEVICE_HOST_FILE, "b", 0); },
    RUX_E_FAIL, ""},
   {"CD-ROM of the client", 3002, RUX_DEVICEBACKINGTYPE_REMOTE,
    [](RuxHandle l) {
       // The list sets no autodetect, yet the writer stores it as 0. clientDevice = 1 follows from
       // the REMOTE backing type, not from a property.
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_DEVICE_HOST_DEVICE, "/dev/sr0",
                                     RUX_PROPERTY_CDROM_EXCLUSIVE, 1, 0);
    },
    RUX_OK,
    "hostif = device\nhostif/device/autodetect = 0\nhostif/device/clientDevice = 1\n"
    "hostif/device/exclusive = 1\nhostif/device/hostdev = /dev/sr0\n"},
   {"CD-ROM image", 3002, RUX_DEVICEBACKINGTYPE_FILE,
    [](RuxHandle l) {
       // The same FILE backing type is written differently by device: a CD-ROM uses hostif image
       // with filePath below it, a disk uses hostif file with the name in its own file node.
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_DEVICE_HOST_FILE, "install.iso", 0);
    },
    RUX_OK, "hostif = image\nhostif/image/filePath = install.iso\n"},
   {"serial pipe", 9000, RUX_DEVICEBACKINGTYPE_PIPE,
    [](RuxHandle l) {
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_DEVICE_HOST_PIPE, "com1",
                                     RUX_PROPERTY_SERIAL_PORT_PIPE_ENDPOINT, "client", 0);
    },
    RUX_OK, "hostif = pipe\nhostif/pipe/endPoint = client\nhostif/pipe/filePath = com1\n"},
   {"serial printer port", 9000, RUX_DEVICEBACKINGTYPE_PRINTER_PORT, [](RuxHandle) {}, RUX_OK, ""},
   {"serial network", 9000, RUX_DEVICEBACKINGTYPE_NETWORK,
    [](RuxHandle l) {
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_SERIAL_PORT_NETWORK_URL, "telnet://h:1",
                                     RUX_PROPERTY_SERIAL_PORT_NETWORK_TRY_NO_LOSS, 1, 0);
    },
    RUX_OK, "hostif = network\nhostif/network/tryNoRxLoss = 1\nhostif/network/url = telnet://h:1\n"},
   {"unknown connection type", 4002, RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH,
    [](RuxHandle l) {
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_SWITCH_LEGACY_TYPE, "wormhole", 0);
    },
    RUX_E_INVALID_PROPERTY_VALUE, ""},
   {"legacy custom network", 4002, RUX_DEVICEBACKINGTYPE_LEGACY_SWITCH,
    [](RuxHandle l) {
       // The upper-case type is accepted and written as custom, so legacy types match without
       // regard to case. The switch name goes below that choice, in lanvo.
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_SWITCH_LEGACY_TYPE, "CUSTOM",
                                     RUX_PROPERTY_SWITCH_LEGACY_NAME, "vnet3", 0);
    },
    RUX_OK, "hostif = custom\nhostif/custom/lanvo = vnet3\n"},
   {"distributed switch", 4002, RUX_DEVICEBACKINGTYPE_DVSWITCH,
    [](RuxHandle l) {
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_DVSWITCH_UUID, "u-1", RUX_PROPERTY_DVPORT_KEY,
                                     "p-2", RUX_PROPERTY_DVPORT_CONNECTION_ID, 9,
                                     RUX_PROPERTY_DVPORTGRP_KEY, "g-3", 0);
    },
    RUX_OK,
    "cnxId = 9\nhostif = dvs\nportId = p-2\nportgroupId = g-3\nswitchId = u-1\n"},
   {"switch by name", 4002, RUX_DEVICEBACKINGTYPE_SWITCH,
    [](RuxHandle l) {
       // No connection id is given, but cnxId is still written, as 0.
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_SWITCH_NETWORK_NAME, "lan", 0);
    },
    RUX_OK,
    "cnxId = 0\nhostif = networkName\nnetworkName = lan\n"},
   {"sound device", 5000, RUX_DEVICEBACKINGTYPE_HOST_DEVICE,
    [](RuxHandle l) {
       // Sound has no hostif node; its settings sit below the emulation choice, here sb16 because
       // the device was built as type 59.
       RuxPropertyList_SetProperties(l, RUX_PROPERTY_DEVICE_HOST_DEVICE, "hw:0",
                                     RUX_PROPERTY_DEVICE_AUTODETECT, 1, 0);
    },
    RUX_OK, "emulation = sb16\nemulation/sb16/autodetect = 1\nemulation/sb16/hostdev = hw:0\n"},
};

TEST_F(RuxDeviceTest, EachBackingWriterLeavesItsNodesInTheRequestTree)
{
   WriteDevices();
   ASSERT_EQ(RuxDevList_Refresh(record_), RUX_OK);
   for (const WriterCase &c : kWriters) {
      SCOPED_TRACE(c.what);
      // Drops the request tree of the previous case. Several cases use the same device, and their
      // nodes would otherwise show up in this case's dump.
      ASSERT_EQ(Vmdb_Unset(test_, "/vm/#_t/cmd/"), 0);
      Set("cmd/##_1/op", "setCfgState");
      RuxDeviceInfo *d = DeviceWithId(c.deviceId);
      ASSERT_NE(d, nullptr);
      // typeText carries the write path of the edit, and the record owns it, so the old string is
      // freed and a heap copy put in its place. This must happen before the attach, which writes
      // below that path.
      free(d->owner->typeText);
      d->owner->typeText = strdup(kRequest);
      RuxHandle list = 0;
      ASSERT_EQ(RuxPropertyList_Create(&list), RUX_OK);
      c.fill(list);
      RuxHandle backing = 0;
      LogCapture log;
      EXPECT_EQ(RuxDevice_AttachBacking(d->owner->handle, c.backing, list, &backing, nullptr),
                c.expected)
         << log.Text();
      std::string node = d->owner->vmdbPath;
      // Maps the configuration path to its place in the request: everything up to and including
      // "cfgState/" (9 characters) is replaced by the request path and "in/". For example, a path
      // ending in cfgState/val/dev/#_sound/class/audio/ becomes kRequest followed by
      // in/val/dev/#_sound/class/audio/.
      node = std::string(kRequest) + "in/" + node.substr(node.find("cfgState/") + 9);
      EXPECT_EQ(Dump(node), c.dump);
      if (backing != 0) {
         /* No integer of a backing can be set. */
         for (int32_t id : {0, (int32_t)RUX_PROPERTY_USB_DEVICEBACKING_SPEED,
                            (int32_t)RUX_PROPERTY_DVPORT_CONNECTION_ID}) {
            EXPECT_EQ(RuxBacking_SetInt(RuxHandle_Lookup(backing, 0, nullptr), id, 1),
                      RUX_E_UNRECOGNIZED_PROPERTY);
         }
         // The new backing is not stored in the device here, so the test closes and releases it;
         // the device keeps the backing it got from the refresh.
         RuxHandle_Close(backing);
         Rux_ReleaseHandle(backing);
      }
      Rux_ReleaseHandle(list);
   }
}

TEST_F(RuxDeviceTest, AUsbBackingFromAPatternAloneTakesTheDefaults)
{
   RuxHandleRecord *r = nullptr;
   RuxHandle h = 0;
   ASSERT_EQ(RuxDevice_Create(RUX_DEVICETYPE_USB_DEVICE, RuxDevice_FindKind(RUX_DEVICETYPE_USB_DEVICE),
                              RUX_ADAPTER_USB, record_, &r, &h),
             RUX_OK);
   RuxHandle list = 0;
   ASSERT_EQ(RuxPropertyList_Create(&list), RUX_OK);
   // Only the pattern is given; sticky, autoclean and persistent are left out so that the values
   // checked below are the defaults 1, 0 and 1.
   ASSERT_EQ(RuxPropertyList_SetProperties(list, RUX_PROPERTY_USB_DEVICEBACKING_PATTERN,
                                           "vid:46d pid:c52b", 0),
             RUX_OK);
   RuxHandle backing = 0;
   RuxBackingInfo *b = nullptr;
   ASSERT_EQ(RuxDevice_AttachBacking(h, RUX_DEVICEBACKINGTYPE_USB_HOST_DEVICE, list, &backing, &b),
             RUX_OK);
   EXPECT_EQ(b->sticky, 1);
   EXPECT_EQ(b->autoclean, 0);
   EXPECT_EQ(b->persistent, 1);
   // Both start as the opposite of the defaults, so each getter must write its value.
   bool sticky = false, autoclean = true;
   char *pattern = nullptr;
   ASSERT_EQ(Rux_GetProperties(backing, RUX_PROPERTY_USB_DEVICEBACKING_STICKY, &sticky,
                               RUX_PROPERTY_USB_DEVICEBACKING_AUTOCLEAN, &autoclean,
                               RUX_PROPERTY_USB_DEVICEBACKING_PATTERN, &pattern, 0),
             RUX_OK);
   EXPECT_TRUE(sticky);
   EXPECT_FALSE(autoclean);
   EXPECT_STREQ(pattern, "vid:46d pid:c52b");
   free(pattern);
   EXPECT_EQ(RuxBacking_SetInt(RuxHandle_Lookup(backing, 0, nullptr),
                               RUX_PROPERTY_USB_DEVICEBACKING_VENDOR, 1),
             RUX_E_UNRECOGNIZED_PROPERTY);
   // Hands the backing to the device, which owns it from here on. The test then closes and
   // releases only the device and the list.
   RuxDevice_GetInfo(r)->backing = backing;
   RuxHandle_Close(h);
   Rux_ReleaseHandle(h);
   Rux_ReleaseHandle(list);
}

} // namespace
