/*
 * hostDeviceInfo_test.cpp --
 *
 *    Tests of the host-device enumeration over a scripted host: drive
 *    types, sound outputs, DOS device names and devices that answer the
 *    controls as the test says, and the registry's device maps in a
 *    temporary machine root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platFile.h"
#include "platform/platRegistry.h"
#include "platform/platVolume.h"
#include "testsupport/fakeDeviceTree.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// The defaults describe a device that opens and holds a medium but answers no other control. A
// plain ScriptDevice() therefore serves as the disk that is neither IDE nor SCSI, and as a SCSI
// port whose own entry gives no INQUIRY.
struct ScriptDevice {
   uint32_t openError = 0;        /* non-zero: the open fails with it */
   bool medium = true;
   bool smart = false;
   bool geometry = false;
   std::string inquiry;           /* 28 bytes of vendor, product, revision; "" no answer */
   // Copied into the reply at byte 12, the transfer length of the pass-through header. The default
   // of 36 equals the length the INQUIRY asks for; a smaller number plays a short answer.
   uint32_t transferred = 36;
   bool hasAddress = false;
   uint8_t address[5] = {};       /* port, bus, target, LUN */
};

// The whole scripted host. Whatever a test leaves out is absent: an unlisted drive letter has no
// root directory, and an unlisted path fails to open with ERROR_FILE_NOT_FOUND.
struct Script {
   std::map<std::string, uint32_t> driveTypes;
   std::vector<std::string> sounds;
   std::vector<std::string> dosNames;
   /* By path, or by path + "/bus/target/lun" for a port's targets. */
   std::map<std::string, ScriptDevice> devices;
   std::set<std::string> namedObjects;
   // Overwritten by each pass-through request before its answer is decided, so requests that fail
   // are recorded too. After an enumeration it holds the last request sent.
   std::vector<uint8_t> lastRequest;
};

// The access table is made of plain function pointers with no context argument, so the scripted
// functions reach the running test's script through this pointer. It is valid between the
// fixture's SetUp and TearDown.
Script *gScript = nullptr;

// Keeps the opened path rather than a pointer to the device, because Control needs the path both
// to find the device and to build the key of a target behind a port.
struct ScriptHandle {
   std::string path;
};

// Uses find() and not operator[], so asking for an unlisted letter does not add it to the script
// as type 0.
uint32_t
DriveType(const char *root)
{
   auto it = gScript->driveTypes.find(root);
   return it != gScript->driveTypes.end() ? it->second : PLAT_DRIVE_NO_ROOT_DIR;
}

uint32_t
WaveCount(void)
{
   return static_cast<uint32_t>(gScript->sounds.size());
}

bool
WaveName(uint32_t index, char name[32])
{
   // Cuts a longer name to 31 bytes and its NUL, the limit the access table promises. An index
   // past the list makes at() throw instead of reading out of bounds.
   snprintf(name, 32, "%s", gScript->sounds.at(index).c_str());
   return true;
}

// Builds the double-NUL list of QueryDosDevice and returns its length with the closing NUL. For
// "C:" and "CdRom0" the names take 3 and 7 bytes, the last NUL goes to offset 10 and the result is
// 11. With no names the result is 1.
uint32_t
DosNames(char *buffer, uint32_t size)
{
   uint32_t at = 0;
   for (const std::string &name : gScript->dosNames) {
      memcpy(buffer + at, name.c_str(), name.size() + 1);
      at += static_cast<uint32_t>(name.size() + 1);
   }
   buffer[at] = '\0';
   (void)size;
   return at + 1;
}

// Separates a device that is not there from one that is there but refuses: the disk test expects a
// log line for the second and none for the first. The handle returned is a new object that Close
// must free.
void *
Open(const char *path, uint32_t, uint32_t, uint32_t *error)
{
   auto it = gScript->devices.find(path);
   if (it == gScript->devices.end()) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
   }
   if (it->second.openError != 0) {
      *error = it->second.openError;
      return nullptr;
   }
   return new ScriptHandle{path};
}

