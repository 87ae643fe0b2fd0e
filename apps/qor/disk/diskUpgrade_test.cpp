/*
 * diskUpgrade_test.cpp --
 *
 *    Disk files of older configurations on real disks in a machine
 *    directory: the extension upgrade with a remembered, a refused and an
 *    asked answer (the redo log renamed and pointed at its renamed parent,
 *    the saved configuration read back), a slot whose file was already
 *    upgraded, legacy undoable disks that become persistent on their redo
 *    logs without losing the redo log's parent, the older configuration
 *    extension, and the SCSI settings in both directions.
 */
#include "qor/disk/diskUpgrade.h"

#include <cstring>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"

namespace {

// Fixture of the upgrade tests. MakeDisk builds real disks under the machine directory, Slot
// enters them in the configuration, and each test then reads results back through Get (the
// configuration in memory), Saved (the file as written) or ByteAt (disk contents through the chain
// of parents).
class DiskUpgradeTest : public DiskTest {
protected:
   void TearDown() override
   {
      // The probe cache is emptied before the base class takes the fixture down, so nothing probed
      // here is carried into the next test.
      Disk_ClearProbeCache();
      DiskTest::TearDown();
   }

   std::string Vm(const std::string &name) { return root_.path("vm/" + name); }

   /* A sparse disk with a pattern; a redo log child holding other sectors when asked. */
   void MakeDisk(const std::string &name, const std::string &redoName = "")
   {
      // The base holds 0x11 in sectors 0 to 3 and the redo log 0x22 in sectors 8 to 11. A read
      // through the redo log therefore gives 0x11 at sector 0 only if its parent is found, and
      // 0x22 at sector 8 only from its own layer.
      CreateDisk(Vm(name), DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
      Write(Vm(name), 0, 0x11);
      if (!redoName.empty()) {
         DiskLibHandle *parent = nullptr;
         // The parent is opened read-only and closed before the child is written; Write then opens
         // the whole chain by itself.
         ASSERT_EQ(DiskLib_Open(Vm(name).c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &parent), 0u);
         DiskLibCreateParams p = {};
         p.adapter = 3;
         p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
         std::string redo = Vm(redoName);
         p.path = redo.c_str();
         ASSERT_EQ(DiskLib_CreateChild(parent, &p), 0u);
         DiskLib_Close(parent);
         Write(redo, 8, 0x22);
      }
   }
   void Write(const std::string &path, uint64_t sector, uint8_t byte)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u) << path;
      // Four sectors of 512 bytes, so a write at sector 8 fills 8 to 11 and leaves the rest of the
      // disk as it was.
      std::vector<uint8_t> b(4 * 512, byte);
      ASSERT_EQ(DiskLib_WriteSectors(h, sector, 4, b.data(), nullptr, nullptr), 0u);
      DiskLib_Close(h);
   }
   /* The byte at sector (through the whole chain) of the disk at path. */
   int ByteAt(const std::string &path, uint64_t sector)
   {
      // Returns -1 when the disk or one of its parents cannot be opened or read. No byte has that
      // value, so a broken chain fails the comparison and is not taken for data.
      DiskLibHandle *h = nullptr;
      if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                       nullptr, &h) != 0) {
         return -1;
      }
      std::vector<uint8_t> b(512);
      int v = DiskLib_ReadSectors(h, sector, 1, b.data(), nullptr, nullptr) == 0 ? b[0] : -1;
      DiskLib_Close(h);
      return v;
   }
   void Slot(const char *slot, const char *file, const char *mode = nullptr)
   {
      Config_SetBool(true, "%s.present", slot);
      Config_SetString(file, "%s.fileName", slot);
      // Without a mode the slot's mode setting is left as it stands, not cleared.
      if (mode != nullptr) {
         Config_SetString(mode, "%s.mode", slot);
      }
   }
   std::string Get(const char *fmt, const char *slot)
   {
      // The slot is the argument of the format, so Get("%s", name) reads a setting by its plain
      // name. An unset value becomes "(unset)", which keeps it apart from an empty one.
      char *v = Config_GetString(nullptr, fmt, slot);
      std::string s = v != nullptr ? v : "(unset)";
      free(v);
      return s;
   }
   /* A value of the configuration file as saved, read with the dictionary reader. */
   std::string Saved(const std::string &name) { return SavedValue(name, "(unset)"); }
};

}  // namespace

