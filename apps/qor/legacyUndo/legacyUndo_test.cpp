/*
 * legacyUndo_test.cpp --
 *
 *    Tests of the power-on conversions over fixture machines under a
 *    temporary root: the disks an older configuration turns persistent;
 *    the conversion of a version "7" machine without undo state, with one
 *    that becomes a snapshot, and with one whose snapshot cannot be made
 *    (the current store must survive under the new name); a version "8"
 *    machine left byte for byte; and the deferred configuration moves.
 */
#include "qor/legacyUndo/legacyUndo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "config/config.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/fileCopy.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotTestDisks.h"
#include "snapshot/snapshotVM.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

std::string
Entry(Dictionary *dict, const char *name)
{
   char *s = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
   std::string r = s != nullptr ? s : "(none)";
   free(s);
   return r;
}

class LegacyUndoTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      VThread_Init(-1, nullptr);
      ASSERT_TRUE(Snapshot_Init(true));
      Config_InstallLayers(nullptr);
   }
   void TearDown() override
   {
      Config_Exit();
      Snapshot_Exit();
   }
   std::string P(const std::string &name) { return root_.path(name); }
   void Load(const std::string &text)
   {
      ASSERT_TRUE(TestSupport_WriteFile(P("vm.qor"), text));
      ASSERT_TRUE(Config_Load(P("vm.qor").c_str()));
   }
   /* The saved configuration file's entry. */
   std::string Saved(const char *name, const std::string &file = "vm.qor")
   {
      Dictionary *dict = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(dict, P(file).c_str(), 0));
      std::string r = Entry(dict, name);
      Dictionary_Destroy(dict);
      return r;
   }
   bool Exists(const std::string &name) { return File_IsFile(P(name).c_str()); }
   std::string Read(const std::string &name) { return TestSupport_ReadFile(P(name)); }
   TempRoot root_;
};

}  // namespace

TEST(LegacyUndoDisksTest, PresentDisksOnIdeAndPresentScsiControllersTurnPersistent)
{
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(dict,
      "ide0:0.present = \"TRUE\"\nide0:0.mode = \"Undoable\"\nide0:0.redo = \"a.REDO\"\n"
      "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"plainDisk\"\n"
      "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"cdrom-image\"\nide0:1.mode = \"undoable\"\n"
      "scsi0.present = \"TRUE\"\nscsi0:15.present = \"TRUE\"\nscsi0:15.mode = \"undoable\"\n"
      "scsi1:0.present = \"TRUE\"\nscsi1:0.mode = \"undoable\"\n"
      "ide1:0.present = \"FALSE\"\nide1:0.mode = \"undoable\"\n",
      0, false));
   LegacyUndo_MakeDisksPersistent(dict);
   struct Want {
      const char *name;
      const char *value;
   };
   const Want wants[] = {
      {"ide0:0.deviceType", "disk"},   {"ide0:0.mode", "persistent"},
      {"ide0:0.redo", ""},             {"ide1:1.deviceType", "disk"},
      {"ide1:1.mode", "(none)"},       {"ide1:1.redo", "(none)"},
      {"ide0:1.deviceType", "cdrom-image"}, {"ide0:1.mode", "undoable"},
      {"scsi0:15.deviceType", "disk"}, {"scsi0:15.mode", "persistent"},
      {"scsi1:0.deviceType", "(none)"}, {"scsi1:0.mode", "undoable"},
      {"ide1:0.deviceType", "(none)"}, {"ide1:0.mode", "undoable"},
   };
   for (const Want &w : wants) {
      EXPECT_EQ(Entry(dict, w.name), w.value) << w.name;
   }
   Dictionary_Destroy(dict);
}

TEST_F(LegacyUndoTest, AVersion8MachineIsLeftAsItWas)
{
   const std::string text = "config.version = \"8\"\nnvram = \"nvram\"\nundopoint.action = \"keep\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(P("nvram"), "store"));
   Load(text);
   EXPECT_TRUE(LegacyUndo_Convert());
   EXPECT_EQ(Read("vm.qor"), text);
   EXPECT_EQ(Read("nvram"), "store");
   EXPECT_FALSE(Exists("vm.nvram"));
}

TEST_F(LegacyUndoTest, WithoutUndoStateTheStoreIsRenamedAndTheSettingsCarriedOver)
{
   ASSERT_EQ(mkdir(P("redo").c_str(), 0755), 0);
   ASSERT_TRUE(TestSupport_WriteFile(P("nvram"), "store bytes"));
   Load("config.version = \"7\"\nredoLogDir = \"redo\"\nundopoint.protected = \"TRUE\"\n"
        "undopoint.action = \"Default\"\n");
   EXPECT_TRUE(LegacyUndo_Convert());
   EXPECT_FALSE(Exists("nvram"));
   EXPECT_EQ(Read("vm.nvram"), "store bytes");
   EXPECT_EQ(Saved("nvram"), "vm.nvram");
   EXPECT_EQ(Saved("workingDir"), P("redo"));
   EXPECT_EQ(Saved("fileSearchPath"), P("redo") + ";.");
   EXPECT_EQ(Saved("snapshot.protected"), "TRUE");
   EXPECT_EQ(Saved("snapshot.action"), "(none)");
}