// Finds the device again by the handle's path; at() succeeds because Open hands out handles just
// for paths in the script. An error code is set before the switch, so a false return has a
// non-zero error to go with it.
bool
Control(void *handle, uint32_t code, const void *input, uint32_t inputLength, void *output,
        uint32_t outputLength, uint32_t *returned, uint32_t *error)
{
   const std::string &path = static_cast<ScriptHandle *>(handle)->path;
   const ScriptDevice &device = gScript->devices.at(path);
   *error = 1;
   switch (code) {
   case HOSTDEV_IOCTL_STORAGE_CHECK_VERIFY:
      *error = 21;
      return device.medium;
   case HOSTDEV_SMART_RCV_DRIVE_DATA:
      // Answers a well-formed request and no other: byte 10 of the input is the ATA command
      // register, and 0xEC is IDENTIFY DEVICE. The 529 bytes of output are a 17-byte header and
      // one 512-byte sector.
      return device.smart && inputLength == 33 && outputLength == 529 &&
             static_cast<const uint8_t *>(input)[10] == 0xEC;
   case HOSTDEV_IOCTL_DISK_GET_DRIVE_GEOMETRY:
      // 24 bytes is the size of DISK_GEOMETRY: an 8-byte cylinder count and four 32-bit fields.
      return device.geometry && outputLength == 24;
   case HOSTDEV_IOCTL_SCSI_GET_ADDRESS: {
      if (!device.hasAddress) {
         return false;
      }
      uint8_t *out = static_cast<uint8_t *>(output);
      out[0] = 8;
      memcpy(out + 1, device.address, 4);
      *returned = 8;
      return true;
   }
   case HOSTDEV_IOCTL_SCSI_PASS_THROUGH: {
      const uint8_t *in = static_cast<const uint8_t *>(input);
      // Saved ahead of the checks below, so that a test can inspect the request whether or not it
      // is answered.
      gScript->lastRequest.assign(in, in + inputLength);
      const ScriptDevice *target = &device;
      // Bytes 3, 4 and 5 of the request are bus, target and LUN. A request to "\\.\SCSI1:" for bus
      // 0, target 3, LUN 1 looks for "\\.\SCSI1:/0/3/1". Without such an entry the opened device
      // itself answers, which is how CdRom0 or Tape1 reply under their own names.
      std::string key = path + "/" + std::to_string(in[3]) + "/" + std::to_string(in[4]) + "/" +
                        std::to_string(in[5]);
      if (gScript->devices.count(key) != 0) {
         target = &gScript->devices.at(key);
      }
      // An empty text stands for a target that does not respond. A reply buffer of the wrong size
      // is refused as well, so a changed request layout shows up as missing devices.
      if (target->inquiry.empty() || outputLength != HOSTDEV_SPT_SIZE) {
         return false;
      }
      uint8_t *out = static_cast<uint8_t *>(output);
      memcpy(out + 12, &target->transferred, 4);
      // Standard INQUIRY data has the vendor at byte 8, the product at 16 and the revision at 32,
      // hence the 8 added to the data offset. The 28 bytes of text end at byte 36, the full length
      // asked for.
      memcpy(out + HOSTDEV_SPT_DATA_OFFSET + 8, target->inquiry.data(),
             std::min<size_t>(28, target->inquiry.size()));
      *returned = HOSTDEV_SPT_SIZE;
      return true;
   }
   default:
      return false;
   }
}

void
Close(void *handle)
{
   delete static_cast<ScriptHandle *>(handle);
}

bool
NamedObject(const char *name)
{
   return gScript->namedObjects.count(name) != 0;
}

// Filled by position, so the order must follow the members of HostDeviceInfoAccess. The eight
// function types all differ, so swapping two entries does not compile.
const HostDeviceInfoAccess kScripted = {DriveType, WaveCount, WaveName, DosNames,
                                        Open,      Control,   Close,    NamedObject};

// Runs the enumerators against a script, while the registry calls go to the platform's registry.
// Each test gets a new fixture object and with it an empty script.
class HostDeviceInfoTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gScript = &script;
      HostDeviceInfo_SetAccess(&kScripted);
   }
   void TearDown() override
   {
      // The platform's table goes back in first, so that no scripted function is installed once
      // gScript is NULL.
      HostDeviceInfo_SetAccess(nullptr);
      gScript = nullptr;
   }

   /* Creates the volatile key HKLM\path and sets its string values. */
   void Key(const std::string &path, const std::vector<std::pair<std::string, std::string>> &values = {})
   {
      // Intermediate keys are not created one by one; tests pass deep paths and rely on the create
      // call to make the parents. A failed ASSERT leaves this helper but not the calling test,
      // which goes on to its own checks.
      HKEY key = nullptr;
      ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, &key, nullptr),
                0)
         << path;
      for (const auto &[name, data] : values) {
         // The length counts the closing NUL, as REG_SZ data does. An empty string is thus stored
         // as one byte, not as a value without data.
         ASSERT_EQ(Win32U_RegSetValueEx(key, name.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const uint8_t *>(data.c_str()),
                                    static_cast<uint32_t>(data.size() + 1)),
                   0);
      }
      PlatReg_CloseKey(key);
   }

   TempRoot root;
   Script script;
};

// Owns copies of a record's strings, so results can be compared and printed after the list is
// freed. A NULL longName becomes "", which means the two cannot be told apart here.
struct Listed {
   std::string name, path, longName;
   // An int and not the record's uint8_t, which a stream would print as a character.
   int scsi;
   bool operator==(const Listed &o) const
   {
      return name == o.name && path == o.path && longName == o.longName && scsi == o.scsi;
   }
};

