/*
 * undopoint_test.cpp --
 *
 *    Tests of undo points over small configurations in a temporary
 *    directory (dictionary mode, as the host services run it): the list of
 *    undo points, the copies' names, disk modes and redo logs (found by
 *    their parent content identifier), checkpoint states, the
 *    classification and conversion of old configurations, and a reset.
 */
#include "undopoint/undopoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Takes ownership of a string the library returned, so a call can stand inside an expectation
// without leaking. A null result becomes "(null)", since building a std::string from a null
// pointer is undefined.
std::string
Take(char *s)
{
   std::string r = s == nullptr ? "(null)" : s;
   free(s);
   return r;
}

// Loads the file into a fresh dictionary at each call, so a test sees what was written to disk and
// not what a record holds in memory. A file that fails to load and an empty value both give "".
std::string
Value(const std::string &path, const char *name)
{
   Dictionary *dict = Dictionary_Create();
   std::string value;
   if (Dictionary_Load(dict, path.c_str(), 0)) {
      char *v = Dictionary_GetStringFmt(dict, "", "%s", name);
      value = v == nullptr ? "" : v;
      free(v);
   }
   Dictionary_Destroy(dict);
   return value;
}

// Builds a text descriptor in which only the two identifiers vary. The redo-log search pairs a
// disk's contentId with a log's parentContentId, so these two arguments decide which files belong
// together.
std::string
Descriptor(const char *cid, const char *parentCid)
{
   return std::string("# Disk descriptor\nversion=1\ncontentId=") + cid + "\nparentContentId=" +
          parentCid + "\ncreateType=\"monolithicSparse\"\nRW 2048 SPARSE \"x.pqdk\"\n";
}

class UndopointTest : public ::testing::Test {
protected:
   // The dictionary switch is a global setting rather than part of a record, so it is set once,
   // before the first test calls Undopoint_Init.
   static void SetUpTestSuite()
   {
      TestLog_Path();
      Undopoint_SetUseConfigDictionary(true);
   }
   // The other file names in these tests derive from this one: "m.pqsn" and "m.png" share its
   // stem, "m.qor.sav" extends the whole name, and "01_m.qor" puts a number before it.
   std::string Cfg() const { return root_.path("m.qor"); }
   /* A configuration with the given lines after one IDE disk per mode given. */
   void WriteVM(const std::string &version, const std::vector<std::string> &modes,
                const std::string &extra = "")
   {
      std::string text = "config.version = \"" + version + "\"\n";
      for (size_t i = 0; i < modes.size(); i++) {
         char dev[64];
         // Two disks go on each IDE channel: index 2 becomes ide1:0 with file d2.pqdk. Only the
         // configuration names the disk files; they are not created here.
         snprintf(dev, sizeof dev, "ide%zu:%zu", i / 2, i % 2);
         text += std::string(dev) + ".present = \"TRUE\"\n" + dev + ".fileName = \"d" +
                 std::to_string(i) + ".pqdk\"\n" + dev + ".mode = \"" + modes[i] + "\"\n";
      }
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), text + extra));
   }
   // A record reads its configuration when it is made, so this must be called again after each
   // WriteVM for the new text to count. The earlier record is freed first, and info_ is null when
   // the configuration is refused.
   UndopointInfo *Init()
   {
      Undopoint_Free(info_);
      info_ = Undopoint_Init(Cfg().c_str(), nullptr);
      return info_;
   }
   void TearDown() override { Undopoint_Free(info_); }

   TempRoot root_;
   // Owned by the fixture and freed in TearDown. A test that frees the record itself must set this
   // back to null, or it would be freed twice.
   UndopointInfo *info_ = nullptr;
};