// With the answer already "TRUE" no question may be asked. Both files move, the slot follows, and
// the remembered answer is gone from the saved configuration afterwards, so it serves for one
// upgrade only.
TEST_F(DiskUpgradeTest, ARememberedYesUpgradesDiskAndRedoLogWithoutAsking)
{
   MakeDisk("old.dsk", "old.dsk.REDO_00001");
   Slot("ide0:0", "old.dsk");
   Config_SetString("TRUE", DISK_SETTING_UPGRADE_ANSWER);
   ASSERT_TRUE(Disk_UpgradeAll());
   EXPECT_TRUE(Asked().empty());
   EXPECT_EQ(Get(DISK_SLOT_FILE_FMT, "ide0:0"), "old.pqdk");
   EXPECT_EQ(Saved("ide0:0.fileName"), "old.pqdk");
   EXPECT_EQ(Saved("ide0:0.fileUpgraded"), "TRUE");
   EXPECT_EQ(Saved(DISK_SETTING_UPGRADE_ANSWER), "(unset)");
   EXPECT_FALSE(File_PathExists(Vm("old.dsk").c_str()));
   EXPECT_FALSE(File_PathExists(Vm("old.dsk.REDO_00001").c_str()));
   /* The renamed redo log opens over its renamed parent with both layers' data. */
   std::string redo = Vm("old.pqdk.REDO_00001");
   EXPECT_EQ(ByteAt(redo, 0), 0x11);
   EXPECT_EQ(ByteAt(redo, 8), 0x22);
   // The base still reads 0 at sector 8: the 0x22 seen through the redo log lives in the redo log
   // and was not merged into its parent.
   EXPECT_EQ(ByteAt(Vm("old.pqdk"), 8), 0);
}

TEST_F(DiskUpgradeTest, AnswersDecideWhetherFilesMove)
{
   // Answer 0 agrees and 1 refuses. A refusal is remembered as "FALSE" and leaves the files alone,
   // yet Disk_UpgradeAll still succeeds; an agreement given to the question leaves no remembered
   // answer behind.
   struct Case {
      const char *remembered;   /* nullptr: asked */
      int answer;
      bool moved;
      const char *savedAnswer;
   } cases[] = {
      {"FALSE", 0, false, "FALSE"},
      {nullptr, 1, false, "FALSE"},
      {nullptr, 0, true, "(unset)"},
   };
   int n = 0;
   for (const Case &c : cases) {
      // Each round has its own stem (d0, d1, d2) but reuses slot ide0:0, so files left by one
      // round cannot satisfy the checks of the next.
      std::string stem = "d" + std::to_string(n++);
      SCOPED_TRACE(stem);
      MakeDisk(stem + ".dsk");
      Slot("ide0:0", (stem + ".dsk").c_str());
      // The second round stores "FALSE"; without this the third would find that answer and not
      // ask.
      Config_Unset(DISK_SETTING_UPGRADE_ANSWER);
      if (c.remembered != nullptr) {
         Config_SetString(c.remembered, DISK_SETTING_UPGRADE_ANSWER);
      }
      Answer({c.answer});
      ClearAsked();
      EXPECT_TRUE(Disk_UpgradeAll());
      EXPECT_EQ(Asked().size(), c.remembered == nullptr ? 1u : 0u);
      EXPECT_EQ(File_PathExists(Vm(stem + ".pqdk").c_str()), c.moved);
      EXPECT_EQ(File_PathExists(Vm(stem + ".dsk").c_str()), !c.moved);
      EXPECT_EQ(Get(DISK_SLOT_FILE_FMT, "ide0:0"), stem + (c.moved ? ".pqdk" : ".dsk"));
      EXPECT_EQ(Get("%s", DISK_SETTING_UPGRADE_ANSWER), c.savedAnswer);
      {
         // The first round asks nothing, so its queued answer is still there. It is dropped here,
         // or the second round would take it in place of its own refusal.
         std::lock_guard<std::mutex> guard(diskQuestions.lock);
         diskQuestions.answers.clear();
      }
   }

   /* A slot whose file is gone but whose ".pqdk" twin exists takes the twin's name. */
   Config_Unset(DISK_SETTING_UPGRADE_ANSWER);
   MakeDisk("twin.pqdk");
   Slot("ide0:1", "twin.dsk");
   ClearAsked();
   // Only twin.pqdk exists, yet the older name counts as an old file because of its twin. No file
   // has to move, so the slot is renamed without a question.
   EXPECT_TRUE(Disk_HasOldFile("twin.dsk"));
   EXPECT_TRUE(Disk_UpgradeAll());
   EXPECT_TRUE(Asked().empty());
   EXPECT_EQ(Get(DISK_SLOT_FILE_FMT, "ide0:1"), "twin.pqdk");
   EXPECT_EQ(Saved("ide0:1.fileUpgraded"), "TRUE");
}