// GoogleTest finds this by argument-dependent lookup and prints both lists readably when a
// comparison fails.
std::ostream &
operator<<(std::ostream &os, const Listed &l)
{
   return os << "{" << l.name << ", " << l.path << ", " << l.longName << ", " << l.scsi << "}";
}

/* The list's records, freeing the list. */
std::vector<Listed>
Take(HostDeviceRecord *list)
{
   // The strings are copied before the list is freed. A NULL list gives an empty vector, but a
   // record's name and path must not be NULL, since std::string cannot be built from NULL. The
   // caller's own pointer still holds the freed address afterwards.
   std::vector<Listed> out;
   for (HostDeviceRecord *r = list; r != nullptr; r = HostDeviceRecord_Next(r)) {
      out.push_back({r->name, r->path, r->longName != nullptr ? r->longName : "",
                     HostDeviceRecord_IsScsi(r)});
   }
   HostDeviceInfo_FreeList(list);
   return out;
}

std::string
Inquiry(const char *vendor, const char *product, const char *revision)
{
   // 8 + 16 + 4 bytes and the NUL make 29. Each field is padded with blanks and cut at its width,
   // as in real INQUIRY data: "Pelqar IDE CDR10" fills its 16 bytes exactly, while "HP" gets six
   // blanks.
   char text[29];
   snprintf(text, sizeof text, "%-8.8s%-16.16s%-4.4s", vendor, product, revision);
   return text;
}

} // namespace

TEST(HostDeviceRecord, AListIsWalkedToItsLastRecord)
{
   // The records live on the stack and own no strings, so they must not be passed to
   // HostDeviceInfo_FreeList.
   HostDeviceRecord last = {nullptr, 0, nullptr, nullptr, nullptr};
   HostDeviceRecord middle = {&last, 1, nullptr, nullptr, nullptr};
   HostDeviceRecord first = {&middle, 0, nullptr, nullptr, nullptr};
   EXPECT_EQ(HostDeviceRecord_Next(&first), &middle);
   EXPECT_EQ(HostDeviceRecord_Next(&middle), &last);
   EXPECT_EQ(HostDeviceRecord_Next(&last), nullptr);
   EXPECT_EQ(HostDeviceRecord_IsScsi(&first), 0);
   EXPECT_EQ(HostDeviceRecord_IsScsi(&middle), 1);
}

TEST(HostDeviceRecord, TheScsiByteIsReturnedUnchanged)
{
   // A value other than 0 or 1 shows that the byte is passed through and not reduced to a truth
   // value.
   HostDeviceRecord odd = {nullptr, 0x7f, nullptr, nullptr, nullptr};
   EXPECT_EQ(HostDeviceRecord_IsScsi(&odd), 0x7f);
}

TEST_F(HostDeviceInfoTest, DrivesAndSoundOutputs)
{
   // C: is removable but must not be listed, because floppies are looked for on A: and B: alone;
   // G: is fixed and belongs to neither list. The CD-ROMs are expected in letter order.
   script.driveTypes = {{"A:\\", PLAT_DRIVE_REMOVABLE}, {"B:\\", PLAT_DRIVE_REMOVABLE},
                        {"C:\\", PLAT_DRIVE_REMOVABLE}, {"F:\\", PLAT_DRIVE_CDROM},
                        {"E:\\", PLAT_DRIVE_CDROM},     {"Z:\\", PLAT_DRIVE_CDROM},
                        {"G:\\", PLAT_DRIVE_FIXED}};
   script.sounds = {"HDA Intel PCH", "USB Audio"};
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"E:", "E:", "", 0}, {"F:", "F:", "", 0},
                                              {"Z:", "Z:", "", 0}}));
   ASSERT_TRUE(HostDeviceInfo_FindHostFloppies(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"A:", "A:", "", 0}, {"B:", "B:", "", 0}}));
   ASSERT_TRUE(HostDeviceInfo_FindHostSoundDevices(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"HDA Intel PCH", "HDA Intel PCH", "", 0},
                                              {"USB Audio", "USB Audio", "", 0}}));
   script.sounds.clear();
   ASSERT_TRUE(HostDeviceInfo_FindHostSoundDevices(0, &list));
   // The variable still held the address freed by Take, so this also shows that the enumerator
   // clears the output itself when it finds nothing.
   EXPECT_EQ(list, nullptr);
}

