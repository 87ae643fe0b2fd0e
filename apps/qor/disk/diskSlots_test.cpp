/*
 * diskSlots_test.cpp --
 *
 *    The configured disk slots: walks by kind and bus over machines with
 *    and without SCSI controllers, slot numbers, a slot's mode and file,
 *    the version probe with its cache over real disks, the description
 *    of all disks in buffers of every size, and the non-persistent test.
 */
#include "qor/disk/diskSlots.h"

#include <cstring>
#include <string>
#include <vector>

#include "qor/disk/diskTestFixture.h"

namespace {

class DiskSlotsTest : public DiskTest {
protected:
   void TearDown() override
   {
      Disk_ClearProbeCache();
      DiskTest::TearDown();
   }
   /* The slots and kinds a walk with mask returns. */
   static std::vector<std::pair<std::string, uint32_t>> Walk(uint32_t mask)
   {
      std::vector<std::pair<std::string, uint32_t>> got;
      DiskSlotCursor c;
      Disk_StartWalk(&c, mask);
      while (Disk_NextConfigured(&c) != nullptr) {
         got.push_back({c.name, c.kind});
      }
      return got;
   }
   /* A sparse disk in the machine's directory named by slot, with a version unless -1. */
   void AddDisk(const char *slot, const char *file, int32_t version, const char *mode = nullptr)
   {
      std::string path = root_.path(std::string("vm/") + file);
      CreateDisk(path, DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
      if (version >= 0) {
         DiskLibHandle *h = nullptr;
         ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
         ASSERT_EQ(DiskLib_SetMetadata(h, DISK_META_HW_VERSION, std::to_string(version).c_str()),
                   0u);
         DiskLib_Close(h);
      }
      Config_SetBool(true, "%s.present", slot);
      Config_SetString(file, "%s.fileName", slot);
      if (mode != nullptr) {
         Config_SetString(mode, "%s.mode", slot);
      }
   }
};

TEST_F(DiskSlotsTest, WalksReturnTheWantedKindsOnTheWantedBuses)
{
   const uint32_t IDE_DISK = DISK_SLOT_HARD_DISK | DISK_SLOT_BUS_IDE;
   const uint32_t SCSI_DISK = DISK_SLOT_HARD_DISK | DISK_SLOT_BUS_SCSI;
   Config_SetBool(true, "ide0:0.present");
   Config_SetBool(false, "ide0:1.present");
   Config_SetString("disk", "ide0:1.deviceType");
   Config_SetBool(true, "ide1:0.present");
   Config_SetString("CDROM-IMAGE", "ide1:0.deviceType");
   Config_SetBool(true, "ide1:1.present");
   Config_SetString("PlainDisk", "ide1:1.deviceType");
   /* Units of SCSI controllers that are not present. */
   Config_SetBool(true, "scsi1:3.present");
   Config_SetBool(true, "scsi2:0.present");

   using Slots = std::vector<std::pair<std::string, uint32_t>>;
   EXPECT_EQ(Walk(DISK_SLOT_MASK_ALL_DISKS), (Slots{{"ide0:0", IDE_DISK}, {"ide1:1", IDE_DISK}}));
   EXPECT_EQ(Walk(DISK_SLOT_MASK_SCSI_DISKS), Slots{});
   EXPECT_EQ(Walk(DISK_SLOT_BUS_IDE | DISK_SLOT_CDROM),
             (Slots{{"ide1:0", DISK_SLOT_CDROM | DISK_SLOT_BUS_IDE}}));
   EXPECT_EQ(Walk(DISK_SLOT_BUS_IDE | DISK_SLOT_EMPTY),
             (Slots{{"ide0:1", DISK_SLOT_EMPTY | DISK_SLOT_BUS_IDE}}));

   Config_SetBool(true, "scsi0.present");
   Config_SetBool(true, "scsi1.present");
   Config_SetBool(false, "scsi2.present");
   Config_SetBool(true, "scsi0:15.present");
   EXPECT_EQ(Walk(DISK_SLOT_MASK_SCSI_DISKS),
             (Slots{{"scsi0:15", SCSI_DISK}, {"scsi1:3", SCSI_DISK}}));
   EXPECT_EQ(Walk(DISK_SLOT_MASK_ALL_DISKS),
             (Slots{{"ide0:0", IDE_DISK},
                    {"ide1:1", IDE_DISK},
                    {"scsi0:15", SCSI_DISK},
                    {"scsi1:3", SCSI_DISK}}));

   std::vector<std::string> visited;
   EXPECT_TRUE(Disk_ForEachConfigured(
      &visited,
      [](const char *slot, void *data) {
         static_cast<std::vector<std::string> *>(data)->push_back(slot);
         return true;
      },
      false, true));
   EXPECT_EQ(visited, (std::vector<std::string>{"scsi0:15", "scsi1:3"}));
   /* A false result ends the walk unless it keeps going. */
   int calls = 0;
   auto refuse = [](const char *, void *data) {
      ++*static_cast<int *>(data);
      return false;
   };
   EXPECT_FALSE(Disk_ForEachConfigured(&calls, refuse, false, false));
   EXPECT_EQ(calls, 1);
   calls = 0;
   EXPECT_FALSE(Disk_ForEachConfigured(&calls, refuse, true, false));
   EXPECT_EQ(calls, 4);
}

TEST_F(DiskSlotsTest, TypesSlotNumbersAndModes)
{
   struct {
      const char *type;
      uint32_t kind;
   } types[] = {{nullptr, 2},        {"disk", 2},         {"RAWDISK", 2},   {"ata-hardDisk", 2},
                {"scsi-hardDisk", 2}, {"scsi-passthru", 8}, {"atapi-cdrom", 4}, {"floppy", 128}};
   for (const auto &t : types) {
      EXPECT_EQ(Disk_ClassifyDeviceType(t.type), t.kind) << (t.type ? t.type : "(none)");
   }
   char name[16];
   struct {
      int number;
      const char *name;
   } slots[] = {{0, "ide0:0"}, {3, "ide1:1"}, {4, "scsi0:4"}, {19, "scsi1:3"}, {63, "scsi3:15"}};
   for (const auto &s : slots) {
      ASSERT_TRUE(Disk_SlotName(s.number, name, sizeof name));
      EXPECT_STREQ(name, s.name);
   }

   struct {
      const char *text;
      int mode;
   } modes[] = {{"persistent", 1},   {"NonPersistent", 2}, {"UNDOABLE", 3},
                {"independent-persistent", 4}, {"Independent-NonPersistent", 5}, {"append", 6}};
   Config_SetString("a.pqdk", "ide0:0.fileName");
   for (const auto &m : modes) {
      Config_SetString(m.text, "ide0:0.mode");
      char *file = nullptr, *redo = nullptr;
      int mode = 0;
      ASSERT_TRUE(Disk_GetConfig("ide0:0", &file, &mode, &redo)) << m.text;
      EXPECT_EQ(mode, m.mode);
      EXPECT_STREQ(file, "a.pqdk");   /* not on the search path: kept as given */
      EXPECT_EQ(redo, nullptr);
      free(file);
   }
   Config_SetString("snapshot", "ide0:0.mode");
   char *file = nullptr, *redo = nullptr;
   int mode = 0;
   EXPECT_FALSE(Disk_GetConfig("ide0:0", &file, &mode, &redo));
   EXPECT_EQ(TakePending(), std::vector<std::string>{"disk.badMode"});
   EXPECT_FALSE(Disk_GetConfig("ide1:0", &file, &mode, &redo));
   EXPECT_EQ(TakePending(), std::vector<std::string>{"disk.noFileName"});
   /* The older key names the file when the current one is missing. */
   Config_SetString("b.pqdk", "ide1:0.name");
   ASSERT_TRUE(Disk_GetConfig("ide1:0", &file, &mode, &redo));
   EXPECT_STREQ(file, "b.pqdk");
   EXPECT_EQ(mode, DISK_MODE_PERSISTENT);
   free(file);
}

TEST_F(DiskSlotsTest, FilesAreFoundAlongTheSearchPathAndInTheWorkingDirectory)
{
   File_CreateDirHierarchy(root_.path("vm/disks").c_str());
   File_CreateDirHierarchy(root_.path("work").c_str());
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm/disks/one.pqdk"), "x"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("work/two.pqdk"), "x"));
   Config_SetString(".;disks", DISK_SETTING_SEARCH_PATH);
   char *full = nullptr;
   ASSERT_TRUE(Disk_FindFile("one.pqdk", &full));
   EXPECT_EQ(std::string(full), root_.path("vm/disks/one.pqdk"));
   free(full);
   EXPECT_FALSE(Disk_FindFile("two.pqdk", &full));
   Config_SetString(root_.path("work").c_str(), DISK_SETTING_WORKING_DIR);
   ASSERT_TRUE(Disk_FindFile("two.pqdk", &full));
   EXPECT_EQ(std::string(full), root_.path("work/two.pqdk"));
   free(full);
   char *search = Config_GetString(nullptr, DISK_SETTING_SEARCH_PATH);
   EXPECT_EQ(std::string(search), root_.path("work") + ";.;disks");
   free(search);
   /* The working directory also holds the redo logs. */
   char *dir = Disk_GetRedoLogDir();
   EXPECT_EQ(std::string(dir), root_.path("work"));
   free(dir);
}

TEST_F(DiskSlotsTest, TheProbeComparesVersionsAndKeepsItsAnswerUntilAVersionIsWritten)
{
   int32_t v = 0;
   EXPECT_EQ(Disk_ProbeAll(&v), 3);   /* no disks */
   Disk_ClearProbeCache();

   AddDisk("ide0:0", "a.pqdk", 4);
   AddDisk("ide0:1", "b.pqdk", 6);
   EXPECT_EQ(Disk_ProbeAll(&v), 2);
   /* The second probe opens no disk. */
   std::string a = root_.path("vm/a.pqdk");
   ASSERT_EQ(rename(a.c_str(), (a + ".away").c_str()), 0);
   EXPECT_EQ(Disk_ProbeAll(&v), 2);
   ASSERT_EQ(rename((a + ".away").c_str(), a.c_str()), 0);
   EXPECT_FALSE(Disk_WriteVersion("ide0:0", 0, 6));
   v = 0;
   EXPECT_EQ(Disk_ProbeAll(&v), 0);
   EXPECT_EQ(v, 6);
   int32_t tools = -1;
   EXPECT_TRUE(Disk_ReadVersion("ide0:0", 1, &tools));
   EXPECT_EQ(tools, 0);

   /* A version past the supported range; a disk without the key reads 1. */
   EXPECT_FALSE(Disk_WriteVersion("ide0:1", 0, 99));
   EXPECT_EQ(Disk_ProbeAll(&v), 1);
   AddDisk("ide1:0", "c.pqdk", -1);
   int32_t none = 0;
   EXPECT_TRUE(Disk_ReadVersion("ide1:0", 0, &none));
   EXPECT_EQ(none, 1);

   /* The upgrade writes the largest version to every disk. */
   EXPECT_FALSE(Disk_WriteVersion("ide0:1", 0, 6));
   int32_t upgraded = 0;
   Answer({1});
   EXPECT_FALSE(Disk_UpgradeHWVersionAll(&upgraded));
   ASSERT_TRUE(Disk_UpgradeHWVersionAll(&upgraded));
   EXPECT_EQ(upgraded, 6);
   EXPECT_EQ(Disk_ProbeAll(&v), 0);
   EXPECT_EQ(v, 6);
   EXPECT_TRUE(Disk_SetHWVersion7All());
   EXPECT_EQ(Disk_ProbeAll(&v), 0);
   EXPECT_EQ(v, 7);

   /* A disabled probe answers 4 and caches nothing; a skipped one caches its 4. */
   Config_SetBool(true, DISK_SETTING_NO_PROBE);
   EXPECT_EQ(Disk_ProbeAll(&v), 4);
   Config_SetBool(false, DISK_SETTING_NO_PROBE);
   EXPECT_EQ(Disk_ProbeAll(&v), 0);
   Disk_ClearProbeCache();
   Config_SetBool(true, DISK_SETTING_PROBE_UNCACHED);
   EXPECT_EQ(Disk_ProbeAll(&v), 4);
   Config_SetBool(false, DISK_SETTING_PROBE_UNCACHED);
   EXPECT_EQ(Disk_ProbeAll(&v), 4);
   TakePending();
}

TEST_F(DiskSlotsTest, TheDescriptionKeepsWholeLinesThatFit)
{
   char buf[256];
   EXPECT_EQ(Disk_DescribeAll(buf, sizeof buf), strlen(DISK_DESCRIBE_NONE));
   EXPECT_STREQ(buf, DISK_DESCRIBE_NONE);
   AddDisk("ide0:0", "a.pqdk", 4);
   AddDisk("scsi0:2", "b.pqdk", 6);
   Config_SetBool(true, "scsi0.present");
   std::string one = "version 4: " + root_.path("vm/a.pqdk") + "\n";
   std::string two = "version 6: " + root_.path("vm/b.pqdk") + "\n";
   EXPECT_EQ(Disk_DescribeAll(buf, sizeof buf), one.size() + two.size());
   EXPECT_EQ(std::string(buf), one + two);
   /* Room for the first line only; then for nothing. */
   EXPECT_EQ(Disk_DescribeAll(buf, one.size() + 1), one.size());
   EXPECT_EQ(std::string(buf), one);
   EXPECT_EQ(Disk_DescribeAll(buf, one.size()), 0u);
   EXPECT_STREQ(buf, "");
   buf[0] = 'x';
   EXPECT_EQ(Disk_DescribeAll(buf, 0), 0u);
   EXPECT_EQ(buf[0], 'x');
}

TEST_F(DiskSlotsTest, NonPersistentModesAreTwoToFive)
{
   Config_SetBool(true, "ide0:0.present");
   Config_SetString("a.pqdk", "ide0:0.fileName");
   struct {
      const char *mode;
      bool nonPersistent;
   } cases[] = {{"persistent", false}, {"nonpersistent", true}, {"undoable", true},
                {"independent-persistent", true}, {"independent-nonpersistent", true},
                {"append", false}, {"snapshot", false}};
   for (const auto &c : cases) {
      Config_SetString(c.mode, "ide0:0.mode");
      EXPECT_EQ(Disk_HasNonPersistent(), c.nonPersistent) << c.mode;
   }
}

}  // namespace