// Only the part after the last dot is replaced: "x.y.dsk" keeps "x.y". A path without a dot gets
// the extension appended, and an empty path gives just ".pqdk".
TEST_F(DiskUpgradeTest, ExtensionsAreReplacedAtTheLastDot)
{
   struct Case {
      const char *path;
      const char *out;
   } cases[] = {
      {"a/b.dsk", "a/b.pqdk"}, {"disk", "disk.pqdk"}, {"x.y.dsk", "x.y.pqdk"}, {"", ".pqdk"}};
   for (const Case &c : cases) {
      char *out = Disk_ReplaceExtension(c.path, "pqdk");
      EXPECT_STREQ(out, c.out) << c.path;
      free(out);
   }
   // A missing file without a twin and a null path both count as having no old file.
   EXPECT_FALSE(Disk_HasOldFile("missing.dsk"));
   EXPECT_FALSE(Disk_HasOldFile(nullptr));
}

// Three slots cover the three outcomes: an undo entry that is the redo log's own parent, an undo
// entry that is some other file, and a nonpersistent disk without a redo log.
TEST_F(DiskUpgradeTest, LegacyUndoableDisksBecomePersistentOnTheirRedoLogs)
{
   /* ide0:0's entry names its redo log's parent: it must stay. ide0:1's names a stale copy. */
   MakeDisk("base.pqdk", "base.pqdk.REDO_00001");
   MakeDisk("other.pqdk", "other.pqdk.REDO_00002");
   MakeDisk("stale.pqdk");
   MakeDisk("plain.pqdk");
   Slot("ide0:0", "base.pqdk", "undoable");
   Slot("ide0:1", "other.pqdk", "undoable");
   Slot("ide1:0", "plain.pqdk", "nonpersistent");
   Config_SetString("ide-hardDisk", "%s.deviceType", "ide1:0");
   Dictionary *data = Dictionary_Create();
   const char *values[] = {"base.pqdk", "stale.pqdk"};
   // For a string entry the dictionary is handed the address of the pointer, hence the array of
   // values.
   Dictionary_SetEntry(data, &values[0], DICT_STRING, "ide0:0");
   Dictionary_SetEntry(data, &values[1], DICT_STRING, "ide0:1");
   EXPECT_TRUE(Disk_ConvertLegacyModes(data));
   Dictionary_Destroy(data);

   // The slot now names the redo log itself as a persistent disk. Its parent must survive, since
   // sector 0 is still read from it.
   EXPECT_EQ(Get(DISK_SLOT_FILE_FMT, "ide0:0"), "base.pqdk.REDO_00001");
   EXPECT_EQ(Get(DISK_SLOT_MODE_FMT, "ide0:0"), "persistent");
   EXPECT_EQ(Get(DISK_SLOT_REDO_FMT, "ide0:0"), "(unset)");
   EXPECT_TRUE(File_PathExists(Vm("base.pqdk").c_str()));
   EXPECT_EQ(ByteAt(Vm("base.pqdk.REDO_00001"), 8), 0x22);
   EXPECT_EQ(ByteAt(Vm("base.pqdk.REDO_00001"), 0), 0x11);

   EXPECT_EQ(Get(DISK_SLOT_FILE_FMT, "ide0:1"), "other.pqdk.REDO_00002");
   // The undo entry of ide0:1 named stale.pqdk, which is not in the redo log's chain, so that file
   // is deleted while the real parent, other.pqdk, stays.
   EXPECT_FALSE(File_PathExists(Vm("stale.pqdk").c_str()));
   EXPECT_TRUE(File_PathExists(Vm("other.pqdk").c_str()));

   // A nonpersistent disk keeps its file and only changes the words of its settings: the mode
   // gains "independent-" and "ide-hardDisk" becomes "disk".
   EXPECT_EQ(Get(DISK_SLOT_MODE_FMT, "ide1:0"), "independent-nonpersistent");
   EXPECT_EQ(Get(DISK_SLOT_TYPE_FMT, "ide1:0"), "disk");
}