TEST_F(HostDeviceInfoTest, SerialPortsFromTheDeviceMapOrTheAdapters)
{
   HostDeviceRecord *list = nullptr;
   // With no SERIALCOMM key yet, the ports must come from the adapter keys. Two adapters are used
   // to show that the walk does not stop at the first.
   Key("HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0\\SerialController\\0",
       {{"Identifier", "COM3"}});
   Key("HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\1\\SerialController\\0",
       {{"Identifier", "COM4"}});
   ASSERT_TRUE(HostDeviceInfo_FindHostSerialPorts(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"COM3", "COM3", "", 0}, {"COM4", "COM4", "", 0}}));

   // Once the device map exists it replaces the adapters as the source: COM3 and COM4 are still in
   // the registry but are no longer expected. The empty value must be skipped.
   Key("HARDWARE\\DEVICEMAP\\SERIALCOMM",
       {{"\\Device\\Serial0", "COM1"}, {"\\Device\\Empty", ""}, {"\\Device\\Serial1", "COM2"}});
   HKEY map = nullptr;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                             KEY_ALL_ACCESS, &map), 0);
   uint32_t number = 7;
   // Written directly because Key stores strings only. A value that is not a string must be passed
   // over without ending the enumeration.
   ASSERT_EQ(PlatReg_SetValue(map, "\\Device\\Number", REG_DWORD,
                              reinterpret_cast<uint8_t *>(&number), 4), 0);
   PlatReg_CloseKey(map);
   ASSERT_TRUE(HostDeviceInfo_FindHostSerialPorts(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"COM1", "COM1", "", 0}, {"COM2", "COM2", "", 0}}));
}

TEST_F(HostDeviceInfoTest, NoSerialSourceAndNoParallelMapFail)
{
   // An impossible pointer, so the NULL check below proves that a failing call also clears the
   // output.
   HostDeviceRecord *list = reinterpret_cast<HostDeviceRecord *>(1);
   EXPECT_FALSE(HostDeviceInfo_FindHostSerialPorts(0, &list));
   EXPECT_EQ(list, nullptr);
   LogCapture log;
   EXPECT_FALSE(HostDeviceInfo_FindHostParallelPorts(0, &list));
   EXPECT_TRUE(log.Has("HostDeviceInfo: Failed to enumerate host parallel ports via the "
                       "registry. Could not open device map parallel port registry key.\n"));
}

TEST_F(HostDeviceInfoTest, ParallelPortsNeedBothPrefixes)
{
   // Only the first entry passes. The second has the wrong value name, and the third has data
   // whose prefix differs in case, so the match is case-sensitive. The listed name is the data
   // without its prefix: "\DosDevices\LPT1" gives "LPT1".
   Key("HARDWARE\\DEVICEMAP\\PARALLEL PORTS", {{"\\Device\\Parallel0", "\\DosDevices\\LPT1"},
                                               {"\\Device\\Other0", "\\DosDevices\\LPT2"},
                                               {"\\Device\\Parallel1", "\\dosdevices\\LPT3"}});
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostParallelPorts(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"LPT1", "LPT1", "", 0}}));
}

TEST_F(HostDeviceInfoTest, PhysicalDisksIdeScsiOrNeither)
{
   // Drive 0 answers IDENTIFY and counts as IDE; drive 1 answers just the geometry and counts as
   // SCSI. Drive 3 would pass as IDE but has no medium, so it is left out without a log line.
   // Drive 63 is the last number tried and shows that gaps do not end the scan.
   script.devices["\\\\.\\PhysicalDrive0"].smart = true;
   script.devices["\\\\.\\PhysicalDrive1"].geometry = true;
   script.devices["\\\\.\\PhysicalDrive2"] = ScriptDevice();
   script.devices["\\\\.\\PhysicalDrive3"].medium = false;
   script.devices["\\\\.\\PhysicalDrive3"].smart = true;
   script.devices["\\\\.\\PhysicalDrive4"].openError = 5;
   script.devices["\\\\.\\PhysicalDrive63"].geometry = true;
   LogCapture log;
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"PhysicalDrive0", "\\\\.\\PhysicalDrive0", "", 0},
                                              {"PhysicalDrive1", "\\\\.\\PhysicalDrive1", "", 1},
                                              {"PhysicalDrive63", "\\\\.\\PhysicalDrive63", "", 1}}));
   EXPECT_TRUE(log.Has("HostDeviceInfo_FindHostDisks: \\\\.\\PhysicalDrive2 is neither SCSI nor "
                       "IDE. Error: "));
   EXPECT_TRUE(log.Has("HostDeviceInfo_FindHostDisks: CreateFile \\\\.\\PhysicalDrive4 failed: "));
   // A missing drive is the normal case for most numbers and must not fill the log.
   EXPECT_FALSE(log.Has("PhysicalDrive5"));
   EXPECT_FALSE(log.Has("PhysicalDrive3"));
}