TEST_F(UndopointTest, ListGivesTheNumberedCopiesThatExistAndTheCurrentState)
{
   // With seqNum 3 and copies 1 and 3 on disk, number 2 is skipped and the current state is added
   // as 3 + 1 = 4. With seqNum 0 the list is empty for a plain persistent disk, but a
   // nonpersistent disk or a ".sav" file makes the current state count as 1.
   struct Case {
      const char *mode;
      int seqNum;
      std::vector<int> copies;
      bool sav;
      std::vector<int> expect;
   } cases[] = {
      {"persistent", 3, {1, 3}, false, {1, 3, 4}},
      {"persistent", 0, {}, false, {}},
      {"nonpersistent", 0, {}, false, {1}},
      {"persistent", 0, {}, true, {1}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.seqNum);
      WriteVM("8", {c.mode}, "undopoints.seqNum = \"" + std::to_string(c.seqNum) + "\"\n");
      // The cases share one directory, so files left by the case before are cleared first. A file
      // that is not there makes remove fail, which does not matter here.
      for (int n = 1; n <= 3; n++) {
         std::string copy = Take(Undopoint_GetConfigFileName(Cfg().c_str(), n));
         remove(copy.c_str());
      }
      remove((Cfg() + ".sav").c_str());
      for (int n : c.copies) {
         ASSERT_TRUE(TestSupport_WriteFile(Take(Undopoint_GetConfigFileName(Cfg().c_str(), n)), ""));
      }
      if (c.sav) {
         ASSERT_TRUE(TestSupport_WriteFile(Cfg() + ".sav", ""));
      }
      ASSERT_NE(Init(), nullptr);
      int *points = nullptr;
      // Starts at -1 so that an empty list passes only if the call really writes 0.
      int count = -1;
      ASSERT_TRUE(Undopoint_List(info_, &points, &count));
      EXPECT_EQ(std::vector<int>(points, points + count), c.expect);
      EXPECT_EQ(points == nullptr, c.expect.empty());
      free(points);
   }

   /* A thousandth numbered copy is one too many. */
   WriteVM("8", {"persistent"}, "undopoints.seqNum = \"1000\"\n");
   for (int n = 1; n <= 1000; n++) {
      ASSERT_TRUE(TestSupport_WriteFile(Take(Undopoint_GetConfigFileName(Cfg().c_str(), n)), ""));
   }
   ASSERT_NE(Init(), nullptr);
   int *points = nullptr;
   int count = 0;
   EXPECT_FALSE(Undopoint_List(info_, &points, &count));
   // A failed call leaves no array behind, so there is nothing to free.
   EXPECT_EQ(points, nullptr);
}

TEST_F(UndopointTest, FileNamesOfCopiesAndStateFiles)
{
   // Two digits are a minimum width, not a limit: 7 gives "07_" and 123 stays "123_". The number
   // goes after the last separator, and a backslash counts as one too.
   struct Case {
      const char *path;
      int n;
      const char *expect;
   } cases[] = {{"/vms/m.qor", 7, "/vms/07_m.qor"},
                {"/vms/m.qor", 123, "/vms/123_m.qor"},
                {"/vms/m.qor", 0, "/vms/m.qor"},
                {"C:\\vms\\m.qor", 2, "C:\\vms\\02_m.qor"}};
   for (const Case &c : cases) {
      EXPECT_EQ(Take(Undopoint_GetConfigFileName(c.path, c.n)), c.expect);
   }

   /*
    * Without a directory of its own the machine's state files are those
    * beside its configuration, not in the working directory.
    */
   WriteVM("8", {"persistent"}, "workingDir = \"" + root_.path("missing") + "\"\nnvram = \"m.nvram\"\n");
   ASSERT_NE(Init(), nullptr);
   EXPECT_EQ(Take(Undopoint_GetRedoLogDir(info_)), ".");
   EXPECT_EQ(Take(Undopoint_GetStateFilePath(info_, ".pqsn")), root_.path("m.pqsn"));
   EXPECT_EQ(Take(Undopoint_GetCheckpointConfigName(info_)), root_.path("m.pqss"));
   // The same names are expected with a working directory that exists, so the state files' place
   // agrees in both arrangements.
   WriteVM("8", {"persistent"}, "workingDir = \"" + root_.path() + "\"\nnvram = \"m.nvram\"\n");
   ASSERT_NE(Init(), nullptr);
   EXPECT_EQ(Take(Undopoint_GetStateFilePath(info_, ".pqsn")), root_.path("m.pqsn"));
   EXPECT_EQ(Take(Undopoint_GetCheckpointConfigName(info_)), root_.path("m.pqss"));
   char *snap = nullptr, *saved = nullptr, *nvram = nullptr, *shot = nullptr;
   Undopoint_GetCheckpointFiles(info_, &snap, &saved, &nvram, &shot);
   EXPECT_EQ(Take(snap), root_.path("m.pqsn"));
   EXPECT_EQ(Take(saved), Cfg() + ".sav");
   EXPECT_EQ(Take(nvram), "(null)");   /* no NVRAM saved state yet */
   EXPECT_EQ(Take(shot), root_.path("m.png.sav"));

   /* The checkpoint states, and the outdated state file renamed. */
   EXPECT_EQ(Undopoint_GetCheckpointState(info_), UNDOPOINT_CHECKPOINT_NONE);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.cpt"), "state"));
   EXPECT_TRUE(Undopoint_RenameOutdatedCheckpoint(info_));
   EXPECT_EQ(TestSupport_ReadFile(root_.path("m.pqsn")), "state");
   // The renamed m.pqsn now exists, yet the state is still none: the file alone is not enough
   // without undopoint.restoreFromCheckpoint, which the next configuration sets.
   EXPECT_EQ(Undopoint_GetCheckpointState(info_), UNDOPOINT_CHECKPOINT_NONE);
   WriteVM("8", {"persistent"}, "workingDir = \"" + root_.path() +
                                   "\"\nundopoint.restoreFromCheckpoint = \"TRUE\"\n");
   ASSERT_NE(Init(), nullptr);
   EXPECT_EQ(Undopoint_GetCheckpointState(info_), UNDOPOINT_CHECKPOINT_SNAPSHOT);
   // Written after Init and seen without a new one, so the suspend state file is looked for when
   // the question is asked. It also outranks the snapshot, whose file and key are both still in
   // place.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.pqss"), "suspended"));
   UndopointStatus status = {};
   // Asks for all six answers: 0x1 through 0x20 add up to 0x3f.
   status.mask = 0x3f;
   Undopoint_GetInfo(info_, &status);
   EXPECT_EQ(status.checkpointState, (uint32_t)UNDOPOINT_CHECKPOINT_SUSPENDED);
   EXPECT_TRUE(status.hasSavedState);
   EXPECT_FALSE(status.hasIndependentDisk);
   // The time comes from the ".sav" file, which this machine does not have, so the text is empty
   // even though a saved state is reported.
   EXPECT_STREQ(status.suspendTime, "");
}