TEST_F(LegacyUndoTest, AnActionOtherThanDefaultIsCopied)
{
   Load("config.version = \"7\"\nundopoint.action = \"autoRevert\"\n");
   EXPECT_TRUE(LegacyUndo_Convert());
   EXPECT_EQ(Saved("snapshot.action"), "autoRevert");
   EXPECT_EQ(Saved("nvram"), "vm.nvram");
   EXPECT_EQ(Saved("workingDir"), "(none)");
   EXPECT_EQ(Saved("snapshot.protected"), "(none)");
}

/*
 * The undo state becomes a snapshot: its configuration in the snapshot
 * form, its store under the new name, its state file under the snapshot's
 * name, and the files it replaced deleted.
 */
TEST_F(LegacyUndoTest, TheUndoStateBecomesASnapshot)
{
   ASSERT_EQ(mkdir(P("redo").c_str(), 0755), 0);
   SnapshotTest_WriteFlatDisk(root_.path("."), "disk", 1, 0xFFFFFFFF, nullptr, "", 64);
   ASSERT_TRUE(TestSupport_WriteFile(P("nvram"), "current store"));
   ASSERT_TRUE(TestSupport_WriteFile(P("nvram.sav"), "undo store"));
   ASSERT_TRUE(TestSupport_WriteFile(P("redo/vm.pqsn"), "undo state"));
   ASSERT_TRUE(TestSupport_WriteFile(P("redo/vm.png.sav"), "undo screenshot"));
   const std::string disks = "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                             "scsi0:0.fileName = \"disk.pqdk\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.qor.sav"),
                                     "config.version = \"7\"\n" + disks +
                                        "scsi0:0.mode = \"undoable\"\nscsi0:0.redo = \"r\"\n"));
   Load("config.version = \"7\"\nredoLogDir = \"redo\"\n" + disks);
   LogCapture log;
   EXPECT_TRUE(LegacyUndo_Convert());
   EXPECT_FALSE(log.Has("could not become a snapshot")) << log.Text();
   EXPECT_EQ(Read("vm.nvram"), "undo store");
   EXPECT_EQ(Read("vm-Snapshot1.pqsn"), "undo state");
   for (const char *gone : {"nvram", "nvram.sav", "redo/vm.pqsn", "redo/vm.png.sav", "vm.qor.sav"}) {
      EXPECT_FALSE(Exists(gone)) << gone;
   }
   EXPECT_EQ(Saved("nvram"), "vm.nvram");
   EXPECT_EQ(Saved("workingDir"), P("redo"));
}

/*
 * The undo point's snapshot cannot be made (its disk is missing): the
 * current store's bytes are under the new name and the undo point's files
 * stay where they were.
 */
TEST_F(LegacyUndoTest, AFailedSnapshotKeepsTheCurrentStoreAndTheUndoFiles)
{
   ASSERT_TRUE(TestSupport_WriteFile(P("nvram"), "current store"));
   ASSERT_TRUE(TestSupport_WriteFile(P("nvram.sav"), "undo store"));
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.pqsn"), "undo state"));
   const std::string undoConfig = "config.version = \"7\"\nide0:0.present = \"TRUE\"\n"
                                  "ide0:0.fileName = \"gone.pqdk\"\nide0:0.mode = \"undoable\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(P("vm.qor.sav"), undoConfig));
   Load(undoConfig);
   LogCapture log;
   EXPECT_TRUE(LegacyUndo_Convert());
   EXPECT_TRUE(log.Has("could not become a snapshot")) << log.Text();
   EXPECT_EQ(Read("vm.nvram"), "current store");
   EXPECT_FALSE(Exists("nvram"));
   EXPECT_EQ(Read("nvram.sav"), "undo store");
   EXPECT_EQ(Read("vm.pqsn"), "undo state");
   EXPECT_TRUE(Exists("vm.qor.sav"));
   EXPECT_EQ(Saved("nvram"), "vm.nvram");
}

TEST_F(LegacyUndoTest, DeferredMovesAreAppliedInOrderAndSavedOnce)
{
   Load("config.version = \"8\"\nconfig.moves = \"3\"\n"
        "config.move0.name = \"a\"\nconfig.move0.value = \"first\"\n"
        "config.move1.name = \"b\"\nconfig.move1.value = \"second\"\n"
        "config.move2.name = \"a\"\nconfig.move2.value = \"third\"\n");
   EXPECT_TRUE(ConfigMoves_Apply());
   EXPECT_EQ(Saved("a"), "third");
   EXPECT_EQ(Saved("b"), "second");
   for (const char *gone : {"config.moves", "config.move0.name", "config.move1.value",
                            "config.move2.name"}) {
      EXPECT_EQ(Saved(gone), "(none)") << gone;
   }
}

TEST_F(LegacyUndoTest, WithoutMovesTheFileIsNotWritten)
{
   const std::string text = "config.version = \"8\"\nb = \"kept\"\n";
   Load(text);
   EXPECT_TRUE(ConfigMoves_Apply());
   EXPECT_EQ(Read("vm.qor"), text);
}