TEST_F(HostDeviceInfoTest, ScsiDevicesByDosNameAndRegistryWalk)
{
   const std::string port = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 1";
   // The device answers with the single byte 0xE9, while the registry and the listed name use
   // UTF-8, where the same letter is C3 A9. The converted text is therefore 29 bytes long, not 28,
   // and the comparison with the registry has to allow for that.
   const std::string tape = Inquiry("HP", "Ultrium 5", "Z6\xE9");
   const std::string tapeUtf8 = Inquiry("HP", "Ultrium 5", "").substr(0, 24) + "Z6\xC3\xA9 ";
   /* Tape1 answers and carries its address: its LUN is not listed again. */
   Key(port, {{"Driver", "atapi"}});
   // The adapter's own entry beside the targets is expected: it is skipped, and unlike "Odd Entry"
   // below it must not be logged.
   Key(port + "\\Scsi Bus 0\\Initiator Id 7");
   Key(port + "\\Scsi Bus 0\\Target Id 3\\Logical Unit Id 0",
       {{"Identifier", tapeUtf8}, {"DeviceName", "Tape1"}});
   Key(port + "\\Scsi Bus 0\\Target Id 3\\Logical Unit Id 1",
       {{"Identifier", Inquiry("ACME", "Changer", "1.0")}});
   Key(port + "\\Scsi Bus 0\\Target Id 4\\Logical Unit Id 0",
       {{"Identifier", Inquiry("ACME", "Scanner", "2.0")}});
   // The target answers "ACME", "Other", "1", which does not match this identifier, so it must not
   // be listed.
   Key(port + "\\Scsi Bus 0\\Target Id 5\\Logical Unit Id 0", {{"Identifier", "Mismatch"}});
   Key(port + "\\Scsi Bus 1\\Target Id 3\\Logical Unit Id 0",
       {{"Identifier", Inquiry("ACME", "Disk", "3.0")}});
   Key(port + "\\Scsi Bus 1\\Odd Entry");
   Key("HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0",
       {{"Identifier", "Pelqar Busy Tape"}, {"DeviceName", "Tape0"}});
   Key("HARDWARE\\DEVICEMAP\\Scsi\\Other Port");

   // Their order sets the order of the first part of the list. C: and COM1 are not names of SCSI
   // devices; COM1 even answers the INQUIRY, so leaving it out depends on the name and not on the
   // reply.
   script.dosNames = {"C:", "CdRom0", "Tape0", "CdRom1", "Tape1", "Scanner9", "COM1"};
   script.devices["\\\\.\\CdRom0"].inquiry = Inquiry("NECPELQR", "Pelqar IDE CDR10", "1.00");
   script.devices["\\\\.\\Tape0"].openError = ERROR_SHARING_VIOLATION;
   // A CD-ROM in use is listed all the same. No registry unit names CdRom1 as its device, so its
   // long name falls back to "CdRom1".
   script.devices["\\\\.\\CdRom1"].openError = ERROR_SHARING_VIOLATION;
   ScriptDevice &tape1 = script.devices["\\\\.\\Tape1"];
   tape1.inquiry = tape;
   tape1.hasAddress = true;
   memcpy(tape1.address, "\x01\x00\x03\x00", 4);
   // Answers the INQUIRY but has neither an address nor a registry entry, and is expected to be
   // left out. CdRom0 is in the same position and is expected to be listed.
   script.devices["\\\\.\\Scanner9"].inquiry = Inquiry("NONE", "Unregistered", "0");
   script.devices["\\\\.\\COM1"].inquiry = Inquiry("X", "Y", "Z");
   script.devices["\\\\.\\SCSI1:"] = ScriptDevice();
   script.devices["\\\\.\\SCSI1:/0/3/0"].inquiry = tape;
   script.devices["\\\\.\\SCSI1:/0/3/1"].inquiry = Inquiry("ACME", "Changer", "1.0");
   script.devices["\\\\.\\SCSI1:/0/4/0"].inquiry = Inquiry("ACME", "Scanner", "2.0");
   script.devices["\\\\.\\SCSI1:/0/5/0"].inquiry = Inquiry("ACME", "Other", "1");
   script.devices["\\\\.\\SCSI1:/1/3/0"].inquiry = Inquiry("ACME", "Disk", "3.0");

   // Devices with a DOS name come first, then those found through their port. A port name leaves
   // out what is zero: bus 0, target 4, LUN 0 is "SCSI1:4", LUN 1 of target 3 adds ":1", and on
   // bus 1 all the numbers are written, as in "SCSI1:1:3:0".
   const std::vector<Listed> withoutTape0 = {
      {"CdRom0", "CdRom0", Inquiry("NECPELQR", "Pelqar IDE CDR10", "1.00"), 0},
      {"CdRom1", "CdRom1", "CdRom1", 0},
      {"Tape1", "Tape1", tapeUtf8, 0},
      {"SCSI1:3:1", "SCSI1:3:1", Inquiry("ACME", "Changer", "1.0"), 0},
      {"SCSI1:4", "SCSI1:4", Inquiry("ACME", "Scanner", "2.0"), 0},
      {"SCSI1:1:3:0", "SCSI1:1:3:0", Inquiry("ACME", "Disk", "3.0"), 0},
   };
   LogCapture log;
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostSCSIDevices(0, &list));
   EXPECT_EQ(Take(list), withoutTape0);
   EXPECT_TRUE(log.Has("SCSI Detect: Unexpected SCSI port "
                       "\"HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\Scsi\\Other Port\".\n"));
   EXPECT_TRUE(log.Has("SCSI Detect: Unexpected SCSI target \"HKEY_LOCAL_MACHINE\\" + port +
                       "\\Scsi Bus 1\\Odd Entry\".\n"));
   EXPECT_FALSE(log.Has("Initiator"));
   EXPECT_TRUE(log.Has("HostDeviceInfoEnumDevicesViaDosQuery: Could not get SCSI Address for "
                       "device CdRom0\n"));
   EXPECT_TRUE(log.Has("SCSI Detect: Could not find \"Identifier\" in registry key "
                       "\"HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0"));

   /* The last INQUIRY as the port saw it: bus 1, target 3, LUN 0. */
   const std::vector<uint8_t> &request = script.lastRequest;
   // Bus 1 is walked after bus 0, and "\\.\SCSI2:" is not scripted, so no later request replaces
   // this one. The size is that of the whole block: header, sense area and data.
   ASSERT_EQ(request.size(), 328u);
   EXPECT_EQ(request[0], 44);
   EXPECT_EQ(request[3], 1);
   EXPECT_EQ(request[4], 3);
   EXPECT_EQ(request[5], 0);
   EXPECT_EQ(request[6], 6);
   EXPECT_EQ(request[7], 18);
   EXPECT_EQ(request[8], 1);
   uint32_t fields[4];
   // Copied out because the vector's bytes should not be read through a uint32_t pointer. The four
   // fields from byte 12 are transfer length, timeout in seconds, data offset and sense offset.
   memcpy(fields, request.data() + 12, sizeof fields);
   EXPECT_EQ(fields[0], 36u);
   EXPECT_EQ(fields[1], 1u);
   EXPECT_EQ(fields[2], 72u);
   EXPECT_EQ(fields[3], 48u);
   // The command block starts at byte 28: INQUIRY (0x12) with an allocation length of 0x24, which
   // is the 36 of the transfer length above.
   EXPECT_EQ(std::vector<uint8_t>(request.begin() + 28, request.begin() + 34),
             (std::vector<uint8_t>{0x12, 0x00, 0x00, 0x00, 0x24, 0x00}));

   /* A busy tape is listed while a VM process holds its semaphore. */
   script.namedObjects.insert("__Pelqar_tape0");
   ASSERT_TRUE(HostDeviceInfo_FindHostSCSIDevices(0, &list));
   std::vector<Listed> withTape0 = withoutTape0;
   // Position 1 because Tape0 is the second SCSI name among the DOS names. It cannot be opened for
   // an INQUIRY, so its long name comes from the registry unit that names it.
   withTape0.insert(withTape0.begin() + 1, {"Tape0", "Tape0", "Pelqar Busy Tape", 0});
   EXPECT_EQ(Take(list), withTape0);
}

