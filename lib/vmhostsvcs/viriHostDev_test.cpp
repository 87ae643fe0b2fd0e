/*
 * viriHostDev_test.cpp --
 *
 *    Tests of the host's device list "dev/#": what start-up publishes from
 *    a scripted host and, through the platform's own device sources, from
 *    a fake host tree (against a golden dump), "scsi.skipProbing", and the
 *    device-change handlers with removal by class, name and path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "platform/platVolume.h"
#include "testHelpers/viriHostFixture.h"
#include "testsupport/fakeDeviceTree.h"
#include "testsupport/logCapture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

// Only the first letter of the root counts: 'E' is a CD-ROM drive, 'A' a removable one, and every
// other letter has no root directory. The "E:" and "A:" entries of the start-up list rest on this.
uint32_t
DriveType(const char *root)
{
   return root[0] == 'E' ? PLAT_DRIVE_CDROM : root[0] == 'A' ? PLAT_DRIVE_REMOVABLE
                                                            : PLAT_DRIVE_NO_ROOT_DIR;
}

uint32_t WaveCount(void) { return 1; }

// Gives the same name whatever the index. The parameter is really a pointer, so the size has to be
// written out as 32; sizeof name would give the size of a pointer.
bool
WaveName(uint32_t, char name[32])
{
   snprintf(name, 32, "Speakers");
   return true;
}

uint32_t NoDosNames(char *, uint32_t) { return 0; }

// Refuses every open. The reason goes out through the error parameter, so it has to be set before
// the null return.
void *
Missing(const char *, uint32_t, uint32_t, uint32_t *error)
{
   *error = 2;
   return nullptr;
}

bool
NoControl(void *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *, uint32_t *error)
{
   *error = 1;
   return false;
}

void NoClose(void *) {}
bool NoObject(const char *) { return false; }

// Filled by position, so the order must follow the members of HostDeviceInfoAccess. It has static
// storage because SetUp installs its address, which has to stay valid until TearDown takes it out
// again.
const HostDeviceInfoAccess kHost = {DriveType, WaveCount, WaveName, NoDosNames,
                                    Missing,   NoControl, NoClose,  NoObject};

struct Element {
   std::string name, path, devClass, subclass, longName;
   bool operator==(const Element &o) const
   {
      return name == o.name && path == o.path && devClass == o.devClass &&
             subclass == o.subclass && longName == o.longName;
   }
};

// Gives readable failure messages through PrintToString. It has to stay in the namespace of
// Element, or argument-dependent lookup no longer finds it.
std::ostream &
operator<<(std::ostream &os, const Element &e)
{
   return os << "{" << e.name << ", " << e.path << ", " << e.devClass << ", " << e.subclass
             << ", " << e.longName << "}";
}

HostDeviceRecord *
Record(const char *name, const char *path, bool scsi, const char *longName = nullptr)
{
   HostDeviceRecord *r = static_cast<HostDeviceRecord *>(calloc(1, sizeof *r));
   r->name = strdup(name);
   r->path = strdup(path);
   r->longName = longName != nullptr ? strdup(longName) : nullptr;
   r->isScsi = scsi;
   return r;
}

class ViriHostDevTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      // The scripted host and the registry keys below have to be in place before a test calls
      // Start, since start-up is what reads them.
      HostDeviceInfo_SetAccess(&kHost);
      HKEY key = nullptr;
      ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &key, nullptr), 0);
      // The size counts the terminating NUL: four characters of "COM1" plus one.
      Win32U_RegSetValueEx(key, "\\Device\\Serial0", 0, REG_SZ, (const uint8_t *)"COM1", 5);
      PlatReg_CloseKey(key);
      ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS",
                                  nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, &key, nullptr), 0);
      // 17 is the 12 characters of "\DosDevices\", the 4 of "LPT1" and the NUL. The device is
      // expected in the list as plain "LPT1", without the prefix.
      Win32U_RegSetValueEx(key, "\\Device\\Parallel0", 0, REG_SZ, (const uint8_t *)"\\DosDevices\\LPT1",
                       17);
      PlatReg_CloseKey(key);
   }
   // The base fixture goes first, so the scripted host is still installed while it shuts down; the
   // reset then keeps kHost from leaking into the next test.
   void TearDown() override
   {
      ViriHostFixture::TearDown();
      HostDeviceInfo_SetAccess(nullptr);
   }

   // Reads the list back in array order. Each element path already ends in '/', so node names are
   // appended directly.
   std::vector<Element> Devices()
   {
      std::vector<Element> out;
      for (const std::string &e : VIRIArrayElements(reader, hostPath + "dev/#")) {
         Element el = {Get(e + "name"), Get(e + "path"), Get(e + "class"), "", ""};
         el.subclass = Get(e + "class/" + el.devClass + "/subclass");
         el.longName = Get(e + "class/scsiDev/subclass/generic/longName");
         out.push_back(el);
      }
      return out;
   }

   // Null while no handlers are installed, as in configuration-file mode or after Stop, so check
   // it before use.
   VIRIHostDevList *Table()
   {
      return static_cast<VIRIHostDevList *>(HostDeviceInfo_GetNotifyTable());
   }
};

const char *const N = "<none>";

} // namespace

TEST_F(ViriHostDevTest, StartUpPublishesEveryKindAndTheHandlersAddAndRemove)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   std::vector<Element> expected = {
      {"E:", "E:", "ideDev", "cdrom", N},   {"A:", "A:", "floppy", N, N},
      {"Speakers", "Speakers", "audio", N, N}, {"COM1", "COM1", "serial", N, N},
      {"LPT1", "LPT1", "parallel", N, N},
   };
   EXPECT_EQ(Devices(), expected);

   VIRIHostDevList *table = Table();
   ASSERT_NE(table, nullptr);
   // The record's SCSI flag picks the class of a disk, here scsiDev. Generic SCSI devices are
   // expected under scsiDev although their records carry false.
   table->diskAdd(table->data, Record("PhysicalDrive1", "\\\\.\\PhysicalDrive1", true));
   table->genericScsiAdd(table->data, Record("SCSI1:3", "SCSI1:3", false, "ACME Tape 1.0"));
   table->genericScsiAdd(table->data, Record("Tape0", "Tape0", false));
   table->cdromAdd(table->data, Record("F:", "F:", false));
   // Same name as the previous record but another path: this makes a second element and does not
   // replace the first.
   table->cdromAdd(table->data, Record("F:", "G:", false));
   expected.push_back({"PhysicalDrive1", "\\\\.\\PhysicalDrive1", "scsiDev", "disk", N});
   expected.push_back({"SCSI1:3", "SCSI1:3", "scsiDev", "generic", "ACME Tape 1.0"});
   expected.push_back({"Tape0", "Tape0", "scsiDev", "generic", N});
   expected.push_back({"F:", "F:", "ideDev", "cdrom", N});
   expected.push_back({"F:", "G:", "ideDev", "cdrom", N});
   // The changes need not have reached the reader yet, so the list is pumped until it matches.
   // Order counts: new elements are expected at the end.
   EXPECT_TRUE(PumpUntil([&] { return Devices() == expected; })) << ::testing::PrintToString(Devices());

   /* With a path only the matching element goes; a path that matches none removes nothing. */
   ASSERT_EQ(VIRIHostDevices_RemoveDevice(reader, hostPath.c_str(), "IDEDEV", "CDROM", "f:",
                                          "g:"), 0);
   expected.pop_back();
   EXPECT_TRUE(PumpUntil([&] { return Devices() == expected; })) << ::testing::PrintToString(Devices());
   // Puts "G:" back so that two drives named "F:" exist again. The removal that follows names a
   // path neither of them has, so both must survive.
   table->cdromAdd(table->data, Record("F:", "G:", false));
   table->cdromRemove(table->data, Record("F:", "whatever", false));
   expected.push_back({"F:", "G:", "ideDev", "cdrom", N});
   EXPECT_TRUE(PumpUntil([&] { return Devices() == expected; })) << ::testing::PrintToString(Devices());
   table->cdromRemove(table->data, Record("F:", "G:", false));
   expected.pop_back();
   /* The wrong class or subclass removes nothing. */
   table->diskRemove(table->data, Record("PhysicalDrive1", "\\\\.\\PhysicalDrive1", false));
   // PhysicalDrive1 is published as scsiDev with subclass disk. The removal before this one
   // carries the IDE flag and this one asks for the generic subclass, so neither matches.
   table->genericScsiRemove(table->data, Record("PhysicalDrive1", "\\\\.\\PhysicalDrive1", true));
   EXPECT_TRUE(PumpUntil([&] { return Devices() == expected; })) << ::testing::PrintToString(Devices());
   table->diskRemove(table->data, Record("PhysicalDrive1", "\\\\.\\PhysicalDrive1", true));
   table->genericScsiRemove(table->data, Record("Tape0", "Tape0", false));
   table->floppyRemove(table->data, Record("A:", "A:", false));
   table->serialPortRemove(table->data, Record("COM1", "COM1", false));
   table->serialPortAdd(table->data, Record("COM2", "COM2", false));
   table->floppyAdd(table->data, Record("B:", "B:", false));
   // Survivors keep their relative order, and COM2 and B: go to the end instead of taking the
   // places of COM1 and A:.
   expected = {
      {"E:", "E:", "ideDev", "cdrom", N},
      {"Speakers", "Speakers", "audio", N, N},
      {"LPT1", "LPT1", "parallel", N, N},
      {"SCSI1:3", "SCSI1:3", "scsiDev", "generic", "ACME Tape 1.0"},
      {"F:", "F:", "ideDev", "cdrom", N},
      {"COM2", "COM2", "serial", N, N},
      {"B:", "B:", "floppy", N, N},
   };
   EXPECT_TRUE(PumpUntil([&] { return Devices() == expected; })) << ::testing::PrintToString(Devices());
   Stop();
   EXPECT_EQ(HostDeviceInfo_GetNotifyTable(), nullptr);
}