TEST_F(DiskUpgradeTest, OlderConfigurationFilesTakeTheCurrentExtension)
{
   std::string stem = Vm("older");
   ASSERT_TRUE(TestSupport_WriteFile(stem + ".qcf", "config.version = \"6\"\n"));
   // The caller passes the current name, with ".qor"; the older ".qcf" beside it is what gets
   // renamed. The quiet call goes ahead without a question.
   EXPECT_TRUE(Disk_RenameConfigFile((stem + ".qor").c_str(), true));
   EXPECT_FALSE(File_PathExists((stem + ".qcf").c_str()));
   EXPECT_EQ(TestSupport_ReadFile(stem + ".qor"), "config.version = \"6\"\n");

   /* A current file already there: nothing moves. Asked and refused: nothing moves. */
   ASSERT_TRUE(TestSupport_WriteFile(stem + ".qcf", "old\n"));
   EXPECT_TRUE(Disk_RenameConfigFile((stem + ".qor").c_str(), true));
   EXPECT_TRUE(File_PathExists((stem + ".qcf").c_str()));
   std::string other = Vm("second");
   ASSERT_TRUE(TestSupport_WriteFile(other + ".qcf", "x\n"));
   Answer({1});
   // A refusal still returns true: leaving the older file in place is not a failure.
   EXPECT_TRUE(Disk_RenameConfigFile((other + ".qor").c_str(), false));
   EXPECT_TRUE(File_PathExists((other + ".qcf").c_str()));
   // The count covers the whole test, so a single question also shows that both quiet calls asked
   // nothing.
   EXPECT_EQ(Asked().size(), 1u);
}

TEST_F(DiskUpgradeTest, ScsiSettingsMoveBetweenTheirForms)
{
   Config_SetBool(true, "scsi0.present");
   Config_SetString(DISK_SCSI_LEGACY_BUSLOGIC, "scsi0.virtualDev");
   Config_SetBool(true, "scsi1.present");
   Config_SetString(DISK_SCSI_LEGACY_LSILOGIC, "scsi1.virtualDev");
   Slot("scsi0:0", "a.pqdk");
   // The slot has a file name under both the current and the older setting, and they differ, so
   // the check for "b.pqdk" shows that the older setting wins.
   Config_SetString("b.pqdk", DISK_SCSI_OLD_FILE_FMT, "scsi0:0");
   Config_SetString(DISK_SCSI_HARD_DISK_TYPE, DISK_SLOT_TYPE_FMT, "scsi0:0");
   EXPECT_TRUE(Disk_ConvertScsiSettings(true));
   EXPECT_EQ(Get("scsi%s.virtualDev", "0"), "buslogic");
   EXPECT_EQ(Get("scsi%s.virtualDev", "1"), "lsilogic");
   EXPECT_EQ(Get(DISK_SLOT_FILE_FMT, "scsi0:0"), "b.pqdk");
   EXPECT_TRUE(Disk_ConvertScsiSettings(false));
   // After both directions the older file name setting is gone and the device type reads "disk".
   EXPECT_EQ(Get(DISK_SCSI_OLD_FILE_FMT, "scsi0:0"), "(unset)");
   EXPECT_EQ(Get(DISK_SLOT_TYPE_FMT, "scsi0:0"), "disk");
}

namespace {

uint64_t freeBytes = 0;

// Reports freeBytes for whatever path is asked about, so a test decides how much room the volume
// seems to have.
bool
FakeFreeSpace(const char *, uint64_t *bytes)
{
   *bytes = freeBytes;
   return true;
}

}  // namespace

TEST_F(DiskUpgradeTest, ConversionChecksTheRoomFirstThenConvertsEveryDisk)
{
   DiskLib_Options()->twoGBSparseExtentSize = 768;
   CreateDisk(Vm("legacy.pqdk"), DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 2016);
   // A pattern away from the start of the disk, read back after the conversion to show that data
   // moved along with the format.
   Write(Vm("legacy.pqdk"), 100, 0x5A);
   Slot("ide0:0", "legacy.pqdk");
   Disk_SetFreeSpaceHook(FakeFreeSpace);

   /* Too little room: a message with the shortfall, nothing converted. */
   freeBytes = 0;
   posted.clear();
   // With no free bytes the space check must stop the work before the first disk is touched; the
   // kind read below is still the legacy one.
   EXPECT_FALSE(Disk_ConvertAll());
   ASSERT_EQ(PostedIds().size(), 1u);
   EXPECT_EQ(PostedIds()[0], "disk.convertSpace");
   DiskLibHandle *h = nullptr;
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_Open(Vm("legacy.pqdk").c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), 0u);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->kind, (uint32_t)DISKLIB_KIND_LEGACY_SPLIT_SPARSE);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);

   /* Room enough: the disk becomes a current split sparse disk with its data. */
   freeBytes = 1ull << 40;
   posted.clear();
   EXPECT_TRUE(Disk_ConvertAll());
   EXPECT_TRUE(PostedIds().empty());
   ASSERT_EQ(DiskLib_Open(Vm("legacy.pqdk").c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), 0u);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
   EXPECT_EQ(info->kind, (uint32_t)DISKLIB_KIND_SPLIT_SPARSE);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   EXPECT_EQ(ByteAt(Vm("legacy.pqdk"), 100), 0x5A);
   // Free space is asked of the real volume again, so the fake does not reach later tests.
   Disk_SetFreeSpaceHook(nullptr);
}
