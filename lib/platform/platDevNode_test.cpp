/*
 * platDevNode_test.cpp --
 *
 *    The host's device sources over a fake sysfs and devfs: the device
 *    names and their nodes, the registry's device maps, drive letters
 *    linked to nodes, and the device controls of node handles answered by
 *    a scripted device.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platDevNode.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platRegistry.h"
#include "platform/platVolume.h"
#include "testsupport/fakeDeviceTree.h"
#include "testsupport/tempRoot.h"

namespace {

std::vector<std::string>
Split(const char *list)
{
   std::vector<std::string> out;
   for (const char *at = list; *at != '\0'; at += strlen(at) + 1) {
      out.push_back(at);
   }
   return out;
}

/* A REG_SZ value of HKLM\path as ASCII; "<missing>" when it cannot be read. */
std::string
RegText(const std::string &path, const char *name)
{
   HKEY key = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) {
      return "<no key>";
   }
   uint8_t data[512] = {};
   uint32_t size = sizeof data;
   uint32_t type = 0;
   int32_t rc = PlatReg_QueryValue(key, name, &type, data, &size);
   PlatReg_CloseKey(key);
   if (rc != 0 || type != REG_SZ) {
      return "<missing>";
   }
   std::string out;
   for (uint32_t i = 0; i + 1 < size && data[i] != 0; i += 2) {
      out.push_back(static_cast<char>(data[i]));
   }
   return out;
}

class PlatDevNodeTest : public ::testing::Test {
protected:
   TempRoot root;
   FakeDeviceTree tree{root.path()};

   PlatFile *Open(const char *name, uint32_t share = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE)
   {
      return PlatFile_Create((std::string("\\\\.\\") + name).c_str(),
                             PLAT_GENERIC_READ | PLAT_GENERIC_WRITE, share, PLAT_OPEN_EXISTING, 0);
   }
};

TEST_F(PlatDevNodeTest, DeviceNamesAndTheirNodes)
{
   char names[1024];
   ASSERT_GT(PlatDevNode_ListNames(names, sizeof names, nullptr), 0u);
   EXPECT_EQ(Split(names),
             (std::vector<std::string>{"PhysicalDrive0", "PhysicalDrive1", "CdRom0", "Tape0",
                                       "Scanner0", "Changer0", "COM1", "LPT1", "Scsi0:",
                                       "Scsi1:", "Scsi2:", "Scsi3:"}));
   uint32_t needed = 0;
   EXPECT_EQ(PlatDevNode_ListNames(names, 8, &needed), 0u);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_GT(needed, 8u);

   struct {
      const char *name;
      std::string node;
   } const cases[] = {
      {"PhysicalDrive0", tree.devfs("sda")}, {"physicaldrive1", tree.devfs("vda")},
      {"CDROM0", tree.devfs("sr0")},         {"Tape0", tree.devfs("nst0")},
      {"Scanner0", tree.devfs("sg3")},       {"Changer0", tree.devfs("sg4")},
      {"COM1", tree.devfs("ttyS0")},         {"LPT1", tree.devfs("parport0")},
      {"Scsi3:", ""},
   };
   for (const auto &c : cases) {
      char *node = PlatDevNode_NodeOf(c.name);
      ASSERT_NE(node, nullptr) << c.name;
      EXPECT_EQ(node, c.node) << c.name;
      free(node);
   }
   for (const char *absent : {"COM2", "CdRom1", "PhysicalDrive2", "Scsi4:", "sda"}) {
      EXPECT_EQ(PlatDevNode_NodeOf(absent), nullptr) << absent;
      EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
   }
}