TEST_F(ViriHostDevTest, TheElementWalkStepsThroughTheArrayAndReportsItsEnd)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   std::vector<std::string> elements;
   std::string at = hostPath + "dev/#";
   VmdbError err;
   // The path is both input and output: it starts as the array itself, becomes the first element's
   // path, and each later call moves it to the next one. At the end the call returns VMDB_S_FALSE
   // and leaves the path on the last element.
   while ((err = VIRINextElement(reader, &at)) == VMDB_S_OK) {
      ASSERT_EQ(at.back(), '/');
      // The 5 is the length of "dev/#".
      ASSERT_EQ(at.compare(0, hostPath.size() + 5, hostPath + "dev/#"), 0) << at;
      elements.push_back(at);
   }
   EXPECT_EQ(err, VMDB_S_FALSE);
   EXPECT_EQ(at, elements.back());
   EXPECT_EQ(elements.size(), 5u);
   EXPECT_EQ(VIRIArrayElements(reader, hostPath + "dev/#"), elements);

   /* An array with no elements ends at once; a path VMDB cannot take fails. */
   for (const std::string &empty : {hostPath + "cmd/##", std::string("/noSuchRoot/#")}) {
      at = empty;
      EXPECT_EQ(VIRINextElement(reader, &at), VMDB_S_FALSE) << empty;
      EXPECT_EQ(at, empty);
   }
   // The run of x alone fills VMDB_PATH_SIZE, so the whole path cannot fit whatever the host path
   // is.
   const std::string tooLong = "/" + std::string(VMDB_PATH_SIZE, 'x') + "/#";
   at = tooLong;
   // A failure is negative, unlike the VMDB_S_FALSE of an empty array, and the path stays as it
   // was.
   EXPECT_LT(VIRINextElement(reader, &at), 0);
   EXPECT_EQ(at, tooLong);
   // The list form turns the same failure into an empty list, so its callers cannot tell it from
   // an empty array.
   EXPECT_TRUE(VIRIArrayElements(reader, tooLong).empty());
}