/*
 * An outdated state file renamed over a state file that is there
 * replaces it in one rename: one held open on the old state file still
 * reads its old text, which a copy written over it in place would not.
 */
TEST_F(UndopointTest, TheOutdatedStateFileReplacesTheStateFileInOneRename)
{
   WriteVM("8", {"persistent"}, "workingDir = \"" + root_.path() + "\"\n");
   ASSERT_NE(Init(), nullptr);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.pqsn"), "the old state"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.cpt"), "the outdated state"));
   // Must be opened before the rename: the open stream keeps the old file's contents reachable
   // after the name has passed to the new one.
   FILE *held = fopen(root_.path("m.pqsn").c_str(), "r");
   ASSERT_NE(held, nullptr);
   EXPECT_TRUE(Undopoint_RenameOutdatedCheckpoint(info_));
   EXPECT_EQ(TestSupport_ReadFile(root_.path("m.pqsn")), "the outdated state");
   // The outdated name is gone as well, so the file was moved and not merely copied.
   EXPECT_NE(access(root_.path("m.cpt").c_str(), F_OK), 0);
   char text[32] = {};
   EXPECT_STREQ(fgets(text, sizeof text, held), "the old state");
   fclose(held);
}

TEST_F(UndopointTest, DiskModesAndRedoLogs)
{
   // Mode names are matched without regard to case, and "append" is read as undoable.
   // "independent" without a second half is no mode, and one such disk makes the whole Init fail.
   struct Case {
      const char *mode;
      int code;     /* 0: Init fails */
   } cases[] = {{"UnDoAble", 3},  {"append", 3},      {"nonpersistent", 2},
                {"PERSISTENT", 1}, {"independent-persistent", 4},
                {"independent-nonpersistent", 5}, {"independent", 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mode);
      WriteVM("8", {c.mode});
      ASSERT_EQ(Init() != nullptr, c.code != 0);
      if (c.code != 0) {
         // Zero is none of the mode codes, so a call that leaves the output unwritten is noticed.
         int mode = 0;
         EXPECT_TRUE(Undopoint_GetDiskInfo(info_, "ide0:0", nullptr, nullptr, &mode, nullptr));
         EXPECT_EQ(mode, c.code);
         EXPECT_EQ(Undopoint_HasIndependentDisk(info_), c.code >= 4);
      }
   }

   /* Without a redo-log directory: version 7 finds none, version 6 names "<disk>.REDO". */
   for (const char *version : {"8", "6"}) {
      WriteVM(version, {"undoable"});
      ASSERT_NE(Init(), nullptr);
      char *redo = nullptr;
      ASSERT_TRUE(Undopoint_GetDiskInfo(info_, "ide0:0", nullptr, &redo, nullptr, nullptr));
      EXPECT_EQ(Take(redo), version[0] == '6' ? root_.path("d0.pqdk.REDO") : "(null)");
      // Version 6 yields a name by rule, whether or not the file exists. Asking whether logs are
      // present looks for the file itself, hence false for both versions.
      EXPECT_FALSE(Undopoint_UndoableRedoLogsPresent(info_));
   }

   /* In a redo-log directory the log is the one whose parent is the disk. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("d0.pqdk"), Descriptor("00001111", "ffffffff")));
   ASSERT_EQ(mkdir(root_.path("redo").c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("redo/d0.pqdk.REDO_a"), Descriptor("2", "00002222")));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("redo/d0.pqdk.REDO_b"), Descriptor("3", "00001111")));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("redo/other.REDO"), Descriptor("4", "00001111")));
   WriteVM("8", {"undoable"}, "workingDir = \"" + root_.path("redo") + "\"\n");
   ASSERT_NE(Init(), nullptr);
   char *redo = nullptr;
   ASSERT_TRUE(Undopoint_GetDiskInfo(info_, "ide0:0", nullptr, &redo, nullptr, nullptr));
   EXPECT_EQ(Take(redo), root_.path("redo/d0.pqdk.REDO_b"));
   EXPECT_TRUE(Undopoint_UndoableRedoLogsPresent(info_));
   EXPECT_TRUE(Undopoint_HasSavedState(info_));
   // A disk that cannot be read is a failure, unlike a readable disk without a redo log, which
   // gives true and a null path.
   EXPECT_FALSE(Undopoint_CheckRedoLogDir(root_.path("missing.pqdk").c_str(),
                                          root_.path("redo").c_str(), nullptr, &redo));
}

/* Disks whose descriptor sits inside their data file are read through the disk library. */
TEST_F(UndopointTest, RedoLogsWithEmbeddedDescriptorsAreFoundByTheirParent)
{
   // The search reads embedded descriptors through the disk library but does not start it, so the
   // test does so here and ends it after the last lookup.
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_EQ(mkdir(root_.path("redo").c_str(), 0700), 0);
   std::string disk = root_.path("d0.pqdk");
   DiskLibCreateParams p = {};
   p.adapter = 1;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   // The parameters hold only a pointer into the string, so the string must stay alive and
   // unchanged until the create call is done.
   p.path = disk.c_str();
   p.capacity = 2048;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string stranger = root_.path("stranger.pqdk");
   p.path = stranger.c_str();
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   /* A child of another disk under a matching name, then the disk's own child. */
   struct Child {
      // Both names begin with "d0.pqdk.REDO", so the name cannot decide between them. Only the
      // parent identifier recorded in each child can.
      std::string parent;
      const char *name;
   } children[] = {{stranger, "redo/d0.pqdk.REDO_a"}, {disk, "redo/d0.pqdk.REDO_b"}};
   for (const Child &c : children) {
      /* Written once, the parent has a content identifier of its own. */
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(c.parent.c_str(), 0, nullptr, &h), 0u);
      std::string sector(512, 'w');
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, 1, sector.data(), nullptr, nullptr), 0u);
      std::string path = root_.path(c.name);
      DiskLibCreateParams cp = {};
      cp.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      cp.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      cp.path = path.c_str();
      EXPECT_EQ(DiskLib_CreateChild(h, &cp), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
   }
   char *redo = nullptr;
   ASSERT_TRUE(Undopoint_CheckRedoLogDir(disk.c_str(), root_.path("redo").c_str(), nullptr, &redo));
   EXPECT_EQ(Take(redo), root_.path("redo/d0.pqdk.REDO_b"));
   DiskLib_Exit();
}