TEST_F(PlatDevNodeTest, TheRegistryDeviceMapsAreFilledAtBoot)
{
   const std::string map = "HARDWARE\\DEVICEMAP\\";
   EXPECT_EQ(RegText(map + "SERIALCOMM", "\\Device\\Serial0"), "COM1");
   EXPECT_EQ(RegText(map + "SERIALCOMM", "\\Device\\Serial1"), "<missing>");
   EXPECT_EQ(RegText(map + "PARALLEL PORTS", "\\Device\\Parallel0"), "\\DosDevices\\LPT1");
   const std::string scsi = map + "Scsi\\Scsi Port ";
   EXPECT_EQ(RegText(scsi + "1", "Driver"), "ata_piix");
   EXPECT_EQ(RegText(scsi + "3", "Driver"), "usb-storage");
   struct {
      const char *lun, *identifier, *deviceName;
   } const luns[] = {
      {"0\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0", "ATA     Disk One        1.0 ",
       "PhysicalDrive0"},
      {"1\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0", "HL-DT-STDVDRAM GH24NSD1 LG00", "CdRom0"},
      {"2\\Scsi Bus 0\\Target Id 3\\Logical Unit Id 0", "HP      Ultrium 5-SCSI  Z6ED", "Tape0"},
      {"2\\Scsi Bus 0\\Target Id 4\\Logical Unit Id 0", "EPSON   Scanner GT      1.01",
       "Scanner0"},
      {"2\\Scsi Bus 0\\Target Id 6\\Logical Unit Id 1", "DELL    Enclosure       A04 ",
       "<missing>"},
      {"2\\Scsi Bus 1\\Target Id 5\\Logical Unit Id 0", "QUANTUM Scalar i40      800G",
       "Changer0"},
   };
   for (const auto &l : luns) {
      EXPECT_EQ(RegText(scsi + l.lun, "Identifier"), l.identifier) << l.lun;
      EXPECT_EQ(RegText(scsi + l.lun, "DeviceName"), l.deviceName) << l.lun;
   }
}