TEST_F(HostDeviceInfoTest, ShortInquiryIsLoggedAndKept)
{
   script.dosNames = {"CdRom0"};
   script.devices["\\\\.\\CdRom0"].inquiry = Inquiry("A", "B", "C");
   // 20 of the 36 bytes requested: the shortfall is logged, but the device must stay in the list.
   script.devices["\\\\.\\CdRom0"].transferred = 20;
   LogCapture log;
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostSCSIDevices(0, &list));
   EXPECT_EQ(Take(list).size(), 1u);
   EXPECT_TRUE(log.Has("Inquiry: expected 36 bytes, got 20.\n"));
}

TEST(HostDeviceInfo, TheNotifySlotHoldsOneTable)
{
   int table = 0;
   HostDeviceInfo_SetNotifyTable(&table);
   EXPECT_EQ(HostDeviceInfo_GetNotifyTable(), &table);
   // The slot is shared by the whole process, so it must not be left pointing at this test's local
   // variable.
   HostDeviceInfo_ClearNotifyTable();
   EXPECT_EQ(HostDeviceInfo_GetNotifyTable(), nullptr);
   EXPECT_TRUE(HostDeviceInfo_RawDeviceSupported());
}

namespace {

/* The platform's own facilities over a fake sysfs and devfs with a scripted device. */
class HostDeviceInfoOnAFakeHostTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      HostDeviceInfo_SetAccess(nullptr);
      // Drive letters come from links named by letter in this directory: "e" leads to the optical
      // drive and "a" to the floppy, which gives E: and A: in the tests.
      ASSERT_EQ(mkdir(root.path("drives").c_str(), 0700), 0);
      ASSERT_EQ(symlink(tree.devfs("sr0").c_str(), root.path("drives/e").c_str()), 0);
      ASSERT_EQ(symlink(tree.devfs("fd0").c_str(), root.path("drives/a").c_str()), 0);
   }

   // Must stay ahead of tree, whose initializer uses root.path(): members are built in the order
   // of declaration and destroyed in reverse.
   TempRoot root;
   FakeDeviceTree tree{root.path()};
};

} // namespace