TEST_F(UndopointTest, OldConfigurationsAreClassifiedAndConverted)
{
   // Uniform old modes become persistent: class 1 also gets the autoRevert action to keep its
   // behaviour, and classes 1 and 2 keep their state. Class 4 puts "independent-" before each
   // mode. Class 6, which already mixes in an independent disk, and class 5, at version 7, are
   // left as they were.
   struct Case {
      const char *version;
      std::vector<std::string> modes;
      int klass;
      bool converts;
      bool keepState;
      std::vector<std::string> after;
      const char *action;
   } cases[] = {
      {"6", {}, 0, true, false, {}, ""},
      {"6", {"nonpersistent", "nonpersistent"}, 1, true, true,
       {"persistent", "persistent"}, "autoRevert"},
      {"6", {"undoable"}, 2, true, true, {"persistent"}, ""},
      {"6", {"persistent"}, 3, true, false, {"persistent"}, ""},
      {"6", {"persistent", "nonpersistent"}, 4, true, false,
       {"independent-persistent", "independent-nonpersistent"}, ""},
      {"6", {"persistent", "independent-persistent", "persistent"}, 6, false, false,
       {"persistent", "independent-persistent", "persistent"}, ""},
      {"7", {"undoable"}, 5, false, false, {"undoable"}, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.klass);
      WriteVM(c.version, c.modes);
      ASSERT_NE(Init(), nullptr);
      EXPECT_EQ(UndopointClassifyDisks(info_), c.klass);
      // The conversion works from the path and reads the file itself, so the record made for
      // classifying is given up first.
      Undopoint_Free(info_);
      info_ = nullptr;
      bool hadDisks = false;
      // The flags start opposite to what several cases expect, so those cases show they are
      // written. This holds for classes 5 and 6 too, where the conversion returns false but still
      // reports that there were disks.
      bool keepState = true;
      EXPECT_EQ(Undopoint_ConvertToCurrent(Cfg().c_str(), &hadDisks, &keepState), c.converts);
      EXPECT_EQ(hadDisks, c.klass != 0);
      EXPECT_EQ(keepState, c.keepState);
      for (size_t i = 0; i < c.after.size(); i++) {
         char name[64];
         snprintf(name, sizeof name, "ide%zu:%zu.mode", i / 2, i % 2);
         EXPECT_EQ(Value(Cfg(), name), c.after[i]) << name;
      }
      EXPECT_EQ(Value(Cfg(), "undopoint.action"), c.action);
   }
   /* An old configuration of nonpersistent disks reverts by itself. */
   WriteVM("6", {"nonpersistent"});
   ASSERT_NE(Init(), nullptr);
   UndopointStatus status = {};
   status.mask = UNDOPOINT_INFO_AUTO_REVERT;
   Undopoint_GetInfo(info_, &status);
   EXPECT_TRUE(status.autoRevert);
}