TEST(PlatDevNode, WithoutSysfsThereAreNoDevicesAndNoMaps)
{
   TempRoot root;
   char names[16];
   ASSERT_EQ(PlatDevNode_ListNames(names, sizeof names, nullptr), 1u);
   EXPECT_EQ(names[0], '\0');
   HKEY key = nullptr;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_READ, &key), 0);
   char *sub = nullptr;
   EXPECT_EQ(PlatReg_EnumKey(key, 0, &sub, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
   PlatReg_CloseKey(key);
   EXPECT_EQ(PlatFile_Create("\\\\.\\CdRom0", PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                             PLAT_OPEN_EXISTING, 0),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatDevNodeTest, DriveLettersLinkedToNodesTakeTheirKind)
{
   ASSERT_EQ(mkdir(root.path("drives").c_str(), 0700), 0);
   ASSERT_EQ(symlink(tree.devfs("sr0").c_str(), root.path("drives/d").c_str()), 0);
   ASSERT_EQ(symlink(tree.devfs("fd0").c_str(), root.path("drives/a").c_str()), 0);
   ASSERT_EQ(symlink(tree.devfs("sda").c_str(), root.path("drives/e").c_str()), 0);
   ASSERT_EQ(symlink(root.path("elsewhere").c_str(), root.path("drives/f").c_str()), 0);
   EXPECT_EQ(PlatVolume_GetDriveType("D:\\"), PLAT_DRIVE_CDROM);
   EXPECT_EQ(PlatVolume_GetDriveType("A:\\"), PLAT_DRIVE_REMOVABLE);
   EXPECT_EQ(PlatVolume_GetDriveType("E:\\"), PLAT_DRIVE_FIXED);
   EXPECT_EQ(PlatVolume_GetDriveType("F:\\"), PLAT_DRIVE_NO_ROOT_DIR);
   EXPECT_EQ(PlatVolume_GetDriveType("C:\\"), PLAT_DRIVE_FIXED);

   char list[2048];
   ASSERT_GT(PlatVolume_QueryDosDevice(nullptr, list, sizeof list), 0u);
   std::vector<std::string> names = Split(list);
   ASSERT_GE(names.size(), 5u);
   EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
             (std::vector<std::string>{"A:", "C:", "D:", "E:", "PhysicalDrive0"}));
   EXPECT_EQ(names.back(), "Scsi3:");
   ASSERT_GT(PlatVolume_QueryDosDevice("cdrom0", list, sizeof list), 0u);
   EXPECT_EQ(std::string(list), "\\??\\" + tree.devfs("sr0"));
   ASSERT_GT(PlatVolume_QueryDosDevice("SCSI2:", list, sizeof list), 0u);
   EXPECT_EQ(std::string(list), "\\Device\\ScsiPort2");
}

TEST_F(PlatDevNodeTest, DiskControls)
{
   PlatFile *ide = Open("PhysicalDrive0");
   ASSERT_NE(ide, nullptr);
   uint32_t returned = 0;
   EXPECT_TRUE(PlatFile_DeviceIoControl(ide, PLAT_IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr,
                                        0, &returned));
   uint8_t identify[33] = {1, 0, 0, 0};
   identify[10] = 0xEC;
   uint8_t identity[529] = {};
   ASSERT_TRUE(PlatFile_DeviceIoControl(ide, PLAT_SMART_RCV_DRIVE_DATA, identify, sizeof identify,
                                        identity, sizeof identity, &returned));
   EXPECT_EQ(returned, 528u);
   EXPECT_EQ(identity[0] | identity[1] << 8, 512);
   EXPECT_EQ(identity[16], 0x5A);
   EXPECT_EQ(identity[527], 0x5A);
   ASSERT_FALSE(tree.commands.empty());
   EXPECT_EQ(tree.commands.back().cdb,
             (std::vector<uint8_t>{0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}));
   uint8_t geometry[24] = {};
   ASSERT_TRUE(PlatFile_DeviceIoControl(ide, PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                        geometry, sizeof geometry, &returned));
   uint64_t cylinders = 0;
   uint32_t words[4] = {};
   memcpy(&cylinders, geometry, 8);
   memcpy(words, geometry + 8, 16);
   EXPECT_EQ(cylinders, (1ull << 30) / (255 * 63 * 512));
   EXPECT_EQ(words[0], 12u);
   EXPECT_EQ(words[1], 255u);
   EXPECT_EQ(words[2], 63u);
   EXPECT_EQ(words[3], 512u);
   EXPECT_FALSE(PlatFile_DeviceIoControl(ide, PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                         geometry, 23, &returned));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   PlatFile_Close(ide);

   PlatFile *virtio = Open("PhysicalDrive1");
   ASSERT_NE(virtio, nullptr);
   EXPECT_FALSE(PlatFile_DeviceIoControl(virtio, PLAT_SMART_RCV_DRIVE_DATA, identify,
                                         sizeof identify, identity, sizeof identity, &returned));
   EXPECT_TRUE(PlatFile_DeviceIoControl(virtio, PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                        geometry, sizeof geometry, &returned));
   EXPECT_FALSE(PlatFile_DeviceIoControl(virtio, PLAT_IOCTL_SCSI_GET_ADDRESS, nullptr, 0,
                                         geometry, 8, &returned));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_FUNCTION);
   PlatFile_Close(virtio);

   PlatFile *cd = Open("CdRom0");
   ASSERT_NE(cd, nullptr);
   EXPECT_FALSE(PlatFile_DeviceIoControl(cd, PLAT_IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr,
                                         0, &returned));
   EXPECT_EQ(PlatError_GetLast(), ERROR_NOT_READY);
   uint8_t address[8] = {};
   ASSERT_TRUE(PlatFile_DeviceIoControl(cd, PLAT_IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address,
                                        sizeof address, &returned));
   EXPECT_EQ(std::vector<uint8_t>(address, address + 5), (std::vector<uint8_t>{8, 1, 0, 0, 0}));
   PlatFile_Close(cd);
}

/* A 328-byte INQUIRY request to path, target, LUN as the enumeration sends it. */
std::vector<uint8_t>
InquiryRequest(uint8_t path, uint8_t target, uint8_t lun)
{
   std::vector<uint8_t> request(328, 0);
   request[0] = 44;
   request[3] = path;
   request[4] = target;
   request[5] = lun;
   request[6] = 6;
   request[7] = 18;
   request[8] = 1;
   request[12] = 36;
   request[16] = 1;
   request[20] = 72;
   request[24] = 48;
   const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x24, 0};
   memcpy(request.data() + 28, cdb, 6);
   return request;
}