TEST_F(HostDeviceInfoOnAFakeHostTest, EveryListComesFromTheTree)
{
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"E:", "E:", "", 0}}));
   ASSERT_TRUE(HostDeviceInfo_FindHostFloppies(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"A:", "A:", "", 0}}));
   ASSERT_TRUE(HostDeviceInfo_FindHostSerialPorts(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"COM1", "COM1", "", 0}}));
   ASSERT_TRUE(HostDeviceInfo_FindHostParallelPorts(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"LPT1", "LPT1", "", 0}}));
   ASSERT_TRUE(HostDeviceInfo_FindHostSoundDevices(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"ALC892 Analog", "ALC892 Analog", "", 0},
                                              {"HDMI 0", "HDMI 0", "", 0}}));

   /* The SATA disk answers ATA IDENTIFY; the virtio disk only the geometry. */
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(0, &list));
   EXPECT_EQ(Take(list), (std::vector<Listed>{{"PhysicalDrive0", "\\\\.\\PhysicalDrive0", "", 0},
                                              {"PhysicalDrive1", "\\\\.\\PhysicalDrive1", "", 1}}));

   /*
    * By DOS name: every unit with a device name that answers the INQUIRY
    * (the virtio disk does not); then the processor unit, which has none,
    * through its port.
    */
   tree.commands.clear();
   ASSERT_TRUE(HostDeviceInfo_FindHostSCSIDevices(0, &list));
   // Here a disk's path is the bare "PhysicalDrive0", whereas HostDeviceInfo_FindHostDisks gives
   // the same disk as "\\.\PhysicalDrive0".
   EXPECT_EQ(Take(list),
             (std::vector<Listed>{
                {"PhysicalDrive0", "PhysicalDrive0", FakeDeviceTree::Inquiry("ATA", "Disk One", "1.0"), 0},
                {"CdRom0", "CdRom0", FakeDeviceTree::Inquiry("HL-DT-ST", "DVDRAM GH24NSD1", "LG00"), 0},
                {"Tape0", "Tape0", FakeDeviceTree::Inquiry("HP", "Ultrium 5-SCSI", "Z6ED"), 0},
                {"Scanner0", "Scanner0", FakeDeviceTree::Inquiry("EPSON", "Scanner GT", "1.01"), 0},
                {"Changer0", "Changer0", FakeDeviceTree::Inquiry("QUANTUM", "Scalar i40", "800G"), 0},
                {"SCSI2:6:1", "SCSI2:6:1", FakeDeviceTree::Inquiry("DELL", "Enclosure", "A04"), 0},
             }));
   // Stops the test before back() is called on an empty list, which would be undefined.
   ASSERT_FALSE(tree.commands.empty());
   const FakeDeviceTree::Command &last = tree.commands.back();
   EXPECT_EQ(last.node, "sg5");
   EXPECT_EQ(last.cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 0x24, 0}));
   EXPECT_EQ(last.length, 36u);
   // In milliseconds, matching the timeout of 1 second in the pass-through request.
   EXPECT_EQ(last.timeout, 1000u);
}