TEST_F(UndopointTest, ResetMakesDisksUndoableAgainAndSavesTheState)
{
   // The values are chosen to show a change: seqNum 4 must drop to 0, and the old snapshot must
   // give way to the suspend state. The independent disk must keep its mode while the persistent
   // one turns undoable.
   WriteVM("8", {"persistent", "independent-nonpersistent"},
           "undopoints.seqNum = \"4\"\nworkingDir = \"" + root_.path() +
              "\"\nnvram = \"m.nvram\"\n");
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.nvram"), "nv"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.png"), "png"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.pqss"), "suspended"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.pqsn"), "old snapshot"));
   ASSERT_NE(Init(), nullptr);
   ASSERT_TRUE(Undopoint_Reset(info_, false, false));
   EXPECT_EQ(Value(Cfg(), "ide0:0.mode"), "undoable");
   EXPECT_EQ(Value(Cfg(), "ide0:1.mode"), "independent-nonpersistent");
   EXPECT_EQ(Value(Cfg(), "undopoints.seqNum"), "0");
   EXPECT_EQ(Value(Cfg(), "undopoint.restoreFromCheckpoint"), "TRUE");
   /* The suspend state became the snapshot state. */
   EXPECT_EQ(TestSupport_ReadFile(root_.path("m.pqsn")), "suspended");
   EXPECT_FALSE((access(root_.path("m.pqss").c_str(), F_OK) == 0));
   // The saved copy equals the configuration as it stands after the reset, so it already holds the
   // new modes and sequence number.
   EXPECT_EQ(TestSupport_ReadFile(Cfg() + ".sav"), TestSupport_ReadFile(Cfg()));
   EXPECT_EQ(TestSupport_ReadFile(root_.path("m.nvram.sav")), "nv");
   EXPECT_EQ(TestSupport_ReadFile(root_.path("m.png.sav")), "png");

   // A second suspend state shows the difference between the calls: Undopoint_Reset with both
   // flags false turned it into the snapshot, while Undopoint_ResetFile removes both state files
   // and turns restoring off.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("m.pqss"), "suspended again"));
   ASSERT_TRUE(Undopoint_ResetFile(Cfg().c_str()));
   EXPECT_FALSE((access(root_.path("m.pqss").c_str(), F_OK) == 0));
   EXPECT_FALSE((access(root_.path("m.pqsn").c_str(), F_OK) == 0));
   EXPECT_EQ(Value(Cfg(), "undopoint.restoreFromCheckpoint"), "FALSE");
   EXPECT_FALSE(Undopoint_ResetFile(root_.path("none.qor").c_str()));
}

}  // namespace