TEST_F(PlatDevNodeTest, PassThroughOnAPortReachesTheAddressedUnit)
{
   PlatFile *port = Open("SCSI2:");
   ASSERT_NE(port, nullptr);
   std::vector<uint8_t> request = InquiryRequest(0, 6, 1);
   uint32_t returned = 0;
   ASSERT_TRUE(PlatFile_DeviceIoControl(port, PLAT_IOCTL_SCSI_PASS_THROUGH, request.data(), 328,
                                        request.data(), 328, &returned));
   EXPECT_EQ(returned, 72u + 36u);
   EXPECT_EQ(request[12], 36);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(request.data()) + 80, 28),
             FakeDeviceTree::Inquiry("DELL", "Enclosure", "A04"));
   ASSERT_EQ(tree.commands.size(), 1u);
   EXPECT_EQ(tree.commands[0].node, "sg5");
   EXPECT_EQ(tree.commands[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 0x24, 0}));
   EXPECT_EQ(tree.commands[0].timeout, 1000u);
   EXPECT_EQ(tree.commands[0].length, 36u);
   EXPECT_EQ(tree.commands[0].direction, SG_DXFER_FROM_DEV);

   /* Nothing at that address; a port answers nothing else. */
   request = InquiryRequest(0, 9, 0);
   EXPECT_FALSE(PlatFile_DeviceIoControl(port, PLAT_IOCTL_SCSI_PASS_THROUGH, request.data(), 328,
                                         request.data(), 328, &returned));
   EXPECT_EQ(PlatError_GetLast(), ERROR_GEN_FAILURE);
   uint8_t address[8];
   EXPECT_FALSE(PlatFile_DeviceIoControl(port, PLAT_IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address,
                                         sizeof address, &returned));
   PlatFile_Close(port);
}

TEST_F(PlatDevNodeTest, PassThroughRequestsOutsideTheirBuffersAreRefused)
{
   PlatFile *tape = Open("Tape0");
   ASSERT_NE(tape, nullptr);
   struct {
      const char *what;
      size_t at;        /* 12, 20, 24: a 32-bit field; else a byte */
      uint32_t value;
      uint32_t outputLength;
   } const cases[] = {
      {"data past the output", 12, 512, 328},
      {"sense past the output", 24, 320, 328},
      {"data inside the header", 20, 8, 328},
      {"output shorter than the data", 0, 44, 100},
      {"no CDB", 6, 0, 328},
      {"CDB over 16 bytes", 6, 17, 328},
      {"wrong header length", 0, 40, 328},
   };
   for (const auto &c : cases) {
      std::vector<uint8_t> request = InquiryRequest(0, 0, 0);
      if (c.at == 12 || c.at == 20 || c.at == 24) {
         memcpy(request.data() + c.at, &c.value, 4);
      } else {
         request[c.at] = static_cast<uint8_t>(c.value);
      }
      uint32_t returned = 0;
      EXPECT_FALSE(PlatFile_DeviceIoControl(tape, PLAT_IOCTL_SCSI_PASS_THROUGH, request.data(),
                                            328, request.data(), c.outputLength, &returned))
         << c.what;
      EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER) << c.what;
   }
   EXPECT_TRUE(tree.commands.empty());
   PlatFile_Close(tape);
}

TEST_F(PlatDevNodeTest, ShareModesHoldBetweenOpensOfANode)
{
   PlatFile *held = Open("Tape0", 0);
   ASSERT_NE(held, nullptr);
   EXPECT_EQ(Open("tape0", PLAT_FILE_SHARE_READ), nullptr);
   EXPECT_EQ(PlatError_GetLast(), ERROR_SHARING_VIOLATION);
   PlatFile_Close(held);
   PlatFile *again = Open("tape0", PLAT_FILE_SHARE_READ);
   EXPECT_NE(again, nullptr);
   PlatFile_Close(again);
   ASSERT_EQ(chmod(tree.devfs("sg3").c_str(), 0), 0);
   if (geteuid() != 0) {
      EXPECT_EQ(Open("Scanner0"), nullptr);
      EXPECT_EQ(PlatError_GetLast(), ERROR_ACCESS_DENIED);
   }
}

TEST_F(PlatDevNodeTest, AnImageStandsInForItsPhysicalDrive)
{
   ASSERT_EQ(mkdir(root.path("devices").c_str(), 0700), 0);
   FakeDeviceTree::write(root.path("devices/PhysicalDrive0"), std::string(255 * 63 * 512 * 2, 'x'));
   PlatFile *drive = Open("PhysicalDrive0");
   ASSERT_NE(drive, nullptr);
   uint8_t geometry[24] = {};
   uint32_t returned = 0;
   ASSERT_TRUE(PlatFile_DeviceIoControl(drive, PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                        geometry, sizeof geometry, &returned));
   EXPECT_EQ(geometry[0], 2);
   PlatFile_Close(drive);
   EXPECT_TRUE(tree.commands.empty());
}

} // namespace