TEST_F(HostDeviceInfoOnAFakeHostTest, ABusyCdRomIsListedAndABusyTapeIsNot)
{
   // Share mode 0 keeps both devices to this test, so the enumerator's own opens fail while these
   // handles are held.
   PlatFile *cd = PlatFile_Create("\\\\.\\CdRom0", PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0);
   PlatFile *tape = PlatFile_Create("\\\\.\\Tape0", PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(cd, nullptr);
   ASSERT_NE(tape, nullptr);
   HostDeviceRecord *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostSCSIDevices(0, &list));
   std::vector<std::string> names;
   for (const Listed &l : Take(list)) {
      names.push_back(l.name);
      if (l.name == "CdRom0") {
         /* Its long name from the registry unit whose device name it is. */
         EXPECT_EQ(l.longName, FakeDeviceTree::Inquiry("HL-DT-ST", "DVDRAM GH24NSD1", "LG00"));
      }
   }
   EXPECT_EQ(names, (std::vector<std::string>{"PhysicalDrive0", "CdRom0", "Scanner0", "Changer0",
                                              "SCSI2:6:1"}));

   /* While a VM process holds the tape's semaphore it is listed too. */
   PlatHandle held = PlatEvent_Create(false, false, "__Pelqar_tape0");
   ASSERT_NE(held, 0u);
   ASSERT_TRUE(HostDeviceInfo_FindHostSCSIDevices(0, &list));
   names.clear();
   for (const Listed &l : Take(list)) {
      names.push_back(l.name);
      if (l.name == "Tape0") {
         EXPECT_EQ(l.longName, FakeDeviceTree::Inquiry("HP", "Ultrium 5-SCSI", "Z6ED"));
      }
   }
   EXPECT_EQ(names, (std::vector<std::string>{"PhysicalDrive0", "CdRom0", "Tape0", "Scanner0",
                                              "Changer0", "SCSI2:6:1"}));
   PlatHandle_Close(held);
   PlatFile_Close(cd);
   PlatFile_Close(tape);
}

namespace {

/* The platform's table with its opens and closes counted. */
struct Counted {
   int opens = 0, closes = 0;
} gCounted;

void *
CountedOpen(const char *path, uint32_t access, uint32_t shareMode, uint32_t *error)
{
   void *handle = HostDeviceInfo_PlatformAccess()->open(path, access, shareMode, error);
   // Failed opens are not counted, since they leave nothing to close.
   gCounted.opens += handle != nullptr ? 1 : 0;
   return handle;
}

void
CountedClose(void *handle)
{
   gCounted.closes++;
   HostDeviceInfo_PlatformAccess()->close(handle);
}

} // namespace

TEST_F(HostDeviceInfoOnAFakeHostTest, EveryDeviceOpenedIsClosed)
{
   // Starts from a copy of the platform's table and replaces two members, so the real opens and
   // closes still take place.
   HostDeviceInfoAccess counted = *HostDeviceInfo_PlatformAccess();
   counted.open = CountedOpen;
   counted.close = CountedClose;
   // The counters are global and would otherwise keep the numbers of an earlier run in the same
   // process.
   gCounted = Counted();
   HostDeviceInfo_SetAccess(&counted);
   /* A medium-less disk, a disk that answers neither probe, a device held elsewhere. */
   tree.devices["sda"].size = 0;
   tree.devices["vda"].geometry = false;
   PlatFile *cd = PlatFile_Create("\\\\.\\CdRom0", PLAT_GENERIC_READ, 0, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(cd, nullptr);
   bool (*const finders[])(int, HostDeviceRecord **) = {
      HostDeviceInfo_FindHostCDROMs,     HostDeviceInfo_FindHostFloppies,
      HostDeviceInfo_FindHostSoundDevices, HostDeviceInfo_FindHostSerialPorts,
      HostDeviceInfo_FindHostParallelPorts, HostDeviceInfo_FindHostDisks,
      HostDeviceInfo_FindHostSCSIDevices,
   };
   for (auto find : finders) {
      HostDeviceRecord *list = nullptr;
      // EXPECT and not ASSERT, so a failure still reaches the line that takes the local table out
      // of use before it goes out of scope.
      EXPECT_TRUE(find(0, &list));
      HostDeviceInfo_FreeList(list);
   }
   HostDeviceInfo_SetAccess(nullptr);
   PlatFile_Close(cd);
   // Without this check the comparison below would also pass at 0 and 0, with no device opened at
   // all.
   EXPECT_GT(gCounted.opens, 0);
   EXPECT_EQ(gCounted.opens, gCounted.closes);
}

TEST_F(HostDeviceInfoOnAFakeHostTest, UnreadableNodesAreSkipped)
{
   ASSERT_EQ(chmod(tree.devfs("sda").c_str(), 0), 0);
   ASSERT_EQ(chmod(tree.devfs("vda").c_str(), 0), 0);
   // Root is not bound by permission bits, so the opens would succeed and there would be nothing
   // to test.
   if (geteuid() == 0) {
      GTEST_SKIP() << "root opens every node";
   }
   LogCapture log;
   HostDeviceRecord *list = nullptr;
   // Still true although both disks fail to open: a device that cannot be opened costs a log line
   // and its place in the list, not the whole call.
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(0, &list));
   EXPECT_EQ(list, nullptr);
   EXPECT_TRUE(log.Has("HostDeviceInfo_FindHostDisks: CreateFile \\\\.\\PhysicalDrive0 failed: "));
   EXPECT_TRUE(log.Has("HostDeviceInfo_FindHostDisks: CreateFile \\\\.\\PhysicalDrive1 failed: "));
}