TEST_F(ViriHostDevTest, SkipProbingLeavesOutGenericScsiOnly)
{
   // Has to be written before Start, which reads the preference while it probes.
   WriteUserFile("preferences.ini", "scsi.skipProbing = \"TRUE\"\n");
   LogCapture log;
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   EXPECT_TRUE(log.Has("scsi.skipProbing = TRUE. Skipping scsi device probing.\n"));
   EXPECT_FALSE(log.Has("SCSI Detect: Unable to get DOS space"));
   // The scripted host yields the same five devices without the preference, so it is the two log
   // checks that show the probe was skipped.
   EXPECT_EQ(Devices().size(), 5u);
}

TEST_F(ViriHostDevTest, ConfigurationFileModeInstallsNoHandlers)
{
   ASSERT_EQ(Start(VIRI_MODE_CONFIG_FILE), 0) << lastAllocError;
   EXPECT_EQ(HostDeviceInfo_GetNotifyTable(), nullptr);
}

namespace {

/*
 * The dump with the elements of "dev/#" renamed "#0", "#1", ... in their
 * order: their keys come from the database-wide counter, which counts
 * whatever start-up published before.
 */
std::string
RenumberElements(const std::string &dump)
{
   std::map<std::string, std::string> names;
   std::string out;
   std::regex element("^dev/#([0-9a-f]+)/");
   std::istringstream lines(dump);
   for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, element)) {
         // The argument names.size() is evaluated before the insertion, so the first key gets 0. A
         // key seen before keeps its number: keys 1a, 1a, 1f become #0, #0, #1.
         auto it = names.emplace(m[1].str(), std::to_string(names.size())).first;
         line = "dev/#" + it->second + "/" + m.suffix().str();
      }
      // Lines outside the device array pass through unchanged.
      out += line + "\n";
   }
   return out;
}

/* The host services over the platform's device sources and a fake host tree. */
class ViriHostDevOnAFakeHostTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      HostDeviceInfo_SetAccess(HostDeviceInfo_PlatformAccess());
      /* Before the first registry call: the boot fill reads the tree. */
      tree = std::make_unique<FakeDeviceTree>(root_->path());
      ASSERT_EQ(mkdir(root_->path("drives").c_str(), 0700), 0);
      // Each link is named after a drive letter and leads to a device node of the fake tree: e to
      // the CD-ROM, a to the floppy.
      ASSERT_EQ(symlink(tree->devfs("sr0").c_str(), root_->path("drives/e").c_str()), 0);
      ASSERT_EQ(symlink(tree->devfs("fd0").c_str(), root_->path("drives/a").c_str()), 0);
   }
   void TearDown() override
   {
      ViriHostFixture::TearDown();
      // The tree goes only after the base fixture has shut down, so the host services never
      // outlive the devices they were started on.
      tree.reset();
      HostDeviceInfo_SetAccess(nullptr);
   }

   std::unique_ptr<FakeDeviceTree> tree;
};

} // namespace

TEST_F(ViriHostDevOnAFakeHostTest, TheDeviceListOfTheFakeHostTree)
{
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   // Renumbering comes before the comparison, since the raw element keys would change with
   // anything else start-up publishes.
   ExpectGolden(RenumberElements(DumpHost("dev/")), "hostDevFakeTree.dump");
}
